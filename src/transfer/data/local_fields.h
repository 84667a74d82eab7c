#pragma once

// Target-local catalog fields (object and transaction identifiers and the like)
// whose values only mean something in the database that holds them: which
// columns a same-engine data sync may keep untouched, the confirmation of that
// choice whenever a plan is used, and the comparison of kept values.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "domain/engine.h"
#include "domain/records.h"
#include "domain/wire_value.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

// A catalog-local column whose catalog type the server confirmed.
bool verifiedLocalColumn(const domain::Column& column);
// An encrypted array column on KingbaseES or openGauss.
bool isProtectedPGArray(std::string_view declaredType, domain::Engine engine);

// The columns that may be kept, sorted; empty when nothing may (all or nothing
// per table).
std::vector<std::string> PreservableLocalFields(const std::vector<domain::Column>& sourceColumns,
                                                const std::vector<domain::Column>& targetColumns,
                                                domain::Engine sourceEngine, std::string_view sourceMode,
                                                domain::Engine targetEngine, std::string_view targetMode);
// The columns this plan table may keep under its settings.
std::vector<std::string> localPreservationCandidates(const domain::PlanTable& plan, const domain::PlanConfig& cfg);
// The confirmed kept columns (sorted; empty when the plan keeps nothing), or
// why the plan and its settings disagree.
Result<std::vector<std::string>> preservedLocalFieldsForExecution(const domain::PlanTable& plan,
                                                                  const domain::PlanConfig& cfg);

// The standard JSON text of a null, an integer, a text or a decimal number;
// false for every other value.
bool localWireValue(const domain::WireValue& value, std::string& out);
// Every kept column holds the same local wire form in both rows.
Status verifyPreservedLocalWires(const std::vector<std::string>& columns, const domain::Row& a, const domain::Row& b);

// The execution-time re-check of a plan that keeps local fields: every change
// an update of a matched, unchanged target row that writes no kept, key or
// generated column and whose after-row follows from the row and its writes;
// the changes come back in the order their unique values allow.
Result<std::vector<domain::DataChange>> validatePreservedChanges(
    const std::map<std::string, fieldType, std::less<>>& targetTypes, const domain::PlanTable& plan);

}  // namespace zarn::transfer
