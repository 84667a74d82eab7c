#pragma once

#include <string>

#include "base/result.h"

namespace zarn::workbench {

// The absolute, normalised folder under the data folder that staged update files go to.
// Made owner-only when missing; refused when it is a link or not this user's.
Result<std::string> stagingRoot(const std::string& dataDir);

// Removes the staging folders that a previous run left and that are past the two
// hours a staged file is kept.
void removeExpiredStaging(const std::string& dataDir);

}  // namespace zarn::workbench
