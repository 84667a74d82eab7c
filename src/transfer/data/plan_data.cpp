#include "transfer/data/plan_data.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "domain/table_keys.h"
#include "transfer/data/local_fields.h"
#include "transfer/data/row_chunks.h"
#include "transfer/data/row_keys.h"
#include "transfer/data/row_preparation.h"
#include "transfer/types/opengauss_sparse.h"
#include "transfer/types/pg_catalog_references.h"
#include "transfer/types/pg_manual_fields.h"
#include "transfer/types/value.h"
#include "transfer/types/value_compatibility.h"

namespace zarn::transfer {
namespace {

using domain::DataChange;
using domain::PlanConfig;
using domain::PlanTable;

Error invalid(std::string message) { return Error(std::move(message), ErrorKind::Invalid); }

std::string writeModeFor(const PlanTable& plan, const PlanConfig& cfg) {
  if (cfg.WriteModes)
    if (auto it = cfg.WriteModes->find(plan.Name); it != cfg.WriteModes->end() && !it->second.empty())
      return it->second;
  return "upsert";
}

bool flagFor(const domain::TextMap<bool>& m, const std::string& name) {
  auto it = m.find(name);
  return it != m.end() && it->second;
}

// The changes of the table, the values row preparation converted for each
// (kept beside the records for the preview), and the count of source rows left out.
struct plannedRows {
  std::vector<DataChange> changes;
  std::vector<convertedChange> converted;
  int64_t unmatched = 0;

  void add(std::string key, std::string status, domain::Row before, preparedRow row) {
    DataChange c;
    c.Key = std::move(key);
    c.Status = std::move(status);
    c.Before = std::move(before);
    c.After = std::move(row.after);
    c.Write = std::move(row.write);
    changes.push_back(std::move(c));
    converted.push_back(std::move(row.converted));
  }
};

Status checkUpsertKeys(const PlanTable& plan, const std::vector<std::string>& keys, const fieldTypes& S,
                       const fieldTypes& T) {
  const std::vector<std::string> sourceKeys = domain::primaryColumnNames(plan.Source);
  bool ok = !keys.empty() && keys.size() == sourceKeys.size();
  for (size_t i = 0; ok && i < keys.size(); ++i) {
    const auto s = S.find(keys[i]);
    const auto t = T.find(keys[i]);
    ok = std::find(sourceKeys.begin(), sourceKeys.end(), keys[i]) != sourceKeys.end() && s != S.end() && t != T.end() &&
         compatibleFields(s->second, t->second);
  }
  if (!ok) return Fail(invalid("来源与目标的主键定义不兼容"));
  return Ok();
}

// One source row for row preparation, with what the pass over the keys found.
struct rowTask {
  const domain::Row* source = nullptr;
  const domain::Row* existing = nullptr;  // the matched target row of an update
  std::string key;
};

// Prepares the rows of `tasks`, in chunks on worker threads for a large table,
// and adds the changes to `out` in task order; updates that write nothing are
// left out. The error is the one of the first failing task, as a pass in order
// would give it.
Status prepareRows(std::vector<rowTask>& tasks, const rowPreparer& prepare, const nameSet& skip,
                   const rowParallelism& parallel, plannedRows& out) {
  struct chunkResult {
    std::vector<std::pair<size_t, preparedRow>> kept;
    std::optional<Error> error;
  };
  const size_t chunks = rowChunkCount(tasks.size(), parallel);
  std::vector<chunkResult> results(chunks);
  // Rows after a failed one no longer matter; rows before it still might fail first.
  std::atomic<size_t> firstFailure = SIZE_MAX;
  forEachRowChunk(tasks.size(), chunks, [&](size_t chunk, size_t begin, size_t end) {
    // The preparer keeps per-row caches, so every worker has one of its own.
    std::optional<rowPreparer> own;
    if (chunks > 1) own.emplace(prepare);
    const rowPreparer& preparer = own ? *own : prepare;
    chunkResult& result = results[chunk];
    result.kept.reserve(end - begin);
    for (size_t i = begin; i < end && i < firstFailure.load(std::memory_order_relaxed); ++i) {
      const rowTask& task = tasks[i];
      auto row = preparer.prepare(*task.source, task.existing, skip);
      if (!row) {
        result.error = std::move(row.error());
        size_t seen = firstFailure.load(std::memory_order_relaxed);
        while (i < seen && !firstFailure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
        break;
      }
      if (task.existing && row->write.empty()) continue;  // already as planned
      result.kept.emplace_back(i, std::move(*row));
    }
  });
  for (auto& result : results)
    if (result.error) return Fail(std::move(*result.error));
  size_t kept = 0;
  for (const auto& result : results) kept += result.kept.size();
  out.changes.reserve(kept);
  out.converted.reserve(kept);
  for (auto& result : results)
    for (auto& [i, row] : result.kept) {
      rowTask& task = tasks[i];
      if (task.existing)
        out.add(std::move(task.key), "update", *task.existing, std::move(row));
      else
        out.add(std::move(task.key), "insert", {}, std::move(row));
    }
  return Ok();
}

Result<plannedRows> planInserts(const PlanTable& plan, const rowPreparer& prepare,
                                const std::vector<uniqueConstraint>& constraints, const fieldTypes& T,
                                const rowParallelism& parallel) {
  plannedRows out;
  const auto& rows = domain::Items(plan.Source.Rows);
  std::vector<rowTask> tasks(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) tasks[i] = {&rows[i], nullptr, "#" + std::to_string(i + 1)};
  ZARN_TRY(prepareRows(tasks, prepare, nameSet{}, parallel, out));
  ZARN_TRY(validateInserts(out.changes, domain::Items(plan.Target->Rows), constraints, T, plan.WriteMode == "insert"));
  return out;
}

Result<plannedRows> planUpsert(const PlanTable& plan, const rowPreparer& prepare,
                               const std::vector<uniqueConstraint>& constraints, const std::vector<std::string>& keys,
                               const fieldTypes& T, const nameSet& preserved, const rowParallelism& parallel) {
  const auto& targetRows = domain::Items(plan.Target->Rows);
  auto targets = lookupRows(targetRows, keys, T);
  if (!targets) return Fail(invalid("目标数据" + targets.error().message()));
  plannedRows out;
  // A repeated source key either meets the target row its first copy met, or
  // misses the target both times; only the misses need a set of their own.
  std::vector<bool> matched(targetRows.size());
  std::unordered_set<std::string> unmatchedKeys;
  auto next = targets->begin();
  const rowKeyer keyOf(keys, T);
  const auto& sourceRows = domain::Items(plan.Source.Rows);
  std::vector<rowTask> tasks;
  tasks.reserve(sourceRows.size());
  // The keys first, in order; a bad key fails the table unless a row before it fails first.
  std::optional<Error> keyError;
  for (const auto& source : sourceRows) {
    compoundKeyResult key = keyOf(source);
    const auto match = key.ok && !key.hasNull ? targets->find(key.key, next) : targets->end();
    if (match != targets->end()) next = match + 1;
    const domain::Row* existing = match == targets->end() ? nullptr : match->second;
    bool repeated = false;
    if (existing) {
      auto seen = matched[static_cast<size_t>(existing - targetRows.data())];
      repeated = seen;
      seen = true;
    } else if (key.ok && !key.hasNull) {
      repeated = !unmatchedKeys.insert(key.key).second;
    }
    if (!key.ok || key.hasNull || repeated) {
      keyError = invalid("来源数据存在空主键、重复主键或主键值不适合目标字段");
      break;
    }
    if (!existing && !preserved.empty()) {
      ++out.unmatched;
      continue;
    }
    tasks.push_back({&source, existing, std::move(key.key)});
  }
  ZARN_TRY(prepareRows(tasks, prepare, preserved, parallel, out));
  if (keyError) return Fail(std::move(*keyError));
  // The order as positions, so that the changes move instead of being copied.
  ZARN_ASSIGN(const std::vector<size_t> order, upsertOrder(out.changes, *targets, constraints, T));
  plannedRows ordered;
  ordered.unmatched = out.unmatched;
  ordered.changes.reserve(order.size());
  ordered.converted.reserve(order.size());
  for (size_t i : order) {
    ordered.changes.push_back(std::move(out.changes[i]));
    ordered.converted.push_back(std::move(out.converted[i]));
  }
  return ordered;
}

}  // namespace

Status planData(PlanTable& plan, std::string_view sourceEngineName, std::string_view sourceMode, PlanConfig cfg,
                const dataPlanRules& rules, const rowParallelism& parallel) {
  plan.WriteMode = writeModeFor(plan, cfg);
  const std::string& mode = plan.WriteMode;
  if (mode != "upsert" && mode != "insert" && mode != "truncate-insert") return Fail(invalid("写入方式无效"));
  if (!plan.Target || plan.Target->Kind != "table") {
    plan.RequiredStructure = true;
    return Fail(invalid("目标表尚不存在或同名对象不是表，请先同步表结构"));
  }
  const auto sourceEngine = domain::parseEngine(sourceEngineName);
  const auto targetEngine = domain::parseEngine(cfg.TargetEngine);
  if (!sourceEngine || !targetEngine) return Fail(invalid("同步目标或来源类型无效"));
  if (rules.checkProtected) ZARN_TRY(rules.checkProtected(plan, cfg));
  ZARN_TRY(checkOpenGaussSparsePlan(plan, cfg));

  plan.PreservableFields = localPreservationCandidates(plan, cfg);
  if (flagFor(cfg.PreserveLocalFields, plan.Name)) {
    if (plan.PreservableFields.empty())
      return Fail(invalid("保留目标本地字段需要同库且已验证的同名原生字段、匹配的主键和按主键更新"));
    plan.PreservedFields = plan.PreservableFields;
  }
  ZARN_ASSIGN(const std::vector<std::string> preservedList, preservedLocalFieldsForExecution(plan, cfg));
  const nameSet preserved(preservedList.begin(), preservedList.end());

  const bool truncate = mode == "truncate-insert";
  plan.NonTransactional = truncate && *targetEngine == Engine::OceanBase;
  if (truncate && (!plan.Target->ForeignKeys.empty() ||
                   (cfg.ReferencedTargetTables && flagFor(*cfg.ReferencedTargetTables, plan.Name))))
    return Fail(invalid("目标表涉及外键，需要先核对清空范围和依赖关系"));

  const auto& targetColumns = domain::Items(plan.Target->Columns);
  const auto& sourceColumns = domain::Items(plan.Source.Columns);
  const fieldTypes T = dataColumns(targetColumns, *targetEngine, cfg.TargetMode);
  const fieldTypes S = dataColumns(sourceColumns, *sourceEngine, sourceMode);

  for (const auto& column : targetColumns) {
    if (!preserved.contains(column.Name) && (truncate || S.contains(column.Name)))
      if (auto issue = pgManualColumnIssue(*targetEngine, "目标", column)) {
        if (truncate) return Fail(invalid(issue->message() + "，不能清空目标表"));
        return Fail(*issue);
      }
    const auto t = T.find(column.Name);
    if (t != T.end() && t->second.pgType && t->second.kind == fieldKind::unsupported)
      return Fail(invalid("目标字段 " + column.Name + " 的自定义类型约束或组合定义仍需核对"));
  }
  if (auto issue = manualDataSourceIssueExcept(sourceColumns, *sourceEngine, preserved)) return Fail(*issue);
  if (!truncate && !plan.Target->Rows) return Fail(invalid("尚未读取目标数据，请重新比对"));
  if (!plan.Source.Rows) return Fail(invalid("尚未读取完整来源数据，请重新比对"));
  for (const auto& [name, type] : S)
    if (type.kind == fieldKind::pgCatalogReference && !pgCatalogReferenceModesMatch(sourceMode, cfg.TargetMode))
      return Fail(invalid("字段 " + name + " 的目录引用需要相同且已知的数据库兼容模式"));

  const std::vector<std::string> keys = domain::primaryColumnNames(*plan.Target);
  ZARN_ASSIGN(const std::vector<uniqueConstraint> constraints, constraintsFor(T, *plan.Target));
  const rowPreparer prepare(plan, projectedDefaults(targetColumns, T, *targetEngine), S, T, cfg, rules.mapped);
  Result<plannedRows> planned;
  if (mode == "upsert") {
    ZARN_TRY(checkUpsertKeys(plan, keys, S, T));
    planned = planUpsert(plan, prepare, constraints, keys, T, preserved, parallel);
  } else {
    planned = planInserts(plan, prepare, constraints, T, parallel);
  }
  if (!planned) return Fail(planned.error());
  plan.Data = std::move(planned->changes);
  plan.UnmatchedSourceRows = planned->unmatched;

  auto preview = buildDataStatements(true, plan, cfg, rules.checkProtected, &planned->converted, &parallel);
  if (!preview) {
    plan.Data = std::vector<DataChange>{};
    return Fail(preview.error());
  }
  auto& sql = domain::Fill(plan.DataSQL);
  sql.reserve(sql.size() + preview->size());
  for (auto& st : *preview) {
    st.SQL.push_back(';');
    sql.push_back(std::move(st.SQL));
  }
  return Ok();
}

}  // namespace zarn::transfer
