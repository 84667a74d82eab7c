#pragma once

// What a value converts to: its value key and the value bound to a statement,
// with the typed arguments that the data statements place with wrappers.

#include <cstdint>
#include <string>
#include <variant>

namespace zarn::transfer {

// A byte string (binaries), kept apart from texts.
struct byteString {
  std::string bytes;
  bool operator==(const byteString&) const = default;
};

// Typed arguments: the data statements place each with a wrapper of its own.
struct kingbaseBitLiteral {
  std::string bits;
  bool operator==(const kingbaseBitLiteral&) const = default;
};
struct oceanBitmapArgument {
  std::string members;
  bool operator==(const oceanBitmapArgument&) const = default;
};
struct pgCharArgument {
  int64_t code = 0;
  bool operator==(const pgCharArgument&) const = default;
};
struct pgCharArrayArgument {
  std::string text;
  bool operator==(const pgCharArrayArgument&) const = default;
};
struct kingbaseBitArrayArgument {
  std::string bytes;
  bool operator==(const kingbaseBitArrayArgument&) const = default;
};
struct kingbaseBlobArgument {
  std::string bytes;
  bool operator==(const kingbaseBlobArgument&) const = default;
};
struct openGaussSparseArgument {
  std::string bytes;
  bool operator==(const openGaussSparseArgument&) const = default;
};
struct oceanSpatialArgument {
  std::string wkb;
  uint32_t srid = 0;
  bool operator==(const oceanSpatialArgument&) const = default;
};

// What valueFor gives to bind: null; a boolean; a signed 64-bit integer; an
// unsigned 64-bit integer (OceanBase bits); a machine integer (YEAR); a 64-bit
// float; a text; a byte string; or a typed argument.
using boundValue = std::variant<std::monostate, bool, int64_t, uint64_t, int, double, std::string, byteString,
                                kingbaseBitLiteral, oceanBitmapArgument, pgCharArgument, pgCharArrayArgument,
                                kingbaseBitArrayArgument, kingbaseBlobArgument, openGaussSparseArgument,
                                oceanSpatialArgument>;

// (value key, bound value, ok). When ok is false the other two mean nothing.
struct valueResult {
  std::string key;
  boundValue bound;
  bool ok = false;
};

}  // namespace zarn::transfer
