/*
 * Recognises KingbaseES columns whose default takes the next value of a sequence they own, names
 * the new sequence for such a column, and compares columns with this in mind.
 * kingbaseOwnedSequence is the test the plan check and both comparisons rest on.
 */
#include "transfer/structure/sequence_defaults.h"

#include <re2/re2.h>

#include "base/crypto.h"
#include "base/text.h"
#include "domain/engine.h"
#include "transfer/structure/structure_plan.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {
namespace {

const RE2& nextvalDefault() {
  // Matches the whole default, so nextval inside a larger expression is refused.
  static const RE2 pattern(R"re((?i)^(?:pg_catalog\.)?nextval\(\s*'([^']|'')+'\s*::\s*(?:pg_catalog\.)?regclass\s*\)$)re");
  return pattern;
}

}  // namespace

bool kingbaseOwnedSequence(const domain::Column& column, const domain::PlanConfig& cfg) {
  if (cfg.SourceEngine != domain::kKingbaseES || cfg.TargetEngine != domain::kKingbaseES) return false;
  if (!column.OwnedSequence || !column.DefaultValue) return false;
  if (column.Generated || !column.Identity.empty() || column.PGType) return false;
  const fieldType field = classifyTarget(column.Type, cfg);
  // Only plain integers qualify: no array, parameters or suffix.
  if (field.kind != fieldKind::integer || field.kingbaseNative || field.parts.dimensions != 0 ||
      !field.parts.parameters.empty() || !field.parts.suffix.empty())
    return false;
  const std::string_view value = text::TrimSpace(*column.DefaultValue);
  return RE2::FullMatch(re2::StringPiece(value.data(), value.size()), nextvalDefault());
}

std::string ownedSequenceName(std::string_view table, std::string_view column) {
  std::string input;
  input.reserve(table.size() + 1 + column.size());
  input.append(table);
  // The zero byte keeps "ab" with "c" apart from "a" with "bc". Changing this input changes every
  // generated name.
  input.push_back('\0');
  input.append(column);
  return "zarn_seq_" + crypto::SHA256Hex(input).substr(0, 32);
}

bool UsesNewOwnedSequences(const domain::PlanTable& plan, const domain::PlanConfig& cfg) {
  // An existing target table rules out new sequences.
  if (cfg.Kind != "structure" || plan.Target || plan.Desired.Kind != "table") return false;
  for (const auto& column : domain::Items(plan.Desired.Columns))
    if (kingbaseOwnedSequence(column, cfg)) return true;
  return false;
}

bool structureColumnsEqual(const domain::Column& a, const domain::Column& b, const domain::PlanConfig& cfg) {
  if (kingbaseOwnedSequence(a, cfg) && kingbaseOwnedSequence(b, cfg)) {
    // Sequence names may differ between the sides, so both defaults are cleared on copies before
    // comparing.
    domain::Column left = a, right = b;
    left.DefaultValue.reset();
    right.DefaultValue.reset();
    return columnsEqual(left, right, cfg);
  }
  return columnsEqual(a, b, cfg);
}

bool newStructureColumnsEqual(const domain::Column& a, const domain::Column& b, const domain::PlanConfig& cfg) {
  // One-directional: an owned sequence in a must be matched in b, while the reverse falls through
  // to the ordinary comparison.
  if (kingbaseOwnedSequence(a, cfg) && !kingbaseOwnedSequence(b, cfg)) return false;
  return structureColumnsEqual(a, b, cfg);
}

}  // namespace zarn::transfer
