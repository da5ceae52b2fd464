/*
 * Starts a fixed number of threads that take jobs from one shared deque under a mutex, until
 * stopping is flagged and the deque is empty.
 */
#include "converter/workers.h"

#include <utility>

namespace tarnwick {

Workers::Workers(fz_context* ctx, int count) {
  try {
    for (int i = 0; i < count; ++i) {
      contexts_.push_back(mupdf::clone_context(ctx));
      threads_.emplace_back(&Workers::run, this, contexts_.back().get());
    }
  } catch (...) {
    // The destructor won't run after a throw here, and destroying a joinable thread would
    // terminate the process.
    stop();
    throw;
  }
}

Workers::~Workers() { stop(); }

void Workers::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void Workers::submit(std::function<void(fz_context*)> job) { add(std::move(job), false); }

void Workers::submit_first(std::function<void(fz_context*)> job) { add(std::move(job), true); }

void Workers::add(std::function<void(fz_context*)> job, bool first) {
  {
    std::lock_guard lock(mutex_);
    if (first) {
      // Of two waiting jobs added this way, the later runs first.
      jobs_.push_front(std::move(job));
    } else {
      jobs_.push_back(std::move(job));
    }
  }
  wake_.notify_one();
}

void Workers::run(fz_context* ctx) {
  for (;;) {
    std::function<void(fz_context*)> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Empty here means stopping, so waiting jobs still run before threads end.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Called unlocked, so other threads can take jobs meanwhile.
    job(ctx);
  }
}

}  // namespace tarnwick
