// libFuzzer target for the type model: declarations read from a catalog, and wire
// texts converted to value keys over a fixed set of field types.
// Input: a declaration on the first line, a wire text after it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "domain/wire_value.h"
#include "fuzz_check.h"
#include "transfer/types/value.h"
#include "transfer/types/value_types.h"

using namespace zarn;
using namespace zarn::transfer;

namespace {

// Each fuzzed declaration is classified once per engine listed here, so one text goes through the
// type rules of all three.
constexpr Engine kEngines[] = {Engine::OceanBase, Engine::KingbaseES, Engine::openGauss};

// Built on the first call and kept, so later inputs don't classify the fixed declarations again.
// The list holds 24 OceanBase fields plus 29 PostgreSQL-style ones for each of two engines: 24 + 2
// * 29 = 82.
const std::vector<fieldType>& Fields() {
  static const std::vector<fieldType> fields = [] {
    const char* ocean[] = {"INT", "BIGINT UNSIGNED", "TINYINT(1)", "DECIMAL(10,2)", "DECIMAL(65,30)", "DOUBLE",
                           "FLOAT", "VARCHAR(20)", "CHAR(3)", "TEXT", "BLOB", "VARBINARY(8)", "BIT(8)", "BIT(64)",
                           "DATE", "DATETIME(6)", "TIMESTAMP", "TIME(3)", "YEAR", "JSON", "ENUM('a','b')",
                           "SET('x','y')", "GEOMETRY", "POINT"};
    const char* pg[] = {"integer", "bigint", "smallint", "numeric", "numeric(12,3)", "real", "double precision",
                        "boolean", "character varying(10)", "character(3)", "text", "bytea", "bit(5)",
                        "bit varying(9)", "date", "time without time zone", "time with time zone",
                        "timestamp without time zone", "timestamp(3) with time zone", "interval", "uuid", "json",
                        "jsonb", "integer[]", "text[]", "\"char\"", "money", "xml", "inet"};
    std::vector<fieldType> out;
    for (const char* d : ocean) out.push_back(classify(d, Engine::OceanBase));
    for (Engine e : {Engine::KingbaseES, Engine::openGauss})
      for (const char* d : pg) out.push_back(classify(d, e));
    return out;
  }();
  return fields;
}

// Gives two to six values from one text. An empty text yields Text and a false Bool, while
// "12345678" yields all six, the numeric ones made from its raw bytes and not from its digits.
std::vector<domain::WireValue> WireValues(std::string_view text) {
  std::vector<domain::WireValue> out;
  out.push_back(domain::WireValue::Text(std::string(text)));
  if (json::IsNumberText(text)) out.push_back(domain::WireValue::Number(std::string(text)));
  if (text.size() >= 8) {
    int64_t i;
    double d;
    float f;
    // The copies avoid a misaligned read, as the text may start at any address. Any bit pattern
    // can result, NaN and infinities included.
    std::memcpy(&i, text.data(), 8);
    std::memcpy(&d, text.data(), 8);
    std::memcpy(&f, text.data(), 4);
    out.push_back(domain::WireValue::Int(i));
    out.push_back(domain::WireValue::Float64(d));
    out.push_back(domain::WireValue::Float32(f));
  }
  // The lowest bit of the first byte decides: '1' (0x31) gives true, '2' (0x32) gives false.
  out.push_back(domain::WireValue::Bool(!text.empty() && (text[0] & 1)));
  return out;
}

// The bound values are compared only by which alternative they hold, not by content.
void Convert(const domain::WireValue& v, const fieldType& field) {
  valueResult a = valueFor(v, field);
  valueResult b = valueFor(v, field);
  FUZZ_CHECK(a.ok == b.ok && a.key == b.key && a.bound.index() == b.bound.index(), "a value key is not deterministic");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t eol = in.find('\n');
  std::string_view declaration = in.substr(0, eol);
  // Without this test npos + 1 would wrap to 0 and a one-line input would serve as its own wire
  // text.
  std::string_view wire = eol == std::string_view::npos ? std::string_view() : in.substr(eol + 1);

  typeParts parts = parseType(declaration);
  // The parts are compared, not the texts, so formatting may change the spelling of a declaration
  // but not its meaning.
  typeParts again = parseType(formatTypeParts(parts));
  FUZZ_CHECK(again == parts, "a formatted declaration reads back as other parts");

  for (Engine e : kEngines) {
    (void)effectiveParts(declaration, e);
    fieldType field = classify(declaration, e);
    // The limit applies only to the fuzzed declaration; the fixed fields below take a wire text of
    // any length.
    if (wire.size() <= 256) {
      for (const auto& v : WireValues(wire)) Convert(v, field);
    }
  }
  for (const auto& field : Fields()) {
    for (const auto& v : WireValues(wire)) Convert(v, field);
  }
  return 0;
}
