#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "domain/records.h"
#include "transfer/round_trip.h"
#include "support/test_servers.h"
#include "domain/table_keys.h"
#include "transfer/types/value.h"
#include "transfer/data/row_keys.h"

namespace zarn::transfer {
namespace {

using domain::DataChange;
using domain::Row;
using domain::WireValue;
using strings = std::vector<std::string>;

WireValue I(int64_t i) { return WireValue::Int(i); }
WireValue T(std::string s) { return WireValue::Text(std::move(s)); }
WireValue N(std::string s) { return WireValue::Number(std::move(s)); }
const WireValue null = WireValue::Null();

domain::Column col(std::string name, std::string type, bool pk = false) {
  domain::Column c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.Nullable = !pk;
  c.PrimaryKey = pk;
  return c;
}

domain::DbIndex idx(std::string name, strings columns, bool unique = true, bool primary = false,
                    bool partial = false) {
  domain::DbIndex i;
  i.Name = std::move(name);
  i.Columns = std::move(columns);
  i.Unique = unique;
  i.Primary = primary;
  i.Partial = partial;
  return i;
}

// id integer key, code varchar(10) and amount numeric(10,2), on KingbaseES.
fieldTypes accounts() {
  return dataColumns({col("id", "integer", true), col("code", "varchar(10)"), col("amount", "numeric(10,2)")},
                     Engine::KingbaseES, "");
}

DataChange change(std::string key, std::string status, Row after) {
  DataChange c;
  c.Key = std::move(key);
  c.Status = std::move(status);
  c.After = std::move(after);
  return c;
}

const uniqueConstraint pk{"主键", {"id"}, true};
const uniqueConstraint byCode{"唯一索引 uk_code", {"code"}, false};
const uniqueConstraint byCodeAmount{"唯一索引 uk_pair", {"code", "amount"}, false};

std::string messageOf(const Status& s) { return s ? "" : s.error().message(); }
template <class T>
std::string messageOf(const Result<T>& r) {
  return r ? "" : r.error().message();
}

TEST(CompoundKey, Keys) {
  const fieldTypes f = accounts();
  const Row row{{"id", I(7)}, {"code", T("a<b")}, {"amount", N("12.50")}, {"note", T("x")}};
  struct Case {
    strings columns;
    std::string key;
    bool hasNull;
    bool ok;
  } cases[] = {
      {{}, "[]", false, true},
      {{"id"}, R"(["n:7e0"])", false, true},
      // The writer's escapes apply inside the key texts.
      {{"code", "id"}, R"(["s:a\u003cb","n:7e0"])", false, true},
      {{"amount"}, R"(["n:125e-1"])", false, true},
      {{"id", "nope"}, "", false, false},
  };
  for (const auto& c : cases) {
    auto k = compoundKey(row, c.columns, f);
    EXPECT_EQ(k.ok, c.ok) << c.columns.size();
    if (!c.ok) continue;
    EXPECT_EQ(k.key, c.key);
    EXPECT_EQ(k.hasNull, c.hasNull);
  }

  // Equal under the target's types whatever form the value came in.
  const Row asText{{"id", T("7")}, {"amount", T("12.5")}};
  const Row asNumber{{"id", N("7.0")}, {"amount", N("1.25e1")}};
  EXPECT_EQ(compoundKey(asText, {"id", "amount"}, f).key, compoundKey(asNumber, {"id", "amount"}, f).key);
  // An integer the reader gave as a number keys as its text does, at the ends of its range and beyond them.
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{1200}, int64_t{-305000}, int64_t{2147483647},
                    int64_t{-2147483648}, int64_t{2147483648}, int64_t{-2147483649}}) {
    const auto asInt = compoundKey(Row{{"code", T("a")}, {"id", I(v)}}, {"code", "id"}, f);
    const auto asItsText = compoundKey(Row{{"code", T("a")}, {"id", T(std::to_string(v))}}, {"code", "id"}, f);
    EXPECT_EQ(asInt.ok, asItsText.ok) << v;
    EXPECT_EQ(asInt.key, asItsText.key) << v;
  }

  // A null is a key element, flagged; a value the target refuses is no key.
  auto withNull = compoundKey(Row{{"id", I(1)}, {"code", null}}, {"id", "code"}, f);
  EXPECT_TRUE(withNull.ok);
  EXPECT_TRUE(withNull.hasNull);
  EXPECT_EQ(withNull.key, R"(["n:1e0","null"])");
  EXPECT_FALSE(compoundKey(Row{{"code", T("much too long")}}, {"code"}, f).ok);
  EXPECT_FALSE(compoundKey(Row{{"id", T("x")}}, {"id"}, f).ok);

  // A column without a field type is keyed under the empty one.
  auto loose = compoundKey(Row{{"note", null}}, {"note"}, f);
  EXPECT_TRUE(loose.ok);
  EXPECT_EQ(loose.key, R"(["null"])");
  EXPECT_FALSE(compoundKey(Row{{"note", T("x")}}, {"note"}, f).ok);  // the empty type takes no value but null
}

TEST(LookupRows, IndexesOrRefuses) {
  const fieldTypes f = accounts();
  const std::vector<Row> rows{{{"id", I(1)}, {"code", T("a")}}, {{"id", I(2)}, {"code", null}}};
  auto index = lookupRows(rows, {"id"}, f);
  ASSERT_TRUE(index) << index.error().message();
  ASSERT_EQ(index->size(), 2u);
  EXPECT_EQ(index->at(R"(["n:1e0"])"), &rows[0]);  // not a copy
  EXPECT_EQ(index->at(R"(["n:2e0"])"), &rows[1]);

  const std::string refused = "存在空主键、重复主键或主键值不符合目标字段类型";
  const std::vector<std::vector<Row>> bad{
      {{{"id", I(1)}}, {{"code", T("a")}}},  // no key column
      {{{"id", null}}},                     // null key
      {{{"id", I(1)}}, {{"id", T("1")}}},   // the same key in another form
      {{{"id", T("one")}}},                 // not a target value
  };
  for (const auto& b : bad) EXPECT_EQ(messageOf(lookupRows(b, {"id"}, f)), refused);
  // Null in a non-key column is no concern of the index.
  EXPECT_TRUE(lookupRows(rows, {"id"}, f));
}

TEST(LookupRows, FindsEveryRowOfALargeTable) {
  // Enough rows to grow the table many times and fill several key blocks; one
  // key longer than a block; keys that differ only late in their text.
  const fieldTypes f = dataColumns({col("id", "integer", true), col("note", "text", true)}, Engine::KingbaseES, "");
  std::vector<Row> rows;
  for (int64_t i = 0; i < 20000; ++i) rows.push_back(Row{{"id", I(i % 7)}, {"note", T("n" + std::to_string(i))}});
  rows.push_back(Row{{"id", I(1)}, {"note", T(std::string(70000, 'x'))}});
  rows.push_back(Row{{"id", I(1)}, {"note", T(std::string(70000, 'x') + "y")}});
  const strings key{"id", "note"};
  auto index = lookupRows(rows, key, f);
  ASSERT_TRUE(index) << index.error().message();
  ASSERT_EQ(index->size(), rows.size());
  size_t at = 0;
  for (const auto& [k, row] : *index) {
    ASSERT_EQ(row, &rows[at]);
    EXPECT_EQ(k, compoundKey(rows[at], key, f).key);
    ++at;
  }
  for (const auto& row : rows) {
    auto found = index->find(compoundKey(row, key, f).key);
    ASSERT_NE(found, index->end());
    EXPECT_EQ(found->second, &row);
  }
  for (const auto& absent : {Row{{"id", I(8)}, {"note", T("n8")}}, Row{{"id", I(2)}, {"note", T("n1")}},
                             Row{{"id", I(1)}, {"note", T(std::string(70000, 'x') + "z")}}})
    EXPECT_FALSE(index->contains(compoundKey(absent, key, f).key));

  rows.push_back(rows[12345]);
  EXPECT_EQ(messageOf(lookupRows(rows, key, f)), "存在空主键、重复主键或主键值不符合目标字段类型");
}

TEST(ConstraintsFor, OrderAndRefusals) {
  const fieldTypes f = accounts();
  domain::DbTable t = domain::NewDbTable("accounts", "table");
  t.Columns = {col("id", "integer", true), col("code", "varchar(10)"), col("amount", "numeric(10,2)")};
  t.Indexes = {idx("ix_amount", {"amount"}, false), idx("uk_pair", {"code", "amount"}),
               idx("accounts_pkey", {"id"}, true, true), idx("uk_code", {"code"})};
  auto got = constraintsFor(f, t);
  ASSERT_TRUE(got) << got.error().message();
  const std::vector<uniqueConstraint> want{pk, byCodeAmount, byCode};
  EXPECT_EQ(*got, want);

  // Key columns: the first primary index with columns, else the columns so marked.
  domain::DbTable marked = t;
  marked.Indexes = {idx("empty_pkey", {}, true, true)};
  marked.Columns = {col("b", "integer", true), col("a", "integer", true)};
  EXPECT_EQ(primaryColumnNames(marked), (strings{"b", "a"}));
  marked.Indexes->push_back(idx("real_pkey", {"a", "b"}, true, true));
  EXPECT_EQ(primaryColumnNames(marked), (strings{"a", "b"}));

  // No key and no unique index: nothing to check.
  domain::DbTable bare = domain::NewDbTable("bare", "table");
  bare.Columns = {col("v", "integer")};
  bare.Indexes = {idx("ix_v", {"v"}, false)};
  auto none = constraintsFor(f, bare);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Bad {
    domain::DbIndex index;
    std::string message;
  } bad[] = {
      {idx("uk_part", {"code"}, true, false, true), "唯一索引 uk_part 使用无法预检的筛选条件或表达式"},
      {idx("uk_expr", {}), "唯一索引 uk_expr 使用无法预检的筛选条件或表达式"},
      {idx("uk_gone", {"code", "gone"}), "唯一索引 uk_gone 的字段定义无效"},
      {idx("uk_twice", {"code", "code"}), "唯一索引 uk_twice 的字段定义无效"},
  };
  for (const auto& b : bad) {
    domain::DbTable one = t;
    one.Indexes->push_back(b.index);
    EXPECT_EQ(messageOf(constraintsFor(f, one)), b.message);
  }
}

TEST(ValidateInserts, Rules) {
  const fieldTypes f = accounts();
  const std::vector<uniqueConstraint> all{pk, byCode, byCodeAmount};
  // After-rows hold every column; amount is left null unless a case sets it.
  auto ins = [](std::string key, Row after) {
    after.try_emplace("amount");
    return change(std::move(key), "insert", std::move(after));
  };
  const std::vector<Row> target{{{"id", I(10)}, {"code", T("t")}, {"amount", N("1")}},
                                {{"id", I(11)}, {"code", null}, {"amount", N("1")}}};
  struct Case {
    const char* name;
    std::vector<DataChange> changes;
    bool checkExisting;
    std::vector<Row> target;
    std::string message;
  } cases[] = {
      {"distinct", {ins("#1", {{"id", I(1)}, {"code", T("a")}}), ins("#2", {{"id", I(2)}, {"code", T("b")}})},
       true, target, ""},
      {"empty", {}, true, target, ""},
      // Nulls are outside a unique index, also when the other columns agree.
      {"nulls in a unique index",
       {ins("#1", {{"id", I(1)}, {"code", null}, {"amount", N("2")}}),
        ins("#2", {{"id", I(2)}, {"code", null}, {"amount", N("2")}})},
       true, target, ""},
      {"null key", {ins("#1", {{"id", null}, {"code", T("a")}})}, true, target, "无法核对来源数据的主键"},
      {"no key column", {ins("#1", {{"code", T("a")}})}, true, target, "无法核对来源数据的主键"},
      {"unique column missing", {ins("#1", {{"id", I(1)}})}, true, target, "无法核对来源数据的唯一索引 uk_code"},
      {"duplicate key in another form", {ins("#1", {{"id", I(1)}}), ins("#2", {{"id", T("1")}})}, true, target,
       "来源数据的主键有重复值"},
      {"duplicate unique value",
       {ins("#1", {{"id", I(1)}, {"code", T("a")}}), ins("#2", {{"id", I(2)}, {"code", T("a")}})}, true, target,
       "来源数据的唯一索引 uk_code有重复值"},
      {"collides with target key", {ins("#1", {{"id", I(10)}, {"code", T("a")}})}, true, target,
       "主键与目标表已有记录冲突"},
      {"collides with target unique value", {ins("#1", {{"id", I(1)}, {"code", T("t")}})}, true, target,
       "唯一索引 uk_code与目标表已有记录冲突"},
      // truncate-insert empties the target first.
      {"target not checked", {ins("#1", {{"id", I(10)}, {"code", T("t")}, {"amount", N("1")}})}, false, target,
       ""},
      {"target row without key", {ins("#1", {{"id", I(1)}, {"code", T("a")}})}, true, {{{"code", T("q")}}},
       "无法核对目标数据的主键"},
      // A target row with a null in the index does not collide.
      {"target null not a collision", {ins("#1", {{"id", I(1)}, {"code", T("n")}, {"amount", N("1")}})}, true,
       {{{"id", I(12)}, {"code", null}, {"amount", N("1")}}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(validateInserts(c.changes, c.target, all, f, c.checkExisting)), c.message) << c.name;
  }
  // Without constraints every list passes.
  EXPECT_TRUE(validateInserts(cases[6].changes, target, {}, f, true));
}

// Upsert plans on the accounts table; each change's key is its id's row key.
std::string key(int64_t id) { return R"(["n:)" + std::to_string(id) + R"(e0"])"; }
DataChange upd(int64_t id, std::string code) {
  return change(key(id), "update", Row{{"id", I(id)}, {"code", code.empty() ? null : T(code)}});
}
DataChange add(int64_t id, std::string code) {
  return change(key(id), "insert", Row{{"id", I(id)}, {"code", code.empty() ? null : T(code)}});
}

TEST(ValidateAndOrderUpsert, OrderAndRefusals) {
  const fieldTypes f = accounts();
  const std::vector<Row> targetRows{{{"id", I(1)}, {"code", T("a")}},
                                    {{"id", I(2)}, {"code", T("b")}},
                                    {{"id", I(3)}, {"code", T("c")}},
                                    {{"id", I(4)}, {"code", null}}};
  auto existing = lookupRows(targetRows, {"id"}, f);
  ASSERT_TRUE(existing);
  const std::vector<uniqueConstraint> all{pk, byCode};
  struct Case {
    const char* name;
    std::vector<DataChange> changes;
    std::vector<size_t> order;  // positions in the plan
    std::string message;
  } cases[] = {
      {"empty", {}, {}, ""},
      {"independent keep plan order", {upd(3, "z"), add(9, "y"), upd(1, "a")}, {0, 1, 2}, ""},
      // 1 takes b from 2, which moves to x: 2 goes first.
      {"take over a moved value", {upd(1, "b"), upd(2, "x")}, {1, 0}, ""},
      // A chain: 1 takes b from 2, 2 takes c from 3, 3 moves away.
      {"chain", {upd(1, "b"), upd(2, "c"), add(8, "q"), upd(3, "d")}, {2, 3, 1, 0}, ""},
      // An insert may take the value of a row that the plan rewrites.
      {"insert takes a released value", {add(9, "a"), upd(1, "n")}, {1, 0}, ""},
      {"nulls never collide", {upd(1, ""), upd(2, ""), add(9, "")}, {0, 1, 2}, ""},
      {"swap", {upd(1, "b"), upd(2, "a")}, {}, "唯一索引键值存在循环依赖，需要手工处理"},
      {"value held by an untouched row", {add(9, "c")}, {}, "唯一索引 uk_code写入后会有重复值"},
      {"two changes, one value", {upd(1, "x"), add(9, "x")}, {}, "唯一索引 uk_code写入后会有重复值"},
      {"after-row without the column", {change(key(1), "update", Row{{"id", I(1)}})}, {},
       "无法核对唯一索引 uk_code写入之后的值"},
      {"after-row value refused", {upd(1, "much too long")}, {}, "无法核对唯一索引 uk_code写入之后的值"},
  };
  for (const auto& c : cases) {
    auto got = upsertOrder(c.changes, *existing, all, f);
    EXPECT_EQ(messageOf(got), c.message) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.order) << c.name;
    }
    auto ordered = validateAndOrderUpsert(c.changes, *existing, all, f);
    ASSERT_EQ(bool(ordered), c.message.empty()) << c.name;
    if (!ordered) continue;
    ASSERT_EQ(ordered->size(), c.order.size());
    for (size_t i = 0; i < c.order.size(); ++i) EXPECT_EQ((*ordered)[i], c.changes[c.order[i]]) << c.name;
  }

  // The primary key is not checked here: the upsert matches rows by it.
  auto pkOnly = upsertOrder({add(1, "b"), add(1, "b")}, *existing, {pk}, f);
  ASSERT_TRUE(pkOnly);
  EXPECT_EQ(*pkOnly, (std::vector<size_t>{0, 1}));

  // The target itself must be checkable and unique.
  const std::vector<Row> twice{{{"id", I(1)}, {"code", T("a")}}, {{"id", I(2)}, {"code", T("a")}}};
  auto twiceIndex = lookupRows(twice, {"id"}, f);
  ASSERT_TRUE(twiceIndex);
  EXPECT_EQ(messageOf(upsertOrder({add(9, "z")}, *twiceIndex, all, f)), "目标表的唯一索引 uk_code存在重复值");
  const std::vector<Row> loose{{{"id", I(1)}}};
  auto looseIndex = lookupRows(loose, {"id"}, f);
  ASSERT_TRUE(looseIndex);
  EXPECT_EQ(messageOf(upsertOrder({add(9, "z")}, *looseIndex, all, f)), "无法核对目标表的唯一索引 uk_code");
}

TEST(HashJSON, Digests) {
  // The digest of the standard text itself: 64 lower-case hex digits.
  EXPECT_EQ(hashJSON(json::Value::MakeArray()), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(hashJSONText("[]"), hashJSON(json::Value::MakeArray()));

  const Row row{{"b", T("<&>\u2028")}, {"a", I(1)}, {"c", WireValue::Float64(1e21)}, {"d", WireValue::Float64(1e-7)},
                {"e", WireValue::Float64(0.5)}, {"f", WireValue::Bool(false)}, {"g", null}};
  const std::string text =
      R"({"a":1,"b":"\u003c\u0026\u003e\u2028","c":1e+21,"d":1e-7,"e":0.5,"f":false,"g":null})";
  EXPECT_EQ(hashJSON(row), crypto::SHA256Hex(text));

  // Members in byte order whatever order they were put in; list order counts.
  Row reversed;
  reversed.insert_or_assign("g", null);
  reversed.insert_or_assign("f", WireValue::Bool(false));
  reversed.insert_or_assign("e", WireValue::Float64(0.5));
  reversed.insert_or_assign("d", WireValue::Float64(1e-7));
  reversed.insert_or_assign("c", WireValue::Float64(1e21));
  reversed.insert_or_assign("b", T("<&>\u2028"));
  reversed.insert_or_assign("a", I(1));
  EXPECT_EQ(hashJSON(reversed), hashJSON(row));
  const std::vector<Row> ab{{{"a", I(1)}}, {{"a", I(2)}}}, ba{{{"a", I(2)}}, {{"a", I(1)}}};
  EXPECT_NE(hashJSON(ab), hashJSON(ba));

  // A row read back from its JSON text has the digest of the row as first read.
  auto back = domain::RowFromJSON(*json::Parse(json::Write(domain::RowToJSON(row))));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("c").kind(), WireValue::Kind::Number);
  EXPECT_EQ(hashJSON(*back), hashJSON(row));

  // Records as their standard text (declaration order, omissions).
  DataChange c = upd(1, "a");
  EXPECT_EQ(hashJSON(c), crypto::SHA256Hex(domain::EncodeJSON(c)));
  EXPECT_EQ(domain::EncodeJSON(c), R"({"key":"[\"n:1e0\"]","status":"update","after":{"code":"a","id":1},"write":null})");

  // No JSON form, no digest: a non-finite float anywhere.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(hashJSON(WireValue::Float64(std::nan(""))), "");
  EXPECT_EQ(hashJSON(Row{{"x", WireValue::Float64(inf)}}), "");
  EXPECT_EQ(hashJSON(Row{{"x", WireValue::Float32(-std::numeric_limits<float>::infinity())}}), "");
  EXPECT_EQ(hashJSON(std::vector<Row>{{{"x", I(1)}}, {{"x", WireValue::Float64(-inf)}}}), "");
  DataChange bad = c;
  bad.After->insert_or_assign("v", WireValue::Float64(inf));
  EXPECT_EQ(hashJSON(bad), "");
}

}  // namespace
}  // namespace zarn::transfer
