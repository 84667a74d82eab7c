#pragma once

#include <optional>
#include <string>

namespace zarn::testing {

// One test server's address, as `scripts/test-env env` prints it.
struct ServerAddress {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string database;
};

// PostgreSQL 15 (scram-sha-256 user) and MariaDB 10.11 from the ZARN_TEST_PG_* and
// ZARN_TEST_MYSQL_* variables; nothing when they are not set.
std::optional<ServerAddress> PostgresServer();
// The md5-authenticated PostgreSQL role of the same server.
std::optional<ServerAddress> PostgresMD5Server();
std::optional<ServerAddress> MariaDBServer();
// The second MariaDB, which offers TLS with a self-signed certificate (ZARN_TEST_MYSQL_TLS_PORT).
std::optional<ServerAddress> MariaDBTLSServer();

// The PostgreSQL-protocol stand-in in front of the PostgreSQL test server, answering as
// one openGauss or KingbaseES build (same user, password and database as PostgresServer).
enum class StandinBuild {
  OpenGauss,       // openGauss Lite 7.0.0-RC1, mode A: the encrypted-column and sparse-vector baseline
  OpenGaussOther,  // an openGauss build that is no baseline
  Kingbase,        // KingbaseES V008R030C011, mode mysql: the encrypted-column baseline
  KingbaseOther,   // a KingbaseES build that is no baseline
};
std::optional<ServerAddress> StandinServer(StandinBuild build);

// True under CI=true, where a missing server fails a test instead of skipping it.
bool RequireServers();

}  // namespace zarn::testing

// Use at the top of a test that needs a server: skips, or fails under CI, when absent.
#define ZARN_NEED_SERVER(opt)                                                   \
  do {                                                                          \
    if (!(opt)) {                                                               \
      if (::zarn::testing::RequireServers()) FAIL() << "test server not running"; \
      GTEST_SKIP() << "test server not running (scripts/test-env start)";       \
    }                                                                           \
  } while (0)
