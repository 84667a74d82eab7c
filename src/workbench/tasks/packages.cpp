#include "workbench/tasks/packages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "platform/files.h"
#include "transfer/package/version_package.h"
#include "workbench/service_impl.h"

namespace zarn::workbench {

ZARN_JSON_FIELDS(savedSnapshot,
    F<R, &R::Owner>("owner"),
    F<R, &R::Snapshot>("snapshot"))

namespace {

TaskOutcome failed(Error e) {
  TaskOutcome out;
  out.error = std::move(e);
  return out;
}

// Random access to an open package file for the package reader.
transfer::PackageReadAt readAt(int fd) {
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
  if (!service.findArtifact(job.owner, request.UploadID)) return failed(Error("找不到已上传的版本包。"));
  std::string path = store.filePath(request.UploadID);
  auto file = platform::OpenFile(path, O_RDONLY | O_NOFOLLOW);
  if (!file) return failed(Error("无法读取已上传的版本包。"));
  auto size = fileSize(file->Get(), path);
  if (!size) return failed(size.error());
  (void)job.progress("校验版本包", "", 0, 1);
  auto snapshot = transfer::ReadPackage(readAt(file->Get()), *size);
  if (!snapshot) return failed(snapshot.error());
  if (!request.SyncKind.empty() && !matchesKind(*snapshot, request.SyncKind))
    return failed(Error("版本包类型与当前同步任务不一致。"));
  std::string snapshotID = newID();
  if (auto s = writeJSONFile(store.snapshotPath(snapshotID), json::Encode(savedSnapshot{job.owner, *snapshot})); !s)
    return failed(s.error());
  (void)job.progress("版本包已校验", "", 1, 1);

  domain::Snapshot shown = std::move(*snapshot);
  if (shown.Tables) {
    for (auto& t : *shown.Tables) {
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

}  // namespace zarn::workbench
