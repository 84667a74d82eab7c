#pragma once

// The common type families: the declarations that every direction is expected
// to convert, by which conversion failures and rule coverage are grouped.

#include <string>
#include <string_view>

namespace zarn::transfer {

// The family name of a declaration (read with the catalog schema it was
// found in, "" when none), or empty when it belongs to no common family.
std::string commonRuleTypeName(std::string_view declaration, std::string_view schema);

}  // namespace zarn::transfer
