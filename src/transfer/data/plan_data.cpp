#include "transfer/data/plan_data.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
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
// update (kept beside the records for the preview; an insert's entry stays
// empty), and the count of source rows left out.
struct plannedRows {
  std::vector<DataChange> changes;
  std::vector<convertedChange> converted;
  int64_t unmatched = 0;

  void add(std::string key, const domain::Row* existing, preparedRow row) {
    DataChange& c = changes.emplace_back();
    c.Key = std::move(key);
    c.Status = existing ? "update" : "insert";
    if (existing) c.Before = *existing;
    c.After = std::move(row.after);
    c.Write = std::move(row.write);
    converted.push_back(std::move(row.converted));
  }
  void reserve(size_t n) {
    changes.reserve(n);
    converted.reserve(n);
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

// Matching by key for an upsert: the target rows by key, and the fields kept.
struct upsertMatch {
  const rowIndex& targets;
  const std::vector<std::string>& keys;
  const fieldTypes& T;
  const nameSet& preserved;
};

// What a worker found for one source row, in source order.
struct rowOutcome {
  enum class state : uint8_t { change, unchanged, unmatched, badKey, failed };
  std::string key;                        // of a row left out or failed (a change holds its own)
  const domain::Row* existing = nullptr;  // the matched target row
  state what = state::change;
};

// One chunk of source rows: the outcome of each row looked at (a worker stops
// at its first failing row, or once a row before its chunk has failed), and the
// changes among them, made on the worker.
struct rowChunk {
  size_t begin = 0;  // the source row of rows[0]
  std::vector<rowOutcome> rows;
  plannedRows planned;
  std::optional<Error> error;
  // The rows that met no target row, as (position in rows, position in
  // planned.changes or SIZE_MAX): only their keys can repeat unseen.
  std::vector<std::pair<size_t, size_t>> unmet;
  int64_t unmatched = 0;
  size_t firstBad = SIZE_MAX;  // the first row with a bad or repeated key, or a failure
  bool badValue = false;       // and that row failed on a value
};

// Keys and prepares the source rows, in chunks on worker threads for a large
// table, then adds the changes to `out` in source order; updates that write
// nothing are left out. A repeated key needs every row before it, so the
// repeats are found afterwards. The refusal is the one of the first failing
// row in source order, as planning the rows one by one would give it, and at
// one row a repeated key comes before a value error.
Status planRows(const PlanTable& plan, const rowPreparer& prepare, const upsertMatch* match,
                const rowParallelism& parallel, plannedRows& out) {
  using state = rowOutcome::state;
  const auto& sources = domain::Items(plan.Source.Rows);
  static const nameSet none;
  const nameSet& skip = match ? match->preserved : none;
  const size_t chunks = rowChunkCountShared(sources.size(), parallel);
  std::vector<rowChunk> results(chunks);
  firstFailedRow firstFailure;
  // For each target row, the first source row that met it: any later one repeats its key.
  const domain::Row* firstTarget = match ? domain::Items(plan.Target->Rows).data() : nullptr;
  std::vector<size_t> claims(match ? domain::Items(plan.Target->Rows).size() : 0, SIZE_MAX);
  forEachRowChunk(sources.size(), chunks, [&](size_t chunk, size_t begin, size_t end) {
    // The preparer and the keyer keep per-row caches, so every worker has its own.
    std::optional<rowPreparer> own;
    if (chunks > 1) own.emplace(prepare);
    const rowPreparer& preparer = own ? *own : prepare;
    std::optional<rowKeyer> keyOf;
    if (match) keyOf.emplace(match->keys, match->T);
    auto next = match ? match->targets.begin() : rowIndex::const_iterator();
    // An empty target has no row to look up (the first sync of a table).
    const bool lookUp = match && !match->targets.empty();
    rowChunk& result = results[chunk];
    result.begin = begin;
    result.rows.reserve(end - begin);
    result.planned.reserve(end - begin);
    for (size_t i = begin; i < end && firstFailure.before(i); ++i) {
      rowOutcome& row = result.rows.emplace_back();
      std::string key;
      if (match) {
        compoundKeyResult k = (*keyOf)(sources[i]);
        if (!k.ok || k.hasNull) {
          row.what = state::badKey;
          firstFailure.failed(i);
          break;
        }
        if (const auto found = lookUp ? match->targets.find(k.key, next) : match->targets.end();
            found != match->targets.end()) {
          next = found + 1;
          row.existing = found->second;
          std::atomic_ref<size_t> claim(claims[static_cast<size_t>(row.existing - firstTarget)]);
          size_t seen = claim.load(std::memory_order_relaxed);
          while (i < seen && !claim.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
          }
        }
        key = std::move(k.key);
        if (!row.existing && !skip.empty()) {
          row.what = state::unmatched;
          row.key = std::move(key);
          result.unmet.emplace_back(result.rows.size() - 1, SIZE_MAX);
          continue;
        }
      } else {
        key = "#" + std::to_string(i + 1);
      }
      auto prepared = preparer.prepare(sources[i], row.existing, skip);
      if (!prepared) {
        row.what = state::failed;
        row.key = std::move(key);
        result.error = std::move(prepared.error());
        if (match && !row.existing) result.unmet.emplace_back(result.rows.size() - 1, SIZE_MAX);
        firstFailure.failed(i);
        break;
      }
      if (row.existing && prepared->write.empty()) {
        row.what = state::unchanged;  // already as planned
        continue;
      }
      if (match && !row.existing) result.unmet.emplace_back(result.rows.size() - 1, result.planned.changes.size());
      result.planned.add(std::move(key), row.existing, std::move(*prepared));
    }
  });

  const Error keyError = invalid("来源数据存在空主键、重复主键或主键值不适合目标字段");
  // A repeated source key either meets the target row its first copy met, or
  // misses the target both times; only the misses need sets of their own. The
  // misses are split by their keys' hashes, so that the copies of a key meet in
  // one part, and each part looks for its first repeat on a worker of its own.
  size_t unmet = 0;
  for (const auto& result : results) unmet += result.unmet.size();
  const size_t parts = match ? rowChunkCount(unmet, parallel) : 0;
  std::vector<size_t> firstRepeat(parts, SIZE_MAX);
  auto findRepeatedMiss = [&](size_t part) {
    rowIndex seen;
    seen.reserve(unmet / parts + 1);
    for (const auto& result : results) {
      for (const auto& [at, change] : result.unmet) {
        const std::string& key = change == SIZE_MAX ? result.rows[at].key : result.planned.changes[change].Key;
        // High bits, so that the slots of a part's own set still spread.
        if ((std::hash<std::string_view>{}(key) >> 40) % parts != part) continue;
        if (!seen.emplace(key, nullptr)) {
          firstRepeat[part] = result.begin + at;
          return;
        }
      }
    }
  };
  std::vector<size_t> offsets(results.size() + 1, out.changes.size());
  for (size_t c = 0; c < results.size(); ++c) offsets[c + 1] = offsets[c] + results[c].planned.changes.size();
  const bool whole = results.size() == 1 && out.changes.empty();
  auto makeRoom = [&] {
    out.changes.resize(offsets.back());
    out.converted.resize(offsets.back());
  };
  // The parts and the room for the changes side by side: each takes a while on a large table.
  const size_t sideTasks = parts + (whole ? 0 : 1);
  forEachRowChunk(sideTasks, results.size() > 1 ? sideTasks : 1, [&](size_t, size_t begin, size_t end) {
    for (size_t task = begin; task < end; ++task) {
      if (task < parts)
        findRepeatedMiss(task);
      else
        makeRoom();
    }
  });
  const size_t firstRepeatedMiss =
      firstRepeat.empty() ? SIZE_MAX : *std::min_element(firstRepeat.begin(), firstRepeat.end());
  // Each chunk finds its first failing row, and moves its changes into place.
  forEachRowChunk(results.size(), results.size(), [&](size_t c, size_t, size_t) {
    rowChunk& result = results[c];
    for (size_t at = 0; at < result.rows.size(); ++at) {
      const rowOutcome& row = result.rows[at];
      const size_t i = result.begin + at;
      const bool repeated = row.existing && claims[static_cast<size_t>(row.existing - firstTarget)] != i;
      if (row.what == state::badKey || repeated || row.what == state::failed) {
        result.firstBad = i;
        result.badValue = row.what == state::failed && !repeated;
        break;
      }
      if (row.what == state::unmatched) ++result.unmatched;
    }
    result.rows = {};
    if (whole) return;
    auto& planned = result.planned;
    std::move(planned.changes.begin(), planned.changes.end(),
              out.changes.begin() + static_cast<std::ptrdiff_t>(offsets[c]));
    std::move(planned.converted.begin(), planned.converted.end(),
              out.converted.begin() + static_cast<std::ptrdiff_t>(offsets[c]));
    planned = {};
  });
  // Chunks follow the source order, so the first chunk with a failing row has the first one.
  for (auto& result : results) {
    if (result.firstBad == SIZE_MAX) continue;
    if (firstRepeatedMiss <= result.firstBad || !result.badValue) return Fail(keyError);
    return Fail(std::move(*result.error));
  }
  if (firstRepeatedMiss != SIZE_MAX) return Fail(keyError);
  for (const auto& result : results) out.unmatched += result.unmatched;
  if (whole) {
    // One chunk: its lists are the table's.
    out.changes = std::move(results[0].planned.changes);
    out.converted = std::move(results[0].planned.converted);
  }
  return Ok();
}

Result<plannedRows> planInserts(const PlanTable& plan, const rowPreparer& prepare,
                                const std::vector<uniqueConstraint>& constraints, const fieldTypes& T,
                                const rowParallelism& parallel) {
  plannedRows out;
  ZARN_TRY(planRows(plan, prepare, nullptr, parallel, out));
  ZARN_TRY(validateInserts(out.changes, domain::Items(plan.Target->Rows), constraints, T, plan.WriteMode == "insert"));
  return out;
}

Result<plannedRows> planUpsert(const PlanTable& plan, const rowPreparer& prepare,
                               const std::vector<uniqueConstraint>& constraints, const std::vector<std::string>& keys,
                               const fieldTypes& T, const nameSet& preserved, const rowParallelism& parallel) {
  auto targets = lookupRows(domain::Items(plan.Target->Rows), keys, T, &parallel);
  if (!targets) return Fail(invalid("目标数据" + targets.error().message()));
  plannedRows out;
  const upsertMatch match{*targets, keys, T, preserved};
  ZARN_TRY(planRows(plan, prepare, &match, parallel, out));
  // The order as positions, so that the changes move instead of being copied.
  ZARN_ASSIGN(const std::vector<size_t> order, upsertOrder(out.changes, *targets, constraints, T));
  size_t kept = 0;
  while (kept < order.size() && order[kept] == kept) ++kept;
  if (kept == order.size()) return out;  // nothing waits for another change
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
  // The passes over a large table share one set of worker threads.
  const size_t rows = std::max(domain::Items(plan.Source.Rows).size(),
                               plan.Target->Rows ? domain::Items(plan.Target->Rows).size() : size_t{0});
  std::optional<rowWorkers> workers;
  if (const size_t threads = rowChunkCount(rows, parallel); threads > 1) workers.emplace(threads);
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
  // Each text grows by its ';', and the statements and the converted values
  // (many small blocks) are freed, in one pass on the workers.
  std::vector<convertedChange>& converted = planned->converted;
  auto& sql = domain::Fill(plan.DataSQL);
  const size_t first = sql.size();
  sql.resize(first + preview->size());
  std::vector<domain::Statement>& statements = *preview;
  const size_t passed = std::max(statements.size(), converted.size());
  // Small chunks taken in turn, so that a worker held up by the machine delays none.
  if (workers) workers->lastPass();
  forEachRowChunk(passed, rowChunkCountShared(passed, parallel), [&](size_t, size_t begin, size_t end) {
    for (size_t i = begin; i < std::min(end, converted.size()); ++i) converted[i] = {};
    for (size_t i = begin; i < std::min(end, statements.size()); ++i) {
      std::string& text = sql[first + i];
      text = std::move(statements[i].SQL);
      text.push_back(';');
      statements[i] = {};
    }
  });
  return Ok();
}

}  // namespace zarn::transfer
