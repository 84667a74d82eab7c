#pragma once

// Encrypted ("protected") columns of KingbaseES and openGauss: how each is stored, and
// the checks that a target is still the baseline build a plan was made for.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "database/adapter.h"
#include "database/catalog.h"
#include "domain/records.h"

namespace zarn::database {

struct pgInstance {
  std::string version;
  std::string mode;
};

// The server's version text and compatibility mode (database_mode on KingbaseES,
// sql_compatibility elsewhere).
Result<pgInstance> pgProtectedInstance(const Context& ctx, const dbTarget& target, queryer& q);

// Sets PGProtectedStorage on the encrypted-type columns of the list: "encrypted",
// "bare", or "unverified" when the storage cannot be established. No query when the
// table has no such column.
Status readPGProtectedStorage(const Context& ctx, const dbTarget& target, queryer& q, std::string_view schema,
                              std::string_view table, std::vector<domain::Column>& columns);

// True only inside a transaction, on a baseline build, when the live server still
// reports exactly the version and mode the plan recorded.
Result<bool> CheckPGProtectedTarget(const Context& ctx, Adapter& adapter, Tx* tx, std::string_view version,
                                    std::string_view mode);
Result<bool> CheckOpenGaussSparseTarget(const Context& ctx, Adapter& adapter, Tx* tx, std::string_view version,
                                        std::string_view mode);

// The KingbaseES column option that plain columns carry: {column_id=N}, N from 1.
bool kingbaseColumnNumberOption(std::string_view options);

}  // namespace zarn::database
