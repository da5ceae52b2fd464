// Linux backend of the change notifier: inotify, read on a thread of its own.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "watcher/notifier.h"

namespace fs = std::filesystem;

namespace tarnwick {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  // A copy would close the same number twice, perhaps after the kernel had given it to another
  // open file.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// IN_CLOSE_WRITE is asked for only to learn when a writer is done; translate() reports no change
// for it. IN_ONLYDIR makes adding the watch fail if the path is not a folder.
constexpr uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class InotifyNotifier final : public ChangeNotifier {
 public:
  InotifyNotifier()
      : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (inotify_.get() < 0) throw_errno("cannot start watching for changes");
    if (wake_.get() < 0) throw_errno("cannot start watching for changes");
  }

  // Both threads are woken and joined here, while the descriptors, mutexes and queue they use
  // still exist. Setting stopping_ under the mutex keeps the dispatcher from missing the wake-up
  // between its test and its sleep. A notifier that was not started has nothing to join.
  ~InotifyNotifier() override {
    {
      std::lock_guard lock(queue_mutex_);
      stopping_ = true;
    }
    queue_ready_.notify_all();
    const uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable and the reader's next poll() returns even if
    // the reader is busy now.
    [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    if (dispatcher_.joinable()) dispatcher_.join();
  }

  void subscribe(const fs::path& folder, ChangeHandler& handler) override {
    // inotify returns the same number for a folder already watched, so a second subscription
    // replaces the first one's handler. The handler is kept by pointer and must outlive the
    // dispatch thread.
    const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), watch_mask);
    if (wd < 0) throw_errno("cannot watch " + folder.string());
    std::lock_guard lock(state_mutex_);
    watches_[wd] = Watch{folder, &handler};
  }

  void start() override {
    // To be called once: assigning to a std::thread that is still joinable terminates the program.
    reader_ = std::thread([this] { read_loop(); });
    dispatcher_ = std::thread([this] { dispatch_loop(); });
  }

  bool is_being_written(const fs::path& file) const override {
    std::lock_guard lock(state_mutex_);
    return writers_.contains(file.native());
  }

 private:
  struct Watch {
    fs::path folder;
    ChangeHandler* handler;
  };
  struct Delivery {
    Change change;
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
      // Stopping is looked at before the events are read, so a steady stream of them cannot delay
      // the end.
      if (fds[1].revents != 0) return;
      const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
      if (length <= 0) continue;
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        translate(*event);
        // len counts the name with its padding: a header of 16 bytes with len 16 puts the next
        // event 32 bytes on.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  // Turns one inotify event into at most one change, and keeps track of which
  // files have been written to but not closed yet. A creation alone proves
  // nothing: a link made into the folder is never closed after writing.
  void translate(const inotify_event& event) {
    // Held while push() takes queue_mutex_, so the order is state first, then queue. The
    // dispatcher holds neither during a handler call, which is why a handler may call
    // is_being_written().
    std::unique_lock lock(state_mutex_);
    // An overflow event belongs to no watch (its wd is -1), so it must be handled before the
    // lookup, and every subscriber is told.
    if (event.mask & IN_Q_OVERFLOW) {
      for (const auto& [wd, watch] : watches_) {
        push({{ChangeKind::overflow, true, watch.folder}, watch.handler});
      }
      return;
    }
    const auto found = watches_.find(event.wd);
    if (found == watches_.end()) return;
    const Watch& watch = found->second;
    // The kernel's last word on a watch, sent after the folder's deletion or inotify_rm_watch().
    // The entry is dropped here and not where the folder's loss is reported.
    if (event.mask & IN_IGNORED) {
      watches_.erase(found);
      return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      push({{ChangeKind::unwatched, true, watch.folder}, watch.handler});
      // A moved folder would go on reporting under its old name: stop.
      if (event.mask & IN_MOVE_SELF) ::inotify_rm_watch(inotify_.get(), event.wd);
      return;
    }
    if (event.len == 0) return;
    const bool is_directory = (event.mask & IN_ISDIR) != 0;
    const fs::path path = watch.folder / event.name;
    const auto deliver = [&](ChangeKind kind) { push({{kind, is_directory, path}, watch.handler}); };

    if (event.mask & IN_CREATE) {
      deliver(ChangeKind::created);
    } else if (event.mask & IN_MODIFY) {
      writers_.insert(path.native());
      deliver(ChangeKind::modified);
    } else if (event.mask & IN_CLOSE_WRITE) {
      writers_.erase(path.native());
    } else if (event.mask & IN_DELETE) {
      writers_.erase(path.native());
      deliver(ChangeKind::deleted);
    } else if (event.mask & IN_MOVED_FROM) {
      writers_.erase(path.native());
      remember_move(event.cookie);
      deliver(ChangeKind::deleted);
    } else if (event.mask & IN_MOVED_TO) {
      // A move whose other half we saw is a rename inside the folder; one
      // from elsewhere brings a new entry in.
      deliver(forget_move(event.cookie) ? ChangeKind::moved : ChangeKind::created);
    }
  }

  // A move out of the folder leaves a cookie that no second half collects, so the list is capped:
  // the 257th pushes out the oldest.
  void remember_move(uint32_t cookie) {
    recent_moves_.push_back(cookie);
    if (recent_moves_.size() > 256) recent_moves_.pop_front();
  }

  // Removes the cookie it finds, so one departure accounts for one arrival.
  bool forget_move(uint32_t cookie) {
    for (auto it = recent_moves_.begin(); it != recent_moves_.end(); ++it) {
      if (*it == cookie) {
        recent_moves_.erase(it);
        return true;
      }
    }
    return false;
  }

  void push(Delivery delivery) {
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(std::move(delivery));
    }
    queue_ready_.notify_one();
  }

  void dispatch_loop() {
    for (;;) {
      std::unique_lock lock(queue_mutex_);
      queue_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue, so changes still waiting at the end are dropped.
      if (stopping_) return;
      Delivery next = std::move(queue_.front());
      queue_.pop_front();
      // The handler runs unlocked, so the reader can go on queueing while a slow one works.
      lock.unlock();
      deliver(next);
    }
  }

  static void deliver(const Delivery& d) {
    switch (d.change.kind) {
      case ChangeKind::created: d.handler->on_created(d.change); break;
      case ChangeKind::deleted: d.handler->on_deleted(d.change); break;
      case ChangeKind::modified: d.handler->on_modified(d.change); break;
      case ChangeKind::moved: d.handler->on_moved(d.change); break;
      case ChangeKind::overflow: d.handler->on_overflow(d.change); break;
      case ChangeKind::unwatched: d.handler->on_unwatched(d.change); break;
    }
  }

  FileDescriptor inotify_;
  FileDescriptor wake_;

  mutable std::mutex state_mutex_;  // watches_, writers_, recent_moves_
  std::map<int, Watch> watches_;
  std::unordered_set<std::string> writers_;
  std::deque<uint32_t> recent_moves_;

  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<Delivery> queue_;
  bool stopping_ = false;

  std::thread reader_;
  std::thread dispatcher_;
};

}  // namespace

std::unique_ptr<ChangeNotifier> ChangeNotifier::create() { return std::make_unique<InotifyNotifier>(); }

}  // namespace tarnwick
