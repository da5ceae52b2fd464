// The channel on Windows: a named pipe in message mode, of which the
// watcher keeps one end and the engine inherits the other. Windows passes
// no files along a pipe: the sender copies a file's handle into the
// receiving process, with only the access the receiver needs, and sends its
// number there.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "engine/channel.h"

namespace tarnwick::engine {
namespace {

// kind, page, handle; then the text.
constexpr std::size_t header_size = 1 + 4 + 8;

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

[[noreturn]] void throw_last_error(const char* what, DWORD error = ::GetLastError()) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

// An event for one overlapped operation, closed with it.
class Event {
 public:
  Event() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (event_ == nullptr) throw_last_error("cannot make an event");
  }
  ~Event() { ::CloseHandle(event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return event_; }

 private:
  HANDLE event_;
};

// Ends with the outcome of `operation` on `pipe`, waiting for it: the
// bytes it moved, or the error it ended with.
DWORD finish(HANDLE pipe, OVERLAPPED& operation, DWORD& moved) {
  if (::GetOverlappedResult(pipe, &operation, &moved, TRUE)) return ERROR_SUCCESS;
  return ::GetLastError();
}

// Waits for the operation whose event is `done` until `deadline` (for ever
// without one): false if time ran out first.
bool wait_until_done(HANDLE done, std::optional<Channel::Clock::time_point> deadline) {
  for (;;) {
    const int timeout = wait_for(deadline);
    const DWORD waited = ::WaitForSingleObject(done, timeout < 0 ? INFINITE : static_cast<DWORD>(timeout));
    if (waited == WAIT_OBJECT_0) return true;
    if (waited != WAIT_TIMEOUT) throw_last_error("cannot wait for the PDF engine");
    if (deadline && Channel::Clock::now() >= *deadline) return false;
  }
}

}  // namespace

Channel::Channel(std::intptr_t socket) : socket_(socket) {}

Channel::Channel(Channel&& other) noexcept : socket_(other.socket_), receiver_(other.receiver_) { other.socket_ = -1; }

Channel::~Channel() {
  if (socket_ != -1) ::CloseHandle(handle_of(socket_));
}

Channel Channel::pair(std::intptr_t& child_end) {
  // A name no other program guesses before both ends are open; and one
  // instance only, so no other program can put itself between them.
  static std::atomic<unsigned> made = 0;
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  const std::wstring name = L"\\\\.\\pipe\\tarnwick-engine-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(made++) + L"-" + std::to_wstring(now.QuadPart);
  HANDLE ours = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      static_cast<DWORD>(header_size + max_text), static_cast<DWORD>(header_size + max_text), 0, nullptr);
  if (ours == INVALID_HANDLE_VALUE) throw_last_error("cannot make a pipe to the PDF engine");
  Channel channel(reinterpret_cast<std::intptr_t>(ours));
  HANDLE theirs = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (theirs == INVALID_HANDLE_VALUE) throw_last_error("cannot open a pipe to the PDF engine");
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!::SetNamedPipeHandleState(theirs, &mode, nullptr, nullptr)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(theirs);
    throw_last_error("cannot open a pipe to the PDF engine", error);
  }
  // The other end is open already: the connection is made.
  Event connected;
  OVERLAPPED connecting{};
  connecting.hEvent = connected.get();
  if (!::ConnectNamedPipe(ours, &connecting)) {
    const DWORD error = ::GetLastError();
    DWORD ignored = 0;
    if (error == ERROR_IO_PENDING ? finish(ours, connecting, ignored) != ERROR_SUCCESS
                                  : error != ERROR_PIPE_CONNECTED) {
      ::CloseHandle(theirs);
      throw_last_error("cannot connect a pipe to the PDF engine", error);
    }
  }
  child_end = reinterpret_cast<std::intptr_t>(theirs);
  return channel;
}

bool Channel::send(const Message& message, std::intptr_t handle, std::optional<Clock::time_point> deadline) const {
  std::int64_t sent_handle = -1;
  if (handle != -1) {
    if (receiver_ == -1) throw std::system_error(ERROR_INVALID_HANDLE, std::system_category(), "no one to send a file to");
    const DWORD access = message.kind == Kind::document ? FILE_GENERIC_READ : FILE_GENERIC_WRITE;
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle_of(handle), handle_of(receiver_), &copy, access, FALSE, 0)) {
      throw_last_error("cannot hand a file to the PDF engine");
    }
    sent_handle = reinterpret_cast<std::intptr_t>(copy);
  }
  const std::size_t text_size = std::min(message.text.size(), max_text);
  std::vector<char> bytes(header_size + text_size);
  bytes[0] = static_cast<char>(message.kind);
  std::memcpy(&bytes[1], &message.page, 4);
  std::memcpy(&bytes[5], &sent_handle, 8);
  std::memcpy(bytes.data() + header_size, message.text.data(), text_size);

  Event done;
  OVERLAPPED writing{};
  writing.hEvent = done.get();
  DWORD written = 0;
  DWORD error = ERROR_SUCCESS;
  HANDLE pipe = handle_of(socket_);
  if (!::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &writing)) {
    error = ::GetLastError();
    // An engine that stops reading must not hold the watcher past every
    // limit: the write is called off at the deadline.
    if (error == ERROR_IO_PENDING && !wait_until_done(done.get(), deadline)) {
      ::CancelIoEx(pipe, &writing);
      error = finish(pipe, writing, written);
      if (error == ERROR_OPERATION_ABORTED) error = WAIT_TIMEOUT;
    } else if (error == ERROR_IO_PENDING) {
      error = finish(pipe, writing, written);
    }
  }
  if (error != ERROR_SUCCESS) {
    if (sent_handle != -1) {
      // Not received: the copy is taken back.
      ::DuplicateHandle(handle_of(receiver_), reinterpret_cast<HANDLE>(sent_handle), nullptr, nullptr, 0, FALSE,
                        DUPLICATE_CLOSE_SOURCE);
    }
    if (error == WAIT_TIMEOUT) return false;
    throw_last_error("cannot reach the PDF engine", error);
  }
  return true;
}

std::optional<Message> Channel::receive(std::intptr_t* handle, std::optional<Clock::time_point> deadline) const {
  if (handle != nullptr) *handle = -1;
  std::vector<char> bytes(header_size + max_text + 1);
  Event done;
  OVERLAPPED reading{};
  reading.hEvent = done.get();
  HANDLE pipe = handle_of(socket_);
  DWORD got = 0;
  DWORD error = ERROR_SUCCESS;
  if (!::ReadFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &reading)) {
    error = ::GetLastError();
  }
  if (error == ERROR_IO_PENDING) {
    if (!wait_until_done(done.get(), deadline)) {
      // Called off; it may have come in the meantime.
      ::CancelIoEx(pipe, &reading);
      if (finish(pipe, reading, got) == ERROR_OPERATION_ABORTED) return std::nullopt;
    }
    error = finish(pipe, reading, got);
  } else if (error == ERROR_SUCCESS) {
    error = finish(pipe, reading, got);
  }
  if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA) return Message{};
  if (error == ERROR_MORE_DATA) throw std::runtime_error("a message on the engine's channel is not of its form");
  if (error != ERROR_SUCCESS) throw_last_error("cannot hear from the PDF engine", error);

  if (got < header_size || !is_known(static_cast<Kind>(bytes[0]))) {
    throw std::runtime_error("a message on the engine's channel is not of its form");
  }
  Message message;
  message.kind = static_cast<Kind>(bytes[0]);
  std::memcpy(&message.page, &bytes[1], 4);
  std::int64_t file = -1;
  std::memcpy(&file, &bytes[5], 8);
  message.text.assign(bytes.data() + header_size, got - header_size);
  // A file only ever comes to the side that sends none: the number is ours
  // to use or close. On the side that sends files, a number from the other
  // side names nothing of its own, and is never touched.
  if (file != -1 && receiver_ == -1) {
    if (handle != nullptr) {
      *handle = static_cast<std::intptr_t>(file);
    } else {
      ::CloseHandle(reinterpret_cast<HANDLE>(file));
    }
  }
  return message;
}

std::FILE* write_stream(std::intptr_t file, const std::string& name) {
  const int descriptor = ::_open_osfhandle(file, _O_WRONLY | _O_BINARY);
  if (descriptor < 0) {
    ::CloseHandle(handle_of(file));
    throw std::system_error(EBADF, std::generic_category(), "cannot write " + name);
  }
  std::FILE* stream = ::_fdopen(descriptor, "wb");
  if (stream == nullptr) {
    const int error = errno;
    ::_close(descriptor);
    throw std::system_error(error, std::generic_category(), "cannot write " + name);
  }
  return stream;
}

void close_file(std::intptr_t file) { ::CloseHandle(handle_of(file)); }

}  // namespace tarnwick::engine
