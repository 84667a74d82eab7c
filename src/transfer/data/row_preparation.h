#pragma once

// One source row made ready for its target table: every value proven
// writable, the values to write, and the row as the target will hold it.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "domain/records.h"
#include "transfer/data/data_statements.h"
#include "transfer/data/value_gate.h"

namespace zarn::transfer {

struct preparedRow {
  domain::Row write;  // insert: every unskipped source column; update: the changed ones
  domain::Row after;  // the whole row after the write
  convertedChange converted;  // an update's bound values of `write` and of the cells they replace
};

using nameSet = std::set<std::string, std::less<>>;

// Prepares the rows of one table; built once, used for every row.
class rowPreparer {
 public:
  // `plan` must carry its target table and outlive the preparer.
  rowPreparer(const domain::PlanTable& plan, valueMap defaults, const fieldTypes& sourceTypes,
              const fieldTypes& targetTypes, const domain::PlanConfig& config, ruleMappingLookup mapped = {});

  // Without an existing row the row is an insert. An update that writes
  // nothing comes back without an after-row: the row stays as it is.
  Result<preparedRow> prepare(const domain::Row& source, const domain::Row* existing, const nameSet& skip) const;
  // The row without the generated columns that no after-row holds.
  domain::Row withoutGenerated(const domain::Row& row) const;

 private:
  Status checkValue(const std::string& name, const domain::WireValue& value, const fieldType& S,
                    const fieldType& T) const;

  // What one source column name resolves to; null where it has no match.
  struct slot {
    const fieldType* source = nullptr;
    const fieldType* target = nullptr;
    const domain::Column* column = nullptr;
    bool unconverted = false;  // every value goes to the target as it is
    bool checked = true;       // checkValue has something to check for these types
  };
  const std::vector<slot>& slotsFor(const domain::Row& row) const;
  // A row of these names (ascending) and cells, sharing `cache` with the
  // previous row of the same names: most rows of a table write the same columns.
  domain::Row rowOf(const std::vector<const std::string*>& names, std::vector<domain::WireValue> cells,
                    std::shared_ptr<domain::RowNames>& cache) const;
  // `cache` keeps its table when it holds these names, or takes a new one.
  void shareNames(const std::vector<const std::string*>& names, std::shared_ptr<domain::RowNames>& cache) const;
  // An insert's after-row: the projected defaults with its written cells over them.
  domain::Row insertedRow(const domain::Row& write) const;
  // Works out how rows writing the names of `write` take their after-row cells.
  void mergeWithDefaults(const domain::Row& write) const;
  // Whether `existing` holds the columns of the last resolved row in the same places.
  bool alignedWith(const domain::Row& existing) const;

  const domain::PlanTable& plan_;
  domain::Row defaults_;
  domain::Row insertDefaults_;  // the defaults without the generated columns
  const fieldTypes& sourceTypes_;
  const fieldTypes& targetTypes_;
  const domain::PlanConfig& config_;
  ruleMappingLookup mapped_;
  std::map<std::string, const domain::Column*, std::less<>> targetColumns_;
  std::vector<std::string> generated_;  // generated non-key columns, never in an after-row
  bool emptyBecomesNull_ = false;
  // The rows of one read share their name table, so its columns are resolved once.
  mutable std::shared_ptr<domain::RowNames> slotNames_;
  mutable std::vector<slot> slots_;
  mutable std::shared_ptr<domain::RowNames> alignedNames_, alignedSource_;
  mutable bool aligned_ = false;
  // The last written names of inserts and of updates, which a plan takes in turns.
  mutable std::shared_ptr<domain::RowNames> insertNames_, updateNames_, afterNames_;
  // For inserts writing the names `afterOf_`: where each after-row cell comes
  // from (a written cell, or past them a default), and where the required
  // columns sit in it.
  static constexpr size_t kAbsent = static_cast<size_t>(-1);
  mutable std::shared_ptr<domain::RowNames> afterOf_;
  mutable std::vector<size_t> afterCells_, requiredAt_;
  mutable std::vector<const std::string*> writtenNames_;  // of the row being prepared, kept for its capacity
  // The columns an insert may not leave null: no usable default, or a key.
  std::vector<const domain::Column*> required_;
};

// One row on its own (the preparer for a single use).
Result<preparedRow> prepareRow(const domain::PlanTable& plan, const domain::Row& source, const domain::Row* existing,
                               const valueMap& defaults, const fieldTypes& sourceTypes, const fieldTypes& targetTypes,
                               const nameSet& skip, const domain::PlanConfig& config,
                               const ruleMappingLookup& mapped = {});

}  // namespace zarn::transfer
