#pragma once

// Repeated member names in JSON texts: a native JSON value held as text keeps
// them, while a JSON type that normalises its values would drop all but one.

#include <string_view>

#include "base/json.h"

namespace zarn::transfer {

// True when the text is exactly one JSON value (white space around it allowed)
// and some object in it, at any depth, repeats a member name.
bool duplicateJSONMember(std::string_view text);

// True when some object in the value, at any depth, repeats a member name
// (names compared after unescaping; each object has its own set of names).
bool scanJSONMembers(const json::Value& value);

}  // namespace zarn::transfer
