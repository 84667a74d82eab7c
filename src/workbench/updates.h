#pragma once

#include <string>

#include "base/result.h"

namespace zarn::workbench {

// The absolute, normalised folder under the data folder that staged update files go to.
Result<std::string> stagingRoot(const std::string& dataDir);

}  // namespace zarn::workbench
