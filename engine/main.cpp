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
#include <utility>

#include "converter/allocator.h"
#include "converter/converter.h"
#include "converter/cpus.h"
#include "engine/channel.h"
#include "engine/confine.h"
#include "engine/serve.h"

namespace tarnwick::engine {
namespace {

// Memory made ready on the allocator's heap before the document
// comes: about what a page of text or drawings takes to draw.
constexpr std::size_t prepared_memory = std::size_t{8} << 20;

int run(int argc, char** argv) {
#if defined(SIGXFSZ)
  // A write past the file-size ceiling fails as a write, with its message.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
#endif
  const Limits limits = limits_from(argc, argv);
  // Asked before confinement, which leaves no way to /proc or /sys: the
  // CPUs it may use, not those the machine has.
  const int threads = usable_cpus();
  const Channel channel(static_cast<std::intptr_t>(std::stoll(argv[4])));

  // Confined while the PDF settles, before the document is handed over.
  try {
    confine(ceilings_for(limits));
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

  serve_document(channel, document, limits, threads);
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
