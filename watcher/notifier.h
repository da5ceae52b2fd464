#pragma once
// A file-system change notifier: one interface here, one backend per
// operating system (notifier_<os>.cpp), chosen when building.

#include <filesystem>
#include <memory>

namespace tarnwick {

enum class ChangeKind {
  created,   // a new entry, also one moved in from outside the watched folder
  deleted,   // an entry removed, also one moved out of the watched folder
  modified,  // an entry's content changed
  moved,     // an entry renamed within the watched folder (path is the new name)
  overflow,  // the operating system dropped notifications; path is the folder
  unwatched, // the folder itself was removed or moved away: nothing more comes
};

struct Change {
  ChangeKind kind;
  bool is_directory;
  std::filesystem::path path;  // the watched folder joined with the entry's name
};

// One operation per kind of change; each does nothing unless overridden.
class ChangeHandler {
 public:
  virtual ~ChangeHandler() = default;
  virtual void on_created(const Change&) {}
  virtual void on_deleted(const Change&) {}
  virtual void on_modified(const Change&) {}
  virtual void on_moved(const Change&) {}
  virtual void on_overflow(const Change&) {}
  virtual void on_unwatched(const Change&) {}
};

// Delivers changes of one folder's direct entries to its handler, one at a
// time and in order, on a dispatch thread of its own. A reading thread keeps
// taking the operating system's notifications into an unbounded queue, so a
// handler may take as long as it likes without any being lost.
class ChangeNotifier {
 public:
  // The backend of the operating system this was built for.
  static std::unique_ptr<ChangeNotifier> create();

  // Stops both threads; waits for a handler call under way to return.
  virtual ~ChangeNotifier() = default;

  // Watches `folder` without recursion. Throws if it cannot be watched.
  virtual void subscribe(const std::filesystem::path& folder, ChangeHandler& handler) = 0;

  // Starts reading and dispatching. Throws if the threads cannot start.
  virtual void start() = 0;

  // Whether, by what the operating system reported, some program has written
  // to `file` and not closed it since. A file only linked into the folder
  // was never written there, and is not taken for one being written.
  virtual bool is_being_written(const std::filesystem::path& file) const = 0;
};

}  // namespace tarnwick
