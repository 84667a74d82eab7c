/*
 * Decodes RAW wire text to bytes and builds keys, bound values and converted wire values from
 * them. openGaussRawValue and convertOpenGaussRawWire both go through decodeOpenGaussRawWire, so
 * RAW text is unwrapped in one place.
 */
#include "transfer/types/opengauss_raw.h"

#include "base/text.h"

namespace zarn::transfer {

bool openGaussRawField(const fieldType& field) {
  return field.engine == Engine::openGauss && field.parts.name == "RAW";
}

Result<std::string> decodeOpenGaussRawWire(std::string_view text) {
  // Two layers come off in turn: the byte 0x01 arrives as "MDE=", which is the base64 of the text
  // "01".
  auto hex = text::Base64Decode(text);
  if (!hex) return Fail("RAW 值不是有效的 base64 文本");
  auto bytes = text::HexDecode(*hex);
  if (!bytes) return Fail("RAW 值不是有效的十六进制文本");
  return std::move(*bytes);
}

valueResult openGaussRawValue(std::string_view text, const fieldType& field) {
  auto bytes = decodeOpenGaussRawWire(text);
  if (!bytes) return {};
  // A size of -1 means no limit; otherwise it counts decoded bytes, not hexadecimal digits.
  if (field.size != -1 && (field.size < 0 || bytes->size() > static_cast<uint64_t>(field.size))) return {};
  valueResult out;
  out.key = "x:" + text::Base64Encode(*bytes);
  out.bound = text::ToUpperASCII(text::HexEncode(*bytes));
  out.ok = true;
  return out;
}

std::optional<domain::WireValue> convertOpenGaussRawWire(const domain::WireValue& value, const fieldType& source) {
  if (!value.is_text()) return std::nullopt;
  const std::string_view text = value.as_text();
  if (openGaussRawField(source)) {
    auto bytes = decodeOpenGaussRawWire(text);
    if (!bytes) return std::nullopt;
    return domain::WireValue::Text(text::Base64Encode(*bytes));
  }
  auto bytes = text::Base64Decode(text);
  if (!bytes) return std::nullopt;
  return domain::WireValue::Text(text::Base64Encode(text::HexEncode(*bytes)));
}

}  // namespace zarn::transfer
