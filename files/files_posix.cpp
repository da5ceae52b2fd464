// The converter's file-system layer on Linux and other POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>
#include <utility>

#include "files/files.h"

namespace fs = std::filesystem;

namespace tarnwick::files {
namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Calls `make(name)` with fresh hidden names until one is free, and returns
// that one.
template <typename Make>
std::string claim_hidden_name(const fs::path& folder, Make&& make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = hidden_page_name();
    if (make(name)) return name;
    if (errno != EEXIST) throw_errno(errno, "cannot create a file in " + folder.string());
  }
  throw std::runtime_error("cannot find a free temporary name in " + folder.string());
}

// The folder that holds `path`.
fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// A descriptor that is closed when it goes.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int fd) : fd(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Descriptor() { close_quietly(fd); }
};

// Follows the symbolic link pinned by `link` (found in `folder`) to what it
// finally names, one link at a time, each read through its own pinned
// descriptor, and returns that pinned in turn (O_PATH). A link in a chain
// that is not the first was placed outside the drop folder, by whoever
// owns that place.
Descriptor follow_link(Descriptor link, const fs::path& folder, const std::string& name) {
  Descriptor base(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (base.fd < 0) throw_errno(errno, "cannot follow the symbolic link " + name);
  for (int hop = 0; hop < 40; ++hop) {
    char text[PATH_MAX];
    const ssize_t length = ::readlinkat(link.fd, "", text, sizeof text);
    if (length < 0 || length == static_cast<ssize_t>(sizeof text)) {
      throw_errno(length < 0 ? errno : ENAMETOOLONG, "cannot follow the symbolic link " + name);
    }
    const fs::path target(std::string(text, static_cast<std::size_t>(length)));
    if (target.has_parent_path()) {
      base = Descriptor(::openat(base.fd, target.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (base.fd < 0 && errno == ENOENT) throw NotAFile(name + " is a symbolic link to nothing");
      if (base.fd < 0) throw_errno(errno, "cannot follow the symbolic link " + name);
    }
    const fs::path last = target.filename().empty() ? fs::path(".") : target.filename();
    Descriptor next(::openat(base.fd, last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0 && errno == ENOENT) throw NotAFile(name + " is a symbolic link to nothing");
    if (next.fd < 0) throw_errno(errno, "cannot follow the symbolic link " + name);
    struct stat found {};
    if (::fstat(next.fd, &found) != 0) throw_errno(errno, "cannot follow the symbolic link " + name);
    if (!S_ISLNK(found.st_mode)) return next;
    link = std::move(next);
  }
  throw_errno(ELOOP, "cannot follow the symbolic link " + name);
}

// Renames `from` to `to` in `folder_fd`, failing with EEXIST where `to`
// exists. Where the file system cannot promise that in one step, `to` is
// checked first: a fresh random name of ours, which nobody else makes.
int move_without_replacing(int folder_fd, const std::string& from, const std::string& to) {
#if defined(RENAME_NOREPLACE)
  if (::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
#endif
  struct stat there {};
  if (::fstatat(folder_fd, to.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(folder_fd, from.c_str(), folder_fd, to.c_str());
}

// Gives the entry taken aside as `aside` its name back, unless something
// has taken that name since. False where it could not.
bool put_back(int folder_fd, const std::string& aside, const std::string& entry) {
#if defined(RENAME_NOREPLACE)
  if (::renameat2(folder_fd, aside.c_str(), folder_fd, entry.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
#endif
  // A second name never replaces an existing one.
  if (::linkat(folder_fd, aside.c_str(), folder_fd, entry.c_str(), 0) != 0) return false;
  ::unlinkat(folder_fd, aside.c_str(), 0);
  return true;
}

// The process's umask, which a mode set by fchmod does not pass through as
// one given at creation does. Read without changing it, as umask() would
// for a moment under the other threads' feet; nothing where /proc does not
// tell (before Linux 4.7, elsewhere).
std::optional<mode_t> process_umask() {
  static const std::optional<mode_t> mask = [] () -> std::optional<mode_t> {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return std::nullopt;
    std::optional<mode_t> found;
    char line[256];
    unsigned value = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        found = static_cast<mode_t>(value & 0777);
        break;
      }
    }
    std::fclose(status);
    return found;
  }();
  return mask;
}

// A new file in `folder_fd` (`folder`), open for writing: with no name
// where the file system allows it, so that nothing is left behind, even by
// a kill or a power cut; elsewhere under a fresh hidden name, set in
// `hidden_name`.
int make_page_file(int folder_fd, const fs::path& folder, mode_t mode, std::string& hidden_name) {
  int fd = -1;
#ifdef O_TMPFILE
  fd = ::openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
#endif
  if (fd < 0) {
    hidden_name = claim_hidden_name(folder, [&](const std::string& candidate) {
      fd = ::openat(folder_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      return fd >= 0;
    });
  }
  return fd;
}

#ifdef F_SETLEASE
// Whether a refused lease in `folder_fd` means a writer: a network file
// system refuses one whenever its server has not delegated the file (NFS,
// SMB), writer or not. Asked of a fresh file there that nothing writes.
bool leases_answer_for_writers(int folder_fd) {
  std::string name;
  int made = -1;
  try {
    made = make_page_file(folder_fd, ".", 0600, name);
  } catch (const std::exception&) {
    return false;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(made);
  const Descriptor reader(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  ::close(made);
  if (!name.empty()) ::unlinkat(folder_fd, name.c_str(), 0);
  return reader.fd >= 0 && ::fcntl(reader.fd, F_SETLEASE, F_RDLCK) == 0;
}
#endif

}  // namespace

fs::path extended_length_path(const fs::path& path) { return path; }

SourceFile::~SourceFile() { close_quietly(fd()); }

int SourceFile::fd() const { return static_cast<int>(handle_); }

SourceFile SourceFile::claim(const fs::path& path) {
  const std::string name = path.string();
  // The entry itself is pinned first, without following it, and all that
  // follows goes through that descriptor: what is checked is what is
  // opened, whatever the name comes to mean meanwhile.
  Descriptor pin(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (pin.fd < 0 && errno == ENOENT) throw Vanished(name + " is no longer there");
  if (pin.fd < 0) throw_errno(errno, "cannot open " + name);
  struct stat entry {};
  if (::fstat(pin.fd, &entry) != 0) throw_errno(errno, "cannot open " + name);
  const bool link = S_ISLNK(entry.st_mode);
  struct stat target = entry;
  if (link) {
    // Following a link that someone else placed would read whatever we may
    // read and leave its pictures where they can see them.
    if (entry.st_uid != ::geteuid()) {
      throw NotAFile(name + " is a symbolic link made by another account; it is not followed");
    }
    pin = follow_link(std::move(pin), folder_of(path), name);
    if (::fstat(pin.fd, &target) != 0) throw_errno(errno, "cannot follow the symbolic link " + name);
    if (!S_ISREG(target.st_mode)) {
      throw NotAFile(name + " is a symbolic link to " + kind_of(target.st_mode) + ", not to a PDF file");
    }
  } else if (!S_ISREG(entry.st_mode)) {
    throw NotAFile(name + " is " + kind_of(entry.st_mode) + ", not a PDF file");
  }
  if (testing::before_opening != nullptr) testing::before_opening(path);
  // Opened for reading through the pinned descriptor, not by name. Not
  // blocking, should it be something that waits for a writer after all.
  const std::string pinned = "/proc/self/fd/" + std::to_string(pin.fd);
  const int fd = ::open(pinned.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw_errno(errno, "cannot open " + name);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const int error = errno;
    close_quietly(fd);
    throw_errno(error, "cannot open " + name);
  }
  if (!S_ISREG(opened.st_mode) || opened.st_dev != target.st_dev || opened.st_ino != target.st_ino) {
    close_quietly(fd);
    throw NotAFile(name + " changed while it was being opened");
  }
  return SourceFile(path, fd, {static_cast<uint64_t>(entry.st_dev), static_cast<uint64_t>(entry.st_ino)}, link);
}

unsigned SourceFile::read_write_permissions() const {
  struct stat now {};
  if (::fstat(fd(), &now) != 0) throw_errno(errno, "cannot look at " + path_.string());
  return static_cast<unsigned>(now.st_mode) & 0666u;
}

FileState SourceFile::state() const {
  struct stat now {};
  if (::fstat(fd(), &now) != 0) throw_errno(errno, "cannot look at " + path_.string());
#ifdef __APPLE__
  const timespec& modified = now.st_mtimespec;
#else
  const timespec& modified = now.st_mtim;
#endif
  return {static_cast<std::uintmax_t>(now.st_size), int64_t{modified.tv_sec} * 1'000'000'000 + modified.tv_nsec};
}

std::optional<bool> SourceFile::open_for_writing() const {
#ifdef F_SETLEASE
  // A read lease is refused while anyone has the file open for writing.
  if (::fcntl(fd(), F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd(), F_SETLEASE, F_UNLCK);
    return false;
  }
  if (errno == EAGAIN) return true;
#endif
  return std::nullopt;
}

void SourceFile::remove_entry() const {
  const std::string name = path_.string();
  const std::string entry = path_.filename().string();
  const fs::path folder = folder_of(path_);
  const Descriptor folder_descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int folder_fd = folder_descriptor.fd;
  if (folder_fd < 0) throw_errno(errno, "cannot delete " + name);
  if (testing::before_removing != nullptr) testing::before_removing(path_);

  // The entry is taken out of the way under a name of ours first, and only
  // then looked at: whatever is deleted is what was looked at. Deleting by
  // name after a look would take a file renamed over it in between.
  std::string aside;
  for (int attempt = 0; aside.empty(); ++attempt) {
    if (attempt == 100) throw std::runtime_error("cannot find a free temporary name in " + folder.string());
    const std::string candidate = hidden_removal_name();
    if (move_without_replacing(folder_fd, entry, candidate) == 0) {
      aside = candidate;
    } else if (errno == ENOENT) {
      throw std::runtime_error(name + " was moved away or deleted while being converted");
    } else if (errno != EEXIST) {
      throw_errno(errno, "cannot delete " + name);
    }
  }
  struct stat taken {};
  if (::fstatat(folder_fd, aside.c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0) throw_errno(errno, "cannot delete " + name);
  const std::string kept = (folder / aside).string();
  if (Identity{static_cast<uint64_t>(taken.st_dev), static_cast<uint64_t>(taken.st_ino)} == entry_) {
    if (::unlinkat(folder_fd, aside.c_str(), 0) == 0) return;
    const int error = errno;
    if (put_back(folder_fd, aside, entry)) throw_errno(error, "cannot delete " + name);
    throw_errno(error, "cannot delete " + name + ", which is kept as " + kept);
  }
  if (put_back(folder_fd, aside, entry)) {
    throw std::runtime_error(name + " was replaced while being converted; the new file is left as it is");
  }
  throw std::runtime_error(name + " was replaced while being converted, and its name was taken again since; " +
                           "the file that replaced it is kept as " + kept);
}

PageFile::~PageFile() {
  if (stream_ != nullptr) std::fclose(stream_);
  close_quietly(static_cast<int>(reader_));
  if (!hidden_name_.empty()) ::unlinkat(folder_fd_, hidden_name_.c_str(), 0);
}

std::intptr_t PageFile::handle() const { return ::fileno(stream_); }

int PageFile::fd() const { return stream_ != nullptr ? ::fileno(stream_) : static_cast<int>(reader_); }

void PageFile::open_reader() {
  if (reader_ >= 0) return;
  // Opened anew, not duplicated: a file of its own, for reading only.
  const std::string self = "/proc/self/fd/" + std::to_string(::fileno(stream_));
  reader_ = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (reader_ < 0) throw_errno(errno, "cannot read back a page file in " + folder_.string());
}

void PageFile::commit_as(const fs::path& target, std::optional<unsigned> permissions) {
  const std::string what = "cannot write " + target.string();
  const std::string name = target.filename().string();
  if (stream_ != nullptr && std::fflush(stream_) != 0) throw_errno(errno, what);
  const int fd = this->fd();
  if (permissions) {
    const std::optional<mode_t> mask = process_umask();
    if (!mask) throw std::runtime_error(what + ": cannot tell the umask to give it");
    if (::fchmod(fd, static_cast<mode_t>(*permissions & 0666) & ~*mask) != 0) throw_errno(errno, what);
  }
  // On the disk before it has its name: otherwise a power cut could leave
  // an empty page under it once the PDF is gone.
  if (::fsync(fd) != 0) throw_errno(errno, what);
#ifdef F_GETLEASE
  // Whoever opened it for writing since it was checked waits for the lease,
  // which then is breaking: what was checked is not what would be named.
  if (locked_ && ::fcntl(fd, F_GETLEASE) != F_RDLCK) {
    throw std::runtime_error(what + ": it was opened for writing while it was checked");
  }
#endif
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (hidden_name_.empty() &&
      ::linkat(AT_FDCWD, self.c_str(), folder_fd_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno != EEXIST) throw_errno(errno, what);
    // A name cannot be linked over an existing one: link a hidden name and
    // rename that over it, which replaces the old page in one step.
    hidden_name_ = claim_hidden_name(target.parent_path(), [&](const std::string& candidate) {
      return ::linkat(AT_FDCWD, self.c_str(), folder_fd_, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0;
    });
  }
  if (!hidden_name_.empty()) {
    if (::renameat(folder_fd_, hidden_name_.c_str(), folder_fd_, name.c_str()) != 0) throw_errno(errno, what);
    hidden_name_.clear();
  }
  // Closing the reader ends the lease.
  close_quietly(static_cast<int>(std::exchange(reader_, -1)));
  locked_ = false;
  if (stream_ != nullptr && std::fclose(std::exchange(stream_, nullptr)) != 0) throw_errno(errno, what);
}

void PageFile::give_up_writing() {
#ifdef F_SETLEASE
  if (stream_ == nullptr) return;
  open_reader();
  std::fclose(std::exchange(stream_, nullptr));
#endif
}

PageFile::Writers PageFile::lock_out_writers() {
#ifdef F_SETLEASE
  if (stream_ != nullptr || reader_ < 0 || !process_umask()) return Writers::unknown;
  // Granted only while no one has the file open for writing: no descriptor
  // to a writable open file, whether held, in flight over a socket or
  // behind a shared writable mapping. Leases may be off, or the file system
  // may have none, or refuse them for reasons of its own.
  if (::fcntl(static_cast<int>(reader_), F_SETLEASE, F_RDLCK) == 0) {
    locked_ = true;
    return Writers::none;
  }
  if (errno == EAGAIN && leases_answer_for_writers(folder_fd_)) return Writers::some;
#endif
  return Writers::unknown;
}

std::size_t PageFile::read_at(std::uint64_t offset, unsigned char* buffer, std::size_t size) {
  const std::string what = "cannot read back a page file in " + folder_.string();
  open_reader();
  for (;;) {
    const ssize_t got = ::pread(static_cast<int>(reader_), buffer, size, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw_errno(errno, what);
  }
}

std::uint64_t PageFile::size_on_disk() const {
  struct stat now {};
  if (::fstat(fd(), &now) != 0) throw_errno(errno, "cannot look at a page file in " + folder_.string());
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(now.st_size), std::uint64_t{512} * now.st_blocks);
}

OutputFolder::OutputFolder(const fs::path& folder) : folder_(folder) {
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw_errno(errno, "cannot write into " + folder.string());
}

OutputFolder::~OutputFolder() { close_quietly(fd_); }

void OutputFolder::check_floor(const fs::path& page, std::uint64_t more) const {
  struct statvfs disk {};
  if (::fstatvfs(fd_, &disk) == 0) {
    check_disk_floor(std::uint64_t{disk.f_bavail} * disk.f_frsize, std::uint64_t{disk.f_blocks} * disk.f_frsize, page,
                     more);
  }
}

std::uint64_t OutputFolder::pages_room() const {
  struct statvfs disk {};
  if (::fstatvfs(fd_, &disk) != 0) return UINT64_MAX;
  const std::uint64_t total = std::uint64_t{disk.f_blocks} * disk.f_frsize;
  const std::uint64_t available = std::uint64_t{disk.f_bavail} * disk.f_frsize;
  const std::uint64_t above = available > disk_floor(total) ? available - disk_floor(total) : 0;
  std::uint64_t room = above / std::max<std::uint64_t>(disk.f_frsize, 1);
  // tmpfs and some others count no file entries.
  if (disk.f_files != 0) room = std::min<std::uint64_t>(room, disk.f_favail);
  return room;
}

PageFile OutputFolder::create_page_file(const fs::path& page, unsigned permissions) const {
  check_floor(page);
  std::string hidden_name;
  const int fd = make_page_file(fd_, folder_, static_cast<mode_t>(permissions & 0666), hidden_name);
  std::FILE* stream = ::fdopen(fd, "wb");
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    if (!hidden_name.empty()) ::unlinkat(fd_, hidden_name.c_str(), 0);
    throw_errno(error, "cannot create a file in " + folder_.string());
  }
  return PageFile(folder_, fd_, stream, std::move(hidden_name));
}

void OutputFolder::check_page_name(const fs::path& page) const {
  const std::string name = page.filename().string();
  errno = 0;
  const long most = ::fpathconf(fd_, _PC_NAME_MAX);
  if (most > 0 && name.size() > static_cast<std::size_t>(most)) {
    throw std::runtime_error("the names of its pages are too long for this file system: " + name + " would be " +
                             std::to_string(name.size()) + " bytes long, and names here may have at most " +
                             std::to_string(most));
  }
}

void OutputFolder::remove_leftovers(std::chrono::seconds age) const {
  const int listing_fd = ::dup(fd_);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  ::rewinddir(listing);
  const std::time_t before = std::time(nullptr) - static_cast<std::time_t>(age.count());
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (!is_hidden_page_name(name)) continue;
    struct stat found {};
    if (::fstatat(fd_, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(found.st_mode) && found.st_uid == ::geteuid() && found.st_mtime < before) {
      ::unlinkat(fd_, name.c_str(), 0);
    }
  }
  ::closedir(listing);
}

void OutputFolder::sync() const {
  if (::fsync(fd_) != 0) throw_errno(errno, "cannot make the pages in " + folder_.string() + " durable");
}

}  // namespace tarnwick::files
