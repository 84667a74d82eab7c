// The key checks against what real servers report and enforce: the catalog
// reader's indexes become the constraints, the row reader's values key like the
// snapshot forms, and a unique index accepts an upsert in the computed order
// where it refuses the plan order.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "database/catalog.h"
#include "database/rows.h"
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

// Runs the key and unique-value checks next to a live database and compares their verdicts. run()
// creates a table, reads its structure and rows back through the catalog and row readers, and
// feeds these to the checks. It then sends matching statements, so what a check refuses the server
// must refuse, and the computed order must go through. The steps build on each other: the updates
// change the stored codes, and the swap after them relies on the new ones.
std::string messageOf(const Status& s) { return s ? "" : s.error().message(); }
template <class T>
std::string messageOf(const Result<T>& r) {
  return r ? "" : r.error().message();
}

// Each call starts a fresh 60-second limit, so a long run does not use up the time of its later
// statements.
Context ctx() { return Context::Background().WithTimeout(std::chrono::seconds(60)); }

// The engine selects the dialect and type rules under test; the server reached may be a compatible
// one, such as MariaDB for OceanBase.
struct engineCase {
  Engine engine;
  std::string mode;
  std::string table;  // DDL after CREATE TABLE <name>
  std::string partial;  // a statement that adds an index constraintsFor cannot check; empty for none
  // Index names as the catalog should report them; they also appear in the refusal messages.
  std::string codeIndex, amountIndex;
};

// Sets only key, status and after-row, which is what the checks called here work from.
DataChange upsert(std::string key, std::string status, Row after) {
  DataChange c;
  c.Key = std::move(key);
  c.Status = std::move(status);
  c.After = std::move(after);
  return c;
}

// Returns void because the ASSERT macros leave the function with a bare return. The dropper below
// still removes the table then.
void run(const engineCase& e) {
  std::string error;
  auto server = testing::OpenRoundTripServer(e.engine, e.mode, error);
  ASSERT_NE(server, nullptr) << error;
  auto& a = *server->adapter;
  const std::string t = a.Qualified(server->schema, "rk_accounts");
  auto exec = [&](const std::string& sql) { return a.ExecContext(ctx(), sql); };
  // Declared after the server, the table name and exec, so it is destroyed before them and can
  // still use all three.
  struct dropper {
    std::function<void()> f;
    ~dropper() { f(); }
  } cleanup{[&] { (void)exec("DROP TABLE IF EXISTS " + t); }};

  // Clears a table left by an interrupted run, which would make the CREATE fail.
  ASSERT_TRUE(exec("DROP TABLE IF EXISTS " + t));
  auto made = exec("CREATE TABLE " + t + " " + e.table);
  ASSERT_TRUE(made) << made.error().message();
  // The code column gets its unique index inside CREATE TABLE and amount gets one by a separate
  // statement; the catalog reader must report both.
  ASSERT_TRUE(exec("CREATE UNIQUE INDEX rk_amount_uk ON " + t + " (amount)"));
  // Not unique, so it must not become a constraint. That leaves three: the key and the two unique
  // indexes.
  ASSERT_TRUE(exec("CREATE INDEX rk_plain_ix ON " + t + " (code, amount)"));
  // Row 3 has a null code, which a unique index does not compare.
  auto filled = exec("INSERT INTO " + t + " (id, code, amount) VALUES (1, 'a', 1.50), (2, 'b', 2.00), (3, NULL, 3.00)");
  ASSERT_TRUE(filled) << filled.error().message();

  auto table = database::Table(ctx(), server->reader(), server->schema, "rk_accounts");
  ASSERT_TRUE(table) << table.error().message();
  const fieldTypes fields = dataColumns(domain::Items(table->Columns), e.engine, e.mode);
  auto constraints = constraintsFor(fields, *table);
  ASSERT_TRUE(constraints) << constraints.error().message();
  ASSERT_EQ(constraints->size(), 3u);
  EXPECT_EQ((*constraints)[0], (uniqueConstraint{"主键", {"id"}, true}));
  // A set, because the order in which the catalog lists the two unique indexes does not matter
  // here.
  std::set<std::string> names;
  for (size_t i = 1; i < constraints->size(); ++i) {
    EXPECT_FALSE((*constraints)[i].primary);
    names.insert((*constraints)[i].name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"唯一索引 " + e.codeIndex, "唯一索引 " + e.amountIndex}));

  // The rows as read key like the same rows as a saved plan holds them.
  auto rows = database::Rows(ctx(), server->reader(), server->schema, "rk_accounts", 100, 0);
  ASSERT_TRUE(rows) << rows.error().message();
  const std::vector<std::string> keyColumns = primaryColumnNames(*table);
  // The index points into the rows it was built from, so they must stay alive and unchanged while
  // it is used.
  auto existing = lookupRows(*rows, keyColumns, fields);
  ASSERT_TRUE(existing) << existing.error().message();
  ASSERT_EQ(existing->size(), 3u);
  // Only id enters the key. Saved as the number text 1, it must give the same key as the id the
  // row reader returned.
  const Row saved{{"id", WireValue::Number("1")}, {"code", WireValue::Text("a")}, {"amount", WireValue::Number("1.5")}};
  auto savedKey = compoundKey(saved, keyColumns, fields);
  ASSERT_TRUE(savedKey.ok);
  ASSERT_TRUE(existing->contains(savedKey.key)) << savedKey.key;

  // An insert of 1.5 collides with the stored 1.50, as the server says too.
  DataChange insert = upsert("#1", "insert", {{"id", WireValue::Int(9)}, {"code", WireValue::Text("z")},
                                             {"amount", WireValue::Number("1.5")}});
  // Id 9 and code z are new, so only amount can collide: 1.5 and the stored 1.50 are one value
  // under numeric(10,2).
  EXPECT_EQ(messageOf(validateInserts({insert}, *rows, *constraints, fields, true)),
            "唯一索引 rk_amount_uk与目标表已有记录冲突");
  EXPECT_FALSE(exec("INSERT INTO " + t + " (id, code, amount) VALUES (9, 'z', 1.5)"));

  // Row 1 takes code b from row 2, which moves to x: row 2 must go first.
  auto keyOf = [&](int64_t id) { return compoundKey(Row{{"id", WireValue::Int(id)}}, keyColumns, fields).key; };
  // After-rows hold every column, as the check refuses one that lacks a unique column. The amounts
  // stay as stored, so only the codes move.
  const std::vector<DataChange> plan{
      upsert(keyOf(1), "update", {{"id", WireValue::Int(1)}, {"code", WireValue::Text("b")}, {"amount", WireValue::Text("1.50")}}),
      upsert(keyOf(2), "update", {{"id", WireValue::Int(2)}, {"code", WireValue::Text("x")}, {"amount", WireValue::Text("2.00")}}),
  };
  // Same positions as in the plan, so the computed order can index this list directly.
  const std::string sql[] = {"UPDATE " + t + " SET code = 'b' WHERE id = 1", "UPDATE " + t + " SET code = 'x' WHERE id = 2"};
  auto order = upsertOrder(plan, *existing, *constraints, fields);
  ASSERT_TRUE(order) << order.error().message();
  ASSERT_EQ(*order, (std::vector<size_t>{1, 0}));
  // Must fail and leave row 1 at code a. The same statement succeeds in the loop below once row 2
  // has given up b.
  EXPECT_FALSE(exec(sql[0])) << "the plan order breaks the unique index";
  for (size_t i : *order) {
    auto r = exec(sql[i]);
    EXPECT_TRUE(r) << r.error().message();
  }

  // A swap has no order, and the server agrees statement by statement.
  auto now = database::Rows(ctx(), server->reader(), server->schema, "rk_accounts", 100, 0);
  ASSERT_TRUE(now);
  auto nowIndex = lookupRows(*now, keyColumns, fields);
  ASSERT_TRUE(nowIndex);
  const std::vector<DataChange> swap{
      upsert(keyOf(1), "update", {{"id", WireValue::Int(1)}, {"code", WireValue::Text("x")}, {"amount", WireValue::Text("1.50")}}),
      upsert(keyOf(2), "update", {{"id", WireValue::Int(2)}, {"code", WireValue::Text("b")}, {"amount", WireValue::Text("2.00")}}),
  };
  EXPECT_EQ(messageOf(upsertOrder(swap, *nowIndex, *constraints, fields)), "唯一索引键值存在循环依赖，需要手工处理");
  // Either statement alone takes a code the other row still holds, and the index is checked at
  // each statement, so both fail.
  EXPECT_FALSE(exec("UPDATE " + t + " SET code = 'x' WHERE id = 1"));
  EXPECT_FALSE(exec("UPDATE " + t + " SET code = 'b' WHERE id = 2"));

  if (!e.partial.empty()) {
    ASSERT_TRUE(exec(e.partial));
    // The new index shows only in a fresh read of the table. The field types are still valid,
    // since no column changed.
    auto again = database::Table(ctx(), server->reader(), server->schema, "rk_accounts");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(messageOf(constraintsFor(fields, *again)), "唯一索引 rk_partial_uk 使用无法预检的筛选条件或表达式");
  }
}

TEST(RowKeysServer, PostgreSQLAsKingbaseES) {
  ZARN_NEED_SERVER(testing::PostgresServer());
  // The partial index statement names the public schema outright, so it reaches the test table
  // only if the server's schema is public.
  run({Engine::KingbaseES, "pg",
       "(id integer PRIMARY KEY, code varchar(10), amount numeric(10,2), CONSTRAINT rk_code_uk UNIQUE (code))",
       "CREATE UNIQUE INDEX rk_partial_uk ON public.rk_accounts (code) WHERE amount > 0", "rk_code_uk",
       "rk_amount_uk"});
}

TEST(RowKeysServer, MariaDBAsOceanBase) {
  ZARN_NEED_SERVER(testing::MariaDBServer());
  // The partial statement is empty, as MariaDB has no filtered indexes, and run() skips its last
  // check.
  run({Engine::OceanBase, "MySQL",
       "(id int PRIMARY KEY, code varchar(10), amount decimal(10,2), UNIQUE KEY rk_code_uk (code))", "", "rk_code_uk",
       "rk_amount_uk"});
}

}  // namespace
}  // namespace zarn::transfer
