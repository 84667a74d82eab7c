/*
 * Checks, without a server, how catalog references travel as wire texts and become input for the
 * PostgreSQL reference types. Small builders create references that share one digest, and the
 * tests pass these or their Wire() texts through quoting, valueFor, array writing, extraction and
 * the plan check. The wire text is the identity throughout: it serves as the value's key, as the
 * lookup key for target OIDs and as the sort key for a table's references. The bound text carries
 * names alone, so two references can be bound alike and still differ.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "base/crypto.h"
#include "domain/pg_catalog_reference.h"
#include "domain/records.h"
#include "transfer/types/pg_catalog_references.h"
#include "transfer/types/value.h"

namespace zarn::transfer {
namespace {

using domain::PGCatalogReference;
using domain::PGCatalogReferenceArray;
using domain::WireValue;
constexpr Engine KB = Engine::KingbaseES, OG = Engine::openGauss, OB = Engine::OceanBase;

const std::string kDigest = crypto::SHA256Hex("definition");

PGCatalogReference Ref(std::string kind, std::string schema, std::string name, std::string signature = {}) {
  return PGCatalogReference{std::move(kind), std::move(schema), std::move(name), kDigest, std::move(signature)};
}
PGCatalogReference Table(std::string schema, std::string name) {
  return Ref("regclass", std::move(schema), std::move(name));
}
// A role reference is given pg_catalog as its schema, although its qualified text is the role name
// alone.
PGCatalogReference Role(std::string name) { return Ref("regrole", "pg_catalog", std::move(name)); }
// A missing grantee stays absent instead of becoming a role with an empty name. Its text then
// starts directly with the equals sign, as in =r/"own er".
PGCatalogReference Acl(std::optional<std::string> grantee, std::string privileges, std::string grantor) {
  std::optional<PGCatalogReference> g;
  if (grantee) g = Role(*grantee);
  return domain::NewPGACLReference(Role(std::move(grantor)), g, privileges);
}

// Each dimension is a start and a length, so {1, 2} covers positions 1 and 2. Elements follow in
// row-major order. Nothing is validated here, so callers that need a valid array must check that
// themselves.
std::string ArrayWire(std::vector<domain::PGReferenceArrayDimension> dims,
                      std::vector<std::optional<PGCatalogReference>> elements) {
  return PGCatalogReferenceArray{std::move(dims), std::move(elements)}.Wire();
}

// Returns a marker instead of failing, so that the caller's comparison reports the row in which
// the bound value was no string.
std::string BoundText(const valueResult& r) {
  auto* s = std::get_if<std::string>(&r.bound);
  return s ? *s : "<not a text>";
}

// A double quote inside a name is doubled, so x""y is written with four quotes in a row. Operator
// symbols stay unquoted even behind a quoted schema. The argument list appears for regprocedure
// and regoperator, with each type qualified, and is left out for regproc and regoper.
TEST(PGCatalogReferences, QualifiedInputSyntax) {
  struct Case {
    PGCatalogReference ref;
    std::string want;
  } cases[] = {
      {Table("public", "t"), R"("public"."t")"},
      {Table("a\"b", "x\"\"y"), R"("a""b"."x""""y")"},
      {Ref("regtype", "pg_catalog", "int4"), R"("pg_catalog"."int4")"},
      {Ref("regproc", "pg_catalog", "starts_with", "text,text"), R"("pg_catalog"."starts_with")"},
      {Ref("regprocedure", "pg_catalog", "starts_with", "text,text"),
       R"("pg_catalog"."starts_with"("pg_catalog"."text","pg_catalog"."text"))"},
      {Ref("regoper", "pg_catalog", "^@", "text,text"), R"("pg_catalog".^@)"},
      {Ref("regoperator", "pg_catalog", "#<", "tinterval,reltime"),
       R"("pg_catalog".#<("pg_catalog"."tinterval","pg_catalog"."reltime"))"},
      {Role("reader"), R"("reader")"},
      {Role("we\"ird"), R"("we""ird")"},
      {domain::EmptyPGRoleReference(), "-"},
      {Ref("regconfig", "pg_catalog", "simple"), R"("pg_catalog"."simple")"},
      {Ref("regdictionary", "pg_catalog", "simple"), R"("pg_catalog"."simple")"},
      {Acl("reader", "r*w", "owner"), R"("reader"=r*w/"owner")"},
      {Acl(std::nullopt, "r", "own er"), R"(=r/"own er")"},
  };
  for (const auto& c : cases) {
    // Validity is asserted first, so that a mistake in a row's reference is not mistaken for a
    // quoting error.
    ASSERT_TRUE(c.ref.Valid()) << c.ref.Wire();
    EXPECT_EQ(pgReferenceQualified(KB, c.ref), c.want) << c.ref.Wire();
  }
}

// A reference is accepted when its kind, its scalar or array shape and the engine all suit the
// column. The same regrole text passes on KingbaseES and is refused on openGauss, and a
// declaration with a length, regclass(1), takes no reference at all.
TEST(PGCatalogReferences, ValuesUnderColumnTypes) {
  const auto table = Table("public", "t");
  const auto proc = Ref("regproc", "pg_catalog", "starts_with", "text,text");
  const std::string oneTable = ArrayWire({{1, 1}}, {table});
  struct Case {
    std::string_view declaration;
    Engine engine;
    std::string value;
    std::string bound;  // empty: refused
  } cases[] = {
      {"regclass", KB, table.Wire(), R"("public"."t")"},
      {"PG_CATALOG.REGCLASS", OG, table.Wire(), R"("public"."t")"},
      {"regproc", KB, proc.Wire(), R"("pg_catalog"."starts_with")"},
      // The column's kind decides: a regproc reference is no regprocedure value.
      {"regprocedure", KB, proc.Wire(), ""},
      {"regclass", KB, oneTable, ""},
      {"regclass[]", KB, table.Wire(), ""},
      {"regclass[]", KB, oneTable, R"({"\"public\".\"t\""})"},
      {"regtype[]", KB, oneTable, ""},
      {"regrole", KB, Role("r").Wire(), R"("r")"},
      {"regrole", OG, Role("r").Wire(), ""},
      {"regclass", OB, table.Wire(), ""},
      {"regclass(1)", KB, table.Wire(), ""},
      // Not canonical: a blank after the prefix.
      {"regclass", KB, "pg-catalog-reference: " + table.Wire().substr(21), ""},
      {"regclass", KB, "public.t", ""},
  };
  // In the row with the extra blank, substr(21) removes the 21 characters of the prefix
  // pg-catalog-reference: including its colon. The blank is then the one difference from a text
  // that is accepted.
  for (const auto& c : cases) {
    auto r = valueFor(WireValue::Text(c.value), classify(c.declaration, c.engine));
    EXPECT_EQ(r.ok, !c.bound.empty()) << c.declaration << " " << c.value;
    // Leaves the row when either side is a refusal. If the two disagree, the line above has
    // already reported it.
    if (!r.ok || c.bound.empty()) continue;
    // The key is the complete wire text, not the SQL text that gets bound, so it includes the
    // digest.
    EXPECT_EQ(r.key, c.value) << c.declaration;
    EXPECT_EQ(BoundText(r), c.bound) << c.declaration;
  }

  // Keys differ with the digest alone.
  auto other = table;
  // Schema and name stay the same and the digest changes. The keys must then differ while the
  // bound texts agree, so a table of the same name with another definition does not count as the
  // same value.
  other.Digest = crypto::SHA256Hex("another definition");
  auto field = classify("regclass", KB);
  auto a = valueFor(WireValue::Text(table.Wire()), field), b = valueFor(WireValue::Text(other.Wire()), field);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_NE(a.key, b.key);
  EXPECT_EQ(BoundText(a), BoundText(b));
  // A null does not have to be a reference text; it gets the common null key in a reference column
  // too.
  EXPECT_EQ(valueFor(WireValue::Null(), field).key, kNullKey);
}

// Bounds are written when some dimension does not start at 1, with the upper one being
// start+length-1: {-3, 2} gives [-3:-2]. Names are escaped twice. The schema a"b\c first becomes
// the identifier "a""b\c", and then the array layer puts a backslash before each quote and
// backslash.
TEST(PGCatalogReferences, ArrayLiterals) {
  const auto table = Table("public", "t");
  const auto awkward = Table("a\"b\\c", "t");
  struct Case {
    std::vector<domain::PGReferenceArrayDimension> dims;
    std::vector<std::optional<PGCatalogReference>> elements;
    std::string want;
  } cases[] = {
      {{}, {}, "{}"},
      {{{1, 2}}, {table, std::nullopt}, R"({"\"public\".\"t\"",NULL})"},
      {{{0, 2}}, {table, table}, R"([0:1]={"\"public\".\"t\"","\"public\".\"t\""})"},
      {{{1, 2}, {1, 2}}, {table, std::nullopt, std::nullopt, table},
       R"({{"\"public\".\"t\"",NULL},{NULL,"\"public\".\"t\""}})"},
      // Bounds for every dimension once one of them does not start at 1.
      {{{1, 1}, {-3, 2}}, {std::nullopt, std::nullopt}, "[1:1][-3:-2]={{NULL,NULL}}"},
      {{{2147483647, 1}}, {std::nullopt}, "[2147483647:2147483647]={NULL}"},
      {{{1, 1}}, {awkward}, R"({"\"a\"\"b\\c\".\"t\""})"},
  };
  for (const auto& c : cases) {
    // The literal is checked twice, from the writer directly and below through the wire text and
    // valueFor, so both paths must give the same result.
    EXPECT_EQ(pgCatalogReferenceArrayParameter(c.dims, c.elements, KB), c.want);
    PGCatalogReferenceArray array{c.dims, c.elements};
    ASSERT_TRUE(array.Valid("regclass")) << array.Wire();
    // One declaration serves all rows, from no dimension to two: the number of bracket pairs does
    // not limit the value.
    auto r = valueFor(WireValue::Text(array.Wire()), classify("regclass[][]", KB));
    ASSERT_TRUE(r.ok) << array.Wire();
    EXPECT_EQ(BoundText(r), c.want);
  }
  // The empty role reference inside an array is a quoted "-".
  EXPECT_EQ(pgCatalogReferenceArrayParameter({{1, 2}}, {domain::EmptyPGRoleReference(), Role("r")}, KB),
            R"({"-","\"r\""})");
}

// The last argument says whether an array is expected. A scalar text read as an array is refused,
// as is a reference of another kind.
TEST(PGCatalogReferences, ReferencesInValue) {
  const auto table = Table("public", "t");
  auto scalar = pgCatalogReferencesInValue(table.Wire(), "regclass", false);
  ASSERT_TRUE(scalar.ok);
  ASSERT_EQ(scalar.references.size(), 1u);
  EXPECT_EQ(scalar.references[0], table);
  EXPECT_FALSE(pgCatalogReferencesInValue(table.Wire(), "regtype", false).ok);
  EXPECT_FALSE(pgCatalogReferencesInValue(table.Wire(), "regclass", true).ok);

  auto array = pgCatalogReferencesInValue(ArrayWire({{1, 2}}, {std::nullopt, table}), "regclass", true);
  ASSERT_TRUE(array.ok);
  // The null element keeps its place in the result, so positions match those in the array and
  // callers must be ready for empty entries.
  ASSERT_EQ(array.references.size(), 2u);
  EXPECT_FALSE(array.references[0]);
  EXPECT_EQ(array.references[1], table);
}

// The check has three stages with one message each: the two fields, then the form of the value,
// then the lookup of each reference in the target. An earlier stage hides the later ones, so a row
// for a late message needs everything before it to be in order.
TEST(PGCatalogReferences, PlanCheck) {
  const auto table = Table("public", "t");
  const auto missing = Table("public", "gone");
  domain::PlanConfig cfg;
  // The map leads from a full wire text to the OID found in the target. An empty OID and an absent
  // entry are both failures: public.gone is listed with an empty one, and with an empty
  // configuration public.t fails in the same way.
  cfg.PGReferenceOIDs[table.Wire()] = "16384";
  cfg.PGReferenceOIDs[missing.Wire()] = "";
  const auto kbClass = classify("regclass", KB), kbClasses = classify("regclass[]", KB);
  const auto ogClass = classify("regclass", OG), kbType = classify("regtype", KB), kbText = classify("text", KB);
  // The messages are compared as a whole, so a change in their wording has to be made here too.
  // The name c in them is the first argument of the check.
  const std::string first = "字段 c 的数据库目录引用需要在同引擎目标中核对";
  const std::string second = "字段 c 缺少可核验的目录引用及定义，请确认引用对象或重新采集离线数据包";
  const std::string third = "字段 c 的目标目录引用 public.gone 缺失或定义不一致";
  // The configuration belongs to the row, because some rows pass without any lookup: a null and an
  // empty array hold no reference, so an empty configuration is enough for them. An array fails
  // through its one missing element, and the message names that element.
  struct Case {
    WireValue value;
    fieldType source, target;
    std::string want;  // empty: passes
    domain::PlanConfig config;
  } cases[] = {
      {WireValue::Text(table.Wire()), kbClass, kbClass, "", cfg},
      {WireValue::Null(), kbClass, kbClass, "", domain::PlanConfig{}},
      {WireValue::Text("anything"), kbText, kbText, "", cfg},
      // The fields are looked at before the value.
      {WireValue::Null(), kbClass, ogClass, first, cfg},
      {WireValue::Null(), kbClass, kbType, first, cfg},
      {WireValue::Null(), kbText, kbClass, first, cfg},
      {WireValue::Text("public.t"), kbClass, kbClass, second, cfg},
      {WireValue::Int(16384), kbClass, kbClass, second, cfg},
      {WireValue::Text(ArrayWire({{1, 1}}, {table})), kbClass, kbClass, second, cfg},
      {WireValue::Text(Ref("regtype", "pg_catalog", "int4").Wire()), kbClass, kbClass, second, cfg},
      {WireValue::Text(missing.Wire()), kbClass, kbClass, third, cfg},
      {WireValue::Text(table.Wire()), kbClass, kbClass, "字段 c 的目标目录引用 public.t 缺失或定义不一致",
       domain::PlanConfig{}},
      {WireValue::Text(ArrayWire({{1, 3}}, {table, std::nullopt, table})), kbClasses, kbClasses, "", cfg},
      {WireValue::Text(ArrayWire({{1, 3}}, {table, missing, std::nullopt})), kbClasses, kbClasses, third, cfg},
      {WireValue::Text(ArrayWire({}, {})), kbClasses, kbClasses, "", domain::PlanConfig{}},
  };
  for (const auto& c : cases) {
    auto got = validatePGCatalogReference("c", c.value, c.source, c.target, c.config);
    if (c.want.empty()) {
      // The streamed part is evaluated when the expectation fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.want;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// Collects the references of a whole table without repeats and in the order of their wire texts.
// Cells that do not fit their column, such as a scalar in an array column or a plain name, are
// passed over without stopping the collection.
TEST(PGCatalogReferences, DistinctReferencesOfTable) {
  const auto t1 = Table("public", "b"), t2 = Table("public", "a"), t3 = Table("s", "c");
  domain::SnapshotTable table;
  auto col = [](std::string name, std::string type) {
    domain::Column c;
    c.Name = std::move(name);
    c.Type = std::move(type);
    return c;
  };
  // The column dep has a reference type by name but gets a type dependency below, and other is
  // plain text. Both hold t3, which appears nowhere else, so reading either column would add a
  // third reference to the result.
  table.Columns = std::vector{col("one", "regclass"), col("many", "regclass[]"), col("dep", "regclass"),
                              col("other", "text")};
  (*table.Columns)[2].PGType = domain::PGTypeDependency{"public", "d", "domain", false, {}, "regclass"};
  using domain::Row;
  // t1 occurs in two rows and t2 both inside an array and as a scalar, yet each is expected once.
  // The later rows leave columns out, so a missing cell has to be accepted as well.
  table.Rows = std::vector<Row>{
      Row{{"one", WireValue::Text(t1.Wire())}, {"many", WireValue::Text(ArrayWire({{1, 2}}, {t2, std::nullopt}))},
          {"dep", WireValue::Text(t3.Wire())}, {"other", WireValue::Text(t3.Wire())}},
      Row{{"one", WireValue::Text(t1.Wire())}, {"many", WireValue::Text(t1.Wire())}},  // scalar in an array column
      Row{{"one", WireValue::Text("public.x")}, {"many", WireValue::Null()}},
      Row{{"one", WireValue::Text(t2.Wire())}},
  };
  auto got = PGCatalogReferences(table);
  std::vector<std::string> wires;
  for (const auto& r : got) wires.push_back(r.Wire());
  std::vector<std::string> want{t1.Wire(), t2.Wire()};
  // The expected list is sorted and the result is not, so the comparison also checks the order
  // that the function itself delivers.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(wires, want);

  // A table without columns or rows gives an empty result.
  EXPECT_TRUE(PGCatalogReferences(domain::SnapshotTable{}).empty());
}

// Modes are compared without regard to letter case or surrounding blanks, so A matches a blank, a
// and a tab. An empty mode matches nothing, not even another empty one, and a mode made of blanks
// counts as empty: two unknown modes are not taken to be equal.
TEST(PGCatalogReferences, ModesMatch) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"A", " a\t", true}, {"PG", "pg", true}, {"mysql", "MySQL", true}, {"A", "B", false},
      {"", "", false},     {"  ", " ", false}, {"A", "", false},         {"A", "A ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(pgCatalogReferenceModesMatch(c.a, c.b), c.want) << c.a << "|" << c.b;
}

}  // namespace
}  // namespace zarn::transfer
