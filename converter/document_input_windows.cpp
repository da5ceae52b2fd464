/*
 * Reads a document through a handle opened elsewhere, each read at the offset it is given; a
 * failure throws on construction but comes back as a code from a read.
 */
#include <windows.h>

#include <system_error>

#include "converter/document_input.h"

namespace tarnwick {
namespace {

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

DescriptorInput::DescriptorInput(std::intptr_t handle) : handle_(handle) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_of(handle_), &size)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "cannot look at the document");
  }
  size_ = static_cast<std::uint64_t>(size.QuadPart);
}

std::ptrdiff_t DescriptorInput::read_at(std::uint64_t offset, void* buffer, std::size_t size,
                                        int& error) const noexcept {
  OVERLAPPED at{};
  // The offset goes in as two 32-bit halves: 0x100000002 becomes Offset 2 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  // ReadFile counts in 32 bits, so a larger request is cut to 1 GiB and returns short.
  const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (::ReadFile(handle_of(handle_), buffer, wanted, &got, &at)) return static_cast<std::ptrdiff_t>(got);
  const DWORD failure = ::GetLastError();
  if (failure == ERROR_HANDLE_EOF) return 0;
  error = static_cast<int>(failure);
  return -1;
}

}  // namespace tarnwick
