/*
 * Parses OceanBase collection declarations into a tree of read-only nodes, and rewrites value text
 * into one canonical spelling guided by that tree. The declaration parser recurses with a depth
 * that decides which type names may stand at that level. For values, a single cursor is passed
 * down the tree and gives up text as tokens are taken; a failure at one level ends the whole
 * parse. The canonical text becomes both the bound value and, behind a prefix, the key, so
 * different spellings of the same value meet in one key. Bitmaps take a separate path, where the
 * text must already be canonical.
 */
#include "transfer/types/ocean_collection.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "transfer/types/value_internal.h"

namespace zarn::transfer {

namespace {

using node = std::shared_ptr<const oceanCollectionType>;

constexpr int kMaxDepth = 6;
constexpr int64_t kMaxVectorSize = 16000;

// A size of -1 means that no length was given. Nodes become const once returned, so subtrees can
// be shared without copying.
node makeNode(std::string name, int64_t size = -1, bool isUnsigned = false, node key = nullptr,
              node element = nullptr) {
  auto n = std::make_shared<oceanCollectionType>();
  n->name = std::move(name);
  n->size = size;
  n->isUnsigned = isUnsigned;
  n->key = std::move(key);
  n->element = std::move(element);
  return n;
}

// A decimal from 1 to max without sign, leading zeros or blanks.
std::optional<int64_t> plainCount(std::string_view s, int64_t max) {
  // Six digits at most keeps the sum far from overflow, and refusing a leading zero leaves one
  // spelling per count: "16" passes, "016" does not.
  if (s.empty() || s.size() > 6 || s[0] == '0') return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > max) return std::nullopt;
  return v;
}

// A node that may stand as an array element or a map value.
bool oceanCollectionElement(const oceanCollectionType& n) {
  return n.name != "VECTOR" && n.name != "SPARSEVECTOR" && n.name != "MAP";
}

// A scalar part: one word, or a word and UNSIGNED.
node scalarPart(std::string_view name) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && (name[i] == ' ' || name[i] == '\t' || name[i] == '\n' || name[i] == '\r' ||
                               name[i] == '\f' || name[i] == '\v'))
      ++i;
    size_t start = i;
    while (i < name.size() && !(name[i] == ' ' || name[i] == '\t' || name[i] == '\n' || name[i] == '\r' ||
                                name[i] == '\f' || name[i] == '\v'))
      ++i;
    if (i > start) words.push_back(name.substr(start, i - start));
  }
  if (words.empty() || words.size() > 2) return nullptr;
  if (words.size() == 2 && words[1] != "UNSIGNED") return nullptr;
  // INTEGER is folded into INT here, so the later name comparisons and declaration() deal with one
  // name.
  std::string_view word = words[0] == "INTEGER" ? std::string_view("INT") : words[0];
  if (word != "INT" && word != "TINYINT" && word != "SMALLINT" && word != "BIGINT" && word != "FLOAT" &&
      word != "DOUBLE")
    return nullptr;
  return makeNode(std::string(word), -1, words.size() == 2);
}

// The width in bits of an integer node name; 0 for a floating one.
int nodeIntegerBits(std::string_view name) { return name == "INT" ? 32 : integerBits(name); }

// A decimal integer of the width: a sign (signed only) and leading zeros allowed.
std::optional<std::string> integerText(std::string_view token, int bits, bool isUnsigned) {
  // Drops a plus sign and leading zeros, so "+007" becomes "7", and turns "-0" into "0". An
  // unsigned type accepts no sign, not even a plus.
  bool negative = false;
  std::string_view digits = token;
  if (!isUnsigned && !digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  // Twenty digits are enough for the largest unsigned 64-bit value and still fit the 128-bit
  // accumulator, so the sum below cannot wrap.
  if (digits.size() > 20) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
  // The limit applies to the magnitude, and a negative signed number may go one further: for 32
  // bits, 2147483647 without a minus and 2147483648 with one. The 128-bit type also keeps the
  // shift by 64 defined.
  unsigned __int128 limit;
  if (isUnsigned)
    limit = (static_cast<unsigned __int128>(1) << bits) - 1;
  else
    limit = (static_cast<unsigned __int128>(1) << (bits - 1)) - (negative ? 0 : 1);
  if (v > limit) return std::nullopt;
  if (v == 0) return std::string("0");
  return (negative ? "-" : "") + std::string(digits);
}

// [+-]? (digits [. digits*] | . digits) [e [+-]? digits], in any letter case.
bool plainFloatForm(std::string_view s) {
  size_t i = 0;
  auto digitsAt = [&](size_t& k) {
    size_t start = k;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    return k - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (digitsAt(i) > 0) {
    if (i < s.size() && s[i] == '.') {
      ++i;
      digitsAt(i);
    }
  } else {
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
    if (digitsAt(i) == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digitsAt(i) == 0) return false;
  }
  return i == s.size();
}

std::optional<std::string> floatText(std::string_view token, bool narrow, bool isUnsigned) {
  // The form is checked first because strtof and strtod also accept "inf", "nan" and hexadecimal
  // input, and would stop quietly at trailing characters. Overflow shows up afterwards as an
  // infinity and is refused.
  if (!plainFloatForm(token)) return std::nullopt;
  std::string s(token);
  double d;
  if (narrow) {
    // Rounded to 32 bits straight from the decimal, not through 64 bits.
    float f = std::strtof(s.c_str(), nullptr);
    if (!std::isfinite(f)) return std::nullopt;
    if (isUnsigned && f < 0) return std::nullopt;
    if (f == 0) f = 0;
    // The largest float32 printed shorter, as the server reads it back.
    if (f == FLT_MAX) return std::string("3.4028234e38");
    if (f == -FLT_MAX) return std::string("-3.4028234e38");
    d = f;
  } else {
    d = std::strtod(s.c_str(), nullptr);
    if (!std::isfinite(d)) return std::nullopt;
    if (isUnsigned && d < 0) return std::nullopt;
    // Negative zero compares equal to zero, so this assignment drops its sign and both spellings
    // give the same text. It also means "-0" passes for an unsigned type.
    if (d == 0) d = 0;
  }
  return text::FormatFloatText(d);
}

// The standard JSON string form without escaping <, > and &.
std::string quotedText(std::string_view s) {
  std::string std;
  json::AppendQuoted(std, s);
  std::string out;
  out.reserve(std.size());
  for (size_t i = 0; i < std.size(); ++i) {
    if (std[i] != '\\' || i + 1 >= std.size()) {
      out.push_back(std[i]);
      continue;
    }
    // Looks only at the start of an escape. Other escapes are copied as a pair, so an escaped
    // backslash followed by the literal text u003c is not mistaken for an escaped "<". The step of
    // 5 plus the loop's own increment passes the six characters.
    if (std[i + 1] == 'u' && i + 6 <= std.size()) {
      std::string_view code(std.data() + i + 2, 4);
      char plain = code == "003c" ? '<' : code == "003e" ? '>' : code == "0026" ? '&' : 0;
      if (plain) {
        out.push_back(plain);
        i += 5;
        continue;
      }
    }
    out.push_back(std[i]);
    out.push_back(std[i + 1]);
    ++i;
  }
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The static pointer keeps the node alive for the whole run, so the returned reference stays
// valid. Sparse vector indexes are read as unsigned 32-bit integers through it.
const oceanCollectionType& sparseKeyType() {
  static const node n = makeNode("INT", -1, true);
  return *n;
}
const oceanCollectionType& floatType() {
  static const node n = makeNode("FLOAT");
  return *n;
}

// A cursor over a collection value text.
struct oceanCollectionParser {
  std::string_view rest;
  bool escapes = false;

  // Leading blanks are dropped even when the token does not match, and nothing else is. Callers
  // can therefore try one token after another at the same position.
  bool take(std::string_view token) {
    rest = detail::trimASCII(rest);
    if (!rest.starts_with(token)) return false;
    rest.remove_prefix(token.size());
    return true;
  }

  // Reads one value of the type from the front of rest and returns its canonical text. NULL is
  // tried first, and just where the container permits it; a VARCHAR holding that word begins with
  // a quote, so the two cannot be confused.
  std::optional<std::string> value(const oceanCollectionType& type, bool nullAllowed) {
    if (nullAllowed && take("NULL")) return std::string("NULL");
    const std::string& name = type.name;
    if (name == "MAP") {
      if (!type.key || !type.element) return std::nullopt;
      return mapping(*type.key, *type.element, false);
    }
    if (name == "ARRAY") {
      if (!type.element) return std::nullopt;
      return array(type.element.get(), *type.element, -1);
    }
    if (name == "VECTOR") {
      int64_t n = type.size;
      if (n < 0) {
        // A vector declared without a size takes its count from the text: "[1,2,3]" has two
        // commas, so three elements are required. The limit is checked before an element is
        // parsed.
        n = static_cast<int64_t>(std::count(rest.begin(), rest.end(), ',')) + 1;
        if (n > kMaxVectorSize) return std::nullopt;
      }
      return array(nullptr, floatType(), n);
    }
    if (name == "VARCHAR") return varchar(type.size);
    if (name == "SPARSEVECTOR") return mapping(sparseKeyType(), floatType(), true);
    rest = detail::trimASCII(rest);
    size_t end = 0;
    // The delimiter stays in rest for the caller's next take. An empty token, as in "[1,,2]", goes
    // on to number() and is refused there.
    while (end < rest.size()) {
      char c = rest[end];
      if (c == ',' || c == ']' || c == '}' || c == ':' || c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
      ++end;
    }
    std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    return type.number(token);
  }

  // elementNode is the element's own node for an ARRAY (null for a VECTOR); n is the
  // required count, -1 for unbounded.
  std::optional<std::string> array(const oceanCollectionType* elementNode, const oceanCollectionType& element,
                                   int64_t n) {
    if (!take("[")) return std::nullopt;
    const bool unbounded = n < 0;
    if (take("]")) {
      // An empty list is accepted for an array of scalars or strings, but not for a vector or for
      // an array whose elements are arrays.
      if (!unbounded || (elementNode && elementNode->name == "ARRAY")) return std::nullopt;
      return std::string("[]");
    }
    std::string out = "[";
    int64_t count = 0;
    while (true) {
      // Array elements may be NULL, vector elements may not; the missing count is what tells the
      // two apart.
      auto v = value(element, unbounded);
      if (!v) return std::nullopt;
      ++count;
      if (!unbounded && count > n) return std::nullopt;
      if (count > 1) out.push_back(',');
      out += *v;
      if (take(",")) continue;
      if (!take("]")) return std::nullopt;
      // Too many elements already stopped the loop above; this catches too few, such as "[1,2]"
      // for a size of 3.
      if (!unbounded && count != n) return std::nullopt;
      out.push_back(']');
      return out;
    }
  }

  // Shared by MAP and SPARSEVECTOR. Keys are never NULL, and values may be NULL except in a sparse
  // vector.
  std::optional<std::string> mapping(const oceanCollectionType& key, const oceanCollectionType& val, bool sparse) {
    if (!take("{")) return std::nullopt;
    if (take("}")) return std::string("{}");
    std::vector<std::string> entries;
    std::unordered_set<std::string> keys;
    while (true) {
      auto k = value(key, false);
      if (!k) return std::nullopt;
      // Compares canonical keys, so 1 and 01 count as duplicates and the text is refused.
      if (keys.contains(*k)) return std::nullopt;
      if (!take(":")) return std::nullopt;
      auto v = value(val, !sparse);
      if (!v) return std::nullopt;
      entries.push_back(*k + ":" + *v);
      // The move has to follow the line above, which still reads the key.
      keys.insert(std::move(*k));
      if (take(",")) continue;
      if (!take("}")) return std::nullopt;
      break;
    }
    // Gives equal maps one text whatever order their entries came in. The order is that of the
    // text, not of the numbers: "10:5" sorts before "2:5".
    std::sort(entries.begin(), entries.end());
    std::string out = "{";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) out.push_back(',');
      out += entries[i];
    }
    out.push_back('}');
    return out;
  }

  std::optional<std::string> varchar(int64_t size) {
    rest = detail::trimASCII(rest);
    if (rest.size() < 2 || rest[0] != '"') return std::nullopt;
    // The written form runs to the first quote that no backslash escapes.
    size_t end = 1;
    bool backslash = false;
    while (end < rest.size() && rest[end] != '"') {
      // Skips the character after a backslash, so an escaped quote does not end the string. A
      // backslash at the very end pushes end past the text, which the check after the loop turns
      // into a failure.
      if (rest[end] == '\\') {
        backslash = true;
        ++end;
      }
      ++end;
    }
    if (end >= rest.size()) return std::nullopt;
    std::string_view written = rest.substr(0, end + 1);
    // Backslashes are accepted only when the caller asked for escapes through textEscapes.
    if (backslash && !escapes) return std::nullopt;
    auto decoded = json::Parse(written);
    if (!decoded || !decoded->is_string()) return std::nullopt;
    const std::string& s = decoded->as_string();
    if (s.find('\0') != std::string::npos) return std::nullopt;
    int64_t runes = 0;
    // Length is counted in characters, not bytes: a two-byte "é" uses one of the declared places.
    // DecodeRune advances i.
    for (size_t i = 0; i < s.size(); ++runes) text::DecodeRune(s, i);
    if (runes > size) return std::nullopt;
    rest.remove_prefix(written.size());
    // Writing the decoded string anew gives an escaped character and the same character written
    // plainly one canonical form.
    return quotedText(s);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Declarations

std::string oceanCollectionType::declaration() const {
  if (name == "MAP")
    return "MAP(" + (key ? key->declaration() : std::string()) + "," +
           (element ? element->declaration() : std::string()) + ")";
  if (name == "ARRAY") return "ARRAY(" + (element ? element->declaration() : std::string()) + ")";
  if (name == "VECTOR" || name == "VARCHAR") {
    if (size < 0) return name;
    return name + "(" + std::to_string(size) + ")";
  }
  if (name == "SPARSEVECTOR") return name;
  return isUnsigned ? name + " UNSIGNED" : name;
}

// True when a 32-bit float occurs at some level of the tree, so ARRAY(ARRAY(FLOAT)) counts. DOUBLE
// alone does not.
bool oceanCollectionType::needsExactFloat() const {
  if (name == "FLOAT" || name == "VECTOR" || name == "SPARSEVECTOR") return true;
  return (key && key->needsExactFloat()) || (element && element->needsExactFloat());
}

bool needsExactFloat(const oceanCollectionType* type) { return type && type->needsExactFloat(); }

std::optional<std::string> oceanCollectionType::number(std::string_view token) const {
  if (int bits = nodeIntegerBits(name); bits != 0) return integerText(token, bits, isUnsigned);
  return floatText(token, name == "FLOAT", isUnsigned);
}

// Upper-cases the text once, since the recursive parser compares names exactly. A bare scalar such
// as INT is no collection and gives null.
std::shared_ptr<const oceanCollectionType> parseOceanCollection(std::string_view declaration) {
  std::string upper = text::ToUpperASCII(detail::trimASCII(declaration));
  std::string_view head = upper;
  if (auto open = head.find('('); open != std::string_view::npos) head = head.substr(0, open);
  head = detail::trimASCII(head);
  if (head != "MAP" && head != "ARRAY" && head != "VECTOR" && head != "SPARSEVECTOR") return nullptr;
  return parseOceanCollectionPart(upper, 0);
}

std::shared_ptr<const oceanCollectionType> parseOceanCollectionPart(std::string_view part, int depth) {
  // MAP and both vector kinds are accepted at depth 0 alone, VARCHAR and scalars only below it.
  if (depth > kMaxDepth) return nullptr;
  std::string_view name = part;
  std::string_view argument;
  bool hasArgument = false;
  if (auto open = part.find('('); open != std::string_view::npos) {
    name = part.substr(0, open);
    std::string_view inner = part.substr(open + 1);
    // The argument runs from the first opening parenthesis to the closing one at the very end, so
    // "ARRAY(ARRAY(INT))" hands "ARRAY(INT)" to the next level.
    if (!inner.ends_with(')')) return nullptr;
    inner.remove_suffix(1);
    argument = detail::trimASCII(inner);
    hasArgument = true;
  }
  name = detail::trimASCII(name);

  if (name == "MAP") {
    if (depth != 0 || !hasArgument) return nullptr;
    // The first comma ends the key, because no accepted key type contains one. Commas are then
    // left to the value part, where they lead to a refusal.
    auto comma = argument.find(',');
    if (comma == std::string_view::npos) return nullptr;
    auto key = parseOceanCollectionPart(argument.substr(0, comma), depth + 1);
    if (!key || !oceanCollectionElement(*key) || key->name == "ARRAY") return nullptr;
    auto value = parseOceanCollectionPart(argument.substr(comma + 1), depth + 1);
    if (!value || !oceanCollectionElement(*value)) return nullptr;
    return makeNode("MAP", -1, false, std::move(key), std::move(value));
  }
  if (name == "ARRAY") {
    // Arrays may stand at depths 0 to 5, which allows six nested levels with the scalar or VARCHAR
    // at depth 6.
    if (!hasArgument || depth > 5) return nullptr;
    auto element = parseOceanCollectionPart(argument, depth + 1);
    if (!element || !oceanCollectionElement(*element)) return nullptr;
    return makeNode("ARRAY", -1, false, nullptr, std::move(element));
  }
  if (name == "VECTOR") {
    if (depth != 0 || !hasArgument) return nullptr;
    auto n = plainCount(argument, kMaxVectorSize);
    if (!n) return nullptr;
    return makeNode("VECTOR", *n);
  }
  if (name == "VARCHAR") {
    if (depth == 0 || !hasArgument) return nullptr;
    auto n = plainCount(argument, 65535);
    if (!n) return nullptr;
    return makeNode("VARCHAR", *n);
  }
  if (name == "SPARSEVECTOR") {
    if (depth != 0 || hasArgument) return nullptr;
    return makeNode("SPARSEVECTOR");
  }
  if (depth == 0 || hasArgument) return nullptr;
  return scalarPart(name);
}

std::shared_ptr<const oceanCollectionType> openGaussDenseVector(const typeParts& parts) {
  if (parts.name != "PG_CATALOG.VECTOR" || parts.dimensions != 0 || !parts.lengthUnit.empty() ||
      !parts.suffix.empty())
    return nullptr;
  // A given size goes through the ordinary parser and so obeys the same range of 1 to 16000.
  // Without one the node keeps size -1, and the count is then taken from each value.
  if (!parts.parameters.empty()) return parseOceanCollection("VECTOR(" + parts.parameters + ")");
  return makeNode("VECTOR");
}

// ---------------------------------------------------------------------------
// Values

valueResult oceanCollectionValue(std::string_view text, const oceanCollectionType& type, bool textEscapes) {
  if (!text::ValidUTF8(text)) return {};
  oceanCollectionParser p{text, textEscapes};
  auto canonical = p.value(type, false);
  if (!canonical) return {};
  // The parser stops after the closing bracket, so the remainder must be checked here: "[1] "
  // passes, "[1]x" does not.
  for (char c : p.rest)
    if (!blank(c)) return {};
  valueResult r;
  // The key is built before the canonical text is moved into bound.
  r.key = "ob:" + *canonical;
  r.bound = std::move(*canonical);
  r.ok = true;
  return r;
}

// Accepts unsigned 64-bit numbers in strictly rising order, without blanks or leading zeros. Each
// set thus has a single spelling, and the text can serve as its own key: "1,5,9" passes, "5,1" and
// "1,1" fail. Empty text stands for the empty bitmap.
valueResult oceanBitmapValue(std::string_view text) {
  valueResult r;
  if (!text.empty()) {
    bool first = true;
    uint64_t previous = 0;
    size_t start = 0;
    while (true) {
      size_t comma = text.find(',', start);
      std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
      if (item.empty() || (item.size() > 1 && item[0] == '0')) return {};
      for (char c : item)
        if (c < '0' || c > '9') return {};
      auto v = text::ParseUint64(item);
      // first exempts the opening item from the comparison; without it a leading 0 would fail
      // against the initial previous of 0.
      if (!v || (!first && *v <= previous)) return {};
      previous = *v;
      first = false;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  r.key = "ob-bitmap:" + std::string(text);
  r.bound = oceanBitmapArgument{std::string(text)};
  r.ok = true;
  return r;
}

}  // namespace zarn::transfer
