#pragma once

// Read-back verification of a written table against its plan, and the table
// fingerprint that proves a table unchanged between two reads.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "domain/records.h"
#include "transfer/data/row_keys.h"
#include "transfer/types/value_types.h"
#include "domain/wire_value.h"

namespace zarn::transfer {

// The digest of a table's structure and rows, independent of the order of its
// rows, indexes and foreign keys. Never fails.
std::string Fingerprint(const domain::DbTable& table);

// Whether an expected column (first) and an actual one are the same definition
// on the target under the settings.
using columnComparator =
    std::function<bool(const domain::Column&, const domain::Column&, const domain::PlanConfig&)>;

// How a table that existed before a structure write must look after the chosen
// actions, and the columns that must not be there.
struct selectedStructure {
  domain::DbTable expected;
  std::set<std::string> absent;
};

// The structure planner's answers that the check relies on: its column
// comparators and, for a structure plan of an existing table, the chosen
// actions turned into the expected table.
struct structurePlanner {
  columnComparator columnsEqual;               // tables that existed before the write
  columnComparator newStructureColumnsEqual;  // tables the plan created
  std::function<Result<selectedStructure>(const domain::PlanTable&, const domain::PlanConfig&)> selected;
};

// Whether the table as read back is what the plan promised. The actual table's
// rows must be present for data plans.
Status VerifyTable(const domain::PlanTable& plan, const domain::PlanConfig& cfg, const domain::DbTable& actual,
                   const structurePlanner& planner);

// Key, columns, indexes, foreign keys and view text of the expected table
// found in the actual one.
Status verifyMetadata(const columnComparator& columnsMatch, const domain::DbTable& expected,
                      const domain::DbTable& actual, const domain::PlanConfig& cfg);

// The rows read back against the target rows as read before the write and the
// plan's changes.
Status verifyDataRows(const std::vector<domain::Row>& actualRows, const domain::PlanTable& plan,
                      const domain::PlanConfig& cfg);

// Every column of the expected row has the same verification value in the actual row.
bool rowMatches(const domain::Row& expected, const domain::Row* actual, const fieldTypes& fields);

// A multiset match of rows without a usable key; expected rows may carry
// different column sets.
Status verifyUnkeyedRows(const std::vector<domain::Row>& expected, const std::vector<domain::Row>& actual,
                         const fieldTypes& fields);

// The value key, or "raw-json:" and the digest of a value the type model cannot read.
std::string verificationValue(const domain::WireValue& value, const fieldType& field);

// The JSON array of the row's verification values over the columns; false when
// the row lacks one of them.
bool projectionKey(const domain::Row& row, const std::vector<std::string>& columns, const fieldTypes& fields,
                   std::string& key);

}  // namespace zarn::transfer
