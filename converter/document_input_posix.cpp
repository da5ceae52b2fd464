/*
 * Reads a document through a descriptor opened elsewhere: the size is taken once, on construction,
 * and each read names its own offset, so the descriptor's file position is neither used nor moved.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "converter/document_input.h"

namespace tarnwick {

DescriptorInput::DescriptorInput(std::intptr_t handle) : handle_(handle) {
  struct stat now {};
  if (::fstat(static_cast<int>(handle_), &now) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot look at the document");
  }
  size_ = static_cast<std::uint64_t>(now.st_size);
}

std::ptrdiff_t DescriptorInput::read_at(std::uint64_t offset, void* buffer, std::size_t size,
                                        int& error) const noexcept {
  for (;;) {
    const ssize_t got = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
    if (got >= 0) return got;
    // A signal that arrives before any byte was read is no failure, so the same read is tried
    // again.
    if (errno != EINTR) {
      error = errno;
      return -1;
    }
  }
}

}  // namespace tarnwick
