/*
 * Validates sparse vectors in their binary send form, byte by byte, and decides which plans may
 * copy them. openGaussSparseValue takes the dimension from the declared type, decodes the
 * hexadecimal text and picks the vector or the array check; the array check runs the vector check
 * on each non-null element. The plan functions use the same type parser on column declarations, so
 * a column counts as sparse there exactly when its values could be read here.
 */
#include "transfer/types/opengauss_sparse.h"

#include <bit>
#include <cmath>

#include "base/text.h"
#include "domain/opengauss_sparse.h"

namespace zarn::transfer {

namespace {

// Reads four bytes, highest first, without a bounds check; callers compare the size before they
// read.
uint32_t readU32(std::string_view b, size_t at) {
  return uint32_t{static_cast<unsigned char>(b[at])} << 24 | uint32_t{static_cast<unsigned char>(b[at + 1])} << 16 |
         uint32_t{static_cast<unsigned char>(b[at + 2])} << 8 | uint32_t{static_cast<unsigned char>(b[at + 3])};
}
int32_t readI32(std::string_view b, size_t at) { return static_cast<int32_t>(readU32(b, at)); }

constexpr uint32_t kMaxDimension = 1000000000;
constexpr uint32_t kMaxStored = 16000;
constexpr uint32_t kSparseVecOID = 8307;
constexpr int64_t kInt32Max = 2147483647;

bool sparseColumn(const domain::List<domain::Column>& columns) {
  // The test is whether a result is present, not its value: a sparse type without a dimension
  // gives 0 and still counts.
  for (const auto& column : domain::Items(columns))
    if (openGaussSparseType(parseType(column.Type))) return true;
  return false;
}

}  // namespace

std::optional<int64_t> openGaussSparseType(const typeParts& parts) {
  if (parts.name != "PG_CATALOG.SPARSEVEC" || parts.dimensions > 6 || !parts.lengthUnit.empty() ||
      !parts.suffix.empty())
    return std::nullopt;
  if (parts.parameters.empty()) return 0;
  // Ten digits hold the largest dimension and cannot overflow 64 bits. Leading zeros count towards
  // the ten.
  if (parts.parameters.size() > 10) return std::nullopt;
  for (char c : parts.parameters)
    if (c < '0' || c > '9') return std::nullopt;
  auto n = text::ParseUint64(parts.parameters);
  if (!n || *n < 1 || *n > kMaxDimension) return std::nullopt;
  return static_cast<int64_t>(*n);
}

// The layout is the dimension, the entry count n, a zero word, n indexes and then n floats. With n
// = 2 the floats start at byte 20 and the whole is 28 bytes.
bool validSparseVectorBinary(std::string_view b, int64_t declaredDimension) {
  if (b.size() < 12) return false;
  const uint32_t dim = readU32(b, 0);
  if (dim == 0 || dim > kMaxDimension) return false;
  if (declaredDimension != 0 && dim != declaredDimension) return false;
  const uint32_t n = readU32(b, 4);
  if (n > dim || n > kMaxStored) return false;
  if (readU32(b, 8) != 0) return false;
  if (b.size() != 12 + 8 * static_cast<size_t>(n)) return false;
  const size_t values = 12 + 4 * static_cast<size_t>(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t index = readU32(b, 12 + 4 * static_cast<size_t>(i));
    if (index >= dim) return false;
    // Indexes start at 0 and must strictly rise, so a duplicate is refused as well as a wrong
    // order.
    if (i > 0 && index <= readU32(b, 12 + 4 * static_cast<size_t>(i - 1))) return false;
    const float coefficient = std::bit_cast<float>(readU32(b, values + 4 * static_cast<size_t>(i)));
    // Negative zero compares equal to 0.0f and is refused too; NaN is caught by the second test.
    if (coefficient == 0.0f || !std::isfinite(coefficient)) return false;
  }
  return true;
}

// The layout is the dimension count, the has-null flag, the element OID, a size and lower bound
// per dimension, then the elements, each behind its length.
bool validSparseArrayBinary(std::string_view b, int64_t declaredDimension) {
  if (b.size() < 12) return false;
  const uint32_t k = readU32(b, 0);
  const uint32_t hasNull = readU32(b, 4);
  if (k > 6 || hasNull > 1 || readU32(b, 8) != kSparseVecOID) return false;
  if (k == 0) return b.size() == 12 && hasNull == 0;
  const size_t headers = 12 + 8 * static_cast<size_t>(k);
  if (b.size() < headers) return false;
  // Each element takes at least a 4-byte length, which bounds the element count
  // before any product can overflow.
  const uint64_t words = (b.size() - headers) / 4;
  uint64_t count = 1;
  for (uint32_t d = 0; d < k; ++d) {
    const int64_t size = readI32(b, 12 + 8 * static_cast<size_t>(d));
    const int64_t lower = readI32(b, 16 + 8 * static_cast<size_t>(d));
    // Both are 64-bit here, so the sum cannot wrap.
    if (size < 1 || size + lower > kInt32Max) return false;
    // The count never exceeds the words available and never becomes 0, so the division is defined.
    // With 6 words and a count of 2, a size of 4 is refused since 6 / 2 = 3.
    if (words / count < static_cast<uint64_t>(size)) return false;
    count *= static_cast<uint64_t>(size);
  }
  size_t at = headers;
  for (uint64_t e = 0; e < count; ++e) {
    if (b.size() - at < 4) return false;
    const int32_t length = readI32(b, at);
    at += 4;
    // Without the flag, a length of -1 falls through to the next test and is refused.
    if (length == -1 && hasNull == 1) continue;
    if (length < 12 || static_cast<size_t>(length) > b.size() - at) return false;
    if (!validSparseVectorBinary(b.substr(at, static_cast<size_t>(length)), declaredDimension)) return false;
    at += static_cast<size_t>(length);
  }
  return at == b.size();
}

valueResult openGaussSparseValue(std::string_view text, const fieldType& field) {
  constexpr std::string_view prefix = "og-sparse:";
  if (!text.starts_with(prefix)) return {};
  auto declared = openGaussSparseType(field.parts);
  if (!declared) return {};
  auto bytes = text::HexDecode(text.substr(prefix.size()));
  if (!bytes) return {};
  std::string key;
  if (field.parts.dimensions > 0) {
    if (!validSparseArrayBinary(*bytes, *declared)) return {};
    // Digits 14 and 15 are byte 7, the low byte of the flag. Validation has limited the flag to 0
    // or 1, so its other bytes are already zero.
    key = text::HexEncode(*bytes);
    // The flag says only whether the server saw a NULL element; equal arrays may differ in it.
    key[14] = '0';
    key[15] = '0';
  } else {
    if (!validSparseVectorBinary(*bytes, *declared)) return {};
    key = text::HexEncode(*bytes);
  }
  valueResult out;
  out.key = std::move(key);
  // The bound value keeps the flag as it was received; only the key was changed.
  out.bound = openGaussSparseArgument{std::move(*bytes)};
  out.ok = true;
  return out;
}

bool UsesOpenGaussSparseStorage(const domain::PlanTable& table) {
  if (sparseColumn(table.Source.Columns) || sparseColumn(table.Desired.Columns)) return true;
  return table.Target && sparseColumn(table.Target->Columns);
}

Status checkOpenGaussSparsePlan(const domain::PlanTable& table, const domain::PlanConfig& config) {
  if (!UsesOpenGaussSparseStorage(table)) return Ok();
  if (domain::parseEngine(config.SourceEngine) != Engine::openGauss ||
      domain::parseEngine(config.TargetEngine) != Engine::openGauss)
    return Fail("openGauss 原生稀疏向量仅支持同库同步");
  if (!domain::OpenGaussSparseBaseline(config.SourceEngine, config.SourceMode, config.SourceVersion) ||
      !domain::OpenGaussSparseBaseline(config.TargetEngine, config.TargetMode, config.TargetVersion))
    return Fail("来源和目标需要使用已验证的 openGauss Lite 7.0.0-RC1 A 模式，请重新采集或手工处理稀疏向量");
  return Ok();
}

}  // namespace zarn::transfer
