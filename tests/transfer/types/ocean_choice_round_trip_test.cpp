// ENUM and SET values written into MariaDB 10.11 under the OceanBase label come back
// with the key they were written with, in columns declared with the rendered type SQL.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/records.h"
#include "domain/wire_value.h"
#include "support/test_servers.h"
#include "transfer/types/ocean_choice.h"
#include "transfer/round_trip.h"
#include "transfer/types/value_types.h"

namespace zarn::testing {
namespace {

using domain::WireValue;
using transfer::fieldKind;

WireValue T(std::string s) { return WireValue::Text(std::move(s)); }

struct choiceCase {
  std::string stem;
  std::string kind;
  domain::OceanChoiceType record;
  std::vector<std::string> literals;
  std::vector<WireValue> wires;
  std::vector<std::string> keys;  // the keys of the literals, then of the wires
  std::string columnType;         // COLUMN_TYPE the server reports for the rendered declaration
};

TEST(OceanChoiceRoundTrip, MariaDB) {
  ZARN_NEED_SERVER(MariaDBServer());
  std::string error;
  auto server = OpenRoundTripServer(domain::Engine::OceanBase, "", error);
  ASSERT_NE(server, nullptr) << error;

  const std::vector<choiceCase> cases = {
      {"enum_plain",
       "ENUM",
       {std::vector<std::string>{"a", "b", "红"}, "utf8mb4", "utf8mb4_bin"},
       {"'a'", "'红'", "NULL"},
       {T("b")},
       {"enum:a", "enum:红", "null", "enum:b"},
       "enum('a','b','红')"},
      // Quotes, commas, backslashes and leading blanks survive the hexadecimal member
      // list (the server drops trailing blanks of members, so none are tried).
      {"enum_odd",
       "ENUM",
       {std::vector<std::string>{"it's", "x,y", "back\\slash", " pad"}, "utf8mb4", "utf8mb4_general_ci"},
       {"'it''s'", "'x,y'", "'back\\\\slash'", "' pad'"},
       {},
       {"enum:it's", "enum:x,y", "enum:back\\slash", "enum: pad"},
       "enum('it''s','x,y','back\\\\slash',' pad')"},
      // The server keeps a set in declaration order whatever order it was written in.
      {"set_plain",
       "SET",
       {std::vector<std::string>{"a", "b", "c"}, "utf8mb4", "utf8mb4_bin"},
       {"'a,c'", "'c,a'", "''", "'b'", "NULL"},
       {T("a,b,c"), T("")},
       {"set:a,c", "set:a,c", "set:", "set:b", "null", "set:a,b,c", "set:"},
       "set('a','b','c')"},
      {"set_ascii",
       "SET",
       {std::vector<std::string>{"x", "y"}, "ascii", "ascii_bin"},
       {"'y'"},
       {T("x,y")},
       {"set:y", "set:x,y"},
       "set('x','y')"},
  };

  for (const auto& c : cases) {
    auto typeSQL = transfer::oceanChoiceSQL(c.kind, &c.record);
    ASSERT_TRUE(typeSQL) << c.stem;
    std::string reported;
    roundTripCase rt{*typeSQL, c.literals, c.wires, [&](domain::Column& col) {
                       reported = col.Type;
                       col.OceanChoices = c.record;
                     }};
    auto outcome = RunRoundTrip(*server, "oc_" + c.stem, rt);
    for (const auto& f : outcome.failures) ADD_FAILURE() << c.stem << ": " << f;
    EXPECT_EQ(outcome.field.kind, fieldKind::oceanChoice) << c.stem;
    EXPECT_EQ(reported, c.columnType) << c.stem;
    ASSERT_EQ(outcome.values.size(), c.keys.size()) << c.stem;
    for (size_t i = 0; i < c.keys.size(); ++i) EXPECT_EQ(outcome.values[i].key, c.keys[i]) << c.stem << " #" << i;
  }
}

}  // namespace
}  // namespace zarn::testing
