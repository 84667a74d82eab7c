// What the row reader makes of OceanBase collections, sparse vectors and openGauss vectors
// reads back, through the value conversion, to the key of the value as it was written.
// MariaDB and PostgreSQL have none of these types: the server's answers are recorded forms.

#include <gtest/gtest.h>

#include "database/ocean_collections.h"
#include "database/ocean_sparse.h"
#include "database/open_gauss_vector.h"
#include "domain/records.h"
#include "transfer/types/value.h"

namespace zarn::transfer {
namespace {

using database::Cell;
using domain::WireValue;

// The column as the catalog reader flags it.
fieldType oceanField(const std::string& type) {
  domain::Column col;
  col.Name = "c";
  col.Type = type;
  const auto shape = database::oceanCollectionShape(type);
  col.OceanCollectionText = shape.hasText();
  col.OceanCollectionFloat = shape.hasFloat() || database::oceanSparseType(type);
  return dataColumns({col}, Engine::OceanBase, "").at("c");
}

std::string keyOf(const WireValue& v, const fieldType& field) {
  auto r = valueFor(v, field);
  return r.ok ? r.key : "refused";
}

TEST(CollectionReadKeys, DecodedCollectionsKeepTheWrittenKey) {
  struct Case {
    std::string type;
    std::string written;  // the value as an application wrote it
    std::string server;   // what the projection returns
  };
  const std::vector<Case> cases = {
      {"ARRAY(FLOAT)", "[]", "[]"},
      {"ARRAY(VARCHAR(10))", "[]", "[]"},
      {"MAP(VARCHAR(10),FLOAT)", "{}", R"(["[]","[]"])"},
      // Only DOUBLE keeps the FLOAT element: a plain print would give 0.1 and 3.40282e+38.
      {"ARRAY(FLOAT)", "[0.1,NULL,-2]", "[0.10000000149011612,NULL,-2]"},
      {"ARRAY(FLOAT)", "[3.4028234e38,1.0000001]", "[3.4028234663852886e38,1.0000001192092896]"},
      {"VECTOR(3)", "[1,0.5,0.1]", "[1,0.5,0.10000000149011612]"},
      {"ARRAY(VARCHAR(10))", R"(["ab",NULL,"<b>&"])", R"(["6162",NULL,"3C623E26"])"},
      {"ARRAY(ARRAY(ARRAY(ARRAY(ARRAY(ARRAY(VARCHAR(1)))))))", R"([[[[[["a",NULL]]]]]])",
       R"([[[[[["61",NULL]]]]]])"},
      {"ARRAY(ARRAY(FLOAT))", "[[],[0.1]]", "[[],[0.10000000149011612]]"},
      // Keys whose text would be ambiguous without hexadecimal: quote, comma, colon, braces.
      {"MAP(VARCHAR(10),FLOAT)", R"({"\",:":1.5,"}{":NULL})", R"(["[\"222C3A\",\"7D7B\"]","[1.5,NULL]"])"},
      {"MAP(INT,VARCHAR(10))", R"({1:"x,y",2:NULL})", R"(["[1,2]","[\"782C79\",NULL]"])"},
  };
  for (const auto& c : cases) {
    const fieldType field = oceanField(c.type);
    auto wire = database::oceanCollectionShape(c.type).decode(WireValue::Text(c.server));
    ASSERT_TRUE(wire) << c.type << " " << c.server << ": " << wire.error().message();
    const std::string want = keyOf(WireValue::Text(c.written), field);
    ASSERT_NE(want, "refused") << c.type << " " << c.written;
    EXPECT_EQ(keyOf(*wire, field), want) << c.type << " " << c.server;
  }
}

TEST(CollectionReadKeys, ExactSparseCoefficientsKeepTheWrittenKey) {
  const fieldType field = oceanField("SPARSEVECTOR");
  // The server's text prints 1.0000001 as 1; the inner products give every coefficient exactly.
  database::oceanSparseRead read;
  auto started = database::newOceanSparseRead(0, "c", WireValue::Text("{1:1,3:0.1,9:-0}"), {Cell("1")});
  ASSERT_TRUE(started) << started.error().message();
  read = std::move(*started);
  database::oceanSparsePart part{&read, 0, 3};
  ASSERT_TRUE(part.decode(R"(["[1.0000001192092896,0.10000000149011612,-0]"])"));
  EXPECT_EQ(read.text(), "{1:1.0000001192092896,3:0.10000000149011612,9:-0}");
  EXPECT_EQ(keyOf(WireValue::Text(read.text()), field), keyOf(WireValue::Text("{1:1.0000001,3:0.1,9:-0}"), field));
  EXPECT_NE(keyOf(WireValue::Text("{1:1,3:0.1,9:-0}"), field), keyOf(WireValue::Text(read.text()), field));
}

TEST(CollectionReadKeys, OpenGaussVectorSendFormKeepsTheWrittenKey) {
  domain::Column col;
  col.Name = "c";
  col.Type = "pg_catalog.vector";
  const fieldType field = dataColumns({col}, Engine::openGauss, "A").at("c");
  // 1, 0.5, 0.1 and the largest single-precision value.
  auto wire = database::openGaussVectorWire(Cell("000400003f8000003f0000003dcccccd7f7fffff"));
  ASSERT_TRUE(wire) << wire.error().message();
  EXPECT_EQ(keyOf(*wire, field), keyOf(WireValue::Text("[1,0.5,0.1,3.4028235e38]"), field));
  EXPECT_NE(keyOf(*wire, field), "refused");
}

}  // namespace
}  // namespace zarn::transfer
