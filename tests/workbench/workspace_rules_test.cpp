// GET workspace with the real built-in rule catalog.

#include <gtest/gtest.h>

#include "base/json.h"
#include "transfer/rules/rules_catalog.h"
#include "harness.h"

namespace zarn::workbench::testing {
namespace {

// The built-in sets must keep the catalog's order and come before the user's own set, even though
// its ID starts with "a".
TEST(Workspace, ListsTheBuiltInRuleSetsFirst) {
  Service s([](Options& o) { o.BuiltInRules = transfer::BuiltInRuleSets; });
  {
    // Released at the end of the block, before the request reads the same store.
    std::lock_guard lock(s.store().mu);
    domain::RuleSet user;
    user.ID = "a-mine";
    user.Name = "mine";
    s.store().state.Rules["a-mine"] = user;
  }
  auto v = json::Parse(s.Get("/api/v1/workspace").body);
  ASSERT_TRUE(v);
  const auto& sets = v->Find("ruleSets")->as_array();
  const auto builtIn = transfer::BuiltInRuleSets();
  // Fatal, because the loop below indexes the list by the catalog's size.
  ASSERT_EQ(sets.size(), builtIn.size() + 1);
  for (size_t i = 0; i < builtIn.size(); ++i) {
    EXPECT_EQ(sets[i].Find("id")->as_string(), builtIn[i].ID);
    EXPECT_TRUE(sets[i].Find("builtIn")->as_bool());
    EXPECT_FALSE(sets[i].Find("mappings")->as_array().empty());
  }
  EXPECT_EQ(sets.back().Find("id")->as_string(), "a-mine");
}

}  // namespace
}  // namespace zarn::workbench::testing
