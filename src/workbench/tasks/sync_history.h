#pragma once

// What the apply task and the verification task share: the write-ahead intent kept
// in a task's record while a table is written, the bookkeeping of a table that was
// applied and verified, and the owner's sync history.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"
#include "domain/records.h"
#include "workbench/store.h"

namespace zarn::workbench {

struct applyIntent {
  std::string PlanID;
  std::string Table;
  std::vector<std::string> Tables;  // as the request sent them, repetitions kept
  std::string BeforeHash;
  std::optional<int64_t> RowsCleared;
  std::map<std::string, std::vector<std::string>> StructureColumns;
};

ZARN_JSON_RECORD(applyIntent)

// Fills an applied result (Table, WriteMode and Structure already set) and adds it to
// the record's counters.
void addSuccess(domain::SyncRecord& record, domain::TableResult& result, std::optional<int64_t> rowsCleared,
                const domain::PlanTable& table);

// Puts the record first in the owner's history, replacing an entry of the same id.
Status saveHistory(Repository& store, std::string_view owner, const domain::SyncRecord& record);

}  // namespace zarn::workbench
