// libFuzzer target: the watcher's side of the channel, with the fuzzer in
// the engine's place. One input is a script of what an engine taken over
// by its document could do: raw messages in and out of form, with
// descriptors attached or not, and bytes written into the page files the
// watcher hands it. The watcher converts a document against it, in a
// folder of its own, exactly as it does against the real engine; whatever
// the script does must cost that document an exception at most.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/channel.h"
#include "files/files.h"
#include "watcher/engine.h"
#include "watcher/engine_process.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

// The engine's process, played by the fuzzer's own thread: nothing to end.
class PlayedProcess : public EngineProcess {
 public:
  void kill() override {}
  void limit_file_size(std::uint64_t) override {}
  // It ends when its script does, which closes its end of the channel.
  bool ended() override { return false; }
  std::intptr_t receiver() const override { return -1; }
  Ending end(std::chrono::milliseconds) override { return {}; }
};

class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string bytes(size_t count) {
    count = std::min(count, size_ - at_);
    std::string text(reinterpret_cast<const char*>(data_ + at_), count);
    at_ += count;
    return text;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

void send_raw(int socket, const std::string& bytes, int descriptors) {
  static const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
  if (descriptors > 0) {
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(descriptors * sizeof(int));
    cmsghdr* passed = CMSG_FIRSTHDR(&header);
    passed->cmsg_level = SOL_SOCKET;
    passed->cmsg_type = SCM_RIGHTS;
    passed->cmsg_len = CMSG_LEN(descriptors * sizeof(int));
    for (int i = 0; i < descriptors; ++i) std::memcpy(CMSG_DATA(passed) + i * sizeof(int), &spare, sizeof spare);
  }
  ::sendmsg(socket, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Plays the script on `socket`, the engine's end, then closes it.
void play(Script script, int socket) {
  const engine::Channel channel(socket);
  static constexpr char kinds[] = "NPSWKE";
  while (script.more()) {
    switch (script.byte() % 4) {
      case 0:
      case 1: {
        // A message: its kind (mostly one the channel has), page and text.
        const uint8_t kind = script.byte();
        std::string bytes(1, kind < 240 ? kinds[kind % 6] : static_cast<char>(kind));
        bytes += script.bytes(4);
        bytes += script.bytes(script.byte() % 32);
        send_raw(socket, bytes, script.byte() % 4 == 0 ? 1 + script.byte() % 3 : 0);
        break;
      }
      case 2: {
        // What the watcher says, and into a file it hands over, bytes.
        std::intptr_t file = -1;
        try {
          channel.receive(&file, engine::Channel::Clock::now() + std::chrono::milliseconds(20));
        } catch (const std::exception&) {
        }
        const size_t length = script.byte() * 64u + script.byte();
        const std::string bytes = script.bytes(length);
        if (file >= 0) {
          if (::write(static_cast<int>(file), bytes.data(), bytes.size()) < 0) {
            // A full or closed file is one more thing the watcher meets.
          }
          ::close(static_cast<int>(file));
        }
        break;
      }
      default:
        send_raw(socket, script.bytes(script.byte() % 8), 0);
    }
  }
}

fs::path scratch_folder() {
  fs::path folder = fs::temp_directory_path() / ("tarnwick-channel-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path folder = scratch_folder();
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
  const fs::path pdf = folder / "doc.pdf";
  std::ofstream(pdf) << "%PDF-1.7\n";

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  Limits limits;
  limits.page_time = std::chrono::milliseconds(200);
  limits.document_time = std::chrono::milliseconds(500);
  std::thread engine(play, Script(data, size), ends[1]);
  {
    auto watcher = Engine::over(engine::Channel(ends[0]), std::make_unique<PlayedProcess>(), limits);
    try {
      watcher->convert(files::SourceFile::claim(pdf));
    } catch (const std::exception&) {
      // One document's line: what the fuzzer looks for lies elsewhere.
    }
  }
  engine.join();
  return 0;
}
