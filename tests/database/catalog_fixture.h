#pragma once

// The catalog fixtures on the test servers: a schema "zarn_catalog" on PostgreSQL 15
// (labelled KingbaseES) and a database "zarn_catalog" on MariaDB 10.11 (labelled
// OceanBase), each loaded once and reloaded only when its SQL file changes.

#include <optional>
#include <string>

#include "database/adapter.h"
#include "support/test_servers.h"

namespace zarn::testing {

inline constexpr const char* kCatalogSchema = "zarn_catalog";
// The stand-in's fixture schema (tests/fixtures/catalog/standin_schema.sql).
inline constexpr const char* kStandinSchema = "zarn_standin";

// A file under tests/fixtures.
std::string FixturePath(const std::string& relative);
std::optional<std::string> ReadFixture(const std::string& relative);

// Adapters on the loaded fixtures; an error text when the server or the load failed.
// KingbaseES: the test database, schema zarn_catalog. OceanBase: database zarn_catalog.
database::Adapter* KingbaseFixture(std::string& error);
database::Adapter* OceanFixture(std::string& error);

// An adapter on the stand-in build, labelled with its engine, over the test database in
// which the KingbaseES fixture is loaded; one per build, opened once.
database::Adapter* StandinFixture(StandinBuild build, std::string& error);

domain::Connection ConnectionFor(const ServerAddress& server, std::string_view engine);

}  // namespace zarn::testing

// Skips (or fails under CI) when the server is absent; fails when the fixture did not load.
#define ZARN_FIXTURE_ADAPTER(var, server, fixture)                        \
  ZARN_NEED_SERVER(::zarn::testing::server());                             \
  std::string var##_error;                                                 \
  ::zarn::database::Adapter* var = ::zarn::testing::fixture(var##_error);  \
  ASSERT_NE(var, nullptr) << var##_error
#define ZARN_KINGBASE_FIXTURE(var) ZARN_FIXTURE_ADAPTER(var, PostgresServer, KingbaseFixture)
#define ZARN_STANDIN_FIXTURE(var, build)                                                \
  ZARN_NEED_SERVER(::zarn::testing::StandinServer(build));                               \
  std::string var##_error;                                                               \
  ::zarn::database::Adapter* var = ::zarn::testing::StandinFixture(build, var##_error);  \
  ASSERT_NE(var, nullptr) << var##_error
#define ZARN_OCEAN_FIXTURE(var) ZARN_FIXTURE_ADAPTER(var, MariaDBServer, OceanFixture)
