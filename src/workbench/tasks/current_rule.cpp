/*
 * Looks a rule set up again by id when a task needs it and hands back the current copy, or an
 * error if that copy no longer equals the one in the request.
 */
#include "workbench/tasks/current_rule.h"

#include "transfer/rules/rules_catalog.h"
#include "workbench/service_impl.h"

namespace zarn::workbench {

std::pair<domain::RuleSet, bool> lookupRule(ServiceImpl& server, std::string_view owner, std::string_view id,
                                            bool builtIn) {
  // Saved sets are looked up per owner; the built-in ones below are matched by id alone.
  if (!builtIn) return server.store().rule(owner, id);
  // The sets the workspace lists, so that a reviewed built-in set is the one found.
  auto sets = server.builtInRuleSets ? server.builtInRuleSets() : transfer::BuiltInRuleSets();
  for (auto& set : sets) {
    if (set.ID == id) return {std::move(set), true};
  }
  return {domain::RuleSet{}, false};
}

Result<std::optional<domain::RuleSet>> currentRule(ServiceImpl& server, std::string_view owner,
                                                   const std::optional<domain::RuleSet>& requested) {
  if (!requested) return std::optional<domain::RuleSet>();
  auto [found, ok] = lookupRule(server, owner, requested->ID, requested->BuiltIn);
  // The whole value is compared, so an edit that kept the id is refused just like a deleted set.
  if (!ok || !(found == *requested)) return Fail(Error("规则集已变化或不可用，请重新选择后比对。"));
  return std::optional<domain::RuleSet>(std::move(found));
}

}  // namespace zarn::workbench
