#pragma once

// Owned sequences: a KingbaseES integer column numbered by a sequence that it
// owns gets, in a table the plan creates, a new sequence of its own.

#include <string>
#include <string_view>

#include "domain/records.h"

namespace zarn::transfer {

// Whether the column is numbered by an owned sequence that a KingbaseES to
// KingbaseES plan re-creates.
bool kingbaseOwnedSequence(const domain::Column& column, const domain::PlanConfig& cfg);
// The unqualified name of the sequence created for that table and column.
std::string ownedSequenceName(std::string_view table, std::string_view column);
// Whether executing the table's structure plan creates owned sequences.
bool UsesNewOwnedSequences(const domain::PlanTable& plan, const domain::PlanConfig& cfg);

// The column comparison of structure planning: the defaults of two
// owned-sequence columns name different sequences and are not compared.
bool structureColumnsEqual(const domain::Column& a, const domain::Column& b, const domain::PlanConfig& cfg);
// The same for a table the plan created, read back: a planned owned-sequence
// column must have come back bound to its sequence.
bool newStructureColumnsEqual(const domain::Column& a, const domain::Column& b, const domain::PlanConfig& cfg);

}  // namespace zarn::transfer
