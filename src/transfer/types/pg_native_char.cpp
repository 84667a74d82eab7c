// The single-byte "char" type of the PG family.

#include "transfer/types/pg_native_char.h"

#include <string>

#include "transfer/types/pg_array.h"
#include "transfer/types/value_internal.h"
#include "transfer/types/value.h"

namespace zarn::transfer {

valueResult pgCatalogCharValue(const domain::WireValue& value, const fieldType&) {
  int64_t code = 0;
  if (value.is_text()) {
    // The character itself: so the text 5 is code 53, while the number 5 is code 5.
    const std::string_view t = value.as_text();
    if (t.size() > 1) return {};
    if (t.size() == 1) {
      unsigned char c = static_cast<unsigned char>(t[0]);
      if (c >= 0x80) return {};
      code = c;
    }
  } else {
    auto t = scalarText(value);
    if (!t) return {};
    auto n = detail::parseSignedDecimal(*t);
    if (!n || *n < -128 || *n > 127) return {};
    code = *n;
  }
  valueResult r;
  r.key = "char:" + std::to_string(code);
  r.bound = pgCharArgument{code};
  r.ok = true;
  return r;
}

valueResult pgCatalogCharArrayValue(std::string_view text, const fieldType& field) {
  // Either form keys every element by its code as a signed 8-bit integer, so the
  // reader's code form and a "char" array text of the same codes match.
  fieldType codes;
  codes.parts.name = "INTEGER";
  codes.engine = field.engine;
  codes.kind = fieldKind::integer;
  codes.size = 8;

  pgArrayText r;
  constexpr std::string_view kCodeForm = "pg-char-array:";
  if (text.starts_with(kCodeForm)) {
    r = pgArrayWireValue(text.substr(kCodeForm.size()), codes, codes);
  } else {
    fieldType chars;
    chars.parts.name = "PG_CATALOG.\"CHAR\"";
    chars.engine = field.engine;
    chars.kind = fieldKind::pgChar;
    r = pgArrayWireValue(text, chars, codes);
  }
  if (!r.ok) return {};
  valueResult out;
  out.key = std::move(r.key);
  out.bound = pgCharArrayArgument{std::move(r.text)};
  out.ok = true;
  return out;
}

}  // namespace zarn::transfer
