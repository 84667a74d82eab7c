#pragma once

// The rule trial: what a rule set makes of one typed-in declaration, without a
// database, by the same column conversion a plan runs.

#include <string>
#include <string_view>

#include "base/json_fields.h"
#include "domain/records.h"
#include "transfer/rules/plan_mapping.h"

namespace zarn::transfer {

ZARN_JSON_RECORD(decimalShape)
ZARN_JSON_RECORD(RuleTrialResult)

// Never fails: every problem ends up in Reason.
RuleTrialResult TrialRuleType(std::string_view declaration, const domain::RuleSet& rules);
// The declaration actually converted (OceanBase ZEROFILL made explicitly unsigned).
std::string trialSourceDeclaration(std::string_view declaration, Engine sourceEngine);
// A conversion issue about the synthetic column, worded for a type.
std::string trialFailureReason(std::string_view issue, std::string_view declaration);

// The two sides' compatibility modes of a set: its Mode cut at the arrow, an
// empty side taking the engine table's mode.
struct ruleSetModes {
  std::string source;
  std::string target;
};
ruleSetModes trialModes(const domain::RuleSet& rules);
// The plan settings of the set's target side: engine, mode after the arrow, version.
domain::PlanConfig ruleTargetSettings(const domain::RuleSet& rules);

}  // namespace zarn::transfer
