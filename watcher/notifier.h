#pragma once
// A file-system change notifier: one interface here, one backend per
// operating system (notifier_<os>.cpp), chosen when building.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace tarnwick {

enum class ChangeKind {
  created,   // a new entry, also one moved in from outside the watched folder
  deleted,   // an entry removed, also one moved out of the watched folder
  modified,  // an entry's content changed
  moved,     // an entry renamed within the watched folder (path is the new name)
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
  virtual void on_unwatched(const Change&) {}
  // Told of every change as it is queued, before its turn, on the thread
  // that reads the operating system: must return at once.
  virtual void on_queued(const Change&) {}
};

// How often a folder whose changes the operating system may not all report
// is listed, and a watched folder checked to be still where it was.
inline constexpr std::chrono::seconds folder_look_interval{2};

// Delivers changes of one folder's direct entries to its handler, one at a
// time and in order, on a dispatch thread of its own. A reading thread keeps
// taking the operating system's notifications into an unbounded queue, so a
// handler may take as long as it likes without any being lost. Where the
// operating system drops some (its own queue overflowed), the folder is
// listed, and what came meanwhile is reported as created.
class ChangeNotifier {
 public:
  // The backend of the operating system this was built for.
  static std::unique_ptr<ChangeNotifier> create();

  // Stops both threads; waits for a handler call under way to return.
  virtual ~ChangeNotifier() = default;

  // Watches `folder` without recursion; what it holds now is never
  // reported as created. One folder per notifier. Throws if it cannot be
  // watched.
  virtual void subscribe(const std::filesystem::path& folder, ChangeHandler& handler) = 0;

  // Starts reading and dispatching: what came since subscribe() is
  // reported. Throws if the threads cannot start.
  virtual void start() = 0;

  // Why the folder is also listed every folder_look_interval, as the
  // operating system does not report what other machines write there (a
  // network or user-space file system, named here); empty where it reports
  // every change. Known once subscribed.
  virtual std::string listed_because() const = 0;

  // Whether, by what the operating system reported, some program has written
  // to `file` and not closed it since. A file only linked into the folder
  // was never written there, and is not taken for one being written.
  virtual bool is_being_written(const std::filesystem::path& file) const = 0;
};

}  // namespace tarnwick
