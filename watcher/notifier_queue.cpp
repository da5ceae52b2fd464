/*
 * Passes changes from the thread that pushes to the dispatch thread, through a deque that both
 * touch only under the mutex; handlers run outside it, so a slow one does not hold up the backend.
 */
#include "watcher/notifier_queue.h"

#include <utility>

namespace tarnwick {

QueuedNotifier::~QueuedNotifier() { stop_dispatching(); }

void QueuedNotifier::push(Change change, ChangeHandler* handler) {
  // Called before the change can be popped, so the handler has counted it as waiting before its
  // delivery can begin.
  handler->on_queued(change);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(change), handler});
  }
  ready_.notify_one();
}

void QueuedNotifier::start_dispatching() { dispatcher_ = std::thread([this] { dispatch_loop(); }); }

void QueuedNotifier::stop_dispatching() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  // Nothing is joinable when no thread was started or a backend's destructor has stopped it
  // already.
  if (dispatcher_.joinable()) dispatcher_.join();
}

void QueuedNotifier::dispatch_loop() {
  for (;;) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Delivery next = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    deliver(next);
  }
}

void QueuedNotifier::deliver(const Delivery& d) {
  switch (d.change.kind) {
    case ChangeKind::created: d.handler->on_created(d.change); break;
    case ChangeKind::deleted: d.handler->on_deleted(d.change); break;
    case ChangeKind::modified: d.handler->on_modified(d.change); break;
    case ChangeKind::moved: d.handler->on_moved(d.change); break;
    case ChangeKind::unwatched: d.handler->on_unwatched(d.change); break;
  }
}

}  // namespace tarnwick
