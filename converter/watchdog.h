#pragma once
// Cuts MuPDF's drawing short once its time is up. MuPDF looks at a cookie's
// abort flag between the operations of a page; a thread of our own raises
// that flag, on every cookie in use, when the deadline passes.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "converter/mupdf.h"

namespace tarnwick {

// Work that was cut short because its time ran out.
class TimeUp : public std::runtime_error {
 public:
  TimeUp() : std::runtime_error("the time allowed ran out") {}
};

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog();

  // Work under a cookie of this watchdog is cut short at `deadline`. A
  // deadline that has passed cuts short at once.
  void set_deadline(Clock::time_point deadline);

  // A cookie for one piece of work on one thread, watched while it lives.
  class Cookie {
   public:
    explicit Cookie(Watchdog& watchdog);
    Cookie(const Cookie&) = delete;
    Cookie& operator=(const Cookie&) = delete;
    ~Cookie();
    fz_cookie* get() { return &cookie_; }
    // Throws TimeUp if the work under it was cut short: what it drew then
    // is incomplete.
    void check() const;

   private:
    Watchdog& watchdog_;
    fz_cookie cookie_{};
  };

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool expired_ = false;
  bool stopping_ = false;
  std::set<fz_cookie*> cookies_;
  std::thread thread_;
};

}  // namespace tarnwick
