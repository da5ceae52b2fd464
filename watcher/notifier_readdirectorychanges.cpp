// The change notifier's ReadDirectoryChangesW backend (Windows), read on a
// thread of its own.
//
// Windows may drop notifications: it says so when its buffer overflows, and
// Wine has been seen to lose a few in bursts without a word. On a network
// share or drive, whether it hears of what other machines write there is
// up to the server. So this backend keeps what the folder holds
// (KnownEntries) and lists the folder after an overflow, whenever it falls
// quiet after a burst, and, on a network share or drive, every
// folder_look_interval; what a listing finds that was not known is
// reported as created, once, however it was seen first. An entry there at
// subscribe() is never reported as new.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "files/files.h"
#include "watcher/known_entries.h"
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
constexpr std::chrono::milliseconds quiet_after_burst{1000};

std::string utf8(const std::wstring& text) { return files::utf8(fs::path(text)); }

// "\\server\share" of a network path, whichever way it is written; empty
// for any other path.
std::wstring network_share(const std::wstring& path) {
  std::wstring rest;
  if (path.starts_with(LR"(\\?\UNC\)")) {
    rest = path.substr(8);
  } else if (path.starts_with(LR"(\\)") && !path.starts_with(LR"(\\?\)") && !path.starts_with(LR"(\\.\)")) {
    rest = path.substr(2);
  } else {
    return {};
  }
  const std::size_t server_end = rest.find(L'\\');
  if (server_end == std::wstring::npos) return LR"(\\)" + rest;
  const std::size_t share_end = rest.find(L'\\', server_end + 1);
  return LR"(\\)" + rest.substr(0, share_end);
}

// Why `folder` must be listed as well: on a network share or a network
// drive, what other machines write there may never be reported.
std::string unreported_location(const fs::path& folder) {
  const std::wstring full = files::extended_length_path(folder).native();
  if (const std::wstring share = network_share(full); !share.empty()) return "a network share (" + utf8(share) + ")";
  // A mapped drive letter.
  std::wstring root(full.size() + 2, L'\0');
  if (!::GetVolumePathNameW(full.c_str(), root.data(), static_cast<DWORD>(root.size()))) return {};
  root.resize(std::wcslen(root.c_str()));
  // A drive's root is short: asked as Windows names drives, "Y:\".
  if (root.starts_with(LR"(\\?\)")) root.erase(0, 4);
  if (::GetDriveTypeW(root.c_str()) != DRIVE_REMOTE) return {};
  while (root.ends_with(L'\\')) root.pop_back();
  return "a network drive (" + utf8(root) + ")";
}

class ReadDirectoryChangesNotifier final : public QueuedNotifier {
 public:
  ReadDirectoryChangesNotifier()
      : stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), ready_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (stop_.get() == nullptr || ready_.get() == nullptr) throw_last_error("cannot start watching for changes");
  }

  ~ReadDirectoryChangesNotifier() override {
    ::SetEvent(stop_.get());
    if (reader_.joinable()) {
      reader_.join();
    } else if (armed_) {
      cancel_read();
    }
    stop_dispatching();
  }

  void subscribe(const fs::path& folder, ChangeHandler& handler) override {
    if (handler_ != nullptr) throw std::logic_error("this notifier watches one folder");
    directory_.reset(::CreateFileW(files::extended_length_path(folder).c_str(), FILE_LIST_DIRECTORY,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (directory_.get() == INVALID_HANDLE_VALUE) throw_last_error("cannot watch " + files::utf8(folder));
    folder_ = folder;
    known_.emplace(folder);
    known_->reset();
    listed_because_ = unreported_location(folder);
    handler_ = &handler;
  }

  void start() override {
    if (!arm()) throw_last_error("cannot watch " + files::utf8(folder_));
    // What came between subscribe(), which listed the folder, and the read
    // just armed was reported to nobody.
    reconcile();
    reader_ = std::thread([this] { read_loop(); });
    start_dispatching();
  }

  std::string listed_because() const override { return listed_because_; }

  // Windows tells a writer at work by the share mode its file is open with;
  // see files::SourceFile::open_for_writing.
  bool is_being_written(const fs::path&) const override { return false; }

 private:
  using Clock = std::chrono::steady_clock;

  // Starts the next read; its end is signalled through ready_.
  bool arm() {
    ::ResetEvent(ready_.get());
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = ready_.get();
    armed_ = ::ReadDirectoryChangesW(directory_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), FALSE,
                                     watch_filter, nullptr, &overlapped_, nullptr) != 0;
    return armed_;
  }

  void cancel_read() {
    ::CancelIoEx(directory_.get(), &overlapped_);
    DWORD ignored = 0;
    ::GetOverlappedResult(directory_.get(), &overlapped_, &ignored, TRUE);
    armed_ = false;
  }

  void read_loop() {
    // The folder is looked at on a clock of its own, so that one kept busy
    // by this machine's writes is still listed for other machines' ones.
    Clock::time_point next_look = Clock::now() + folder_look_interval;
    bool burst = false;
    Clock::time_point quiet_at;  // after a burst, when the folder is listed
    for (;;) {
      // Windows' word on what came before a listing has all been read by
      // the end of the wait after it (Wine passes it on a moment late): from
      // then on what it reports is news, even of an entry the listing found.
      const bool listed_before = listed_;
      listed_ = false;
      const Clock::time_point deadline = burst ? std::min(quiet_at, next_look) : next_look;
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      HANDLE events[2] = {stop_.get(), ready_.get()};
      const DWORD woke =
          ::WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(std::max<std::int64_t>(0, wait.count())));
      if (woke == WAIT_OBJECT_0) return cancel_read();
      if (woke == WAIT_OBJECT_0 + 1) {
        if (!take_read()) return gone();
        burst = true;
        quiet_at = Clock::now() + quiet_after_burst;
      } else if (woke != WAIT_TIMEOUT) {
        return gone();
      }
      const Clock::time_point now = Clock::now();
      if (burst && now >= quiet_at) {
        reconcile();
        burst = false;
      }
      if (now >= next_look) {
        if (!still_there()) return gone();
        if (!listed_because_.empty()) reconcile();
        next_look = Clock::now() + folder_look_interval;
      }
      if (listed_before && !listed_) known_->settle();
    }
  }

  // Takes what the read that ended brought, and starts the next one; false
  // once the folder can no longer be read.
  bool take_read() {
    armed_ = false;
    DWORD length = 0;
    const bool read = ::GetOverlappedResult(directory_.get(), &overlapped_, &length, FALSE) != 0;
    const DWORD error = read ? ERROR_SUCCESS : ::GetLastError();
    if (read && length > 0) {
      translate(length);
    } else if (read || error == ERROR_NOTIFY_ENUM_DIR) {
      reconcile();  // the buffer overflowed: what happened is lost; what is there is not
    } else {
      return false;
    }
    return arm();
  }

  void gone() {
    if (armed_) cancel_read();
    push({ChangeKind::unwatched, true, folder_}, handler_);
  }

  void translate(DWORD length) {
    for (DWORD offset = 0; offset < length;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_.data() + offset);
      const std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      const fs::path path = folder_ / name;
      switch (info->Action) {
        case FILE_ACTION_ADDED: {
          // Known already if a listing found it first.
          const bool directory = is_directory(path);
          if (known_->arrived(name, directory)) push({ChangeKind::created, directory, path}, handler_);
          break;
        }
        case FILE_ACTION_REMOVED:
          known_->forget(name);
          push({ChangeKind::deleted, false, path}, handler_);
          break;
        case FILE_ACTION_MODIFIED:
          push({ChangeKind::modified, false, path}, handler_);
          break;
        case FILE_ACTION_RENAMED_OLD_NAME:
          // As on Linux: the old name is gone, the new one is a rename.
          known_->forget(name);
          push({ChangeKind::deleted, false, path}, handler_);
          break;
        case FILE_ACTION_RENAMED_NEW_NAME: {
          const bool directory = is_directory(path);
          known_->arrived(name, directory);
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
    known_->reconcile([&](ChangeKind kind, bool is_directory, const fs::path& path) {
      push({kind, is_directory, path}, handler_);
    });
    listed_ = true;
  }

  // Whether the folder's path still names the folder being watched:
  // Windows says nothing when a watched folder is renamed or moved.
  bool still_there() const {
    Handle now(::CreateFileW(files::extended_length_path(folder_).c_str(), FILE_READ_ATTRIBUTES,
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
    const DWORD attributes = ::GetFileAttributesW(files::extended_length_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  Handle stop_;
  Handle ready_;
  // Set by subscribe(), then used by the reading thread only, once started.
  Handle directory_;
  fs::path folder_;
  ChangeHandler* handler_ = nullptr;
  std::string listed_because_;
  std::optional<KnownEntries> known_;
  bool listed_ = false;  // since the last wait, or before it and not settled yet
  OVERLAPPED overlapped_{};
  bool armed_ = false;  // a read is under way, to be cancelled before the buffer goes
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(64 * 1024);  // DWORD-aligned, as it must be
  std::thread reader_;
};

}  // namespace

std::unique_ptr<ChangeNotifier> ChangeNotifier::create() { return std::make_unique<ReadDirectoryChangesNotifier>(); }

}  // namespace tarnwick
