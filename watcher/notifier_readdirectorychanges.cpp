// The change notifier's ReadDirectoryChangesW backend (Windows), read on a
// thread of its own.
//
// Windows may drop notifications: it says so when its buffer overflows, and
// Wine has been seen to lose a few in bursts without a word. So this backend
// keeps the folder's entries as it knows them, and after an overflow, and
// whenever the folder falls quiet after a burst, it lists the folder and
// reports what came or went unannounced. An entry there at the start is
// known from the start and never reported as new.
#include <windows.h>

#include <cstdint>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "files/files.h"
#include "watcher/notifier_queue.h"

namespace fs = std::filesystem;

namespace tarnwick {
namespace {

[[noreturn]] void throw_last_error(const std::string& what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  HANDLE get() const { return handle_; }
  void reset(HANDLE handle) {
    close();
    handle_ = handle;
  }

 private:
  void close() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    handle_ = nullptr;
  }
  HANDLE handle_;
};

constexpr DWORD watch_filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
// How long the folder must stay quiet after a burst before it is listed.
constexpr DWORD quiet_ms = 1000;
// How often, when nothing happens, it is checked that the folder is still
// there: Windows says nothing when a watched folder is renamed or moved.
constexpr DWORD still_there_ms = 2000;

class ReadDirectoryChangesNotifier final : public QueuedNotifier {
 public:
  ReadDirectoryChangesNotifier()
      : stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), ready_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (stop_.get() == nullptr || ready_.get() == nullptr) throw_last_error("cannot start watching for changes");
  }

  ~ReadDirectoryChangesNotifier() override {
    ::SetEvent(stop_.get());
    if (reader_.joinable()) reader_.join();
    stop_dispatching();
  }

  void subscribe(const fs::path& folder, ChangeHandler& handler) override {
    if (directory_.get() != nullptr) throw std::logic_error("this notifier watches one folder");
    directory_.reset(::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (directory_.get() == INVALID_HANDLE_VALUE) throw_last_error("cannot watch " + files::utf8(folder));
    folder_ = folder;
    handler_ = &handler;
    known_ = list();
  }

  void start() override {
    arm();
    reader_ = std::thread([this] { read_loop(); });
    start_dispatching();
  }

  // Windows tells a writer at work by the share mode its file is open with;
  // see files::SourceFile::open_for_writing.
  bool is_being_written(const fs::path&) const override { return false; }

 private:
  using Entries = std::set<std::pair<std::wstring, bool>>;  // name, is a folder

  Entries list() const {
    Entries entries;
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW((folder_ / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return entries;
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      entries.insert({name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return entries;
  }

  // Starts the next read; its end is signalled through ready_.
  bool arm() {
    ::ResetEvent(ready_.get());
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = ready_.get();
    return ::ReadDirectoryChangesW(directory_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), FALSE,
                                   watch_filter, nullptr, &overlapped_, nullptr) != 0;
  }

  void read_loop() {
    bool burst = false;
    for (;;) {
      HANDLE events[2] = {stop_.get(), ready_.get()};
      const DWORD woke = ::WaitForMultipleObjects(2, events, FALSE, burst ? quiet_ms : still_there_ms);
      if (woke == WAIT_OBJECT_0) {
        ::CancelIoEx(directory_.get(), &overlapped_);
        DWORD ignored = 0;
        ::GetOverlappedResult(directory_.get(), &overlapped_, &ignored, TRUE);
        return;
      }
      if (woke == WAIT_TIMEOUT) {
        if (!still_there()) {
          push({ChangeKind::unwatched, true, folder_}, handler_);
          return;
        }
        if (burst) reconcile();
        burst = false;
        continue;
      }
      DWORD length = 0;
      const bool read = ::GetOverlappedResult(directory_.get(), &overlapped_, &length, FALSE) != 0;
      const DWORD error = read ? ERROR_SUCCESS : ::GetLastError();
      if (read && length > 0) {
        translate(length);
      } else if (read || error == ERROR_NOTIFY_ENUM_DIR) {
        reconcile();  // the buffer overflowed: what happened is lost
      } else {
        push({ChangeKind::unwatched, true, folder_}, handler_);
        return;
      }
      burst = true;
      if (!arm()) {
        push({ChangeKind::unwatched, true, folder_}, handler_);
        return;
      }
    }
  }

  void translate(DWORD length) {
    for (DWORD offset = 0; offset < length;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_.data() + offset);
      const std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      const fs::path path = folder_ / name;
      switch (info->Action) {
        case FILE_ACTION_ADDED: {
          const bool directory = is_directory(path);
          if (known_.insert({name, directory}).second) push({ChangeKind::created, directory, path}, handler_);
          break;
        }
        case FILE_ACTION_REMOVED:
          forget(name);
          push({ChangeKind::deleted, false, path}, handler_);
          break;
        case FILE_ACTION_MODIFIED:
          push({ChangeKind::modified, false, path}, handler_);
          break;
        case FILE_ACTION_RENAMED_OLD_NAME:
          // As on Linux: the old name is gone, the new one is a rename.
          forget(name);
          push({ChangeKind::deleted, false, path}, handler_);
          break;
        case FILE_ACTION_RENAMED_NEW_NAME: {
          const bool directory = is_directory(path);
          known_.insert({name, directory});
          push({ChangeKind::moved, directory, path}, handler_);
          break;
        }
        default:
          break;
      }
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
  }

  // Reports, as the folder lists now, what came and went unannounced.
  void reconcile() {
    const Entries now = list();
    for (const auto& entry : known_) {
      if (!now.contains(entry)) push({ChangeKind::deleted, entry.second, folder_ / entry.first}, handler_);
    }
    for (const auto& entry : now) {
      if (!known_.contains(entry)) push({ChangeKind::created, entry.second, folder_ / entry.first}, handler_);
    }
    known_ = now;
  }

  void forget(const std::wstring& name) {
    known_.erase({name, false});
    known_.erase({name, true});
  }

  // Whether the folder's path still names the folder being watched.
  bool still_there() const {
    Handle now(::CreateFileW(folder_.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (now.get() == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION watched{}, named{};
    if (!::GetFileInformationByHandle(directory_.get(), &watched) ||
        !::GetFileInformationByHandle(now.get(), &named)) {
      return false;
    }
    return watched.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
           watched.nFileIndexHigh == named.nFileIndexHigh && watched.nFileIndexLow == named.nFileIndexLow;
  }

  static bool is_directory(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  Handle stop_;
  Handle ready_;
  Handle directory_;
  fs::path folder_;
  ChangeHandler* handler_ = nullptr;
  Entries known_;  // touched by the reading thread only, once started
  OVERLAPPED overlapped_{};
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(64 * 1024);  // DWORD-aligned, as it must be
  std::thread reader_;
};

}  // namespace

std::unique_ptr<ChangeNotifier> ChangeNotifier::create() { return std::make_unique<ReadDirectoryChangesNotifier>(); }

}  // namespace tarnwick
