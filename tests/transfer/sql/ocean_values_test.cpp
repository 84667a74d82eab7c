// OceanBase ENUM/SET member records, collection declarations and values, openGauss
// dense vectors and bitmaps.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "domain/records.h"
#include "transfer/types/ocean_choice.h"
#include "transfer/types/ocean_collection.h"
#include "transfer/sql/plan_sql.h"
#include "transfer/types/value.h"
#include "transfer/types/value_compatibility.h"

namespace zarn::transfer {
namespace {

using namespace std::string_literals;
using domain::OceanChoiceType;
using domain::WireValue;

constexpr Engine OB = Engine::OceanBase;
constexpr Engine OG = Engine::openGauss;

// The default character set and collation are an accepted pair, so a case that passes members
// alone is judged on its members.
OceanChoiceType Choices(std::vector<std::string> members, std::string charset = "utf8mb4",
                        std::string collation = "utf8mb4_bin") {
  return OceanChoiceType{std::move(members), std::move(charset), std::move(collation)};
}

// The field dataColumns gives an OceanBase column.
fieldType OceanField(std::string type, std::optional<OceanChoiceType> choices = std::nullopt, bool text = false,
                     bool exactFloat = false) {
  // The field is built through dataColumns instead of by hand, so the tests also cover how a
  // column's member record and its two collection flags reach the field.
  domain::Column c;
  c.Name = "v";
  c.Type = std::move(type);
  c.OceanChoices = std::move(choices);
  // This flag later decides whether backslash escapes are read inside collection strings; the next
  // one states that FLOAT values were read exactly.
  c.OceanCollectionText = text;
  c.OceanCollectionFloat = exactFloat;
  return dataColumns({c}, OB, "").at("v");
}

// The value key, or "refused".
std::string Key(const fieldType& f, std::string_view text) {
  // Accepted keys start with a prefix such as "enum:" or "ob:", so none of them can be mistaken
  // for the word "refused".
  auto r = valueFor(WireValue::Text(std::string(text)), f);
  return r.ok ? r.key : "refused";
}

// ---------------------------------------------------------------------------
// ENUM and SET

TEST(OceanChoice, Kind) {
  // The kind is found without regard to case, but the word must start the text and be followed by
  // a bracket or by nothing. A leading space, a space before the bracket or a longer word such as
  // "setof" gives an empty kind.
  struct {
    std::string_view decl, want;
  } cases[] = {
      {"enum('a','b')", "ENUM"}, {"ENUM", "ENUM"},     {"set('a')", "SET"},   {"Set", "SET"},
      {" enum('a')", ""},        {"enum ('a')", ""},   {"enumx('a')", ""},    {"varchar(3)", ""},
      {"", ""},                  {"setof('a')", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(oceanChoiceKind(c.decl), c.want) << c.decl;
}

// A record counts only if the kind, members, character set and collation all pass. The table
// changes one of them at a time, so a failing row points to one rule.
TEST(OceanChoice, TrustedRecords) {
  std::vector<std::string> many(65535);
  // The members are distinct numbers, so the refusal cannot come from duplicates. Their digits
  // alone come to more than 300,000 bytes, far past the byte total.
  for (size_t i = 0; i < many.size(); ++i) many[i] = std::to_string(i);
  std::vector<std::string> tooMany = many;
  // One more than 65,535 members. The extra member "x" differs from the numbers, which keeps this
  // row free of duplicates too.
  tooMany.push_back("x");
  // 2 + 65534 bytes reach the running limit of 65,536 exactly; one byte more passes it.
  std::vector<std::string> longest{std::string(65534, 'a')};
  std::vector<std::string> tooLong{std::string(65535, 'a')};
  // Each member costs its length plus two: 2 x (32766 + 2) is exactly 65,536, and the extra byte
  // in the next record makes 65,537.
  std::vector<std::string> twoAtLimit{std::string(32766, 'a'), std::string(32766, 'b')};
  std::vector<std::string> twoPastLimit{std::string(32766, 'a'), std::string(32767, 'b')};
  // One letter and 63 underscores make 64 characters, the longest collation name accepted; the
  // table adds an "x" to go past it.
  std::string collation64 = "u" + std::string(63, '_');

  // Commas are allowed in an ENUM member but not in a SET member, because a SET value joins its
  // members with commas. Members are compared by exact bytes, so "a" and "A" are distinct.
  // Character set and collation must be in lower case.
  struct {
    const char* what;
    std::string_view kind;
    std::optional<OceanChoiceType> record;
    bool want;
  } cases[] = {
      {"plain ENUM", "ENUM", Choices({"a", "b"}), true},
      {"plain SET", "SET", Choices({"a", "b", "c"}), true},
      {"empty member", "ENUM", Choices({"", "a"}), true},
      {"empty member of a SET", "SET", Choices({"", "a"}), true},
      {"no kind", "", Choices({"a"}), false},
      {"no record", "ENUM", std::nullopt, false},
      {"no members", "ENUM", Choices({}), false},
      {"members never set", "ENUM", OceanChoiceType{std::nullopt, "utf8mb4", "utf8mb4_bin"}, false},
      {"65,535 members run past the byte total", "ENUM", Choices(many), false},
      {"65,536 members", "ENUM", Choices(tooMany), false},
      {"one member at the byte limit", "ENUM", Choices(longest), true},
      {"one member past the byte limit", "ENUM", Choices(tooLong), false},
      {"two members at the byte limit", "SET", Choices(twoAtLimit), true},
      {"two members past the byte limit", "SET", Choices(twoPastLimit), false},
      {"utf8", "ENUM", Choices({"a"}, "utf8", "utf8_general_ci"), true},
      {"utf8mb3", "ENUM", Choices({"a"}, "utf8mb3", "utf8mb3_bin"), true},
      {"ascii", "ENUM", Choices({"a"}, "ascii", "ascii_bin"), true},
      {"latin1", "ENUM", Choices({"a"}, "latin1", "latin1_swedish_ci"), false},
      {"charset in upper case", "ENUM", Choices({"a"}, "UTF8MB4"), false},
      {"collation in upper case", "ENUM", Choices({"a"}, "utf8mb4", "UTF8MB4_BIN"), false},
      {"collation of 64 characters", "ENUM", Choices({"a"}, "utf8mb4", collation64), true},
      {"collation of 65 characters", "ENUM", Choices({"a"}, "utf8mb4", collation64 + "x"), false},
      {"collation beginning with a digit", "ENUM", Choices({"a"}, "utf8mb4", "8bin"), false},
      {"collation with a quote", "ENUM", Choices({"a"}, "utf8mb4", "bin'x"), false},
      {"empty collation", "ENUM", Choices({"a"}, "utf8mb4", ""), false},
      {"two equal members", "ENUM", Choices({"a", "b", "a"}), false},
      {"members equal but for case", "ENUM", Choices({"a", "A"}), true},
      {"ENUM member with a comma", "ENUM", Choices({"a,b"}), true},
      {"SET member with a comma", "SET", Choices({"a,b"}), false},
      {"member with a NUL", "ENUM", Choices({"a\0b"s}), false},
      {"member of invalid UTF-8", "ENUM", Choices({"\xff"}), false},
      {"multibyte member", "SET", Choices({"红", "绿"}), true},
  };
  // A missing record is passed as a null pointer, which must give false and not be read.
  for (const auto& c : cases)
    EXPECT_EQ(validOceanChoice(c.kind, c.record ? &*c.record : nullptr), c.want) << c.what;
}

TEST(OceanChoice, TypeSQL) {
  auto ab = Choices({"a", "b"});
  // Members are written as hexadecimal literals of their bytes, so quotes need no escaping: "it's"
  // becomes X'69742773' and the three bytes of 红 become X'e7baa2'. An empty member is X''.
  EXPECT_EQ(oceanChoiceSQL("ENUM", &ab), "ENUM(X'61', X'62') CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
  auto odd = Choices({"", "it's", "红"}, "utf8", "utf8_general_ci");
  EXPECT_EQ(oceanChoiceSQL("SET", &odd), "SET(X'', X'69742773', X'e7baa2') CHARACTER SET utf8 COLLATE utf8_general_ci");
  auto dup = Choices({"a", "a"});
  // A record that fails validation yields no SQL at all, just like a null one, instead of a type
  // with part of the members.
  EXPECT_EQ(oceanChoiceSQL("ENUM", &dup), std::nullopt);
  EXPECT_EQ(oceanChoiceSQL("ENUM", nullptr), std::nullopt);

  // The column rendering takes it instead of the declared member list.
  domain::Column c;
  c.Name = "color";
  c.Type = "enum('x','y')";
  c.Nullable = true;
  // The record says a, b while the declaration says x, y, so finding the hexadecimal a and b
  // proves which of the two was used.
  c.OceanChoices = ab;
  auto sql = columnSQL(OB, c);
  ASSERT_TRUE(sql) << sql.error().message();
  EXPECT_NE(sql->find("ENUM(X'61', X'62') CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"), std::string::npos) << *sql;
  // Without the record the rendering fails; it does not fall back on the member list in the
  // declaration.
  c.OceanChoices.reset();
  EXPECT_FALSE(columnSQL(OB, c));
}

// ENUM takes one whole member, matched exactly. SET takes members in declaration order, without
// repeats, blanks or empty parts: "a,c" passes and "c,a" does not. The empty text is the SET with
// no members, which is why a SET that has an empty member refuses even plain "a": the two could
// not be told apart.
TEST(OceanChoice, Values) {
  struct {
    const char* what;
    fieldType field;
    std::vector<std::pair<std::string, std::string>> values;  // text, key or "refused"
  } cases[] = {
      {"ENUM a, b",
       OceanField("enum('a','b')", Choices({"a", "b"})),
       {{"a", "enum:a"}, {"b", "enum:b"}, {"c", "refused"}, {"", "refused"}, {"A", "refused"}, {"a,b", "refused"},
        {" a", "refused"}}},
      {"ENUM with an empty member refuses the empty text",
       OceanField("ENUM('','a')", Choices({"", "a"})),
       {{"", "refused"}, {"a", "enum:a"}}},
      {"ENUM member with a comma", OceanField("enum('a,b')", Choices({"a,b"})), {{"a,b", "enum:a,b"}}},
      {"SET a, b, c",
       OceanField("set('a','b','c')", Choices({"a", "b", "c"})),
       {{"", "set:"},
        {"a", "set:a"},
        {"a,c", "set:a,c"},
        {"a,b,c", "set:a,b,c"},
        {"c,a", "refused"},
        {"a,a", "refused"},
        {"a,,c", "refused"},
        {"a,d", "refused"},
        {"a,", "refused"},
        {",a", "refused"},
        {",", "refused"},
        {"a, c", "refused"}}},
      {"SET with an empty member refuses everything",
       OceanField("set('','a')", Choices({"", "a"})),
       {{"", "refused"}, {"a", "refused"}}},
      {"untrusted record keeps the declared kind", OceanField("enum('a','b')", Choices({"a", "a"})), {{"a", "refused"}}},
      {"no record", OceanField("set('a')"), {{"a", "refused"}}},
  };
  for (const auto& c : cases)
    for (const auto& [text, want] : c.values) EXPECT_EQ(Key(c.field, text), want) << c.what << ": " << text;

  // The kind is normalised to upper case in the parts, and the bound value is the bare text
  // without the "set:" prefix of the key.
  auto f = OceanField("set('a','b')", Choices({"a", "b"}));
  EXPECT_EQ(f.kind, fieldKind::oceanChoice);
  EXPECT_EQ(f.parts.name, "SET");
  auto empty = valueFor(WireValue::Text(""), f);
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.bound, boundValue(std::string()));
  auto e = OceanField("enum('a','b')", Choices({"a", "a"}));
  // A record with duplicate members turns the whole field unsupported, so its values are refused
  // before they are compared with any member.
  EXPECT_EQ(e.kind, fieldKind::unsupported);
  // Only OceanBase columns read member records.
  domain::Column pg;
  pg.Name = "v";
  pg.Type = "enum";
  // The record itself is acceptable, so the engine is what keeps this column from becoming a
  // choice field.
  pg.OceanChoices = Choices({"a"});
  EXPECT_NE(dataColumns({pg}, OG, "A").at("v").kind, fieldKind::oceanChoice);
}

// ---------------------------------------------------------------------------
// Collection declarations

std::string Nested(int levels, std::string inner) {
  // Wraps from the inside out: two levels around INT give ARRAY(ARRAY(INT)), and zero levels
  // return the inner text unchanged.
  for (int i = 0; i < levels; ++i) inner = "ARRAY(" + inner + ")";
  return inner;
}

TEST(OceanCollection, Declarations) {
  // Dimensions run from 1 to 16000 without sign or leading zero, and a VARCHAR element needs a
  // length of at most 65535. Arrays nest six deep; a MAP uses up one of these levels, so its value
  // may hold five. Vectors and maps cannot be nested, and a map key must be a scalar. Parsing also
  // normalises, turning INTEGER into INT and removing spaces.
  struct {
    std::string decl;
    std::optional<std::string> want;  // the canonical declaration; none when it does not parse
  } cases[] = {
      {"VECTOR(3)", "VECTOR(3)"},
      {"vector(16000)", "VECTOR(16000)"},
      {" Vector ( 3 ) ", "VECTOR(3)"},
      {"VECTOR(16001)", std::nullopt},
      {"VECTOR(0)", std::nullopt},
      {"VECTOR(016)", std::nullopt},
      {"VECTOR(+3)", std::nullopt},
      {"VECTOR", std::nullopt},
      {"VECTOR(3", std::nullopt},
      {"SPARSEVECTOR", "SPARSEVECTOR"},
      {"sparsevector", "SPARSEVECTOR"},
      {"SPARSEVECTOR(3)", std::nullopt},
      {"ARRAY(INT)", "ARRAY(INT)"},
      {"array(integer unsigned)", "ARRAY(INT UNSIGNED)"},
      {"ARRAY( float )", "ARRAY(FLOAT)"},
      {"ARRAY(DOUBLE UNSIGNED)", "ARRAY(DOUBLE UNSIGNED)"},
      {"ARRAY(TINYINT)", "ARRAY(TINYINT)"},
      {"ARRAY(SMALLINT)", "ARRAY(SMALLINT)"},
      {"ARRAY(BIGINT)", "ARRAY(BIGINT)"},
      {"ARRAY(MEDIUMINT)", std::nullopt},
      {"ARRAY(DECIMAL)", std::nullopt},
      {"ARRAY(INT ZEROFILL)", std::nullopt},
      {"ARRAY(INT UNSIGNED ZEROFILL)", std::nullopt},
      {"ARRAY(INT(11))", std::nullopt},
      {"ARRAY(VARCHAR(10))", "ARRAY(VARCHAR(10))"},
      {"ARRAY(VARCHAR(65535))", "ARRAY(VARCHAR(65535))"},
      {"ARRAY(VARCHAR(65536))", std::nullopt},
      {"ARRAY(VARCHAR)", std::nullopt},
      {"ARRAY(VECTOR(3))", std::nullopt},
      {"ARRAY(SPARSEVECTOR)", std::nullopt},
      {"ARRAY(MAP(INT,INT))", std::nullopt},
      {"ARRAY()", std::nullopt},
      {"ARRAY", std::nullopt},
      {"ARRAY(INT) ", "ARRAY(INT)"},
      {"ARRAY(INT)x", std::nullopt},
      {Nested(6, "INT"), Nested(6, "INT")},
      {Nested(7, "INT"), std::nullopt},
      {"MAP(INT,INT)", "MAP(INT,INT)"},
      {"map(varchar(10), array(int))", "MAP(VARCHAR(10),ARRAY(INT))"},
      {"MAP(VARCHAR(10),ARRAY(INT))", "MAP(VARCHAR(10),ARRAY(INT))"},
      {"MAP(BIGINT UNSIGNED,VARCHAR(5))", "MAP(BIGINT UNSIGNED,VARCHAR(5))"},
      {"MAP(INT," + Nested(5, "INT") + ")", "MAP(INT," + Nested(5, "INT") + ")"},
      {"MAP(INT," + Nested(6, "INT") + ")", std::nullopt},
      {"MAP(ARRAY(INT),INT)", std::nullopt},
      {"MAP(INT,MAP(INT,INT))", std::nullopt},
      {"MAP(INT,VECTOR(3))", std::nullopt},
      {"MAP(INT)", std::nullopt},
      {"MAP", std::nullopt},
      {"INT", std::nullopt},
      {"VARCHAR(10)", std::nullopt},
      {"ENUM('a')", std::nullopt},
  };
  for (const auto& c : cases) {
    auto tree = parseOceanCollection(c.decl);
    if (!c.want) {
      // The message reads the tree, but gtest evaluates it only when the expectation fails, which
      // is when the tree is not null.
      EXPECT_EQ(tree, nullptr) << c.decl << " gave " << tree->declaration();
      continue;
    }
    ASSERT_NE(tree, nullptr) << c.decl;
    EXPECT_EQ(tree->declaration(), *c.want) << c.decl;
    // The canonical text parses to itself.
    auto again = parseOceanCollection(*c.want);
    ASSERT_NE(again, nullptr) << *c.want;
    EXPECT_EQ(again->declaration(), *c.want);
  }

  // The size field holds the dimension for a vector and the length for a VARCHAR, as the map key
  // below shows.
  auto v = parseOceanCollection("VECTOR(3)");
  EXPECT_EQ(v->size, 3);
  auto m = parseOceanCollection("MAP(VARCHAR(10),INT UNSIGNED)");
  // Both children are asserted before they are read; a null one would otherwise crash the lines
  // after it.
  ASSERT_TRUE(m->key && m->element);
  EXPECT_EQ(m->key->name, "VARCHAR");
  EXPECT_EQ(m->key->size, 10);
  EXPECT_TRUE(m->element->isUnsigned);
  // Parts keep their depth rules on their own.
  EXPECT_EQ(parseOceanCollectionPart("INT", 0), nullptr);
  // The second argument is the nesting depth. Scalars are parts at depths 1 to 6, matching the six
  // array levels above, while depth 0 is the top, where a bare INT is no collection. A vector is
  // refused even at depth 1.
  EXPECT_NE(parseOceanCollectionPart("INT", 1), nullptr);
  EXPECT_EQ(parseOceanCollectionPart("INT", 7), nullptr);
  EXPECT_EQ(parseOceanCollectionPart("VECTOR(3)", 1), nullptr);
}

// The parameters come from the parsed tree, so "array(integer)" inside a map reads ARRAY(INT) and
// differently spelled declarations compare equal.
TEST(OceanCollection, TypeModel) {
  // The type model names a collection by its top level and canonical parameters.
  auto parts = effectiveParts("map(varchar(10), array(integer))", OB);
  EXPECT_EQ(parts.name, "MAP");
  EXPECT_EQ(parts.parameters, "VARCHAR(10),ARRAY(INT)");
  EXPECT_EQ(effectiveParts("sparsevector", OB).parameters, "");
  EXPECT_EQ(classify("array(int)", OB).kind, fieldKind::oceanCollection);
  EXPECT_EQ(classify("vector(4)", OB).oceanCollection->size, 4);
  // MEDIUMINT is not an accepted element, so the declaration does not parse and the field must not
  // be treated as a collection.
  EXPECT_NE(classify("array(mediumint)", OB).kind, fieldKind::oceanCollection);
  // The SQL is written from the canonical form, not from the text given, so its spacing and case
  // are gone.
  EXPECT_EQ(safeTypeSQL("array( integer unsigned )", OB), "ARRAY(INT UNSIGNED)");
}

// A FLOAT at any depth counts, as a map key or six arrays down, and so do the components of both
// vector types. DOUBLE and integers do not.
TEST(OceanCollection, ExactFloat) {
  struct {
    std::string decl;
    bool want;
  } cases[] = {
      {"VECTOR(3)", true},          {"SPARSEVECTOR", true},           {"ARRAY(FLOAT)", true},
      {"ARRAY(FLOAT UNSIGNED)", true}, {Nested(6, "FLOAT"), true},    {"MAP(FLOAT,INT)", true},
      {"MAP(INT,ARRAY(FLOAT))", true}, {"ARRAY(DOUBLE)", false},      {"MAP(INT,VARCHAR(3))", false},
      {"ARRAY(INT)", false},
  };
  for (const auto& c : cases) {
    auto tree = parseOceanCollection(c.decl);
    ASSERT_NE(tree, nullptr) << c.decl;
    EXPECT_EQ(tree->needsExactFloat(), c.want) << c.decl;
    // The free function gives the same answer as the method but also accepts null, for a
    // declaration that did not parse.
    EXPECT_EQ(needsExactFloat(tree.get()), c.want) << c.decl;
  }
  EXPECT_FALSE(needsExactFloat(nullptr));

  // valueFor refuses such values unless the column's floats were read exactly.
  EXPECT_EQ(Key(OceanField("ARRAY(FLOAT)"), "[1]"), "refused");
  // The last argument marks the column's floats as read exactly. The same "[1]" was refused
  // without it, so the flag and not the value decides.
  EXPECT_EQ(Key(OceanField("ARRAY(FLOAT)", std::nullopt, false, true), "[1]"), "ob:[1]");
  EXPECT_EQ(Key(OceanField("ARRAY(DOUBLE)"), "[1]"), "ob:[1]");
}

// ---------------------------------------------------------------------------
// Collection values

TEST(OceanCollection, Values) {
  // Accepted values are rewritten into one canonical text. Integers lose plus signs and leading
  // zeros, so +007 becomes 7 and -0 becomes 0. FLOAT rounds to single precision and prints the
  // result as a double, so 0.1 becomes 0.10000000149011612, while DOUBLE keeps 0.1. NULL must be
  // in upper case and stand inside the collection, and vectors refuse it.
  struct {
    std::string decl;
    bool escapes;
    // Map keys are compared after normalising, so {01:1,1:2} repeats a key and is refused. They
    // are ordered as text, which leaves 10 before 2. String lengths count characters, not bytes:
    // "红绿" takes six bytes and still fits VARCHAR(2).
    std::vector<std::pair<std::string, std::string>> values;  // text, key or "refused"
  } cases[] = {
      {"VECTOR(3)",
       false,
       {{"[1,2,3]", "ob:[1,2,3]"},
        {" [ 1 , 2.5 ,-3e2 ] ", "ob:[1,2.5,-300]"},
        {"[1,2]", "refused"},
        {"[1,2,3,4]", "refused"},
        {"[1,NULL,3]", "refused"},
        {"[]", "refused"},
        {"NULL", "refused"},
        {"[1,2,3]x", "refused"},
        {"[1,2,3],", "refused"},
        {"[1,2,]", "refused"},
        {"[1 2,3]", "refused"},
        {"[0.1,-0,1e-50]", "ob:[0.10000000149011612,0,0]"}}},
      {"ARRAY(INT)",
       false,
       {{"[ 1 , NULL ]", "ob:[1,NULL]"},
        {"[]", "ob:[]"},
        {"[ ]", "ob:[]"},
        {"NULL", "refused"},
        {"[null]", "refused"},
        {"[2147483647,-2147483648,+007,-0]", "ob:[2147483647,-2147483648,7,0]"},
        {"[2147483648]", "refused"},
        {"[1.0]", "refused"},
        {"[\"1\"]", "refused"},
        {"[[1]]", "refused"},
        {"[1", "refused"},
        {"1", "refused"}}},
      {"ARRAY(ARRAY(INT))",
       false,
       {{"[]", "refused"}, {"[[]]", "ob:[[]]"}, {"[[1,2],NULL,[3]]", "ob:[[1,2],NULL,[3]]"}, {"[1]", "refused"}}},
      {"ARRAY(TINYINT)", false, {{"[127,-128]", "ob:[127,-128]"}, {"[128]", "refused"}, {"[007]", "ob:[7]"}}},
      {"ARRAY(TINYINT UNSIGNED)",
       false,
       {{"[255,0]", "ob:[255,0]"}, {"[256]", "refused"}, {"[-1]", "refused"}, {"[+1]", "refused"}, {"[007]", "ob:[7]"}}},
      {"ARRAY(SMALLINT)", false, {{"[32767,-32768]", "ob:[32767,-32768]"}, {"[32768]", "refused"}}},
      {"ARRAY(BIGINT)",
       false,
       {{"[9223372036854775807,-9223372036854775808]", "ob:[9223372036854775807,-9223372036854775808]"},
        {"[9223372036854775808]", "refused"},
        {"[00000000000000000000000001]", "ob:[1]"}}},
      {"ARRAY(BIGINT UNSIGNED)",
       false,
       {{"[18446744073709551615]", "ob:[18446744073709551615]"}, {"[18446744073709551616]", "refused"}}},
      {"ARRAY(FLOAT)",
       false,
       {{"[3.4028234663852886e38,-3.4028234663852886e38]", "ob:[3.4028234e38,-3.4028234e38]"},
        {"[3.4028235e38]", "ob:[3.4028234e38]"},
        {"[1e39]", "refused"},
        {"[0.1]", "ob:[0.10000000149011612]"},
        {"[1e6,1e-5,123456]", "ob:[1e+06,9.999999747378752e-06,123456]"},
        {"[.5,5.,+1.5E1]", "ob:[0.5,5,15]"},
        {"[NaN]", "refused"},
        {"[inf]", "refused"},
        {"[0x1p3]", "refused"},
        {"[1e]", "refused"},
        {"[.]", "refused"},
        {"[1_0]", "refused"}}},
      {"ARRAY(FLOAT UNSIGNED)", false, {{"[1.5,-0]", "ob:[1.5,0]"}, {"[-1]", "refused"}}},
      {"ARRAY(DOUBLE)",
       false,
       {{"[0.1,1e300,-2.5e-300]", "ob:[0.1,1e+300,-2.5e-300]"},
        {"[1e400]", "refused"},
        {"[3.4028234663852886e38]", "ob:[3.4028234663852886e+38]"}}},
      {"MAP(INT,INT)",
       false,
       {{"{2:20, 1:10}", "ob:{1:10,2:20}"},
        {"{1:1,1:2}", "refused"},
        {"{01:1,1:2}", "refused"},
        {"{1:NULL}", "ob:{1:NULL}"},
        {"{NULL:1}", "refused"},
        {"{}", "ob:{}"},
        {" { } ", "ob:{}"},
        {"{10:1,2:1}", "ob:{10:1,2:1}"},
        {"{1:1,}", "refused"},
        {"{1}", "refused"},
        {"{1:1", "refused"},
        {"NULL", "refused"}}},
      {"MAP(VARCHAR(10),ARRAY(INT))",
       false,
       {{"{\"b\":[2],\"a\":NULL}", "ob:{\"a\":NULL,\"b\":[2]}"}, {"{\"a\":[]}", "ob:{\"a\":[]}"}}},
      {"SPARSEVECTOR",
       false,
       {{"{3:0.5,1:1}", "ob:{1:1,3:0.5}"},
        {"{}", "ob:{}"},
        {"{-1:1}", "refused"},
        {"{1:NULL}", "refused"},
        {"{1:1,1:2}", "refused"},
        {"{4294967295:1}", "ob:{4294967295:1}"},
        {"{4294967296:1}", "refused"}}},
      {"ARRAY(VARCHAR(2))",
       false,
       {{"[\"ab\"]", "ob:[\"ab\"]"},
        {"[ \"a\" , NULL ]", "ob:[\"a\",NULL]"},
        {"[\"abc\"]", "refused"},
        {"[\"红绿\"]", "ob:[\"红绿\"]"},
        {"[\"<&\"]", "ob:[\"<&\"]"},
        {"[\"a\\\"\"]", "refused"},
        {"[\"\"]", "ob:[\"\"]"},
        {"[ab]", "refused"},
        {"[\"a]", "refused"},
        {"[\"a\"\"b\"]", "refused"}}},
      {"ARRAY(VARCHAR(2))",
       true,
       {{"[\"a\\\"\"]", "ob:[\"a\\\"\"]"},
        {"[\"\\u0061\\/\"]", "ob:[\"a/\"]"},
        {"[\"\\u003c\"]", "ob:[\"<\"]"},
        {"[\"\\u2028\"]", "ob:[\"\\u2028\"]"},
        {"[\"\\n\"]", "ob:[\"\\n\"]"},
        {"[\"\\u0000\"]", "refused"},
        {"[\"\\x\"]", "refused"},
        {"[\"\\ud800\"]", "ob:[\"\xef\xbf\xbd\"]"},
        {"[\"a\\\\\"]", "ob:[\"a\\\\\"]"},
        {"[\"abc\\\"\"]", "refused"}}},
  };
  for (const auto& c : cases) {
    auto tree = parseOceanCollection(c.decl);
    ASSERT_NE(tree, nullptr) << c.decl;
    for (const auto& [text, want] : c.values) {
      auto r = oceanCollectionValue(text, *tree, c.escapes);
      EXPECT_EQ(r.ok ? r.key : "refused", want) << c.decl << (c.escapes ? " (escapes)" : "") << ": " << text;
      if (r.ok) {
        // Dropping the three characters of "ob:" leaves the canonical text, and that is what gets
        // bound, not the text as it was passed in.
        EXPECT_EQ(r.bound, boundValue(r.key.substr(3))) << c.decl << ": " << text;
      }
    }
  }
  auto tree = parseOceanCollection("ARRAY(INT)");
  // The array before the stray byte is valid, so the byte after it must be what causes the
  // refusal.
  EXPECT_FALSE(oceanCollectionValue("[1]\xff", *tree, false).ok);

  // Large sparse vectors: entries sorted as texts, a repeated key found at the end.
  auto sparse = parseOceanCollection("SPARSEVECTOR");
  std::string big = "{", want = "ob:{";
  std::vector<std::string> entries;
  // Keys are written from 99999 down to 0, so the input is not in the expected order already.
  // Index 0 closes the brace instead of adding a comma.
  for (int i = 99999; i >= 0; --i) {
    big += std::to_string(i) + ":1" + (i ? "," : "}");
    entries.push_back(std::to_string(i) + ":1");
  }
  // Whole entries are compared, colon included. "10:1" therefore comes before "1:1", because the
  // character 0 sorts before the colon; sorting the bare keys would give the opposite order.
  std::sort(entries.begin(), entries.end());
  for (size_t i = 0; i < entries.size(); ++i) want += (i ? "," : "") + entries[i];
  want += "}";
  auto large = oceanCollectionValue(big, *sparse, false);
  ASSERT_TRUE(large.ok);
  EXPECT_EQ(large.key, want);
  // The closing brace becomes a comma so that "5:2}" can be appended. Key 5 is already present,
  // and its repeat must be found among 100,000 entries.
  big.back() = ',';
  EXPECT_FALSE(oceanCollectionValue(big + "5:2}", *sparse, false).ok);

  // Through valueFor: the column's escape flag decides.
  auto plain = OceanField("ARRAY(VARCHAR(5))");
  // The two fields differ only in the escape flag, so the same text is refused by one and accepted
  // by the other.
  auto escaped = OceanField("ARRAY(VARCHAR(5))", std::nullopt, true);
  EXPECT_EQ(Key(plain, "[\"a\\\"b\"]"), "refused");
  EXPECT_EQ(Key(escaped, "[\"a\\\"b\"]"), "ob:[\"a\\\"b\"]");
  // Collections are read from text values; an integer wire value is refused before any parsing of
  // its content.
  EXPECT_FALSE(valueFor(WireValue::Int(1), plain).ok);
}

TEST(OceanCollection, DenseVectors) {
  // The arguments follow the member order of typeParts: name, parameters, suffix, unit, array
  // dimensions. The cases below set one extra part at a time, and each of them must make the type
  // unrecognised.
  auto parts = [](std::string name, std::string params = "", std::string suffix = "", std::string unit = "",
                  int dims = 0) { return typeParts{std::move(name), std::move(params), std::move(suffix), std::move(unit), dims}; };
  auto three = openGaussDenseVector(parts("PG_CATALOG.VECTOR", "3"));
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(three->name, "VECTOR");
  EXPECT_EQ(three->size, 3);
  auto free = openGaussDenseVector(parts("PG_CATALOG.VECTOR"));
  ASSERT_NE(free, nullptr);
  // A size of -1 means that no dimension was declared, so the length is not checked against a
  // fixed number.
  EXPECT_EQ(free->size, -1);
  EXPECT_EQ(openGaussDenseVector(parts("PG_CATALOG.VECTOR", "0")), nullptr);
  EXPECT_EQ(openGaussDenseVector(parts("PG_CATALOG.VECTOR", "16001")), nullptr);
  EXPECT_EQ(openGaussDenseVector(parts("PG_CATALOG.VECTOR", "3", "", "", 1)), nullptr);
  EXPECT_EQ(openGaussDenseVector(parts("PG_CATALOG.VECTOR", "3", "", "CHAR")), nullptr);
  EXPECT_EQ(openGaussDenseVector(parts("PG_CATALOG.VECTOR", "", "UNSIGNED")), nullptr);
  // Without the PG_CATALOG prefix the name is not recognised, even though the dimension is valid.
  EXPECT_EQ(openGaussDenseVector(parts("VECTOR", "3")), nullptr);

  // Classified on openGauss with exact floats; without a dimension each value gives its own.
  auto f = classify("pg_catalog.vector(3)", OG);
  EXPECT_EQ(f.kind, fieldKind::oceanCollection);
  // On openGauss the classification sets this flag itself, whereas an OceanBase column has to
  // bring it along.
  EXPECT_TRUE(f.oceanExactFloat);
  EXPECT_EQ(Key(f, "[1,2,3]"), "ob:[1,2,3]");
  EXPECT_EQ(Key(f, "[1,2]"), "refused");
  auto any = classify("pg_catalog.vector", OG);
  ASSERT_EQ(any.kind, fieldKind::oceanCollection);
  EXPECT_EQ(Key(any, "[1]"), "ob:[1]");
  EXPECT_EQ(Key(any, "[1,2.5,3]"), "ob:[1,2.5,3]");
  // Even without a declared dimension a vector needs at least one component, and none of them may
  // be NULL.
  EXPECT_EQ(Key(any, "[]"), "refused");
  EXPECT_EQ(Key(any, "[1,NULL]"), "refused");
  std::string most = "[0", tooMany = "[0";
  // Starting from one zero, the loop adds 15,999 more and reaches the limit of 16,000 components.
  // The longer text takes one further zero and must be built before the bracket closes the shorter
  // one.
  for (int i = 1; i < 16000; ++i) most += ",0";
  tooMany = most + ",0]";
  most += "]";
  // Comparing the first six characters is enough to tell an accepted key from "refused" without
  // spelling out 16,000 zeros.
  EXPECT_EQ(Key(any, most).substr(0, 6), "ob:[0,");
  EXPECT_EQ(Key(any, tooMany), "refused");

  // The dimension decides compatibility with an OceanBase VECTOR.
  EXPECT_TRUE(compatibleFields(classify("vector(3)", OB), f));
  EXPECT_FALSE(compatibleFields(classify("vector(4)", OB), f));
  // A vector without a dimension could hold values of other lengths, so it does not match
  // VECTOR(3) although some of its values would fit.
  EXPECT_FALSE(compatibleFields(classify("vector(3)", OB), any));
}

// ---------------------------------------------------------------------------
// Bitmaps

TEST(OceanBitmap, Values) {
  // A bitmap is a list of unsigned 64-bit numbers in strictly rising order, up to
  // 18446744073709551615, joined by bare commas. The empty text is the empty bitmap. Spaces,
  // signs, leading zeros, repeats and empty parts are refused and not repaired.
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"1,2,10", true},  {"", true},     {"0", true},   {"0,18446744073709551615", true},
      {"1,1", false},    {"2,1", false}, {"01", false}, {"1, 2", false},
      {" 1", false},     {"1,", false},  {",1", false}, {"18446744073709551616", false},
      {"+1", false},     {"-1", false},  {"a", false},  {"1,,2", false},
  };
  for (const auto& c : cases) {
    auto r = oceanBitmapValue(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    if (!r.ok) continue;
    // The key can repeat the text as it stands because only one spelling of each bitmap is
    // accepted, so equal bitmaps have equal keys.
    EXPECT_EQ(r.key, "ob-bitmap:" + c.text);
    // The text is bound inside its own argument type and not as a plain string, which lets later
    // code tell a bitmap from ordinary text.
    EXPECT_EQ(r.bound, boundValue(oceanBitmapArgument{c.text}));
  }
  auto f = classify("roaringbitmap", OB);
  EXPECT_EQ(Key(f, "3,5"), "ob-bitmap:3,5");
  // The order rule holds through valueFor as well: the numbers are not sorted on the caller's
  // behalf.
  EXPECT_EQ(Key(f, "5,3"), "refused");
}

}  // namespace
}  // namespace zarn::transfer
