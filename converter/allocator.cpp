#include "converter/allocator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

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
// serve no other: two heaps hold 40 % less on text at the same speed (MuPDF
// allocates under a lock of its own anyway).
constexpr int allocator_heaps = 2;

void tune_allocator() {
#ifdef __GLIBC__
  static const bool tuned = [] {
    mallopt(M_ARENA_MAX, allocator_heaps);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    return true;
  }();
  (void)tuned;
#endif
}

#ifdef __GLIBC__
// Faults in up to `bytes` on the heap of the calling thread, a slice at a
// time while `go_on()`, and gives them back to the heap, not to the system.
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
  // One heap is the first thread's; threads started later share the other
  // ones, which a thread of its own makes and leaves for them.
  std::atomic<bool> stop = false;
  std::atomic<int> busy = allocator_heaps - 1;
  std::vector<std::thread> others;
  for (int heap = 1; heap < allocator_heaps; ++heap) {
    others.emplace_back([&] {
      fault_in_heap(bytes, [&] { return !stop; });
      --busy;
    });
  }
  const auto join = [&] {
    stop = true;
    for (std::thread& other : others) other.join();
  };
  try {
    bool waiting = true;
    fault_in_heap(bytes, [&] { return waiting = go_on(); });
    while (waiting && busy > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      waiting = go_on();
    }
  } catch (...) {
    join();
    throw;
  }
  join();
#else
  // Other allocators give large blocks back to the system when they are
  // freed: there is nothing to keep ready.
  (void)bytes;
  (void)go_on;
#endif
}

}  // namespace tarnwick
