#pragma once

// The built-in rule set of an id, and small coverage rows, for the rules suites.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "transfer/rules/rule_coverage.h"
#include "transfer/rules/rules_catalog.h"

namespace zarn::transfer {

inline domain::RuleSet builtInSet(std::string_view id) {
  for (auto& s : BuiltInRuleSets())
    if (s.ID == id) return s;
  ADD_FAILURE() << "no built-in set " << id;
  return {};
}

inline RuleCoverageEntry coverageRow(std::string type, std::string status, std::string target = "",
                                     std::string schema = "", std::string sourceStatus = "declared") {
  RuleCoverageEntry e;
  e.ID = "0123456789abcdef0123456789abcdef";
  e.SourceType = std::move(type);
  e.SourceStatus = std::move(sourceStatus);
  e.CatalogSchema = std::move(schema);
  e.Status = std::move(status);
  e.TargetType = std::move(target);
  return e;
}

}  // namespace zarn::transfer
