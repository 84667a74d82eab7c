#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <cstdlib>
#include <new>
#include <vector>

#include "base/result.h"

namespace zarn::json {

enum class Type { Null, Bool, Number, String, Array, Object };

namespace detail {
// The text of the longer strings and numbers of one parsed document, in a few large
// blocks: freeing a large document is then a handful of frees instead of one per
// string. Each value viewing it holds a reference; the last one frees it.
struct TextArena {
  std::atomic<size_t> refs{1};
  struct Block* blocks = nullptr;
};
void FreeTextArena(TextArena* arena) noexcept;
inline void ReleaseTextArena(TextArena* arena) noexcept {
  if (arena->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) FreeTextArena(arena);
}
}  // namespace detail

// A JSON value. Numbers keep their exact text, whether read or made here, so a
// value read and written again gives the same digits.
//
// A string or number read by Parse may view its document's text arena rather than own
// a std::string: the const accessors give views, and the mutable ones first turn the
// text into an owned string. A copy always owns its text; a moved value keeps its
// view, and with it the arena.
class Value {
 public:
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;  // members in their order of arrival

  Value() {}
  Value(std::nullptr_t) {}
  Value(bool b) : type_(Type::Bool) { b_ = b; }
  Value(const char* s) : type_(Type::String) { new (&s_) std::string(s); }
  Value(std::string s) : type_(Type::String) { new (&s_) std::string(std::move(s)); }
  Value(std::string_view s) : type_(Type::String) { new (&s_) std::string(s); }
  Value(Array a) : type_(Type::Array) { new (&a_) Array(std::move(a)); }
  Value(Object o) : type_(Type::Object) { new (&o_) Object(std::move(o)); }
  Value(const Value& other) { CopyFrom(other); }
  Value(Value&& other) noexcept { MoveFrom(std::move(other)); }
  Value& operator=(const Value& other) {
    if (this != &other) {
      Value tmp(other);
      Reset();
      MoveFrom(std::move(tmp));
    }
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      Reset();
      MoveFrom(std::move(other));
    }
    return *this;
  }
  ~Value() { Reset(); }
  // Integers and floats become numbers; other arithmetic types are refused at compile time.
  Value(int i) : Value(Int(i)) {}
  Value(int64_t i) : Value(Int(i)) {}
  Value(uint64_t i) : Value(Uint(i)) {}

  // A number from its text; the caller vouches that the text is a JSON number.
  static Value Number(std::string text);
  static Value Int(int64_t i);
  static Value Uint(uint64_t i);
  // Shortest round-trip text at 64 or 32 bits; non-finite values become null.
  static Value Float64(double d);
  static Value Float32(float f);
  static Value MakeArray() { return Value(Array{}); }
  static Value MakeObject() { return Value(Object{}); }

  Type type() const { return type_; }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const { return type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors; the caller checks the type first (a wrong type is a programming fault).
  bool as_bool() const { return Expect(Type::Bool), b_; }
  std::string_view number_text() const { return Expect(Type::Number), Text(); }
  std::string& number_text() { return Expect(Type::Number), Own(), s_; }
  std::string_view as_string() const { return Expect(Type::String), Text(); }
  std::string& as_string() { return Expect(Type::String), Own(), s_; }
  const Array& as_array() const { return Expect(Type::Array), a_; }
  Array& as_array() { return Expect(Type::Array), a_; }
  const Object& as_object() const { return Expect(Type::Object), o_; }
  Object& as_object() { return Expect(Type::Object), o_; }

  // Number readers: nothing when not a number, not integral, or out of range.
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;
  std::optional<double> AsDouble() const;

  // Object member by name: exact match first, then ignoring ASCII letter case.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Object member set in place when present (exact name), appended otherwise.
  Value& Set(std::string key, Value v);
  // Array append.
  Value& Push(Value v);

  bool operator==(const Value& other) const;

 private:
  friend class Parser;  // the reader builds values in place

  // A hand-made union: moves and destruction are on the parser's hot path, and a
  // plain switch costs far less there than std::variant's visitation.
  void Expect(Type t) const {
    if (type_ != t) std::abort();
  }
  void Reset() noexcept;
  void MoveFrom(Value&& other) noexcept;
  void CopyFrom(const Value& other);

  // A string's or number's text in an arena.
  struct SharedText {
    const char* data;
    size_t size;
    detail::TextArena* arena;
  };
  std::string_view Text() const { return shared_ ? std::string_view(t_.data, t_.size) : std::string_view(s_); }
  // Shared text becomes an owned string.
  void Own();

  Type type_ = Type::Null;
  bool shared_ = false;  // a string or number whose text is t_, not s_
  union {
    bool b_;
    std::string s_;  // string, or the text of a number
    SharedText t_;
    Array a_;
    Object o_;
  };
};

inline void Value::Reset() noexcept {
  // Elements go last first, the reverse of the order a reader made them in: the
  // allocator then merges each freed block into the free space just behind it
  // instead of leaving a large document's blocks for one slow sweep at the end.
  switch (type_) {
    case Type::String:
    case Type::Number:
      if (shared_) {
        detail::ReleaseTextArena(t_.arena);
        shared_ = false;
      } else {
        s_.~basic_string();
      }
      break;
    case Type::Array:
      while (!a_.empty()) a_.pop_back();
      a_.~Array();
      break;
    case Type::Object:
      while (!o_.empty()) o_.pop_back();
      o_.~Object();
      break;
    default: break;
  }
  type_ = Type::Null;
}

inline void Value::MoveFrom(Value&& other) noexcept {
  type_ = other.type_;
  switch (type_) {
    case Type::Bool: b_ = other.b_; break;
    case Type::String:
    case Type::Number:
      if (other.shared_) {
        // The reference moves with the view.
        t_ = other.t_;
        shared_ = true;
        other.shared_ = false;
        other.type_ = Type::Null;
        return;
      }
      new (&s_) std::string(std::move(other.s_));
      break;
    case Type::Array: new (&a_) Array(std::move(other.a_)); break;
    case Type::Object: new (&o_) Object(std::move(other.o_)); break;
    default: break;
  }
  other.Reset();
}

struct ParseOptions {
  // Strict: exactly one value, only white space after it. Lenient: the first value
  // is read and what follows it is ignored.
  bool strict = true;
  // Deepest nesting of arrays and objects.
  int max_depth = 10000;
};

Result<Value> Parse(std::string_view text, ParseOptions options = {});

// Streaming writer of the standard JSON text (compact, or two-space indented).
class Writer {
 public:
  explicit Writer(std::string& out, bool indent = false) : out_(out), indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void Null();
  void Bool(bool b);
  void String(std::string_view s);
  void Int(int64_t i);
  void Uint(uint64_t i);
  void Float64(double d);
  void Float32(float f);
  // A number given as its JSON text.
  void RawNumber(std::string_view text);
  // Already-encoded JSON inserted as it is (the caller vouches for it).
  void Raw(std::string_view json);
  // Starts a value that the caller encodes itself, appending it whole to the
  // returned text before the next call here: no copy through a buffer of its own.
  std::string& RawValue() {
    BeforeValue();
    return out_;
  }
  void Write(const Value& v);

  // A non-finite float has no JSON form: it is written as null and noted here,
  // so that callers for whom that loses meaning (digests) can refuse the text.
  bool WroteNonFinite() const { return non_finite_; }
  void NoteNonFinite() { non_finite_ = true; }

  // Hands the text written so far to `drain` (which empties it) whenever it has grown
  // past `chunk` bytes, between values, so that a large document is never held whole.
  void DrainTo(std::function<void(std::string&)> drain, size_t chunk) {
    drain_ = std::move(drain);
    chunk_ = chunk;
  }

 private:
  void BeforeValue();
  void Open(char c);
  void Close(char c);
  void NewLine();

  struct Level {
    bool any = false;
  };
  std::string& out_;
  bool indent_;
  bool after_key_ = false;
  bool non_finite_ = false;
  std::vector<Level> stack_;
  std::function<void(std::string&)> drain_;
  size_t chunk_ = 0;
  // The last text of a middling length that String wrote, as given and escaped, with
  // the offsets in both after each escape: a list of statements repeats a long prefix
  // (the same quoted names) from one to the next, and that part is escaped once.
  static constexpr size_t kRepeatMin = 64, kRepeatMax = 4096;
  struct Repeat {
    std::string raw, escaped;
    std::vector<std::pair<size_t, size_t>> marks;
  };
  Repeat repeat_;
};

// Appends s as a JSON string literal with the standard escapes.
void AppendQuoted(std::string& out, std::string_view s);
// The most bytes that AppendQuoted adds for a text of n bytes.
constexpr size_t QuotedRoom(size_t n) { return 6 * n + 26; }
// AppendQuoted's text written at d, which has QuotedRoom(s.size()) bytes; returns its end.
char* PutQuoted(char* d, std::string_view s);

std::string Write(const Value& v, bool indent = false);

// Shortest round-trip number texts of the JSON form (plain for 1e-6 <= |x| < 1e21).
std::string FormatFloat64(double d);
std::string FormatFloat32(float f);
// FormatFloat64's text appended to out.
void AppendFloat64(std::string& out, double d);
// FormatFloat64's text written at to, which has kFloatRoom bytes; returns its end.
constexpr size_t kFloatRoom = 64;
char* PutFloat64(char* to, double d);

// True when text is a syntactically valid JSON number.
bool IsNumberText(std::string_view text);

}  // namespace zarn::json
