#pragma once

// Default mapping and column conversion: the target column of a source column,
// under the rule set, or the issue that stops it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "domain/records.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

struct decimalShape {
  int64_t IntegerDigits = 0;
  int64_t FractionalDigits = 0;
  bool operator==(const decimalShape&) const = default;
};

// What a rule trial learns about one typed-in declaration.
struct RuleTrialResult {
  std::string SourceType;
  std::string TargetType;
  std::string Match;
  std::optional<domain::RuleMapping> Mapping;
  std::string Basis;
  bool Available = false;
  std::string Reason;
  std::optional<decimalShape> SourceShape;
  std::optional<decimalShape> TargetShape;

  // The matched mapping, its target text and the word of its match level.
  void recordMapping(std::string_view target, const domain::RuleMapping& mapping, int level);
  // The final target; "builtin" when no mapping decided it; the decimal shapes.
  void recordTarget(std::string_view target, const fieldType& source, const fieldType& targetField);
  bool operator==(const RuleTrialResult&) const = default;
};

// A refused column: the issue, and the precision record when the refusal is a
// decimal precision issue (listed apart by the planner).
struct columnIssue {
  Error error;
  std::optional<domain::DecimalPrecisionIssue> precision;
};
using columnConversion = std::expected<domain::Column, columnIssue>;

columnConversion convertColumnWithTrial(std::string_view table, Engine sourceEngine, std::string_view sourceMode,
                                        RuleTrialResult* trial, const domain::Column& column,
                                        const domain::PlanConfig& cfg);
columnConversion convertColumn(std::string_view table, Engine sourceEngine, std::string_view sourceMode,
                               const domain::Column& column, const domain::PlanConfig& cfg);
// The built-in target declaration; nothing when there is no default mapping.
std::optional<std::string> defaultMapping(std::string_view declaration, Engine sourceEngine, RuleTrialResult* trial,
                                          const domain::PlanConfig& cfg);
// The reason phrase for a source field without default mapping.
std::string missingDefaultMapping(Engine targetEngine, const fieldType& source);

}  // namespace zarn::transfer
