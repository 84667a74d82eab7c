/*
 * Checks an uploaded version package and stores its snapshot, or captures a source and writes it
 * out as a new registered package. Both directions go through transfer::ReadPackage by way of
 * readAt, so an exported file has passed the reader that validation uses. Each task returns a
 * small JSON summary, while the rows themselves stay in the saved snapshot or the package file.
 */
#include "workbench/tasks/packages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "base/text.h"
#include "platform/files.h"
#include "transfer/package/version_package.h"
#include "workbench/tasks/capture.h"
#include "workbench/packages.h"
#include "workbench/service_impl.h"

namespace zarn::workbench {

namespace {

TaskOutcome failed(Error e) {
  TaskOutcome out;
  out.error = std::move(e);
  return out;
}

// Random access to an open package file for the package reader.
transfer::PackageReadAt readAt(int fd) {
  // pread may deliver less than asked, so the loop goes on until the buffer is full or the file
  // ends. Asking for 10 bytes at offset 95 of a 100-byte file returns 5. The explicit offset makes
  // the descriptor's own position irrelevant, which export relies on after writing. The descriptor
  // must stay open while the reader is in use.
  return [fd](uint64_t offset, std::span<char> into) -> Result<size_t> {
    size_t got = 0;
    while (got < into.size()) {
      ssize_t n = ::pread(fd, into.data() + got, into.size() - got, off_t(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::IO(std::string("read: ") + std::strerror(errno)));
      if (n == 0) break;
      got += size_t(n);
    }
    return got;
  };
}

Result<int64_t> fileSize(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(platform::PathError("stat", path, errno));
  return int64_t(st.st_size);
}

// One table of the wanted kind is enough. A missing table list, or a kind other than these two,
// matches nothing.
bool matchesKind(const domain::Snapshot& snapshot, const std::string& kind) {
  if (!snapshot.Tables) return false;
  for (const auto& t : *snapshot.Tables) {
    if ((kind == "structure" && t.IncludeStructure) || (kind == "data" && t.IncludeData)) return true;
  }
  return false;
}

}  // namespace

TaskOutcome validatePackage(const Context&, const Job& job, const TaskRequest& request) {
  ServiceImpl& service = *job.server;
  Repository& store = service.store();
  // The upload must be registered for this owner before its id is used to build a path.
  if (!service.findArtifact(job.owner, request.UploadID)) return failed(Error("找不到已上传的版本包。"));
  std::string path = store.filePath(request.UploadID);
  auto file = platform::OpenFile(path, O_RDONLY | O_NOFOLLOW);
  if (!file) return failed(Error("无法读取已上传的版本包。"));
  auto size = fileSize(file->Get(), path);
  if (!size) return failed(size.error());
  (void)job.progress("校验版本包", "", 0, 1);
  auto snapshot = transfer::ReadPackage(readAt(file->Get()), *size);
  if (!snapshot) return failed(snapshot.error());
  // An empty SyncKind accepts a package of either kind.
  if (!request.SyncKind.empty() && !matchesKind(*snapshot, request.SyncKind))
    return failed(Error("版本包类型与当前同步任务不一致。"));
  std::string snapshotID = newID();
  // Saved with its owner and all rows before the move below, because the copy that is shown loses
  // its rows.
  if (auto s = writeJSONFile(store.snapshotPath(snapshotID), json::Encode(SavedSnapshot{job.owner, *snapshot})); !s)
    return failed(s.error());
  (void)job.progress("版本包已校验", "", 1, 1);

  domain::Snapshot shown = std::move(*snapshot);
  if (shown.Tables) {
    for (auto& t : *shown.Tables) {
      // Count first, then empty: a table with 3 rows is shown with RowCount 3 and an empty row
      // list.
      t.RowCount = t.Rows ? int64_t(t.Rows->size()) : 0;
      t.Rows.emplace();
    }
  }
  std::string out;
  json::Writer j(out);
  j.BeginObject();
  j.Key("snapshot");
  domain::WriteJSON(j, shown);
  j.Key("snapshotId");
  j.String(snapshotID);
  j.EndObject();
  TaskOutcome done;
  done.result = std::move(out);
  return done;
}

TaskOutcome exportPackage(const Context& signal, const Job& job, const TaskRequest& request) {
  ServiceImpl& service = *job.server;
  Repository& store = service.store();
  if (!request.Tables || request.Tables->empty() || (request.SyncKind != "structure" && request.SyncKind != "data") ||
      text::TrimSpace(request.Name).empty())
    return failed(Error("请选择导出对象并填写版本名称。"));
  auto captured = captureSource(signal, job, request);
  if (!captured) return failed(captured.error());
  domain::Snapshot& snapshot = *captured;
  snapshot.ID = newID();
  snapshot.Name = request.Name;
  snapshot.Description = request.Description;
  snapshot.PackageKind = request.SyncKind;

  std::string fileID = newID();
  std::string path = store.filePath(fileID);
  // Opened for reading too, because the package is read back through the same descriptor. O_EXCL
  // makes an existing file an error instead of overwriting it.
  auto opened = platform::OpenFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, platform::kOwnerOnlyFile);
  if (!opened) return failed(opened.error());
  platform::UniqueFD file = std::move(*opened);
  // Until it is registered the file is ours to remove, whatever ends the export.
  struct Discard {
    // Both members are references, so file and path must be declared before discard in order to
    // outlive it.
    platform::UniqueFD& file;
    const std::string& path;
    bool keep = false;
    ~Discard() {
      file.Reset();
      if (!keep) ::unlink(path.c_str());
    }
  } discard{file, path};

  (void)job.progress("打包并读回核验", "", 0, 1);
  const int fd = file.Get();
  if (auto s = transfer::WritePackage([fd](std::string_view bytes) { return writePackageBytes(fd, bytes); }, snapshot); !s)
    return failed(s.error());
  auto size = fileSize(fd, path);
  if (!size) return failed(size.error());
  // Reads the whole package back before it is registered, so one the reader rejects ends the
  // export and is removed by discard.
  if (auto back = transfer::ReadPackage(readAt(fd), *size); !back) return failed(back.error().Wrap("生成包读回失败: "));
  // Registered means kept: the bytes reach the disk before the registry names them.
  if (::fdatasync(fd) != 0) return failed(platform::PathError("sync", path, errno));
  // Closed explicitly because some file systems report a write error only at this point, and the
  // destructor would drop it.
  if (file.Reset() != 0) return failed(platform::PathError("close", path, errno));
  std::string name = packageName(request.Name);
  if (auto s = service.addArtifact(job.owner, fileID, name); !s) return failed(s.error());
  // Set only after registration succeeded; earlier, a failed addArtifact would leave a file that
  // no entry names.
  discard.keep = true;
  (void)job.progress("已生成版本包", "", 1, 1);

  int64_t rows = 0;
  // Sums over all tables: two tables with 3 and 5 rows give rowCount 8 and tableCount 2.
  for (const auto& t : domain::Items(snapshot.Tables)) rows += int64_t(domain::Items(t.Rows).size());
  std::string out;
  json::Writer j(out);
  j.BeginObject();
  j.Key("artifactId");
  j.String(fileID);
  j.Key("name");
  j.String(name);
  j.Key("rowCount");
  j.Int(rows);
  j.Key("tableCount");
  j.Int(int64_t(domain::Items(snapshot.Tables).size()));
  j.EndObject();
  TaskOutcome done;
  done.result = std::move(out);
  return done;
}

}  // namespace zarn::workbench
