// What the file-system layer does the same way on every system.
#include <cstdio>
#include <random>
#include <stdexcept>
#include <utility>

#include "files/files.h"

namespace tarnwick::files {

SourceFile::SourceFile(std::filesystem::path path, std::intptr_t handle, Identity entry, bool through_link)
    : path_(std::move(path)), handle_(handle), entry_(entry), through_link_(through_link) {}

SourceFile::SourceFile(SourceFile&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, -1)),
      entry_(other.entry_),
      through_link_(other.through_link_) {}

PageFile::PageFile(std::filesystem::path folder, int folder_fd, std::FILE* stream, std::string hidden_name)
    : folder_(std::move(folder)), folder_fd_(folder_fd), stream_(stream), hidden_name_(std::move(hidden_name)) {}

PageFile::PageFile(PageFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      folder_fd_(other.folder_fd_),
      stream_(std::exchange(other.stream_, nullptr)),
      hidden_name_(std::exchange(other.hidden_name_, {})) {}

std::string hidden_page_name() {
  static thread_local std::mt19937 random{std::random_device{}()};
  char name[32];
  std::snprintf(name, sizeof name, "%s%08x.tmp", hidden_prefix, static_cast<unsigned>(random()));
  return name;
}

bool is_hidden_page_name(const std::string& name) {
  const std::string prefix = hidden_prefix;
  const std::string suffix = ".tmp";
  if (name.size() != prefix.size() + 8 + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (size_t i = prefix.size(); i < prefix.size() + 8; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

OutputFolder OutputFolder::beside(const std::filesystem::path& document) {
  return OutputFolder(document.has_parent_path() ? document.parent_path() : std::filesystem::path("."));
}

void remove_converted(const SourceFile& source, const FileState& claimed, const OutputFolder& folder) {
  // Every page on the disk under its name before the PDF goes.
  folder.sync();
  if (source.state() != claimed) {
    // Still being written after all: what was drawn may be a fragment.
    throw std::runtime_error(utf8(source.path()) + " changed while being converted; it is left as it is");
  }
  source.remove_entry();
}

}  // namespace tarnwick::files
