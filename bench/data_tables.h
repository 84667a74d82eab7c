#pragma once

// What the data benches share: a connection to the PostgreSQL test server
// under the KingbaseES label, a wide table filled on the server, and reading a
// table back with its rows.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "database/adapter.h"
#include "database/catalog.h"
#include "database/rows.h"
#include "domain/engine.h"
#include "domain/records.h"
#include "peer.h"

namespace bench {

inline zarn::Context DataContext() { return zarn::Context::Background().WithTimeout(std::chrono::minutes(10)); }

inline bool Exec(zarn::database::Adapter& a, const std::string& sql) {
  auto r = a.ExecContext(DataContext(), sql);
  if (!r) std::fprintf(stderr, "%s\n%s\n", sql.substr(0, 200).c_str(), r.error().message().c_str());
  return r.has_value();
}

// The adapter on the test server's database; nothing (with the reason printed)
// when the server variables are missing or the server does not answer.
inline std::optional<zarn::database::Adapter> OpenTestPostgres() {
  if (Env("ZARN_TEST_PG_HOST").empty()) {
    std::fprintf(stderr, "start the test servers first (scripts/test-env start) and export their variables\n");
    return std::nullopt;
  }
  zarn::domain::Connection c;
  c.ID = c.Name = "bench";
  c.Engine = std::string(zarn::domain::kKingbaseES);
  c.Host = Env("ZARN_TEST_PG_HOST");
  c.Port = std::atoi(Env("ZARN_TEST_PG_PORT").c_str());
  c.Username = Env("ZARN_TEST_PG_USER");
  c.Databases = {Env("ZARN_TEST_PG_DATABASE")};
  auto adapter = zarn::database::Open(DataContext(), Env("ZARN_TEST_PG_PASSWORD"), "", c);
  if (!adapter) {
    std::fprintf(stderr, "%s\n", adapter.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*adapter);
}

// The statements that create `schema.name` with an id key and `columns` - 1
// more columns cycling through the common families, filled from the row number.
// psql against the test server, with no start-up file and stopping at the first error;
// the command to run follows the closing "-c".
inline std::vector<std::string> PsqlCommand(const std::string& psql) {
  return {psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", Env("ZARN_TEST_PG_HOST"), "-p", Env("ZARN_TEST_PG_PORT"),
          "-U", Env("ZARN_TEST_PG_USER"), "-d", Env("ZARN_TEST_PG_DATABASE"), "-c"};
}

inline std::vector<std::string> WideTable(const std::string& schema, const std::string& name, int rows, int columns) {
  static const char* kTypes[] = {"integer", "bigint",       "numeric(12,2)", "varchar(40)",
                                 "text",    "timestamp(3)", "date",          "boolean"};
  static const char* kValues[] = {"(g % 100000)::integer",
                                  "g * 7919",
                                  "(g % 10000) / 100.0",
                                  "'name ' || g",
                                  "repeat('x', g % 50) || g",
                                  "timestamp '2024-01-01' + g * interval '1.5 second'",
                                  "date '2000-01-01' + (g % 9000)",
                                  "g % 2 = 0"};
  const std::string table = schema + "." + name;
  std::string create = "CREATE TABLE " + table + " (id bigint PRIMARY KEY";
  std::string fill = "INSERT INTO " + table + " SELECT g";
  for (int c = 1; c < columns; ++c) {
    create += ", c" + std::to_string(c) + " " + kTypes[c % 8];
    fill += std::string(", ") + kValues[c % 8];
  }
  create += ")";
  fill += " FROM generate_series(1, " + std::to_string(rows) + ") AS g";
  return {create, fill};
}

// The table's catalog record with all its rows (at most `rows`).
inline zarn::Result<zarn::domain::DbTable> ReadWithRows(zarn::database::Adapter& a, const std::string& schema,
                                                        const std::string& name, int rows) {
  ZARN_ASSIGN(auto t, zarn::database::Table(DataContext(), a, schema, name));
  ZARN_ASSIGN(auto read, zarn::database::Rows(DataContext(), a, schema, name, rows + 1, 0));
  t.Rows = std::move(read);
  return t;
}

// A data plan table of the source table against the target table.
inline zarn::domain::PlanTable DataPlanTable(const zarn::domain::SnapshotTable& source,
                                             const zarn::domain::DbTable& target) {
  zarn::domain::PlanTable p = zarn::domain::NewPlanTable(source.Name);
  p.Source = source;
  p.Target = target;
  return p;
}

}  // namespace bench
