#pragma once
// A document's bytes, read by offset from a file that is already open: the
// file the watcher claimed, or, in the PDF engine, the descriptor it was
// handed. Neither ever looks the document up by name.

#include <cstddef>
#include <cstdint>

namespace tarnwick {

class DocumentInput {
 public:
  virtual ~DocumentInput() = default;
  // Reads up to `size` bytes at `offset` into `buffer`; 0 at the end. On
  // failure returns -1 with the error's code in `error`. Never throws, so
  // that code called from C can use it.
  virtual std::ptrdiff_t read_at(std::uint64_t offset, void* buffer, std::size_t size, int& error) const noexcept = 0;
  // The file's size as it was claimed.
  virtual std::uint64_t size() const = 0;
};

// Reads the open file `handle` (a descriptor; on Windows a HANDLE), which it
// does not own.
class DescriptorInput : public DocumentInput {
 public:
  explicit DescriptorInput(std::intptr_t handle);
  std::ptrdiff_t read_at(std::uint64_t offset, void* buffer, std::size_t size, int& error) const noexcept override;
  std::uint64_t size() const override { return size_; }

 private:
  std::intptr_t handle_;
  std::uint64_t size_;
};

}  // namespace tarnwick
