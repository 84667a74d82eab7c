#include "transfer/data/plan_data.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "domain/table_keys.h"
#include "transfer/data/local_fields.h"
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

Result<plannedRows> planInserts(const PlanTable& plan, const rowPreparer& prepare,
                                const std::vector<uniqueConstraint>& constraints, const fieldTypes& T) {
  plannedRows out;
  const auto& rows = domain::Items(plan.Source.Rows);
  out.changes.reserve(rows.size());
  out.converted.reserve(rows.size());
  const nameSet none;
  for (size_t i = 0; i < rows.size(); ++i) {
    ZARN_ASSIGN(preparedRow row, prepare.prepare(rows[i], nullptr, none));
    out.add("#" + std::to_string(i + 1), "insert", {}, std::move(row));
  }
  ZARN_TRY(validateInserts(out.changes, domain::Items(plan.Target->Rows), constraints, T, plan.WriteMode == "insert"));
  return out;
}

Result<plannedRows> planUpsert(const PlanTable& plan, const rowPreparer& prepare,
                               const std::vector<uniqueConstraint>& constraints, const std::vector<std::string>& keys,
                               const fieldTypes& T, const nameSet& preserved) {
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
  for (const auto& source : domain::Items(plan.Source.Rows)) {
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
    if (!key.ok || key.hasNull || repeated) return Fail(invalid("来源数据存在空主键、重复主键或主键值不适合目标字段"));
    if (!existing && !preserved.empty()) {
      ++out.unmatched;
      continue;
    }
    ZARN_ASSIGN(preparedRow row, prepare.prepare(source, existing, preserved));
    if (existing && row.write.empty()) continue;  // already as planned
    if (existing)
      out.add(std::move(key.key), "update", *existing, std::move(row));
    else
      out.add(std::move(key.key), "insert", {}, std::move(row));
  }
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
                const dataPlanRules& rules) {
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
    planned = planUpsert(plan, prepare, constraints, keys, T, preserved);
  } else {
    planned = planInserts(plan, prepare, constraints, T);
  }
  if (!planned) return Fail(planned.error());
  plan.Data = std::move(planned->changes);
  plan.UnmatchedSourceRows = planned->unmatched;

  auto preview = buildDataStatements(true, plan, cfg, rules.checkProtected, &planned->converted);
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
