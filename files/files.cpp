// What the file-system layer does the same way on every system.
#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "files/files.h"

namespace tarnwick::files {

SourceFile::SourceFile(std::filesystem::path path, std::intptr_t handle, Identity entry, bool through_link)
    : path_(std::move(path)), handle_(handle), entry_(entry), through_link_(through_link) {}

// The -1 left behind tells the other object's destructor that it has nothing to close.
SourceFile::SourceFile(SourceFile&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, -1)),
      entry_(other.entry_),
      through_link_(other.through_link_) {}

PageFile::PageFile(std::filesystem::path folder, int folder_fd, std::FILE* stream, std::string hidden_name)
    : folder_(std::move(folder)), folder_fd_(folder_fd), stream_(stream), hidden_name_(std::move(hidden_name)) {}

// The name is emptied explicitly, since a moved-from string may keep its text and the old object's
// destructor would then unlink the file. The folder descriptor is simply copied: it belongs to the
// OutputFolder, and no page file closes it.
PageFile::PageFile(PageFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      folder_fd_(other.folder_fd_),
      stream_(std::exchange(other.stream_, nullptr)),
      hidden_name_(std::exchange(other.hidden_name_, {})),
      reader_(std::exchange(other.reader_, -1)),
      locked_(std::exchange(other.locked_, false)) {}

namespace {

// `hidden_prefix`, 8 random hex digits, then `suffix`.
std::string hidden_name(const char* suffix) {
  // One generator per thread, so that drawing a number needs no lock. Names can still collide, so
  // callers must create them exclusively and try again.
  static thread_local std::mt19937 random{std::random_device{}()};
  char name[40];
  std::snprintf(name, sizeof name, "%s%08x%s", hidden_prefix, static_cast<unsigned>(random()), suffix);
  return name;
}

}  // namespace

std::string hidden_page_name() { return hidden_name(".tmp"); }

std::string hidden_removal_name() { return hidden_name(".removing"); }

bool make_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  const bool made = std::filesystem::create_directories(folder, ec);
  // The second look at ec keeps an error from is_directory itself from being overwritten with "not
  // a directory".
  if (!ec && !std::filesystem::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) throw std::system_error(ec, "cannot create the folder " + utf8(folder));
  return made;
}

namespace testing {
void (*before_opening)(const std::filesystem::path& document) = nullptr;
void (*before_removing)(const std::filesystem::path& document) = nullptr;
}

bool is_hidden_page_name(const std::string& name) {
  const std::string prefix = hidden_prefix;
  const std::string suffix = ".tmp";
  // With the prefix of 10 characters, 8 digits and ".tmp" that is exactly 22. Checking the length
  // first keeps the offsets below within the name.
  if (name.size() != prefix.size() + 8 + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (size_t i = prefix.size(); i < prefix.size() + 8; ++i) {
    const char c = name[i];
    // Lower case only, as "%08x" writes it; a name with "A" to "F" is not one of ours.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A disk of 10 GiB must keep about 205 MiB free; from 50 GiB on, the floor stays at 1 GiB.
std::uint64_t disk_floor(std::uint64_t total) { return std::min<std::uint64_t>(total / 50, std::uint64_t{1} << 30); }

namespace {

std::string bytes_text(std::uint64_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double amount = static_cast<double>(bytes);
  int unit = 0;
  while (amount >= 1024 && unit < 4) {
    amount /= 1024;
    ++unit;
  }
  char text[32];
  // One decimal below 100, none above and none for plain bytes: 1536 becomes "1.5 KiB". Amounts
  // past the last unit stay in TiB.
  std::snprintf(text, sizeof text, unit == 0 || amount >= 100 ? "%.0f %s" : "%.1f %s", amount, units[unit]);
  return text;
}

}  // namespace

void check_disk_floor(std::uint64_t available, std::uint64_t total, const std::filesystem::path& page,
                      std::uint64_t more) {
  const std::uint64_t floor = disk_floor(total);
  // The floor is compared first because the unsigned subtraction would otherwise wrap round to a
  // huge number. With 1.5 GiB free and a floor of 1 GiB, 512 MiB more still passes and one byte
  // beyond that throws.
  if (available >= floor && available - floor >= more) return;
  throw std::runtime_error("cannot write " + utf8(page) + ": the disk has " + bytes_text(available) + " free, " +
                           (more > 0 ? "too little for " + bytes_text(more) + " more above " : "less than ") + "the " +
                           bytes_text(floor) + " that a document must leave for everything else");
}

OutputFolder OutputFolder::beside(const std::filesystem::path& document) {
  // A bare file name has an empty parent path, which cannot be opened as a folder, so "." stands
  // in for it.
  return OutputFolder(document.has_parent_path() ? document.parent_path() : std::filesystem::path("."));
}

void remove_converted(const SourceFile& source, const FileState& claimed, const OutputFolder& folder) {
  // Every page on the disk under its name before the PDF goes.
  folder.sync();
  // Size and modification time are read from the open file, not by name, so this notices writes to
  // the claimed document; a different file under its name is for remove_entry to notice. If the
  // sync above throws, the document stays too.
  if (source.state() != claimed) {
    // Still being written after all: what was drawn may be a fragment.
    throw std::runtime_error(utf8(source.path()) + " changed while being converted; it is left as it is");
  }
  source.remove_entry();
}

}  // namespace tarnwick::files
