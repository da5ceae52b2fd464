// The change notifier's inotify backend (Linux), read on a thread of its own.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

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
    // IN_ONLYDIR makes this fail for anything but a directory. Watching the same directory again
    // yields the same descriptor, so the later handler replaces the earlier one. The handler is
    // held by address and must outlive its use here.
    const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), watch_mask);
    if (wd < 0) throw_errno("cannot watch " + folder.string());
    std::lock_guard lock(state_mutex_);
    watches_[wd] = Watch{folder, &handler};
  }

  void start() override {
    reader_ = std::thread([this] { read_loop(); });
    start_dispatching();
  }

  // The match is on the exact path text: the folder as given to subscribe, joined with the entry's
  // name. Another spelling of the same file is not found.
  bool is_being_written(const fs::path& file) const override {
    std::lock_guard lock(state_mutex_);
    return writers_.contains(file.native());
  }

 private:
  struct Watch {
    fs::path folder;
    ChangeHandler* handler;
  };

  void read_loop() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before reading, so a stop wins over notifications still waiting in the kernel.
      if (fds[1].revents != 0) return;
      const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
      // The descriptor doesn't block, so a read with nothing to take fails and the loop goes back
      // to poll.
      if (length <= 0) continue;
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        translate(*event);
        // Events vary in size: len counts the name with its zero padding. A 16-byte header with
        // "a.pdf" padded to 16 bytes puts the next event 32 bytes on.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  // Turns one inotify event into at most one change, and keeps track of which
  // files have been written to but not closed yet. A creation alone proves
  // nothing: a link made into the folder is never closed after writing.
  void translate(const inotify_event& event) {
    std::unique_lock lock(state_mutex_);
    // An overflow event belongs to no watch (its wd is -1), so it must be handled before the
    // lookup, and every watched folder is told.
    if (event.mask & IN_Q_OVERFLOW) {
      for (const auto& [wd, watch] : watches_) push({ChangeKind::overflow, true, watch.folder}, watch.handler);
      return;
    }
    const auto found = watches_.find(event.wd);
    if (found == watches_.end()) return;
    const Watch& watch = found->second;
    // The kernel sends this last for a watch, after the folder is deleted or the watch removed.
    // The entry is erased here rather than at the unwatched change below.
    if (event.mask & IN_IGNORED) {
      watches_.erase(found);
      return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      push({ChangeKind::unwatched, true, watch.folder}, watch.handler);
      // A moved folder would go on reporting under its old name: stop.
      if (event.mask & IN_MOVE_SELF) ::inotify_rm_watch(inotify_.get(), event.wd);
      return;
    }
    if (event.len == 0) return;
    const bool is_directory = (event.mask & IN_ISDIR) != 0;
    const fs::path path = watch.folder / event.name;
    const auto deliver = [&](ChangeKind kind) { push({kind, is_directory, path}, watch.handler); };

    if (event.mask & IN_CREATE) {
      deliver(ChangeKind::created);
    } else if (event.mask & IN_MODIFY) {
      // Each write reports again; the set holds the path once, until it is closed, deleted or
      // moved away.
      writers_.insert(path.native());
      deliver(ChangeKind::modified);
    } else if (event.mask & IN_CLOSE_WRITE) {
      // Closing delivers no change; it only makes is_being_written answer false for this path.
      writers_.erase(path.native());
    } else if (event.mask & IN_DELETE) {
      writers_.erase(path.native());
      deliver(ChangeKind::deleted);
    } else if (event.mask & IN_MOVED_FROM) {
      writers_.erase(path.native());
      // Renaming a.pdf to b.pdf within the folder gives two events with one cookie: a.pdf is
      // delivered as deleted, then b.pdf as moved.
      remember_move(event.cookie);
      deliver(ChangeKind::deleted);
    } else if (event.mask & IN_MOVED_TO) {
      // A move whose other half we saw is a rename inside the folder; one
      // from elsewhere brings a new entry in.
      deliver(forget_move(event.cookie) ? ChangeKind::moved : ChangeKind::created);
    }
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

  mutable std::mutex state_mutex_;  // watches_, writers_, recent_moves_
  std::map<int, Watch> watches_;
  std::unordered_set<std::string> writers_;
  std::deque<uint32_t> recent_moves_;

  std::thread reader_;
};

}  // namespace

// Both descriptors are opened here, so a failure to get them throws from create, before any folder
// is subscribed.
std::unique_ptr<ChangeNotifier> ChangeNotifier::create() { return std::make_unique<InotifyNotifier>(); }

}  // namespace tarnwick
