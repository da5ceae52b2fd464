// The converter's file-system layer on Linux and other POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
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

}  // namespace

SourceFile::~SourceFile() { close_quietly(fd()); }

int SourceFile::fd() const { return static_cast<int>(handle_); }

SourceFile SourceFile::claim(const fs::path& path) {
  const std::string name = path.string();
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) throw_errno(errno, "cannot open " + name);
  const bool link = S_ISLNK(entry.st_mode);
  struct stat expected = entry;
  if (link) {
    // Following a link that someone else placed would read whatever we may
    // read and leave its pictures where they can see them.
    if (entry.st_uid != ::geteuid()) {
      throw NotAFile(name + " is a symbolic link made by another account; it is not followed");
    }
    if (::stat(path.c_str(), &expected) != 0) {
      if (errno == ENOENT) throw NotAFile(name + " is a symbolic link to nothing");
      throw_errno(errno, "cannot follow the symbolic link " + name);
    }
    if (!S_ISREG(expected.st_mode)) {
      throw NotAFile(name + " is a symbolic link to " + kind_of(expected.st_mode) + ", not to a PDF file");
    }
  } else if (!S_ISREG(entry.st_mode)) {
    throw NotAFile(name + " is " + kind_of(entry.st_mode) + ", not a PDF file");
  }
  // Not blocking: should the name have turned into a FIFO since the look
  // above, opening it must not wait for a writer.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (link ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) throw_errno(errno, "cannot open " + name);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const int error = errno;
    close_quietly(fd);
    throw_errno(error, "cannot open " + name);
  }
  if (!S_ISREG(opened.st_mode) || opened.st_dev != expected.st_dev || opened.st_ino != expected.st_ino) {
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
  struct stat now {};
  if (::lstat(path_.c_str(), &now) != 0) {
    if (errno == ENOENT) throw std::runtime_error(name + " was moved away or deleted while being converted");
    throw_errno(errno, "cannot delete " + name);
  }
  if (Identity{static_cast<uint64_t>(now.st_dev), static_cast<uint64_t>(now.st_ino)} != entry_) {
    throw std::runtime_error(name + " was replaced while being converted; the new file is left as it is");
  }
  if (::unlink(path_.c_str()) != 0) throw_errno(errno, "cannot delete " + name);
}

PageFile::~PageFile() {
  if (stream_ != nullptr) std::fclose(stream_);
  if (!hidden_name_.empty()) ::unlinkat(folder_fd_, hidden_name_.c_str(), 0);
}

std::intptr_t PageFile::handle() const { return ::fileno(stream_); }

void PageFile::commit_as(const fs::path& target) {
  const std::string what = "cannot write " + target.string();
  const std::string name = target.filename().string();
  if (std::fflush(stream_) != 0) throw_errno(errno, what);
  const int fd = ::fileno(stream_);
  // On the disk before it has its name: otherwise a power cut could leave
  // an empty page under it once the PDF is gone.
  if (::fsync(fd) != 0) throw_errno(errno, what);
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
  const int closed = std::fclose(std::exchange(stream_, nullptr));
  if (closed != 0) throw_errno(errno, what);
}

OutputFolder::OutputFolder(const fs::path& folder) : folder_(folder) {
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw_errno(errno, "cannot write into " + folder.string());
}

OutputFolder::~OutputFolder() { close_quietly(fd_); }

PageFile OutputFolder::create_page_file(unsigned permissions) const {
  const mode_t mode = static_cast<mode_t>(permissions & 0666);
  int fd = -1;
  std::string hidden_name;
#ifdef O_TMPFILE
  // A file with no name until it is complete: nothing is left behind, even
  // by a kill or a power cut.
  fd = ::openat(fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
#endif
  if (fd < 0) {
    hidden_name = claim_hidden_name(folder_, [&](const std::string& candidate) {
      fd = ::openat(fd_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      return fd >= 0;
    });
  }
  std::FILE* stream = ::fdopen(fd, "wb");
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    if (!hidden_name.empty()) ::unlinkat(fd_, hidden_name.c_str(), 0);
    throw_errno(error, "cannot create a file in " + folder_.string());
  }
  return PageFile(folder_, fd_, stream, std::move(hidden_name));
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
