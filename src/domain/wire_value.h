#pragma once

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace zarn::domain {

// One cell of a row in its lossless form. Row readers produce Null, Bool, Int
// (within +-(2^53-1)), Float64, Float32 and Text; rows read back from JSON hold
// every number as Number, its exact decimal text, never turned into a float.
//
// Sixteen bytes: rows hold millions of these, so a text of up to 14 bytes lives
// inside the cell and a longer one in one block of exactly its size.
class WireValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, Float64, Float32, Text, Number };

  WireValue() noexcept { Clear(); }
  static WireValue Null() { return WireValue(); }
  static WireValue Bool(bool b) {
    WireValue v(Kind::Bool);
    v.Store(b);
    return v;
  }
  static WireValue Int(int64_t i) {
    WireValue v(Kind::Int);
    v.Store(i);
    return v;
  }
  static WireValue Float64(double d) {
    WireValue v(Kind::Float64);
    v.Store(d);
    return v;
  }
  static WireValue Float32(float f) {
    WireValue v(Kind::Float32);
    v.Store(f);
    return v;
  }
  static WireValue Text(std::string_view s) { return WireValue(Kind::Text, s); }
  // A JSON number text exactly as read; the caller vouches for its syntax.
  static WireValue Number(std::string_view text) { return WireValue(Kind::Number, text); }

  WireValue(const WireValue& o) {
    if (o.OnHeap()) {
      Clear();
      SetText(o.kind(), o.TextView());
    } else {
      std::memcpy(raw_, o.raw_, sizeof raw_);
    }
  }
  WireValue(WireValue&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.Clear();
  }
  WireValue& operator=(const WireValue& o) {
    if (this != &o) *this = WireValue(o);
    return *this;
  }
  WireValue& operator=(WireValue&& o) noexcept {
    if (this != &o) {
      Destroy();
      std::memcpy(raw_, o.raw_, sizeof raw_);
      o.Clear();
    }
    return *this;
  }
  ~WireValue() { Destroy(); }

  // The row forms of driver values: integers beyond +-(2^53-1) as their decimal
  // text, non-finite floats as "NaN", "+Inf" or "-Inf".
  static constexpr int64_t kMaxExactInt = 9007199254740991;
  static WireValue FromInt64(int64_t i);
  static WireValue FromUint64(uint64_t u);
  static WireValue FromDouble(double d);
  static WireValue FromFloat(float f);

  Kind kind() const { return static_cast<Kind>(raw_[0]); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_number() const { return kind() == Kind::Number; }

  bool as_bool() const { return Expect(Kind::Bool), Load<bool>(); }
  int64_t as_int() const { return Expect(Kind::Int), Load<int64_t>(); }
  double as_float64() const { return Expect(Kind::Float64), Load<double>(); }
  float as_float32() const { return Expect(Kind::Float32), Load<float>(); }
  // Valid while the value lives unchanged (a move carries a short text along).
  std::string_view as_text() const { return Expect(Kind::Text), TextView(); }
  std::string_view number_text() const { return Expect(Kind::Number), TextView(); }

  // JSON: null, true/false, the integer, the float's shortest text (a 32-bit
  // float widened exactly to 64 bits, so 0.1f writes 0.10000000149011612;
  // non-finite floats never reach here: readers send them as text), the string,
  // or the exact number text.
  void WriteJSON(json::Writer& w) const;
  // The same JSON text appended to out; false when a non-finite float went out as null.
  bool AppendJSON(std::string& out) const;
  // The most bytes of that text, and the text written at d, which has that room;
  // `finite` is cleared when a non-finite float went out as null.
  size_t JSONRoom() const {
    switch (kind()) {
      case Kind::Text: return json::QuotedRoom(TextView().size());
      case Kind::Number: return TextView().size();
      case Kind::Float64:
      case Kind::Float32: return json::kFloatRoom;
      default: return 24;
    }
  }
  char* PutJSON(char* d, bool& finite) const;
  json::Value ToJSON() const;
  // From a JSON scalar; arrays and objects are refused.
  static Result<WireValue> FromJSON(const json::Value& v);

  bool operator==(const WireValue& other) const;

 private:
  // raw_[0] the kind; raw_[1] the length of an inline text, or kOnHeap. Scalars sit at
  // raw_+8; an inline text at raw_+2; a long text's length at raw_+4, its block at raw_+8.
  static constexpr uint8_t kOnHeap = 0xFF;
  static constexpr size_t kInline = 14;

  void Expect(Kind k) const {
    if (kind() != k) std::abort();
  }
  bool HasText() const { return kind() == Kind::Text || kind() == Kind::Number; }
  bool OnHeap() const { return HasText() && raw_[1] == kOnHeap; }
  template <class T>
  void Store(T v) {
    std::memcpy(raw_ + 8, &v, sizeof v);
  }
  template <class T>
  T Load() const {
    T v;
    std::memcpy(&v, raw_ + 8, sizeof v);
    return v;
  }
  char* Block() const { return Load<char*>(); }
  std::string_view TextView() const {
    if (raw_[1] != kOnHeap) return {reinterpret_cast<const char*>(raw_ + 2), raw_[1]};
    uint32_t n;
    std::memcpy(&n, raw_ + 4, sizeof n);
    return {Block(), n};
  }
  void SetText(Kind k, std::string_view s) {
    raw_[0] = static_cast<uint8_t>(k);
    if (s.size() <= kInline) {
      raw_[1] = static_cast<uint8_t>(s.size());
      if (!s.empty()) std::memcpy(raw_ + 2, s.data(), s.size());
      return;
    }
    // No server sends a single value of 4 GiB; refuse rather than cut it.
    if (s.size() > UINT32_MAX) throw std::length_error("WireValue text");
    const auto n = static_cast<uint32_t>(s.size());
    char* p = new char[n];
    std::memcpy(p, s.data(), n);
    raw_[1] = kOnHeap;
    std::memcpy(raw_ + 4, &n, sizeof n);
    Store(p);
  }
  void Clear() noexcept { std::memset(raw_, 0, sizeof raw_); }
  void Destroy() noexcept {
    if (OnHeap()) delete[] Block();
    Clear();
  }
  explicit WireValue(Kind k) noexcept {
    Clear();
    raw_[0] = static_cast<uint8_t>(k);
  }
  WireValue(Kind k, std::string_view s) {
    Clear();
    SetText(k, s);
  }

  alignas(8) uint8_t raw_[16];
};

// Anything that views as a column name (so never an iterator: the hinted
// insertions take one first).
template <class K>
concept RowName = std::convertible_to<const K&, std::string_view>;

// The column names of rows, ascending in byte order; the rows of one read share one.
using RowNames = std::vector<std::string>;

// A table row: column name -> wire value, with the std::map interface that rows
// need. The names are one sorted table shared by the rows of a read and the cells
// one vector in the same order, so that its JSON map comes out in byte order of the
// keys and a row costs little more than its values. A row that gains or loses a
// name takes its own copy of the table first.
// Unlike std::map, an insertion or erasure invalidates iterators and references,
// an iterator's element is a pair of references made on access, and names must not
// be changed through an iterator.
class Row {
 public:
  using key_type = std::string;
  using mapped_type = WireValue;
  using value_type = std::pair<std::string, WireValue>;
  using size_type = std::size_t;

 private:
  template <bool Const>
  class Iter {
   public:
    using Value = std::conditional_t<Const, const WireValue, WireValue>;
    using Owner = std::conditional_t<Const, const Row, Row>;
    struct Ref {
      const std::string& first;
      Value& second;
    };
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Ref;
    using difference_type = std::ptrdiff_t;
    using reference = Ref&;
    using pointer = const Ref*;

    Iter() = default;
    Iter(Owner* row, size_t i) : row_(row), i_(i) {}
    Iter(const Iter& o) : row_(o.row_), i_(o.i_) {}
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& o) : row_(o.row_), i_(o.i_) {}
    Iter& operator=(const Iter& o) {
      row_ = o.row_;
      i_ = o.i_;
      ref_.reset();
      return *this;
    }

    Ref& operator*() const {
      ref_.emplace(Ref{(*row_->names_)[i_], row_->cells_[i_]});
      return *ref_;
    }
    const Ref* operator->() const { return &**this; }
    Iter& operator++() { return ++i_, *this; }
    Iter operator++(int) { return Iter(row_, i_++); }
    Iter& operator--() { return --i_, *this; }
    Iter operator--(int) { return Iter(row_, i_--); }
    Iter& operator+=(difference_type n) { return i_ += n, *this; }
    Iter& operator-=(difference_type n) { return i_ -= n, *this; }
    friend Iter operator+(Iter it, difference_type n) { return it += n; }
    friend Iter operator-(Iter it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iter& a, const Iter& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const Iter& a, const Iter& b) { return a.i_ <=> b.i_; }

   private:
    friend class Row;
    friend class Iter<!Const>;
    Owner* row_ = nullptr;
    size_t i_ = 0;
    mutable std::optional<Ref> ref_;
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  Row() = default;
  // Of repeated names the first counts, as with std::map.
  Row(std::initializer_list<value_type> cells) {
    reserve(cells.size());
    for (const auto& c : cells) try_emplace(c.first, c.second);
  }
  // The rows of one read: `names` ascending and unique, `cells` in their order.
  Row(std::shared_ptr<RowNames> names, std::vector<WireValue> cells)
      : names_(std::move(names)), cells_(std::move(cells)) {
    if (!names_ || names_->size() != cells_.size()) throw std::invalid_argument("Row: names and cells differ");
  }

  iterator begin() noexcept { return {this, 0}; }
  iterator end() noexcept { return {this, cells_.size()}; }
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, cells_.size()}; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }

  bool empty() const noexcept { return cells_.empty(); }
  size_type size() const noexcept { return cells_.size(); }
  void reserve(size_type n) {
    cells_.reserve(n);
    // A shared table is copied only when a name really changes.
    if (!names_ || names_.use_count() == 1) OwnNames().reserve(n);
  }
  void clear() noexcept {
    cells_.clear();
    names_.reset();
  }
  // The shared name table (null for a row that never had a cell).
  const std::shared_ptr<RowNames>& names() const noexcept { return names_; }
  // The cells in the order of the names.
  const std::vector<WireValue>& cells() const noexcept { return cells_; }

  iterator lower_bound(std::string_view name) { return {this, Lower(name)}; }
  const_iterator lower_bound(std::string_view name) const { return {this, Lower(name)}; }
  iterator find(std::string_view name) { return {this, Find(name)}; }
  const_iterator find(std::string_view name) const { return {this, Find(name)}; }
  bool contains(std::string_view name) const { return Find(name) != size(); }
  size_type count(std::string_view name) const { return contains(name) ? 1 : 0; }

  WireValue& at(std::string_view name) {
    const size_t i = Find(name);
    if (i == size()) throw std::out_of_range("Row::at");
    return cells_[i];
  }
  const WireValue& at(std::string_view name) const {
    const size_t i = Find(name);
    if (i == size()) throw std::out_of_range("Row::at");
    return cells_[i];
  }
  template <RowName K>
  WireValue& operator[](K&& name) {
    return cells_[Emplace(std::string_view(name), std::forward<K>(name)).first];
  }

  // Readers produce cells in name order: a name past the last one is appended;
  // any other is inserted in its place, or left alone when already there.
  template <RowName K, class... A>
  std::pair<iterator, bool> try_emplace(K&& name, A&&... args) {
    auto [i, added] = Emplace(std::string_view(name), std::forward<K>(name), std::forward<A>(args)...);
    return {iterator(this, i), added};
  }
  // With a hint of where the name belongs; end() is the append fast path.
  template <RowName K, class... A>
  iterator try_emplace(const_iterator hint, K&& name, A&&... args) {
    const std::string_view n(name);
    const size_t h = hint.i_;
    if ((h == size() || n < std::string_view((*names_)[h])) && (h == 0 || std::string_view((*names_)[h - 1]) < n)) {
      Put(h, std::forward<K>(name), std::forward<A>(args)...);
      return {this, h};
    }
    return try_emplace(std::forward<K>(name), std::forward<A>(args)...).first;
  }
  template <RowName K, class... A>
  std::pair<iterator, bool> emplace(K&& name, A&&... args) {
    return try_emplace(std::forward<K>(name), std::forward<A>(args)...);
  }
  template <RowName K, class... A>
  iterator emplace_hint(const_iterator hint, K&& name, A&&... args) {
    return try_emplace(hint, std::forward<K>(name), std::forward<A>(args)...);
  }
  template <RowName K, class V>
  std::pair<iterator, bool> insert_or_assign(K&& name, V&& value) {
    auto r = try_emplace(std::forward<K>(name), std::forward<V>(value));
    if (!r.second) r.first->second = std::forward<V>(value);
    return r;
  }

  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(iterator pos) { return erase(const_iterator(pos), const_iterator(pos) + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    if (first != last) {
      auto& names = OwnNames();
      names.erase(names.begin() + first.i_, names.begin() + last.i_);
      cells_.erase(cells_.begin() + first.i_, cells_.begin() + last.i_);
    }
    return {this, first.i_};
  }
  size_type erase(std::string_view name) {
    const size_t i = Find(name);
    if (i == size()) return 0;
    erase(const_iterator(this, i));
    return 1;
  }

  friend bool operator==(const Row& a, const Row& b) {
    if (a.size() != b.size()) return false;
    if (a.names_ != b.names_ && !a.empty() && *a.names_ != *b.names_) return false;
    return a.cells_ == b.cells_;
  }

 private:
  // std::string and std::string_view both compare as unsigned bytes.
  size_t Lower(std::string_view name) const {
    if (!names_) return 0;
    return std::lower_bound(names_->begin(), names_->begin() + cells_.size(), name,
                            [](const std::string& a, std::string_view b) { return std::string_view(a) < b; }) -
           names_->begin();
  }
  size_t Find(std::string_view name) const {
    const size_t i = Lower(name);
    return i != size() && (*names_)[i] == name ? i : size();
  }
  // The name table, made this row's own before it changes.
  RowNames& OwnNames() {
    if (!names_) {
      names_ = std::make_shared<RowNames>();
    } else if (names_.use_count() > 1) {
      names_ = std::make_shared<RowNames>(*names_);
    }
    return *names_;
  }
  template <class K, class... A>
  std::pair<size_t, bool> Emplace(std::string_view n, K&& name, A&&... args) {
    size_t i = size();
    if (i != 0 && !(std::string_view((*names_)[i - 1]) < n)) {
      i = Lower(n);
      if (i != size() && (*names_)[i] == n) return {i, false};
    }
    Put(i, std::forward<K>(name), std::forward<A>(args)...);
    return {i, true};
  }
  template <class K, class... A>
  void Put(size_t i, K&& name, A&&... args) {
    auto& names = OwnNames();
    cells_.emplace(cells_.begin() + i, std::forward<A>(args)...);
    names.emplace(names.begin() + i, std::forward<K>(name));
  }

  std::shared_ptr<RowNames> names_;
  std::vector<WireValue> cells_;
};

void WriteRowJSON(json::Writer& w, const Row& row);
json::Value RowToJSON(const Row& row);
Result<Row> RowFromJSON(const json::Value& v);

}  // namespace zarn::domain
