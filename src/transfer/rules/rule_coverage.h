#pragma once

// Rule coverage: the stored evidence of measured conversions, decoded and
// turned into the coverage of each built-in rule set.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"
#include "domain/records.h"

namespace zarn::transfer {

struct ruleCoverageTargetEvidence {
  std::string Engine;
  std::string Status;
  std::string TargetType;
  std::string Reason;
  bool operator==(const ruleCoverageTargetEvidence&) const = default;
};

struct ruleCoverageSourceEvidence {
  std::string SourceEngine;
  std::string SourceType;
  std::string SourceStatus;
  std::string CatalogSchema;
  std::string CatalogName;
  std::string SourceReason;
  std::vector<ruleCoverageTargetEvidence> Targets;
  bool operator==(const ruleCoverageSourceEvidence&) const = default;
};

struct ruleCoverageData {
  std::string EvidenceVersion;
  std::vector<ruleCoverageSourceEvidence> Entries;
};

struct RuleCoverageEntry {
  std::string ID;
  std::string SourceType;
  std::string SourceStatus;
  std::string CatalogSchema;
  std::string CatalogName;
  std::string Status;
  std::string TargetType;
  std::string Reason;
  std::optional<domain::RuleMapping> AddMapping;
  bool operator==(const RuleCoverageEntry&) const = default;
};

struct RuleCoverage {
  std::string EvidenceVersion;
  std::string SourceEngine;
  std::string TargetEngine;
  std::vector<RuleCoverageEntry> Entries;
  std::vector<domain::RuleMapping> Recommendations;
  std::vector<std::string> CommonTypes;
  bool operator==(const RuleCoverage&) const = default;
};

ZARN_JSON_RECORD(ruleCoverageTargetEvidence)
ZARN_JSON_RECORD(ruleCoverageSourceEvidence)
ZARN_JSON_RECORD(ruleCoverageData)
ZARN_JSON_RECORD(RuleCoverageEntry)
ZARN_JSON_RECORD(RuleCoverage)

// The evidence document stored in the program.
std::string_view ruleCoverageEvidenceDocument();

// Source statuses that take no part in families, recommendations or examples.
bool coverageSourceExcluded(std::string_view sourceStatus);
bool validRuleCoverageStatus(std::string_view status);

Result<ruleCoverageData> decodeRuleCoverageEvidence(std::string_view document);
Result<std::map<std::string, RuleCoverage>> loadRuleCoverage(std::string_view document);

// The coverage of one built-in set; loaded once per process, every call a deep copy.
struct builtInCoverage {
  RuleCoverage coverage;
  bool found = false;
  std::optional<Error> error;
};
builtInCoverage BuiltInRuleCoverage(std::string_view ruleSetID);

// The entry id: the first 16 bytes of the SHA-256 of the row key, in hex.
std::string coverageEntryID(std::string_view setID, std::string_view schema, std::string_view name,
                            std::string_view sourceType);
std::optional<domain::RuleMapping> coverageAddMapping(const RuleCoverageEntry& entry, const domain::RuleSet& set);

}  // namespace zarn::transfer
