/*
 * Fetches a newer release in three steps that each need the one before: check the manifest,
 * download into the staging folder, register the staged file for the job's owner. The first step
 * that fails ends the task with an error and no result.
 */
#include "workbench/tasks/download_update.h"

#include "update/manifest.h"
#include "update/stage.h"
#include "workbench/service_impl.h"
#include "workbench/updates.h"

namespace zarn::workbench {

TaskOutcome downloadUpdate(const Context& signal, const Job& job, const TaskRequest&) {
  ServiceImpl& service = *job.server;
  TaskOutcome out;
  update::Config config = service.updateConfig();
  (void)job.progress("检查发行清单", "", 0, 2);
  auto found = update::Check(signal, config);
  if (!found) {
    out.error = Error("无法验证更新清单，请检查网络。");
    return out;
  }
  // An empty value inside a successful check means that no newer release was found.
  if (!*found) {
    out.error = Error("当前版本已是最新。");
    return out;
  }
  // This refers into found, which must therefore live until stageResult has used the release.
  const update::Available& release = **found;
  (void)job.progress("下载并校验更新文件", release.Artifact.Filename, 1, 2);
  auto root = stagingRoot(service.options().DataDir);
  if (!root) {
    out.error = root.error();
    return out;
  }
  auto staged = release.Download(signal, *root);
  if (!staged) {
    out.error = Error("更新文件下载或 SHA-256 校验失败。");
    return out;
  }
  auto result = service.stageResult(job.owner, *staged, release);
  if (!result) {
    out.error = result.error();
    return out;
  }
  (void)job.progress("更新文件已校验", "", 2, 2);
  out.result = std::move(*result);
  return out;
}

}  // namespace zarn::workbench
