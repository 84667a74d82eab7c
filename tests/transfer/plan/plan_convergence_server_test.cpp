// Plans carried out on the test servers: PostgreSQL 15 under the KingbaseES
// label and, through the stand-in, under the openGauss label; MariaDB 10.11
// under the OceanBase label. A source schema is captured, planned against an
// empty and then a differing target, the chosen actions run on the real
// target, and a second plan must find nothing to do. Data plans go the same
// way for each write mode: rows planned, written, read back, verified and
// planned again.

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/text.h"
#include "database/adapter.h"
#include "database/catalog.h"
#include "database/rows.h"
#include "domain/records.h"
#include "support/test_servers.h"
#include "transfer/data/data_statements.h"
#include "transfer/data/verification.h"
#include "transfer/engine_text.h"
#include "transfer/plan/build_changes.h"
#include "transfer/plan/plan.h"
#include "transfer/round_trip.h"
#include "transfer/sql/plan_sql.h"
#include "transfer/structure/sequence_defaults.h"
#include "transfer/structure/structure_selection.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {
namespace {

using domain::PlanConfig;
using domain::PlanTable;
using strings = std::vector<std::string>;

Context ctx() { return Context::Background().WithTimeout(std::chrono::seconds(60)); }

constexpr std::string_view kParent = "Mixed \"Case\" 表";

// openGauss: the mode the stand-in's baseline build answers.
std::string modeOf(Engine engine) {
  switch (engine) {
    case Engine::OceanBase: return "MySQL";
    case Engine::openGauss: return "A";
    case Engine::KingbaseES: break;
  }
  return "oracle";
}

std::unique_ptr<database::Adapter> connect(Engine engine, const testing::ServerAddress& address,
                                           const std::string& database, std::string& error) {
  domain::Connection c;
  c.ID = c.Name = "convergence";
  c.Engine = std::string(domain::engineName(engine));
  c.Host = address.host;
  c.Port = address.port;
  c.Username = address.user;
  c.Databases = {database};
  c.Mode = modeOf(engine);
  auto adapter = database::Open(ctx(), address.password, database, c);
  if (!adapter) {
    error = adapter.error().message();
    return nullptr;
  }
  return std::make_unique<database::Adapter>(std::move(*adapter));
}

// openGauss reads and writes through the stand-in in front of the PostgreSQL server.
std::unique_ptr<testing::roundTripServer> openServer(Engine engine, std::string& error) {
  if (engine != Engine::openGauss) return testing::OpenRoundTripServer(engine, modeOf(engine), error);
  auto address = testing::StandinServer(testing::StandinBuild::OpenGauss);
  if (!address) {
    error = "stand-in not configured";
    return nullptr;
  }
  auto server = std::make_unique<testing::roundTripServer>();
  server->engine = engine;
  server->mode = modeOf(engine);
  server->schema = "public";
  server->adapter = connect(engine, *address, address->database, error);
  return server->adapter ? std::move(server) : nullptr;
}

// One schema of its own on a test server (a database on MariaDB), dropped at the end.
struct endpoint {
  Engine engine = Engine::OceanBase;
  std::string schema;
  std::unique_ptr<testing::roundTripServer> server;  // the server's own database
  std::unique_ptr<database::Adapter> scoped;         // OceanBase: the adapter on `schema`
  database::Adapter& db() { return scoped ? *scoped : *server->adapter; }
  std::string q(std::string_view name) const { return quoteIdentifier(name, engine); }
  std::string table(std::string_view name) const { return q(schema) + "." + q(name); }

  ~endpoint() {
    if (!server) return;
    const std::string drop = engine == Engine::OceanBase ? "DROP DATABASE IF EXISTS " + q(schema)
                                                         : "DROP SCHEMA IF EXISTS " + q(schema) + " CASCADE";
    scoped.reset();
    (void)server->adapter->ExecContext(ctx(), drop);
  }
};

std::unique_ptr<endpoint> openEndpoint(Engine engine, std::string_view role, std::string& error) {
  auto e = std::make_unique<endpoint>();
  e->engine = engine;
  e->server = openServer(engine, error);
  if (!e->server) return nullptr;
  auto random = crypto::RandomBytes(4);
  if (!random) {
    error = "no random bytes";
    return nullptr;
  }
  e->schema = "zarn_conv_" + std::string(role) + "_" + text::HexEncode(*random);
  if (engine != Engine::OceanBase) {
    auto made = e->server->adapter->ExecContext(ctx(), "CREATE SCHEMA " + e->q(e->schema));
    if (!made) error = made.error().message();
    return made ? std::move(e) : nullptr;
  }
  auto made = e->server->adapter->ExecContext(ctx(), "CREATE DATABASE " + e->q(e->schema) + " CHARACTER SET utf8mb4");
  if (!made) {
    error = made.error().message();
    return nullptr;
  }
  e->scoped = connect(engine, *testing::MariaDBServer(), e->schema, error);
  return e->scoped ? std::move(e) : nullptr;
}

void exec(endpoint& e, const std::string& sql) {
  auto done = e.db().ExecContext(ctx(), sql);
  ASSERT_TRUE(done.has_value()) << sql << "\n" << done.error().message();
}

// Every common type family the direction converts, awkward names, a composite
// key, unique and plain indexes, comments, and a child with a foreign key.
// boundedText false: character columns without a length (see the pairs below).
void createSource(endpoint& s, bool oceanTarget, bool ownedSequences, bool boundedText) {
  const auto chars = [boundedText](std::string_view type, int n) {
    return boundedText ? std::string(type) + "(" + std::to_string(n) + ")" : std::string("text");
  };
  const std::string parent = s.table(kParent), child = s.table("child");
  if (s.engine == Engine::OceanBase) {
    exec(s, "CREATE TABLE " + parent +
                " (`Id` INT NOT NULL, `select` VARCHAR(20) NOT NULL, `列 名` TINYINT NULL, small SMALLINT NULL,"
                " mid MEDIUMINT NULL, big BIGINT NULL, uns INT UNSIGNED NULL, ubig BIGINT UNSIGNED NULL,"
                " amount DECIMAL(12,3) NULL, f FLOAT NULL, dbl DOUBLE NULL, code CHAR(16) NULL,"
                " name VARCHAR(40) NULL COMMENT 'shown name', label VARCHAR(30) NULL, tiny TINYTEXT NULL,"
                " note VARCHAR(200) NULL, body TEXT NULL, medium MEDIUMTEXT NULL, big_text LONGTEXT NULL, bin VARBINARY(48) NULL,"
                " blob_data LONGBLOB NULL, day DATE NULL, at DATETIME(4) NULL, stamp TIMESTAMP(4) NULL,"
                " bits BIT(8) NULL, PRIMARY KEY (`Id`, `select`)) COMMENT 'parent table'");
    exec(s, "CREATE TABLE " + child +
                " (id INT NOT NULL PRIMARY KEY, parent_id INT NULL, parent_select VARCHAR(20) NULL,"
                " CONSTRAINT child_parent FOREIGN KEY (parent_id, parent_select) REFERENCES " +
                parent + " (`Id`, `select`))");
  } else {
    exec(
        s,
        "CREATE TABLE " + parent + " (\"Id\" integer NOT NULL, \"select\" " + chars("varchar", 20) +
            " NOT NULL, \"列 名\" boolean, small smallint, big bigint, amount numeric(12,3), whole numeric(12),"
            " ratio real, dbl double precision, code " +
            chars("char", 16) + ", name " + chars("varchar", 40) + ", label " + chars("varchar", 30) + ", note " +
            chars("varchar", 200) + ", body text, bin bytea," +
            // MariaDB keeps JSON as LONGTEXT, so a JSON column never reads back as one there.
            std::string(oceanTarget ? "" : " doc jsonb,") +
            " uid uuid, day date, at time(4), stamp timestamp(4) without time zone, PRIMARY KEY (\"Id\", \"select\"))");
    exec(s, "COMMENT ON TABLE " + parent + " IS 'parent table'");
    exec(s, "COMMENT ON COLUMN " + parent + ".name IS 'shown name'");
    exec(s, "CREATE TABLE " + child + " (id integer PRIMARY KEY, parent_id integer, parent_select " +
                chars("varchar", 20) + ", kind " + chars("varchar", 10) +
                ", CONSTRAINT child_parent FOREIGN KEY (parent_id, parent_select) REFERENCES " + parent +
                " (\"Id\", \"select\"))");
    exec(s, "CREATE INDEX child_live ON " + child + " (kind) WHERE kind IS NOT NULL");
    // Numbered by a sequence the column owns: between two KingbaseES databases
    // the plan creates and binds a sequence of its own.
    if (ownedSequences) exec(s, "CREATE TABLE " + s.table("counter") + " (id bigserial PRIMARY KEY, v text)");
  }
  exec(s, "CREATE UNIQUE INDEX " + s.q("by code") + " ON " + parent + " (code)");
  exec(s, "CREATE INDEX by_note ON " + parent + " (note)");
  exec(s, "CREATE INDEX by_day ON " + parent + " (day, label)");
}

std::vector<domain::DbTable> readAll(endpoint& e) {
  std::vector<domain::DbTable> out;
  auto shells = database::Tables(ctx(), e.db(), e.schema);
  EXPECT_TRUE(shells.has_value()) << shells.error().message();
  if (!shells) return out;
  for (const auto& shell : *shells) {
    auto t = database::Table(ctx(), e.db(), e.schema, shell.Name);
    EXPECT_TRUE(t.has_value()) << shell.Name << ": " << t.error().message();
    // MariaDB reports a missing default as the text NULL, which the OceanBase
    // reader takes for a quoted string; these fixtures declare no such default.
    if (t && e.engine == Engine::OceanBase)
      for (auto& c : domain::Fill(t->Columns))
        if (c.DefaultValue == "'NULL'") c.DefaultValue = "NULL";
    if (t) out.push_back(std::move(*t));
  }
  return out;
}

domain::Snapshot capture(endpoint& s) {
  domain::Snapshot snap;
  snap.Engine = std::string(domain::engineName(s.engine));
  snap.SourceMode = modeOf(s.engine);
  snap.Schema = s.schema;
  auto& tables = snap.Tables.emplace();
  for (auto& t : readAll(s)) {
    domain::SnapshotTable st;
    static_cast<domain::DbTable&>(st) = std::move(t);
    st.IncludeStructure = true;
    tables.push_back(std::move(st));
  }
  return snap;
}

const domain::DbTable* named(const std::vector<domain::DbTable>& tables, std::string_view name) {
  for (const auto& t : tables)
    if (t.Name == name) return &t;
  return nullptr;
}

// What a table's plan keeps reporting however often it is carried out.
struct byDesign {
  strings issues;
  std::set<std::string> fieldIssues;
};

struct Pair {
  Engine from, to;
};

class PlanConvergence : public ::testing::TestWithParam<Pair> {
 protected:
  void SetUp() override {
    const Pair& p = GetParam();
    ZARN_NEED_SERVER(testing::PostgresServer());
    ZARN_NEED_SERVER(testing::MariaDBServer());
    if (p.from == Engine::openGauss || p.to == Engine::openGauss)
      ZARN_NEED_SERVER(testing::StandinServer(testing::StandinBuild::OpenGauss));
    std::string error;
    source = openEndpoint(p.from, "src", error);
    ASSERT_TRUE(source) << error;
    target = openEndpoint(p.to, "dst", error);
    ASSERT_TRUE(target) << error;
    cfg.Kind = "structure";
    cfg.TargetEngine = std::string(domain::engineName(p.to));
    cfg.TargetMode = modeOf(p.to);
    cfg.TargetSchema = target->schema;
  }

  std::vector<PlanTable> plan(const domain::Snapshot& snap, const PlanConfig& request) {
    auto plans = MakePlan(readAll(*target), snap, request);
    EXPECT_TRUE(plans.has_value()) << plans.error().message();
    return plans ? *plans : std::vector<PlanTable>{};
  }

  // The apply's configuration: the source as MakePlan filled it in.
  PlanConfig applying(const domain::Snapshot& snap, PlanConfig request) const {
    request.SourceEngine = snap.Engine;
    request.SourceMode = snap.SourceMode;
    request.SourceVersion = snap.SourceVersion;
    return request;
  }

  // Runs the chosen actions of every table; tables whose plan reports issues by
  // design run their planned actions as they stand. Verifies what could be selected.
  void carryOut(const domain::Snapshot& snap, const std::vector<PlanTable>& plans, const PlanConfig& request) {
    const PlanConfig apply = applying(snap, request);
    std::vector<const PlanTable*> selected;
    for (const auto& planned : plans) {
      // Plans are applied as saved: through their JSON form.
      auto saved = domain::DecodeJSON<PlanTable>(domain::EncodeJSON(planned));
      ASSERT_TRUE(saved.has_value()) << saved.error().message();
      ASSERT_EQ(*saved, planned);
      const PlanTable& p = planned;
      std::vector<domain::StructureAction> actions = domain::Items(p.Structure);
      if (domain::Items(p.StructureIssues).empty()) {
        auto chosen = SelectedStructureActions(*saved, apply);
        ASSERT_TRUE(chosen.has_value()) << p.Name << ": " << chosen.error().message();
        actions = std::move(*chosen);
        selected.push_back(&p);
      }
      for (const auto& a : actions) exec(*target, a.SQL);
    }
    const auto back = readAll(*target);
    for (const PlanTable* p : selected) {
      const domain::DbTable* actual = named(back, p->Name);
      ASSERT_NE(actual, nullptr) << p->Name;
      auto verified = VerifyTable(*p, apply, *actual, verificationPlanner());
      EXPECT_TRUE(verified.has_value()) << p->Name << ": " << verified.error().message();
      if (p->Target) {
        // The expected table is what the server now holds, column by column.
        auto chosen = SelectedStructureActions(*p, apply);
        ASSERT_TRUE(chosen.has_value());
        expectedStructure e = selectedStructureMetadata(*chosen, *p);
        strings want, have;
        for (const auto& c : domain::Items(e.table.Columns)) want.push_back(c.Name);
        for (const auto& c : domain::Items(actual->Columns)) have.push_back(c.Name);
        std::sort(want.begin(), want.end());
        std::sort(have.begin(), have.end());
        EXPECT_EQ(want, have) << p->Name;
      }
    }
  }

  void expectConverged(const domain::Snapshot& snap, const std::map<std::string, byDesign>& design) {
    const auto again = plan(snap, cfg);
    ASSERT_EQ(again.size(), snap.Tables->size());
    for (const auto& p : again) {
      strings labels;
      for (const auto& a : domain::Items(p.Structure)) labels.push_back(a.Label + ": " + a.SQL);
      EXPECT_EQ(labels, strings{}) << p.Name;
      const auto d = design.find(p.Name);
      const byDesign none;
      const byDesign& want = d == design.end() ? none : d->second;
      EXPECT_EQ(domain::Items(p.StructureIssues), want.issues) << p.Name;
      std::set<std::string> fields;
      std::string texts;
      for (const auto& [column, text] : p.StructureFieldIssues) {
        fields.insert(column);
        texts += text + "\n";
      }
      EXPECT_EQ(fields, want.fieldIssues) << p.Name << "\n" << texts;
    }
  }

  std::unique_ptr<endpoint> source, target;
  PlanConfig cfg;
};

TEST_P(PlanConvergence, EmptyAndDifferingTargets) {
  const bool oceanTarget = GetParam().to == Engine::OceanBase;
  const bool oceanSource = GetParam().from == Engine::OceanBase;
  // Owned sequences are a KingbaseES pair's: openGauss has no owned-sequence model, so
  // there a serial column's default is left to the user.
  const bool kingbaseBoth = GetParam().from == Engine::KingbaseES && GetParam().to == Engine::KingbaseES;
  // openGauss counts a plain length in bytes and KingbaseES in characters, so between
  // the two the target spells the unit out (VARCHAR(n CHAR), VARCHAR(n BYTE)), which
  // PostgreSQL does not accept: these pairs keep their character columns unbounded.
  const bool boundedText = !(GetParam().from == Engine::openGauss && GetParam().to == Engine::KingbaseES) &&
                           !(GetParam().from == Engine::KingbaseES && GetParam().to == Engine::openGauss);
  ASSERT_NO_FATAL_FAILURE(createSource(*source, oceanTarget, kingbaseBoth, boundedText));
  const domain::Snapshot snap = capture(*source);
  ASSERT_EQ(snap.Tables->size(), kingbaseBoth ? 3u : 2u);

  std::map<std::string, byDesign> design;
  auto& child = design["child"].issues;
  child.push_back("来源表含有需要手工处理的外键依赖");
  if (!oceanSource) child.push_back("索引 child_live 的定义需要手工处理");

  // An empty target: every table is created.
  const auto first = plan(snap, cfg);
  ASSERT_EQ(first.size(), snap.Tables->size());
  for (const auto& p : first) {
    ASSERT_FALSE(p.Target) << p.Name;
    ASSERT_FALSE(domain::Items(p.Structure).empty()) << p.Name;
    EXPECT_EQ(UsesNewOwnedSequences(p, applying(snap, cfg)), p.Name == "counter") << p.Name;
    if (p.Name == "counter") {
      EXPECT_EQ(domain::Items(p.StructureIssues), strings{}) << domain::EncodeJSON(p.Desired);
      strings labels;
      for (const auto& a : *p.Structure) labels.push_back(a.Label);
      EXPECT_EQ(labels, (strings{"新增自增序列 id", "新增表", "绑定自增序列 id"}));
    }
  }
  const auto parentPlan = std::find_if(first.begin(), first.end(), [](const PlanTable& p) { return p.Name == kParent; });
  ASSERT_NE(parentPlan, first.end());
  EXPECT_EQ(domain::Items(parentPlan->StructureIssues), strings{});
  ASSERT_NO_FATAL_FAILURE(carryOut(snap, first, cfg));
  ASSERT_NO_FATAL_FAILURE(expectConverged(snap, design));

  // A target that differs: a column missing with its index, capacities narrower
  // and wider, an extra column, a plain index missing.
  const std::string parent = target->table(kParent);
  if (oceanTarget) {
    exec(*target, "ALTER TABLE " + parent + " DROP COLUMN note");
    exec(*target, "ALTER TABLE " + parent + " MODIFY COLUMN amount DECIMAL(10,2) NULL");
    exec(*target, "ALTER TABLE " + parent + " MODIFY COLUMN label VARCHAR(15) NULL");
    exec(*target, "ALTER TABLE " + parent + " MODIFY COLUMN name VARCHAR(80) NULL");
    exec(*target, "DROP INDEX by_day ON " + parent);
  } else {
    exec(*target, "ALTER TABLE " + parent + " DROP COLUMN note");
    exec(*target, "ALTER TABLE " + parent + " ALTER COLUMN amount TYPE numeric(10,2)");
    if (boundedText) {
      exec(*target, "ALTER TABLE " + parent + " ALTER COLUMN label TYPE varchar(15)");
      exec(*target, "ALTER TABLE " + parent + " ALTER COLUMN name TYPE varchar(80)");
    }
    exec(*target, "DROP INDEX " + target->q(target->schema) + ".by_day");
  }
  exec(*target, "ALTER TABLE " + parent + " ADD COLUMN extra INTEGER NULL");

  const auto second = plan(snap, cfg);
  PlanConfig picked = cfg;
  for (const auto& p : second) {
    if (p.Name != kParent) continue;
    strings labels;
    for (const auto& a : domain::Items(p.Structure)) {
      labels.push_back(a.Label);
      if (!a.Column.empty()) picked.StructureColumns[p.Name].push_back(a.Column);
    }
    EXPECT_EQ(domain::Items(p.StructureIssues), strings{});
    std::sort(labels.begin(), labels.end());
    if (oceanTarget) {
      // Text capacities and drops stay with the user on OceanBase.
      EXPECT_EQ(labels, (strings{"扩大字段容量 amount", "新增字段 note", "新增索引 by_day", "新增索引 by_note"}));
      EXPECT_EQ(p.StructureFieldIssues.size(), 3u);
    } else if (boundedText) {
      EXPECT_EQ(labels, (strings{"删除字段 extra", "扩大字段容量 amount", "扩大字段容量 label", "新增字段 note",
                                 "新增索引 by_day", "新增索引 by_note", "缩小字段容量 name"}));
    } else {
      EXPECT_EQ(labels, (strings{"删除字段 extra", "扩大字段容量 amount", "新增字段 note", "新增索引 by_day",
                                 "新增索引 by_note"}));
    }
  }
  // A saved change that is not what the new run gives is refused.
  for (auto tampered : second) {
    if (tampered.Name != kParent) continue;
    auto& amount = tampered.Structure->front();
    ASSERT_EQ(amount.Column, "amount");
    amount.SQL.insert(amount.SQL.size() - 1, " ");
    auto refused = SelectedStructureActions(tampered, applying(snap, picked));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "字段 amount 的变更不在已核对的计划中，请重新比对");
  }
  ASSERT_NO_FATAL_FAILURE(carryOut(snap, second, picked));
  if (oceanTarget) design[std::string(kParent)].fieldIssues = {"extra", "label", "name"};
  ASSERT_NO_FATAL_FAILURE(expectConverged(snap, design));
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, PlanConvergence,
    ::testing::Values(Pair{Engine::KingbaseES, Engine::KingbaseES}, Pair{Engine::KingbaseES, Engine::OceanBase},
                      Pair{Engine::OceanBase, Engine::KingbaseES}, Pair{Engine::OceanBase, Engine::OceanBase},
                      // openGauss through the stand-in. Left out: OceanBase to
                      // openGauss, whose target spells VARCHAR(n CHAR), a syntax
                      // PostgreSQL does not accept, while MariaDB cannot key or
                      // index unbounded text.
                      Pair{Engine::openGauss, Engine::openGauss}, Pair{Engine::openGauss, Engine::KingbaseES},
                      Pair{Engine::KingbaseES, Engine::openGauss}, Pair{Engine::openGauss, Engine::OceanBase}),
    [](const auto& info) {
      return std::string(domain::engineName(info.param.from)) + "To" + std::string(domain::engineName(info.param.to));
    });

// ---- data plans ----

std::vector<domain::Row> rowsOf(endpoint& e, std::string_view name) {
  auto rows = database::Rows(ctx(), e.db(), e.schema, name, 1000, 0);
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  return rows ? *rows : std::vector<domain::Row>{};
}

// The table as planning and verification read it: catalog record and rows.
std::vector<domain::DbTable> readWithRows(endpoint& e) {
  auto tables = readAll(e);
  for (auto& t : tables) t.Rows = rowsOf(e, t.Name);
  return tables;
}

struct DataPair {
  Engine from, to;
  std::string mode;
};

constexpr std::string_view kItems = "items";

class DataConvergence : public ::testing::TestWithParam<DataPair> {
 protected:
  void SetUp() override {
    const DataPair& p = GetParam();
    ZARN_NEED_SERVER(testing::PostgresServer());
    ZARN_NEED_SERVER(testing::MariaDBServer());
    if (p.from == Engine::openGauss || p.to == Engine::openGauss)
      ZARN_NEED_SERVER(testing::StandinServer(testing::StandinBuild::OpenGauss));
    std::string error;
    source = openEndpoint(p.from, "dsrc", error);
    ASSERT_TRUE(source) << error;
    target = openEndpoint(p.to, "ddst", error);
    ASSERT_TRUE(target) << error;
    cfg.TargetEngine = std::string(domain::engineName(p.to));
    cfg.TargetMode = modeOf(p.to);
    cfg.TargetSchema = target->schema;
  }

  // Between KingbaseES and openGauss character lengths count in different
  // units, which the stand-in cannot spell (see the structure pairs).
  bool boundedText() const {
    const DataPair& p = GetParam();
    return !((p.from == Engine::openGauss && p.to == Engine::KingbaseES) ||
             (p.from == Engine::KingbaseES && p.to == Engine::openGauss));
  }

  void createSource() {
    const std::string t = source->table(kItems);
    if (source->engine == Engine::OceanBase) {
      exec(*source, "CREATE TABLE " + t +
                        " (id INT NOT NULL PRIMARY KEY, code VARCHAR(20) NULL, big BIGINT NULL,"
                        " amount DECIMAL(12,3) NULL, dbl DOUBLE NULL, note TEXT NULL, bin VARBINARY(48) NULL,"
                        " day DATE NULL, at DATETIME(4) NULL)");
    } else {
      exec(*source, "CREATE TABLE " + t + " (id integer PRIMARY KEY, code " +
                        std::string(boundedText() ? "varchar(20)" : "text") +
                        ", big bigint, amount numeric(12,3), dbl double precision, note text, bin bytea,"
                        " day date, at timestamp(4) without time zone)");
    }
    exec(*source, "CREATE UNIQUE INDEX by_code ON " + t + " (code)");
    const std::string bytes = source->engine == Engine::OceanBase ? "X'00ff10'" : "'\\x00ff10'::bytea";
    const std::string tricky = quoteLiteral("it's a \\ back\tslash, 😀 and 中文\n", source->engine);
    exec(*source, "INSERT INTO " + t +
                      " (id, code, big, amount, dbl, note, bin, day, at) VALUES"
                      " (1, 'A', 9223372036854775807, 1.500, 1.5e300, " +
                      tricky + ", " + bytes +
                      ", '2024-02-29', '2024-02-29 12:34:56.1234'),"
                      " (2, 'B', -9223372036854775808, -0.001, 0.1, 'two', NULL, '1999-12-31', '2000-01-01 00:00:00'),"
                      " (3, 'C', NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
                      " (4, 'D', 0, 0.000, -2.5, 'four', " +
                      bytes +
                      ", '2024-01-01', '2024-01-01 23:59:59.9999'),"
                      " (5, NULL, 5, 5.050, 5, 'five', NULL, NULL, NULL)");
    // More families, null in rows 1 and 3 so that the target's matching row
    // can be seeded without literals of them.
    for (const auto& e : extras()) {
      exec(*source, "ALTER TABLE " + t + " ADD COLUMN " + e.name + " " + e.type);
      for (size_t i = 0; i < e.values.size(); ++i)
        exec(*source, "UPDATE " + t + " SET " + e.name + " = " + e.values[i] +
                          " WHERE id = " + std::to_string(std::array{2, 4, 5}[i]));
    }
  }

  struct extra {
    std::string name, type;
    std::array<std::string, 3> values;  // rows 2, 4 and 5
  };
  std::vector<extra> extras() const {
    const DataPair& p = GetParam();
    if (p.from == Engine::OceanBase)
      return {{"flag", "TINYINT NULL", {"-128", "127", "0"}},
              {"mid", "MEDIUMINT NULL", {"-8388608", "8388607", "NULL"}},
              {"uns", "INT UNSIGNED NULL", {"4294967295", "0", "1"}},
              {"ubig", "BIGINT UNSIGNED NULL", {"18446744073709551615", "0", "NULL"}},
              {"f", "FLOAT NULL", {"0.5", "-2", "NULL"}},
              {"bits", "BIT(8) NULL", {"b'10101010'", "b'0'", "NULL"}}};
    std::vector<extra> out = {
        {"flag", "boolean", {"true", "false", "NULL"}},
        {"small", "smallint", {"-32768", "32767", "0"}},
        {"ratio", "real", {"0.5", "-1.25", "3"}},
        {"uid", "uuid", {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "'00000000-0000-0000-0000-000000000000'", "NULL"}}};
    // MariaDB has no zoned time or JSON type to read back as such.
    if (p.to != Engine::OceanBase) {
      out.push_back({"tz", "timestamptz(3)", {"'2024-03-10 01:02:03.456+08'", "'1970-01-01 00:00:00+00'", "NULL"}});
      out.push_back({"doc", "jsonb", {R"('{"a":[1,2,{"b":null}],"n":12345678901234567890}')", "'[]'", R"('"text"')"}});
    }
    if (p.from == p.to) out.push_back({"nums", "integer[]", {"'{1,2,NULL}'", "'{}'", "'{{1,2},{3,4}}'"}});
    return out;
  }

  domain::Snapshot capture() {
    domain::Snapshot snap;
    snap.Engine = std::string(domain::engineName(source->engine));
    snap.SourceMode = modeOf(source->engine);
    snap.Schema = source->schema;
    auto& tables = snap.Tables.emplace();
    for (auto& t : readWithRows(*source)) {
      domain::SnapshotTable st;
      static_cast<domain::DbTable&>(st) = std::move(t);
      st.IncludeStructure = st.IncludeData = true;
      tables.push_back(std::move(st));
    }
    return snap;
  }

  PlanConfig request(std::string kind, std::string mode) const {
    PlanConfig c = cfg;
    c.Kind = std::move(kind);
    if (!mode.empty()) c.WriteModes = domain::TextMap<std::string>{{std::string(kItems), std::move(mode)}};
    return c;
  }

  PlanTable planItems(const domain::Snapshot& snap, const PlanConfig& c) {
    auto plans = MakePlan(readWithRows(*target), snap, c);
    EXPECT_TRUE(plans.has_value()) << plans.error().message();
    if (!plans || plans->size() != 1) {
      ADD_FAILURE() << "one table planned";
      return {};
    }
    return plans->front();
  }

  // The target table made by a structure plan of the snapshot.
  void createTarget(const domain::Snapshot& snap) {
    PlanTable p = planItems(snap, request("structure", ""));
    ASSERT_EQ(domain::Items(p.StructureIssues), strings{});
    PlanConfig apply = request("structure", "");
    apply.SourceEngine = snap.Engine;
    apply.SourceMode = snap.SourceMode;
    auto actions = SelectedStructureActions(p, apply);
    ASSERT_TRUE(actions.has_value()) << actions.error().message();
    for (const auto& a : *actions) exec(*target, a.SQL);
  }

  // Runs the statements of the saved plan as the table write does: inside one
  // transaction, non-transactional ones outside it; returns the affected counts.
  std::vector<int64_t> apply(const domain::Snapshot& snap, const PlanTable& planned, const PlanConfig& c) {
    std::vector<int64_t> affected;
    auto saved = domain::DecodeJSON<PlanTable>(domain::EncodeJSON(planned));
    EXPECT_TRUE(saved.has_value());
    if (!saved) return affected;
    PlanConfig run = c;
    run.SourceEngine = snap.Engine;
    run.SourceMode = snap.SourceMode;
    auto statements = BuildChanges(*saved, run);
    EXPECT_TRUE(statements.has_value()) << statements.error().message();
    if (!statements) return affected;
    std::unique_ptr<database::Tx> tx;
    for (const auto& st : *statements) {
      if (!st.NonTransactional && !tx) {
        auto begun = target->db().BeginTx(ctx());
        EXPECT_TRUE(begun.has_value()) << begun.error().message();
        if (!begun) return affected;
        tx = std::move(*begun);
      }
      auto done = st.NonTransactional ? target->db().ExecContext(ctx(), st.SQL, st.Args)
                                      : tx->ExecContext(ctx(), st.SQL, st.Args);
      EXPECT_TRUE(done.has_value()) << st.SQL << "\n" << (done ? "" : done.error().message());
      if (!done) return affected;
      if (st.ExpectAffected) affected.push_back(done->rows_affected);
    }
    if (tx) {
      EXPECT_TRUE(tx->Commit());
    }
    return affected;
  }

  void expectVerified(const PlanTable& planned, const domain::Snapshot& snap, const PlanConfig& c) {
    PlanConfig run = c;
    run.SourceEngine = snap.Engine;
    run.SourceMode = snap.SourceMode;
    const auto back = readWithRows(*target);
    const domain::DbTable* actual = named(back, kItems);
    ASSERT_NE(actual, nullptr);
    auto verified = VerifyTable(planned, run, *actual, verificationPlanner());
    EXPECT_TRUE(verified.has_value()) << verified.error().message();
  }

  std::unique_ptr<endpoint> source, target;
  PlanConfig cfg;
};

TEST_P(DataConvergence, RowsReachTheTargetAndStay) {
  const std::string& mode = GetParam().mode;
  ASSERT_NO_FATAL_FAILURE(createSource());
  const domain::Snapshot snap = capture();
  ASSERT_EQ(domain::Items(snap.Tables->front().Rows).size(), 5u);
  ASSERT_NO_FATAL_FAILURE(createTarget(snap));

  // Row 1 matches, 2 differs and takes the code that row 3 gives up, 4 and 5
  // are missing, 9 is the target's own.
  const std::string t = target->table(kItems);
  if (mode == "upsert") {
    const std::string bytes = target->engine == Engine::OceanBase ? "X'00ff10'" : "'\\x00ff10'::bytea";
    const std::string tricky = quoteLiteral("it's a \\ back\tslash, 😀 and 中文\n", target->engine);
    exec(*target, "INSERT INTO " + t +
                      " (id, code, big, amount, dbl, note, bin, day, at) VALUES"
                      " (1, 'A', 9223372036854775807, 1.5, 1.5e300, " +
                      tricky + ", " + bytes +
                      ", '2024-02-29', '2024-02-29 12:34:56.1234'),"
                      " (2, 'Q', 7, 7, 7, 'old', NULL, NULL, NULL), (3, 'B', 1, 1, 1, 'three', NULL, NULL, NULL),"
                      " (9, 'Z', 9, 9, 9, 'nine', NULL, NULL, NULL)");
  } else if (mode == "insert") {
    exec(*target, "INSERT INTO " + t + " (id, code, note) VALUES (9, 'Z', 'nine')");
  } else {
    exec(*target, "INSERT INTO " + t + " (id, code, note) VALUES (1, 'A', 'gone'), (9, 'Z', 'nine')");
  }

  const PlanConfig data = request("data", mode);
  const PlanTable first = planItems(snap, data);
  ASSERT_EQ(domain::Items(first.DataIssues), strings{});
  strings changes;
  for (const auto& c : domain::Items(first.Data)) changes.push_back(c.Status + " " + c.Key);
  if (mode == "upsert") {
    // Row 2 may take "B" only after row 3 has let go of it.
    EXPECT_EQ(changes,
              (strings{"update [\"n:3e0\"]", "insert [\"n:4e0\"]", "insert [\"n:5e0\"]", "update [\"n:2e0\"]"}));
  } else {
    EXPECT_EQ(changes, (strings{"insert #1", "insert #2", "insert #3", "insert #4", "insert #5"}));
  }
  EXPECT_EQ(domain::Items(first.DataSQL).size(),
            domain::Items(first.Data).size() + (mode == "truncate-insert" ? 1 : 0));
  // Planning renders its preview from the values it converted; the records alone give the same text.
  auto rebuilt = buildDataStatements(true, first, data, {});
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  strings rebuiltSQL;
  for (const auto& st : *rebuilt) rebuiltSQL.push_back(st.SQL + ";");
  EXPECT_EQ(domain::Items(first.DataSQL), rebuiltSQL);
  const auto affected = apply(snap, first, data);
  EXPECT_EQ(affected, std::vector<int64_t>(domain::Items(first.Data).size(), 1));
  ASSERT_NO_FATAL_FAILURE(expectVerified(first, snap, data));

  // Converged: an upsert plan finds nothing left to write.
  const PlanConfig again = request("data", "upsert");
  const PlanTable second = planItems(snap, again);
  EXPECT_EQ(domain::Items(second.DataIssues), strings{});
  EXPECT_EQ(domain::Items(second.Data).size(), 0u) << domain::EncodeJSON(domain::Items(second.Data));
  EXPECT_EQ(domain::Items(second.DataSQL), strings{});
  if (mode != "upsert") return;

  // A row changed in the target after planning: the guard lets the update
  // touch nothing, which the table write reports as a conflict.
  exec(*target, "UPDATE " + t + " SET note = 'drift' WHERE id = 4");
  const PlanTable third = planItems(snap, again);
  ASSERT_EQ(domain::Items(third.Data).size(), 1u);
  exec(*target, "UPDATE " + t + " SET note = 'drift again' WHERE id = 4");
  EXPECT_EQ(apply(snap, third, again), std::vector<int64_t>{0});
}

std::vector<DataPair> dataPairs() {
  // openGauss through the stand-in; OceanBase to openGauss is left out as for
  // the structure pairs.
  const std::vector<std::pair<Engine, Engine>> pairs = {
      {Engine::KingbaseES, Engine::KingbaseES}, {Engine::KingbaseES, Engine::OceanBase},
      {Engine::OceanBase, Engine::KingbaseES},  {Engine::OceanBase, Engine::OceanBase},
      {Engine::openGauss, Engine::openGauss},   {Engine::openGauss, Engine::KingbaseES},
      {Engine::KingbaseES, Engine::openGauss},  {Engine::openGauss, Engine::OceanBase}};
  std::vector<DataPair> out;
  for (const auto& [from, to] : pairs)
    for (const char* mode : {"upsert", "insert", "truncate-insert"}) out.push_back({from, to, mode});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Pairs, DataConvergence, ::testing::ValuesIn(dataPairs()), [](const auto& info) {
  std::string mode = info.param.mode;
  std::replace(mode.begin(), mode.end(), '-', '_');
  return std::string(domain::engineName(info.param.from)) + "To" + std::string(domain::engineName(info.param.to)) +
         "_" + mode;
});

}  // namespace
}  // namespace zarn::transfer
