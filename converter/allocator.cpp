#include "converter/allocator.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tarnwick {
namespace {

// glibc hands blocks above a threshold straight back to the system when they
// are freed, and a page drawn in bands frees one such block per band: every
// band then faults its memory in anew, a third of the time spent on text.
// Held instead while a document converts, and given back at its end. glibc
// also gives each thread a heap of its own, where blocks freed by one thread
// serve no other, and each heap keeps its own high-water mark of freed
// blocks: so one heap for all threads. The encoder's buffers are reused,
// so the threads hardly wait on it (text on two cores at the same speed as
// with two heaps). With two, the workers spread over both as their number
// grew: the 100-inch poster held 92 MB on 15 cores against 54 MB on 2; with
// one, 62 and 50.

void tune_allocator() {
#ifdef __GLIBC__
  static const bool tuned = [] {
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    return true;
  }();
  (void)tuned;
#endif
}

#ifdef __GLIBC__
// Faults in up to `bytes` on the heap, a slice at a time while `go_on()`,
// and gives them back to the heap, not to the system.
void fault_in_heap(std::size_t bytes, const std::function<bool()>& go_on) {
  constexpr std::size_t slice = std::size_t{256} << 10;
  const std::unique_ptr<void, decltype(&std::free)> held(std::malloc(bytes), &std::free);
  auto* block = static_cast<volatile char*>(held.get());
  if (block == nullptr) return;  // only a head start: nothing is lost without it
  for (std::size_t at = 0; at < bytes && go_on(); at += slice) {
    const std::size_t end = std::min(bytes, at + slice);
    for (std::size_t page = at; page < end; page += 4096) block[page] = 0;
  }
}
#endif

}  // namespace

AllocatorHold::AllocatorHold() { tune_allocator(); }

AllocatorHold::~AllocatorHold() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void prepare_memory(std::size_t bytes, const std::function<bool()>& go_on) {
#ifdef __GLIBC__
  tune_allocator();
  fault_in_heap(bytes, go_on);
#else
  // Other allocators give large blocks back to the system when they are
  // freed: there is nothing to keep ready.
  (void)bytes;
  (void)go_on;
#endif
}

}  // namespace tarnwick
