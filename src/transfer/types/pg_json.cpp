// Repeated member names in JSON texts.

#include "transfer/types/pg_json.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace zarn::transfer {

bool scanJSONMembers(const json::Value& root) {
  // Iterative: a value may nest as deep as the reader allows.
  std::vector<const json::Value*> pending{&root};
  std::unordered_set<std::string_view> names;
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_array()) {
      for (const auto& item : v->as_array()) pending.push_back(&item);
    } else if (v->is_object()) {
      // The reader keeps every member in its order of arrival, repeats included.
      names.clear();
      for (const auto& [name, member] : v->as_object()) {
        if (!names.insert(name).second) return true;
        pending.push_back(&member);
      }
    }
  }
  return false;
}

bool duplicateJSONMember(std::string_view text) {
  auto value = json::Parse(text);
  return value && scanJSONMembers(*value);
}

}  // namespace zarn::transfer
