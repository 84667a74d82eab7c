#pragma once

// The learning baseline: for sample pairs of a source and a target declaration,
// whether the default conversion already gives the target, and if not whether
// a learned mapping would.

#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "domain/records.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

struct LearningTypePair {
  std::string SourceType;
  std::string TargetType;
  bool operator==(const LearningTypePair&) const = default;
};

struct LearningBaselineInput {
  std::string SourceEngine;
  std::string TargetEngine;
  std::string SourceMode;
  std::string TargetMode;
  std::string SourceVersion;
  std::string TargetVersion;
  std::vector<LearningTypePair> Pairs;
};

struct LearningTypeAssessment : LearningTypePair {
  bool Covered = false;
  std::string DefaultTarget;
  std::string SourceKey;
  std::string TargetKey;
  std::string Issue;
  bool operator==(const LearningTypeAssessment&) const = default;
};

ZARN_JSON_RECORD(LearningTypePair)
ZARN_JSON_RECORD(LearningBaselineInput)
ZARN_JSON_RECORD(LearningTypeAssessment)

// One assessment per pair, in order; never fails.
std::vector<LearningTypeAssessment> AssessLearningBaseline(Engine sourceEngine, Engine targetEngine,
                                                           std::string_view sourceMode, std::string_view targetMode,
                                                           std::string_view sourceVersion,
                                                           std::string_view targetVersion,
                                                           const std::vector<LearningTypePair>& pairs);
// The mode without surrounding blanks and without trailing mode words.
std::string learningCompatibilityMode(std::string_view mode);

// What one pair is assessed under.
struct learningContext {
  Engine sourceEngine = Engine::OceanBase;
  Engine targetEngine = Engine::OceanBase;
  std::string sourceMode;
  domain::PlanConfig source;  // the source engine as a target: classifies source declarations
  domain::PlanConfig target;
};
// Why a learned mapping from the pair's source to this target would not work; empty when it would.
std::string learningOverrideIssue(std::string_view sourceType, std::string_view targetType,
                                  const learningContext& context);
bool learningNumericRangeFits(const fieldType& source, const fieldType& target);

}  // namespace zarn::transfer
