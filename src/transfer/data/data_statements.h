#pragma once

// The statements that bring one target table to a data plan: an optional
// TRUNCATE, then one INSERT or one guarded UPDATE per row change. The same
// builder renders previews, in which values are written inline.

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "domain/engine.h"
#include "domain/records.h"
#include "domain/sql_arg.h"
#include "transfer/data/row_chunks.h"
#include "transfer/types/bound_value.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

// The inline SQL literal of one argument on the target engine.
std::string previewValue(const domain::SqlArg& value, domain::Engine engine);

// The expression that places one bound value for a column of field type
// `field`: placeholders append to `args` ("?" on OceanBase, "$n" elsewhere),
// or with `preview` set the values are written inline. An error names the column.
Result<std::string> placeBoundValue(const boundValue& bound, const fieldType& field, std::string_view column,
                                    domain::Engine target, bool preview, std::vector<domain::SqlArg>& args);

// The plan checks of encrypted columns, given by the caller because they live
// with the mapping rules.
using protectedPlanCheck = std::function<Status(const domain::PlanTable&, const domain::PlanConfig&)>;

// What row preparation already converted for one change, so that a value is
// converted once: the bound values of its written cells in their order, and for
// an update those of the target's current cells under the same names, which
// its guard compares.
struct convertedChange {
  std::vector<boundValue> write;
  std::vector<boundValue> before;
};

// The data statements of one plan table; with `preview` set the values are
// written inline. `converted`, when given, holds one entry per change of the
// plan in its order; entries that do not fit their change are converted anew.
// With `parallel` given, the changes of a large plan are rendered on several
// threads, to the same statements and the same first error.
Result<std::vector<domain::Statement>> buildDataStatements(bool preview, const domain::PlanTable& plan,
                                                           const domain::PlanConfig& cfg,
                                                           const protectedPlanCheck& checkProtected,
                                                           const std::vector<convertedChange>* converted = nullptr,
                                                           const rowParallelism* parallel = nullptr);

// Guarded columns whose type has no usable "=" on the PostgreSQL family
// (normalised element name, without its schema).
bool pgTextComparedElement(std::string_view name);

}  // namespace zarn::transfer
