/*
 * Turns values that point into the system catalogs of PostgreSQL-family servers into portable
 * references: kind, schema, name, optional signature and a digest of the object's definition.
 * pgCatalogReference dispatches on the kind, and each lookup reads catalog rows, fills a
 * definition record and hashes its JSON, so references match only where the definitions do. On the
 * reading side, addPGCatalogReferences replaces OIDs and ACL text in result rows. On a target,
 * VerifyPGCatalogReference repeats the lookup by name and compares the whole reference. Objects
 * that cannot be carried give one shared out-of-scope error, which the reading side turns into
 * "keep the original value".
 */
#include "database/pg_catalog_reference.h"

#include <cstdint>
#include <limits>

#include "base/crypto.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "database/catalog_cells.h"
#include "domain/engine.h"
#include "domain/records.h"

namespace zarn::database {

using domain::PGCatalogReference;
using domain::PGReferenceArrayDimension;
using domain::Row;
using domain::WireValue;

// The function-local static is built once on first use and lives until the program ends, so the
// returned reference stays valid for every caller.
const Error& pgCatalogReferenceOutOfScope() {
  static const Error err(std::string(kPGCatalogReferenceOutOfScope), ErrorKind::Unsupported);
  return err;
}

// Compares kind and message rather than the object's address, because outOfScope() hands out
// copies. An error whose message has been wrapped with a prefix no longer matches, so test before
// wrapping.
bool isPGCatalogReferenceOutOfScope(const Error& err) {
  return err.kind() == ErrorKind::Unsupported && err.message() == kPGCatalogReferenceOutOfScope;
}

// ---- Definition records: their standard JSON is what a reference's digest covers ----

struct pgTypeDefinition {
  // typeRecord fills these fields by position, so their order has to follow cells 3 to 8 of the
  // query in pgTypeReference.
  std::string Kind;
  std::string Category;
  std::string Alignment;
  std::string Storage;
  int64_t Length = 0;
  bool ByValue = false;
};

// Filled by position from cells 2 to 9 of the role query. The last two fields depend on the
// engine: openGauss reports a constant false for BypassRLS and puts its own administration flags
// in Administration, while other engines report the real flag and an empty text.
struct pgRoleDefinition {
  bool Superuser = false;
  bool Inherit = false;
  bool CreateRole = false;
  bool CreateDatabase = false;
  bool Login = false;
  bool Replication = false;
  bool BypassRLS = false;
  std::string Administration;
};

// Version holds the complete text of the server's version() function, so a dictionary reference
// matches only between servers that report the same version text, encoding and locale.
struct pgDictionaryDefinition {
  std::string Version;
  std::string Encoding;
  std::string Collation;
  std::string CharacterType;
};

// Left, Right and Returns are bare type names without a schema; the lookup query has already
// required all three types to live in pg_catalog.
struct pgCallableDefinition {
  std::string Left;
  std::string Right;
  std::string Returns;
  std::string Implementation;
  bool Strict = false;
};

// Nesting the dictionary's digest here means that whatever changes the dictionary's digest also
// changes the digest of the configuration.
struct pgConfigDefinition {
  std::string Dictionary;                   // the digest of the simple dictionary
  std::vector<std::vector<int64_t>> Tokens;  // [token type, sequence number] per mapping
};

struct pgRelationDefinition {
  domain::DbTable Table;
  // Each a JSON array text: attribute number, schema, name, collate and ctype of the collation.
  std::optional<std::vector<std::string>> Collations;
  // Stays unset when the table has no index, just as Collations stays unset when no column has a
  // collation; digestPGRelation does not store an empty list in either.
  std::optional<std::vector<std::string>> Indexes;
  // Both defaults stay empty unless at least one column has a collation, which keeps the database
  // locale out of the digest of tables it cannot affect.
  std::string DefaultCollation;
  std::string DefaultCharacterType;
};

// The key names given below are part of the hashed text. Renaming one changes the digests of that
// record, and references captured earlier then stop matching.
ZARN_JSON_RECORD(pgTypeDefinition)
ZARN_JSON_RECORD(pgRoleDefinition)
ZARN_JSON_RECORD(pgDictionaryDefinition)
ZARN_JSON_RECORD(pgCallableDefinition)
ZARN_JSON_RECORD(pgConfigDefinition)
ZARN_JSON_RECORD(pgRelationDefinition)

ZARN_JSON_FIELDS(pgTypeDefinition, F<R, &R::Kind>("Kind"), F<R, &R::Category>("Category"),
                 F<R, &R::Alignment>("Alignment"), F<R, &R::Storage>("Storage"), F<R, &R::Length>("Length"),
                 F<R, &R::ByValue>("ByValue"))

ZARN_JSON_FIELDS(pgRoleDefinition, F<R, &R::Superuser>("Superuser"), F<R, &R::Inherit>("Inherit"),
                 F<R, &R::CreateRole>("CreateRole"), F<R, &R::CreateDatabase>("CreateDatabase"),
                 F<R, &R::Login>("Login"), F<R, &R::Replication>("Replication"), F<R, &R::BypassRLS>("BypassRLS"),
                 F<R, &R::Administration>("Administration"))

ZARN_JSON_FIELDS(pgDictionaryDefinition, F<R, &R::Version>("Version"), F<R, &R::Encoding>("Encoding"),
                 F<R, &R::Collation>("Collation"), F<R, &R::CharacterType>("CharacterType"))

ZARN_JSON_FIELDS(pgCallableDefinition, F<R, &R::Left>("Left"), F<R, &R::Right>("Right"),
                 F<R, &R::Returns>("Returns"), F<R, &R::Implementation>("Implementation"),
                 F<R, &R::Strict>("Strict"))

ZARN_JSON_FIELDS(pgConfigDefinition, F<R, &R::Dictionary>("Dictionary"), F<R, &R::Tokens>("Tokens"))

ZARN_JSON_FIELDS(pgRelationDefinition, F<R, &R::Table>("Table"), F<R, &R::Collations>("Collations"),
                 F<R, &R::Indexes>("Indexes"), F<R, &R::DefaultCollation>("DefaultCollation"),
                 F<R, &R::DefaultCharacterType>("DefaultCharacterType"))

namespace {

// Returning std::unexpected instead of a concrete result lets one helper serve functions with
// different result types.
std::unexpected<Error> outOfScope() { return std::unexpected<Error>(pgCatalogReferenceOutOfScope()); }

// These four kinds share one lookup. regproc and regoper identify an object by name alone, while
// regprocedure and regoperator also include the argument types, which is why the lookup applies an
// extra uniqueness test to the first two.
bool isCallableKind(std::string_view kind) {
  return kind == "regproc" || kind == "regprocedure" || kind == "regoper" || kind == "regoperator";
}

// One function or operator that may be carried. The signature is written without a space after the
// comma because it is compared with left + "," + right built from the catalog row.
struct callableEntry {
  std::string_view name;
  std::string_view signature;
  std::string_view implementation;
  // Tells whether the name is looked up among operators or among functions; callableFor keeps the
  // two name spaces apart with it.
  bool operators;
};
// Acts as an allowlist: a callable missing here ends as out of scope even if the catalog has it.
// An operator entry gives the source symbol of its underlying function, so "^@" and "starts_with"
// name the same implementation.
constexpr callableEntry kCallables[] = {
    {"starts_with", "text,text", "text_starts_with", false},
    {"tintervallenlt", "tinterval,reltime", "tintervallenlt", false},
    {"^@", "text,text", "text_starts_with", true},
    {"#<", "tinterval,reltime", "tintervallenlt", true},
};

// Returns a pointer into the static table, so it does not expire. The first hit wins, which is
// enough while a name occurs once per group; adding an overload under an existing name would need
// a search by signature too.
const callableEntry* callableFor(std::string_view kind, std::string_view name) {
  const bool ops = kind == "regoper" || kind == "regoperator";
  for (const auto& c : kCallables) {
    if (c.operators == ops && c.name == name) return &c;
  }
  return nullptr;
}

// Filter by OID (the OID travels as text) or by schema and name.
std::string oidOrNameFilter(std::string_view oid_column, std::string_view schema_column,
                            std::string_view name_column, std::string_view oid, std::string_view schema,
                            std::string_view name, Args& args) {
  // An OID takes precedence, and an empty one selects the lookup by name. The placeholders are
  // fixed at $1 and $2, so args must be empty on entry. The parts are joined only by AND, so
  // callers can put more AND conditions in front without parentheses.
  if (!oid.empty()) {
    args.emplace_back(std::string(oid));
    return std::string(oid_column) + " = CAST($1 AS pg_catalog.oid)";
  }
  args.emplace_back(std::string(schema));
  args.emplace_back(std::string(name));
  return std::string(schema_column) + " = $1 AND " + std::string(name_column) + " = $2";
}

// ---- Definition records from their catalog rows ----

std::string typeRecord(const std::vector<Cell>& row) {
  // Cells 0 to 2 identify the type and are kept out of the record, so the digest does not depend
  // on the OID, which can differ between servers. A length that does not parse becomes 0.
  return json::Encode(pgTypeDefinition{cellText(row, 3), cellText(row, 4), cellText(row, 5), cellText(row, 6),
                                       text::ParseInt64(cellText(row, 7)).value_or(0), cellBool(row, 8)});
}

Result<pgResolvedReference> pgTypeReference(const Context& ctx, queryer& q, std::string_view oid,
                                            std::string_view schema, std::string_view name) {
  Args args;
  const std::string filter = oidOrNameFilter("t.oid", "n.nspname", "t.typname", oid, schema, name, args);
  ZARN_ASSIGN(auto rec, q.QueryRowContext(ctx,
                                          "SELECT CAST(t.oid AS text), n.nspname, t.typname, CAST(t.typtype AS text), "
                                          "CAST(t.typcategory AS text), CAST(t.typalign AS text), "
                                          "CAST(t.typstorage AS text), t.typlen, t.typbyval FROM pg_catalog.pg_type t "
                                          "JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace WHERE " +
                                              filter,
                                          args));
  const auto& row = rec.cells;
  const std::string foundSchema = cellText(row, 1), foundName = cellText(row, 2);
  // Only base types (typtype 'b') of pg_catalog pass, so domains, enums and composite types are
  // refused. The tests use the names found in the row, because a lookup by OID arrives without
  // any.
  if (cellText(row, 3) != "b" || foundSchema != "pg_catalog" ||
      !domain::PortablePGTypeReference(foundSchema, foundName)) {
    return outOfScope();
  }
  return pgResolvedReference{cellText(row, 0),
                             PGCatalogReference{"regtype", foundSchema, foundName,
                                                digestPGReference(typeRecord(row)), {}}};
}

// Starts at cell 2 because the OID and role name are identity, not definition. Cells 8 and 9 are
// the two columns that pgRoleReference selects differently per engine.
std::string roleRecord(const std::vector<Cell>& row) {
  return json::Encode(pgRoleDefinition{cellBool(row, 2), cellBool(row, 3), cellBool(row, 4), cellBool(row, 5),
                                       cellBool(row, 6), cellBool(row, 7), cellBool(row, 8), cellText(row, 9)});
}

// Cells 3 and 4 are the checks made by pgSearchDictionary and carry no information once they have
// passed, so the record starts at cell 5.
std::string dictionaryRecord(const std::vector<Cell>& row) {
  return json::Encode(pgDictionaryDefinition{cellText(row, 5), cellText(row, 6), cellText(row, 7), cellText(row, 8)});
}

// Accepts ordinary permanent tables only. The query's relkind and relpersistence conditions make
// views or temporary tables look like missing rows, whereas the checks on a found row report out
// of scope.
Result<pgResolvedReference> pgTableReference(const Context& ctx, const dbTarget& target, queryer& q,
                                             std::string_view oid, std::string_view schema, std::string_view name) {
  Args args;
  std::string filter = oidOrNameFilter("c.oid", "n.nspname", "c.relname", oid, schema, name, args);
  // openGauss marks a partitioned table in parttype rather than by another relkind, so relkind =
  // 'r' alone would let one through. The added condition has no placeholder and leaves $1 and $2
  // in place.
  if (target.openGauss()) filter = "c.parttype = 'n' AND " + filter;
  ZARN_ASSIGN(auto rec,
              q.QueryRowContext(ctx,
                                "SELECT CAST(c.oid AS text), n.nspname, c.relname, "
                                "EXISTS (SELECT 1 FROM pg_catalog.pg_inherits i WHERE i.inhrelid = c.oid OR "
                                "i.inhparent = c.oid), "
                                "EXISTS (SELECT 1 FROM pg_catalog.pg_constraint k WHERE k.conrelid = c.oid AND "
                                "k.contype NOT IN ('p', 'u')), "
                                "EXISTS (SELECT 1 FROM pg_catalog.pg_trigger g WHERE g.tgrelid = c.oid AND NOT "
                                "g.tgisinternal) "
                                "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                                "WHERE c.relkind = 'r' AND c.relpersistence = 'p' AND " +
                                    filter,
                                args));
  const auto& row = rec.cells;
  // The three flags stand for taking part in inheritance, having a constraint other than primary
  // key or unique, and having a user-defined trigger. None of them enters the digest as a field of
  // its own, so the table is refused.
  if (cellBool(row, 3) || cellBool(row, 4) || cellBool(row, 5)) return outOfScope();
  const std::string tableOID = cellText(row, 0), foundSchema = cellText(row, 1), foundName = cellText(row, 2);
  // Reads the table under the name found in the catalog, because schema and name are empty when
  // the caller came with an OID.
  ZARN_ASSIGN(const domain::DbTable table, readTable(ctx, target, q, foundSchema, foundName));
  for (const auto& col : domain::Items(table.Columns)) {
    if (col.PGType || col.Generated || !col.Identity.empty() || col.DefaultValue) return outOfScope();
  }
  for (const auto& idx : domain::Items(table.Indexes)) {
    if (idx.Partial) return outOfScope();
  }
  // Runs after the column and index checks, so the extra catalog queries are spent only on tables
  // that can still be carried.
  ZARN_ASSIGN(std::string digest, digestPGRelation(ctx, target, q, tableOID, table));
  PGCatalogReference ref{"regclass", foundSchema, foundName, std::move(digest), {}};
  if (!ref.Valid()) return outOfScope();
  return pgResolvedReference{tableOID, std::move(ref)};
}

// Looks a role up by name at most once per cache. A role that does not exist is remembered as a
// default-constructed reference, which captureACLEntry recognises through Valid(); other failures
// are returned without being cached, so a later call tries again.
Result<PGCatalogReference> cachedRole(const Context& ctx, const dbTarget& target, queryer& q, const std::string& name,
                                      pgRoleCache& roles) {
  if (auto it = roles.find(name); it != roles.end()) return it->second;
  auto found = pgRoleReference(ctx, q, target.engine, "", name);
  if (!found) {
    if (!found.error().Is(ErrorKind::NoRows)) return Fail(found.error());
    roles.emplace(name, PGCatalogReference{});
    return PGCatalogReference{};
  }
  roles.emplace(name, found->ref);
  return found->ref;
}

// One aclitem entry in the server's text form; nullopt when it cannot be carried.
Result<std::optional<PGCatalogReference>> captureACLEntry(const Context& ctx, const dbTarget& target, queryer& q,
                                                          std::string_view entry, pgRoleCache& roles) {
  // Text that does not parse gives an empty optional rather than an error, so the caller can keep
  // the original ACL value.
  const auto parsed = domain::ReadPGACLText(entry);
  if (!parsed.ok) return std::optional<PGCatalogReference>();
  ZARN_ASSIGN(PGCatalogReference grantor, cachedRole(ctx, target, q, parsed.Grantor, roles));
  if (!grantor.Valid()) return std::optional<PGCatalogReference>();
  std::optional<PGCatalogReference> grantee;
  // An empty grantee is how the server writes PUBLIC, as in "=r/owner". It leaves grantee unset,
  // which differs from a named role that cannot be found: that one makes the whole entry
  // impossible to carry.
  if (!parsed.Grantee.empty()) {
    ZARN_ASSIGN(PGCatalogReference g, cachedRole(ctx, target, q, parsed.Grantee, roles));
    if (!g.Valid()) return std::optional<PGCatalogReference>();
    grantee = std::move(g);
  }
  PGCatalogReference ref = domain::NewPGACLReference(grantor, grantee, parsed.Privileges);
  if (!ref.Valid()) return std::optional<PGCatalogReference>();
  return std::optional<PGCatalogReference>(std::move(ref));
}

std::optional<int32_t> parseInt32(std::string_view s) {
  // The range is tested on the 64-bit value before narrowing, so 2147483648 is refused instead of
  // wrapping to a negative bound.
  auto v = text::ParseInt64(s);
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  // Only plain decimal digits with an optional sign.
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  // A lone sign has no digits after it; without this test the loop below would have nothing to
  // reject.
  if (i == s.size()) return std::nullopt;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  return static_cast<int32_t>(*v);
}

// Descends one array level per dimension and appends the leaves to out in row order. With sizes 2
// and 3, the outer array must have 2 items of 3 leaves each, giving 6 entries. On false, out may
// already hold some entries, so the caller has to throw it away.
bool walkACLEntries(const json::Value& v, const std::vector<PGReferenceArrayDimension>& dims, size_t level,
                    std::vector<std::optional<std::string>>& out) {
  if (!v.is_array()) return false;
  const auto& items = v.as_array();
  // Without dimensions only an empty array is acceptable. Returning here also keeps dims[level]
  // below from reading an empty vector.
  if (dims.empty()) return items.empty();
  // Nested arrays must be rectangular and agree with the declared bounds; otherwise the flat entry
  // list would no longer fit the dimensions stored beside it.
  if (items.size() != static_cast<size_t>(dims[level].Size)) return false;
  for (const auto& item : items) {
    if (level + 1 < dims.size()) {
      if (!walkACLEntries(item, dims, level + 1, out)) return false;
    } else if (item.is_string()) {
      out.emplace_back(item.as_string());
    } else if (item.is_null()) {
      // A NULL element keeps its place as an empty optional, since dropping it would shift the
      // entries after it.
      out.emplace_back(std::nullopt);
    } else {
      return false;
    }
  }
  return true;
}

// Reads four bytes in network order, so 00 00 01 02 gives 258. The cast through unsigned char
// stops bytes of 0x80 and above from being sign-extended into the higher bits. There is no bounds
// check here: the caller must ensure that at + 4 does not exceed the size.
uint32_t readU32(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// Dimension rules shared by both array forms: positive sizes, bounds within 32 bits, and
// no more elements claimed than `room` slots can hold.
bool addDimension(std::vector<PGReferenceArrayDimension>& dims, int32_t lower, int32_t size, int64_t room,
                  int64_t& product) {
  // Has to come first, because size is the divisor further down.
  if (size <= 0) return false;
  // Computes the upper bound in 64 bits. A lower bound of 2147483647 with size 1 is still allowed,
  // while size 2 would end past the 32-bit range.
  if (static_cast<int64_t>(lower) + size - 1 > std::numeric_limits<int32_t>::max()) return false;
  // Checks product * size <= room by division, so the multiplication cannot overflow. With room 5
  // and product 2, size 2 passes (5 / 2 = 2) and gives 4, but size 3 fails (5 / 3 = 1), since 6
  // elements would not fit.
  if (room / size < product) return false;
  product *= size;
  dims.push_back({lower, size});
  return true;
}

}  // namespace

// Hashes the JSON text byte for byte, so a change in key order or number formatting counts as a
// different definition.
std::string digestPGReference(std::string_view record_json) { return crypto::SHA256Hex(record_json); }

// Narrows candidates in SQL, then accepts a row only if it agrees with its kCallables entry. Both
// queries return the same eight columns, so one loop handles functions and operators. No match
// ends as out of scope, not as a missing row.
Result<pgResolvedReference> pgCallableCatalogReference(const Context& ctx, queryer& q, std::string_view kind,
                                                       std::string_view oid, std::string_view schema,
                                                       std::string_view name, std::string_view signature) {
  const bool ops = kind == "regoper" || kind == "regoperator";
  Args args;
  std::string filter;
  if (oid.empty()) {
    // A lookup by name can be refused before any query runs. With an OID the name and signature
    // are not known yet, so the same limits are enforced on the returned row.
    if (!domain::PortablePGCallable(kind, name, signature) || schema != "pg_catalog") return outOfScope();
    filter = std::string(ops ? "o.oprname" : "p.proname") + "=$1";
    args.emplace_back(std::string(name));
  } else {
    filter = std::string(ops ? "o.oid" : "p.oid") + "=CAST($1 AS pg_catalog.oid)";
    args.emplace_back(std::string(oid));
  }
  // Restricts matches to built-in code: OIDs below 16384 are reserved for objects created with the
  // cluster. The function must also be immutable, run with the caller's rights, return a single
  // value and take exactly two arguments.
  static constexpr std::string_view kFunctionTests =
      "l.lanname = 'internal' AND p.oid < CAST(16384 AS pg_catalog.oid) AND p.provolatile = 'i' AND NOT "
      "p.prosecdef AND NOT p.proretset AND p.pronargs = 2 AND ";
  // Relies on the aliases lt, rt and yt for the left, right and result types, so it must follow
  // the pg_type joins in both queries.
  static constexpr std::string_view kTypeJoins =
      "JOIN pg_catalog.pg_namespace ltn ON ltn.oid = lt.typnamespace "
      "JOIN pg_catalog.pg_namespace rtn ON rtn.oid = rt.typnamespace "
      "JOIN pg_catalog.pg_namespace ytn ON ytn.oid = yt.typnamespace ";
  // Since the records and signatures hold bare type names, a type of the same name in another
  // schema would be indistinguishable without these conditions.
  static constexpr std::string_view kTypeTests =
      "ltn.nspname = 'pg_catalog' AND rtn.nspname = 'pg_catalog' AND ytn.nspname = 'pg_catalog' AND ";
  std::string sql;
  if (!ops) {
    // The subquery counts the overloads of the name within its schema, including those the WHERE
    // clause filters out, because they also make a bare name ambiguous.
    sql = "SELECT CAST(p.oid AS text), p.proname, lt.typname, rt.typname, yt.typname, p.prosrc, p.proisstrict, "
          "(SELECT pg_catalog.count(*) FROM pg_catalog.pg_proc s WHERE s.proname = p.proname AND s.pronamespace = "
          "p.pronamespace) "
          "FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
          "JOIN pg_catalog.pg_language l ON l.oid = p.prolang "
          "JOIN pg_catalog.pg_type lt ON lt.oid = p.proargtypes[0] "
          "JOIN pg_catalog.pg_type rt ON rt.oid = p.proargtypes[1] "
          "JOIN pg_catalog.pg_type yt ON yt.oid = p.prorettype " +
          std::string(kTypeJoins) + "WHERE n.nspname = 'pg_catalog' AND " + std::string(kFunctionTests) +
          std::string(kTypeTests) + filter;
  } else {
    // Follows the operator to its function and requires the function's argument and result types
    // to equal the operator's, so the source symbol describes exactly this operator.
    sql = "SELECT CAST(o.oid AS text), o.oprname, lt.typname, rt.typname, yt.typname, p.prosrc, p.proisstrict, "
          "(SELECT pg_catalog.count(*) FROM pg_catalog.pg_operator s WHERE s.oprname = o.oprname AND "
          "s.oprnamespace = o.oprnamespace) "
          "FROM pg_catalog.pg_operator o JOIN pg_catalog.pg_namespace n ON n.oid = o.oprnamespace "
          "JOIN pg_catalog.pg_proc p ON p.oid = CAST(o.oprcode AS pg_catalog.oid) "
          "JOIN pg_catalog.pg_namespace pn ON pn.oid = p.pronamespace "
          "JOIN pg_catalog.pg_language l ON l.oid = p.prolang "
          "JOIN pg_catalog.pg_type lt ON lt.oid = o.oprleft "
          "JOIN pg_catalog.pg_type rt ON rt.oid = o.oprright "
          "JOIN pg_catalog.pg_type yt ON yt.oid = o.oprresult " +
          std::string(kTypeJoins) +
          "WHERE o.oprkind = 'b' AND n.nspname = 'pg_catalog' AND o.oid < CAST(16384 AS pg_catalog.oid) AND "
          "pn.nspname = 'pg_catalog' AND " +
          std::string(kFunctionTests) +
          "p.proargtypes[0] = o.oprleft AND p.proargtypes[1] = o.oprright AND p.prorettype = o.oprresult AND " +
          std::string(kTypeTests) + filter;
  }
  ZARN_ASSIGN(const ResultSet rs, q.QueryContext(ctx, sql, args));
  std::optional<pgResolvedReference> found;
  for (const auto& row : rs.rows) {
    const std::string rowName = cellText(row, 1);
    const callableEntry* entry = callableFor(kind, rowName);
    if (entry == nullptr) continue;
    const std::string left = cellText(row, 2), right = cellText(row, 3);
    // Besides signature and result type, the source symbol must match, so a built-in with the
    // expected name but another implementation is passed over.
    if (left + "," + right != entry->signature || cellText(row, 4) != "bool" ||
        cellText(row, 5) != entry->implementation) {
      continue;
    }
    // regproc and regoper carry no argument types, so a name with overloads would not identify one
    // object. The other two kinds include the types and skip this test.
    if ((kind == "regproc" || kind == "regoper") && cellText(row, 7) != "1") continue;
    // A second acceptable row makes the reference ambiguous, and choosing either would depend on
    // row order.
    if (found) return outOfScope();
    const std::string record =
        json::Encode(pgCallableDefinition{left, right, cellText(row, 4), cellText(row, 5), cellBool(row, 6)});
    found = pgResolvedReference{
        cellText(row, 0),
        PGCatalogReference{std::string(kind), "pg_catalog", rowName, digestPGReference(record), left + "," + right}};
  }
  if (!found) return outOfScope();
  return std::move(*found);
}

// Applies no scope checks, since any role can be described. A missing role comes back as the
// query's NoRows error, which cachedRole relies on to tell it from real failures.
Result<pgResolvedReference> pgRoleReference(const Context& ctx, queryer& q, std::string_view engine,
                                            std::string_view oid, std::string_view name) {
  std::string sql =
      "SELECT CAST(r.oid AS text), r.rolname, r.rolsuper, r.rolinherit, r.rolcreaterole, r.rolcreatedb, "
      "r.rolcanlogin, r.rolreplication, ";
  // Both branches must add exactly two columns, because roleRecord reads them as cells 8 and 9.
  if (domain::parseEngine(engine) == domain::Engine::openGauss) {
    sql += "false, pg_catalog.concat_ws(',', r.rolsystemadmin, r.rolauditadmin, r.rolmonitoradmin, "
           "r.roloperatoradmin, r.rolpolicyadmin, r.roluseft, r.rolkind)";
  } else {
    sql += "r.rolbypassrls, CAST('' AS text)";
  }
  sql += " FROM pg_catalog.pg_roles r WHERE ";
  Args args;
  if (!oid.empty()) {
    sql += "r.oid = CAST($1 AS pg_catalog.oid)";
    args.emplace_back(std::string(oid));
  } else {
    // The "C" collation compares names byte by byte, so the match does not depend on the
    // database's own collation rules.
    sql += "CAST(r.rolname AS text) COLLATE \"C\" = CAST($1 AS text) COLLATE \"C\"";
    args.emplace_back(std::string(name));
  }
  ZARN_ASSIGN(auto rec, q.QueryRowContext(ctx, sql, args));
  // Roles belong to the whole cluster and have no schema; pg_catalog is a fixed filler that keeps
  // the reference complete and comparable.
  return pgResolvedReference{
      cellText(rec.cells, 0),
      PGCatalogReference{"regrole", "pg_catalog", cellText(rec.cells, 1),
                         digestPGReference(roleRecord(rec.cells)), {}}};
}

// Accepts only the built-in simple dictionary. The inner joins need both an init and a lexize
// function, so a dictionary whose template lacks one yields no row instead of a false flag.
Result<pgResolvedReference> pgSearchDictionary(const Context& ctx, queryer& q, std::string_view oid,
                                               std::string_view schema, std::string_view name) {
  Args args;
  const std::string filter = oidOrNameFilter("d.oid", "n.nspname", "d.dictname", oid, schema, name, args);
  ZARN_ASSIGN(auto rec,
              q.QueryRowContext(ctx,
                                "SELECT d.oid::text, n.nspname, d.dictname, "
                                "(tn.nspname = 'pg_catalog' AND t.tmplname = 'simple' AND fi.proname = "
                                "'dsimple_init' AND li.lanname = 'internal' AND fl.proname = 'dsimple_lexize' AND "
                                "ll.lanname = 'internal'), d.dictinitoption, pg_catalog.version(), "
                                "pg_catalog.pg_encoding_to_char(db.encoding), db.datcollate, db.datctype "
                                "FROM pg_catalog.pg_ts_dict d "
                                "JOIN pg_catalog.pg_namespace n ON n.oid = d.dictnamespace "
                                "JOIN pg_catalog.pg_ts_template t ON t.oid = d.dicttemplate "
                                "JOIN pg_catalog.pg_namespace tn ON tn.oid = t.tmplnamespace "
                                "JOIN pg_catalog.pg_proc fi ON fi.oid = CAST(t.tmplinit AS pg_catalog.oid) "
                                "JOIN pg_catalog.pg_language li ON li.oid = fi.prolang "
                                "JOIN pg_catalog.pg_proc fl ON fl.oid = CAST(t.tmpllexize AS pg_catalog.oid) "
                                "JOIN pg_catalog.pg_language ll ON ll.oid = fl.prolang "
                                "JOIN pg_catalog.pg_database db ON db.datname = pg_catalog.current_database() "
                                "WHERE " +
                                    filter,
                                args));
  const auto& row = rec.cells;
  // The init options must be NULL, because options such as a stop word list change what the
  // dictionary does and are not part of the digest.
  if (cellText(row, 1) != "pg_catalog" || cellText(row, 2) != "simple" || !cellBool(row, 3) || !cellNull(row, 4)) {
    return outOfScope();
  }
  return pgResolvedReference{cellText(row, 0), PGCatalogReference{"regdictionary", "pg_catalog", "simple",
                                                                  digestPGReference(dictionaryRecord(row)), {}}};
}

Result<pgResolvedReference> pgSearchCatalogReference(const Context& ctx, queryer& q, std::string_view kind,
                                                     std::string_view oid, std::string_view schema,
                                                     std::string_view name) {
  // Any other kind is treated as a configuration from here on; pgCatalogReference passes only
  // regconfig and regdictionary.
  if (kind == "regdictionary") return pgSearchDictionary(ctx, q, oid, schema, name);
  Args args;
  const std::string filter = oidOrNameFilter("c.oid", "n.nspname", "c.cfgname", oid, schema, name, args);
  std::string flag = "(pn.nspname = 'pg_catalog' AND p.prsname = 'default'";
  std::string joins;
  // Pairs each parser column with the internal function it must point to. Checking all of them
  // shows that the parser behaves as the built-in default one, beyond merely having its name.
  static constexpr std::pair<const char*, const char*> kParserFunctions[] = {{"prsstart", "prsd_start"},
                                                                            {"prstoken", "prsd_nexttoken"},
                                                                            {"prsend", "prsd_end"},
                                                                            {"prsheadline", "prsd_headline"},
                                                                            {"prslextype", "prsd_lextype"}};
  int i = 0;
  for (const auto& [column, function] : kParserFunctions) {
    // Gives every pair its own aliases. The first round joins pg_proc as f0 through p.prsstart and
    // pg_language as l0, then appends the tests f0.proname = 'prsd_start' and l0.lanname =
    // 'internal'; the last round uses f4 and l4.
    const std::string f = "f" + std::to_string(i), l = "l" + std::to_string(i);
    ++i;
    joins += "JOIN pg_catalog.pg_proc " + f + " ON " + f + ".oid = CAST(p." + column + " AS pg_catalog.oid) ";
    joins += "JOIN pg_catalog.pg_language " + l + " ON " + l + ".oid = " + f + ".prolang ";
    flag += " AND " + f + ".proname = '" + function + "' AND " + l + ".lanname = 'internal'";
  }
  flag += ")";
  ZARN_ASSIGN(auto rec, q.QueryRowContext(ctx,
                                          "SELECT c.oid::text, n.nspname, c.cfgname, " + flag +
                                              " FROM pg_catalog.pg_ts_config c "
                                              "JOIN pg_catalog.pg_namespace n ON n.oid = c.cfgnamespace "
                                              "JOIN pg_catalog.pg_ts_parser p ON p.oid = c.cfgparser "
                                              "JOIN pg_catalog.pg_namespace pn ON pn.oid = p.prsnamespace " +
                                              joins + "WHERE " + filter,
                                          args));
  if (cellText(rec.cells, 1) != "pg_catalog" || cellText(rec.cells, 2) != "simple" || !cellBool(rec.cells, 3)) {
    return outOfScope();
  }
  const std::string configOID = cellText(rec.cells, 0);
  // Resolved before the mappings are read, because its OID is what each mapping is compared with
  // and its digest goes into the record.
  ZARN_ASSIGN(const pgResolvedReference dict, pgSearchDictionary(ctx, q, "", "pg_catalog", "simple"));
  // The ordering matters for the digest: the same mappings returned in another order would hash
  // differently.
  ZARN_ASSIGN(const ResultSet maps, q.QueryContext(ctx,
                                                   "SELECT maptokentype, mapseqno, mapdict::text FROM "
                                                   "pg_catalog.pg_ts_config_map WHERE mapcfg = CAST($1 AS "
                                                   "pg_catalog.oid) ORDER BY maptokentype, mapseqno",
                                                   {Arg(configOID)}));
  // A configuration without mappings would pass the loop below untested, so it is refused here.
  if (maps.rows.empty()) return outOfScope();
  pgConfigDefinition config{dict.ref.Digest, {}};
  for (const auto& row : maps.rows) {
    // One token type mapped to another dictionary is enough to refuse the configuration, since the
    // record has room for a single dictionary digest.
    if (cellText(row, 2) != dict.oid) return outOfScope();
    config.Tokens.push_back(
        {text::ParseInt64(cellText(row, 0)).value_or(0), text::ParseInt64(cellText(row, 1)).value_or(0)});
  }
  return pgResolvedReference{configOID, PGCatalogReference{"regconfig", "pg_catalog", "simple",
                                                           digestPGReference(json::Encode(config)), {}}};
}

Result<std::string> digestPGRelation(const Context& ctx, const dbTarget& target, queryer& q,
                                     std::string_view table_oid, const domain::DbTable& table) {
  (void)target;
  // The positive attnum condition leaves out system columns, and the inner join drops columns
  // without a collation, such as integers. Sorting by attnum keeps the record stable.
  ZARN_ASSIGN(const ResultSet colls,
              q.QueryContext(ctx,
                             "SELECT CAST(a.attnum AS text), n.nspname, co.collname, co.collcollate, co.collctype "
                             "FROM pg_catalog.pg_attribute a "
                             "JOIN pg_catalog.pg_collation co ON co.oid = a.attcollation "
                             "JOIN pg_catalog.pg_namespace n ON n.oid = co.collnamespace "
                             "WHERE a.attrelid = CAST($1 AS pg_catalog.oid) AND a.attnum > 0 AND NOT a.attisdropped "
                             "ORDER BY a.attnum",
                             {Arg(std::string(table_oid))}));
  pgRelationDefinition relation{table, {}, {}, {}, {}};
  // The database defaults are read only if some column has a collation. A table of integer columns
  // therefore gets the same digest in databases with different locales.
  if (!colls.rows.empty()) {
    ZARN_ASSIGN(auto db, q.QueryRowContext(ctx,
                                           "SELECT datcollate, datctype FROM pg_catalog.pg_database WHERE datname = "
                                           "current_database()"));
    relation.DefaultCollation = cellText(db.cells, 0);
    relation.DefaultCharacterType = cellText(db.cells, 1);
    relation.Collations.emplace();
    for (const auto& row : colls.rows) {
      std::vector<std::string> entry;
      for (size_t i = 0; i < 5; ++i) entry.push_back(cellText(row, i));
      relation.Collations->push_back(json::Encode(entry));
    }
  }
  // Indexes are sorted by name rather than by OID, so the order in which they were created does
  // not influence the digest.
  ZARN_ASSIGN(const ResultSet idx, q.QueryContext(ctx,
                                                  "SELECT pg_catalog.pg_get_indexdef(i.indexrelid) FROM "
                                                  "pg_catalog.pg_index i JOIN pg_catalog.pg_class ic ON ic.oid = "
                                                  "i.indexrelid WHERE i.indrelid = CAST($1 AS pg_catalog.oid) "
                                                  "ORDER BY ic.relname",
                                                  {Arg(std::string(table_oid))}));
  if (!idx.rows.empty()) {
    relation.Indexes.emplace();
    for (const auto& row : idx.rows) relation.Indexes->push_back(cellText(row, 0));
  }
  return digestPGReference(json::Encode(relation));
}

// Takes only role names and privileges from the proof in the signature and rebuilds the reference
// from the roles as they are on this server. Nothing is compared here: VerifyPGCatalogReference
// detects a changed role when the rebuilt reference differs from the given one.
Result<pgResolvedReference> verifyPGACLRoleReference(const Context& ctx, const dbTarget& target, queryer& q,
                                                     std::string_view signature) {
  auto [proof, ok] = domain::ReadPGACLRoleProof(signature);
  if (!ok) return outOfScope();
  ZARN_ASSIGN(const pgResolvedReference grantor, pgRoleReference(ctx, q, target.engine, "", proof.Grantor.Name));
  std::optional<PGCatalogReference> grantee;
  // Remains "0" for a grant to PUBLIC, where there is no grantee role to look up.
  std::string granteeOID = "0";
  if (proof.Grantee) {
    ZARN_ASSIGN(pgResolvedReference g, pgRoleReference(ctx, q, target.engine, "", proof.Grantee->Name));
    granteeOID = std::move(g.oid);
    grantee = std::move(g.ref);
  }
  // Joins both OIDs into one identity, for example "16385/0" for a grant to PUBLIC, so the
  // expected-OID check notices when either role has been recreated.
  return pgResolvedReference{grantor.oid + "/" + granteeOID,
                             domain::NewPGACLReference(grantor.ref, grantee, proof.Privileges)};
}

// An empty oid means lookup by schema and name; a filled one takes precedence. Kinds outside the
// list are out of scope.
Result<pgResolvedReference> pgCatalogReference(const Context& ctx, const dbTarget& target, queryer& q,
                                               std::string_view kind, std::string_view oid, std::string_view schema,
                                               std::string_view name, std::string_view signature) {
  if (kind == "regtype") return pgTypeReference(ctx, q, oid, schema, name);
  if (isCallableKind(kind)) return pgCallableCatalogReference(ctx, q, kind, oid, schema, name, signature);
  if (kind == "regclass") return pgTableReference(ctx, target, q, oid, schema, name);
  if (kind == "regrole") {
    if (!target.kingbase()) return outOfScope();
    // OID 0 means "no role" and has no row in pg_roles, so it is answered without a query. Capture
    // arrives here with the OID "0", and verification with the name "-" and the signature
    // "zero-oid".
    if (oid == "0" || (oid.empty() && name == "-" && signature == "zero-oid")) {
      return pgResolvedReference{"0", domain::EmptyPGRoleReference()};
    }
    return pgRoleReference(ctx, q, target.engine, oid, name);
  }
  if (kind == "regconfig" || kind == "regdictionary") return pgSearchCatalogReference(ctx, q, kind, oid, schema, name);
  // An ACL entry is not a catalog object, so oid, schema and name are ignored and the signature
  // supplies everything.
  if (kind == "aclitem") return verifyPGACLRoleReference(ctx, target, q, signature);
  return outOfScope();
}

// Distinguishes two outcomes: a default pgCapturedACL, whose ok is not set, means the value cannot
// be carried and should stay as it is, while an error means a lookup failed. The role cache
// belongs to the caller, so roles repeated across rows are queried once.
Result<pgCapturedACL> capturePGACL(const Context& ctx, const dbTarget& target, queryer& q, std::string_view value,
                                   bool array, pgRoleCache& roles) {
  if (!array) {
    ZARN_ASSIGN(auto ref, captureACLEntry(ctx, target, q, value, roles));
    if (!ref) return pgCapturedACL{};
    return pgCapturedACL{ref->Wire(), true};
  }
  auto parsed = pgACLArrayText(value);
  if (!parsed.ok) return pgCapturedACL{};
  domain::PGCatalogReferenceArray out;
  out.Dimensions = std::move(parsed.dimensions);
  out.Elements.emplace();
  for (const auto& entry : parsed.entries) {
    // A NULL element is kept as an empty slot so that the element count still fits the dimensions.
    if (!entry) {
      out.Elements->emplace_back(std::nullopt);
      continue;
    }
    ZARN_ASSIGN(auto ref, captureACLEntry(ctx, target, q, *entry, roles));
    // One entry that cannot be carried gives up the whole array, so a value is not left half
    // references and half server text.
    if (!ref) return pgCapturedACL{};
    out.Elements->emplace_back(std::move(*ref));
  }
  if (!out.Valid("aclitem")) return pgCapturedACL{};
  return pgCapturedACL{out.Wire(), true};
}

// Expects a JSON pair of bounds text and nested entries. For ["[1:2]", ["a=r/b", null]] it returns
// one dimension with lower bound 1 and size 2, plus two entries, the second empty. Each failure
// returns a fresh object, so ok stays unset and no partial dimensions or entries get out.
pgACLArray pgACLArrayText(std::string_view value) {
  pgACLArray out;
  auto parsed = json::Parse(value);
  if (!parsed || !parsed->is_array() || parsed->as_array().size() != 2) return out;
  const auto& pair = parsed->as_array();
  std::string dimsText;
  // A null in place of the bounds leaves dimsText empty. The loop then adds no dimension, and
  // walkACLEntries accepts nothing but an empty array.
  if (pair[0].is_string()) {
    dimsText = pair[0].as_string();
  } else if (!pair[0].is_null()) {
    return out;
  }
  std::string_view rest = dimsText;
  while (!rest.empty()) {
    // Six is PostgreSQL's limit on array dimensions. The count is tested before parsing, so a
    // seventh bracket group fails at once.
    if (out.dimensions.size() == 6 || rest[0] != '[') return pgACLArray{};
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return pgACLArray{};
    const std::string_view inner = rest.substr(1, close - 1);
    const size_t colon = inner.find(':');
    if (colon == std::string_view::npos) return pgACLArray{};
    auto lower = parseInt32(inner.substr(0, colon));
    auto upper = parseInt32(inner.substr(colon + 1));
    if (!lower || !upper) return pgACLArray{};
    // Bounds are inclusive, so "[0:2]" has span 2 and size 3. Subtracting in 64 bits keeps extreme
    // bounds from overflowing.
    const int64_t span = static_cast<int64_t>(*upper) - *lower;
    // Caps the span one below the 32-bit maximum, because span + 1 is stored as int32_t:
    // 2147483646 gives the largest size, 2147483647. A negative span means the upper bound lies
    // below the lower one.
    if (span < 0 || span > 2147483646) return pgACLArray{};
    out.dimensions.push_back({*lower, static_cast<int32_t>(span + 1)});
    rest.remove_prefix(close + 1);
  }
  if (!walkACLEntries(pair[1], out.dimensions, 0, out.entries)) return pgACLArray{};
  out.ok = true;
  return out;
}

// Decodes the hex text of PostgreSQL's binary array format: a 12-byte header, 8 bytes per
// dimension, then each element as a length word and its data. OIDs come back as decimal text, and
// an empty string marks a NULL element.
pgOIDArray pgCatalogReferenceArrayOIDs(std::string_view hex) {
  pgOIDArray out;
  auto decoded = text::HexDecode(hex);
  if (!decoded || decoded->size() < 12) return out;
  const std::string_view b = *decoded;
  const uint32_t ndim = readU32(b, 0);
  const uint32_t flags = readU32(b, 4);
  const uint32_t elemType = readU32(b, 8);
  if (ndim > 6 || (flags != 0 && flags != 1) || elemType == 0) return out;
  // Checked after ndim is known to be at most 6, so the product stays small and the subtraction in
  // room cannot wrap below zero.
  if (b.size() < 12 + 8 * static_cast<size_t>(ndim)) return out;
  size_t at = 12;
  // Even a NULL element needs a 4-byte length word, so the remaining bytes divided by 4 limit the
  // element count. For one dimension with one OID the data is 28 bytes long, leaving 8 bytes and
  // room for 2. A huge claimed size is thus refused before memory is reserved for it.
  const int64_t room = static_cast<int64_t>((b.size() - 12 - 8 * static_cast<size_t>(ndim)) / 4);
  int64_t product = 1;
  for (uint32_t d = 0; d < ndim; ++d) {
    // The binary form puts the size before the lower bound, the reverse of the order addDimension
    // takes them in.
    const auto size = static_cast<int32_t>(readU32(b, at));
    const auto lower = static_cast<int32_t>(readU32(b, at + 4));
    at += 8;
    if (!addDimension(out.dimensions, lower, size, room, product)) return pgOIDArray{};
  }
  // An array without dimensions is empty, but product still has its starting value of 1, so that
  // case has to be set to 0 explicitly.
  const int64_t count = ndim == 0 ? 0 : product;
  out.oids.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    // Each advance of at is preceded by a size check, so at stays within the buffer and this
    // unsigned subtraction cannot wrap.
    if (b.size() - at < 4) return pgOIDArray{};
    const uint32_t len = readU32(b, at);
    at += 4;
    // A length of all one bits is -1, the marker for NULL. It has no data bytes and is accepted
    // only if the header flag announced NULLs.
    if (len == 0xFFFFFFFFu) {
      if (flags != 1) return pgOIDArray{};
      out.oids.emplace_back();
      continue;
    }
    if (len != 4 || b.size() - at < 4) return pgOIDArray{};
    out.oids.push_back(std::to_string(readU32(b, at)));
    at += 4;
  }
  // Left-over bytes mean that the dimensions and the data disagree, so the result is dropped as a
  // whole.
  if (at != b.size()) return pgOIDArray{};
  out.ok = true;
  return out;
}

// Rewrites the projected cells in place. An object that cannot be carried leaves its cell as it
// was, while a failed lookup or a malformed OID array stops the call, by which time earlier cells
// may already have been replaced.
Status addPGCatalogReferences(const Context& ctx, const dbTarget& target, queryer& q, std::vector<Row>& rows,
                              const std::map<std::string, pgCatalogRefProjection, std::less<>>& projections) {
  if (projections.empty()) return Ok();
  // Both caches last for one call. An empty optional in refs records that an OID cannot be
  // carried, so a repeated OID costs no second lookup whichever way the first one ended.
  std::map<std::string, std::optional<PGCatalogReference>, std::less<>> refs;
  pgRoleCache roles;
  // A resolved, carried reference, or nullopt; only unexpected lookup failures are errors.
  auto resolve = [&](const std::string& kind, const std::string& oid) -> Result<std::optional<PGCatalogReference>> {
    // The kind is part of the key because the same number can identify unrelated objects in
    // different catalogs, as in "regclass:2000" and "regtype:2000".
    const std::string key = kind + ":" + oid;
    if (auto it = refs.find(key); it != refs.end()) return it->second;
    auto found = pgCatalogReference(ctx, target, q, kind, oid, "", "", "");
    std::optional<PGCatalogReference> value;
    if (found) {
      if (found->ref.Valid()) value = std::move(found->ref);
    } else if (!found.error().Is(ErrorKind::NoRows) && !isPGCatalogReferenceOutOfScope(found.error())) {
      return Fail(found.error());
    }
    refs.emplace(key, value);
    return value;
  };
  for (auto& row : rows) {
    for (const auto& [name, proj] : projections) {
      auto it = row.find(name);
      // Columns missing from the row and cells that hold no text are passed over unchanged.
      if (it == row.end() || !it->second.is_text()) continue;
      const std::string value(it->second.as_text());
      // ACL values arrive as text with role names, not as OIDs, so they bypass resolve and use the
      // role cache.
      if (proj.kind == "aclitem") {
        auto captured = capturePGACL(ctx, target, q, value, proj.array, roles);
        if (!captured) return Fail(captured.error().Wrap("无法读取字段 " + name + " 的角色引用: "));
        if (captured->ok) it->second = WireValue::Text(std::move(captured->wire));
      } else if (proj.array) {
        auto oids = pgCatalogReferenceArrayOIDs(value);
        // Malformed binary data is an error, unlike an element that cannot be carried, which only
        // leaves the cell untouched.
        if (!oids.ok) return Fail("无法读取字段 " + name + " 的原生目录引用数组");
        domain::PGCatalogReferenceArray arr;
        arr.Dimensions = std::move(oids.dimensions);
        arr.Elements.emplace();
        bool all = true;
        for (const auto& oid : oids.oids) {
          if (oid.empty()) {
            arr.Elements->emplace_back(std::nullopt);
            continue;
          }
          auto ref = resolve(proj.kind, oid);
          if (!ref) return Fail(ref.error().Wrap("无法读取字段 " + name + " 的数组目录引用: "));
          // The outer result is known to be good here; the second test asks whether the optional
          // inside it holds a reference.
          if (!*ref) {
            all = false;
            break;
          }
          arr.Elements->push_back(std::move(**ref));
        }
        // The cell is replaced only once every element has resolved and the array is valid for its
        // kind, so a cell does not mix OIDs and references.
        if (all && arr.Valid(proj.kind)) it->second = WireValue::Text(arr.Wire());
      } else {
        auto ref = resolve(proj.kind, value);
        if (!ref) return Fail(ref.error().Wrap("无法读取字段 " + name + " 的目录引用: "));
        if (*ref) it->second = WireValue::Text((*ref)->Wire());
      }
    }
  }
  return Ok();
}

// Confirms that the target has an object with the same identity and definition as ref, and returns
// its OID there. For an ACL entry the result is the joined grantor and grantee pair.
Result<std::string> VerifyPGCatalogReference(const Context& ctx, Adapter& adapter, Tx* tx,
                                             std::string_view expected_oid, const PGCatalogReference& ref) {
  const dbTarget target = dbTarget::Of(adapter);
  if (!(target.kingbase() || target.openGauss()) || !ref.Valid()) return outOfScope();
  // With a transaction, the lookups have to run inside it so that they see the table under the
  // lock taken below.
  queryer& q = tx != nullptr ? static_cast<queryer&>(*tx) : static_cast<queryer&>(adapter);
  // Locks before reading, so the definition cannot change between the comparison and the end of
  // the transaction. The mode blocks concurrent schema changes but lets ordinary reads and writes
  // go on. Without a transaction the lock would end with its own statement, so none is taken.
  if (tx != nullptr && ref.Kind == "regclass") {
    auto locked = tx->ExecContext(
        ctx, "LOCK TABLE ONLY " + adapter.Qualified(ref.Schema, ref.Name) + " IN SHARE UPDATE EXCLUSIVE MODE");
    if (!locked) return Fail("无法锁定目标引用对象");
  }
  // Looks up by name with an empty OID, because the OID on the source server says nothing about
  // this one.
  auto found = pgCatalogReference(ctx, target, q, ref.Kind, "", ref.Schema, ref.Name, ref.Signature);
  // The comparison covers the whole reference, so an object with the right name but another digest
  // fails like a missing one. Query errors end in the same message.
  if (!found || found->ref != ref) return Fail("目标引用对象不存在，或定义与来源不一致");
  // A table dropped and created again with the same definition passes the comparison above but has
  // a new OID, which only this check notices. An empty expected_oid skips it.
  if (!expected_oid.empty() && expected_oid != found->oid) return Fail("目标引用对象在预览后已被重建");
  return std::move(found->oid);
}

}  // namespace zarn::database
