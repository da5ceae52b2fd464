#pragma once
// What the watcher and the PDF engine say to each other: small messages on
// one socket, some carrying an open file. The watcher hands the engine the
// document and, page by page, a file with no name to write the page into;
// the engine says when a page begins, when it is written, and how the
// document ended. Neither side trusts the other's messages further than
// their form: the engine may have been taken over by the document.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace tarnwick::engine {

enum class Kind : char {
  closed = 0,          // the other side is gone (received only)
  document = 'D',      // watcher: the document's file, its name as text
  page_file = 'F',     // watcher: the file for `page`, its name as text
  page_count = 'N',    // engine: the document has `page` pages, before any begins
  page_started = 'P',  // engine: `page` begins
  page_size = 'S',     // engine: `page` is drawn at the pixel size in the text, "WIDTHxHEIGHT"; its file, please
  page_written = 'W',  // engine: `page` is whole in its file
  done = 'K',          // engine: every page written
  failed = 'E',        // engine: the document failed, as text
};

// Whether `kind` is one that a message may carry.
constexpr bool is_known(Kind kind) {
  switch (kind) {
    case Kind::document:
    case Kind::page_file:
    case Kind::page_count:
    case Kind::page_started:
    case Kind::page_size:
    case Kind::page_written:
    case Kind::done:
    case Kind::failed:
      return true;
    case Kind::closed:
      break;
  }
  return false;
}

struct Message {
  Kind kind = Kind::closed;
  std::int32_t page = 0;
  std::string text;
};

// Where the engine finds its channel on POSIX systems: the descriptor the
// watcher puts it on. Its number, or on Windows the pipe's handle, is also
// the engine's last argument.
inline constexpr int engine_channel_descriptor = 3;

// The most text a message carries; longer text is cut.
inline constexpr std::size_t max_text = 16 * 1024;

class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes `socket` (a descriptor; on Windows a pipe's HANDLE).
  explicit Channel(std::intptr_t socket);
  Channel(Channel&& other) noexcept;
  Channel& operator=(Channel&&) = delete;
  Channel(const Channel&) = delete;
  ~Channel();

  // The two ends of a new channel: one for this process, and one for a
  // child to inherit, which stays open here until close_child_end().
  static Channel pair(std::intptr_t& child_end);

  // Where files sent from here go, on Windows: there a file is not passed
  // along with a message but copied into the receiving process, which must
  // be named here (its process handle). A channel that names one never
  // takes files from the other side. Not needed on POSIX systems.
  void deliver_to(std::intptr_t process) { receiver_ = process; }

  // Sends `message`, with a copy of the open file `handle` if given: the
  // document for reading only, a page's file for writing only. Waits for
  // room until `deadline` (for ever without one): false if time ran out
  // first, and nothing was sent. Any thread may send. Throws
  // std::system_error.
  bool send(const Message& message, std::intptr_t handle = -1,
            std::optional<Clock::time_point> deadline = std::nullopt) const;

  // Waits for a message until `deadline` (for ever without one): nullopt if
  // time ran out first. A file that came with it is put in `handle` (or
  // closed if `handle` is null) and belongs to the caller; -1 if none came.
  // A message that is not of this channel's form throws std::runtime_error.
  std::optional<Message> receive(std::intptr_t* handle = nullptr,
                                 std::optional<Clock::time_point> deadline = std::nullopt) const;

 private:
  std::intptr_t socket_ = -1;
  std::intptr_t receiver_ = -1;
};

// How long one wait may last, in milliseconds, to reach `deadline` (-1 for
// ever without one): at most a minute, so that a clock that jumps is
// looked at again.
inline int wait_for(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(left < 0 ? 0 : left > 60'000 ? 60'000 : left);
}

// A stdio stream that writes into `file`, a file that came on a channel;
// takes it, and closes it if no stream can be made (then throws
// std::system_error naming `name`).
std::FILE* write_stream(std::intptr_t file, const std::string& name);

// Closes `file`, a file that came on a channel.
void close_file(std::intptr_t file);

}  // namespace tarnwick::engine
