/*
 * Decides which catalog-typed columns a data upsert between two databases of the same
 * PostgreSQL-family engine may leave untouched in the target, and checks that a plan still honours
 * that choice. Candidates are computed from the table definitions and settings, and the execution
 * check computes them again and compares them with the list stored in the plan. The row check then
 * relies on that stored list: it indexes both sides by primary key, rebuilds the expected result
 * of every update and compares it with the planned one. No state is kept between calls, and a
 * doubt about one column or row rejects the whole table.
 */
#include "transfer/data/local_fields.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/text.h"
#include "domain/identifier.h"
#include "domain/pg_protected.h"
#include "domain/table_keys.h"
#include "transfer/data/row_keys.h"
#include "transfer/types/pg_catalog_references.h"
#include "transfer/types/pg_manual_fields.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

namespace {

// Entries must be lowercase and without schema, because the lookup lowercases the declared name
// and strips "pg_catalog." first.
constexpr std::array<std::string_view, 10> kLocalTypes = {
    "tid", "xid", "cid", "oid", "bfile", "xid32", "oidvector", "refcursor", "txid_snapshot", "oidvector_extend"};

std::string lowered(std::string_view s) { return text::ToLowerASCII(s); }

bool encrypted(const domain::Column& column, Engine engine) {
  return domain::PGProtectedScalarType(column.Type) || isProtectedPGArray(column.Type, engine);
}

// The match is case-sensitive, and the pointer is valid only as long as the caller's vector is
// unchanged.
const domain::Column* columnNamed(const std::vector<domain::Column>& columns, std::string_view name) {
  for (const auto& c : columns) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

}  // namespace

// The declared type and the recorded PGLocalType must agree. A declared "pg_catalog.OID" is
// reduced to "oid" and needs "pg_catalog.oid"; a one-dimensional array of it needs
// "pg_catalog._oid". Keys, generated and identity columns, and types with parameters, a suffix or
// more than one dimension are refused.
bool verifiedLocalColumn(const domain::Column& column) {
  if (column.PrimaryKey || column.Generated || !column.Identity.empty() || column.PGType ||
      !domain::validIdentifier(column.Name))
    return false;
  const typeParts parts = parseType(column.Type);
  if (!parts.parameters.empty() || !parts.suffix.empty() || parts.dimensions > 1) return false;
  std::string name = parts.name;
  if (name.size() >= 11 && lowered(std::string_view(name).substr(0, 11)) == "pg_catalog.") name.erase(0, 11);
  name = lowered(name);
  if (std::find(kLocalTypes.begin(), kLocalTypes.end(), name) == kLocalTypes.end()) return false;
  const std::string expected = "pg_catalog." + std::string(parts.dimensions == 1 ? "_" : "") + name;
  return column.PGLocalType == expected;
}

// Scalars yield false here, so callers that must also catch encrypted scalars need the separate
// scalar test.
bool isProtectedPGArray(std::string_view declaredType, Engine engine) {
  if (!domain::pgFamily(engine)) return false;
  const typeParts parts = effectiveParts(declaredType, engine);
  if (parts.dimensions < 1) return false;
  return parts.name == "BYTEAWITHOUTORDERCOL" || parts.name == "BYTEAWITHOUTORDERWITHEQUALCOL";
}

std::vector<std::string> PreservableLocalFields(const std::vector<domain::Column>& sourceColumns,
                                                const std::vector<domain::Column>& targetColumns, Engine sourceEngine,
                                                std::string_view sourceMode, Engine targetEngine,
                                                std::string_view targetMode) {
  if (sourceEngine != targetEngine || !domain::pgFamily(targetEngine) ||
      !pgCatalogReferenceModesMatch(sourceMode, targetMode))
    return {};
  // One encrypted column on either side empties the result for the table, even if it is not a
  // candidate itself.
  for (const auto& t : targetColumns) {
    if (encrypted(t, targetEngine)) return {};
  }
  std::vector<std::string> names;
  for (const auto& s : sourceColumns) {
    if (encrypted(s, sourceEngine)) return {};
    const domain::Column* t = columnNamed(targetColumns, s.Name);
    const bool sourceManual = pgManualColumnIssue(sourceEngine, "", s).has_value();
    const bool targetManual = t && pgManualColumnIssue(targetEngine, "", *t).has_value();
    // A column that neither side reports as an issue is synchronised normally and does not affect
    // the result.
    if (!sourceManual && !targetManual) continue;
    // Past this point the column needs manual care on at least one side, so both sides must report
    // it, pass verification and share one catalog type. Returning a partial list instead would
    // leave such a column unhandled.
    if (!t || !sourceManual || !targetManual || !verifiedLocalColumn(s) || !verifiedLocalColumn(*t) ||
        s.PGLocalType != t->PGLocalType)
      return {};
    names.push_back(s.Name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> localPreservationCandidates(const domain::PlanTable& plan, const domain::PlanConfig& cfg) {
  if (cfg.Kind != "data" || !plan.Target || plan.Target->Kind != "table" || plan.WriteMode != "upsert") return {};
  auto allowed = cfg.AllowPreservingFields.find(plan.Name);
  if (allowed == cfg.AllowPreservingFields.end() || !allowed->second) return {};
  if (!domain::PGProtectedBaseline(cfg.SourceEngine, cfg.SourceMode, cfg.SourceVersion) ||
      !domain::PGProtectedBaseline(cfg.TargetEngine, cfg.TargetMode, cfg.TargetVersion))
    return {};
  const auto sourceEngine = domain::parseEngine(cfg.SourceEngine);
  const auto targetEngine = domain::parseEngine(cfg.TargetEngine);
  if (!sourceEngine || !targetEngine) return {};
  const std::vector<std::string> targetKey = primaryColumnNames(*plan.Target);
  // Rows are paired by primary key, so both sides need the same key columns in the same order.
  if (targetKey.empty() || targetKey != primaryColumnNames(plan.Source)) return {};
  std::vector<std::string> names =
      PreservableLocalFields(domain::Items(plan.Source.Columns), domain::Items(plan.Target->Columns), *sourceEngine,
                             cfg.SourceMode, *targetEngine, cfg.TargetMode);
  // A kept column may not be part of the key, since the key is what matches the rows.
  for (const auto& n : names) {
    if (std::find(targetKey.begin(), targetKey.end(), n) != targetKey.end()) return {};
  }
  return names;
}

Result<std::vector<std::string>> preservedLocalFieldsForExecution(const domain::PlanTable& plan,
                                                                  const domain::PlanConfig& cfg) {
  auto chosen = cfg.PreserveLocalFields.find(plan.Name);
  if (chosen != cfg.PreserveLocalFields.end() && chosen->second) {
    // Recomputing catches definitions or settings that changed after the plan was made. The lists
    // are compared in order, which works because candidates come sorted. A missing write mode
    // counts as upsert.
    std::vector<std::string> candidates = localPreservationCandidates(plan, cfg);
    std::string mode;
    if (cfg.WriteModes) {
      auto it = cfg.WriteModes->find(plan.Name);
      if (it != cfg.WriteModes->end()) mode = it->second;
    }
    if (candidates.empty() || candidates != plan.PreservedFields || plan.NonTransactional ||
        !(mode.empty() || mode == "upsert"))
      return Fail("当前目标不能保留本地字段，请重新比对", ErrorKind::Invalid);
    return candidates;
  }
  // Without the confirmation, a plan that names kept fields or counts skipped source rows is
  // refused rather than run as an ordinary one.
  if (!plan.PreservedFields.empty() || plan.UnmatchedSourceRows > 0)
    return Fail("计划缺少保留目标本地字段的确认，请重新比对", ErrorKind::Invalid);
  return std::vector<std::string>{};
}

bool localWireValue(const domain::WireValue& value, std::string& out) {
  using K = domain::WireValue::Kind;
  switch (value.kind()) {
    case K::Null:
    case K::Int:
    case K::Text:
    case K::Number:
      out.clear();
      return value.AppendJSON(out);
    default: return false;
  }
}

// A column missing from either row fails, as does a value without a local wire form; the
// comparison is on the JSON text.
Status verifyPreservedLocalWires(const std::vector<std::string>& columns, const domain::Row& a, const domain::Row& b) {
  for (const auto& c : columns) {
    auto x = a.find(c);
    auto y = b.find(c);
    std::string wx, wy;
    if (x == a.end() || y == b.end() || !localWireValue(x->second, wx) || !localWireValue(y->second, wy) || wx != wy)
      return Fail("无法核验目标本地字段 " + c + " 保持原值", ErrorKind::Invalid);
  }
  return Ok();
}

Result<std::vector<domain::DataChange>> validatePreservedChanges(const fieldTypes& types,
                                                                 const domain::PlanTable& plan) {
  if (!plan.Source.Rows || !plan.Target || !plan.Target->Rows)
    return Fail("保留目标本地字段需要完整比对来源和目标数据", ErrorKind::Invalid);
  const std::vector<std::string> keys = primaryColumnNames(*plan.Target);
  ZARN_ASSIGN(const rowIndex targets, lookupRows(*plan.Target->Rows, keys, types));
  ZARN_ASSIGN(const rowIndex sources, lookupRows(*plan.Source.Rows, keys, types));
  // Source rows without a target row are skipped, not inserted, so their number must still equal
  // the planned one: source keys 1, 2, 3 against target keys 1, 2 give 1.
  int64_t unmatched = 0;
  for (const auto& [key, row] : sources) unmatched += targets.contains(key) ? 0 : 1;
  if (unmatched != plan.UnmatchedSourceRows) return Fail("跳过的来源行已经变化，请重新比对", ErrorKind::Invalid);
  const std::vector<std::string>& kept = plan.PreservedFields;
  // Comparing a row with itself checks that every kept column is present and has a comparable
  // form, also in rows that no change touches.
  for (const auto& row : *plan.Target->Rows) ZARN_TRY(verifyPreservedLocalWires(kept, row, row));

  std::set<std::string, std::less<>> readOnly(kept.begin(), kept.end());
  readOnly.insert(keys.begin(), keys.end());
  std::vector<std::string> generatedNonKey;
  for (const auto& column : domain::Items(plan.Target->Columns)) {
    if (!column.Generated) continue;
    readOnly.insert(column.Name);
    if (!column.PrimaryKey) generatedNonKey.push_back(column.Name);
  }
  const auto& changes = domain::Items(plan.Data);
  std::set<std::string, std::less<>> seen;
  for (const auto& change : changes) {
    const auto current = targets.find(change.Key);
    // The missing-row test must precede the hash, which dereferences the iterator. A repeated key
    // is refused, and a Before that differs from the current row means the plan is stale.
    if (change.Status != "update" || !sources.contains(change.Key) || current == targets.end() ||
        change.Before.empty() || !seen.insert(change.Key).second ||
        hashJSON(*current->second) != hashJSON(change.Before))
      return Fail("保留目标本地字段仅允许更新主键已匹配的已有行", ErrorKind::Invalid);
    const domain::Row none;
    const domain::Row& after = change.After ? *change.After : none;
    ZARN_TRY(verifyPreservedLocalWires(kept, *current->second, after));
    domain::Row expected = *current->second;
    // Generated non-key columns are dropped because their new values are not known from the
    // writes, so After must omit them too. With a current row id=1, a=2, g=3 where g is generated,
    // writing a=5 must give After id=1, a=5.
    for (const auto& g : generatedNonKey) expected.erase(g);
    if (change.Write)
      for (const auto& cell : *change.Write) {
        if (readOnly.contains(cell.first))
          return Fail("同步计划试图写入只读字段 " + cell.first + "，请重新比对", ErrorKind::Invalid);
        expected.insert_or_assign(cell.first, cell.second);
      }
    if (hashJSON(expected) != hashJSON(after))
      return Fail("更新计划的目标读回值与实际字段变更不一致", ErrorKind::Invalid);
  }
  // Ordering comes last, when every change is known to be an update of an existing row with a
  // consistent After.
  ZARN_ASSIGN(const std::vector<uniqueConstraint> constraints, constraintsFor(types, *plan.Target));
  return validateAndOrderUpsert(changes, targets, constraints, types);
}

}  // namespace zarn::transfer
