#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// Writes `line` and a line break to standard output in one piece, at once:
// standard output is often a pipe or a log that is read while we run. The
// line goes through printable_line first, so that what it quotes (a file's
// name, a document's own text in an error) can never split it or start a
// line of its own.
void write_progress_line(std::string_view line);

// Writes "tarnwick: " and `text` as one line to standard error, escaped as
// a progress line is: for what concerns the drop folder rather than one
// document.
void write_notice(std::string_view text);

// The "Error: " line for a document that failed with `message`: it starts
// with the document's name, as every line about a document does, unless
// `message` already does.
std::string error_line(const std::string& document, std::string_view message);

// `text` with every byte that could break or disguise a line written as
// \xHH (two upper-case hex digits): control characters (C0, DEL and C1,
// line and paragraph separators) and bytes that are not valid UTF-8.
// Everything else, Japanese and spaces included, stays as it is.
std::string printable_line(std::string_view text);

}  // namespace tarnwick
