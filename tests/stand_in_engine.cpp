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
#include <sys/resource.h>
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
#include <sstream>
#include <string>
#include <thread>

#include "engine/channel.h"
#include "engine/confine.h"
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
  const Channel& channel;
  std::intptr_t document;
  const Limits& limits;
  int threads;
};

void draw_honestly(const Context& c) { serve_document(c.channel, c.document, c.limits, c.threads); }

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
         ::syscall(SYS_prlimit64, ::getppid(), RLIMIT_NOFILE, &three, nullptr);
         draw_honestly(c);
       }},
      // Has the kernel stop the watcher as soon as it sends to the engine.
      {"signal_watcher",
       [](const Context& c) {
         const int socket = engine_channel_descriptor;
         ::fcntl(socket, F_SETOWN, ::getppid());
         ::fcntl(socket, F_SETSIG, SIGSTOP);
         ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_ASYNC);
         draw_honestly(c);
       }},
      // Begins page after page and reads none of the files handed to it.
      {"stop_reading",
       [](const Context& c) {
         c.channel.send({Kind::page_count, 1'000'000, {}});
         for (int page = 0; page < 1'000'000; ++page) c.channel.send({Kind::page_started, page, {}});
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
  const Context context{channel, document, limits, threads};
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
