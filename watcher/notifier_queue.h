#pragma once
// What every change-notifier backend shares: the queue of changes the
// operating system reported, and the one dispatch thread that delivers them
// to their handlers, in the order they came, one at a time. A backend reads
// the operating system on a thread of its own and pushes what it reads.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "watcher/notifier.h"

namespace tarnwick {

class QueuedNotifier : public ChangeNotifier {
 public:
  QueuedNotifier(const QueuedNotifier&) = delete;
  QueuedNotifier& operator=(const QueuedNotifier&) = delete;

 protected:
  QueuedNotifier() = default;
  // A backend calls stop_dispatching() in its own destructor, before
  // anything the handlers might reach through it is gone.
  ~QueuedNotifier() override;

  // Queues `change` for `handler`; never blocks on the handler.
  void push(Change change, ChangeHandler* handler);
  void start_dispatching();
  // Waits for a handler call under way to return; drops what is queued.
  void stop_dispatching();

 private:
  struct Delivery {
    Change change;
    ChangeHandler* handler;
  };
  void dispatch_loop();
  static void deliver(const Delivery& delivery);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Delivery> queue_;
  bool stopping_ = false;
  std::thread dispatcher_;
};

}  // namespace tarnwick
