#pragma once

// Engines in test messages and parameter names by their names.

#include <ostream>

#include "domain/engine.h"

namespace zarn::domain {

inline std::ostream& operator<<(std::ostream& out, Engine engine) { return out << engineName(engine); }

}  // namespace zarn::domain
