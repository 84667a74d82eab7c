// libFuzzer target for the reading of a user's connection string: the TLS mode of the
// PostgreSQL family's keyword and URL forms, the MySQL form's "tls" parameter, and the
// password-free string saved with a connection, which must read back to itself.
// Input: host, user, database and connection string, separated by line feeds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/adapter.h"
#include "database/connection.h"
#include "domain/records.h"
#include "fuzz_check.h"

using namespace zarn;

namespace {

std::vector<std::string> Fields(std::string_view in, size_t n) {
  std::vector<std::string> out;
  while (out.size() + 1 < n) {
    size_t eol = in.find('\n');
    if (eol == std::string_view::npos) break;
    out.emplace_back(in.substr(0, eol));
    in.remove_prefix(eol + 1);
  }
  out.emplace_back(in);
  out.resize(n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)database::configuredTLSMode(in);
  (void)database::mysqlTLSParameter(in);

  auto f = Fields(in, 4);
  for (std::string_view engine : {"OceanBase", "KingbaseES", "openGauss"}) {
    domain::Connection c;
    c.Engine = std::string(engine);
    c.Host = f[0];
    c.Port = 2881;
    c.Username = f[1];
    c.Databases = {f[2]};
    c.ConnectionString = f[3];
    auto dsn = database::connectionDSN("pw", f[2], c);
    auto safe = database::SafeConnectionString(c);
    if (!safe || safe->empty()) continue;
    FUZZ_CHECK(dsn.has_value(), "a saved string was made from settings that do not open");
    // The saved string opens with the same settings and saves as itself.
    domain::Connection saved = c;
    saved.ConnectionString = *safe;
    auto again = database::connectionDSN("pw", f[2], saved);
    FUZZ_CHECK(again.has_value(), "a saved connection string is refused");
    FUZZ_CHECK(again->sslmode == dsn->sslmode && again->mysqlTLS == dsn->mysqlTLS,
               "a saved connection string reads back with another TLS mode");
    auto resaved = database::SafeConnectionString(saved);
    FUZZ_CHECK(resaved.has_value() && *resaved == *safe, "a saved connection string does not save as itself");
  }
  return 0;
}
