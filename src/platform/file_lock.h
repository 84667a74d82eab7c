#pragma once

#include <string>

#include "base/result.h"
#include "platform/files.h"

namespace zarn::platform {

// An exclusive lock on the first byte of a lock file, taken with an open-file-description
// lock (F_OFD_SETLK). The lock belongs to this open file, so neither another process nor
// a second open in this one can take it while it is held; closing the file ends it.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;

  // Opens the file for reading and writing, creating it with `mode` when missing; it is
  // neither truncated nor written; a symbolic link at the path is refused (ELOOP).
  // Nothing is locked yet.
  static Result<FileLock> Open(const std::string& path, mode_t mode = kOwnerOnlyFile);
  // The same for the file `name` in the folder open as `folder`; errors name `path`.
  static Result<FileLock> OpenAt(int folder, const std::string& name, const std::string& path,
                                 mode_t mode = kOwnerOnlyFile);

  // Takes the lock without waiting: false when someone else holds it, an error when the
  // system refused for another reason.
  Result<bool> TryLock();
  void Unlock();
  // Closes the file, which ends the lock.
  void Close() { fd_.Reset(); }

  bool IsOpen() const { return fd_.IsOpen(); }
  const std::string& Path() const { return path_; }

 private:
  UniqueFD fd_;
  std::string path_;
};

}  // namespace zarn::platform
