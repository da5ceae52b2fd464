#pragma once
// The C library's allocator, tuned for drawing pages: what a conversion
// frees stays ready for its next band instead of going back to the system,
// until the document is done.

#include <cstddef>
#include <functional>

namespace tarnwick {

// Holds freed memory for reuse while it lives, and gives back what is left
// over once it ends: one per conversion.
class AllocatorHold {
 public:
  AllocatorHold();
  AllocatorHold(const AllocatorHold&) = delete;
  AllocatorHold& operator=(const AllocatorHold&) = delete;
  ~AllocatorHold();
};

// Readies a process that has not converted yet, while it waits for its
// document: the allocator tuned as for a conversion, and up to `bytes` of
// memory on the allocator's heap faulted in and kept for it, so
// that the first document's drawing does not stop to have its memory
// zeroed. Works a slice at a time, and ends as soon as `go_on()`, asked on
// the calling thread in between, says that the wait is over.
void prepare_memory(std::size_t bytes, const std::function<bool()>& go_on);

}  // namespace tarnwick
