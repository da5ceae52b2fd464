// The converter's file-system layer on Windows.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "files/files.h"

namespace fs = std::filesystem;

namespace tarnwick::files {

// Windows' file calls take a path of more than MAX_PATH (260) characters
// only in this form, unless the system allows long paths and the program
// says it knows them.
fs::path extended_length_path(const fs::path& path) {
  const std::wstring& given = path.native();
  if (given.starts_with(LR"(\\?\)") || given.starts_with(LR"(\\.\)")) return path;
  std::wstring full(std::max<std::size_t>(given.size() + 1, MAX_PATH), L'\0');
  for (;;) {
    const DWORD length = ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // A name it cannot make whole is left for the call it is given to,
    // which then fails saying why.
    if (length == 0) return path;
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  if (full.starts_with(LR"(\\?\)") || full.starts_with(LR"(\\.\)")) return full;  // a device: CON, NUL
  if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
  return LR"(\\?\)" + full;
}

namespace {

[[noreturn]] void throw_last_error(const std::string& what, DWORD error = ::GetLastError()) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Opens `path` without reading from it, to ask what it is.
HANDLE open_for_query(const fs::path& path, DWORD flags) {
  return ::CreateFileW(extended_length_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

bool not_there(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

SourceFile::~SourceFile() {
  if (handle_ != -1) ::CloseHandle(handle_of(handle_));
}

SourceFile SourceFile::claim(const fs::path& path) {
  const std::string name = utf8(path);
  const fs::path system_path = extended_length_path(path);
  // What the name is, without following a link: Windows' links (symbolic
  // links, junctions) are reparse points.
  const DWORD attributes = ::GetFileAttributesW(system_path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (not_there(error)) throw Vanished(name + " is no longer there");
    throw_last_error("cannot open " + name, error);
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    throw NotAFile(name + " is a link; links are not followed here");
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) throw NotAFile(name + " is a folder, not a PDF file");
  if (testing::before_opening != nullptr) testing::before_opening(path);
  // Read it, and let others read, write, rename and delete it meanwhile: a
  // writer still at work is found out by open_for_writing(), and a rename
  // or a deletion is found out before the PDF is removed.
  HANDLE file = ::CreateFileW(system_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (not_there(error)) throw Vanished(name + " is no longer there");
    throw_last_error("cannot open " + name, error);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    throw_last_error("cannot open " + name, error);
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    ::CloseHandle(file);
    throw NotAFile(name + " is a link; links are not followed here");
  }
  if (::GetFileType(file) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(file);
    throw NotAFile(name + " is not a regular file, not a PDF file");
  }
  return SourceFile(path, reinterpret_cast<std::intptr_t>(file),
                    {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow}, false);
}

FileState SourceFile::state() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle_of(handle_), &info)) throw_last_error("cannot look at " + utf8(path_));
  const uint64_t written = (uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
  return {(std::uintmax_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow, static_cast<int64_t>(written * 100)};
}

std::optional<bool> SourceFile::open_for_writing() const {
  // Opening it once more while refusing to share write access fails for as
  // long as anyone holds it open for writing.
  HANDLE probe = ::CreateFileW(extended_length_path(path_).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    ::CloseHandle(probe);
    return false;
  }
  if (::GetLastError() == ERROR_SHARING_VIOLATION) return true;
  return std::nullopt;
}

void SourceFile::remove_entry() const {
  const std::string name = utf8(path_);
  if (testing::before_removing != nullptr) testing::before_removing(path_);
  // Deleted through the file that was claimed, never by its name: a file
  // renamed over the name after the look below is not the one deleted.
  HANDLE claimed_file = ::ReOpenFile(handle_of(handle_), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     FILE_FLAG_OPEN_REPARSE_POINT);
  if (claimed_file == INVALID_HANDLE_VALUE) throw_last_error("cannot delete " + name);
  struct Closer {
    HANDLE handle;
    ~Closer() { ::CloseHandle(handle); }
  } closer{claimed_file};

  HANDLE now = open_for_query(path_, FILE_FLAG_OPEN_REPARSE_POINT);
  if (now == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (not_there(error)) throw std::runtime_error(name + " was moved away or deleted while being converted");
    throw_last_error("cannot delete " + name, error);
  }
  BY_HANDLE_FILE_INFORMATION there{};
  const bool looked = ::GetFileInformationByHandle(now, &there);
  ::CloseHandle(now);
  if (!looked) throw_last_error("cannot delete " + name);
  BY_HANDLE_FILE_INFORMATION claimed{};
  claimed.dwVolumeSerialNumber = static_cast<DWORD>(entry_.device);
  claimed.nFileIndexHigh = static_cast<DWORD>(entry_.number >> 32);
  claimed.nFileIndexLow = static_cast<DWORD>(entry_.number);
  if (!same_file(there, claimed)) {
    throw std::runtime_error(name + " was replaced while being converted; the new file is left as it is");
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(claimed_file, FileDispositionInfo, &disposition, sizeof disposition)) {
    throw_last_error("cannot delete " + name);
  }
}

unsigned SourceFile::read_write_permissions() const { return 0666; }

PageFile::~PageFile() {
  if (stream_ != nullptr) std::fclose(stream_);
  if (reader_ != -1) ::CloseHandle(handle_of(reader_));
  if (!hidden_name_.empty()) ::DeleteFileW(extended_length_path(folder_ / hidden_name_).c_str());
}

std::intptr_t PageFile::handle() const { return ::_get_osfhandle(::_fileno(stream_)); }

// The file's handle for writing stays: writers cannot be locked out here
// (a share mode binds only those who open the file after it), so a page is
// taken by copying it.
void PageFile::give_up_writing() {}

PageFile::Writers PageFile::lock_out_writers() { return Writers::unknown; }

// Windows has no read and write bits to set: the page's folder decides.
void PageFile::commit_as(const fs::path& target, std::optional<unsigned>) {
  const std::string what = "cannot write " + utf8(target);
  if (std::fflush(stream_) != 0) throw std::system_error(errno, std::generic_category(), what);
  // On the disk before it has its name: otherwise a power cut could leave
  // an empty page under it once the PDF is gone.
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream_))))) {
    throw_last_error(what);
  }
  const int closed = std::fclose(std::exchange(stream_, nullptr));
  if (closed != 0) throw std::system_error(errno, std::generic_category(), what);
  // Replaces an older page of that name in one step, and is itself on the
  // disk when this returns: Windows has no flush of a folder.
  if (!::MoveFileExW(extended_length_path(folder_ / hidden_name_).c_str(), extended_length_path(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw_last_error(what);
  }
  hidden_name_.clear();
}

std::size_t PageFile::read_at(std::uint64_t offset, unsigned char* buffer, std::size_t size) {
  const std::string what = "cannot read back a page file in " + utf8(folder_);
  if (reader_ == -1) {
    // Opened anew, not duplicated: a handle of its own, for reading only.
    HANDLE reader = ::ReOpenFile(handle_of(handle()), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 0);
    if (reader == INVALID_HANDLE_VALUE) throw_last_error(what);
    reader_ = reinterpret_cast<std::intptr_t>(reader);
  }
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(handle_of(reader_), buffer, asked, &got, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    throw_last_error(what);
  }
  return got;
}

std::uint64_t PageFile::size_on_disk() const {
  FILE_STANDARD_INFO info{};
  if (!::GetFileInformationByHandleEx(handle_of(handle()), FileStandardInfo, &info, sizeof info)) {
    throw_last_error("cannot look at a page file in " + utf8(folder_));
  }
  return static_cast<std::uint64_t>(std::max(info.EndOfFile.QuadPart, info.AllocationSize.QuadPart));
}

OutputFolder::OutputFolder(const fs::path& folder) : folder_(folder) {
  const DWORD attributes = ::GetFileAttributesW(extended_length_path(folder).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    throw_last_error("cannot write into " + utf8(folder), attributes == INVALID_FILE_ATTRIBUTES
                                                               ? ::GetLastError()
                                                               : ERROR_DIRECTORY);
  }
}

OutputFolder::~OutputFolder() = default;

void OutputFolder::check_floor(const fs::path& page, std::uint64_t more) const {
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  if (::GetDiskFreeSpaceExW(extended_length_path(folder_).c_str(), &available, &total, nullptr)) {
    check_disk_floor(available.QuadPart, total.QuadPart, page, more);
  }
}

std::uint64_t OutputFolder::pages_room() const {
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  if (!::GetDiskFreeSpaceExW(extended_length_path(folder_).c_str(), &available, &total, nullptr)) return UINT64_MAX;
  const std::uint64_t floor = disk_floor(total.QuadPart);
  // NTFS's cluster, the least a file of more than a few hundred bytes takes.
  return available.QuadPart > floor ? (available.QuadPart - floor) / 4096 : 0;
}

PageFile OutputFolder::create_page_file(const fs::path& page, unsigned /*permissions*/) const {
  check_floor(page);
  // A new file takes the folder's access rules, as the document did.

  // Windows has no file without a name: a short hidden one, removed if the
  // page is not completed, and by the next conversion if we are killed.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = hidden_page_name();
    const fs::path path = extended_length_path(folder_ / name);
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      throw_last_error("cannot create a file in " + utf8(folder_));
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_WRONLY | _O_BINARY);
    std::FILE* stream = fd < 0 ? nullptr : ::_fdopen(fd, "wb");
    if (stream == nullptr) {
      if (fd >= 0) {
        ::_close(fd);
      } else {
        ::CloseHandle(file);
      }
      ::DeleteFileW(path.c_str());
      throw std::runtime_error("cannot create a file in " + utf8(folder_));
    }
    return PageFile(folder_, -1, stream, name);
  }
  throw std::runtime_error("cannot find a free temporary name in " + utf8(folder_));
}

void OutputFolder::check_page_name(const fs::path& page) const {
  const std::wstring name = page.filename().wstring();
  // Asked of the volume through the folder itself, not by its drive's
  // name: a volume mounted in a folder has rules of its own.
  DWORD most = 255;  // NTFS's, exFAT's and FAT's long names', where the volume cannot be asked
  HANDLE folder = open_for_query(folder_, 0);
  if (folder != INVALID_HANDLE_VALUE) {
    DWORD asked = 0;
    if (::GetVolumeInformationByHandleW(folder, nullptr, 0, nullptr, &asked, nullptr, nullptr, 0) && asked > 0) {
      most = asked;
    }
    ::CloseHandle(folder);
  }
  if (name.size() > most) {
    throw std::runtime_error("the names of its pages are too long for this file system: " + utf8(page.filename()) +
                             " would be " + std::to_string(name.size()) +
                             " characters long, and names here may have at most " + std::to_string(most));
  }
}

void OutputFolder::remove_leftovers(std::chrono::seconds age) const {
  WIN32_FIND_DATAW found{};
  const fs::path folder = extended_length_path(folder_);
  const std::wstring pattern = (folder / (std::string(hidden_prefix) + "*.tmp")).wstring();
  HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  FILETIME now_time{};
  ::GetSystemTimeAsFileTime(&now_time);
  const uint64_t now = (uint64_t{now_time.dwHighDateTime} << 32) | now_time.dwLowDateTime;
  const uint64_t before = now - static_cast<uint64_t>(age.count()) * 10'000'000;
  do {
    const uint64_t written = (uint64_t{found.ftLastWriteTime.dwHighDateTime} << 32) | found.ftLastWriteTime.dwLowDateTime;
    if (!(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
        is_hidden_page_name(utf8(fs::path(found.cFileName))) && written < before) {
      ::DeleteFileW((folder / found.cFileName).c_str());
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

void OutputFolder::sync() const {
  // Each page's rename was written through; Windows cannot flush a folder.
}

}  // namespace tarnwick::files
