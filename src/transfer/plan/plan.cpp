/*
 * Builds table plans by pairing each selected source table with the target table of the same name.
 * makePlan checks the request, copies the source's engine details into the configuration, then per
 * table fills Source, Target and Desired and hands the plan to the data or the structure planner.
 * The public overloads differ only in which inputs may be moved from. Request errors end the whole
 * run, while a table's own problems are stored in its plan and planning goes on with the next
 * table.
 */
#include "transfer/plan/plan.h"

#include <map>
#include <string>
#include <utility>

#include "domain/identifier.h"
#include "transfer/data/plan_data.h"
#include "transfer/rules/pg_protected.h"
#include "transfer/rules/plan_mapping.h"
#include "transfer/rules/plan_rules.h"
#include "transfer/rules/rule_common_types.h"
#include "transfer/structure/sequence_defaults.h"
#include "transfer/structure/structure_plan.h"
#include "transfer/structure/structure_selection.h"
#include "transfer/types/pg_type_dependencies.h"

namespace zarn::transfer {
namespace {

using domain::PlanConfig;
using domain::PlanTable;
using domain::Snapshot;

Status checkRequest(const Snapshot& snapshot, const PlanConfig& cfg) {
  if (!supportedEngine(snapshot.Engine) || !supportedEngine(cfg.TargetEngine) ||
      !domain::validIdentifier(cfg.TargetSchema))
    return Fail("同步目标或来源类型无效");
  if (cfg.Kind != "structure" && cfg.Kind != "data") return Fail("同步类型无效");
  // Structure sync refuses only entries set to true; a table listed with false passes.
  if (cfg.Kind == "structure")
    for (const auto& [table, keep] : cfg.PreserveLocalFields)
      if (keep) return Fail("保留目标本地字段仅适用于数据同步");
  // An absent rule set becomes a null pointer and is skipped. One that is present must match both
  // ends of the conversion, since its mappings are written for a single direction.
  for (const auto* rules : {cfg.Rule ? &*cfg.Rule : nullptr, cfg.BuiltIn ? &*cfg.BuiltIn : nullptr})
    if (rules && (rules->SourceEngine != snapshot.Engine || rules->TargetEngine != cfg.TargetEngine))
      return Fail("字段类型规则的转换方向与来源或目标不匹配");
  // An empty package kind sets no limit on the kind of sync.
  if (!snapshot.PackageKind.empty() && snapshot.PackageKind != cfg.Kind) return Fail("版本包类型与当前同步方式不一致");
  return Ok();
}

// Converts the desired columns for the target engine; failures become the
// table's structure issues and leave the captured column in place.
void convertColumns(PlanTable& plan, const Snapshot& snapshot, Engine sourceEngine, const PlanConfig& cfg) {
  // Describes the source's engine and mode in the form of a target configuration, so that the
  // dependency lookup gets both sides in the same shape.
  PlanConfig own;
  own.TargetEngine = snapshot.Engine;
  own.TargetMode = snapshot.SourceMode;
  for (auto& column : domain::Fill(plan.Desired.Columns)) {
    // A dependency column matched against the existing target is taken over as found. It has to be
    // tried before convertColumn, which refuses any column that still carries a PGType.
    if (auto [existing, found] = existingPGDependencyColumn(column, plan.Target, own, cfg); found) {
      column = std::move(existing);
      continue;
    }
    auto converted = convertColumn(plan.Name, sourceEngine, snapshot.SourceMode, column, cfg);
    if (converted) {
      column = std::move(*converted);
      continue;
    }
    const std::string reason = converted.error().error.message();
    domain::Fill(plan.StructureIssues).push_back(reason);
    // The reason is already in the structure issues; these lists add the details. The second list
    // leaves out dependency and identity columns, because convertColumn refuses those before it
    // looks at any rule, so a type rule could not help them.
    if (converted.error().precision) {
      plan.PrecisionIssues.push_back(std::move(*converted.error().precision));
    } else if (!column.PGType && column.Identity.empty() && !commonRuleTypeName(column.Type, "").empty()) {
      plan.TypeConversionIssues.push_back({plan.Name, column.Name, column.Type, cfg.TargetEngine, reason});
    }
  }
}

// The target type of a user rule for one column, for the value gate.
std::optional<std::string> userRuleTarget(std::string_view declaration, std::string_view table, std::string_view column,
                                          const PlanConfig& cfg) {
  // Built-in rule sets and matches without a target count as no user rule, so the gate gets a type
  // only when a user's own rule decided it.
  if (!cfg.Rule || cfg.Rule->BuiltIn) return std::nullopt;
  auto match = matchedRuleMapping(declaration, table, column, &*cfg.Rule);
  if (!match || match->level <= kNoMatch || match->target.empty()) return std::nullopt;
  return std::move(match->target);
}

// `taken`, when given, is the snapshot's own table list, whose planned tables'
// rows move into the plans; `takenTargets`, when given, is `targets` itself,
// each of which moves into the last plan against it.
Result<std::vector<PlanTable>> makePlan(const std::vector<domain::DbTable>& targets, const Snapshot& snapshot,
                                        const PlanConfig& request, std::vector<domain::SnapshotTable>* taken,
                                        std::vector<domain::DbTable>* takenTargets) {
  ZARN_TRY(checkRequest(snapshot, request));
  // Works on a copy whose source fields come from the snapshot, whatever the request held. The
  // encrypted column checks read engine, mode and version from here.
  PlanConfig cfg = request;
  cfg.SourceEngine = snapshot.Engine;
  cfg.SourceMode = snapshot.SourceMode;
  cfg.SourceVersion = snapshot.SourceVersion;
  // The dereference relies on checkRequest having accepted the engine name above.
  const Engine sourceEngine = *domain::parseEngine(snapshot.Engine);
  const bool structure = cfg.Kind == "structure";
  const dataPlanRules dataRules{checkPGProtectedPlan, userRuleTarget};

  // Of two target tables with one name the later is the one planned against.
  std::map<std::string, const domain::DbTable*, std::less<>> byName;
  for (const auto& t : targets) byName[t.Name] = &t;

  const auto& sources = domain::Items(snapshot.Tables);
  // Structure sync takes every kind of object marked for structure; data sync takes only real
  // tables, so a view marked for data is passed over.
  auto planned = [&](const domain::SnapshotTable& source) {
    return structure ? source.IncludeStructure : (source.Kind == "table" && source.IncludeData);
  };
  // Refused before any rows move.
  for (const auto& source : sources)
    if (planned(source) && !domain::validIdentifier(source.Name)) return Fail("来源含无效表名");
  // The last source table planned against each target, which may take it.
  std::map<const domain::DbTable*, size_t> lastUse;
  // Source names may repeat. If entries 2 and 5 share a name, entry 5 is stored here, so plan 2
  // copies the target and plan 5 may move it.
  if (takenTargets)
    for (size_t i = 0; i < sources.size(); ++i)
      if (auto t = byName.find(sources[i].Name); t != byName.end() && planned(sources[i])) lastUse[t->second] = i;

  std::vector<PlanTable> plans;
  for (size_t i = 0; i < sources.size(); ++i) {
    const auto& source = sources[i];
    if (!planned(source)) continue;

    PlanTable plan = domain::NewPlanTable(source.Name);
    // In the moving overloads `source` is the same object as (*taken)[i]. Its rows are lifted out
    // first, so the table copy below is made with an empty row list, and are then put back into
    // the plan.
    if (taken) {
      // A large table's rows cost as much to copy as a good part of planning them.
      domain::List<domain::Row> rows = std::exchange((*taken)[i].Rows, std::vector<domain::Row>{});
      plan.Source = source;
      plan.Source.Rows = std::move(rows);
    } else {
      plan.Source = source;
    }
    if (auto t = byName.find(source.Name); t != byName.end()) {
      // Moving before the last use would leave a later plan with an emptied target. The pointer
      // difference gives the right index because takenTargets and targets are the same vector.
      if (takenTargets && lastUse[t->second] == i) {
        plan.Target = std::move((*takenTargets)[static_cast<size_t>(t->second - targets.data())]);
      } else {
        plan.Target = *t->second;
      }
    }
    plan.Desired.Name = source.Name;
    plan.Desired.Comment = source.Comment;
    plan.Desired.Kind = source.Kind;
    plan.Desired.Definition = source.Definition;
    plan.Desired.Columns = source.Columns;
    plan.Desired.Indexes = source.Indexes;
    plan.Desired.ForeignKeys = source.ForeignKeys;
    // The desired table gets a present but empty row list; the rows to sync stay in Source.
    plan.Desired.Rows.emplace();
    // Keys that point inside the source schema follow the move. With source schema app and target
    // schema app_copy, a reference to app becomes app_copy, while one to shared stays as it is.
    if (!snapshot.Schema.empty())
      for (auto& key : plan.Desired.ForeignKeys)
        if (key.ReferencedSchema == snapshot.Schema) key.ReferencedSchema = cfg.TargetSchema;

    if (!structure) {
      // A failure replaces the whole issue list with its one message, and BuildChanges later
      // refuses the table because of it.
      if (auto s = planData(plan, snapshot.Engine, snapshot.SourceMode, cfg, dataRules); !s)
        domain::Fill(plan.DataIssues) = {s.error().message()};
    } else {
      // Columns are converted only between different engines. Any issue skips the structure
      // planner, since a failed column still holds its source type and would be compared as if it
      // were a target type.
      if (snapshot.Engine != cfg.TargetEngine) convertColumns(plan, snapshot, sourceEngine, cfg);
      if (domain::Items(plan.StructureIssues).empty()) planStructure(plan, cfg);
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

}  // namespace

Result<std::vector<PlanTable>> MakePlan(const std::vector<domain::DbTable>& targets, const Snapshot& snapshot,
                                        const PlanConfig& request) {
  return makePlan(targets, snapshot, request, nullptr, nullptr);
}

Result<std::vector<PlanTable>> MakePlan(const std::vector<domain::DbTable>& targets, Snapshot&& snapshot,
                                        const PlanConfig& request) {
  return makePlan(targets, snapshot, request, snapshot.Tables ? &*snapshot.Tables : nullptr, nullptr);
}

Result<std::vector<PlanTable>> MakePlan(std::vector<domain::DbTable>&& targets, Snapshot&& snapshot,
                                        const PlanConfig& request) {
  // `targets` is a named parameter and so binds as a const reference, while its address gives
  // makePlan the right to move from it.
  return makePlan(targets, snapshot, request, snapshot.Tables ? &*snapshot.Tables : nullptr, &targets);
}

structurePlanner verificationPlanner() {
  structurePlanner p;
  p.columnsEqual = columnsEqual;
  p.newStructureColumnsEqual = newStructureColumnsEqual;
  // Uses the same action selection as BuildChanges, so the read-back expects just what the
  // selected actions were meant to produce, including the objects that should be gone.
  p.selected = [](const PlanTable& plan, const PlanConfig& cfg) -> Result<selectedStructure> {
    ZARN_ASSIGN(auto actions, SelectedStructureActions(plan, cfg));
    expectedStructure e = selectedStructureMetadata(actions, plan);
    return selectedStructure{std::move(e.table), std::move(e.absent)};
  };
  return p;
}

}  // namespace zarn::transfer
