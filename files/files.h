#pragma once
// What the converter needs from the file system, beyond reading paths: one
// interface here, one implementation per kind of operating system
// (files_posix.cpp).
//
// A document is claimed once, by name, without waiting on whatever the name
// turns out to be, and read from that open file from then on; it is removed
// only if its name still refers to that very file. Pages are written so that
// no name ever shows a page cut short, and they reach the disk before the
// document that they replace is removed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarnwick::files {

// `path` as UTF-8 text, for messages and progress lines: on Windows its wide
// characters converted, elsewhere the name's own bytes as they are.
inline std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A folder entry that cannot be taken for a document: a FIFO, a socket, a
// device, a folder, a link to nothing or to something that is no file.
class NotAFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `path` in the form the system's file calls take at any length: on Windows
// the absolute path behind "\\?\" ("\\?\UNC\" for a share), which needs no
// long-path setting; elsewhere `path` itself.
std::filesystem::path extended_length_path(const std::filesystem::path& path);

// A folder entry that is no longer there when it is claimed: removed or
// moved away since it was seen. Nothing was lost, and nothing is said.
class Vanished : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates `folder` and any missing parent; leaves an existing one alone.
// True if it made it. Throws std::system_error if it cannot be made or is
// not a folder.
bool make_folder(const std::filesystem::path& folder);

// What changes while a program writes a file.
struct FileState {
  std::uintmax_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const FileState&) const = default;
};

// A document opened for reading, and the folder entry it was found under.
class SourceFile {
 public:
  // Opens the entry at `path` without waiting on it. A regular file is
  // opened as it is. A symbolic link made by the account that runs us is
  // followed to the regular file it names (that file is then only read); a
  // link made by another account is refused. Anything else throws NotAFile
  // naming what it is; an entry no longer there throws Vanished; a name
  // that cannot be opened throws std::system_error.
  static SourceFile claim(const std::filesystem::path& path);

  SourceFile(SourceFile&& other) noexcept;
  SourceFile& operator=(SourceFile&&) = delete;
  SourceFile(const SourceFile&) = delete;
  ~SourceFile();

  const std::filesystem::path& path() const { return path_; }
  bool through_link() const { return through_link_; }

  // The open file (a descriptor, or a HANDLE), to read it through a
  // DescriptorInput or to hand it to the PDF engine. It stays ours.
  std::intptr_t handle() const { return handle_; }

  FileState state() const;

  // Who may read and write the document: its permission bits for reading
  // and writing, which the pages drawn from it get too, so that no page is
  // readable by more accounts than its document. 0666 where the system has
  // no such bits.
  unsigned read_write_permissions() const;

  // Whether some program has the file open for writing, as far as the
  // operating system tells: nothing where it cannot (a file of another
  // account, a network file system, a system without leases). Asking may
  // make the kernel send SIGIO to the caller, which must be ignored.
  std::optional<bool> open_for_writing() const;

  // Removes the folder entry, if it still refers to what was claimed (for a
  // link, the link itself; its target stays), without a moment in which the
  // name could come to mean another file and that one be removed. Throws
  // when the entry was replaced, moved or removed meanwhile, leaving
  // whatever is there now.
  void remove_entry() const;

 private:
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    bool operator==(const Identity&) const = default;
  };
  SourceFile(std::filesystem::path path, std::intptr_t handle, Identity entry, bool through_link);
  int fd() const;  // on POSIX systems

  std::filesystem::path path_;
  std::intptr_t handle_ = -1;  // the system's: a descriptor, or a HANDLE
  Identity entry_;
  bool through_link_ = false;
};

// A page file under construction. Where the file system allows it the file
// has no name until it is complete; elsewhere it has a short hidden one,
// `hidden_prefix` + 8 hex digits + ".tmp", removed if it is not committed.
class PageFile {
 public:
  PageFile(PageFile&& other) noexcept;
  PageFile& operator=(PageFile&&) = delete;
  PageFile(const PageFile&) = delete;
  ~PageFile();

  std::FILE* stream() const { return stream_; }
  // The open file, to hand to the PDF engine, which writes the page into it.
  std::intptr_t handle() const;

  // Flushes the file to the disk and gives it the name `target`, replacing
  // any file of that name. With `permissions`, the file gets those read and
  // write bits (less the process's umask) first, whatever whoever it was
  // handed to made of them. Throws, naming nothing, where someone opened the
  // file for writing since writers were locked out.
  void commit_as(const std::filesystem::path& target, std::optional<unsigned> permissions = std::nullopt);

  // Once the file is handed over: keeps a handle of ours for reading only
  // and lets go of the one it was made with, so that whoever can still
  // write it holds what it was handed. Where writers cannot be locked out
  // (see lock_out_writers), the file stays as it is.
  void give_up_writing();

  // Whether anything can still write the file, as the system proves it:
  // `none`, and from then until the file is named anyone who opens it for
  // writing waits, and is seen by commit_as; `some`, something holds it
  // open for writing (or mapped so); `unknown` where the system cannot
  // tell (Windows, file systems without leases, leases turned off).
  enum class Writers { none, some, unknown };
  Writers lock_out_writers();

  // Reads up to `size` bytes at `offset` of what has been written into the
  // file, by us or by whoever it was handed to, through a handle of our own
  // for reading: what it holds now, not what our stream has buffered. 0 at
  // its end. Throws std::system_error.
  std::size_t read_at(std::uint64_t offset, unsigned char* buffer, std::size_t size);

  // How much of the disk the file takes: its size, or the room given to it
  // if that is more.
  std::uint64_t size_on_disk() const;

 private:
  friend class OutputFolder;
  PageFile(std::filesystem::path folder, int folder_fd, std::FILE* stream, std::string hidden_name);
  int fd() const;            // on POSIX systems: the file as we hold it, for writing or reading
  void open_reader();        // on POSIX systems

  std::filesystem::path folder_;
  int folder_fd_ = -1;  // where the system has folder descriptors
  std::FILE* stream_ = nullptr;
  std::string hidden_name_;  // empty while the file has no name
  std::intptr_t reader_ = -1;  // ours for reading, once asked for
  bool locked_ = false;        // writers locked out through reader_
};

inline constexpr const char* hidden_prefix = ".tarnwick-";

// Hidden page files older than this are a killed conversion's: a live one
// writes to its page file far more often.
inline constexpr std::chrono::seconds leftover_age{600};

// A fresh name for a hidden page file, and whether `name` is one: short,
// so that it fits wherever a page's own name does, and not ending in ".pdf",
// so that the folder watcher passes over it.
std::string hidden_page_name();
bool is_hidden_page_name(const std::string& name);

// A fresh name to take a converted document's entry aside under before it
// is deleted: neither a hidden page file's nor a PDF's, so that neither the
// clean-up of leftovers nor the folder watcher takes it.
std::string hidden_removal_name();

// Called, where set, at the moments a name could come to mean another file:
// a test puts a replacement there, as a program saving by rename would, or
// an account swapping links.
namespace testing {
// After a document's entry was checked, before it is opened for reading.
extern void (*before_opening)(const std::filesystem::path& document);
// As a converted document's entry is about to be removed.
extern void (*before_removing)(const std::filesystem::path& document);
}  // namespace testing

// What no document may leave less of free on a disk of `total` bytes: 2 %
// of it, at most 1 GiB. A document may hold its one page thousands of times
// over; the rest of the system still needs its room.
std::uint64_t disk_floor(std::uint64_t total);

// Throws, naming `page`, if a disk with `available` bytes of `total` free
// has reached its floor, or would once `more` bytes were written.
void check_disk_floor(std::uint64_t available, std::uint64_t total, const std::filesystem::path& page,
                      std::uint64_t more = 0);

// The folder that pages are written into.
class OutputFolder {
 public:
  explicit OutputFolder(const std::filesystem::path& folder);
  // The folder that holds `document`.
  static OutputFolder beside(const std::filesystem::path& document);
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;
  ~OutputFolder();

  // A file for the page to be named `page`. The folder must outlive the
  // page files it makes. The file gets `permissions` (read and write bits;
  // the process's umask still applies) where the system has such bits.
  // Throws, making nothing, where the disk has less than its floor left
  // (see disk_floor).
  PageFile create_page_file(const std::filesystem::path& page, unsigned permissions = 0666) const;

  // Throws, naming it, if the file system cannot hold a file named as
  // `page` is, its name too long: a document checks its longest page name
  // before it writes any page.
  void check_page_name(const std::filesystem::path& page) const;

  // Removes hidden page files that a killed conversion left, once they are
  // older than `age`: a conversion under way keeps writing to its own.
  void remove_leftovers(std::chrono::seconds age) const;

  // Makes the names given to pages so far durable.
  void sync() const;

  // Throws, naming `page`, where the disk has less than its floor left, or
  // would have once `more` bytes were written: asked while a page is
  // written, as well as before.
  void check_floor(const std::filesystem::path& page, std::uint64_t more = 0) const;

  // How many more pages the disk can take above its floor, each of the
  // least room a file takes (and, where the file system counts them, a
  // file entry of its own).
  std::uint64_t pages_room() const;

 private:
  std::filesystem::path folder_;
  int fd_ = -1;
};

// A conversion's last step: makes the pages named in `folder` durable, then
// removes the document's entry (see SourceFile::remove_entry), but only if
// the file is still as it was claimed (`claimed`): one that changed may have
// been drawn from a fragment. Throws, leaving it, where it is not.
void remove_converted(const SourceFile& source, const FileState& claimed, const OutputFolder& folder);

}  // namespace tarnwick::files
