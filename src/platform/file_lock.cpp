/*
 * Opens lock files and moves a one-byte write lock on and off them through a single fcntl helper,
 * whose errno TryLock sorts into held elsewhere or failed.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zarn::platform {
namespace {

int setLock(int fd, short type) {
  // Zeroing also clears l_pid, which must be 0 for F_OFD_SETLK or the call fails with EINVAL.
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // The byte need not exist, so an empty file can be locked.
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace

Result<FileLock> FileLock::Open(const std::string& path, mode_t mode) {
  FileLock lock;
  // A link planted at the path must not make us create or lock a file elsewhere.
  ZARN_ASSIGN(lock.fd_, OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, mode));
  lock.path_ = path;
  return lock;
}

Result<FileLock> FileLock::OpenAt(int folder, const std::string& name, const std::string& path, mode_t mode) {
  int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  FileLock lock;
  lock.fd_ = UniqueFD(fd);
  lock.path_ = path;
  return lock;
}

Result<bool> FileLock::TryLock() {
  if (!fd_.IsOpen()) return Fail(PathError("fcntl", path_, EBADF));
  if (setLock(fd_.Get(), F_WRLCK) == 0) return true;
  // Either errno can mean a conflicting lock, which is an answer and not an error.
  if (errno == EAGAIN || errno == EACCES) return false;
  return Fail(PathError("fcntl", path_, errno));
}

// The file stays open, so TryLock can be called again.
void FileLock::Unlock() {
  if (fd_.IsOpen()) (void)setLock(fd_.Get(), F_UNLCK);
}

}  // namespace zarn::platform
