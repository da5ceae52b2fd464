/*
 * Draws one document's pages for a watcher at the other end of a channel. The renderer is given an
 * output object that turns its progress into messages: the page count, a page's start, its size
 * and, once its file is closed, that it is written. The two sides go in step: after a size is
 * sent, the next message read must bring the file for that same page. A std::exception on the way
 * ends the document with a failed message instead of done.
 */
#include "engine/serve.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "converter/converter.h"
#include "converter/mupdf.h"

namespace tarnwick::engine {
namespace {

// The largest page file: a page of the most pixels a page may have, stored
// without compression, and then some.
constexpr std::uint64_t largest_page_file = std::uint64_t{4} << 30;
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
      // A handle that came with the wrong message belongs to nobody else by now, so it is closed
      // before the throw.
      if (handle >= 0) close_file(handle);
      // Pages count from 0 on the channel and from 1 in messages: index 0 is reported as page 1.
      throw std::runtime_error("the watcher gave no file for page " + std::to_string(index + 1));
    }
    return std::make_unique<Page>(channel_, index, write_stream(handle, message->text), message->text);
  }

 private:
  class Page : public File {
   public:
    Page(const Channel& channel, int index, std::FILE* stream, std::string name)
        : channel_(channel), index_(index), stream_(stream), name_(std::move(name)) {}
    // A page dropped without commit is closed here and no page_written is sent for it.
    ~Page() override {
      if (stream_ != nullptr) std::fclose(stream_);
    }
    std::FILE* stream() override { return stream_; }
    // Closed here: a long document's pages must not hold a file each until
    // its end.
    void commit() override {
      // Asked before fclose, which ends the stream. An earlier failed write has lost its errno by
      // now, so it is reported as EIO.
      const bool failed = std::ferror(stream_) != 0;
      if (std::fclose(std::exchange(stream_, nullptr)) != 0 || failed) {
        throw std::system_error(failed ? EIO : errno, std::generic_category(), "cannot write " + name_);
      }
      // Sent only after the close has flushed the buffer, so the file is whole when the watcher
      // hears of it.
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

}  // namespace

Limits limits_from(int argc, char** argv) {
  if (argc != 5) throw std::runtime_error("usage: tarnwick-convert PAGE_MS DOCUMENT_MS MEMORY_BYTES CHANNEL");
  Limits limits;
  limits.page_time = std::chrono::milliseconds(std::stoll(argv[1]));
  limits.document_time = std::chrono::milliseconds(std::stoll(argv[2]));
  limits.memory = static_cast<std::size_t>(std::stoull(argv[3]));
  return limits;
}

Ceilings ceilings_for(const Limits& limits) {
  // The first ceiling lies 4 GiB above the memory limit: a limit of 1 GiB gives 5 GiB.
  return {limits.memory + (std::uint64_t{4} << 30), largest_page_file, 64};
}

void serve_document(const Channel& channel, std::intptr_t document, const Limits& limits, int threads) {
  try {
    ChannelOutput output(channel);
    render_pages(DescriptorInput(document), output, limits, threads);
    channel.send({Kind::done, 0, {}});
  } catch (const std::exception& e) {
    // If the channel itself is what failed, this send throws as well, and that exception leaves
    // the function.
    channel.send({Kind::failed, 0, e.what()});
  }
}

}  // namespace tarnwick::engine
