#include "domain/wire_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain/records.h"

namespace zarn::domain {
namespace {

std::string RowText(const Row& row) {
  std::string out;
  json::Writer w(out);
  WriteRowJSON(w, row);
  return out;
}

TEST(WireValue, DriverForms) {
  struct Case {
    const char* what;
    WireValue value;
    WireValue want;
  } cases[] = {
      {"max exact", WireValue::FromInt64(9007199254740991), WireValue::Int(9007199254740991)},
      {"min exact", WireValue::FromInt64(-9007199254740991), WireValue::Int(-9007199254740991)},
      {"past max", WireValue::FromInt64(9007199254740992), WireValue::Text("9007199254740992")},
      {"past min", WireValue::FromInt64(-9007199254740992), WireValue::Text("-9007199254740992")},
      {"int64 min", WireValue::FromInt64(std::numeric_limits<int64_t>::min()), WireValue::Text("-9223372036854775808")},
      {"unsigned exact", WireValue::FromUint64(9007199254740991u), WireValue::Int(9007199254740991)},
      {"unsigned max", WireValue::FromUint64(std::numeric_limits<uint64_t>::max()), WireValue::Text("18446744073709551615")},
      {"NaN", WireValue::FromDouble(std::nan("")), WireValue::Text("NaN")},
      {"+Inf", WireValue::FromDouble(HUGE_VAL), WireValue::Text("+Inf")},
      {"-Inf", WireValue::FromFloat(-HUGE_VALF), WireValue::Text("-Inf")},
      {"float NaN", WireValue::FromFloat(std::nanf("")), WireValue::Text("NaN")},
      {"finite", WireValue::FromDouble(1.5), WireValue::Float64(1.5)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.want) << c.what;
}

TEST(WireValue, RowJSONForms) {
  // 32-bit floats are written widened exactly to 64 bits.
  Row row{
      {"b", WireValue::Bool(true)},
      {"f32", WireValue::FromFloat(0.1f)},
      {"f64", WireValue::Float64(0.1)},
      {"big", WireValue::Float64(1e21)},
      {"small", WireValue::Float64(1e-7)},
      {"i", WireValue::Int(-9007199254740991)},
      {"n", WireValue::Null()},
      {"num", WireValue::Number("1.50e+3")},
      {"t", WireValue::Text("<空密态值>")},
      {"z", WireValue::Float64(-0.0)},
  };
  const std::string want =
      R"({"b":true,"big":1e+21,"f32":0.10000000149011612,"f64":0.1,"i":-9007199254740991,"n":null,)"
      R"("num":1.50e+3,"small":1e-7,"t":"\u003c空密态值\u003e","z":-0})";
  EXPECT_EQ(RowText(row), want);
  EXPECT_EQ(json::Write(RowToJSON(row)), want);
  // Rows inside records take a faster path of their own; it must agree.
  DataChange change{"k", "insert", {}, row, Row{}};
  EXPECT_EQ(EncodeJSON(change), R"({"key":"k","status":"insert","after":)" + want + R"(,"write":{}})");

  // Read back every number is its exact text, and writes the same bytes.
  auto parsed = json::Parse(want);
  ASSERT_TRUE(parsed.has_value());
  auto back = RowFromJSON(*parsed);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->at("f32"), WireValue::Number("0.10000000149011612"));
  EXPECT_EQ(back->at("num"), WireValue::Number("1.50e+3"));
  EXPECT_EQ(back->at("z"), WireValue::Number("-0"));
  EXPECT_EQ(RowText(*back), want);
}

// A row is written in one go where the text has room for it at its longest, and cell
// by cell where it has not: both give the same bytes and the same non-finite note.
TEST(WireValue, RowsWrittenInOneGoMatchCellByCell) {
  const std::string longText = std::string(70000, 'a') + "\"<\xe2\x80\xa8\xff";
  const std::vector<std::pair<WireValue, std::string>> cells = {
      {WireValue::Float64(-1.7976931348623157e308), "-1.7976931348623157e+308"},
      {WireValue::Float64(5e-324), "5e-324"},
      {WireValue::Float64(1.0000000000000002e-6), "0.0000010000000000000002"},
      {WireValue::Float64(-1.5e20), "-150000000000000000000"},
      {WireValue::Float32(-3.4028235e38f), "-3.4028234663852886e+38"},
      {WireValue::Int(-9007199254740991), "-9007199254740991"},
      {WireValue::Bool(false), "false"},
      {WireValue::Null(), "null"},
      {WireValue::Text(""), R"("")"},
      {WireValue::Text("\x01\"\\"), R"("\u0001\"\\")"},
      {WireValue::Text(longText), "\"" + std::string(70000, 'a') + R"(\"\u003c\u2028\ufffd")"},
      {WireValue::Number(std::string(300, '9')), std::string(300, '9')},
      {WireValue::Float64(std::nan("")), "null"},
  };
  for (size_t i = 0; i < cells.size(); ++i) {
    Row row{{"a", WireValue::Int(1)}, {"b", cells[i].first}, {"c", WireValue::Text("x")}};
    const std::string want = R"({"a":1,"b":)" + cells[i].second + R"(,"c":"x"})";
    const bool finite = i + 1 != cells.size();
    for (size_t room : {size_t{0}, size_t{1} << 20}) {
      std::string out;
      out.reserve(room);
      json::Writer w(out);
      json::Codec<Row>::Write(w, row);
      EXPECT_EQ(out, want) << i << " " << room;
      EXPECT_EQ(w.WroteNonFinite(), !finite) << i << " " << room;
      std::string appended;
      EXPECT_EQ(cells[i].first.AppendJSON(appended), finite) << i;
      EXPECT_EQ(appended, cells[i].second) << i;
    }
  }
}

TEST(WireValue, RowsInsideRecordsRoundTrip) {
  // Column names out of order, with awkward bytes, and numbers in unusual spellings.
  const std::string text =
      R"({"name":"t","comment":"","kind":"table","columns":[],"indexes":[],"rows":[)"
      R"({"":0,"A":-1E-400,"a":123456789012345678901234567890,"\u0000":"x","\u2028":[]},)"
      R"({"é":{"nested":1}}]})";
  // Nested values are not wire values.
  EXPECT_FALSE(DecodeJSON<DbTable>(text).has_value());
  const std::string ok =
      R"({"name":"t","comment":"","kind":"table","columns":[],"indexes":[],"rows":[)"
      R"({"":0,"\u0000":"x\u0026","A":-1E-400,"a":123456789012345678901234567890,"\u2028":null},)"
      R"({"é":false}]})";
  auto t = DecodeJSON<DbTable>(ok);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(EncodeJSON(*t), ok);
  // Keys arriving unsorted come out sorted; a repeated key keeps its last value.
  auto u = DecodeJSON<DataChange>(R"({"key":"k","status":"insert","after":{"b":1,"a":2,"b":3},"write":{}})");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(EncodeJSON(*u), R"({"key":"k","status":"insert","after":{"a":2,"b":3},"write":{}})");
}

std::vector<std::string> Names(const Row& row) {
  std::vector<std::string> out;
  for (const auto& [name, value] : row) out.push_back(name);
  return out;
}

TEST(Row, KeepsNamesUniqueInByteOrder) {
  // Whatever order and way the cells arrive in, the row holds each name once,
  // in unsigned byte order, and a later insertion of a present name changes nothing.
  const std::vector<std::string> want{"", "A", "a", "b", "ba", "z", "\x7f", "é", "\xff"};
  const std::vector<std::vector<std::string>> orders{
      {"", "A", "a", "b", "ba", "z", "\x7f", "é", "\xff"},
      {"\xff", "é", "\x7f", "z", "ba", "b", "a", "A", ""},
      {"b", "\xff", "", "ba", "A", "é", "z", "a", "\x7f", "b", "", "\xff"},
  };
  for (const auto& order : orders) {
    Row plain, hinted, wrongHint;
    for (size_t i = 0; i < order.size(); ++i) {
      const auto v = WireValue::Int(static_cast<int64_t>(i));
      plain.try_emplace(order[i], v);
      hinted.emplace_hint(hinted.end(), order[i], v);
      wrongHint.emplace_hint(wrongHint.begin(), order[i], v);
    }
    EXPECT_EQ(Names(plain), want);
    EXPECT_EQ(hinted, plain);
    EXPECT_EQ(wrongHint, plain);
    // The first value of a repeated name stays.
    for (size_t i = 0; i < order.size(); ++i) {
      if (std::find(order.begin(), order.end(), order[i]) - order.begin() == static_cast<ptrdiff_t>(i)) {
        EXPECT_EQ(plain.at(order[i]), WireValue::Int(static_cast<int64_t>(i)));
      }
    }
  }
}

TEST(Row, MapOperations) {
  Row row{{"b", WireValue::Int(1)}, {"a", WireValue::Int(2)}, {"b", WireValue::Int(3)}};
  EXPECT_EQ(Names(row), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(row.at("b"), WireValue::Int(1));

  EXPECT_FALSE(row.emplace("a", WireValue::Int(9)).second);
  EXPECT_FALSE(row.insert_or_assign("a", WireValue::Int(9)).second);
  EXPECT_TRUE(row.insert_or_assign(std::string("c"), WireValue::Text("x")).second);
  EXPECT_EQ(row.at("a"), WireValue::Int(9));
  EXPECT_TRUE(row["d"].is_null());
  row["0"] = WireValue::Bool(true);
  EXPECT_EQ(Names(row), (std::vector<std::string>{"0", "a", "b", "c", "d"}));

  EXPECT_TRUE(row.contains("c"));
  EXPECT_EQ(row.count("e"), 0u);
  EXPECT_EQ(row.find("e"), row.end());
  EXPECT_THROW((void)row.at("e"), std::out_of_range);
  EXPECT_EQ(row.erase("e"), 0u);
  EXPECT_EQ(row.erase("c"), 1u);
  auto next = row.erase(row.find("0"));
  EXPECT_EQ(next->first, "a");
  EXPECT_EQ(Names(row), (std::vector<std::string>{"a", "b", "d"}));

  // Equality is by content, whatever order the cells came in.
  Row other;
  other.emplace("d", WireValue::Null());
  other.emplace("b", WireValue::Int(1));
  other.emplace("a", WireValue::Int(9));
  EXPECT_EQ(row, other);
  other.insert_or_assign("d", WireValue::Text(""));
  EXPECT_NE(row, other);
}

TEST(WireValue, TextsShortAndLongSurviveCopiesAndMoves) {
  // Around the length that still fits inside the cell, and far past it.
  for (size_t n : {size_t{0}, size_t{1}, size_t{13}, size_t{14}, size_t{15}, size_t{16}, size_t{4096}}) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
    text += std::string("\0\xff", n > 1 ? 2 : 0);
    for (const WireValue& v : {WireValue::Text(text), WireValue::Number(text)}) {
      const auto view = [&](const WireValue& w) { return w.is_text() ? w.as_text() : w.number_text(); };
      WireValue copy(v);
      EXPECT_EQ(view(copy), text) << n;
      EXPECT_EQ(copy, v) << n;
      WireValue moved(std::move(copy));
      EXPECT_EQ(view(moved), text) << n;
      EXPECT_TRUE(copy.is_null()) << n;
      WireValue assigned = WireValue::Int(1);
      assigned = moved;
      EXPECT_EQ(assigned, v) << n;
      assigned = WireValue::Bool(true);  // a long text's block is given back, not kept
      EXPECT_EQ(assigned, WireValue::Bool(true)) << n;
      assigned = std::move(moved);
      EXPECT_EQ(view(assigned), text) << n;
      assigned = assigned;  // self-assignment keeps the value
      EXPECT_EQ(view(assigned), text) << n;
    }
    EXPECT_NE(WireValue::Text(text), WireValue::Number(text));
    EXPECT_NE(WireValue::Text(text), WireValue::Text(text + "x"));
  }
  EXPECT_EQ(sizeof(WireValue), 16u);
}

TEST(Row, RowsOfOneReadShareTheirNamesUntilOneChanges) {
  auto names = std::make_shared<RowNames>(RowNames{"a", "b", "c"});
  Row first(names, {WireValue::Int(1), WireValue::Text("one"), WireValue::Null()});
  Row second(names, {WireValue::Int(2), WireValue::Text("two"), WireValue::Bool(false)});
  Row copy = first;
  EXPECT_EQ(copy, first);
  EXPECT_EQ(copy.names(), names);

  // Values change in place; the table stays shared.
  for (auto& [k, v] : copy) {
    if (k == "a") v = WireValue::Int(10);
  }
  copy["b"] = WireValue::Text("ten");
  EXPECT_EQ(copy.names(), names);
  EXPECT_EQ(RowText(copy), R"({"a":10,"b":"ten","c":null})");
  EXPECT_EQ(RowText(first), R"({"a":1,"b":"one","c":null})");

  // A new name or an erased one gives that row its own table and leaves the others be.
  copy["0"] = WireValue::Bool(true);
  EXPECT_NE(copy.names(), names);
  second.erase("b");
  EXPECT_EQ(RowText(copy), R"({"0":true,"a":10,"b":"ten","c":null})");
  EXPECT_EQ(RowText(second), R"({"a":2,"c":false})");
  EXPECT_EQ(RowText(first), R"({"a":1,"b":"one","c":null})");
  EXPECT_EQ(*names, (RowNames{"a", "b", "c"}));

  // Equality is by content, whether the tables are shared or not.
  Row alone{{"c", WireValue::Null()}, {"b", WireValue::Text("one")}, {"a", WireValue::Int(1)}};
  EXPECT_EQ(alone, first);
  EXPECT_NE(alone, second);
  EXPECT_THROW(Row(names, {WireValue::Int(1)}), std::invalid_argument);
}

TEST(Row, RowsOfManyNameTablesInterleavedWriteTheirOwnNames) {
  // More tables than the writer keeps at once, shared and not, some equal in content
  // under other pointers, some of the same size with other names, and an empty row.
  std::vector<std::shared_ptr<RowNames>> tables;
  for (int t = 0; t < 7; ++t) {
    const std::string n = std::to_string(t % 5);
    tables.push_back(std::make_shared<RowNames>(RowNames{"a" + n, "b<" + n}));
  }
  tables.push_back(std::make_shared<RowNames>(RowNames{"only"}));
  std::vector<Row> rows;
  std::string want = "[";
  for (int r = 0; r < 40; ++r) {
    const auto& names = tables[(r * 3) % tables.size()];
    if (r % 11 == 10) {
      rows.emplace_back();
    } else if (names->size() == 1) {
      rows.emplace_back(names, std::vector<WireValue>{WireValue::Int(r)});
    } else {
      rows.emplace_back(names, std::vector<WireValue>{WireValue::Int(r), WireValue::Text("v")});
    }
    if (r != 0) want += ",";
    // The cell-by-cell form of a row whose names are its own.
    std::string one = "{";
    for (const auto& [k, v] : rows.back()) {
      if (one.size() > 1) one += ",";
      json::AppendQuoted(one, k);
      one += ":";
      EXPECT_TRUE(v.AppendJSON(one));
    }
    want += one + "}";
  }
  want += "]";
  std::string out;
  json::Writer w(out);
  json::Codec<std::vector<Row>>::Write(w, rows);
  EXPECT_EQ(out, want);
}
TEST(Row, RowsReadFromJSONShareNamesOnlyWhenTheyMatch) {
  // Same names in order share one table; unsorted, repeated or different names
  // read as before and share nothing.
  const std::string text =
      R"({"name":"t","comment":"","kind":"table","columns":[],"indexes":[],"rows":[)"
      R"({"a":1,"b":"x"},{"a":2,"b":"a text well past the inline size"},{"b":3,"a":4},)"
      R"({"a":5,"a":6,"b":7},{"a":8},{"a":9,"b":10},{"a":11,"b":{}}]})";
  EXPECT_FALSE(DecodeJSON<DbTable>(text).has_value());
  const std::string ok = text.substr(0, text.size() - std::string(R"(,{"a":11,"b":{}}]})").size()) + "]}";
  auto t = DecodeJSON<DbTable>(ok);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  const auto& rows = *t->Rows;
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[1].names(), rows[0].names());
  EXPECT_EQ(RowText(rows[1]), R"({"a":2,"b":"a text well past the inline size"})");
  EXPECT_EQ(RowText(rows[2]), R"({"a":4,"b":3})");
  EXPECT_NE(rows[2].names(), rows[0].names());
  EXPECT_EQ(RowText(rows[3]), R"({"a":6,"b":7})");
  EXPECT_NE(rows[3].names(), rows[0].names());
  EXPECT_EQ(RowText(rows[4]), R"({"a":8})");
  EXPECT_EQ(RowText(rows[5]), R"({"a":9,"b":10})");

  // A shared table is copied before a row changes its names.
  Row changed = rows[1];
  changed["c"] = WireValue::Null();
  EXPECT_EQ(RowText(rows[0]), R"({"a":1,"b":"x"})");
  EXPECT_EQ(RowText(changed), R"({"a":2,"b":"a text well past the inline size","c":null})");
  // A bad cell in a row that would share is still refused.
  EXPECT_FALSE(DecodeJSON<DataChange>(R"({"key":"k","status":"insert","after":{"a":1,"b":2},"write":{"a":[],"b":2}})"));
}

}  // namespace
}  // namespace zarn::domain
