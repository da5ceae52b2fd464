/*
 * Carries channel messages over a Unix socket pair on POSIX systems, one packet for each message:
 * a kind byte, four bytes of page number, then the text. An open file travels beside the packet as
 * SCM_RIGHTS control data. Sending and receiving both use non-blocking calls and leave the waiting
 * to one poll loop, so a deadline holds even when the other side stalls. What arrives is checked
 * for form before it is handed on, and files that came with a refused message are closed.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "engine/channel.h"

namespace tarnwick::engine {
namespace {

// kind, page; then the text.
constexpr std::size_t header_size = 1 + 4;

// Reads errno as it stands, so call it straight after the failed call, before anything else can
// change it.
[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Waits until `socket` is ready for `events` (or has hung up), or until
// `deadline`: false if time ran out first.
bool wait_until_ready(int socket, short events, std::optional<Channel::Clock::time_point> deadline) {
  // A poll that returns 0 need not mean the deadline has come, as wait_for caps one wait at a
  // minute: with 90 seconds left, the first poll ends after 60 and the loop waits out the other
  // 30. A deadline already past still gets one poll of zero length.
  for (;;) {
    pollfd ready{socket, events, 0};
    const int polled = ::poll(&ready, 1, wait_for(deadline));
    if (polled < 0 && errno != EINTR) throw_errno("cannot wait for the PDF engine");
    if (polled > 0) {
      // Ready for a send that still finds no room: the other side's queue
      // counts what this side may have in flight. Not spun on.
      if (events == POLLOUT && (ready.revents & (POLLERR | POLLHUP)) == 0) ::poll(nullptr, 0, 1);
      return true;
    }
    if (deadline && Channel::Clock::now() >= *deadline) return false;
  }
}

}  // namespace

Channel::Channel(std::intptr_t socket) : socket_(socket) {}

// The emptied source holds -1, so its destructor does not close the descriptor a second time.
Channel::Channel(Channel&& other) noexcept : socket_(other.socket_), receiver_(other.receiver_) { other.socket_ = -1; }

Channel::~Channel() {
  if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

Channel Channel::pair(std::intptr_t& child_end) {
  int ends[2];
  // Message boundaries kept, and files passed along with them.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) throw_errno("cannot make a socket pair");
  // A bare descriptor that no Channel owns; whoever called must close it.
  child_end = ends[1];
  return Channel(ends[0]);
}

bool Channel::send(const Message& message, std::intptr_t handle, std::optional<Clock::time_point> deadline) const {
  const std::size_t text_size = std::min(message.text.size(), max_text);
  std::vector<char> bytes(header_size + text_size);
  bytes[0] = static_cast<char>(message.kind);
  // Copied in the machine's own byte order, as both ends run on one host; memcpy because offset 1
  // is not aligned for an int32.
  std::memcpy(&bytes[1], &message.page, 4);
  std::memcpy(bytes.data() + header_size, message.text.data(), text_size);

  iovec part{bytes.data(), bytes.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (handle >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* passed = CMSG_FIRSTHDR(&header);
    passed->cmsg_level = SOL_SOCKET;
    passed->cmsg_type = SCM_RIGHTS;
    passed->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = static_cast<int>(handle);
    std::memcpy(CMSG_DATA(passed), &fd, sizeof fd);
  }
  // Never blocked in the call itself: an engine that stops reading would
  // hold the watcher past every limit.
  for (;;) {
    // A packet goes whole or not at all, so a false return leaves nothing half sent. MSG_NOSIGNAL
    // turns a vanished peer into an EPIPE error instead of a SIGPIPE that would end the process.
    if (::sendmsg(static_cast<int>(socket_), &header, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("cannot reach the PDF engine");
    if (!wait_until_ready(static_cast<int>(socket_), POLLOUT, deadline)) return false;
  }
}

std::optional<Message> Channel::receive(std::intptr_t* handle, std::optional<Clock::time_point> deadline) const {
  if (handle != nullptr) *handle = -1;
  std::vector<char> bytes(header_size + max_text + 1);
  iovec part{bytes.data(), bytes.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  // Room for more files than are ever sent, so that extra ones are closed
  // rather than cut off.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t got;
  for (;;) {
    if (!wait_until_ready(static_cast<int>(socket_), POLLIN, deadline)) return std::nullopt;
    got = ::recvmsg(static_cast<int>(socket_), &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
  }
  if (got < 0 && errno != ECONNRESET) throw_errno("cannot hear from the PDF engine");

  int file = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The payload's length gives the number of descriptors: 8 bytes hold two, of which the first
    // is kept and the second closed.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (file < 0 && handle != nullptr) {
        file = fd;
      } else {
        ::close(fd);
      }
    }
  }
  const auto drop_file = [&] {
    if (file >= 0) ::close(file);
  };
  // An orderly close (0) and a reset both come back as a default Message, whose kind is `closed`.
  if (got <= 0) {
    drop_file();
    return Message{};
  }
  Message message;
  if (static_cast<std::size_t>(got) < header_size || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
      !is_known(static_cast<Kind>(bytes[0]))) {
    drop_file();
    throw std::runtime_error("a message on the engine's channel is not of its form");
  }
  message.kind = static_cast<Kind>(bytes[0]);
  std::memcpy(&message.page, &bytes[1], 4);
  message.text.assign(bytes.data() + header_size, static_cast<std::size_t>(got) - header_size);
  // Set only once the message has passed its checks, so a caller that gets an exception has no
  // file to close.
  if (handle != nullptr) *handle = file;
  return message;
}

std::FILE* write_stream(std::intptr_t file, const std::string& name) {
  std::FILE* stream = ::fdopen(static_cast<int>(file), "wb");
  if (stream == nullptr) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(static_cast<int>(file));
    throw std::system_error(error, std::generic_category(), "cannot write " + name);
  }
  return stream;
}

void close_file(std::intptr_t file) { ::close(static_cast<int>(file)); }

}  // namespace tarnwick::engine
