#pragma once
// MuPDF's contexts, their shared locks, and the memory budget their
// allocations are counted against; and MupdfError, which every MuPDF error
// becomes once it is out of its fz_try.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

extern "C" {
#include <mupdf/fitz.h>
}

namespace tarnwick::mupdf {

class MupdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Must be called only after fz_catch, in a function with no live C++
// objects: turns MuPDF's caught error into a MupdfError.
[[noreturn]] void throw_caught(fz_context* ctx);

// Every allocation of a context and its clones, counted against a ceiling:
// what a document claims (a huge image, a page of absurd size) then fails
// as a MuPDF error instead of taking the machine's memory. MuPDF first
// empties its cache of decoded objects to make room, as it does whenever an
// allocation fails.
//
// libjpeg's memory counts against it too. MuPDF as Debian builds it leaves
// JPEG decoding to the system's libjpeg, which allocates with malloc, not
// through the context: a progressive image decodes through a buffer of its
// whole size, which a few hundred bytes of file can make gigabytes. So this
// library puts its own memory manager in the place of libjpeg's (see
// mupdf_context.cpp); libjpeg does not say for which context it decodes, so
// it counts against the oldest budget alive, which in the engine is the
// only one. (OpenJPEG's allocations already go through MuPDF's allocator.)
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  ~MemoryBudget();

  const fz_alloc_context* get() const { return &alloc_; }
  std::size_t limit() const { return limit_; }
  std::size_t peak() const;

  // Allocations that failed for good, by the ceiling or the system: still
  // refused once MuPDF had emptied its cache as far as it could; and JPEG
  // images given up for want of memory. MuPDF takes a failure while
  // decoding an image for the end of the image's data and draws the rest of
  // the page, so the caller must look at these as well as at the errors it
  // gets.
  std::uint64_t failures() const;

  // For libjpeg's memory manager: `size` bytes counted, or refused (and
  // counted as a failure); and given back.
  bool reserve_for_decoder(std::size_t size);
  void release_for_decoder(std::size_t size) { unreserve(size); }

  // Called by MuPDF for each error it raises.
  static void on_error(void* user, const char* message);

 private:
  static void* allocate(void* user, std::size_t size);
  static void* reallocate(void* user, void* old, std::size_t size);
  static void release(void* user, void* block);
  bool reserve(std::size_t size);
  void unreserve(std::size_t size);
  void note(std::size_t size, bool granted);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t in_use_ = 0;
  std::size_t peak_ = 0;
  // Requests MuPDF may still retry, at most one for each thread, each kept
  // by its thread with this budget's number (never given twice).
  const std::uint64_t serial_;
  std::atomic<std::size_t> refused_{0};
  std::uint64_t failures_ = 0;
  fz_alloc_context alloc_;
};

struct ContextDeleter {
  void operator()(fz_context* ctx) const { fz_drop_context(ctx); }
};
using Context = std::unique_ptr<fz_context, ContextDeleter>;

// The one set of mutexes that a context and all of its clones share. It must
// outlive every context made with it.
class Locks {
 public:
  Locks();
  Locks(const Locks&) = delete;
  Locks& operator=(const Locks&) = delete;
  const fz_locks_context* get() const { return &locks_; }

 private:
  static void lock(void* user, int index);
  static void unlock(void* user, int index);

  std::mutex mutexes_[FZ_LOCK_MAX];
  fz_locks_context locks_;
};

// A context with the default store; MuPDF's warnings and error chatter on
// stderr are silenced, since every failure reaches the caller as an exception.
// Only a context made with `locks` can be cloned. With `budget`, which must
// outlive it and its clones, its allocations are counted against that.
Context new_context(const Locks* locks = nullptr, MemoryBudget* budget = nullptr);

// A context for another thread, sharing `ctx`'s store and locks; `ctx` must
// outlive it.
Context clone_context(fz_context* ctx);

}  // namespace tarnwick::mupdf
