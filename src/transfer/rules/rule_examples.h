#pragma once

// Rule examples: how typical declarations of a set's direction come out under
// the set, grouped by type family.

#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"
#include "domain/records.h"
#include "transfer/rules/rule_trial.h"

namespace zarn::transfer {

struct RuleExampleGroup {
  std::string SourceType;
  std::vector<RuleTrialResult> Examples;
  bool operator==(const RuleExampleGroup&) const = default;
};
ZARN_JSON_RECORD(RuleExampleGroup)

// Two trial results with the same outcome show nothing new.
struct ruleExampleOutcome {
  std::string family;
  typeParts target;
  bool available = false;
  std::string match;
  std::string mappingID;
  std::string basis;
  std::string reason;
  bool operator==(const ruleExampleOutcome&) const = default;
};

Result<std::vector<RuleExampleGroup>> RuleExamples(const domain::RuleSet& set);
std::string ruleExampleFamily(std::string_view declaration, Engine sourceEngine);
ruleExampleOutcome exampleOutcome(std::string_view family, const RuleTrialResult& trial);
// Declarations on both sides of a mapping's condition (or its own source when
// that is specific).
std::vector<std::string> ruleExampleProbes(bool userSet, const domain::RuleMapping& mapping);

}  // namespace zarn::transfer
