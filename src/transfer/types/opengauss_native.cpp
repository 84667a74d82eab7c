/*
 * Checks the text of engine-native values and spells their types for DDL. pgNativeTextValue hands
 * a column's type name and text to nativeValueUsed, which either refuses the value or returns the
 * form to store, and that one form becomes both the key and the bound text. pgRecordNameLength
 * serves the two-field record check there and relies on the quoting the pattern has already
 * matched. openGaussNativeTypeSQL works apart from the values, on parsed type parts alone.
 */
#include "transfer/types/opengauss_native.h"

#include <re2/re2.h>

#include "base/text.h"
#include "transfer/types/value_compatibility.h"

namespace zarn::transfer {

namespace {

// True for an empty text, so callers check the length as well.
bool hexDigits(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

const RE2& snapshotNamePattern() {
  static const RE2 pattern(R"re(^\(("(?:[^"\\]|""|\\.)*"|[^(),"\\]*),("(?:[^"\\]|""|\\.)*"|[^(),"\\]*)\)$)re");
  return pattern;
}
// Compiled with the other name tables at start, not on the first value.
[[maybe_unused]] const RE2& snapshotNamePatternAtStart = snapshotNamePattern();

// NAMEDATALEN less its terminator.
constexpr size_t kNameBytes = 63;

std::optional<std::string> nativeValueUsed(std::string_view v, std::string_view name) {
  if (name == "HLL") {
    if (!v.starts_with("\\x")) return std::nullopt;
    std::string_view digits = v.substr(2);
    if (digits.size() < 52 || digits.size() % 2 != 0 || !hexDigits(digits)) return std::nullopt;
    // Lowering comes before the prefix test, so 484C4C passes too and both spellings end in one
    // key.
    std::string lower = text::ToLowerASCII(digits);
    if (!lower.starts_with("484c4c")) return std::nullopt;
    return "\\x" + lower;
  }
  if (name == "NAME") {
    if (v.size() > kNameBytes) return std::nullopt;
    return std::string(v);
  }
  if (name == "SMGR") {
    if (v != "magnetic disk") return std::nullopt;
    return std::string(v);
  }
  if (name == "HASH16" || name == "HASH32") {
    const size_t want = name == "HASH16" ? 16 : 32;
    if (v.size() != want || !hexDigits(v)) return std::nullopt;
    return text::ToLowerASCII(v);
  }
  if (name == "DB4AI.SNAPSHOT_NAME") {
    re2::StringPiece first, second;
    // Both captures keep their surrounding quotes, which pgRecordNameLength needs to tell a quoted
    // field from a bare one.
    if (!RE2::FullMatch(re2::StringPiece(v.data(), v.size()), snapshotNamePattern(), &first, &second))
      return std::nullopt;
    if (pgRecordNameLength({first.data(), first.size()}) > kNameBytes ||
        pgRecordNameLength({second.data(), second.size()}) > kNameBytes)
      return std::nullopt;
    return std::string(v);
  }
  // A name with no rule above passes its text unchanged and unchecked.
  return std::string(v);
}

}  // namespace

// The field "a""b", quotes included, is six bytes long but counts 3. The last byte of a quoted
// field is dropped without a look, so the caller must have matched the closing quote.
size_t pgRecordNameLength(std::string_view field) {
  if (field.size() < 2 || field.front() != '"') return field.size();
  std::string_view inner = field.substr(1, field.size() - 2);
  size_t n = 0;
  for (size_t i = 0; i < inner.size(); ++n) {
    unsigned char c = static_cast<unsigned char>(inner[i]);
    // A quote or backslash at the very end has no partner and counts as itself.
    if ((c == '"' || c == '\\') && i + 1 < inner.size()) {
      ++i;  // the escaped character is counted below
      c = static_cast<unsigned char>(inner[i]);
    }
    // One UTF-8 character: skip its continuation bytes.
    ++i;
    if (c >= 0x80)
      while (i < inner.size() && (static_cast<unsigned char>(inner[i]) & 0xC0) == 0x80) ++i;
  }
  return n;
}

valueResult pgNativeTextValue(std::string_view text, const fieldType& field) {
  auto used = nativeValueUsed(text, field.parts.name);
  if (!used) return {};
  valueResult out;
  // The key copies the text before the next line moves it away.
  out.key = "raw:" + *used;
  out.bound = std::move(*used);
  out.ok = true;
  return out;
}

std::optional<std::string> openGaussNativeTypeSQL(const typeParts& parts) {
  const std::string& name = parts.name;
  if (!parts.parameters.empty() || !parts.suffix.empty() || parts.dimensions > 6) return std::nullopt;
  if (parts.dimensions > 0) {
    if (openGaussAnyType(name) || openGaussLiteralPlaceholder(name) || name == "SMGR" || name == "HLL" ||
        name == "DB4AI.SNAPSHOT_NAME")
      return std::nullopt;
  } else if (pgNullElementCatalogArray(Engine::openGauss, name) || kingbaseCollectionArray(name)) {
    // These are only ever written as arrays.
    return std::nullopt;
  }
  std::string dims;
  for (int i = 0; i < parts.dimensions; ++i) dims += "[]";
  if (kingbaseCollectionArray(name)) return text::ToLowerASCII(name) + dims;
  // The name carries its own quotes, and lower-casing it would lose the capitals that a quoted
  // identifier keeps.
  if (name == "\"TDIGESTDATA\"") return "pg_catalog.\"TdigestData\"" + dims;
  // No brackets are needed here, as an array of this type was refused above.
  if (name == "DB4AI.SNAPSHOT_NAME") return std::string("\"db4ai\".\"snapshot_name\"");
  return "pg_catalog." + text::ToLowerASCII(name) + dims;
}

}  // namespace zarn::transfer
