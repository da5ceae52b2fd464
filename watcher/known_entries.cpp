#include "watcher/known_entries.h"

#include <system_error>
#include <utility>
#include <vector>

#include "files/files.h"

namespace fs = std::filesystem;

namespace tarnwick {
namespace {

// The folder's entries with whether each is a folder, asked only of those
// not known yet: where the listing does not tell an entry's type (some
// network file systems), finding out costs a round trip each.
template <class IsNew>
std::unordered_map<KnownEntries::Name, bool> list(const fs::path& folder, const IsNew& is_new,
                                                  std::vector<KnownEntries::Name>* order, std::error_code& ec) {
  std::unordered_map<KnownEntries::Name, bool> found;
  for (fs::directory_iterator it(files::extended_length_path(folder), ec), end; !ec && it != end; it.increment(ec)) {
    KnownEntries::Name name = it->path().filename().native();
    std::error_code ignored;  // an entry gone meanwhile is no folder
    const bool directory = is_new(name) ? it->is_directory(ignored) : false;
    if (order != nullptr) order->push_back(name);
    found.emplace(std::move(name), directory);
  }
  return found;
}

}  // namespace

void KnownEntries::reset() {
  std::error_code ec;
  auto found = list(folder_, [](const Name&) { return true; }, nullptr, ec);
  if (ec) throw std::system_error(ec, "cannot list " + files::utf8(folder_));
  entries_ = std::move(found);
}

void KnownEntries::reconcile(const Report& report) {
  std::error_code ec;
  std::vector<Name> order;
  auto found = list(folder_, [&](const Name& name) { return !entries_.contains(name); }, &order, ec);
  if (ec) return;
  for (auto& [name, directory] : found) {
    if (const auto known = entries_.find(name); known != entries_.end()) directory = known->second;
  }
  for (const auto& [name, directory] : entries_) {
    if (found.contains(name)) continue;
    listed_.erase(name);
    report(ChangeKind::deleted, directory, folder_ / name);
  }
  for (const Name& name : order) {
    if (entries_.contains(name)) continue;
    listed_.insert(name);
    report(ChangeKind::created, found.at(name), folder_ / name);
  }
  entries_ = std::move(found);
}

}  // namespace tarnwick
