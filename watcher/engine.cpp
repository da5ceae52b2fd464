#include "watcher/engine.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/channel.h"
#include "files/page_names.h"
#include "watcher/engine_process.h"
#include "watcher/progress.h"

namespace fs = std::filesystem;

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;
using engine::Channel;
using engine::Kind;
using engine::Message;

// The engine cuts its own drawing short at a page's or the document's
// limit and says so. Past this much more, it is stuck where it cannot look
// at the time (loading a page, say) and is ended from here.
constexpr auto grace = std::chrono::seconds(2);
// How often a wait for the engine looks at whether it still runs.
constexpr auto engine_check = std::chrono::milliseconds(200);
// How long an engine that said it is done may take to end.
constexpr auto exit_wait = std::chrono::seconds(5);
// What the engine may commit beyond its memory budget, where the watcher
// bounds it from outside: image decoders' own memory, thread stacks, page
// buffers in flight. A backstop, not the budget.
constexpr std::uint64_t engine_overhead = std::uint64_t{2} << 30;
// A message that is not the one its moment calls for: the document may have
// taken the engine over.
constexpr char out_of_turn[] = "the PDF engine said something out of turn";

// What the engine says goes into a progress line of ours: one line, however
// the document made it.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

class ProcessEngine : public Engine {
 public:
  ProcessEngine(Channel channel, std::unique_ptr<EngineProcess> process, const Limits& limits)
      : channel_(std::move(channel)), process_(std::move(process)), limits_(limits) {}
  ~ProcessEngine() override { pass_on_error_output(); }

  void convert(const files::SourceFile& source) override;

 private:
  // Ends the engine and says why, as the end of the document's line.
  [[noreturn]] void broke_off(const std::string& why) {
    process_->kill();
    throw std::runtime_error(why);
  }
  [[noreturn]] void ended_early() {
    const EngineProcess::Ending ending = process_->end(exit_wait);
    if (ending.crashed) throw std::runtime_error("the PDF engine crashed on this document (" + ending.how + ")");
    throw std::runtime_error("the PDF engine ended without finishing this document" +
                             (ending.how.empty() ? std::string() : " (" + ending.how + ")"));
  }
  // Runs `step`, ending the engine if it throws.
  template <typename Step>
  void or_kill(Step&& step) {
    try {
      step();
    } catch (...) {
      process_->kill();
      throw;
    }
  }

  // What the engine wrote to its standard error, once it has ended: a few
  // lines at most, each naming the document and escaped as progress lines
  // are, so that it can neither forge a line nor act on a terminal.
  void pass_on_error_output() noexcept {
    try {
      const EngineProcess::ErrorOutput output = process_->error_output();
      const std::string about = document_.empty() ? std::string("the PDF engine") : document_ + ": the PDF engine";
      std::string_view text = output.text;
      while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        write_notice(about + " said: " + std::string(text.substr(0, end)));
        text.remove_prefix(std::min(end + 1, text.size()));
      }
      if (output.left_out > 0) {
        write_notice(about + " said " + std::to_string(output.left_out) + " bytes more, left out");
      }
    } catch (...) {
      // Nothing of the user's depends on it.
    }
  }

  Channel channel_;
  std::unique_ptr<EngineProcess> process_;
  const Limits limits_;
  std::string document_;  // the document's name, once it has one
};

void ProcessEngine::convert(const files::SourceFile& source) {
  const Limits& limits = limits_;
  const fs::path& pdf_path = source.path();
  const std::string name = files::utf8(pdf_path);
  document_ = name;
  const files::FileState claimed = source.state();
  const unsigned permissions = source.read_write_permissions();
  const files::OutputFolder folder = files::OutputFolder::beside(pdf_path);
  folder.remove_leftovers(files::leftover_age);
  const fs::path base = output_base(pdf_path);

  // Every wait for the engine, to send as to hear, ends at the page's or
  // the document's limit, whatever the engine does.
  const Clock::time_point document_ends = Clock::now() + limits.document_time + grace;
  std::optional<Clock::time_point> page_ends;
  int started = 0;  // pages begun, each handed its file
  const auto deadline = [&] { return page_ends ? std::min(*page_ends, document_ends) : document_ends; };
  const auto out_of_time = [&]() {
    process_->kill();
    if (page_ends && *page_ends < document_ends) {
      throw std::runtime_error("cannot render page " + std::to_string(started) + ": it took longer than the " +
                               duration_text(limits.page_time) + " that a page may take");
    }
    throw std::runtime_error("it took longer than the " + duration_text(limits.document_time) +
                             " that a document may take");
  };
  // Waited for in short turns: an engine that has ended may have left
  // something holding the channel open (a child, were its confinement ever
  // to let it make one), which ends with it once it is seen to have ended.
  const auto turn = [&] { return std::min(deadline(), Clock::now() + engine_check); };
  const auto hand_over = [&](const Message& message, std::intptr_t handle) {
    try {
      while (!channel_.send(message, handle, turn())) {
        if (Clock::now() >= deadline()) out_of_time();
        if (process_->ended()) ended_early();
      }
    } catch (const std::system_error&) {
      ended_early();
    }
  };

  hand_over({Kind::document, 0, name}, source.handle());
  std::optional<int> pages;  // as the engine counted them
  int written = 0;  // pages named
  std::deque<files::PageFile> files;  // of the pages begun and not yet named, in order
  for (;;) {
    std::optional<Message> message;
    try {
      message = channel_.receive(nullptr, turn());
    } catch (const std::runtime_error&) {
      broke_off(out_of_turn);
    }
    if (!message) {
      if (Clock::now() >= deadline()) out_of_time();
      if (process_->ended()) ended_early();
      continue;
    }
    switch (message->kind) {
      case Kind::page_count:
        if (pages || message->page <= 0) broke_off(out_of_turn);
        pages = message->page;
        // The longest of its pages' names, before any page is written.
        or_kill([&] { folder.check_page_name(page_image_path(base, *pages)); });
        report_progress(0, *pages);
        break;
      case Kind::page_started: {
        if (!pages || message->page != started || started >= *pages) broke_off(out_of_turn);
        page_ends = Clock::now() + limits.page_time + grace;
        const fs::path target = page_image_path(base, started + 1);
        or_kill([&] { files.push_back(folder.create_page_file(target, permissions)); });
        hand_over({Kind::page_file, started, files::utf8(target)}, files.back().handle());
        ++started;
        break;
      }
      case Kind::page_written:
        if (message->page != written || written >= started) broke_off(out_of_turn);
        or_kill([&] { files.front().commit_as(page_image_path(base, written + 1)); });
        files.pop_front();
        ++written;
        report_progress(written, *pages);
        break;
      case Kind::done: {
        if (written != started || written != pages) broke_off(out_of_turn);
        // It ends by itself; it is collected once the line is written.
        files::remove_converted(source, claimed, folder);
        return;
      }
      case Kind::failed:
        process_->kill();
        throw std::runtime_error(one_line(message->text));
      case Kind::closed:
        ended_early();
      default:
        broke_off(out_of_turn);
    }
  }
}

}  // namespace

std::unique_ptr<Engine> Engine::start(const Limits& limits) {
  keep_descriptor_limit();
  std::intptr_t child_end = -1;
  Channel channel = Channel::pair(child_end);
  const Channel child(child_end);  // ours to close once the engine holds its copy
  auto process = EngineProcess::spawn(engine_program(),
                                      {std::to_string(limits.page_time.count()),
                                       std::to_string(limits.document_time.count()), std::to_string(limits.memory)},
                                      child_end, limits.memory + engine_overhead);
  channel.deliver_to(process->receiver());
  return std::make_unique<ProcessEngine>(std::move(channel), std::move(process), limits);
}

}  // namespace tarnwick
