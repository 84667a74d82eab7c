#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/crypto.h"

namespace zarn::platform {
namespace {

Status moveOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(PathError("rename", from, errno));
  return Ok();
}

Status writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t k = ::write(fd, data.data(), data.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(k));
  }
  return Ok();
}

// ".zarn-<random>.tmp"; `attempt` varies the name when no random bytes come.
std::string tempName(int attempt) {
  uint32_t n = 0;
  auto bytes = crypto::RandomBytes(sizeof n);
  if (bytes) std::memcpy(&n, bytes->data(), sizeof n);
  else n = static_cast<uint32_t>(attempt * 2654435761u);
  return ".zarn-" + std::to_string(n) + ".tmp";
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  Error e(std::string(op) + " " + std::string(path) + ": " + reason, ErrorKind::IO);
  e.WithCode(err);
  return e;
}

UniqueFD& UniqueFD::operator=(UniqueFD&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFD::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFD::Reset() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

Result<UniqueFD> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return UniqueFD(fd);
}

namespace {

Result<std::string> readAll(const UniqueFD& fd, const std::string& path) {
  constexpr size_t kChunk = 1 << 16;
  std::string content;
  // Read straight into the text, sized from the file when it tells its size (one byte
  // more, to see its end), and not zeroed first: plans run to hundreds of megabytes.
  size_t want = kChunk;
  struct stat st {};
  if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) want = static_cast<size_t>(st.st_size) + 1;
  size_t used = 0;
  bool done = false;
  int failed = 0;
  auto fill = [&](char* p, size_t n) {
    while (used < n) {
      ssize_t k = ::read(fd.Get(), p + used, n - used);
      if (k < 0) {
        if (errno == EINTR) continue;
        failed = errno;
        break;
      }
      if (k == 0) {
        done = true;
        break;
      }
      used += static_cast<size_t>(k);
    }
    return used;
  };
  for (;;) {
    content.resize_and_overwrite(want, fill);
    if (failed != 0) return Fail(PathError("read", path, failed));
    if (done) break;
    want = std::max(content.size() * 2, kChunk);
  }
  return content;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, bool followLinks) {
  ZARN_ASSIGN(UniqueFD fd, OpenFile(path, O_RDONLY | (followLinks ? 0 : O_NOFOLLOW)));
  return readAll(fd, path);
}

Result<UniqueFD> OpenFileAt(int folder, const std::string& folderPath, const std::string& name) {
  int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", JoinPath(folderPath, name), errno));
  return UniqueFD(fd);
}

Result<std::string> ReadFileAt(int folder, const std::string& folderPath, const std::string& name) {
  ZARN_ASSIGN(UniqueFD fd, OpenFileAt(folder, folderPath, name));
  return readAll(fd, JoinPath(folderPath, name));
}

Result<int64_t> FileSize(const UniqueFD& fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

namespace {

constexpr int64_t kDirectReadFrom = 1 << 20;

struct FreeAligned {
  void operator()(char* p) const { std::free(p); }
};

// A large file is read past the page cache when the file system allows it: the file
// was just written past it too, and filling fresh cache pages costs more than the
// disk's read. Nothing when it does not apply; the caller then reads through the cache.
std::unique_ptr<char, FreeAligned> startDirectRead(int fd, size_t& piece, size_t& align) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_TYPE | STATX_DIOALIGN, &st) != 0) return nullptr;
  if ((st.stx_mask & STATX_DIOALIGN) == 0 || !S_ISREG(st.stx_mode) ||
      static_cast<int64_t>(st.stx_size) < kDirectReadFrom || st.stx_dio_offset_align == 0 ||
      st.stx_dio_mem_align == 0) {
    return nullptr;
  }
  align = std::max<size_t>({st.stx_dio_offset_align, st.stx_dio_mem_align, 4096});
  if ((align & (align - 1)) != 0 || align > (64u << 20)) return nullptr;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || static_cast<size_t>(at) % st.stx_dio_offset_align != 0) return nullptr;
  const size_t size = std::max(align, (piece + align - 1) / align * align);
  std::unique_ptr<char, FreeAligned> buf(static_cast<char*>(std::aligned_alloc(align, size)));
  if (!buf) return nullptr;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return nullptr;
  piece = size;
  return buf;
}

void endDirectRead(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_DIRECT);
}

// One read of up to n bytes: the bytes read, or -errno.
ssize_t readOnce(int fd, char* buf, size_t n) {
  for (;;) {
    const ssize_t k = ::read(fd, buf, n);
    if (k >= 0) return k;
    if (errno != EINTR) return -errno;
  }
}

// Direct reads of whole pieces into two buffers, the next one read on a thread of its
// own while the caller hands the last one on: a direct read waits on the disk, and
// that wait overlaps the sending instead of adding to it. Reading stops after a short
// read or a failure; without a thread, each piece is read when it is asked for.
class DirectPieces {
 public:
  DirectPieces(int fd, size_t piece, std::unique_ptr<char, FreeAligned> first,
               std::unique_ptr<char, FreeAligned> second)
      : fd_(fd), piece_(piece) {
    slots_[0].buf = std::move(first);
    slots_[1].buf = std::move(second);
    if (!slots_[1].buf) return;
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      // No thread to be had: each piece is read when it is asked for.
    }
  }
  DirectPieces(const DirectPieces&) = delete;
  DirectPieces& operator=(const DirectPieces&) = delete;
  // The thread is stopped and joined before the buffers go.
  ~DirectPieces() { Finish(); }

  // The next piece, which stays valid until the next call: bytes read, or -errno.
  ssize_t Next(const char*& data) {
    if (!thread_.joinable()) {
      data = slots_[0].buf.get();
      return readOnce(fd_, slots_[0].buf.get(), piece_);
    }
    std::unique_lock lock(mu_);
    if (taken_ >= 0) {
      // The piece handed out last is done with: its buffer takes the next read.
      slots_[taken_].full = false;
      cv_.notify_all();
    }
    const int slot = taken_ < 0 ? 0 : taken_ ^ 1;
    cv_.wait(lock, [&] { return slots_[slot].full; });
    taken_ = slot;
    data = slots_[slot].buf.get();
    return slots_[slot].got;
  }

  // No more reads: the file's offset is past the last piece read.
  void Finish() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  struct Slot {
    std::unique_ptr<char, FreeAligned> buf;
    bool full = false;
    ssize_t got = 0;
  };

  void run(std::stop_token stop) {
    for (int slot = 0;; slot ^= 1) {
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, stop, [&] { return !slots_[slot].full; }) || stop.stop_requested()) return;
      }
      const ssize_t got = readOnce(fd_, slots_[slot].buf.get(), piece_);
      {
        std::lock_guard lock(mu_);
        slots_[slot].got = got;
        slots_[slot].full = true;
      }
      cv_.notify_all();
      if (got < 0 || static_cast<size_t>(got) < piece_) return;
    }
  }

  const int fd_;
  const size_t piece_;
  Slot slots_[2];
  int taken_ = -1;  // the slot handed out last
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace

Status ReadPieces(const UniqueFD& fd, const std::string& path, size_t piece,
                  const std::function<Status(std::string_view)>& each) {
  piece = std::max<size_t>(piece, 1);
  size_t direct = piece, align = 0;
  if (auto buf = startDirectRead(fd.Get(), direct, align)) {
    // Whole aligned pieces until the first short one, which is the file's end or
    // near it; the rest, if any, goes through the cache as below.
    DirectPieces pieces(fd.Get(), direct, std::move(buf),
                        std::unique_ptr<char, FreeAligned>(static_cast<char*>(std::aligned_alloc(align, direct))));
    for (;;) {
      const char* data = nullptr;
      const ssize_t k = pieces.Next(data);
      if (k < 0) {
        pieces.Finish();
        endDirectRead(fd.Get());
        if (k == -EINVAL) break;  // refused after all: the cache reads from here
        return Fail(PathError("read", path, static_cast<int>(-k)));
      }
      if (k > 0) {
        if (auto st = each(std::string_view(data, static_cast<size_t>(k))); !st) {
          pieces.Finish();
          endDirectRead(fd.Get());
          return st;
        }
      }
      if (static_cast<size_t>(k) < direct) {
        pieces.Finish();
        endDirectRead(fd.Get());
        break;
      }
    }
  }
  std::string buf;
  buf.resize_and_overwrite(piece, [](char*, size_t n) { return n; });
  for (;;) {
    ssize_t k = ::read(fd.Get(), buf.data(), buf.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (k == 0) return Ok();
    ZARN_TRY(each(std::string_view(buf.data(), static_cast<size_t>(k))));
  }
}

Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) return Fail(PathError("lstat", path, errno));
  return false;
}

Result<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<int64_t>(st.st_size);
  id.modifiedNanoseconds = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

Result<std::string> CreateFreeFile(const std::string& folder, std::string_view name) {
  std::string first = JoinPath(folder, name);
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != name.npos) {
    return Fail(PathError("open", first, EINVAL));
  }
  // A leading dot starts a hidden name, not an extension.
  size_t dot = name.rfind('.');
  if (dot == 0 || dot == name.npos) dot = name.size();
  std::string_view stem = name.substr(0, dot), extension = name.substr(dot);
  for (int n = 0; n <= 99; n++) {
    std::string path = n == 0 ? first : JoinPath(folder, std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension));
    auto made = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kOwnerOnlyFile);
    if (made) return path;
    if (made.error().code() != EEXIST) return Fail(made.error());
  }
  return Fail(PathError("open", first, EEXIST));
}

Status MakeFolders(const std::string& path) {
  if (path.empty()) return Fail(PathError("mkdir", path, ENOENT));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    if (!parent.empty()) ZARN_TRY(MakeFolders(parent));
  }
  if (::mkdir(path.c_str(), kOwnerOnlyFolder) != 0) {
    int err = errno;
    // Another process may have made it in between.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, err));
  }
  return Ok();
}

Result<UniqueFD> OpenPrivateFolder(const std::string& path, bool tighten) {
  // Checked and narrowed through one descriptor, so nothing can be swapped in between.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat st;
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(Error("文件夹 " + path + " 是符号链接，出于安全考虑不予使用。", ErrorKind::Invalid));
    }
    return Fail(PathError("open", path, err));
  }
  UniqueFD folder(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (st.st_uid != ::geteuid()) {
    return Fail(Error("文件夹 " + path + " 不属于当前用户，出于安全考虑不予使用。", ErrorKind::Invalid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return folder;
  if (!tighten) {
    return Fail(Error("文件夹 " + path + " 可被其他用户写入，出于安全考虑不予使用；请将其权限改为仅本人可写（chmod 700）。",
                      ErrorKind::Invalid));
  }
  if (::fchmod(fd, kOwnerOnlyFolder) != 0) return Fail(PathError("chmod", path, errno));
  return folder;
}

Status CheckPrivateFolder(const std::string& path, bool tighten) {
  ZARN_TRY(OpenPrivateFolder(path, tighten));
  return Ok();
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(b);
  return out;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status SyncFolder(const std::string& folder) {
  ZARN_ASSIGN(UniqueFD fd, OpenFile(folder, O_RDONLY | O_DIRECTORY));
  if (::fsync(fd.Get()) != 0 && errno != EINVAL) return Fail(PathError("sync", folder, errno));
  return Ok();
}

Status ReplaceFile(const std::string& from, const std::string& to) {
  ZARN_TRY(moveOver(from, to));
  return SyncFolder(FolderOf(to));
}

Status WriteFileAtomically(const std::string& path, std::initializer_list<std::string_view> parts, mode_t mode) {
  ZARN_ASSIGN(AtomicFile file, AtomicFile::Create(path, mode));
  for (std::string_view part : parts) ZARN_TRY(file.Write(part));
  return file.Commit();
}

Status WriteFileAtomicallyAt(int folder, const std::string& folderPath, const std::string& name,
                             std::initializer_list<std::string_view> parts, mode_t mode) {
  ZARN_ASSIGN(AtomicFile file, AtomicFile::CreateAt(folder, folderPath, name, mode));
  for (std::string_view part : parts) ZARN_TRY(file.Write(part));
  return file.Commit();
}

Result<AtomicFile> AtomicFile::Create(const std::string& path, mode_t mode) {
  std::string folder = FolderOf(path);
  int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Told as the temporary file that could not be made, as a failed create would be.
  if (dirfd < 0) return Fail(PathError("open", JoinPath(folder, tempName(0)), errno));
  UniqueFD dir(dirfd);
  size_t slash = path.rfind('/');
  ZARN_ASSIGN(AtomicFile file,
              CreateAt(dir.Get(), folder, slash == std::string::npos ? path : path.substr(slash + 1), mode));
  file.ownFolder_ = std::move(dir);
  return file;
}

Result<AtomicFile> AtomicFile::CreateAt(int folder, const std::string& folderPath, const std::string& name,
                                        mode_t mode) {
  AtomicFile file;
  file.folder_ = folder;
  file.name_ = name;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    file.tmpName_ = tempName(attempt);
    file.tmp_ = JoinPath(folderPath, file.tmpName_);
    fd = ::openat(folder, file.tmpName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(PathError("open", file.tmp_, errno));
  file.file_ = UniqueFD(fd);
  return file;
}

AtomicFile::~AtomicFile() {
  direct_.reset();  // its thread may still be writing to the file
  if (file_.Get() < 0) return;
  file_.Reset();
  ::unlinkat(folder_, tmpName_.c_str(), 0);
}

// The direct writing of one large file. A full buffer is written by a thread of its
// own while the caller fills the other one, so that making the text and the disk's
// write overlap; the two never write to the file at the same time.
class AtomicFile::Direct {
 public:
  static constexpr size_t kStage = 4 << 20;

  // Nothing when the file system gives no direct-write alignment (tmpfs, for one):
  // the file then goes through the cache.
  static std::unique_ptr<Direct, DropDirect> Start(int fd, const std::string& path) {
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &st) != 0 || (st.stx_mask & STATX_DIOALIGN) == 0 ||
        st.stx_dio_offset_align == 0 || kStage % st.stx_dio_offset_align != 0 || st.stx_dio_mem_align == 0) {
      return nullptr;
    }
    const size_t memAlign = std::max<size_t>(st.stx_dio_mem_align, 4096);
    if (memAlign > kStage || (memAlign & (memAlign - 1)) != 0) return nullptr;
    std::unique_ptr<Direct, DropDirect> d(new Direct(fd, path, st.stx_dio_offset_align));
    for (auto& stage : d->stages_) {
      stage.reset(static_cast<char*>(std::aligned_alloc(memAlign, kStage)));
      if (!stage) return nullptr;
    }
    try {
      d->thread_ = std::jthread([raw = d.get()](std::stop_token stop) { raw->run(stop); });
    } catch (const std::system_error&) {
      return nullptr;  // no thread to be had: through the cache, on the caller's thread
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return nullptr;
    return d;
  }

  Status Add(std::string_view part) {
    while (!part.empty()) {
      const size_t take = std::min(part.size(), kStage - staged_);
      std::memcpy(stages_[filling_].get() + staged_, part.data(), take);
      staged_ += take;
      part.remove_prefix(take);
      if (staged_ == kStage) {
        ZARN_TRY(idle());
        {
          std::lock_guard lock(mu_);
          pending_ = stages_[filling_].get();
        }
        cv_.notify_all();
        filling_ ^= 1;
        staged_ = 0;
      }
    }
    return Ok();
  }

  // Everything written: whole blocks as before, the last partial one through the cache.
  Status Finish() {
    ZARN_TRY(idle());
    const char* stage = stages_[filling_].get();
    const size_t whole = staged_ - staged_ % block_;
    ZARN_TRY(writeOut(stage, whole));
    if (whole == staged_) return Ok();
    if (direct_) ZARN_TRY(plain());
    return writeAll(fd_, path_, std::string_view(stage + whole, staged_ - whole));
  }

 private:
  struct FreeBuffer {
    void operator()(char* p) const { std::free(p); }
  };

  Direct(int fd, const std::string& path, size_t block) : fd_(fd), path_(path), block_(block) {}

  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!cv_.wait(lock, stop, [&] { return pending_ != nullptr; })) return;
      const char* p = pending_;
      lock.unlock();
      Status s = writeOut(p, kStage);
      lock.lock();
      if (!s && result_) result_ = std::move(s);
      pending_ = nullptr;
      cv_.notify_all();
    }
  }

  // Waits for the thread's write, if any; its failure, if it had one.
  Status idle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == nullptr; });
    return result_;
  }

  Status writeOut(const char* p, size_t left) {
    while (left != 0) {
      ssize_t k = ::write(fd_, p, left);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && errno == EINVAL && direct_) {
        // Refused as a direct write after all: the same bytes go through the cache.
        ZARN_TRY(plain());
        continue;
      }
      if (k < 0) return Fail(PathError("write", path_, errno));
      p += k;
      left -= static_cast<size_t>(k);
      // A short direct write may stop off a block edge: the rest goes through the
      // cache, which takes any length at any offset.
      if (left != 0 && direct_) ZARN_TRY(plain());
    }
    return Ok();
  }

  Status plain() {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) return Fail(PathError("write", path_, errno));
    direct_ = false;
    return Ok();
  }

  const int fd_;
  const std::string path_;
  const size_t block_;
  bool direct_ = true;  // touched by one side at a time, between the waits
  std::unique_ptr<char, FreeBuffer> stages_[2];
  int filling_ = 0;
  size_t staged_ = 0;
  std::mutex mu_;
  std::condition_variable_any cv_;
  const char* pending_ = nullptr;  // a full stage for the thread to write
  Status result_ = Ok();
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

void AtomicFile::DropDirect::operator()(Direct* d) const { delete d; }

Status AtomicFile::Write(std::string_view part) {
  if (file_.Get() < 0) return Fail(PathError("write", tmp_, EBADF));
  // A file whose first part is this large is taken to be a large one.
  constexpr size_t kDirectFrom = 1 << 20;
  if (!decided_) {
    decided_ = true;
    if (written_ == 0 && part.size() >= kDirectFrom) direct_ = Direct::Start(file_.Get(), tmp_);
  }
  if (direct_) {
    ZARN_TRY(direct_->Add(part));
    written_ += part.size();
    return Ok();
  }
  ZARN_TRY(writeAll(file_.Get(), tmp_, part));
  written_ += part.size();
  // A large file starts on its way to the disk while the rest is still being made,
  // so that the flush at the end waits for the last part only. Only a hint: the
  // flush still makes it durable.
  constexpr uint64_t kAhead = 8 << 20;
  if (written_ - started_ >= kAhead) {
    (void)::sync_file_range(file_.Get(), static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                            SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }
  return Ok();
}

Status AtomicFile::Commit() {
  if (file_.Get() < 0) return Fail(PathError("write", tmp_, EBADF));
  Status result = Ok();
  if (direct_) {
    result = direct_->Finish();
    direct_.reset();
  }
  if (result && ::fsync(file_.Get()) != 0) result = Fail(PathError("sync", tmp_, errno));
  int rc = file_.Reset();
  if (result && rc != 0) result = Fail(PathError("close", tmp_, errno));
  if (result && ::renameat(folder_, tmpName_.c_str(), folder_, name_.c_str()) != 0) {
    result = Fail(PathError("rename", tmp_, errno));
  }
  if (!result) {
    ::unlinkat(folder_, tmpName_.c_str(), 0);
    return result;
  }
  // Without the folder flush a power cut could bring back the old file after the change
  // was announced. Once the rename is done the file holds the new state, so a failed
  // flush must not be reported as a failed write: the caller would undo in memory what
  // the file already holds. Retry once and carry on.
  if (::fsync(folder_) != 0 && errno != EINVAL) (void)::fsync(folder_);
  return Ok();
}

}  // namespace zarn::platform
