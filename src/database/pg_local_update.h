#pragma once

// Whether target-local column values of one table may be preserved while rows are
// written: a plain permanent table of KingbaseES or openGauss, outside inheritance,
// without triggers, rewrite rules or row security.

#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "database/adapter.h"

namespace zarn::database {

// Inside `tx`, the table is first locked SHARE ROW EXCLUSIVE (until the transaction ends)
// and the live server must still report the plan's version and mode byte for byte.
// Without a transaction the lock and the server test are skipped.
Result<bool> CheckLocalFieldUpdateTarget(const Context& ctx, Adapter& adapter, Tx* tx, std::string_view schema,
                                         std::string_view table, std::string_view version, std::string_view mode);

}  // namespace zarn::database
