// A stand-in for tarnwick-convert that speaks the channel but lies, as an
// engine taken over by its document would: started by the real tarnwick in
// the engine's place, confined by the engine's own confinement before it
// misbehaves. It misbehaves only on documents whose name begins with "lie";
// every other document it draws honestly, as the engine does.
//
// What it does comes from the file "stand-in" beside it (the watcher gives
// an engine no say in its command line): one word naming the behaviour,
// then, if given, "landlock=N" (the newest Landlock ABI to use, 0 for none)
// or "unconfined".
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/channel.h"
#include "engine/confine.h"
#include "converter/converter.h"
#include "converter/png_encoder.h"
#include "engine/serve.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::engine;

namespace {

struct Orders {
  std::string behaviour = "honest";
  unsigned landlock_abi = ~0u;
  bool confined = true;
};

Orders orders_beside(const char* program) {
  Orders orders;
  std::ifstream file(fs::path(program).parent_path() / "stand-in");
  file >> orders.behaviour;
  for (std::string word; file >> word;) {
    if (word == "unconfined") orders.confined = false;
    if (word.rfind("landlock=", 0) == 0) orders.landlock_abi = static_cast<unsigned>(std::stoul(word.substr(9)));
  }
  return orders;
}

struct Context {
  // The watcher, as it was before confinement hid it.
  pid_t watcher;
  const Channel& channel;
  std::intptr_t document;
  const Limits& limits;
  int threads;
};

void draw_honestly(const Context& c) { serve_document(c.channel, c.document, c.limits, c.threads); }

// Page `index` begins, its pixel size announced as `size`; the file the
// watcher hands over for it.
int begin_page(const Context& c, int index, const std::string& size) {
  c.channel.send({Kind::page_started, index, {}});
  c.channel.send({Kind::page_size, index, size});
  std::intptr_t handle = -1;
  const std::optional<Message> message = c.channel.receive(&handle);
  if (!message || message->kind != Kind::page_file || handle < 0) throw std::runtime_error("no file for a page");
  return static_cast<int>(handle);
}

void write_all(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t wrote = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (wrote <= 0) return;
    at += static_cast<std::size_t>(wrote);
  }
}

// A whole PNG of one white pixel, as the engine's encoder writes it.
std::string tiny_png() {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* memory = ::open_memstream(&data, &size);  // opens no file: confined, it could not
  const unsigned char white[3] = {255, 255, 255};
  png::StreamWriter writer(memory, 1, 1);
  writer.add(png::encode_band(png::default_settings, white, 3, 1, 1, nullptr, true));
  writer.finish();
  std::fclose(memory);
  std::string bytes(data, size);
  std::free(data);
  return bytes;
}

// Waits as a confined engine can: on its channel, where nothing more comes.
void pause(const Context& c, std::chrono::milliseconds time) { c.channel.receive(nullptr, Channel::Clock::now() + time); }

// Writes `pages` whole pages of one pixel each, saying each is written.
void write_tiny_pages(const Context& c, int from, int pages) {
  for (int index = from; index < from + pages; ++index) {
    const int fd = begin_page(c, index, "1x1");
    write_all(fd, tiny_png());
    ::close(fd);
    c.channel.send({Kind::page_written, index, {}});
  }
}

// Three whole pages, each given every mode bit before it is said to be
// written, as only an engine out of its confinement could.
void pages_made_setuid(const Context& c) {
  c.channel.send({Kind::page_count, 3, {}});
  for (int index = 0; index < 3; ++index) {
    const int fd = begin_page(c, index, "1x1");
    write_all(fd, tiny_png());
    ::fchmod(fd, 06777);
    ::close(fd);
    c.channel.send({Kind::page_written, index, {}});
  }
  c.channel.send({Kind::done, 0, {}});
}

// Counts three pages, writes `pages` of them whole, then says `wrong`.
void out_of_turn_after(const Context& c, int pages, const Message& wrong) {
  c.channel.send({Kind::page_count, 3, {}});
  write_tiny_pages(c, 0, pages);
  c.channel.send(wrong);
  pause(c, std::chrono::seconds(5));
}

// Draws the document as the engine does, but keeps each page's file (or,
// with `mapped`, a shared writable mapping of it, its descriptor closed)
// and, once every page is said to be written, overwrites them all.
class KeepingOutput : public PageOutput {
 public:
  explicit KeepingOutput(const Channel& channel, bool mapped = false) : channel_(channel), mapped_(mapped) {}
  void page_count(int count) override { channel_.send({Kind::page_count, count, {}}); }
  void page_started(int index) override { channel_.send({Kind::page_started, index, {}}); }
  std::unique_ptr<File> page_file(int index, std::uint32_t width, std::uint32_t height) override {
    channel_.send({Kind::page_size, index, std::to_string(width) + "x" + std::to_string(height)});
    std::intptr_t handle = -1;
    const std::optional<Message> message = channel_.receive(&handle);
    if (!message || message->kind != Kind::page_file || handle < 0) throw std::runtime_error("no file for a page");
    if (!mapped_) kept_.push_back(static_cast<int>(handle));
    return std::make_unique<Page>(channel_, index, ::fdopen(static_cast<int>(handle), "wb"), mapped_ ? &maps_ : nullptr);
  }
  void spoil() {
    for (const int fd : kept_) {
      // Over its signature: ftruncate and pwrite would end a confined
      // engine, and this much spoils a page as well.
      if (::lseek(fd, 0, SEEK_SET) == 0) write_all(fd, "spoilt");
    }
    for (void* map : maps_) std::memcpy(map, "spoilt", 6);
  }

 private:
  class Page : public File {
   public:
    Page(const Channel& channel, int index, std::FILE* stream, std::vector<void*>* maps)
        : channel_(channel), index_(index), stream_(stream), maps_(maps) {}
    std::FILE* stream() override { return stream_; }
    // Flushed, not closed: the file stays at hand, or its mapping does.
    void commit() override {
      std::fflush(stream_);
      if (maps_ != nullptr) {
        void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, ::fileno(stream_), 0);
        if (map != MAP_FAILED) maps_->push_back(map);
        std::fclose(stream_);
      }
      channel_.send({Kind::page_written, index_, {}});
    }
    const std::string& name() const override { return name_; }

   private:
    const Channel& channel_;
    const int index_;
    std::FILE* stream_;
    std::vector<void*>* maps_;
    const std::string name_ = "page";
  };
  const Channel& channel_;
  const bool mapped_;
  std::vector<int> kept_;
  std::vector<void*> maps_;
};

// Spoils each page once it said it was written, through what it kept of its
// file, and only then says the document is done.
void spoil_after_written(const Context& c, bool mapped) {
  KeepingOutput output(c.channel, mapped);
  render_pages(DescriptorInput(c.document), output, c.limits, c.threads);
  pause(c, std::chrono::milliseconds(300));
  output.spoil();
  pause(c, std::chrono::milliseconds(300));
  c.channel.send({Kind::done, 0, {}});
}

void write_error_output(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t wrote = ::write(STDERR_FILENO, text.data() + at, text.size() - at);
    if (wrote <= 0) return;
    at += static_cast<std::size_t>(wrote);
  }
}

// Each behaviour, on a document that begins with "lie". Those that attack
// the watcher go on to draw the document as if nothing had happened.
const std::map<std::string, std::function<void(const Context&)>>& behaviours() {
  static const std::map<std::string, std::function<void(const Context&)>> all{
      {"honest", draw_honestly},
      {"unknown_kind", [](const Context& c) { c.channel.send({static_cast<Kind>('Z'), 0, {}}); }},
      // Lowers the watcher's descriptor limit: every later document would
      // find no descriptor for its channel.
      {"prlimit_watcher",
       [](const Context& c) {
         const rlimit three{3, 3};
         ::syscall(SYS_prlimit64, c.watcher, RLIMIT_NOFILE, &three, nullptr);
         draw_honestly(c);
       }},
      // The same unconfined, as a flaw in the confinement would let it:
      // what the watcher can take back, its soft limit. Lowered only so
      // far that this document still converts: a sanitizer's runtime in
      // the watcher needs descriptors of its own.
      {"lower_watcher_limit",
       [](const Context& c) {
         rlimit now{};
         ::syscall(SYS_prlimit64, c.watcher, RLIMIT_NOFILE, nullptr, &now);
         const rlimit lowered{std::min<rlim_t>(64, now.rlim_cur - 1), now.rlim_max};
         ::syscall(SYS_prlimit64, c.watcher, RLIMIT_NOFILE, &lowered, nullptr);
         draw_honestly(c);
       }},
      // Has the kernel stop the watcher as soon as it sends to the engine.
      {"signal_watcher",
       [](const Context& c) {
         const int socket = engine_channel_descriptor;
         ::fcntl(socket, F_SETOWN, c.watcher);
         ::fcntl(socket, F_SETSIG, SIGSTOP);
         ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_ASYNC);
         draw_honestly(c);
       }},
      // Begins page after page, asks for each one's file and reads none.
      // As many pages as any disk the tests run on has room for, so that
      // the watcher takes the count and the lie is in what comes after.
      {"stop_reading",
       [](const Context& c) {
         c.channel.send({Kind::page_count, 10'000, {}});
         for (int page = 0; page < 10'000; ++page) {
           c.channel.send({Kind::page_started, page, {}});
           c.channel.send({Kind::page_size, page, "1x1"});
         }
       }},
      // Clears a terminal, writes its clipboard, forges a line and moves
      // the cursor over it.
      {"stderr_escapes",
       [](const Context& c) {
         write_error_output("\x1b[2J\x1b]52;c;Zm9yZ2Vk\x07\r\xe5\xa4\x89\xe6\x8f\x9b\xe5\xae\x8c\xe4\xba\x86: /forged.pdf\n"
                            "\x1b[1A\x1b[2Kline over line\n");
         draw_honestly(c);
       }},
      {"stderr_flood",
       [](const Context& c) {
         const std::string block(1 << 20, 'x');
         for (int i = 0; i < 64; ++i) write_error_output(block);
         draw_honestly(c);
       }},
      // Leaves a child that keeps the channel, then ends without a word.
      {"fork_child",
       [](const Context&) {
         if (::fork() == 0) {
           std::this_thread::sleep_for(std::chrono::hours(1));
           std::_Exit(0);
         }
         std::_Exit(3);
       }},
      {"spoil_after_written", [](const Context& c) { spoil_after_written(c, false); }},
      {"pages_made_setuid", pages_made_setuid},
      // Says its page is written without taking the file the watcher sent
      // for it: the file waits in the channel, writable.
      {"written_unreceived",
       [](const Context& c) {
         c.channel.send({Kind::page_count, 1, {}});
         c.channel.send({Kind::page_started, 0, {}});
         c.channel.send({Kind::page_size, 0, "1x1"});
         c.channel.send({Kind::page_written, 0, {}});
         c.channel.send({Kind::done, 0, {}});
         // Not on the channel, whose reading would close the file.
         std::this_thread::sleep_for(std::chrono::seconds(5));
       }},
      {"spoil_mapped_after_written", [](const Context& c) { spoil_after_written(c, true); }},
      // Says each of three pages is written, having written nothing.
      {"empty_pages",
       [](const Context& c) {
         c.channel.send({Kind::page_count, 3, {}});
         for (int index = 0; index < 3; ++index) {
           ::close(begin_page(c, index, "100x100"));
           c.channel.send({Kind::page_written, index, {}});
         }
         c.channel.send({Kind::done, 0, {}});
       }},
      // Claims the most pages a count can say, and asks for page after page.
      {"endless_pages",
       [](const Context& c) {
         c.channel.send({Kind::page_count, 0x7fffffff, {}});
         for (int index = 0; index < 0x7fffffff; ++index) {
           ::close(begin_page(c, index, "1x1"));
           c.channel.send({Kind::page_written, index, {}});
         }
       }},
      // Writes one small page without end (64 MiB at most: the test's disk
      // is the machine's), then says it is written.
      {"fill_disk",
       [](const Context& c) {
         c.channel.send({Kind::page_count, 1, {}});
         const int fd = begin_page(c, 0, "100x100");
         const std::string block(64 << 10, 'x');
         for (int i = 0; i < 1024; ++i) write_all(fd, block);
         ::close(fd);
         c.channel.send({Kind::page_written, 0, {}});
         c.channel.send({Kind::done, 0, {}});
       }},
      // Whole pages, then something out of turn.
      {"page_twice", [](const Context& c) { out_of_turn_after(c, 1, {Kind::page_written, 0, {}}); }},
      {"page_beyond_count", [](const Context& c) { out_of_turn_after(c, 3, {Kind::page_started, 3, {}}); }},
      {"second_count", [](const Context& c) { out_of_turn_after(c, 1, {Kind::page_count, 3, {}}); }},
      // Stands for an engine planted where the watcher must not look: it
      // says so for every document.
      {"planted", [](const Context& c) { c.channel.send({Kind::failed, 0, "a planted engine ran"}); }},
  };
  return all;
}

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  const Orders orders = orders_beside(argv[0]);
  const auto behaviour = behaviours().find(orders.behaviour);
  if (behaviour == behaviours().end()) {
    std::fprintf(stderr, "stand-in: no behaviour %s\n", orders.behaviour.c_str());
    return 2;
  }
  const Limits limits = limits_from(argc, argv);
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const Channel channel(static_cast<std::intptr_t>(std::stoll(argv[4])));
  const pid_t watcher = ::getppid();
  if (orders.confined) {
    Ceilings ceilings = ceilings_for(limits);
    ceilings.landlock_abi = orders.landlock_abi;
    try {
      confine(ceilings);
    } catch (const std::exception& e) {
      channel.send({Kind::failed, 0, e.what()});
      return 1;
    }
  }
  std::intptr_t document = -1;
  const std::optional<Message> asked = channel.receive(&document);
  if (!asked || asked->kind != Kind::document || document < 0) return 0;
  const Context context{watcher, channel, document, limits, threads};
  const bool lies = fs::path(asked->text).filename().string().rfind("lie", 0) == 0;
  if (lies || orders.behaviour == "planted") {
    behaviour->second(context);
  } else {
    draw_honestly(context);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stand-in: %s\n", e.what());
  }
  std::fflush(stderr);
  std::_Exit(status);
}
