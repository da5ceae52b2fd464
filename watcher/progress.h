#pragma once

#include <string_view>

namespace tarnwick {

// Writes `line` and a line break to standard output in one piece, at once:
// standard output is often a pipe or a log that is read while we run.
void write_progress_line(std::string_view line);

}  // namespace tarnwick
