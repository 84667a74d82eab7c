/*
 * Reads PostgreSQL-style array text and produces, in one pass, a comparison key and a text for the
 * target column. pgArrayValueFor settles the special cases by engine and type, then
 * pgArrayWireValue runs an arrayReader over the text: first the optional bounds, then the nested
 * braces. For each non-null element the reader calls pgArrayElement, which converts it or refuses
 * it. A refusal anywhere refuses the whole array. The reader's position, key body and rewritten
 * text are shared by its methods, so bounds must be read before braces.
 */
#include "transfer/types/pg_array.h"

#include <limits>
#include <variant>

#include "base/text.h"
#include "domain/wire_value.h"
#include "transfer/types/kingbase_types.h"
#include "transfer/types/pg_interval.h"
#include "transfer/types/pg_native_char.h"
#include "transfer/types/value_internal.h"
#include "transfer/types/value.h"
#include "transfer/types/value_compatibility.h"
#include "transfer/types/value_time.h"

namespace zarn::transfer {

namespace {

constexpr int kMaxDimensions = 6;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A signed decimal within 32 bits: sign and leading zeros allowed, no blanks.
std::optional<int64_t> readBoundNumber(std::string_view text, size_t& pos) {
  size_t start = pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  size_t digits = pos;
  int64_t n = 0;
  while (pos < text.size() && isDigit(text[pos])) {
    n = n * 10 + (text[pos++] - '0');
    // Stops before the number can overflow, yet lets 2147483648 through, since it is valid behind
    // a minus sign; the range test after the loop refuses it when positive.
    if (n > int64_t{1} << 31) {
      pos = start;
      return std::nullopt;
    }
  }
  if (pos == digits) {
    pos = start;
    return std::nullopt;
  }
  if (negative) n = -n;
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return n;
}

// Element texts inside a rewritten array: between double quotes, with each
// backslash and double quote escaped.
void appendQuotedElement(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

bool boxName(const fieldType& element) { return element.parts.name == "BOX"; }

// A size of -1 accepts any count, and a fixed field needs exactly its size.
bool fitsBinaryField(size_t count, const fieldType& field) {
  if (field.size == -1) return true;
  if (field.size < 0 || count > static_cast<uint64_t>(field.size)) return false;
  return !field.fixed || count == static_cast<uint64_t>(field.size);
}

std::string upperHex(std::string_view bytes) {
  std::string hex = text::HexEncode(bytes);
  for (char& c : hex)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return hex;
}

// Hexadecimal digits in pairs, either case, no prefix.
std::optional<std::string> plainHex(std::string_view text) { return text::HexDecode(text); }

const std::string* boundText(const valueResult& r) { return std::get_if<std::string>(&r.bound); }

// Equal depth and equal counts at every depth.
bool sameArrayShape(const std::vector<int64_t>& a, const std::vector<int64_t>& b) { return a == b; }

}  // namespace

// The text of a box contains commas itself, so its arrays separate elements with semicolons.
char arrayDelimiter(const fieldType& element) { return boxName(element) ? ';' : ','; }

// Classifies the declaration again with its dimensions removed, under the same engine, so the
// element gets its own kind and size.
fieldType arrayElementField(const fieldType& array) {
  typeParts parts = array.parts;
  parts.dimensions = 0;
  return classifyParts(parts, array.engine);
}

// ---------------------------------------------------------------------------
// The reader

std::optional<std::vector<arrayBound>> arrayReader::readBounds() {
  // An empty list means that the text has no bounds, which is valid; nothing is returned only for
  // malformed ones. "[0:2]=" gives lower bound 0 and length 3.
  std::vector<arrayBound> bounds;
  size_t start = pos;
  while (pos < text.size() && text[pos] == '[') {
    if (bounds.size() == kMaxDimensions) return std::nullopt;
    ++pos;
    auto lower = readBoundNumber(text, pos);
    if (!lower || pos >= text.size() || text[pos] != ':') return std::nullopt;
    ++pos;
    auto upper = readBoundNumber(text, pos);
    if (!upper || pos >= text.size() || text[pos] != ']') return std::nullopt;
    ++pos;
    if (*upper < *lower) return std::nullopt;
    bounds.push_back({*lower, *upper - *lower + 1});
  }
  if (!bounds.empty()) {
    if (pos >= text.size() || text[pos] != '=') return std::nullopt;
    ++pos;
    // The bounds are copied as they were written, while the key is later built from the parsed
    // numbers.
    rewritten.append(text.substr(start, pos - start));
  }
  return bounds;
}

// On success the position rests on the delimiter or closing brace, which readArray then consumes.
std::optional<std::string> arrayReader::readElement(char delimiter, bool& isNull) {
  isNull = false;
  std::string out;
  bool escaped = false;
  if (pos < text.size() && text[pos] == '"') {
    ++pos;
    for (;;) {
      if (pos >= text.size()) return std::nullopt;
      char c = text[pos++];
      if (c == '\\') {
        if (pos >= text.size()) return std::nullopt;
        out.push_back(text[pos++]);
        continue;
      }
      if (c == '"') break;
      out.push_back(c);
    }
    // Nothing, not even a blank, may stand between the closing quote and the delimiter. isNull
    // stays false on this path, so a quoted NULL is ordinary text.
    if (pos >= text.size() || (text[pos] != '}' && text[pos] != delimiter)) return std::nullopt;
    return out;
  }
  size_t start = pos;
  for (;;) {
    if (pos >= text.size()) return std::nullopt;
    char c = text[pos];
    if (c == delimiter || c == '}') break;
    if (c == '{' || c == '"') return std::nullopt;
    ++pos;
    if (c == '\\') {
      if (pos >= text.size()) return std::nullopt;
      out.push_back(text[pos++]);
      escaped = true;
      continue;
    }
    out.push_back(c);
  }
  // An empty element has to be written as a pair of quotes, so "{a,}" is refused.
  if (pos == start) return std::nullopt;
  // A backslash anywhere in the word makes it text instead of a null.
  if (!escaped && text::EqualFoldASCII(out, "NULL")) isNull = true;
  return out;
}

// Returns the element count of each dimension, outermost first: "{{1,2,3},{4,5,6}}" gives 2 and 3.
std::optional<std::vector<int64_t>> arrayReader::readArray(int depth) {
  // The limit also bounds the recursion on deeply nested input.
  if (depth > kMaxDimensions) return std::nullopt;
  if (pos >= text.size() || text[pos] != '{') return std::nullopt;
  ++pos;
  keyBody.push_back('{');
  rewritten.push_back('{');
  // The source element's delimiter serves both for reading and for the rewritten text.
  const char delimiter = arrayDelimiter(*sourceElement);

  std::vector<int64_t> dims{0};
  if (pos < text.size() && text[pos] == '}') {
    ++pos;
    keyBody.push_back('}');
    rewritten.push_back('}');
    return dims;
  }
  if (pos >= text.size()) return std::nullopt;

  // The first character decides for the whole level. A later sibling of the other sort fails,
  // because readArray requires an opening brace and readElement refuses one.
  const bool nested = text[pos] == '{';
  std::vector<int64_t> shape;
  int64_t count = 0;
  for (;;) {
    if (nested) {
      auto sub = readArray(depth + 1);
      // Empty braces are accepted only as the whole array, so "{{}}" is refused.
      if (!sub || (*sub)[0] == 0) return std::nullopt;
      if (count == 0) {
        shape = std::move(*sub);
      } else if (!sameArrayShape(*sub, shape)) {
        return std::nullopt;
      }
    } else {
      bool isNull = false;
      auto element = readElement(delimiter, isNull);
      if (!element) return std::nullopt;
      if (isNull) {
        keyBody.append("NULL");
        rewritten.append("NULL");
      } else {
        auto converted = pgArrayElement(*element, *sourceElement, *targetElement);
        if (!converted.ok) return std::nullopt;
        keyBody.append(text::Quote(converted.key));
        // Each non-null element is quoted, so a text that spells NULL is not read back as a null.
        appendQuotedElement(rewritten, converted.text);
      }
    }
    ++count;
    if (pos < text.size() && text[pos] == delimiter) {
      ++pos;
      // The key uses a comma whatever the delimiter is.
      keyBody.push_back(',');
      rewritten.push_back(delimiter);
      continue;
    }
    break;
  }
  if (pos >= text.size() || text[pos] != '}') return std::nullopt;
  ++pos;
  keyBody.push_back('}');
  rewritten.push_back('}');
  // The shape of the first sub-array stands for all of them, as each later one was compared with
  // it.
  dims[0] = count;
  dims.insert(dims.end(), shape.begin(), shape.end());
  return dims;
}

// ---------------------------------------------------------------------------
// Whole values

pgArrayText pgArrayWireValue(std::string_view text, const fieldType& sourceElement, const fieldType& targetElement) {
  arrayReader reader{text, 0, &sourceElement, &targetElement, {}, {}};
  auto bounds = reader.readBounds();
  if (!bounds) return {};
  auto dims = reader.readArray(1);
  if (!dims || reader.pos != text.size()) return {};
  if (!bounds->empty()) {
    // Written bounds must agree with the braces in depth and in every length. A bound covers at
    // least one element, so bounds in front of "{}" are refused.
    if (bounds->size() != dims->size()) return {};
    for (size_t i = 0; i < dims->size(); ++i)
      if ((*bounds)[i].length != (*dims)[i]) return {};
  }
  pgArrayText out;
  out.key = "array:";
  for (size_t i = 0; i < dims->size(); ++i) {
    // Missing bounds count as starting at 1, so "{a,b}" and "[1:2]={a,b}" share a key that begins
    // "array:1:2;".
    out.key += std::to_string(bounds->empty() ? int64_t{1} : (*bounds)[i].lower);
    out.key.push_back(':');
    out.key += std::to_string((*dims)[i]);
    out.key.push_back(';');
  }
  out.key += reader.keyBody;
  out.text = std::move(reader.rewritten);
  out.ok = true;
  return out;
}

pgArrayText pgArrayValueFor(std::string_view text, const fieldType& source, const fieldType& target) {
  if (kingbaseCompatibilityBitArray(source) || kingbaseCompatibilityBitArray(target)) {
    if (!compatibleFields(source, target)) return {};
    auto r = kingbaseBitArrayValue(text);
    if (!r.ok) return {};
    // For these arrays the key also serves as the text to write.
    return {r.key, r.key, true};
  }
  fieldType se = arrayElementField(source);
  fieldType te = arrayElementField(target);
  // An associative array is accepted only when it is empty.
  if (source.engine == Engine::KingbaseES && source.parts.name == "PG_CATALOG.ASSOCIATIVE_ARRAY" && text != "{}")
    return {};

  if (source.engine != Engine::OceanBase && target.engine != Engine::OceanBase) {
    const std::string &sn = se.parts.name, &tn = te.parts.name;
    const bool nullOnly = (sn == "GTSVECTOR" && tn == "GTSVECTOR") ||
                          (sn == "LINE" && tn == "LINE" && openGaussToKingbaseLine(source.engine, target.engine)) ||
                          (sn == tn && pgNullElementCatalogArray(source.engine, sn) &&
                           pgNullElementCatalogArray(target.engine, tn));
    if (nullOnly) {
      // Null elements never reach pgArrayElement, so they pass whatever the element kind is. This
      // call must come before the checks below, which refuse an unsupported kind outright, even
      // for an array of nulls.
      se.kind = fieldKind::unsupported;
      return pgArrayWireValue(text, se, te);
    }
  }
  if (source.engine == Engine::OceanBase) return {};
  if (se.kind == fieldKind::unsupported || se.kind == fieldKind::none) return {};
  return pgArrayWireValue(text, se, te);
}

valueResult pgArrayValue(std::string_view text, const fieldType& field) {
  if (kingbaseCompatibilityBitArray(field)) return kingbaseBitArrayValue(text);
  // The field stands on both sides, so the value is checked and written for its own type.
  auto r = pgArrayValueFor(text, field, field);
  if (!r.ok) return {};
  valueResult out;
  out.key = std::move(r.key);
  out.bound = std::move(r.text);
  out.ok = true;
  return out;
}

// ---------------------------------------------------------------------------
// Elements

pgArrayElementText pgArrayElement(std::string_view element, const fieldType& se, const fieldType& te) {
  // The order of the branches matters: the special kinds return early, and what is left goes
  // through valueFor with the source field. A character code is instead checked by valueFor
  // against the target field and written as a decimal number.
  if (se.kind == fieldKind::pgChar) {
    auto code = pgCatalogCharValue(domain::WireValue::Text(std::string(element)), se);
    const auto* arg = code.ok ? std::get_if<pgCharArgument>(&code.bound) : nullptr;
    if (!arg) return {};
    auto r = valueFor(domain::WireValue::Int(arg->code), te);
    if (!r.ok) return {};
    return {std::move(r.key), std::to_string(arg->code), true};
  }
  // JSON text is its own key, so two spellings of one document that differ in blanks compare as
  // different.
  if (plainJSONTypeName(se.parts.name)) return {std::string(element), std::string(element), true};
  if (se.kind == fieldKind::binary) return pgArrayBinaryElement(element, se, te);

  std::string utc;
  if (se.kind == fieldKind::timestampZone) {
    auto instant = parsePGInstant(element, se.engine == Engine::KingbaseES);
    if (!instant) return {};
    utc = formatUTCInstant(*instant);
    // The element now views utc, which is declared outside this block so that it lives until the
    // end. The UTC form gives the same instant one text, whatever offset it came with.
    element = utc;
  } else if (se.parts.name == "NUMRANGE" || se.parts.name == "TSTZRANGE") {
    auto r = portableRangeValue(element, se);
    const std::string* canonical = r.ok ? boundText(r) : nullptr;
    if (!canonical) return {};
    return {std::move(r.key), *canonical, true};
  } else if (pgIntervalName(se.parts.name)) {
    auto r = pgIntervalValue(element, se);
    const std::string* canonical = r.ok ? boundText(r) : nullptr;
    if (!canonical) return {};
    return {std::move(r.key), *canonical, true};
  }
  auto r = valueFor(domain::WireValue::Text(std::string(element)), se);
  if (!r.ok) return {};
  // The text is passed on as it was read, or as the UTC form for a timestamp with zone; only the
  // key comes from valueFor.
  return {std::move(r.key), std::string(element), true};
}

// The source type chooses how to decode and the target type how to encode, so the bytes can change
// notation on the way.
pgArrayElementText pgArrayBinaryElement(std::string_view element, const fieldType& se, const fieldType& te) {
  std::optional<std::string> bytes;
  if (kingbaseBinaryField(se))
    bytes = parseKingbaseBinary(element);
  else if (openGaussHexArrayElement(se.engine, se.parts.name))
    bytes = plainHex(element);
  else
    bytes = pgArrayBytea(element);
  if (!bytes) return {};
  // The decoded length must fit both fields, since the target may be narrower than the source.
  if (!fitsBinaryField(bytes->size(), se) || !fitsBinaryField(bytes->size(), te)) return {};

  pgArrayElementText out;
  // The key is built from the bytes, so different notations of one value compare equal.
  out.key = "x:" + text::Base64Encode(*bytes);
  if (kingbaseBinaryField(te))
    out.text = kingbaseBinaryText(*bytes);
  else if (openGaussHexArrayElement(te.engine, te.parts.name))
    out.text = upperHex(*bytes);
  else
    out.text = "\\x" + text::HexEncode(*bytes);
  out.ok = true;
  return out;
}

// A leading \x selects hexadecimal; otherwise a backslash must start a doubled backslash or three
// octal digits, and other characters stand for themselves.
std::optional<std::string> pgArrayBytea(std::string_view element) {
  if (element.size() >= 2 && element[0] == '\\' && element[1] == 'x') return plainHex(element.substr(2));
  std::string out;
  out.reserve(element.size());
  for (size_t i = 0; i < element.size(); ++i) {
    char c = element[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < element.size() && element[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
      continue;
    }
    if (i + 3 >= element.size()) return std::nullopt;
    int value = 0;
    for (size_t k = 1; k <= 3; ++k) {
      char d = element[i + k];
      if (d < '0' || d > '7') return std::nullopt;
      // For \101 the value runs 1, 8, 65, which is the letter A.
      value = value * 8 + (d - '0');
    }
    // Three octal digits can reach 511, so \400, which is 256, is refused because it does not fit
    // a byte.
    if (value > 0377) return std::nullopt;
    out.push_back(static_cast<char>(value));
    // Skips the three digits; the loop itself steps over the backslash.
    i += 3;
  }
  return out;
}

}  // namespace zarn::transfer
