#include "watcher/engine.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/channel.h"
#include "files/page_names.h"
#include "watcher/engine_process.h"
#include "watcher/page_check.h"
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

// A page's pixel size as the engine announces it, "WIDTHxHEIGHT", if it is
// one that a page may have.
struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

std::optional<PixelSize> pixel_size(const std::string& text) {
  const char* const end = text.data() + text.size();
  std::int64_t width = 0;
  std::int64_t height = 0;
  const auto [after_width, width_error] = std::from_chars(text.data(), end, width);
  if (width_error != std::errc() || after_width == end || *after_width != 'x') return std::nullopt;
  const auto [after_height, height_error] = std::from_chars(after_width + 1, end, height);
  if (height_error != std::errc() || after_height != end) return std::nullopt;
  if (width <= 0 || height <= 0 || width > max_page_width || height > max_page_pixels / width) return std::nullopt;
  return PixelSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// How often the pages being written are looked at: their size against
// their ceiling, the disk against its floor.
constexpr auto writing_check = std::chrono::milliseconds(100);
// The most pages the engine may be writing at once, a few more than it
// draws at once: each holds a file of ours.
constexpr std::size_t most_files = 16;
// The most pages said to be written that wait to be taken: each holds a
// file of ours.
constexpr int pages_waiting = 4;
// What is read of a page at a time, to check it and copy it.
constexpr std::size_t copy_piece = std::size_t{1} << 20;

class ProcessEngine : public Engine {
 public:
  ProcessEngine(Channel channel, std::unique_ptr<EngineProcess> process, const Limits& limits)
      : channel_(std::move(channel)), process_(std::move(process)), limits_(limits) {}
  ~ProcessEngine() override { pass_on_error_output(); }

  void convert(const files::SourceFile& source) override;

 private:
  // A page the engine is writing: the file it was handed, and how large
  // the page may grow.
  struct Writing {
    files::PageFile file;
    PixelSize size;
    std::uint64_t ceiling;
    bool tried = false;  // once taking it failed, it is not tried again
  };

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
  void check_writing(const files::OutputFolder& folder, const std::deque<Writing>& writing, int first,
                     const std::filesystem::path& base);
  void take_page(Writing& page, const files::OutputFolder& folder, const std::filesystem::path& target,
                 unsigned permissions, int number);
  void check_page(Writing& page, int number, files::PageFile* copy, const std::filesystem::path& target);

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
  std::vector<unsigned char> piece_;
  std::string document_;  // the document's name, once it has one
  std::uint64_t file_size_limit_ = 0;  // the largest file the engine may write, once set
};

// The pages under way stay within their ceilings, and the disk above its
// floor, while the engine writes them: the engine may write for ever.
void ProcessEngine::check_writing(const files::OutputFolder& folder, const std::deque<Writing>& writing, int first,
                                  const std::filesystem::path& base) {
  for (std::size_t i = 0; i < writing.size(); ++i) {
    const int number = first + static_cast<int>(i) + 1;
    if (writing[i].file.size_on_disk() > writing[i].ceiling) {
      broke_off("the PDF engine wrote more into page " + std::to_string(number) + " than a page of " +
                std::to_string(writing[i].size.width) + " x " + std::to_string(writing[i].size.height) +
                " pixels can take");
    }
  }
  if (!writing.empty()) or_kill([&] { folder.check_floor(page_image_path(base, first + 1)); });
}

// Reads the page back as it is now, through our own handle, and checks it
// whole; into `copy` as well, where given.
void ProcessEngine::check_page(Writing& page, int number, files::PageFile* copy, const std::filesystem::path& target) {
  const auto refuse = [&](const std::string& why) {
    broke_off("the PDF engine did not write page " + std::to_string(number) + " whole: " + why);
  };
  PageCheck check(page.size.width, page.size.height);
  piece_.resize(copy_piece);
  std::uint64_t at = 0;
  for (;;) {
    const std::size_t got = page.file.read_at(at, piece_.data(), piece_.size());
    if (got == 0) break;
    at += got;
    if (at > page.ceiling) refuse("it is larger than a page of its size can be");
    try {
      check.add(piece_.data(), got);
    } catch (const std::runtime_error& e) {
      refuse(e.what());
    }
    if (copy != nullptr && std::fwrite(piece_.data(), 1, got, copy->stream()) != got) {
      throw std::system_error(errno, std::generic_category(), "cannot write " + files::utf8(target));
    }
  }
  try {
    check.finish();
  } catch (const std::runtime_error& e) {
    refuse(e.what());
  }
}

// Names the page that the engine says is written, once it is whole and the
// engine can no longer change it. Where the system proves that nothing
// holds the engine's file open for writing (the engine has no way to open
// it again), that file itself is checked and named. Elsewhere what is
// checked and named is a copy of ours, which the engine never held.
void ProcessEngine::take_page(Writing& page, const files::OutputFolder& folder, const std::filesystem::path& target,
                              unsigned permissions, int number) {
  page.tried = true;
  or_kill([&] {
    switch (page.file.lock_out_writers()) {
      case files::PageFile::Writers::some:
        broke_off("the PDF engine still holds page " + std::to_string(number) + " open for writing");
      case files::PageFile::Writers::none:
        check_page(page, number, nullptr, target);
        page.file.commit_as(target, permissions);
        return;
      case files::PageFile::Writers::unknown:
        break;
    }
    // Room for the copy above the floor, before it is made.
    folder.check_floor(target, page.file.size_on_disk());
    files::PageFile copy = folder.create_page_file(target, permissions);
    check_page(page, number, &copy, target);
    copy.commit_as(target);
  });
}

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
  int started = 0;  // pages begun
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
  int handed = 0;   // pages handed their file
  int said = 0;     // pages said to be written
  int written = 0;  // pages named
  std::deque<Writing> writing;  // the pages handed a file and not yet named, in order
  // The file of the page begun, made as it begins so that the engine, which
  // waits for it once it has said the page's size, gets it at once.
  std::optional<files::PageFile> ready;
  const auto take_next = [&] {
    take_page(writing.front(), folder, page_image_path(base, written + 1), permissions, written + 1);
    writing.pop_front();
    ++written;
    report_progress(written, *pages);
  };
  try {
    for (;;) {
      // A page said to be written is taken once nothing else waits to be
      // answered: the engine, asking for its next page's file meanwhile,
      // draws on rather than wait for the check and the copy.
      const bool taking = said > written;
      if (taking && said - written >= pages_waiting) {
        take_next();
        continue;
      }
      std::optional<Message> message;
      try {
        const Clock::time_point wake = taking          ? Clock::now()
                                       : writing.empty() ? turn()
                                                         : std::min(turn(), Clock::now() + writing_check);
        message = channel_.receive(nullptr, wake);
      } catch (const std::runtime_error&) {
        broke_off(out_of_turn);
      }
      if (!message && taking) {
        take_next();
        continue;
      }
      if (!message) {
        if (Clock::now() >= deadline()) out_of_time();
        if (process_->ended()) ended_early();
        check_writing(folder, writing, written, base);
        continue;
      }
      switch (message->kind) {
        case Kind::page_count:
          if (pages || message->page <= 0) broke_off(out_of_turn);
          pages = message->page;
          // The longest of its pages' names, before any page is written.
          or_kill([&] { folder.check_page_name(page_image_path(base, *pages)); });
          report_progress(0, *pages);
          // More pages than the disk could hold even as the smallest files
          // would only leave it full.
          if (static_cast<std::uint64_t>(*pages) > folder.pages_room()) {
            broke_off("it has " + std::to_string(*pages) + " pages, more than the disk has room for");
          }
          break;
        case Kind::page_started:
          // A page begins once the one before has its file.
          if (!pages || message->page != started || started >= *pages || handed != started) broke_off(out_of_turn);
          page_ends = Clock::now() + limits.page_time + grace;
          ++started;
          or_kill([&] { ready.emplace(folder.create_page_file(page_image_path(base, started), 0600)); });
          break;
        case Kind::page_size: {
          const std::optional<PixelSize> size = pixel_size(message->text);
          if (message->page != handed || handed >= started || !size || writing.size() >= most_files) {
            broke_off(out_of_turn);
          }
          const fs::path target = page_image_path(base, handed + 1);
          const std::uint64_t ceiling = largest_page_file(size->width, size->height);
          // Named only once checked and out of the engine's reach (or only
          // a copy of ours is). The engine can write no file beyond the
          // largest ceiling of the pages under way, and is ended within a
          // moment of passing a page's own or the disk's floor: it can take
          // at most those ceilings from below the floor, which is there for
          // that (1 GiB on a disk of 50 GB or more).
          // The file made as the page began: a page begins only once the
          // one before has its file, so the page said now has it ready.
          writing.push_back({std::move(*ready), *size, ceiling});
          ready.reset();
          std::uint64_t largest = 0;
          for (const Writing& other : writing) largest = std::max(largest, other.ceiling);
          // Pages of one document are mostly of one size: the limit is
          // set again only when it changes.
          if (largest != file_size_limit_) {
            process_->limit_file_size(largest);
            file_size_limit_ = largest;
          }
          hand_over({Kind::page_file, handed, files::utf8(target)}, writing.back().file.handle());
          // The engine's is then the only way left to write it.
          or_kill([&] { writing.back().file.give_up_writing(); });
          ++handed;
          break;
        }
        case Kind::page_written:
          if (message->page != said || said >= handed) broke_off(out_of_turn);
          ++said;
          break;
        case Kind::done: {
          if (said != started || said != pages) broke_off(out_of_turn);
          while (written < said) take_next();
          // Pages on the disk while the engine ends; it is done only once it
          // ended as it should.
          folder.sync();
          const EngineProcess::Ending ending = process_->end(exit_wait);
          if (ending.crashed || !ending.how.empty()) {
            throw std::runtime_error("the PDF engine " + std::string(ending.crashed ? "crashed" : "failed") +
                                     " after its last page (" + ending.how + ")");
          }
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
  } catch (...) {
    // The pages said to be written before whatever ended the document stay,
    // as far as they are whole.
    try {
      while (written < said && !writing.front().tried) take_next();
    } catch (...) {
    }
    throw;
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
  return over(std::move(channel), std::move(process), limits);
}

std::unique_ptr<Engine> Engine::over(Channel channel, std::unique_ptr<EngineProcess> process, const Limits& limits) {
  return std::make_unique<ProcessEngine>(std::move(channel), std::move(process), limits);
}

}  // namespace tarnwick
