#pragma once

// Target SQL: qualified names, literals, type declarations, defaults, column
// definitions and indexes as each engine reads them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "domain/engine.h"
#include "domain/records.h"

namespace zarn::transfer {

// The target schema and the name, each quoted for the target engine.
std::string qualify(std::string_view name, const domain::PlanConfig& cfg);
// An SQL string literal of the value.
std::string quoteLiteral(std::string_view value, domain::Engine engine);

// The declaration as written on the engine; nothing when it may not be written
// automatically.
std::optional<std::string> safeTypeSQL(std::string_view declaration, domain::Engine engine);
// The default as written: "" for no default; nothing when it is refused.
std::optional<std::string> safeDefault(const std::optional<std::string>& defaultValue, domain::Engine engine,
                                       const domain::Column& column);

// The column definition, or an issue sentence.
Result<std::string> columnSQL(domain::Engine engine, const domain::Column& column);
// CREATE [UNIQUE] INDEX without the final ";", or an issue sentence. `primary`
// is not used.
Result<std::string> indexSQL(std::string_view name, const std::vector<std::string>& columns, bool unique,
                             bool primary, bool partial, std::string_view table, const domain::PlanConfig& cfg);

}  // namespace zarn::transfer
