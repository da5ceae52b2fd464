#pragma once
// Threads that each own a clone of one MuPDF context, running jobs in the
// order they were handed in, save those handed in to run first.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "converter/mupdf.h"

namespace tarnwick {

class Workers {
 public:
  // `ctx` must have been made with locks and must outlive the workers.
  Workers(fz_context* ctx, int count);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Runs the jobs already handed in, then ends the threads.
  ~Workers();

  int size() const { return static_cast<int>(threads_.size()); }

  // `job` runs on one of the threads, given that thread's context; it must
  // catch whatever it throws.
  void submit(std::function<void(fz_context*)> job);
  // As `submit`, but runs before every job still waiting: for work that
  // others wait on and that takes long on one thread.
  void submit_first(std::function<void(fz_context*)> job);

 private:
  void run(fz_context* ctx);
  void add(std::function<void(fz_context*)> job, bool first);
  void stop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void(fz_context*)>> jobs_;
  bool stopping_ = false;
  std::vector<mupdf::Context> contexts_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnwick
