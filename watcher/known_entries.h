#pragma once
// What a change notifier knows to be in its folder, so that a fresh listing
// tells what came and went without the operating system saying so: after
// its queue of notifications overflowed, or, on a file system whose other
// clients' writes it never reports, every few seconds.

#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "watcher/notifier.h"

namespace tarnwick {

class KnownEntries {
 public:
  using Name = std::filesystem::path::string_type;
  // Called for each entry that came or went, in the order listed.
  using Report = std::function<void(ChangeKind kind, bool is_directory, const std::filesystem::path& path)>;

  explicit KnownEntries(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // What the folder holds now becomes what is known, reporting nothing.
  // Throws std::system_error if it cannot be listed.
  void reset();

  // An entry that the operating system says arrived (created, or moved in,
  // perhaps over one of the same name): true unless the last listing
  // reported it already, as the operating system's word on it may come
  // after the listing found it.
  bool arrived(const Name& name, bool is_directory) {
    entries_[name] = is_directory;
    return listed_.erase(name) == 0;
  }
  void forget(const Name& name) {
    entries_.erase(name);
    listed_.erase(name);
  }

  // Lists the folder and reports what is there now and was not known (as
  // created) and what was known and is gone (as deleted); what it lists
  // becomes what is known. A folder that cannot be listed just now reports
  // nothing and leaves what is known as it was.
  void reconcile(const Report& report);

  // Called once what the operating system had queued when the folder was
  // listed has been read: what it says from now on is news, even of an
  // entry the listing found.
  void settle() { listed_.clear(); }

 private:
  std::filesystem::path folder_;
  std::unordered_map<Name, bool> entries_;  // name, is a folder
  std::unordered_set<Name> listed_;  // reported by the last listing
};

}  // namespace tarnwick
