// The change notifier's inotify backend (Linux), read on a thread of its own.
//
// inotify reports what this machine does to the folder, nothing else: on a
// network or user-space file system, a file that another client writes
// arrives unannounced. There the folder is also listed every few seconds.
// The kernel may drop notifications too, when its queue is full: then the
// folder is listed at once. Either way, what the listing finds that was not
// known is reported as created, once, however it was seen first.
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "files/files.h"
#include "watcher/known_entries.h"
#include "watcher/notifier_queue.h"

namespace fs = std::filesystem;

namespace tarnwick {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Owns one descriptor, with a negative value meaning none. It can't be copied, since two owners
// would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The file systems whose changes by other machines (or by the program that
// serves a user-space one) inotify never sees, by the kernel's magic
// numbers; those not in <linux/magic.h> are spelt out.
std::string unreported_file_system(const fs::path& folder) {
  struct statfs about {};
  if (::statfs(folder.c_str(), &about) != 0) return {};
  switch (static_cast<std::uint32_t>(about.f_type)) {
    case NFS_SUPER_MAGIC: return "a network file system (NFS)";
    case SMB_SUPER_MAGIC:
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
      return "a network file system (SMB)";
    case 0x65735546u: return "a user-space file system (FUSE)";
    case V9FS_MAGIC: return "a network file system (9P)";
    case CEPH_SUPER_MAGIC: return "a network file system (Ceph)";
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
      return "a network file system (AFS)";
    case CODA_SUPER_MAGIC: return "a network file system (Coda)";
    case NCP_SUPER_MAGIC: return "a network file system (NCP)";
    case 0x7461636Fu: return "a cluster file system (OCFS2)";
    case 0x01161970u: return "a cluster file system (GFS2)";
    case 0x0BD00BD0u: return "a network file system (Lustre)";
    case 0x20030528u: return "a network file system (OrangeFS)";
    case 0x786F4256u: return "a shared folder of a virtual machine (vboxsf)";
    default: return {};
  }
}

class InotifyNotifier final : public QueuedNotifier {
 public:
  // If either check throws, the destructor below doesn't run, but the members already built still
  // close what they hold.
  InotifyNotifier()
      : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (inotify_.get() < 0) throw_errno("cannot start watching for changes");
    if (wake_.get() < 0) throw_errno("cannot start watching for changes");
  }

  // The order matters: the eventfd wakes the reader out of poll, the join waits for it, and only
  // then does dispatching stop, so nothing is pushed afterwards. The eventfd keeps its count, so
  // the wake-up is not lost if the reader isn't in poll yet.
  ~InotifyNotifier() override {
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    stop_dispatching();
  }

  void subscribe(const fs::path& folder, ChangeHandler& handler) override {
    if (handler_ != nullptr) throw std::logic_error("this notifier watches one folder");
    // Known by its identity, not held open: a folder held open would not
    // report its own removal until let go of.
    struct stat before {}, after {};
    if (::stat(folder.c_str(), &before) != 0) throw_errno("cannot watch " + files::utf8(folder));
    const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), watch_mask);
    if (wd < 0) throw_errno("cannot watch " + files::utf8(folder));
    if (::stat(folder.c_str(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
      throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                              "cannot watch " + files::utf8(folder) + ": it was replaced as it was being watched");
    }
    identity_ = {before.st_dev, before.st_ino};
    watch_ = wd;
    folder_ = folder;
    handler_ = &handler;
    known_.emplace(folder);
    known_->reset();
    listed_because_ = unreported_file_system(folder);
  }

  void start() override {
    reader_ = std::thread([this] { read_loop(); });
    start_dispatching();
  }

  std::string listed_because() const override { return listed_because_; }

  bool is_being_written(const fs::path& file) const override {
    std::lock_guard lock(writers_mutex_);
    return writers_.contains(file.native());
  }

 private:
  using Clock = std::chrono::steady_clock;

  void read_loop() {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    Clock::time_point next_look = Clock::now() + folder_look_interval;
    for (;;) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_look - Clock::now());
      const int ready = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (ready > 0 && !read_queued()) return gone();
      // Looked at on a clock of its own, so that a folder kept busy by this
      // machine's writes is still listed for other machines' ones.
      if (Clock::now() >= next_look) {
        if (!still_there()) return gone();
        if (!listed_because_.empty()) {
          reconcile();
          if (!read_queued()) return gone();
        }
        next_look = Clock::now() + folder_look_interval;
      }
      known_->settle();
    }
  }

  // Reads and translates every event the kernel has queued; false once the
  // folder is no longer watched.
  bool read_queued() {
    for (;;) {
      const ssize_t length = ::read(inotify_.get(), buffer_, sizeof buffer_);
      if (length <= 0) return true;  // all read
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer_ + offset);
        if (!translate(*event)) return false;
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  // Whether the folder's path still names the folder watched: a parent
  // renamed or removed takes the folder along without a word to its watch.
  bool still_there() const {
    struct stat named {};
    return ::stat(folder_.c_str(), &named) == 0 && std::pair(named.st_dev, named.st_ino) == identity_;
  }

  void gone() {
    ::inotify_rm_watch(inotify_.get(), watch_);
    push({ChangeKind::unwatched, true, folder_}, handler_);
  }

  void reconcile() {
    known_->reconcile([&](ChangeKind kind, bool is_directory, const fs::path& path) {
      if (kind == ChangeKind::deleted) forget_writer(path);
      push({kind, is_directory, path}, handler_);
    });
  }

  void forget_writer(const fs::path& path) {
    std::lock_guard lock(writers_mutex_);
    writers_.erase(path.native());
  }

  // Turns one inotify event into at most one change, and keeps track of
  // which files have been written to but not closed yet. A creation alone
  // proves nothing: a link made into the folder is never closed after
  // writing. False once the folder is no longer watched.
  bool translate(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      reconcile();  // what happened meanwhile is lost; what is there is not
      return true;
    }
    if (event.wd != watch_) return true;
    if (event.mask & (IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)) return false;
    if (event.len == 0) return true;
    const bool is_directory = (event.mask & IN_ISDIR) != 0;
    const fs::path::string_type name = event.name;
    const fs::path path = folder_ / name;
    const auto deliver = [&](ChangeKind kind) { push({kind, is_directory, path}, handler_); };

    if (event.mask & IN_CREATE) {
      if (known_->arrived(name, is_directory)) deliver(ChangeKind::created);
    } else if (event.mask & IN_MODIFY) {
      {
        std::lock_guard lock(writers_mutex_);
        writers_.insert(path.native());
      }
      deliver(ChangeKind::modified);
    } else if (event.mask & IN_CLOSE_WRITE) {
      forget_writer(path);
    } else if (event.mask & IN_DELETE) {
      forget_writer(path);
      known_->forget(name);
      deliver(ChangeKind::deleted);
    } else if (event.mask & IN_MOVED_FROM) {
      forget_writer(path);
      known_->forget(name);
      remember_move(event.cookie);
      deliver(ChangeKind::deleted);
    } else if (event.mask & IN_MOVED_TO) {
      // A move whose other half we saw is a rename inside the folder; one
      // from elsewhere brings a new entry in.
      const bool renamed = forget_move(event.cookie);
      if (known_->arrived(name, is_directory) || renamed) deliver(renamed ? ChangeKind::moved : ChangeKind::created);
    }
    return true;
  }

  void remember_move(uint32_t cookie) {
    recent_moves_.push_back(cookie);
    // A file moved out of the folder never has its second half reported, so its cookie would stay
    // for good. The 257th pushes out the oldest.
    if (recent_moves_.size() > 256) recent_moves_.pop_front();
  }

  bool forget_move(uint32_t cookie) {
    for (auto it = recent_moves_.begin(); it != recent_moves_.end(); ++it) {
      if (*it == cookie) {
        // A cookie pairs one departure with one arrival, so it is used up by the match.
        recent_moves_.erase(it);
        return true;
      }
    }
    return false;
  }

  FileDescriptor inotify_;
  FileDescriptor wake_;

  // Set by subscribe(), then read by the reading thread only.
  std::pair<dev_t, ino_t> identity_;
  int watch_ = -1;
  fs::path folder_;
  ChangeHandler* handler_ = nullptr;
  std::string listed_because_;
  std::optional<KnownEntries> known_;
  std::deque<uint32_t> recent_moves_;
  alignas(inotify_event) char buffer_[64 * 1024];

  mutable std::mutex writers_mutex_;
  std::unordered_set<std::string> writers_;

  std::thread reader_;
};

}  // namespace

// Both descriptors are opened here, so a failure to get them throws from create, before any folder
// is subscribed.
std::unique_ptr<ChangeNotifier> ChangeNotifier::create() { return std::make_unique<InotifyNotifier>(); }

}  // namespace tarnwick
