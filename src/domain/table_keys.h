#pragma once

// Pure functions of a table's keys and indexes, shared by structure planning,
// row keys, local fields and read-back verification.

#include <string>
#include <vector>

#include "domain/records.h"

namespace zarn::domain {

// The key columns: those of the first primary index with columns, else the
// columns marked PrimaryKey in table order; empty when neither exists.
std::vector<std::string> primaryColumnNames(const DbTable& table);
// Same Unique, same Partial and the same columns in order; names and Primary
// are not compared.
bool indexesEqual(const DbIndex& a, const DbIndex& b);
// Every wanted key has one in `have` with the same name, referenced schema and
// table, columns and referenced columns (in order).
bool foreignKeysCovered(const std::vector<ForeignKey>& want, const std::vector<ForeignKey>& have);

}  // namespace zarn::domain
