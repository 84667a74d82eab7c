#include "catalog_fixture.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/crypto.h"
#include "domain/engine.h"
#include "domain/records.h"

namespace zarn::testing {

namespace {

// Statements end with ";" at the end of a line; lines starting with "--" are comments.
std::vector<std::string> statements(const std::string& sql) {
  // The lines "CREATE TABLE a (" and "id INT);" give one statement, "CREATE TABLE a (\nid INT)". A
  // semicolon inside a line does not split, an indented "--" line is kept, and text after the last
  // closing semicolon is dropped.
  std::vector<std::string> out;
  std::string current;
  std::istringstream in(sql);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("--")) continue;
    current += line;
    current += '\n';
    if (!line.empty() && line.back() == ';') {
      // Removes the newline just added, then the semicolon.
      current.pop_back();
      current.pop_back();
      out.push_back(current);
      current.clear();
    }
  }
  return out;
}

Result<database::Adapter> open(const ServerAddress& server, std::string_view engine, std::string_view database) {
  return database::Open(Context::Background().WithTimeout(std::chrono::seconds(30)), server.password, database,
                        ConnectionFor(server, engine));
}

std::string describe(const Error& e) { return e.message(); }

// Loads the schema inside one transaction under an advisory lock, so that parallel test
// processes neither race nor see half a fixture. The schema comment holds the file digest.
Status loadPGSchema(database::Adapter& a, const std::string& sql, const std::string& schema) {
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  const std::string digest = crypto::SHA256Hex(sql);
  ZARN_ASSIGN(auto tx, a.BeginTx(ctx));
  // Must come before the marker is read, or two processes could both decide to load. The lock ends
  // with the transaction, so no return path has to release it.
  ZARN_TRY(tx->QueryContext(ctx, "SELECT pg_advisory_xact_lock(4282006)"));
  ZARN_ASSIGN(auto marker, tx->QueryContext(ctx,
                                            "SELECT pg_catalog.obj_description(oid, 'pg_namespace') FROM "
                                            "pg_catalog.pg_namespace WHERE nspname = $1",
                                            {database::Arg(schema)}));
  // A missing schema gives no row and a schema without a comment gives NULL; neither equals the
  // digest, so both lead to a load.
  if (marker.rows.size() == 1 && marker.rows[0][0] == digest) return tx->Commit();
  // PostgreSQL DDL is transactional: if a later statement fails, the early return drops tx and the
  // previous schema stays in place.
  ZARN_TRY(tx->ExecContext(ctx, "DROP SCHEMA IF EXISTS " + schema + " CASCADE"));
  for (const auto& stmt : statements(sql)) {
    auto r = tx->ExecContext(ctx, stmt);
    if (!r) return Fail(r.error().Wrap(stmt + ": "));
  }
  // COMMENT takes no bound parameters, so the digest is spliced in; it is plain hex and needs no
  // escaping.
  ZARN_TRY(tx->ExecContext(ctx, "COMMENT ON SCHEMA " + schema + " IS '" + digest + "'"));
  return tx->Commit();
}

// MariaDB DDL is not transactional: a named lock on one connection keeps loads apart,
// and the database comment, written last, tells a complete load.
Status loadOcean(database::Adapter& a, const std::string& sql) {
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  const std::string digest = crypto::SHA256Hex(sql);
  // The transaction serves to stay on one connection, because GET_LOCK belongs to the session. The
  // implicit commits of the DDL do not release it.
  ZARN_ASSIGN(auto tx, a.BeginTx(ctx));
  ZARN_TRY(tx->QueryContext(ctx, "SELECT GET_LOCK('zarn_catalog_fixture', 60)"));
  ZARN_ASSIGN(auto marker, tx->QueryContext(ctx,
                                            "SELECT SCHEMA_COMMENT FROM information_schema.SCHEMATA WHERE "
                                            "SCHEMA_NAME = ?",
                                            {database::Arg(kCatalogSchema)}));
  // A load error is kept here and not returned at once, so that the lock is released before the
  // connection goes back to the pool.
  Status result = Ok();
  if (!(marker.rows.size() == 1 && marker.rows[0][0] == digest)) {
    result = [&]() -> Status {
      // This also removes the old digest, so a load that breaks off halfway is repeated by the
      // next process.
      ZARN_TRY(tx->ExecContext(ctx, "DROP DATABASE IF EXISTS zarn_catalog"));
      for (const auto& stmt : statements(sql)) {
        auto r = tx->ExecContext(ctx, stmt);
        if (!r) return Fail(r.error().Wrap(stmt + ": "));
      }
      ZARN_TRY(tx->ExecContext(ctx, "ALTER DATABASE zarn_catalog COMMENT = '" + digest + "'"));
      return Ok();
    }();
  }
  (void)tx->QueryContext(ctx, "SELECT RELEASE_LOCK('zarn_catalog_fixture')");
  ZARN_TRY(tx->Commit());
  return result;
}

// Outcome of one load: after once has run, either adapter is set or error says why not. Instances
// are static, so pointers to the adapter stay valid between calls.
struct loaded {
  std::once_flag once;
  std::optional<database::Adapter> adapter;
  std::string error;
};

// server must hold a value on the first call, as it is dereferenced unchecked; the header's macros
// test for the server beforehand.
database::Adapter* fixture(loaded& l, std::optional<ServerAddress> server, std::string_view engine,
                           const char* file, std::string& error) {
  std::call_once(l.once, [&] {
    auto sql = ReadFixture(file);
    if (!sql) {
      l.error = std::string("cannot read fixture ") + file;
      return;
    }
    const bool ocean = engine == domain::kOceanBase;
    // MariaDB loads from the test database, then reads through an adapter on the fixture.
    auto loader = open(*server, engine, server->database);
    if (!loader) {
      l.error = describe(loader.error());
      return;
    }
    Status st = ocean ? loadOcean(*loader, *sql) : loadPGSchema(*loader, *sql, kCatalogSchema);
    if (!st) {
      l.error = describe(st.error());
      return;
    }
    if (!ocean) {
      // On PostgreSQL the fixture is a schema inside the test database, so the loading adapter can
      // serve the tests as well.
      l.adapter = std::move(*loader);
      return;
    }
    auto a = open(*server, engine, kCatalogSchema);
    if (!a) {
      l.error = describe(a.error());
      return;
    }
    l.adapter = std::move(*a);
  });
  // Set on every call, so a repeated failure reports its text again and a success clears what the
  // caller had there.
  error = l.error;
  return l.adapter ? &*l.adapter : nullptr;
}

}  // namespace

std::string FixturePath(const std::string& relative) {
  // An unset or empty variable means the default, which is relative to the working directory.
  const char* dir = std::getenv("ZARN_FIXTURES");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "tests/fixtures") + "/" + relative;
}

std::optional<std::string> ReadFixture(const std::string& relative) {
  // Binary mode keeps the bytes as they are, so the digest depends on the file alone.
  std::ifstream in(FixturePath(relative), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

domain::Connection ConnectionFor(const ServerAddress& server, std::string_view engine) {
  domain::Connection c;
  c.ID = "test";
  c.Name = "test";
  c.Engine = std::string(engine);
  c.Host = server.host;
  c.Port = server.port;
  c.Username = server.user;
  c.Databases = {server.database};
  return c;
}

database::Adapter* KingbaseFixture(std::string& error) {
  static loaded l;
  return fixture(l, PostgresServer(), domain::kKingbaseES, "catalog/kingbase_schema.sql", error);
}

database::Adapter* StandinFixture(StandinBuild build, std::string& error) {
  // Indexed by the enum value, so StandinBuild must stay within 0 to 3.
  static loaded builds[4];
  loaded& l = builds[static_cast<int>(build)];
  std::call_once(l.once, [&] {
    database::Adapter* loader = KingbaseFixture(l.error);
    if (loader == nullptr) return;
    // Shared by all builds: the schema is loaded once per process, and a failure is repeated to
    // each build that asks.
    static std::once_flag standinOnce;
    static std::string standinError;
    std::call_once(standinOnce, [&] {
      auto sql = ReadFixture("catalog/standin_schema.sql");
      if (!sql) {
        standinError = "cannot read fixture catalog/standin_schema.sql";
        return;
      }
      if (Status st = loadPGSchema(*loader, *sql, kStandinSchema); !st) standinError = describe(st.error());
    });
    if (!standinError.empty()) {
      l.error = standinError;
      return;
    }
    auto server = StandinServer(build);
    if (!server) {
      l.error = "stand-in not configured";
      return;
    }
    const bool gauss = build == StandinBuild::OpenGauss || build == StandinBuild::OpenGaussOther;
    auto a = open(*server, gauss ? domain::kOpenGauss : domain::kKingbaseES, server->database);
    if (!a) {
      l.error = describe(a.error());
      return;
    }
    l.adapter = std::move(*a);
  });
  error = l.error;
  return l.adapter ? &*l.adapter : nullptr;
}

database::Adapter* OceanFixture(std::string& error) {
  static loaded l;
  return fixture(l, MariaDBServer(), domain::kOceanBase, "catalog/ocean_schema.sql", error);
}

}  // namespace zarn::testing
