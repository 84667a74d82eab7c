#pragma once

// Writing one table of an accepted plan into its target: the statements in one
// transaction where the engine allows it, the checks that may have changed since the
// plan was reviewed repeated inside it, the write-ahead intent stored before the first
// statement, and an ending that tells a clean failure from an uncertain one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "database/adapter.h"
#include "domain/records.h"

namespace zarn::workbench {

// Stores the write-ahead intent: the target's fingerprint before the write (empty when
// the table is absent) and the rows a truncate removes.
using BeforeWrite = std::function<Status(const std::string& beforeHash, std::optional<int64_t> rowsCleared)>;

struct WriteOutcome {
  // True on success and on every uncertain failure: the target may have changed.
  bool mayHaveChanged = false;
  std::optional<Error> error;
};

WriteOutcome writeTarget(const Context& ctx, database::Adapter& adapter, const std::string& connectionID,
                         const std::string& database, const std::string& schema, const domain::PlanTable& table,
                         const domain::PlanConfig& config, bool present, const BeforeWrite& beforeWrite);
// The same with the table's statements as BuildChanges made them of `table` and `config`.
WriteOutcome writeTarget(const Context& ctx, database::Adapter& adapter, const std::string& connectionID,
                         const std::string& database, const std::string& schema, const domain::PlanTable& table,
                         const domain::PlanConfig& config, bool present, const BeforeWrite& beforeWrite,
                         const std::vector<domain::Statement>& statements);

// The target table is the one the plan was made against (rows included for data plans).
bool matchTarget(const std::optional<domain::DbTable>& current, const domain::PlanTable& plan);
// Like matchTarget, but a "truncate-insert" table is compared by structure only.
bool matchesPreview(const std::optional<domain::DbTable>& current, const domain::PlanTable& plan);

Status checkOptionalStructureChanges(const Context& ctx, database::Adapter& adapter, database::Tx* tx,
                                     std::string_view engine, std::string_view schema, std::string_view table,
                                     const std::vector<domain::StructureAction>& actions);

Status recheckPGCatalogReferences(const Context& ctx, database::Adapter& adapter, database::Tx* tx,
                                  const domain::PlanTable& table, const domain::PlanConfig& config);

}  // namespace zarn::workbench
