/*
 * Follows a KingbaseES integer key whose default draws from a sequence it owns, from recognising
 * the column to the statements that recreate it. A column has to qualify first; a new table then
 * gets a sequence with a derived name, and the planned default points to that one instead of the
 * source's. For a table that already exists nothing is planned, and the comparators decide which
 * differences in sequence count.
 */
#include "transfer/structure/sequence_defaults.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/records.h"
#include "transfer/structure/structure_fixtures.h"
#include "transfer/structure/structure_plan.h"

namespace zarn::transfer {
namespace {

using namespace fixtures;
using domain::Column;
using strings = std::vector<std::string>;

constexpr Engine KB = Engine::KingbaseES;
constexpr Engine OG = Engine::openGauss;

// Marks the key column as owning its sequence and sets the default text; both are needed, as the
// cases below show by changing one at a time.
Column owned(std::string type, std::string def) {
  Column c = key("id", std::move(type));
  c.OwnedSequence = true;
  c.DefaultValue = std::move(def);
  return c;
}

// The default must be a nextval call with a regclass cast, though case, blanks and pg_catalog
// prefixes may vary. Both ends must be KingbaseES, the type a plain integer, and the column
// neither identity nor generated.
TEST(OwnedSequence, WhichColumnsQualify) {
  Column identity = owned("BIGINT", "nextval('s'::regclass)");
  identity.Identity = "always";
  Column generated = owned("BIGINT", "nextval('s'::regclass)");
  generated.Generated = true;
  Column notOwned = owned("BIGINT", "nextval('s'::regclass)");
  notOwned.OwnedSequence = false;

  struct Case {
    std::string name;
    Column column;
    Engine source, target;
    bool want;
  } cases[] = {
      {"integer", owned("INTEGER", "nextval('t_id_seq'::regclass)"), KB, KB, true},
      {"bigint, upper case, prefixes and blanks",
       owned("BIGINT", "  NEXTVAL( 'a''b' :: PG_CATALOG.REGCLASS ) "), KB, KB, true},
      {"pg_catalog.nextval", owned("BIGINT", "pg_catalog.nextval('x'::pg_catalog.regclass)"), KB, KB, true},
      {"no regclass cast", owned("BIGINT", "nextval('s')"), KB, KB, false},
      {"numeric", owned("NUMERIC(10,0)", "nextval('s'::regclass)"), KB, KB, false},
      {"array", owned("BIGINT[]", "nextval('s'::regclass)"), KB, KB, false},
      {"identity", identity, KB, KB, false},
      {"generated", generated, KB, KB, false},
      {"not owned", notOwned, KB, KB, false},
      {"KingbaseES to openGauss", owned("BIGINT", "nextval('s'::regclass)"), KB, OG, false},
      {"openGauss to KingbaseES", owned("BIGINT", "nextval('s'::regclass)"), OG, KB, false},
  };
  for (const auto& c : cases) EXPECT_EQ(kingbaseOwnedSequence(c.column, config(c.target, "", c.source)), c.want) << c.name;
}

// The name depends only on table and column, case included, so planning twice gives the same
// sequence. It is 9 characters of prefix plus 32 hex digits, 41 in all, well within PostgreSQL's
// 63-byte limit for names.
TEST(OwnedSequence, Name) {
  EXPECT_EQ(ownedSequenceName("orders", "id"), "zarn_seq_000d3dd5248910a703f72eb2d8fb556c");
  EXPECT_EQ(ownedSequenceName("orders", "id"), ownedSequenceName("orders", "id"));
  EXPECT_NE(ownedSequenceName("Orders", "id"), ownedSequenceName("orders", "id"));
  EXPECT_EQ(ownedSequenceName("orders", "id").size(), 41u);
}

TEST(OwnedSequence, NewTableCreatesAndBindsItsSequence) {
  const auto cfg = config(KB, "", KB);
  domain::DbTable t = table("orders", {owned("INTEGER", "nextval('orders_id_seq'::regclass)"), col("n", "TEXT")});
  domain::PlanTable p = planFor(t, std::nullopt);
  EXPECT_TRUE(UsesNewOwnedSequences(p, cfg));
  planStructure(p, cfg);
  EXPECT_EQ(domain::Items(p.StructureIssues), strings{});
  // The order matters: the table's default refers to the sequence, so that comes first, and OWNED
  // BY refers to the table's column, so binding comes last.
  ASSERT_EQ(p.Structure->size(), 3u);
  const std::string seq = "\"s\".\"zarn_seq_000d3dd5248910a703f72eb2d8fb556c\"";
  const auto& s = *p.Structure;
  EXPECT_EQ(s[0].Label, "新增自增序列 id");
  EXPECT_EQ(s[0].SQL, "CREATE SEQUENCE " + seq + " START WITH 1 INCREMENT BY 1;");
  EXPECT_EQ(s[0].SequenceColumn, "id");
  // The sequence name sits inside a string literal with its double quotes kept, so the regclass
  // cast reads schema and name exactly. The source's orders_id_seq is gone.
  EXPECT_EQ(s[1].SQL, "CREATE TABLE \"s\".\"orders\" (\n  \"id\" INTEGER NOT NULL DEFAULT pg_catalog.nextval('" +
                          seq + "'::pg_catalog.regclass),\n  \"n\" TEXT,\n  PRIMARY KEY (\"id\")\n);");
  EXPECT_EQ(s[2].Label, "绑定自增序列 id");
  EXPECT_EQ(s[2].SQL, "ALTER SEQUENCE " + seq + " OWNED BY \"s\".\"orders\".\"id\";");

  // An existing table is compared without the defaults; a structure plan only.
  domain::PlanTable existing = planFor(t, table("orders", {owned("INTEGER", "nextval('other'::regclass)"), col("n", "TEXT")}));
  EXPECT_FALSE(UsesNewOwnedSequences(existing, cfg));
  planStructure(existing, cfg);
  // The two defaults name different sequences, yet that alone leads to no statement and no issue.
  EXPECT_EQ(domain::Items(existing.Structure).size(), 0u);
  EXPECT_EQ(domain::Items(existing.StructureIssues), strings{});
  auto data = cfg;
  data.Kind = "data";
  // The same new table that qualified above no longer does once the plan's kind is data.
  EXPECT_FALSE(UsesNewOwnedSequences(p, data));
}

// The columns differ only in the sequence their defaults name. columnsEqual counts that as a
// difference and the two structure comparators do not, but the one for new tables still requires
// the target column to own its sequence.
TEST(OwnedSequence, Comparators) {
  const auto cfg = config(KB, "", KB);
  const Column planned = owned("INTEGER", "nextval('a'::regclass)");
  const Column bound = owned("INTEGER", "nextval('b'::regclass)");
  Column unbound = bound;
  unbound.OwnedSequence = false;
  EXPECT_TRUE(structureColumnsEqual(planned, bound, cfg));
  EXPECT_FALSE(columnsEqual(planned, bound, cfg));
  EXPECT_TRUE(newStructureColumnsEqual(planned, bound, cfg));
  EXPECT_FALSE(newStructureColumnsEqual(planned, unbound, cfg));
}

}  // namespace
}  // namespace zarn::transfer
