#include "converter/watchdog.h"

#include <atomic>

namespace tarnwick {
namespace {

// MuPDF reads the flag as a plain int from the drawing thread; it is written
// once, from ours, and read again only after that thread's work returned.
void raise_abort(fz_cookie* cookie) { std::atomic_ref<int>(cookie->abort).store(1); }

}  // namespace

Watchdog::Watchdog() : thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Watchdog::set_deadline(Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
    expired_ = false;
  }
  changed_.notify_all();
}

void Watchdog::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!expired_ && Clock::now() >= deadline_) {
      expired_ = true;
      for (fz_cookie* cookie : cookies_) raise_abort(cookie);
    }
    if (expired_ || deadline_ == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, deadline_);
    }
  }
}

Watchdog::Cookie::Cookie(Watchdog& watchdog) : watchdog_(watchdog) {
  std::lock_guard lock(watchdog_.mutex_);
  watchdog_.cookies_.insert(&cookie_);
  if (watchdog_.expired_ || Clock::now() >= watchdog_.deadline_) raise_abort(&cookie_);
}

Watchdog::Cookie::~Cookie() {
  std::lock_guard lock(watchdog_.mutex_);
  watchdog_.cookies_.erase(&cookie_);
}

void Watchdog::Cookie::check() const {
  std::lock_guard lock(watchdog_.mutex_);
  if (cookie_.abort != 0) throw TimeUp();
}

}  // namespace tarnwick
