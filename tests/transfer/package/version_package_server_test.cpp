// A version package captured from a real server: the catalog and row readers'
// output is written, read back equal and written again to the same bytes.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "database/catalog.h"
#include "database/rows.h"
#include "transfer/round_trip.h"
#include "support/test_servers.h"
#include "transfer/package/version_package.h"
#include "domain/wire_value.h"

namespace zarn::transfer {
namespace {

using domain::WireValue;

// Creates a table whose column types and values are awkward to carry, reads its definition and
// rows through the database readers, and wraps both in a one-table snapshot. WritePackage and
// ReadPackage then carry that snapshot, and the result is compared with a copy whose numbers
// asRead has turned into number texts. The table must be filled before the readers run, and the
// copy adjusted before the comparison.
Context ctx() { return Context::Background().WithTimeout(std::chrono::seconds(60)); }

// Integers and floats that the row reader gives as values come back from JSON as
// their number texts; everything else comes back as it was.
domain::Row asRead(domain::Row row) {
  for (auto& [k, v] : row) {
    if (v.kind() == WireValue::Kind::Int) v = WireValue::Number(std::to_string(v.as_int()));
    if (v.kind() == WireValue::Kind::Float64 || v.kind() == WireValue::Kind::Float32) {
      std::string text;
      // The text comes from the value's own JSON form, so it has the same digits as the package,
      // which a separate formatter might not give.
      json::Writer w(text);
      v.WriteJSON(w);
      v = WireValue::Number(text);
    }
  }
  return row;
}

TEST(VersionPackageServer, CapturedTableRoundTrips) {
  ZARN_NEED_SERVER(testing::PostgresServer());
  std::string error;
  auto server = testing::OpenRoundTripServer(Engine::KingbaseES, "", error);
  ASSERT_NE(server, nullptr) << error;
  auto& a = *server->adapter;
  const std::string t = a.Qualified(server->schema, "vp_capture");
  auto exec = [&](const std::string& sql) { return a.ExecContext(ctx(), sql); };
  // An ASSERT returns from the test at once; this destructor still drops the table then. It is
  // declared after exec and t, which it uses by reference, so it runs while both still exist.
  struct dropper {
    std::function<void()> f;
    ~dropper() { f(); }
  } cleanup{[&] { (void)exec("DROP TABLE IF EXISTS " + t); }};
  (void)exec("DROP TABLE IF EXISTS " + t);
  ASSERT_TRUE(exec("CREATE TABLE " + t +
                   " (id integer PRIMARY KEY, amount numeric(40,5), ratio double precision, flag boolean,"
                   " note text, raw bytea, at timestamptz, tags text[], doc jsonb)"));
  ASSERT_TRUE(exec("COMMENT ON TABLE " + t + " IS '<captured> & kept'"));
  ASSERT_TRUE(exec("INSERT INTO " + t +
                   " VALUES (1, 12345678901234567890.5, 0.1, true, E'line\\nbreak \\u2028 <&>', '\\x00ff'::bytea,"
                   " '2026-12-21 10:00:00.123456+08', ARRAY['a', NULL, 'c'], '{\"k\": [1, 2.50]}'),"
                   " (2, NULL, -1e300, false, '账户', NULL, NULL, NULL, NULL)"));

  auto table = database::Table(ctx(), server->reader(), server->schema, "vp_capture");
  ASSERT_TRUE(table) << table.error().message();
  auto rows = database::Rows(ctx(), server->reader(), server->schema, "vp_capture", 100, 0);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);

  domain::Snapshot s;
  s.ID = "capture";
  s.Name = "captured";
  s.Engine = "KingbaseES";
  s.ConnectionName = "test";
  s.Database = "zarn_test";
  s.Schema = server->schema;
  s.CreatedAt = "2026-12-21T02:00:00Z";
  domain::SnapshotTable st;
  // Assigning through the base part copies the catalog's definition and leaves the snapshot's own
  // members to be set below.
  static_cast<domain::DbTable&>(st) = *table;
  st.Rows = *rows;
  st.IncludeStructure = st.IncludeData = true;
  st.RowCount = 2;
  s.Tables = std::vector<domain::SnapshotTable>{st};

  std::string bytes;
  auto w = WritePackage(bytes, s);
  ASSERT_TRUE(w) << w.error().message();
  auto back = ReadPackage(bytes);
  ASSERT_TRUE(back) << back.error().message();

  domain::Snapshot expect = s;
  for (auto& row : *(*expect.Tables)[0].Rows) row = asRead(row);
  EXPECT_EQ(*back, expect);

  // Starts from the read snapshot, whose numbers are now texts, so a changed digit would show
  // here.
  std::string again;
  ASSERT_TRUE(WritePackage(again, *back));
  EXPECT_EQ(again, bytes);
}

}  // namespace
}  // namespace zarn::transfer
