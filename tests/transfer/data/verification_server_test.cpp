// Read-back on real servers: rows written with SQL are read back with the
// catalog and row readers, verified against the plan that promised them, and
// fingerprinted across reads.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "database/catalog.h"
#include "database/rows.h"
#include "transfer/round_trip.h"
#include "support/test_servers.h"
#include "domain/table_keys.h"
#include "transfer/types/value.h"
#include "transfer/data/row_keys.h"
#include "transfer/data/verification.h"

namespace zarn::transfer {
namespace {

using domain::DataChange;
using domain::DbTable;
using domain::PlanConfig;
using domain::PlanTable;
using domain::Row;
using domain::WireValue;

// Success becomes an empty string, so one comparison covers both the outcome and the exact
// message.
std::string messageOf(const Status& s) { return s ? "" : s.error().message(); }

// Each call starts a fresh deadline of 60 seconds, so the many statements of one test do not use
// up a shared one.
Context ctx() { return Context::Background().WithTimeout(std::chrono::seconds(60)); }

// Both column lists must define code and amount, and the keyed one also id, because run() inserts
// into them by name. Further columns are filled by server defaults and stay out of the planned
// rows.
struct engineCase {
  Engine engine;
  std::string mode;
  std::string keyed;    // column list of the keyed table
  std::string unkeyed;  // column list of the table without key
};

// The table as a write step would read it back: catalog record and all rows.
DbTable readBack(testing::roundTripServer& server, const std::string& name) {
  auto table = database::Table(ctx(), server.reader(), server.schema, name);
  EXPECT_TRUE(table) << table.error().message();
  // An empty table is returned after a failed catalog read, so the caller goes on and fails in its
  // own checks. A fatal assertion is not possible here, as it needs a function returning void.
  if (!table) return {};
  auto rows = database::Rows(ctx(), server.reader(), server.schema, name, 1000, 0);
  EXPECT_TRUE(rows) << rows.error().message();
  if (rows) table->Rows = *rows;
  return *table;
}

// The catalog reader gives the same record for an unchanged column.
structurePlanner sameColumns() {
  structurePlanner p;
  // Full equality is enough because both sides come from the same catalog reader. The other
  // callbacks stay unset; the plans verified with this planner are data plans.
  p.columnsEqual = [](const domain::Column& a, const domain::Column& b, const PlanConfig&) { return a == b; };
  return p;
}

DataChange change(std::string key, std::string status, Row after) {
  DataChange c;
  c.Key = std::move(key);
  c.Status = std::move(status);
  c.After = std::move(after);
  return c;
}

// Walks one server through a fixed sequence on shared tables. After most failing checks the table
// is put back before the next change, so that the next message has one cause; moving a step
// changes what the later ones see.
void run(const engineCase& e) {
  std::string error;
  auto server = testing::OpenRoundTripServer(e.engine, e.mode, error);
  ASSERT_NE(server, nullptr) << error;
  auto& a = *server->adapter;
  const std::string keyed = a.Qualified(server->schema, "vf_items");
  const std::string unkeyed = a.Qualified(server->schema, "vf_log");
  auto exec = [&](const std::string& sql) {
    auto r = a.ExecContext(ctx(), sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
  };
  // Drops the tables even when a fatal assertion leaves the function early. It is declared after
  // the server and the adapter reference, so it is destroyed first and its lambda can still use
  // them.
  struct dropper {
    std::function<void()> f;
    ~dropper() { f(); }
  } cleanup{[&] {
    (void)a.ExecContext(ctx(), "DROP TABLE IF EXISTS " + keyed);
    (void)a.ExecContext(ctx(), "DROP TABLE IF EXISTS " + unkeyed);
  }};
  (void)a.ExecContext(ctx(), "DROP TABLE IF EXISTS " + keyed);
  (void)a.ExecContext(ctx(), "DROP TABLE IF EXISTS " + unkeyed);
  exec("CREATE TABLE " + keyed + " " + e.keyed);
  // This index is dropped near the end of the keyed part to provoke the index message, so its name
  // must stay the same there.
  exec("CREATE INDEX vf_code_ix ON " + keyed + " (code)");
  exec("INSERT INTO " + keyed + " (id, code, amount) VALUES (1, 'a', 1.50), (2, 'b', 2.00), (3, NULL, 3.00)");

  PlanConfig cfg;
  cfg.Kind = "data";
  cfg.SourceEngine = cfg.TargetEngine = domain::engineName(e.engine);
  cfg.SourceMode = cfg.TargetMode = e.mode;

  // Two reads of an unchanged table have one fingerprint; a changed row changes it.
  const DbTable before = readBack(*server, "vf_items");
  ASSERT_EQ(domain::Items(before.Rows).size(), 3u);
  // Taken before any change and compared again later. Setting code of row 3 to 'c' must change the
  // fingerprint, and setting it back to NULL must restore it, although PostgreSQL stores a new row
  // version for each update.
  const std::string fp = Fingerprint(before);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(Fingerprint(readBack(*server, "vf_items")), fp);
  exec("UPDATE " + keyed + " SET code = 'c' WHERE id = 3");
  const DbTable changed = readBack(*server, "vf_items");
  EXPECT_NE(Fingerprint(changed), fp);
  exec("UPDATE " + keyed + " SET code = NULL WHERE id = 3");
  EXPECT_EQ(Fingerprint(readBack(*server, "vf_items")), fp);

  // An upsert of one update and one insert, with after-rows in other forms than
  // the server returns (2.5 against 2.50, text digits against numbers).
  const fieldTypes fields = dataColumns(domain::Items(before.Columns), e.engine, e.mode);
  // The key columns come from the catalog record that was read, not from a constant, so the key
  // kept in the plan is built from what the server reports.
  const std::vector<std::string> key = primaryColumnNames(before);
  auto keyOf = [&](int64_t id) { return compoundKey(Row{{"id", WireValue::Int(id)}}, key, fields).key; };
  PlanTable plan = domain::NewPlanTable("vf_items");
  plan.Target = before;
  plan.Desired = before;
  // Desired carries the structure without rows. The rows are cleared before Source is copied from
  // it, so Source has none either; the cast assigns just the table part of Source and leaves its
  // other members alone.
  plan.Desired.Rows.reset();
  static_cast<DbTable&>(plan.Source) = plan.Desired;
  plan.WriteMode = "upsert";
  plan.Data = std::vector<DataChange>{
      change(keyOf(2), "update",
             {{"id", WireValue::Int(2)}, {"code", WireValue::Text("b")}, {"amount", WireValue::Number("2.5")}}),
      change(keyOf(4), "insert",
             {{"id", WireValue::Text("4")}, {"code", WireValue::Text("d")}, {"amount", WireValue::Number("4")}}),
  };
  // The planned changes are carried out with plain SQL, so the check depends on the state of the
  // table and not on the code that writes plans. Rows 1 and 3 are not in the plan and are expected
  // as they were, which makes 3 + 1 = 4 rows.
  exec("UPDATE " + keyed + " SET amount = 2.5 WHERE id = 2");
  exec("INSERT INTO " + keyed + " (id, code, amount) VALUES (4, 'd', 4)");
  DbTable written = readBack(*server, "vf_items");
  EXPECT_EQ(messageOf(VerifyTable(plan, cfg, written, sameColumns())), "");
  EXPECT_NE(Fingerprint(written), fp);

  // Row 1 is not among the planned changes, so this failure shows that untouched rows are compared
  // as well.
  exec("UPDATE " + keyed + " SET code = 'x' WHERE id = 1");
  EXPECT_EQ(messageOf(VerifyTable(plan, cfg, readBack(*server, "vf_items"), sameColumns())),
            "目标表回读数据与预期不一致，请核对主键对应的字段值");
  // Row 1 is restored first, so that the extra row 5 is the one difference left and the count
  // message appears: 5 rows read, 4 expected.
  exec("UPDATE " + keyed + " SET code = 'a' WHERE id = 1");
  exec("INSERT INTO " + keyed + " (id, code, amount) VALUES (5, 'e', 5)");
  EXPECT_EQ(messageOf(VerifyTable(plan, cfg, readBack(*server, "vf_items"), sameColumns())),
            "目标表回读得到 5 行，预期为 4 行");
  exec("DELETE FROM " + keyed + " WHERE id = 5");
  // In MySQL syntax an index is dropped on its table, while PostgreSQL finds it by its own name.
  // The rows are correct again at this point, so the message can come from the metadata alone.
  exec("DROP INDEX vf_code_ix" + std::string(e.engine == Engine::OceanBase ? " ON " + keyed : ""));
  EXPECT_EQ(messageOf(VerifyTable(plan, cfg, readBack(*server, "vf_items"), sameColumns())),
            "目标索引 vf_code_ix 的定义与预期不一致");

  // A table without key: two identical rows inserted after the table was emptied.
  exec("CREATE TABLE " + unkeyed + " " + e.unkeyed);
  exec("INSERT INTO " + unkeyed + " (code, amount) VALUES ('old', 9)");
  PlanTable log = domain::NewPlanTable("vf_log");
  log.Target = readBack(*server, "vf_log");
  log.Target->Rows.reset();  // emptied first, so not read
  log.Desired = *log.Target;
  log.WriteMode = "truncate-insert";
  const Row same{{"code", WireValue::Text("a")}, {"amount", WireValue::Number("1.5")}};
  // Without a key the changes carry plain labels. Both hold the same row, so verification has to
  // count duplicates instead of looking rows up.
  log.Data = std::vector<DataChange>{change("#1", "insert", same), change("#2", "insert", same)};
  exec("DELETE FROM " + unkeyed);
  exec("INSERT INTO " + unkeyed + " (code, amount) VALUES ('a', 1.5), ('a', 1.50)");
  const DbTable logBack = readBack(*server, "vf_log");
  // The column seen is filled by the server and absent from the planned rows, so its timestamp
  // does not take part in the comparison.
  EXPECT_EQ(messageOf(VerifyTable(log, cfg, logBack, sameColumns())), "");
  EXPECT_EQ(Fingerprint(readBack(*server, "vf_log")), Fingerprint(logBack));
  // Changes exactly one of two identical rows. MariaDB does it with LIMIT 1; PostgreSQL picks the
  // row with the smallest physical position, since no column value tells the two apart.
  exec("UPDATE " + unkeyed + " SET amount = 2 WHERE amount = 1.5 AND code = 'a' " +
       (e.engine == Engine::OceanBase ? "LIMIT 1" : "AND ctid = (SELECT min(ctid) FROM " + unkeyed + ")"));
  EXPECT_EQ(messageOf(VerifyTable(log, cfg, readBack(*server, "vf_log"), sameColumns())),
            "目标表回读数据与预期不一致，请核对字段值和重复记录");
  // One row remains against two planned, so the count message replaces the message about differing
  // values.
  exec("DELETE FROM " + unkeyed + " WHERE amount = 2");
  EXPECT_EQ(messageOf(VerifyTable(log, cfg, readBack(*server, "vf_log"), sameColumns())),
            "目标表回读得到 1 行，预期为 2 行");
}

TEST(VerificationServer, PostgreSQLAsKingbaseES) {
  ZARN_NEED_SERVER(testing::PostgresServer());
  run({Engine::KingbaseES, "pg", "(id integer PRIMARY KEY, code varchar(10), amount numeric(10,2), note text DEFAULT 'n')",
       "(code varchar(10), amount numeric(10,2), seen timestamp DEFAULT CURRENT_TIMESTAMP)"});
}

TEST(VerificationServer, MariaDBAsOceanBase) {
  ZARN_NEED_SERVER(testing::MariaDBServer());
  run({Engine::OceanBase, "MySQL", "(id int PRIMARY KEY, code varchar(10), amount decimal(10,2), note varchar(20) DEFAULT 'n')",
       "(code varchar(10), amount decimal(10,2), seen timestamp DEFAULT CURRENT_TIMESTAMP)"});
}

}  // namespace
}  // namespace zarn::transfer

namespace zarn::transfer {
namespace {

// Kept object identifiers: the catalog reader confirms the local type, the
// plan keeps the column, and a read-back proves the values untouched.
TEST(VerificationServer, KeptLocalFieldsOnPostgreSQL) {
  ZARN_NEED_SERVER(testing::PostgresServer());
  std::string error;
  auto server = testing::OpenRoundTripServer(Engine::KingbaseES, "mysql", error);
  ASSERT_NE(server, nullptr) << error;
  auto& a = *server->adapter;
  const std::string t = a.Qualified(server->schema, "vf_local");
  auto exec = [&](const std::string& sql) {
    auto r = a.ExecContext(ctx(), sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
  };
  struct dropper {
    std::function<void()> f;
    ~dropper() { f(); }
  } cleanup{[&] { (void)a.ExecContext(ctx(), "DROP TABLE IF EXISTS " + t); }};
  (void)a.ExecContext(ctx(), "DROP TABLE IF EXISTS " + t);
  exec("CREATE TABLE " + t + " (id integer PRIMARY KEY, name varchar(20), ref oid)");
  exec("INSERT INTO " + t + " VALUES (1, 'a', 16384), (2, 'b', 16385)");

  const DbTable before = readBack(*server, "vf_local");
  // The size is asserted before the third column is indexed. Its catalog type must be confirmed as
  // oid, since keeping the field rests on that.
  ASSERT_EQ(domain::Items(before.Columns).size(), 3u);
  ASSERT_EQ((*before.Columns)[2].PGLocalType, "pg_catalog.oid") << (*before.Columns)[2].Type;

  PlanConfig cfg;
  cfg.Kind = "data";
  cfg.SourceEngine = cfg.TargetEngine = "KingbaseES";
  cfg.SourceMode = cfg.TargetMode = "mysql";
  cfg.SourceVersion = cfg.TargetVersion = "KingbaseES V008R030C011";
  // One map permits keeping fields and the other records that it was chosen; both are looked up by
  // table name and both are needed here.
  cfg.AllowPreservingFields["vf_local"] = true;
  cfg.PreserveLocalFields["vf_local"] = true;

  PlanTable plan = domain::NewPlanTable("vf_local");
  plan.Target = before;
  plan.Desired = before;
  plan.Desired.Rows.reset();
  static_cast<DbTable&>(plan.Source) = plan.Desired;
  plan.WriteMode = "upsert";
  plan.PreservableFields = plan.PreservedFields = {"ref"};
  const fieldTypes fields = dataColumns(*before.Columns, Engine::KingbaseES, "mysql");
  // The first row read must be the one with id 1, because the UPDATE below names that id while the
  // plan key is built from this row.
  Row after = (*before.Rows)[0];
  after["name"] = WireValue::Text("z");
  DataChange c = change(compoundKey(after, {"id"}, fields).key, "update", after);
  c.Before = (*before.Rows)[0];
  // The change writes name alone, while After still holds ref with its old value. That is how the
  // plan promises that ref is left untouched.
  c.Write = Row{{"name", WireValue::Text("z")}};
  plan.Data = std::vector<DataChange>{c};

  exec("UPDATE " + t + " SET name = 'z' WHERE id = 1");
  EXPECT_EQ(messageOf(VerifyTable(plan, cfg, readBack(*server, "vf_local"), sameColumns())), "");
  // Row 2 is outside the plan, yet its change from 16385 to 99 is reported as a lost local field,
  // not as a general row difference.
  exec("UPDATE " + t + " SET ref = 99 WHERE id = 2");
  EXPECT_EQ(messageOf(VerifyTable(plan, cfg, readBack(*server, "vf_local"), sameColumns())),
            "无法核验目标本地字段 ref 保持原值");
}

}  // namespace
}  // namespace zarn::transfer
