/*
 * Pins down how a declared column type is read, written back and given meaning on three database
 * engines. A declaration is split into name, parameters, suffix, length unit and array dimensions;
 * from there the tests follow the form it takes on an engine, what the target mode changes, and
 * the field kind, size, sign and scale it is classified as. Expected parts are built with P and
 * compared through Show, so a mismatch prints as one line of text. Later tests cover the shared
 * field cache, the name and quoting helpers, and the KingbaseES native type table.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "domain/records.h"
#include "transfer/engine_text.h"
#include "transfer/types/kingbase_types.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {
namespace {

constexpr Engine OB = Engine::OceanBase, KB = Engine::KingbaseES, OG = Engine::openGauss;

// Builds expected parts, with the trailing ones empty unless given. The name has to be spelled as
// the parser stores it, in upper case with single spaces. Four of the arguments are plain strings,
// so a forgotten empty one silently shifts the unit into the suffix.
typeParts P(std::string name, std::string parameters = "", std::string suffix = "", std::string unit = "",
            int dimensions = 0) {
  return typeParts{std::move(name), std::move(parameters), std::move(suffix), std::move(unit), dimensions};
}

// Joins the five parts into one text, so that a single comparison covers them and a failure shows
// which part differs. Empty parts keep their separators, which tells a suffix from a unit.
std::string Show(const typeParts& p) {
  return p.name + " / " + p.parameters + " / " + p.suffix + " / " + p.lengthUnit + " / " +
         std::to_string(p.dimensions);
}

TEST(ParseType, Syntax) {
  // The rows mark where the name ends. Spaces around parameters and between pairs of brackets
  // vanish, but a space inside the brackets leaves "int[ ]" as a name without dimensions. ZEROFILL
  // goes into the suffix behind UNSIGNED and stays in the name when it stands alone. Of an
  // interval's two precisions, the first becomes the parameter and the second stays inside the
  // suffix.
  struct Case {
    std::string_view declaration;
    typeParts want;
  } cases[] = {
      {"int(11) unsigned zerofill", P("INT", "11", "UNSIGNED ZEROFILL")},
      {"varchar2(20 byte)", P("VARCHAR2", "20", "", "BYTE")},
      {"character varying (20)", P("CHARACTER VARYING", "20")},
      {"Numeric( 10 , 2 )[]", P("NUMERIC", "10,2", "", "", 1)},
      {"int [] []", P("INT", "", "", "", 2)},
      {"int[ ]", P("INT[ ]")},
      {"interval day(3) to second(6)", P("INTERVAL DAY", "3", "TO SECOND(6)")},
      {"  timestamp   with\ttime zone ", P("TIMESTAMP", "", "WITH TIME ZONE")},
      {"time without time zone", P("TIME", "", "WITHOUT TIME ZONE")},
      {"timestamp with local time zone", P("TIMESTAMP", "", "WITH LOCAL TIME ZONE")},
      {"bigint unsigned", P("BIGINT", "", "UNSIGNED")},
      {"int zerofill", P("INT ZEROFILL")},
      {"timestamp(6) with time zone[]", P("TIMESTAMP", "6", "WITH TIME ZONE", "", 1)},
      {"pg_catalog.\"char\"", P("PG_CATALOG.\"CHAR\"")},
      {"map(int, array(int))", P("MAP(INT, ARRAY(INT))")},  // nested parentheses stay in the name
      {"", P("")},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(parseType(c.declaration)), Show(c.want)) << c.declaration;
}

TEST(FormatTypeParts, WritesPartsBack) {
  EXPECT_EQ(formatTypeParts(parseType("Numeric( 10 , 2 )[]")), "NUMERIC(10,2)[]");
  EXPECT_EQ(formatTypeParts(P("VARCHAR", "10", "", "CHAR")), "VARCHAR(10 CHAR)");
  EXPECT_EQ(formatTypeParts(P("TIMESTAMP", "6", "WITH TIME ZONE", "", 1)), "TIMESTAMP(6) WITH TIME ZONE[]");
  EXPECT_EQ(typeParametersSQL(P("INT")), "");
}

// What a catalog may hold reads back as the same parts once written.
TEST(FormatTypeParts, ReadsBackAsTheSameParts) {
  struct Case {
    const char* declaration;
    const char* written;
  } cases[] = {
      {"x()y", "X() Y"},            // the suffix would join the name
      {"a())", "A() )"},            // a stray parenthesis after empty ones
      {"a[]()", "A[]()"},           // brackets in the name would read as a dimension
      {"a[]()[]", "A[]()[]"},
      {"a unsigned()", "A UNSIGNED()"},  // the words would read as a suffix
      {"int() unsigned", "INT UNSIGNED"},  // reads back the same without them
      {"text()", "TEXT"},
      {"interval day(3) to second(6)", "INTERVAL DAY(3) TO SECOND(6)"},
      {"map(int, array(int))", "MAP(INT, ARRAY(INT))"},
      {"()", "()"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) {
    typeParts parts = parseType(c.declaration);
    // The written text may differ from the declaration, but a second parse of it has to give the
    // same parts. That is why empty parentheses are dropped in some rows and kept in others.
    std::string written = formatTypeParts(parts);
    EXPECT_EQ(written, c.written) << c.declaration;
    EXPECT_EQ(Show(parseType(written)), Show(parts)) << c.declaration;
  }
}

TEST(EffectiveParts, PerEngine) {
  // FLOAT alone is REAL on OceanBase and DOUBLE PRECISION on KingbaseES; with a precision, 24
  // gives REAL on openGauss and 25 gives DOUBLE PRECISION on KingbaseES, while OceanBase keeps the
  // number. A bare TIMESTAMP gets precision 6 on openGauss and 0 on the other two, yet KingbaseES
  // gives 6 once "without time zone" is written out. The display width of int(11) is dropped, but
  // stays when UNSIGNED ZEROFILL follows.
  struct Case {
    std::string_view declaration;
    Engine engine;
    typeParts want;
  } cases[] = {
      {"int(11)", OB, P("INTEGER")},
      {"int(11) unsigned zerofill", OB, P("INTEGER", "11", "UNSIGNED ZEROFILL")},
      {"numeric(10)", KB, P("NUMERIC", "10,0")},
      {"numeric", OG, P("NUMERIC")},
      {"number(12,4)", OB, P("NUMERIC", "12,4")},
      {"dec(12,4)", KB, P("NUMERIC", "12,4")},
      {"varchar2(20 byte)", OG, P("VARCHAR", "20", "", "BYTE")},
      {"character varying (20)", KB, P("VARCHAR", "20")},
      {"float", OB, P("REAL")},
      {"float", KB, P("DOUBLE PRECISION")},
      {"float(24)", OG, P("REAL")},
      {"float(25)", KB, P("DOUBLE PRECISION")},
      {"float(24)", OB, P("FLOAT", "24")},
      {"float(60)", OG, P("FLOAT", "60")},
      {"timestamp", OG, P("TIMESTAMP", "6")},
      {"timestamp", KB, P("TIMESTAMP", "0")},
      {"timestamp without time zone", KB, P("TIMESTAMP", "6")},
      {"timestamp without time zone", OG, P("TIMESTAMP", "6")},
      {"sys.time", KB, P("TIME", "0")},
      {"timestamp", OB, P("TIMESTAMP", "0")},
      {"datetime", OB, P("DATETIME", "0")},
      {"timestamptz", OG, P("TIMESTAMP", "6", "WITH TIME ZONE")},
      {"timetz(3)", KB, P("TIME", "3", "WITH TIME ZONE")},
      {"bit", OG, P("PG_CATALOG.\"BIT\"", "1")},
      {"bit", KB, P("BIT")},
      {"pg_catalog.bit", KB, P("PG_CATALOG.\"BIT\"")},
      {"\"bit\"(4)", OG, P("PG_CATALOG.\"BIT\"", "4")},
      {"pg_catalog.bit", OB, P("BIT")},
      {"\"char\"", KB, P("PG_CATALOG.\"CHAR\"")},
      {"pg_catalog.binary(4)", KB, P("BINARY", "4")},
      {"bpchar", OG, P("BPCHAR")},
      {"bpchar(3)", OG, P("CHAR", "3")},
      {"pg_catalog.byteawithoutordercol", OG, P("PG_CATALOG.BYTEAWITHOUTORDERCOL")},
      {"pg_catalog.byteawithoutordercol[]", OG, P("BYTEAWITHOUTORDERCOL", "", "", "", 1)},
      {"pg_catalog.hll", OG, P("HLL")},
      {"pg_catalog.hll", OB, P("PG_CATALOG.HLL")},
      {"int4", KB, P("INTEGER")},
      {"varbit(5)", OG, P("BIT VARYING", "5")},
      {"geomcollection", OB, P("GEOMETRYCOLLECTION")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Show(effectiveParts(c.declaration, c.engine)), Show(c.want)) << c.declaration << " on " << c.engine;
}

TEST(TargetTypeParts, ModesAndUnits) {
  // A length without a unit gets one from engine and mode: bytes on openGauss in A mode,
  // characters in the other rows. A unit that is written out wins over the mode. Case and
  // surrounding spaces of the mode do not matter. MySQL mode on KingbaseES moves TIME and
  // TIMESTAMP to their SYS names.
  struct Case {
    std::string_view declaration;
    Engine engine;
    std::string_view mode;
    typeParts want;
  } cases[] = {
      {"varchar(20)", KB, "pg", P("VARCHAR", "20", "", "CHAR")},
      {"varchar(20)", OG, "PG", P("VARCHAR", "20", "", "CHAR")},
      {"varchar(20)", OB, "", P("VARCHAR", "20", "", "CHAR")},
      {"varchar(20)", OG, " a ", P("VARCHAR", "20", "", "BYTE")},
      {"char(2)", OG, "ORACLE", P("CHAR", "2", "", "BYTE")},
      {"varchar(20 char)", OG, "A", P("VARCHAR", "20", "", "CHAR")},
      {"text", OG, "A", P("TEXT")},
      {"time", KB, " MySQL ", P("SYS.TIME", "0")},
      {"timestamp(3)", KB, "mysql", P("SYS.TIMESTAMP", "3")},
      {"timestamp", KB, "mysql", P("SYS.TIMESTAMP", "0")},
      {"time with time zone", KB, "mysql", P("TIME", "6", "WITH TIME ZONE")},
      {"time", KB, "oracle", P("TIME", "0")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Show(targetTypeParts(c.declaration, c.engine, c.mode)), Show(c.want))
        << c.declaration << " on " << c.engine << " mode " << c.mode;

  domain::PlanConfig config;
  config.TargetEngine = std::string(domain::engineName(OG));
  config.TargetMode = "ora";
  // The overload for a plan takes engine and mode from the configuration, and "ora" counts as A
  // mode, hence bytes.
  EXPECT_EQ(targetTypeParts("varchar(5)", config).lengthUnit, "BYTE");
  EXPECT_TRUE(openGaussACompatibility(config));
  config.TargetEngine = std::string(domain::engineName(KB));
  // The mode is still "ora" here; A compatibility also needs openGauss as the target.
  EXPECT_FALSE(openGaussACompatibility(config));
}

TEST(Classify, KindsAndAttributes) {
  // Members after the kind have defaults, so a row spells out just what departs from them. Size
  // means bits for integers and floats, precision for decimals and times, and length for texts,
  // binaries and bits; -1 says that there is none.
  struct Case {
    std::string_view declaration;
    Engine engine;
    std::string_view kind;
    int64_t size = -1;
    bool isUnsigned = false;
    bool fixed = false;
    int64_t scale = 0;
  } cases[] = {
      {"int(11)", OB, "integer", 32},
      {"int(11) unsigned zerofill", OB, "integer", 32, true},
      {"tinyint", OB, "integer", 8},
      {"tinyint", KB, "integer", 8},
      {"tinyint", OG, "integer", 8, true},
      {"int16", KB, "integer", 128},
      {"int16", OG, "integer", 128},
      {"int16", OB, "unsupported"},
      {"int16[]", KB, "array"},
      {"numeric(10)", KB, "decimal", 10, false, false, 0},
      {"numeric", KB, "decimal", -1},
      {"numeric(12,4)", OB, "decimal", 12, false, false, 4},
      {"float", OB, "float", 32},
      {"float", KB, "float", 64},
      {"float(24)", OB, "float", 32},
      {"float(25)", OB, "float", 64},
      {"float(60)", OG, "float", 64},
      {"float(7,3)", OB, "float", 32, false, false, 3},
      {"double", OB, "float", 64},
      {"bool", OG, "boolean"},
      {"char(5)", OB, "text", 5, false, true},
      {"bpchar", KB, "text", -1, false, true},
      {"varchar(20)", KB, "text", 20},
      {"string", OB, "text", -1},
      {"binary(4)", OB, "binary", 4, false, true},
      {"bytea", OG, "binary"},
      {"bit", OG, "bit", 1, false, true},
      {"bit", KB, "bit", 1, false, true},
      {"pg_catalog.bit", KB, "bit", -1},
      {"bit(8)", OB, "bit", 8, false, true},
      {"bit varying(8)", KB, "bit", 8},
      {"date", OB, "date"},
      {"time(3)", OB, "time", 3},
      {"timetz(3)", KB, "time-zone", 3},
      {"timestamp", OG, "timestamp", 6},
      {"timestamp", KB, "timestamp", 0},
      {"timestamp", OB, "timestamp-zone", 0},
      {"datetime", OB, "timestamp", 0},
      {"timestamptz", OG, "timestamp-zone", 6},
      {"year", OB, "year"},
      {"uuid", KB, "uuid"},
      {"jsonb", OG, "json"},
      {"sys.json", KB, "json"},
      {"geometry", OB, "spatial"},
      {"geometry", KB, ""},
      {"geometry", OG, ""},
      {"point", OB, "spatial"},
      {"point", OG, "native-text"},
      {"enum('a','b')", OB, "unsupported", 0},  // a parameter that is not a number reads as 0
      {"set", KB, "native-text"},
      {"interval day to second", OG, "native-text"},
      {"interval day to second", OB, "unsupported"},
      {"interval", OB, "native-text"},
      {"inet", OB, "native-text"},
      {"hash16", OG, "native-text"},
      {"hash16", KB, "kingbase-native"},
      {"\"char\"", OG, "pg-char"},
      {"pg_catalog.\"char\"[]", KB, "pg-char-array"},
      {"\"char\"", OB, "unsupported"},
      {"\"char\"(2)", KB, "unsupported"},
      {"regrole", KB, "pg-catalog-reference"},
      {"regrole", OG, "unsupported"},
      {"regrole", OB, "unsupported"},
      {"pg_catalog.regclass[]", OG, "pg-catalog-reference"},
      {"pg_catalog.byteawithoutordercol", OG, "pg-protected-empty"},
      {"pg_catalog.byteawithoutordercol[]", OG, "array"},
      {"pg_catalog.sparsevec(10)", OG, "pg-sparse-vector"},
      {"pg_catalog.sparsevec(0)", OG, "unsupported", 0},
      {"mediumint", KB, "integer", 24},
      {"uint8", KB, "integer", 64, true},
      {"tinyblob", KB, "binary", 255},
      {"blob", KB, "binary", -1},
      {"year", KB, "kingbase-native"},
      {"tinytext(10)", KB, "text", 10},
      // Native rows of KingbaseES: integers and binaries keep their own kinds.
      {"int1", KB, "integer", 8},
      {"int3", KB, "integer", 24},
      {"middleint", KB, "integer", 24},
      {"tinyint_unsigned", KB, "integer", 8, true},
      {"uint4", KB, "integer", 32, true},
      {"mediumblob", KB, "binary", 16777215},
      {"longblob", KB, "binary", -1},
      {"datetime", KB, "kingbase-native"},
      {"longtext", KB, "kingbase-native"},
      {"string", KB, "kingbase-native"},
      {"name", KB, "kingbase-native"},
      {"uint4[]", KB, "array"},
      {"nchar(3)", OG, "text", 3, false, true},
      {"time with local time zone", OB, "time-zone", 0},
      {"timestamp with local time zone", KB, "timestamp-zone", 6},
      {"sys.timestamp", KB, "timestamp-zone", 0},
      {"smalldatetime", OG, "timestamp"},  // no default precision
      {"pg_catalog.hll", OG, "native-text"},
      {"roaringbitmap", OB, "ocean-bitmap"},
      {"xyz", OB, "unsupported"},
  };
  for (const auto& c : cases) {
    fieldType f = classify(c.declaration, c.engine);
    std::string what = std::string(c.declaration) + " on " + std::string(domain::engineName(c.engine));
    EXPECT_EQ(kindName(f.kind), c.kind) << what;
    EXPECT_EQ(f.size, c.size) << what;
    EXPECT_EQ(f.isUnsigned, c.isUnsigned) << what;
    EXPECT_EQ(f.fixed, c.fixed) << what;
    EXPECT_EQ(f.scale, c.scale) << what;
    EXPECT_EQ(f.engine, c.engine) << what;
  }
}

TEST(Classify, RewrittenNamesAndFlags) {
  auto ref = classify("pg_catalog.regclass[]", OG);
  EXPECT_EQ(Show(ref.parts), "PG_CATALOG.REGCLASS /  /  /  / 1");
  EXPECT_EQ(classify("regrole", KB).parts.name, "PG_CATALOG.REGROLE");
  // The native flag is independent of the kind: MEDIUMINT on KingbaseES is an ordinary integer and
  // still flagged. TINYTEXT with a length is not flagged, in line with the native table, which
  // knows the name but does not support it with parameters. An array carries the flag of its
  // element.
  EXPECT_TRUE(classify("mediumint", KB).kingbaseNative);
  EXPECT_FALSE(classify("mediumint", OB).kingbaseNative);
  EXPECT_FALSE(classify("tinytext(10)", KB).kingbaseNative);
  EXPECT_TRUE(classify("uint4[]", KB).kingbaseNative);
  // The quoted BIT reaches the name table only as parts: a bit on openGauss alone.
  EXPECT_EQ(classifyParts(P("\"BIT\""), OG).kind, fieldKind::bit);
  EXPECT_EQ(classifyParts(P("\"BIT\""), KB).kind, fieldKind::unsupported);
  // Time in MySQL mode on KingbaseES; time with time zone stays as it is.
  auto t = classifyTarget("time", KB, "mysql");
  EXPECT_EQ(t.kind, fieldKind::time);
  EXPECT_EQ(Show(t.parts), "SYS.TIME / 0 /  /  / 0");
  EXPECT_EQ(classifyTarget("timestamp(3)", KB, "mysql").kind, fieldKind::timestampZone);
  EXPECT_EQ(classifyTarget("time with time zone", KB, "mysql").kind, fieldKind::timeZone);
}

TEST(Classify, CacheSharesOneFieldAcrossThreads) {
  // Each thread writes its own slot, so the vector needs no lock and the cache is what the threads
  // contend for.
  std::vector<std::shared_ptr<const fieldType>> seen(8);
  std::vector<std::jthread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 1000; ++k) seen[i] = cachedTargetField("varchar(20)", OG, "A");
    });
  // Destroying a jthread joins it, so after this line the slots are final. Reading them earlier
  // would race with the writers.
  threads.clear();
  for (const auto& f : seen) {
    // This compares pointers, not contents: the slots must hold one and the same object.
    ASSERT_EQ(f, seen[0]);
    EXPECT_EQ(f->parts.lengthUnit, "BYTE");
  }
  // The mode takes part in the lookup. If it did not, PG mode would get the field counted in
  // bytes.
  EXPECT_NE(cachedTargetField("varchar(20)", OG, "PG"), seen[0]);
  EXPECT_EQ(cachedTargetField("varchar(20)", OG, "PG")->parts.lengthUnit, "CHAR");
}

TEST(Helpers, QuotingAndPredicates) {
  // The engine picks the quote character, and that character is doubled inside the name. The other
  // kind of quote passes unchanged, as the third line shows.
  EXPECT_EQ(quoteIdentifier("a`b", OB), "`a``b`");
  EXPECT_EQ(quoteIdentifier("a\"b", KB), "\"a\"\"b\"");
  EXPECT_EQ(quoteIdentifier("a`b", OG), "\"a`b\"");
  EXPECT_EQ(canonicalTypeName("PG_CATALOG.TIMESTAMPTZ"), "TIMESTAMPTZ");
  EXPECT_EQ(canonicalTypeName("CHARACTER VARYING"), "VARCHAR");
  EXPECT_EQ(canonicalTypeName("WHATEVER"), "WHATEVER");
  EXPECT_EQ(integerBits("MEDIUMINT"), 24);
  // Here 0 means that the name has no width in this lookup, even though classify gives INT16 128
  // bits on KingbaseES and openGauss.
  EXPECT_EQ(integerBits("INT16"), 0);
  EXPECT_TRUE(pgIntervalName("INTERVAL HOUR TO SECOND"));
  EXPECT_FALSE(pgIntervalName("INTERVAL DAY(3)"));
  EXPECT_TRUE(openGaussNativeText("DB4AI.SNAPSHOT_NAME"));
  EXPECT_TRUE(openGaussNativeText("UNDEFINED"));
  EXPECT_EQ(kingbaseBinaryName("PG_CATALOG.\"VARBINARY\""), "VARBINARY");
  EXPECT_EQ(pgCatalogPortableName("PG_CATALOG.\"TDIGESTDATA\""), "\"TDIGESTDATA\"");
  // Walks the kinds by number, so the enumerators must have no gaps and unsupported must stay the
  // last one; a kind added behind it would go untested. Two kinds with the same name would fail
  // here.
  for (int k = 0; k <= static_cast<int>(fieldKind::unsupported); ++k) {
    auto kind = static_cast<fieldKind>(k);
    EXPECT_EQ(kindFromName(kindName(kind)), kind);
  }
}

TEST(KingbaseNativeTable, Lookup) {
  // A lookup answers two questions: known says that the name has a row, supported that the row
  // also accepts these parameters and dimensions. DATETIME takes "6" but not "6,2,1", and UINT4 is
  // refused with seven dimensions. The assertion on supported comes before the row is read through
  // its pointer.
  auto uint4 = kingbaseNativeType(P("UINT4"));
  ASSERT_TRUE(uint4.supported);
  EXPECT_EQ(uint4.row->oceanSQL, "INT UNSIGNED");
  EXPECT_TRUE(kingbaseNativeType(P("DATETIME", "6")).supported);
  EXPECT_FALSE(kingbaseNativeType(P("DATETIME", "6,2,1")).supported);
  auto text = kingbaseNativeType(P("TINYTEXT", "10"));
  EXPECT_TRUE(text.known);
  EXPECT_FALSE(text.supported);
  EXPECT_FALSE(kingbaseNativeType(P("UINT4", "", "", "", 7)).supported);
  EXPECT_FALSE(kingbaseNativeType(P("VARCHAR")).known);
}

}  // namespace
}  // namespace zarn::transfer
