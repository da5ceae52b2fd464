#pragma once
// What the engine does with a document once it is confined and has been
// handed it: draws its pages into the files the watcher hands it, page by
// page, and says how the document ended.

#include <cstdint>

#include "converter/limits.h"
#include "engine/channel.h"
#include "engine/confine.h"

namespace tarnwick::engine {

// The limits, as the watcher gives them on the engine's command line:
// milliseconds a page may take, a document, and bytes of memory; then the
// channel. Throws std::runtime_error on any other command line.
Limits limits_from(int argc, char** argv);

// What the engine confines itself to for a document within `limits`.
Ceilings ceilings_for(const Limits& limits);

// Converts the document `document` (a file that came on `channel`, taken)
// within `limits`, on `threads` threads, and says "done" or why it failed.
// Throws only if the channel itself fails.
void serve_document(const Channel& channel, std::intptr_t document, const Limits& limits, int threads);

}  // namespace tarnwick::engine
