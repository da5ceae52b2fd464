// tarnwick-convert, the PDF engine: converts the one document that the
// watcher hands it, into page files that the watcher hands it, page by page,
// confined before it is handed the document. It opens nothing by name;
// whatever a document makes it do costs that document, never the watcher.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "converter/converter.h"
#include "converter/mupdf.h"
#include "engine/channel.h"
#include "engine/confine.h"

namespace tarnwick::engine {
namespace {

// The largest page file: a page of the most pixels a page may have, stored
// without compression, and then some.
constexpr std::uint64_t largest_page_file = std::uint64_t{4} << 30;
// Memory made ready on each of the allocator's heaps before the document
// comes: about what a page of text or drawings takes to draw.
constexpr std::size_t prepared_memory = std::size_t{8} << 20;

// Pages go to files that the watcher makes and names; here they are only
// written.
class ChannelOutput : public PageOutput {
 public:
  explicit ChannelOutput(const Channel& channel) : channel_(channel) {}

  void page_count(int count) override { channel_.send({Kind::page_count, count, {}}); }
  void page_started(int index) override { channel_.send({Kind::page_started, index, {}}); }

  std::unique_ptr<File> page_file(int index, std::uint32_t width, std::uint32_t height) override {
    channel_.send({Kind::page_size, index, std::to_string(width) + "x" + std::to_string(height)});
    std::intptr_t handle = -1;
    const std::optional<Message> message = channel_.receive(&handle);
    if (!message || message->kind != Kind::page_file || message->page != index || handle < 0) {
      if (handle >= 0) close_file(handle);
      throw std::runtime_error("the watcher gave no file for page " + std::to_string(index + 1));
    }
    return std::make_unique<Page>(channel_, index, write_stream(handle, message->text), message->text);
  }

 private:
  class Page : public File {
   public:
    Page(const Channel& channel, int index, std::FILE* stream, std::string name)
        : channel_(channel), index_(index), stream_(stream), name_(std::move(name)) {}
    ~Page() override {
      if (stream_ != nullptr) std::fclose(stream_);
    }
    std::FILE* stream() override { return stream_; }
    // Closed here: a long document's pages must not hold a file each until
    // its end.
    void commit() override {
      const bool failed = std::ferror(stream_) != 0;
      if (std::fclose(std::exchange(stream_, nullptr)) != 0 || failed) {
        throw std::system_error(failed ? EIO : errno, std::generic_category(), "cannot write " + name_);
      }
      channel_.send({Kind::page_written, index_, {}});
    }
    const std::string& name() const override { return name_; }

   private:
    const Channel& channel_;
    const int index_;
    std::FILE* stream_;
    const std::string name_;
  };

  const Channel& channel_;
};

// The limits, as the watcher gives them: milliseconds a page may take, a
// document, and bytes of memory; then the channel.
Limits limits_from(int argc, char** argv) {
  if (argc != 5) throw std::runtime_error("usage: tarnwick-convert PAGE_MS DOCUMENT_MS MEMORY_BYTES CHANNEL");
  Limits limits;
  limits.page_time = std::chrono::milliseconds(std::stoll(argv[1]));
  limits.document_time = std::chrono::milliseconds(std::stoll(argv[2]));
  limits.memory = static_cast<std::size_t>(std::stoull(argv[3]));
  return limits;
}

int run(int argc, char** argv) {
#if defined(SIGXFSZ)
  // A write past the file-size ceiling fails as a write, with its message.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
#endif
  const Limits limits = limits_from(argc, argv);
  // Asked before confinement: glibc reads it from /sys.
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const Channel channel(static_cast<std::intptr_t>(std::stoll(argv[4])));

  // Confined while the PDF settles, before the document is handed over.
  try {
    confine({limits.memory + mupdf::jpeg_memory + (std::uint64_t{4} << 30), largest_page_file, 64});
  } catch (const std::exception& e) {
    channel.send({Kind::failed, 0, e.what()});
    return 1;
  }
  // While the PDF settles, and only until it comes: its drawing then finds
  // its memory ready.
  std::intptr_t document = -1;
  std::optional<Message> asked;
  prepare_memory(prepared_memory, [&] {
    asked = channel.receive(&document, Channel::Clock::now());
    return !asked;
  });
  if (!asked) asked = channel.receive(&document);
  if (!asked || asked->kind != Kind::document || document < 0) return 0;  // the watcher gave up on it first

  try {
    ChannelOutput output(channel);
    render_pages(DescriptorInput(document), output, limits, threads);
    channel.send({Kind::done, 0, {}});
  } catch (const std::exception& e) {
    channel.send({Kind::failed, 0, e.what()});
  }
  return 0;
}

}  // namespace
}  // namespace tarnwick::engine

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = tarnwick::engine::run(argc, argv);
  } catch (const std::exception& e) {
    // The channel itself failed: the watcher is gone or says so itself.
    std::fprintf(stderr, "tarnwick-convert: %s\n", e.what());
  }
  // Nothing to unwind: the pages are the watcher's, and a confined exit
  // runs no more than it needs.
  std::fflush(stderr);
  std::_Exit(status);
}
