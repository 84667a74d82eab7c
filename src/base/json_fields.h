#pragma once

// Field tables: one table per record (JSON key, omission rule, member) drives
// both writing and reading, so that the two cannot drift apart.
//
// A record takes part through one function found by argument-dependent lookup,
//   json::Fields<R> JSONFields(const R*);
// declared beside the record in its library's header (ZARN_JSON_RECORD) and
// defined once in that library's sources (ZARN_JSON_FIELDS). Every library that
// writes or reads the record then uses that one table: nothing is specialised
// per record, so no two libraries can hold different copies of it.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/text.h"

namespace zarn::json {

enum class Omit {
  Never,  // always written
  Empty,  // left out when "", false, 0, absent, or an empty list, map or raw value
};

// Codec<T>: Write, Empty and Read (from a mutable value, whose texts it may
// take, or a const one, which it copies) of one member type.
template <class T>
struct Codec;

template <class R>
struct Field {
  std::string_view key;
  Omit omit = Omit::Never;
  void (*write)(Writer&, const R&) = nullptr;
  bool (*empty)(const R&) = nullptr;
  Status (*take)(Value&, R&) = nullptr;
  Status (*copy)(const Value&, R&) = nullptr;
};

template <class R>
using Fields = std::span<const Field<R>>;

// A record: a type with its own field table (a table of a base class does not count).
template <class R>
concept Record = requires(const R* r) {
  { JSONFields(r) } -> std::same_as<Fields<R>>;
};

template <class R, auto M>
constexpr Field<R> F(std::string_view key, Omit omit = Omit::Never) {
  using T = std::remove_cvref_t<decltype(std::declval<R&>().*M)>;
  return Field<R>{
      key,
      omit,
      [](Writer& w, const R& r) { Codec<T>::Write(w, r.*M); },
      [](const R& r) { return Codec<T>::Empty(r.*M); },
      [](Value& v, R& r) { return Codec<T>::Read(v, r.*M); },
      [](const Value& v, R& r) { return Codec<T>::Read(v, r.*M); },
  };
}

// A table from fields and whole lists of fields, in their order: a record that
// carries a base record's members at its own level splices in the base's list.
template <class R, class Part>
inline constexpr size_t kTableWidth = std::tuple_size_v<Part>;
template <class R>
inline constexpr size_t kTableWidth<R, Field<R>> = 1;

template <class R, class... Parts>
constexpr auto Table(const Parts&... parts) {
  std::array<Field<R>, (size_t{0} + ... + kTableWidth<R, Parts>)> out{};
  size_t i = 0;
  auto put = [&](const auto& part) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(part)>, Field<R>>) {
      out[i++] = part;
    } else {
      for (const auto& f : part) out[i++] = f;
    }
  };
  (put(parts), ...);
  return out;
}

inline Error TypeError(std::string_view want) {
  return Error(std::string("JSON 值应为") + std::string(want), ErrorKind::Invalid);
}

template <class R>
void WriteRecord(Writer& w, const R& r, Fields<R> fields) {
  w.BeginObject();
  for (const auto& f : fields) {
    if (f.omit == Omit::Empty && f.empty(r)) continue;
    w.Key(f.key);
    f.write(w, r);
  }
  w.EndObject();
}

// The field for a member name: the exact key first, then ignoring letter case.
template <class R>
const Field<R>* MatchField(std::string_view name, Fields<R> fields) {
  for (const auto& f : fields)
    if (f.key == name) return &f;
  for (const auto& f : fields)
    if (text::EqualFoldASCII(f.key, name)) return &f;
  return nullptr;
}

// Members are applied in their order, so of two members that match one field
// the later wins; unknown members are ignored; null leaves the record as it is.
template <class R, class V>
Status ReadRecord(V& v, R& r, Fields<R> fields) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(TypeError("对象"));
  for (auto& member : v.as_object()) {
    const Field<R>* f = MatchField(member.first, fields);
    if (!f) continue;
    Status s;
    if constexpr (std::is_const_v<V>) {
      s = f->copy(member.second, r);
    } else {
      s = f->take(member.second, r);
    }
    if (!s) return Fail(s.error().Wrap("字段 " + std::string(f->key) + ": "));
  }
  return Ok();
}

template <Record R>
struct Codec<R> {
  static void Write(Writer& w, const R& r) { WriteRecord<R>(w, r, JSONFields(static_cast<const R*>(nullptr))); }
  static bool Empty(const R&) { return false; }
  template <class V>
  static Status Read(V& v, R& r) {
    return ReadRecord<R>(v, r, JSONFields(static_cast<const R*>(nullptr)));
  }
};

template <>
struct Codec<std::string> {
  static void Write(Writer& w, const std::string& s) { w.String(s); }
  static bool Empty(const std::string& s) { return s.empty(); }
  template <class V>
  static Status Read(V& v, std::string& out) {
    if (v.is_null()) return Ok();
    if (!v.is_string()) return Fail(TypeError("文本"));
    if constexpr (std::is_const_v<V>) {
      out = v.as_string();
    } else {
      out = std::move(v.as_string());
    }
    return Ok();
  }
};

template <>
struct Codec<bool> {
  static void Write(Writer& w, bool b) { w.Bool(b); }
  static bool Empty(bool b) { return !b; }
  template <class V>
  static Status Read(V& v, bool& out) {
    if (v.is_null()) return Ok();
    if (!v.is_bool()) return Fail(TypeError("布尔值"));
    out = v.as_bool();
    return Ok();
  }
};

// Integers of a fixed width: only plain integer texts in range read (for an
// unsigned one, without a sign).
template <class I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
struct IntCodec {
  static void Write(Writer& w, I i) {
    if constexpr (std::is_signed_v<I>) {
      w.Int(i);
    } else {
      w.Uint(i);
    }
  }
  static bool Empty(I i) { return i == 0; }
  template <class V>
  static Status Read(V& v, I& out) {
    if (v.is_null()) return Ok();
    if (!v.is_number()) return Fail(TypeError("整数"));
    const std::string_view t = v.number_text();
    std::optional<I> n;
    if constexpr (std::is_signed_v<I>) {
      auto wide = text::ParseInt64(t);
      if (wide && *wide >= std::numeric_limits<I>::min() && *wide <= std::numeric_limits<I>::max()) {
        n = static_cast<I>(*wide);
      }
    } else {
      auto wide = t.empty() || t[0] == '-' ? std::nullopt : text::ParseUint64(t);
      if (wide && *wide <= std::numeric_limits<I>::max()) n = static_cast<I>(*wide);
    }
    if (!n) return Fail(Error("JSON 整数 " + std::string(t) + " 无效或超出范围", ErrorKind::Invalid));
    out = *n;
    return Ok();
  }
};
template <>
struct Codec<int64_t> : IntCodec<int64_t> {};
template <>
struct Codec<int32_t> : IntCodec<int32_t> {};
template <>
struct Codec<uint64_t> : IntCodec<uint64_t> {};

// A JSON value kept as its compact text (empty: none, written as null).
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawJSON&) const = default;
};

template <>
struct Codec<RawJSON> {
  static void Write(Writer& w, const RawJSON& r) {
    if (r.text.empty()) {
      w.Null();
    } else {
      w.Raw(r.text);
    }
  }
  static bool Empty(const RawJSON& r) { return r.text.empty(); }
  template <class V>
  static Status Read(V& v, RawJSON& out) {
    out.text = json::Write(v);
    return Ok();
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Write(Writer& w, const std::optional<T>& o) {
    if (!o) {
      w.Null();
    } else {
      Codec<T>::Write(w, *o);
    }
  }
  static bool Empty(const std::optional<T>& o) { return !o.has_value(); }
  template <class V>
  static Status Read(V& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    if (!out) out.emplace();
    return Codec<T>::Read(v, *out);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void Write(Writer& w, const std::vector<T>& list) {
    w.BeginArray();
    for (const auto& e : list) Codec<T>::Write(w, e);
    w.EndArray();
  }
  static bool Empty(const std::vector<T>& list) { return list.empty(); }
  template <class V>
  static Status Read(V& v, std::vector<T>& out) {
    out.clear();
    if (v.is_null()) return Ok();
    if (!v.is_array()) return Fail(TypeError("数组"));
    auto& items = v.as_array();
    out.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      auto s = Codec<T>::Read(items[i], out[i]);
      if (!s) return Fail(s.error().Wrap("第 " + std::to_string(i + 1) + " 项: "));
      // What was read is no longer needed: release it now to keep the peak low.
      if constexpr (!std::is_const_v<V>) items[i] = Value();
    }
    return Ok();
  }
};

// Maps are written in ascending byte order of their keys (std::string compares
// as unsigned bytes); of repeated member names the last wins. Map is any
// std::map-like container keyed by text.
template <class Map>
struct MapCodec {
  using T = typename Map::mapped_type;
  static void Write(Writer& w, const Map& m) {
    w.BeginObject();
    for (const auto& [k, e] : m) {
      w.Key(k);
      Codec<T>::Write(w, e);
    }
    w.EndObject();
  }
  static bool Empty(const Map& m) { return m.empty(); }
  template <class V>
  static Status Read(V& v, Map& out) {
    out.clear();
    if (v.is_null()) return Ok();
    if (!v.is_object()) return Fail(TypeError("对象"));
    if constexpr (requires { out.reserve(size_t{}); }) out.reserve(v.as_object().size());
    for (auto& member : v.as_object()) {
      // Written maps arrive sorted, so the end is the right place nearly always.
      const size_t before = out.size();
      typename Map::iterator it;
      if constexpr (std::is_const_v<V>) {
        it = out.try_emplace(out.end(), member.first);
      } else {
        it = out.try_emplace(out.end(), std::move(member.first));
      }
      if (out.size() == before) it->second = T{};  // a repeated name: the last one counts
      auto s = Codec<T>::Read(member.second, it->second);
      if (!s) return Fail(s.error().Wrap("成员 " + it->first + ": "));
    }
    return Ok();
  }
};

template <class T, class C>
struct Codec<std::map<std::string, T, C>> : MapCodec<std::map<std::string, T, C>> {};

// The compact standard JSON text of a value (no trailing newline).
template <class T>
std::string Encode(const T& value) {
  std::string out;
  Writer w(out);
  Codec<T>::Write(w, value);
  return out;
}

}  // namespace zarn::json

// Declares, in the record's namespace, its table and its JSON functions:
// WriteJSON appends the standard JSON text; ReadJSON fills a record from a JSON
// value, the rvalue form moving texts out of the value instead of copying them.
#define ZARN_JSON_RECORD(T)                                            \
  ::zarn::json::Fields<T> JSONFields(const T*);                        \
  void WriteJSON(::zarn::json::Writer& w, const T& record);            \
  ::zarn::Status ReadJSON(const ::zarn::json::Value& v, T& out);       \
  ::zarn::Status ReadJSON(::zarn::json::Value&& v, T& out);

// Defines what ZARN_JSON_RECORD declares, from the fields (and lists of fields)
// in their JSON order: F<R, &R::Member>("key"[, O::Empty]).
#define ZARN_JSON_FIELDS(T, ...)                                                           \
  ::zarn::json::Fields<T> JSONFields(const T*) {                                           \
    using R [[maybe_unused]] = T;                                                          \
    using O [[maybe_unused]] = ::zarn::json::Omit;                                         \
    using ::zarn::json::F;                                                                 \
    static constexpr auto fields = ::zarn::json::Table<T>(__VA_ARGS__);                    \
    return fields;                                                                         \
  }                                                                                        \
  void WriteJSON(::zarn::json::Writer& w, const T& record) { ::zarn::json::Codec<T>::Write(w, record); } \
  ::zarn::Status ReadJSON(const ::zarn::json::Value& v, T& out) { return ::zarn::json::Codec<T>::Read(v, out); } \
  ::zarn::Status ReadJSON(::zarn::json::Value&& v, T& out) { return ::zarn::json::Codec<T>::Read(v, out); }
