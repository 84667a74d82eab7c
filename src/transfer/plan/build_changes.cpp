/*
 * Turns one saved table plan into executable statements or refuses it. Names, schema and engine
 * are checked first, then the openGauss sparse rules; only after that does the kind choose between
 * the data statement builder and the selected structure actions.
 */
#include "transfer/plan/build_changes.h"

#include "domain/identifier.h"
#include "transfer/data/data_statements.h"
#include "transfer/rules/pg_protected.h"
#include "transfer/structure/structure_selection.h"
#include "transfer/types/opengauss_sparse.h"

namespace zarn::transfer {

Result<std::vector<domain::Statement>> BuildChanges(const domain::PlanTable& plan, const domain::PlanConfig& cfg) {
  const auto engine = domain::parseEngine(cfg.TargetEngine);
  if (plan.Name != plan.Source.Name || !domain::validIdentifier(plan.Name) ||
      !domain::validIdentifier(cfg.TargetSchema) || !engine)
    return Fail("同步对象或目标范围无效");
  if (auto s = checkOpenGaussSparsePlan(plan, cfg); !s) return Fail(s.error());
  if (cfg.Kind == "data") {
    // Issues recorded by the planner block the table; two issues A and B are reported as "A。B".
    if (plan.DataIssues && !plan.DataIssues->empty()) {
      std::string joined;
      for (const auto& issue : *plan.DataIssues) joined += (joined.empty() ? "" : "。") + issue;
      return Fail(std::move(joined));
    }
    return buildDataStatements(false, plan, cfg, checkPGProtectedPlan);
  }
  auto actions = SelectedStructureActions(plan, cfg);
  if (!actions) return Fail(actions.error());
  std::vector<domain::Statement> out;
  out.reserve(actions->size());
  for (auto& action : *actions) {
    domain::Statement st;
    st.SQL = std::move(action.SQL);
    // OceanBase commits DDL implicitly, so its structure statements cannot be rolled back as a
    // group.
    st.NonTransactional = *engine == domain::Engine::OceanBase;
    out.push_back(std::move(st));
  }
  return out;
}

}  // namespace zarn::transfer
