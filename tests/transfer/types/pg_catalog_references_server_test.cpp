// Bound catalog reference values read by PostgreSQL 15's own reference types (under
// the KingbaseES label): each must name the very object the reference describes.

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/text.h"
#include "database/adapter.h"
#include "domain/pg_catalog_reference.h"
#include "transfer/round_trip.h"
#include "support/test_servers.h"
#include "transfer/types/pg_catalog_references.h"
#include "transfer/types/value.h"

namespace zarn::transfer {
namespace {

using domain::PGCatalogReference;

// Each call starts a new sixty-second limit. A statement therefore does not use up the time of the
// next one, and the final DROP gets its full share too.
Context ctx() { return Context::Background().WithTimeout(std::chrono::seconds(60)); }

// The digest does not come from the definitions of the objects used below. They can still be
// found, because the bound text carries names and no digest.
const std::string kDigest = crypto::SHA256Hex("definition");

// The braces fill the members by position, with the digest between name and signature. A change in
// the member order of PGCatalogReference has to be followed here.
PGCatalogReference Ref(std::string kind, std::string schema, std::string name, std::string signature = {}) {
  return PGCatalogReference{std::move(kind), std::move(schema), std::move(name), kDigest, std::move(signature)};
}

// The text valueFor binds for the wire text under the column type.
std::string Bound(const std::string& wire, std::string_view type) {
  // A refused value and a bound value that is not a string both come back as an empty string, so
  // callers can test one condition.
  auto r = valueFor(domain::WireValue::Text(wire), classify(type, Engine::KingbaseES));
  auto* s = std::get_if<std::string>(&r.bound);
  return r.ok && s ? *s : std::string();
}

// Creates a table with awkward names, binds references to it and to built-in objects, and lets the
// server resolve the bound texts. The resulting OID is compared with one found by a separate
// query, so a text that parses but names another object fails too.
TEST(PGCatalogReferencesServer, BoundValuesNameTheirObjects) {
  ZARN_NEED_SERVER(testing::PostgresServer());
  std::string error;
  auto server = testing::OpenRoundTripServer(Engine::KingbaseES, "", error);
  ASSERT_TRUE(server) << error;
  auto& db = *server->adapter;

  // Four bytes give eight hex digits for the schema name, which keeps runs that share a server
  // from meeting in one schema.
  auto random = crypto::RandomBytes(4);
  ASSERT_TRUE(random.has_value());
  // Both quote characters and a backslash in the names on purpose.
  const std::string schema = "ref \"s\\" + text::HexEncode(*random);
  const std::string table = "t\"a\\b'c";
  // Two spellings are kept apart: the quoted name goes into SQL text, and the raw one goes into
  // references and query parameters. Mixing them up would quote twice or not at all.
  const std::string qschema = quoteIdentifier(schema, Engine::KingbaseES);
  ASSERT_TRUE(db.ExecContext(ctx(), "CREATE SCHEMA " + qschema));
  // Drops the schema on every way out of the test, including the return made by a failed ASSERT.
  // It is declared after the server, so it is destroyed first, while the adapter it refers to
  // still exists.
  struct cleanup {
    database::Adapter& db;
    std::string sql;
    ~cleanup() { (void)db.ExecContext(ctx(), sql); }
  } drop{db, "DROP SCHEMA " + qschema + " CASCADE"};
  const std::string qtable = qschema + "." + quoteIdentifier(table, Engine::KingbaseES);
  ASSERT_TRUE(db.ExecContext(ctx(), "CREATE TABLE " + qtable + " (x int)"));
  // The connected role certainly exists, so the role and access item cases need no role of their
  // own.
  auto me = db.QueryRowContext(ctx(), "SELECT CAST(current_user AS text)");
  ASSERT_TRUE(me.has_value()) << me.error().message();
  const std::string role = me->cells[0].value_or("");

  const auto tableRef = Ref("regclass", schema, table);
  const auto roleRef = Ref("regrole", "pg_catalog", role);
  // The expected member is a query, not a value. The regproc and regoper inputs carry no argument
  // types, so their rows need names with a single candidate in pg_catalog; an overloaded name
  // would be rejected as ambiguous.
  struct Case {
    PGCatalogReference ref;
    std::string type;
    // The same object looked up independently, as an OID text.
    std::string expected;
    database::Args expectedArgs = {};
  } cases[] = {
      {tableRef, "regclass",
       "SELECT CAST(c.oid AS text) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
       "c.relnamespace WHERE n.nspname = $1 AND c.relname = $2",
       {schema, table}},
      {Ref("regtype", "pg_catalog", "int4"), "regtype", "SELECT '23'"},
      {Ref("regproc", "pg_catalog", "starts_with", "text,text"), "regproc",
       "SELECT CAST(CAST('pg_catalog.starts_with(text,text)' AS pg_catalog.regprocedure) AS pg_catalog.oid)::text"},
      {Ref("regprocedure", "pg_catalog", "starts_with", "text,text"), "regprocedure",
       "SELECT CAST(CAST('pg_catalog.starts_with(text,text)' AS pg_catalog.regprocedure) AS pg_catalog.oid)::text"},
      {Ref("regoper", "pg_catalog", "^@", "text,text"), "regoper",
       "SELECT CAST(o.oid AS text) FROM pg_catalog.pg_operator o WHERE o.oprname = '^@' AND o.oprleft = 25 AND "
       "o.oprright = 25"},
      {Ref("regoperator", "pg_catalog", "^@", "text,text"), "regoperator",
       "SELECT CAST(o.oid AS text) FROM pg_catalog.pg_operator o WHERE o.oprname = '^@' AND o.oprleft = 25 AND "
       "o.oprright = 25"},
      {roleRef, "regrole", "SELECT CAST(oid AS text) FROM pg_catalog.pg_roles WHERE rolname = current_user"},
      {domain::EmptyPGRoleReference(), "regrole", "SELECT '0'"},
      {Ref("regconfig", "pg_catalog", "simple"), "regconfig",
       "SELECT CAST(oid AS text) FROM pg_catalog.pg_ts_config WHERE cfgname = 'simple'"},
      {Ref("regdictionary", "pg_catalog", "simple"), "regdictionary",
       "SELECT CAST(oid AS text) FROM pg_catalog.pg_ts_dict WHERE dictname = 'simple'"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.ref.Valid()) << c.ref.Wire();
    const std::string bound = Bound(c.ref.Wire(), c.type);
    ASSERT_FALSE(bound.empty()) << c.type;
    // The cast goes through the reference type to oid and then to text. A reference type's own
    // output can change with the search path, whereas the number cannot.
    auto got = db.QueryRowContext(
        ctx(), "SELECT CAST(CAST(CAST($1 AS pg_catalog." + c.type + ") AS pg_catalog.oid) AS text)", {bound});
    ASSERT_TRUE(got.has_value()) << bound << ": " << got.error().message();
    auto want = db.QueryRowContext(ctx(), c.expected, c.expectedArgs);
    ASSERT_TRUE(want.has_value()) << c.expected << ": " << want.error().message();
    // The two fallbacks differ on purpose: if both queries returned NULL, equal fallbacks would
    // make the row pass.
    EXPECT_EQ(got->cells[0].value_or("<null>"), want->cells[0].value_or("<none>")) << c.type << " " << bound;
  }

  // Access items: grantee and grantor as roles, privileges with grant options.
  struct AclCase {
    // Without a grantee the item is granted to PUBLIC, which the server prints as nothing before
    // the equals sign.
    std::optional<PGCatalogReference> grantee;
    std::string privileges;
    std::string want;  // the server's own text of the item
  } acls[] = {
      {roleRef, "r*w", role + "=r*w/" + role},
      {std::nullopt, "arwdDxt", "=arwdDxt/" + role},
  };
  // An access item has no OID to compare, so the server's own text of it is checked. A star in the
  // privileges gives the grant option for the letter before it: r*w grants r with the option and w
  // without.
  for (const auto& a : acls) {
    const auto item = domain::NewPGACLReference(roleRef, a.grantee, a.privileges);
    ASSERT_TRUE(item.Valid());
    const std::string bound = Bound(item.Wire(), "aclitem");
    auto got = db.QueryRowContext(ctx(), "SELECT CAST(CAST($1 AS pg_catalog.aclitem) AS text)", {bound});
    ASSERT_TRUE(got.has_value()) << bound << ": " << got.error().message();
    EXPECT_EQ(got->cells[0].value_or("<null>"), a.want) << bound;
  }

  // Arrays: bounds, NULL elements, nesting, the escaped awkward table name and the empty role.
  auto tableOID = db.QueryRowContext(ctx(), "SELECT CAST(CAST($1 AS pg_catalog.regclass) AS pg_catalog.oid)::text",
                                     {Bound(tableRef.Wire(), "regclass")});
  ASSERT_TRUE(tableOID.has_value()) << tableOID.error().message();
  // This OID comes from the regclass cast that the first loop compared with the pg_class lookup,
  // so the array rows can build on it.
  const std::string oid = tableOID->cells[0].value_or("");
  using Dims = std::vector<domain::PGReferenceArrayDimension>;
  using Elements = std::vector<std::optional<PGCatalogReference>>;
  // A dimension is a start and a length, while array_dims prints both bounds: {0, 2} is expected
  // as [0:1] and {-1, 1} as [-1:-1]. The empty role shows up as OID 0, which keeps it distinct
  // from a NULL element.
  struct ArrayCase {
    std::string type;
    domain::PGCatalogReferenceArray array;
    std::string want;  // array_dims, then each element's OID text or NULL, row-major
  } arrays[] = {
      {"regclass[]", {Dims{}, Elements{}}, "|"},
      {"regclass[]", {Dims{{0, 2}}, Elements{tableRef, std::nullopt}}, "[0:1]|" + oid + ",NULL"},
      {"regclass[]", {Dims{{1, 2}, {1, 2}}, Elements{tableRef, std::nullopt, std::nullopt, tableRef}},
       "[1:2][1:2]|" + oid + ",NULL,NULL," + oid},
      {"regrole[]", {Dims{{-1, 1}, {1, 2}}, Elements{domain::EmptyPGRoleReference(), std::nullopt}},
       "[-1:-1][1:2]|0,NULL"},
  };
  for (const auto& a : arrays) {
    // Valid takes the element kind, so the type name is passed without its brackets.
    ASSERT_TRUE(a.array.Valid(a.type == "regrole[]" ? "regrole" : "regclass")) << a.array.Wire();
    const std::string bound = Bound(a.array.Wire(), a.type);
    ASSERT_FALSE(bound.empty()) << a.array.Wire();
    // For an empty array array_dims is NULL, and string_agg over no rows is NULL as well. Without
    // the outer COALESCE calls the whole concatenation would be NULL instead of a single bar. The
    // ordinality column fixes the order of the elements that unnest flattens.
    auto got = db.QueryRowContext(
        ctx(),
        "SELECT COALESCE(pg_catalog.array_dims(v), '') || '|' || COALESCE((SELECT pg_catalog.string_agg("
        "COALESCE(CAST(CAST(e AS pg_catalog.oid) AS text), 'NULL'), ',' ORDER BY n) FROM pg_catalog.unnest(v) "
        "WITH ORDINALITY AS u(e, n)), '') FROM (SELECT CAST($1 AS pg_catalog." + a.type + ") AS v) s",
        {bound});
    ASSERT_TRUE(got.has_value()) << bound << ": " << got.error().message();
    EXPECT_EQ(got->cells[0].value_or("<null>"), a.want) << bound;
  }
}

}  // namespace
}  // namespace zarn::transfer
