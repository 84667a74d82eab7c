#pragma once

// Files and folders of the operating-system layer. Every descriptor is opened
// close-on-exec, and every failure reads "op path: reason" (the errno text with a
// lower-case first letter) with kind IO and the errno as its code.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zarn::platform {

inline constexpr mode_t kOwnerOnlyFile = 0600;
inline constexpr mode_t kOwnerOnlyFolder = 0700;

// "op path: reason" from errno, the form every file-system error takes here.
Error PathError(std::string_view op, std::string_view path, int err);

// An owned descriptor, closed when it goes.
class UniqueFD {
 public:
  UniqueFD() = default;
  explicit UniqueFD(int fd) : fd_(fd) {}
  ~UniqueFD() { Reset(); }
  UniqueFD(UniqueFD&& other) noexcept : fd_(other.Release()) {}
  UniqueFD& operator=(UniqueFD&& other) noexcept;
  UniqueFD(const UniqueFD&) = delete;
  UniqueFD& operator=(const UniqueFD&) = delete;

  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  int Release();
  // Closes the descriptor; the result of close(2), 0 when none was open.
  int Reset();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; a failure is "open path: reason".
Result<UniqueFD> OpenFile(const std::string& path, int flags, mode_t mode = 0);

// The whole content of a file. With `followLinks` false a symbolic link at the path
// is refused ("open path: too many levels of symbolic links", code ELOOP).
Result<std::string> ReadFile(const std::string& path, bool followLinks = true);

// Whether anything (a dangling link too) is at the path; a failure to look other
// than "does not exist" is "lstat path: reason".
Result<bool> Exists(const std::string& path);

// What tells one version of a file from another: a file written again or replaced
// (renamed over) has another identity.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at the path (links followed); a failure is "stat path: reason".
Result<FileIdentity> IdentityOf(const std::string& path);

// Creates a new, empty, owner-only file for `name` in `folder` under the first free one of
// `name`, "stem (1).ext", ... "stem (99).ext", exclusively, so that nothing already there is
// ever replaced; returns its path. A name that is empty, "." or "..", or holds a slash or a
// NUL is refused ("open folder/name: invalid argument"); all names taken is "open
// folder/name: file exists".
Result<std::string> CreateFreeFile(const std::string& folder, std::string_view name);

// Creates the folder and its missing parents, owner-only. An existing folder is fine.
Status MakeFolders(const std::string& path);

// Opens `path` as a real folder (not a symbolic link) owned by this user that no one
// else may write to. A folder writable by group or others is narrowed to owner-only
// when `tighten`, and refused otherwise. A missing folder is "open path: ...".
// Files opened relative to the returned descriptor stay inside that folder even when
// a name above it changes.
Result<UniqueFD> OpenPrivateFolder(const std::string& path, bool tighten);
// The same check, the descriptor closed again.
Status CheckPrivateFolder(const std::string& path, bool tighten);

// The whole content of the file `name` in the folder open as `folder`, never through a
// symbolic link (ELOOP); errors name `folderPath`/`name`.
Result<std::string> ReadFileAt(int folder, const std::string& folderPath, const std::string& name);

// The file `name` in the folder open as `folder`, open for reading, never through a
// symbolic link (ELOOP); errors name `folderPath`/`name`.
Result<UniqueFD> OpenFileAt(int folder, const std::string& folderPath, const std::string& name);

// The size of an open regular file; "stat path: reason" when it cannot be told.
Result<int64_t> FileSize(const UniqueFD& fd, const std::string& path);

// Reads an open file from where it stands to its end in pieces of at most `piece` bytes
// (rounded up to the disk's block size where a large file is read past the page cache,
// the next piece then read ahead while `each` takes the last), handing each to `each`;
// stops at the first failure of a read ("read path: reason") or of `each`.
Status ReadPieces(const UniqueFD& fd, const std::string& path, size_t piece,
                  const std::function<Status(std::string_view)>& each);

// The folder part of a path: "." without a slash, "/" for a file in the root.
std::string FolderOf(const std::string& path);

// a + "/" + b, without doubling a slash that ends a.
std::string JoinPath(std::string_view a, std::string_view b);

// Flushes a folder's entries to the disk, so that a rename in it survives a power cut.
// File systems that cannot flush folders (EINVAL) count as done.
Status SyncFolder(const std::string& folder);

// Moves `from` over `to`, replacing any file there, then flushes the folder of `to`.
Status ReplaceFile(const std::string& from, const std::string& to);

// Writes the parts, one after the other, to a new temporary file ".zarn-<random>.tmp"
// created exclusively with `mode` in the folder of `path`, flushes and closes it, moves
// it over `path` and flushes the folder. On failure `path` is left as it was and the
// temporary file is removed.
Status WriteFileAtomically(const std::string& path, std::initializer_list<std::string_view> parts,
                           mode_t mode = kOwnerOnlyFile);
// The same for the file `name` in the folder open as `folder` (errors name
// `folderPath`/...): the temporary file, the move and the flush all go through the
// descriptor.
Status WriteFileAtomicallyAt(int folder, const std::string& folderPath, const std::string& name,
                             std::initializer_list<std::string_view> parts, mode_t mode = kOwnerOnlyFile);

// The same file written in pieces, for a text too large to be held whole: Create
// makes the temporary file, Write adds to it, Commit flushes it and moves it over
// the path. A file that is never committed is removed and leaves the path as it was.
class AtomicFile {
 public:
  static Result<AtomicFile> Create(const std::string& path, mode_t mode = kOwnerOnlyFile);
  AtomicFile(AtomicFile&&) noexcept = default;
  AtomicFile& operator=(AtomicFile&&) noexcept = delete;
  ~AtomicFile();

  Status Write(std::string_view part);
  Status Commit();

 private:
  friend Status WriteFileAtomicallyAt(int, const std::string&, const std::string&,
                                      std::initializer_list<std::string_view>, mode_t);
  static Result<AtomicFile> CreateAt(int folder, const std::string& folderPath, const std::string& name, mode_t mode);
  AtomicFile() = default;

  UniqueFD ownFolder_;  // when made from a path
  int folder_ = -1;
  std::string name_, tmpName_, tmp_;
  UniqueFD file_;
  // Bytes written, and how many of them were handed to the disk ahead of the flush.
  uint64_t written_ = 0, started_ = 0;

  // A large file is written past the page cache, in whole blocks through aligned
  // buffers: preparing fresh cache pages costs more than the disk write itself.
  class Direct;
  struct DropDirect {
    void operator()(Direct* d) const;
  };
  std::unique_ptr<Direct, DropDirect> direct_;
  bool decided_ = false;
};

}  // namespace zarn::platform
