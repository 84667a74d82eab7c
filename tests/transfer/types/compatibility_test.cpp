/*
 * Checks which pairs of column types compatibleFields accepts as source and target. classify turns
 * a declaration and its engine into a field. For enums and domains pgDependencyField then combines
 * that field with the type's definition, and the two finished fields are compared. The source is
 * passed first, and the answer can change when the sides are swapped. portablePGArray is checked
 * on its own, by element name and engines.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "domain/records.h"
#include "transfer/engine_text.h"
#include "transfer/types/pg_type_dependencies.h"
#include "transfer/types/value_compatibility.h"

namespace zarn::transfer {
namespace {

constexpr Engine OB = Engine::OceanBase, KB = Engine::KingbaseES, OG = Engine::openGauss;

// Arrays are held to stricter rules than single values. numeric(10,2) may go into bigint and
// varchar(200) into varchar(10), but bigint[] is refused for integer[], and varchar(10)[] even for
// varchar(20)[]. Several pairs appear in both directions because they pass one way only, such as
// tsquery from openGauss to KingbaseES. A loosened rule should therefore be tried with the sides
// swapped as well.
TEST(CompatibleFields, DeclarationPairs) {
  struct Case {
    std::string_view source;
    // The engine is part of a type's meaning. An OceanBase timestamp is a point in time, so it
    // matches timestamp with time zone on openGauss, but neither timestamp there nor OceanBase's
    // own datetime.
    Engine sourceEngine;
    std::string_view target;
    Engine targetEngine;
    bool want;
  } cases[] = {
      // Kinds: integer and decimal cross, nothing else does.
      {"integer", OG, "numeric(10,2)", OG, true},
      {"numeric(10,2)", KB, "bigint", KB, true},
      {"integer", OG, "real", OG, false},
      // Sizes and precisions are not compared.
      {"decimal(12,4)", OB, "decimal(5,2)", OB, true},
      {"varchar(200)", KB, "varchar(10)", OG, true},
      {"time(6)", OG, "time(0)", OG, true},
      {"datetime(6)", OB, "datetime(0)", OB, true},
      {"timestamp", OG, "timestamp with time zone", OG, false},
      {"timestamp", OB, "datetime", OB, false},
      {"timestamp", OB, "timestamp", OG, false},
      {"timestamp", OB, "timestamp with time zone", OG, true},
      // JSON between KingbaseES columns with a plain JSON name.
      {"jsonb", KB, "jsonb", KB, true},
      {"json", KB, "jsonb", KB, false},
      {"pg_catalog.json", KB, "json", KB, false},
      {"json", OG, "json", KB, true},
      // Shared native text.
      {"name", OG, "name", KB, true},
      {"name(10)", OG, "name(10)", KB, false},
      // KingbaseES native types.
      {"uint8", KB, "bigint unsigned", OB, true},
      {"uint8", KB, "bigint(20) unsigned", OB, true},
      {"uint8", KB, "bigint unsigned zerofill", OB, false},
      {"uint8", KB, "bigint", OG, false},
      {"blob", KB, "bytea", OG, true},
      {"blob", KB, "longblob", OB, true},
      {"blob", KB, "bytea", KB, true},
      {"tinyblob", KB, "bytea", KB, false},
      {"tinyblob", KB, "tinyblob", OB, true},
      {"year", KB, "year", OB, false},
      {"uint4[]", KB, "uint4[]", KB, true},
      {"uint4[]", KB, "bigint[]", KB, false},
      // Native text between the PG-family engines.
      {"line", KB, "line", OG, false},
      {"line", OG, "line", KB, false},
      {"macaddr8", OG, "macaddr8", KB, false},
      {"macaddr8", KB, "macaddr8", OG, false},
      {"tsquery", OG, "tsquery", KB, true},
      {"tsquery", KB, "tsquery", OG, false},
      {"inet", KB, "inet", OG, true},
      {"inet", OB, "inet", OG, false},
      // Arrays.
      {"line[]", OG, "line[]", KB, true},
      {"line[]", KB, "line[]", OG, false},
      {"tsquery[]", OG, "tsquery[]", KB, true},
      {"tsquery[]", KB, "tsquery[]", OG, false},
      {"integer[]", OG, "bigint[]", OG, true},
      {"bigint[]", OG, "integer[]", OG, false},
      {"tinyint[]", OG, "smallint[]", OG, true},
      {"smallint[]", OG, "tinyint[]", OG, false},
      {"integer[]", OG, "integer[][]", OG, false},
      {"tinyint[]", OG, "tinyint[]", KB, false},
      {"varchar(10)[]", KB, "varchar(20)[]", KB, false},
      {"varchar(10)[]", KB, "varchar(10)[]", KB, true},
      {"raw[]", OG, "bytea[]", KB, true},
      {"bytea[]", KB, "varbinary[]", KB, true},
      {"bytea[]", KB, "raw[]", OG, true},
      {"json[]", OG, "pg_catalog.json[]", KB, true},
      {"json[]", OG, "json[]", KB, false},
      {"sys.json[]", KB, "json[]", OG, true},
      {"clob[]", OG, "text[]", KB, true},
      {"clob[]", KB, "text[]", OG, true},
      {"clob[]", KB, "text[]", KB, false},
      {"sys.timestamp[]", KB, "timestamptz[]", OG, true},
      {"smalldatetime[]", OG, "timestamp[]", KB, true},
      {"uuid[]", KB, "uuid[]", OG, true},
      {"xml[]", KB, "xml[]", OG, false},
      {"integer[]", OB, "integer[]", OG, false},
      // Spatial, references, "char", protected values.
      {"point", OB, "geometry", OB, true},
      {"geometry", OB, "point", OB, false},
      {"geometry", KB, "geometry", OG, true},
      {"regclass", OG, "regclass", OG, true},
      {"regclass", KB, "regclass", OG, false},
      {"\"char\"[]", KB, "\"char\"[]", OG, true},
      {"\"char\"[]", KB, "\"char\"[][]", OG, false},
      {"pg_catalog.byteawithoutordercol", OG, "pg_catalog.byteawithoutordercol", KB, true},
      {"pg_catalog.byteawithoutordercol", OG, "pg_catalog.byteawithoutorderwithequalcol", OG, false},
      {"xyz", OG, "xyz", OG, false},
  };
  for (const auto& c : cases) {
    // Each side is classified with its own engine; using one engine for both would lose the
    // differences that pairs such as timestamp rely on.
    auto s = classify(c.source, c.sourceEngine);
    auto t = classify(c.target, c.targetEngine);
    EXPECT_EQ(compatibleFields(s, t), c.want) << c.sourceEngine << " " << c.source << " -> " << c.targetEngine << " "
                                              << c.target;
  }
}

// The record is handed out as const because fields share it. A test that needs a variant, such as
// the array form, copies the record and changes the copy before passing it on.
std::shared_ptr<const domain::PGTypeDependency> Enum(std::string name, std::vector<std::string> labels) {
  auto d = std::make_shared<domain::PGTypeDependency>();
  d->Namespace = "public";
  d->Name = std::move(name);
  d->Kind = "enum";
  d->Labels = std::move(labels);
  return d;
}

std::shared_ptr<const domain::PGTypeDependency> Domain(std::string base) {
  auto d = std::make_shared<domain::PGTypeDependency>();
  d->Namespace = "public";
  // Has to run before base is moved into PlainBase below, since the content of a moved-from string
  // is unspecified.
  d->Name = "d_" + base;
  d->Kind = "domain";
  d->PlainBase = std::move(base);
  return d;
}

// Enums match by their labels in sequence, not by name: mood and feeling agree on sad, ok, while a
// second mood with ok, sad is refused. Domains likewise match through their base type, whatever
// the domains are called.
TEST(CompatiblePGDependency, EnumsAndDomains) {
  auto mood = pgDependencyField(Enum("mood", {"sad", "ok"}), classify("mood", KB), KB, "");
  auto feeling = pgDependencyField(Enum("feeling", {"sad", "ok"}), classify("feeling", OG), OG, "A");
  auto reordered = pgDependencyField(Enum("mood", {"ok", "sad"}), classify("mood", KB), KB, "");
  EXPECT_EQ(mood.kind, fieldKind::pgEnum);
  EXPECT_TRUE(compatibleFields(mood, feeling));
  EXPECT_FALSE(compatibleFields(mood, reordered));

  auto arrayEnum = std::make_shared<domain::PGTypeDependency>(*Enum("mood", {"sad", "ok"}));
  arrayEnum->Array = true;
  auto moods = pgDependencyField(arrayEnum, classify("mood[]", KB), KB, "");
  EXPECT_EQ(moods.kind, fieldKind::unsupported);
  // An unsupported field is refused even against itself, so two identical declarations are no
  // guarantee of a match.
  EXPECT_FALSE(compatibleFields(moods, moods));

  // A domain takes its kind and size from PlainBase. integer and int4 name the same 32-bit type,
  // so the two domains match across engines and under different names.
  auto intDomain = pgDependencyField(Domain("integer"), classify("d_integer", KB), KB, "");
  auto intDomain2 = pgDependencyField(Domain("int4"), classify("other", OG), OG, "");
  EXPECT_EQ(intDomain.kind, fieldKind::integer);
  EXPECT_EQ(intDomain.size, 32);
  EXPECT_TRUE(compatibleFields(intDomain, intDomain2));
  // The dependency on one side only.
  EXPECT_FALSE(compatibleFields(intDomain, classify("integer", KB)));
  // Having a plain base is not enough: a domain over text stays unsupported, unlike the one over
  // integer.
  auto textDomain = pgDependencyField(Domain("text"), classify("d_text", KB), KB, "");
  EXPECT_EQ(textDomain.kind, fieldKind::unsupported);
  EXPECT_FALSE(compatibleFields(textDomain, textDomain));
}

TEST(CompatibleFields, OceanChoices) {
  // Fills in the kind, name and choices by hand after classify. The members can thus vary while
  // the declaration text stays set('a','b'), and a refusal must come from the choices themselves.
  auto choice = [](std::vector<std::string> members, std::string collation) {
    fieldType f = classify("set('a','b')", OB);
    f.kind = fieldKind::oceanChoice;
    f.parts.name = "SET";
    auto c = std::make_shared<domain::OceanChoiceType>();
    c->Members = std::move(members);
    c->Charset = "utf8mb4";
    c->Collation = std::move(collation);
    f.oceanChoices = c;
    return f;
  };
  // In a SET the position gives a member its number: with a, b the value a is 1 and b is 2, and
  // with b, a they swap. Order therefore counts, and so does the collation, which decides which
  // texts are equal.
  auto ab = choice({"a", "b"}, "utf8mb4_bin");
  EXPECT_TRUE(compatibleFields(ab, choice({"a", "b"}, "utf8mb4_bin")));
  EXPECT_FALSE(compatibleFields(ab, choice({"b", "a"}, "utf8mb4_bin")));
  EXPECT_FALSE(compatibleFields(ab, choice({"a", "b"}, "utf8mb4_general_ci")));
  fieldType missing = ab;
  // Without the choices record there is nothing to compare, and the pair is refused instead of
  // being taken as equal.
  missing.oceanChoices = nullptr;
  EXPECT_FALSE(compatibleFields(ab, missing));
}

// Takes the element name in capitals and without brackets, then the source and target engines. The
// spelling counts, schema included: plain JSON is refused from KingbaseES to openGauss, while the
// pairs above accept sys.json[] in that same direction.
TEST(PortablePGArray, Elements) {
  EXPECT_TRUE(portablePGArray("INTERVAL DAY TO SECOND", KB, OG));
  EXPECT_TRUE(portablePGArray("BYTEAWITHOUTORDERCOL", OG, KB));
  EXPECT_FALSE(portablePGArray("\"TDIGESTDATA\"", OG, KB));
  EXPECT_FALSE(portablePGArray("PG_CATALOG.VARRAY", KB, OG));
  EXPECT_TRUE(portablePGArray("GTSVECTOR", KB, OG));
  EXPECT_FALSE(portablePGArray("JSON", KB, OG));
  EXPECT_FALSE(portablePGArray("MONEY", OG, KB));
}

}  // namespace
}  // namespace zarn::transfer
