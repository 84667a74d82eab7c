#include "base/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"

namespace zarn::json {

// ---- Value ----

Value Value::Number(std::string text) {
  Value v;
  v.type_ = Type::Number;
  new (&v.s_) std::string(std::move(text));
  return v;
}

namespace detail {

struct Block {
  Block* next;
  char data[];
};

void FreeTextArena(TextArena* arena) noexcept {
  for (Block* b = arena->blocks; b != nullptr;) {
    Block* next = b->next;
    std::free(b);
    b = next;
  }
  delete arena;
}

}  // namespace detail

void Value::Own() {
  if (!shared_) return;
  const SharedText t = t_;
  new (&s_) std::string(t.data, t.size);
  shared_ = false;
  detail::ReleaseTextArena(t.arena);
}

void Value::CopyFrom(const Value& other) {
  switch (other.type_) {
    case Type::Bool: b_ = other.b_; break;
    case Type::String:
    case Type::Number: new (&s_) std::string(other.Text()); break;
    case Type::Array: new (&a_) Array(other.a_); break;
    case Type::Object: new (&o_) Object(other.o_); break;
    default: break;
  }
  type_ = other.type_;
}

bool Value::operator==(const Value& other) const {
  if (type_ != other.type_) return false;
  switch (type_) {
    case Type::Null: return true;
    case Type::Bool: return b_ == other.b_;
    case Type::String:
    case Type::Number: return Text() == other.Text();
    case Type::Array: return a_ == other.a_;
    case Type::Object: return o_ == other.o_;
  }
  return false;
}

Value Value::Int(int64_t i) { return Number(std::to_string(i)); }
Value Value::Uint(uint64_t i) { return Number(std::to_string(i)); }

Value Value::Float64(double d) {
  if (!std::isfinite(d)) return Value();
  return Number(FormatFloat64(d));
}

Value Value::Float32(float f) {
  if (!std::isfinite(f)) return Value();
  return Number(FormatFloat32(f));
}

std::optional<int64_t> Value::AsInt64() const {
  if (!is_number()) return std::nullopt;
  return text::ParseInt64(number_text());
}

std::optional<uint64_t> Value::AsUint64() const {
  if (!is_number()) return std::nullopt;
  return text::ParseUint64(number_text());
}

std::optional<double> Value::AsDouble() const {
  if (!is_number()) return std::nullopt;
  const std::string_view t = number_text();
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return d;
}

const Value* Value::Find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  for (const auto& m : o)
    if (m.first == key) return &m.second;
  for (const auto& m : o)
    if (text::EqualFoldASCII(m.first, key)) return &m.second;
  return nullptr;
}

Value* Value::Find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).Find(key)); }

Value& Value::Set(std::string key, Value v) {
  if (!is_object()) *this = Value(Object{});
  auto& o = as_object();
  for (auto& m : o) {
    if (m.first == key) {
      m.second = std::move(v);
      return m.second;
    }
  }
  o.emplace_back(std::move(key), std::move(v));
  return o.back().second;
}

Value& Value::Push(Value v) {
  if (!is_array()) *this = Value(Array{});
  auto& a = as_array();
  a.push_back(std::move(v));
  return a.back();
}

// ---- Reader ----
// Our own reader: RapidJSON refuses numbers beyond the double range even when asked
// to keep numbers as text, and every number here must survive as its exact text.

namespace {
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

class Parser {
 public:
  Parser(std::string_view text, ParseOptions options) : s_(text), opt_(options) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    if (arena_ != nullptr) detail::ReleaseTextArena(arena_);
  }

  // Flattened: the key, string and member paths run once per value, and GCC
  // would otherwise leave them as calls out of a function this large.
  [[gnu::flatten]] Result<Value> Run() {
    // Every value is read straight into its final place: the member or element
    // slot of the container being built, or the root. Open containers are on the
    // stack; their slots stay put because a container only grows while none of
    // its children is open.
    struct Frame {
      Value::Object* object;  // one of the two is set
      Value::Array* array;
    };
    std::vector<Frame> stack;
    Value root;
    // Declared after root so that it runs first, however the read ends: the arena
    // holds the values' references before root can release any of them.
    struct AddReferences {
      Parser& parser;
      ~AddReferences() { parser.AddReferences(); }
    } addReferences{*this};
    Value* slot = &root;
    std::string_view str;
    SkipSpace();
    if (pos_ >= s_.size()) return Fail("JSON 内容为空", ErrorKind::Invalid);
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return Bad("内容不完整");
      char c = s_[pos_];
      if (c == '"') {
        ZARN_TRY(ReadString(str));
        MakeText(*slot, Type::String, str);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        ZARN_TRY(ReadNumber(str));
        MakeText(*slot, Type::Number, str);
      } else if (c == '{' || c == '[') {
        if (static_cast<int>(stack.size()) >= opt_.max_depth) {
          return Fail("JSON 嵌套层级超过 " + std::to_string(opt_.max_depth) + " 层", ErrorKind::Invalid);
        }
        ++pos_;
        bool object = c == '{';
        SkipSpace();
        size_t depth = stack.size();
        if (object) {
          new (&slot->o_) Value::Object();
          slot->type_ = Type::Object;
        } else {
          new (&slot->a_) Value::Array();
          slot->type_ = Type::Array;
        }
        if (pos_ < s_.size() && s_[pos_] == (object ? '}' : ']')) {
          ++pos_;
        } else if (object) {
          Value::Object& o = slot->o_;
          o.reserve(Hint(object_hints_, depth));
          stack.push_back({&o, nullptr});
          ZARN_TRY(ReadKey(str));
          slot = &o.emplace_back(std::piecewise_construct, std::forward_as_tuple(str), std::forward_as_tuple()).second;
          continue;
        } else {
          Value::Array& a = slot->a_;
          a.reserve(Hint(array_hints_, depth));
          stack.push_back({nullptr, &a});
          slot = &a.emplace_back();
          continue;
        }
      } else if (Literal("true")) {
        slot->b_ = true;
        slot->type_ = Type::Bool;
      } else if (Literal("false")) {
        slot->b_ = false;
        slot->type_ = Type::Bool;
      } else if (!Literal("null")) {
        return Bad("无效的值");
      }
      // The value is in place: move on to the next slot, closing finished containers.
      for (;;) {
        if (stack.empty()) return Finish(root);
        Frame& top = stack.back();
        SkipSpace();
        if (pos_ >= s_.size()) return Bad("内容不完整");
        char n = s_[pos_];
        if (n == ',') {
          ++pos_;
          if (top.object) {
            ZARN_TRY(ReadKey(str));
            slot = &top.object->emplace_back(std::piecewise_construct, std::forward_as_tuple(str), std::forward_as_tuple())
                        .second;
          } else {
            slot = &top.array->emplace_back();
          }
          break;  // next value
        }
        if (top.object && n == '}') {
          ++pos_;
          Close(*top.object, object_hints_, stack.size() - 1);
          stack.pop_back();
          continue;
        }
        if (!top.object && n == ']') {
          ++pos_;
          Close(*top.array, array_hints_, stack.size() - 1);
          stack.pop_back();
          continue;
        }
        return Bad(top.object ? "缺少逗号或右花括号" : "缺少逗号或右方括号");
      }
    }
  }

 private:
  // A std::string's own buffer (its capacity when empty); not a constant expression for every compiler.
  inline static const size_t kInlineText = std::string().capacity();
  static constexpr size_t kArenaBlock = 64 << 10;

  // slot is null (fresh). Texts that fit a std::string's own buffer stay there; longer
  // ones go to the document's arena.
  void MakeText(Value& slot, Type t, std::string_view text) {
    if (text.size() <= kInlineText) {
      new (&slot.s_) std::string(text);
    } else {
      if (static_cast<size_t>(end_ - cur_) < text.size()) Grow(text.size());
      char* p = cur_;
      std::memcpy(p, text.data(), text.size());
      cur_ += text.size();
      ++references_;
      slot.t_ = Value::SharedText{p, text.size(), arena_};
      slot.shared_ = true;
    }
    slot.type_ = t;
  }

  // The references of the values read so far, counted here rather than one locked
  // add each: no value can let go of its text before the read ends.
  void AddReferences() {
    if (references_ != 0) arena_->refs.fetch_add(references_, std::memory_order_relaxed);
    references_ = 0;
  }

  // A new block for at least n more bytes: no larger than the document's text, nor
  // than the allocator serves from its heap, so that a large document's blocks are
  // reused memory rather than fresh pages mapped for each parse.
  [[gnu::noinline]] void Grow(size_t n) {
    if (arena_ == nullptr) arena_ = new detail::TextArena();
    const size_t size = std::max(n, std::min(s_.size(), kArenaBlock));
    auto* b = static_cast<detail::Block*>(std::malloc(sizeof(detail::Block) + size));
    if (b == nullptr) throw std::bad_alloc();
    b->next = arena_->blocks;
    arena_->blocks = b;
    cur_ = b->data;
    end_ = b->data + size;
  }

  // Containers at one depth tend to have alike sizes (rows of a table), so each
  // starts with the capacity of the last one closed at its depth. Capped: a huge
  // list must not make each small sibling after it reserve as much.
  static size_t Hint(const std::vector<size_t>& hints, size_t depth) {
    return depth < hints.size() ? std::min<size_t>(hints[depth], 1024) : 0;
  }

  template <typename V>
  static void Close(V& v, std::vector<size_t>& hints, size_t depth) {
    // A hint far above the real size would waste memory; give it back.
    if (v.capacity() > 2 * v.size() + 4) v.shrink_to_fit();
    if (depth >= hints.size()) hints.resize(depth + 1);
    hints[depth] = v.size();
  }

  [[gnu::cold, gnu::noinline]] std::unexpected<Error> Bad(std::string_view what) const {
    return Fail("JSON 格式错误: " + std::string(what) + " (位置 " + std::to_string(pos_) + ")", ErrorKind::Invalid);
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsJSONSpace(s_[pos_])) ++pos_;
  }

  bool Literal(std::string_view word) {
    if (s_.size() - pos_ < word.size() || std::memcmp(s_.data() + pos_, word.data(), word.size()) != 0) return false;
    pos_ += word.size();
    return true;
  }

  // On failure root stays with Run, which frees it only once the arena holds the
  // references of its values.
  Result<Value> Finish(Value& root) {
    if (opt_.strict) {
      SkipSpace();
      if (pos_ != s_.size()) return Bad("值之后还有多余内容");
    }
    return std::move(root);
  }

  Status ReadKey(std::string_view& key) {
    SkipSpace();
    if (pos_ >= s_.size() || s_[pos_] != '"') return Bad("缺少成员名");
    ZARN_TRY(ReadString(key));
    SkipSpace();
    if (pos_ >= s_.size() || s_[pos_] != ':') return Bad("缺少冒号");
    ++pos_;
    return Ok();
  }

  int Hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      char c = s_[i];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // The first quote, backslash or control byte at or after i (or the end of the
  // text); high is set when a byte >= 0x80 was passed. Many bytes at a time.
  size_t ScanPlain(size_t i, bool& high) const {
    const char* p = s_.data();
    size_t n = s_.size();
#if defined(__SSE2__)
    {
      const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), below = _mm_set1_epi8(0x1F);
      unsigned seen = 0;
      for (; i + 16 <= n; i += 16) {
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(w, below), below);  // unsigned w <= 0x1F
        __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)), control);
        auto m = static_cast<unsigned>(_mm_movemask_epi8(special));
        auto h = static_cast<unsigned>(_mm_movemask_epi8(w));
        if (m != 0) {
          seen |= h & ((m & -m) - 1);
          high |= seen != 0;
          return i + static_cast<size_t>(std::countr_zero(m));
        }
        seen |= h;
      }
      high |= seen != 0;
    }
#else
    if constexpr (std::endian::native == std::endian::little) {
      constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
      uint64_t seen = 0;
      for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        uint64_t q = w ^ (kOnes * '"');
        uint64_t b = w ^ (kOnes * '\\');
        // The lowest flagged byte is exact: a zero byte in q or b, or a byte below 0x20.
        uint64_t m = (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w)) & kHighs;
        if (m != 0) {
          seen |= w & kHighs & ((m & -m) - 1);
          high |= seen != 0;
          return i + static_cast<size_t>(std::countr_zero(m) / 8);
        }
        seen |= w & kHighs;
      }
      high |= seen != 0;
    }
#endif
    for (; i < n; ++i) {
      auto c = static_cast<unsigned char>(p[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c >= 0x80;
    }
    return i;
  }

  // The string's value: a view of the text itself when it needs no decoding,
  // otherwise of a buffer that stays valid until the next string is read.
  Status ReadString(std::string_view& value) {
    ++pos_;  // opening quote
    size_t start = pos_;
    bool high = false;
    pos_ = ScanPlain(pos_, high);
    if (pos_ < s_.size() && s_[pos_] == '"') {
      value = s_.substr(start, pos_ - start);
      ++pos_;
      if (high && !text::ValidUTF8(value)) {
        scratch_ = text::RepairUTF8(value);
        value = scratch_;
      }
      return Ok();
    }
    return ReadEscaped(value, start, high);
  }

  // The rest of a string from its first backslash or control byte on. Decoded through
  // an index into a buffer grown ahead: a call per decoded byte cost more than the
  // rest of the string.
  [[gnu::noinline]] Status ReadEscaped(std::string_view& value, size_t start, bool high) {
    std::string& out = scratch_;
    size_t w = pos_ - start;
    auto room = [&](size_t n) {
      if (out.size() - w < n) out.resize(std::max(out.size() * 2, w + n + 64));
    };
    if (out.size() < w + 64) out.resize(w + 64);
    std::memcpy(out.data(), s_.data() + start, w);
    for (;;) {
      if (pos_ >= s_.size()) return Bad("字符串没有结束");
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c != '\\') return Bad("字符串中有控制字符");
      if (pos_ + 1 >= s_.size()) return Bad("字符串没有结束");
      char e = s_[pos_ + 1];
      pos_ += 2;
      room(4);
      switch (e) {
        case '"': out[w++] = '"'; break;
        case '\\': out[w++] = '\\'; break;
        case '/': out[w++] = '/'; break;
        case 'b': out[w++] = '\b'; break;
        case 'f': out[w++] = '\f'; break;
        case 'n': out[w++] = '\n'; break;
        case 'r': out[w++] = '\r'; break;
        case 't': out[w++] = '\t'; break;
        case 'u': {
          int u = Hex4(pos_);
          if (u < 0) return Bad("无效的 \\u 转义");
          pos_ += 4;
          char32_t r = static_cast<char32_t>(u);
          if (u >= 0xD800 && u <= 0xDBFF && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            int lo = Hex4(pos_ + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              r = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
              pos_ += 6;
            }
          }
          // A lone surrogate becomes U+FFFD.
          if (r < 0x80) {
            out[w++] = static_cast<char>(r);  // the escaped < > & of our own texts
          } else {
            w += text::EncodeRune(out.data() + w, r);
          }
          break;
        }
        default:
          pos_ -= 1;
          return Bad("无效的转义字符");
      }
      size_t run = pos_;
      pos_ = ScanPlain(pos_, high);
      room(pos_ - run);
      std::memcpy(out.data() + w, s_.data() + run, pos_ - run);
      w += pos_ - run;
    }
    out.resize(w);
    if (high && !text::ValidUTF8(out)) out = text::RepairUTF8(out);
    value = out;
    return Ok();
  }

  // The number's text, checked against the JSON grammar. Scanned with locals:
  // stores to pos_ in the digit loops would cost a memory round trip per digit.
  Status ReadNumber(std::string_view& number) {
    const char* p = s_.data();
    const size_t n = s_.size();
    const size_t start = pos_;
    size_t i = pos_;
    auto digit = [&] { return i < n && static_cast<unsigned char>(p[i] - '0') <= 9; };
    auto bad = [&] {
      pos_ = i;
      return Bad("无效的数字");
    };
    if (p[i] == '-') ++i;
    if (!digit()) return bad();
    if (p[i] == '0') {
      ++i;
    } else {
      while (digit()) ++i;
    }
    if (i < n && p[i] == '.') {
      ++i;
      if (!digit()) return bad();
      while (digit()) ++i;
    }
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
      ++i;
      if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
      if (!digit()) return bad();
      while (digit()) ++i;
    }
    if (digit()) return bad();
    pos_ = i;
    number = s_.substr(start, i - start);
    return Ok();
  }

  std::string_view s_;
  ParseOptions opt_;
  size_t pos_ = 0;
  std::string scratch_;
  detail::TextArena* arena_ = nullptr;
  size_t references_ = 0;  // not yet added to arena_
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::vector<size_t> object_hints_;
  std::vector<size_t> array_hints_;
};

Result<Value> Parse(std::string_view text, ParseOptions options) { return Parser(text, options).Run(); }

// ---- Writer ----

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Bytes that need attention in a string: controls, quote, backslash, <, >, & and
// every non-ASCII lead byte (checked for validity and U+2028/9).
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  for (int c = 0x80; c < 256; ++c) t[c] = true;
  return t;
}();

// The first special byte at or after i, or n. Most texts are long runs of plain
// ASCII: those are passed sixteen bytes at a time.
inline size_t NextSpecial(const unsigned char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A signed compare: bytes below 0x20 and every byte >= 0x80.
    __m128i m = _mm_cmplt_epi8(w, below);
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(w, lt), _mm_or_si128(_mm_cmpeq_epi8(w, gt), _mm_cmpeq_epi8(w, amp))));
    if (auto bits = static_cast<unsigned>(_mm_movemask_epi8(m)); bits != 0) {
      return i + static_cast<size_t>(std::countr_zero(bits));
    }
  }
#endif
  while (i < n && !kSpecial[p[i]]) ++i;
  return i;
}

// The escape of the ASCII special byte c written at d; its length.
inline size_t PutEscape(char* d, unsigned char c) {
  d[0] = '\\';
  switch (c) {
    case '"': d[1] = '"'; return 2;
    case '\\': d[1] = '\\'; return 2;
    case '\n': d[1] = 'n'; return 2;
    case '\r': d[1] = 'r'; return 2;
    case '\t': d[1] = 't'; return 2;
    case '\b': d[1] = 'b'; return 2;
    case '\f': d[1] = 'f'; return 2;
    default:
      std::memcpy(d + 1, "u00", 3);
      d[4] = kHex[c >> 4];
      d[5] = kHex[c & 15];
      return 6;
  }
}

// The character starting at the non-ASCII byte s[i]: moves i past it, and gives its
// six-byte escape when it has one (an invalid byte, U+2028, U+2029).
inline const char* RuneEscape(std::string_view s, size_t& i) {
  const size_t from = i;
  const char32_t r = text::DecodeRune(s, i);
  if (r == 0xFFFD && i - from == 1) return "\\ufffd";
  if (r == 0x2028) return "\\u2028";
  if (r == 0x2029) return "\\u2029";
  return nullptr;
}

// Output room for escaping the input bytes [i, stop): every byte may become six, and
// a character that starts before stop may run three bytes past it.
constexpr size_t EscapeRoom(size_t n) { return 6 * n + 24; }

using Marks = std::vector<std::pair<size_t, size_t>>;

// Escapes s[i..) up to the first character boundary at or past `stop` into d, which has
// EscapeRoom(stop - i) bytes; returns the end of the output and moves i past the input
// taken. With `marks`, the input offset and the output offset (`offset` plus the bytes
// written here) after each escape are noted, so that a later text that repeats a
// prefix can take the escaped prefix as it is.
char* EscapeInto(std::string_view s, size_t& i, size_t stop, char* d, Marks* marks = nullptr, size_t offset = 0) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  char* const start = d;
  for (;;) {
    const size_t run = i;
    i = NextSpecial(p, i, stop);
    std::memcpy(d, p + run, i - run);
    d += i - run;
    if (i >= stop) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const size_t from = i;
      if (const char* escape = RuneEscape(s, i); escape != nullptr) {
        std::memcpy(d, escape, 6);
        d += 6;
      } else {
        std::memcpy(d, p + from, i - from);
        d += i - from;
        if (i >= stop) break;
        continue;
      }
    } else {
      d += PutEscape(d, c);
      ++i;
    }
    if (marks != nullptr) marks->emplace_back(i, offset + static_cast<size_t>(d - start));
    if (i >= stop) break;
  }
  return d;
}

// Texts are escaped straight into the string where it has room for the worst case.
// Where it has not, they go a slice at a time through a buffer on the stack and are
// appended at their exact size: a short string keeps the size it would have had.
constexpr size_t kSlice = 64 << 10, kStackSlice = 1024;

// Appends the escaped form of s[i..) to out; `textStart` is where the escaped text
// begins in out, for the marks.
void AppendEscaped(std::string& out, std::string_view s, size_t i, Marks* marks = nullptr, size_t textStart = 0) {
  while (i < s.size()) {
    const size_t at = out.size();
    if (const size_t stop = std::min(s.size(), i + kSlice); out.capacity() - at >= EscapeRoom(stop - i)) {
      out.resize_and_overwrite(at + EscapeRoom(stop - i), [&](char* d, size_t) {
        return static_cast<size_t>(EscapeInto(s, i, stop, d + at, marks, at - textStart) - d);
      });
    } else {
      char buf[EscapeRoom(kStackSlice)];
      const char* end = EscapeInto(s, i, std::min(s.size(), i + kStackSlice), buf, marks, at - textStart);
      out.append(buf, static_cast<size_t>(end - buf));
    }
  }
}

// The length of the prefix that a and b share.
size_t CommonPrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data() + i));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + i));
    if (auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))); same != 0xFFFF) {
      return i + static_cast<size_t>(std::countr_one(same));
    }
  }
#endif
  while (i < n && a[i] == b[i]) ++i;
  return i;
}
}  // namespace

char* PutQuoted(char* d, std::string_view s) {
  static_assert(QuotedRoom(1) >= EscapeRoom(1) + 2);
  *d++ = '"';
  size_t i = 0;
  d = EscapeInto(s, i, s.size(), d);
  *d++ = '"';
  return d;
}

void AppendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  // [run, i) is passed on unchanged; it is appended only when an escape breaks it.
  size_t run = 0;
  size_t i = 0;
  for (;;) {
    i = NextSpecial(p, i, n);
    if (i == n) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const size_t at = i;
      if (const char* escape = RuneEscape(s, i); escape != nullptr) {
        out.append(s.data() + run, at - run);
        out.append(escape, 6);
        run = i;
      }
      continue;
    }
    out.append(s.data() + run, i - run);
    char e[6];
    out.append(e, PutEscape(e, c));
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

namespace {
// The JSON form of a float into buf (room for 400 bytes); returns its end.
template <class F>
char* FormatFloat(char* buf, size_t size, F f) {
  const F a = std::fabs(f);
  std::to_chars_result r;
  constexpr F kLow = std::is_same_v<F, float> ? 1e-6f : 1e-6, kHigh = std::is_same_v<F, float> ? 1e21f : 1e21;
  if (a == 0 || (a >= kLow && a < kHigh)) {
    r = std::to_chars(buf, buf + size, f, std::chars_format::fixed);
    return r.ptr;
  }
  r = std::to_chars(buf, buf + size, f, std::chars_format::scientific);
  // "1e-07" -> "1e-7": the exponent without leading zeros.
  char* e = std::find(buf, r.ptr, 'e');
  if (e != r.ptr && e + 2 < r.ptr && e[2] == '0') {
    std::memmove(e + 2, e + 3, static_cast<size_t>(r.ptr - (e + 3)));
    return r.ptr - 1;
  }
  return r.ptr;
}
}  // namespace

std::string FormatFloat64(double d) {
  char buf[400];
  return std::string(buf, FormatFloat(buf, sizeof buf, d));
}

std::string FormatFloat32(float f) {
  char buf[200];
  return std::string(buf, FormatFloat(buf, sizeof buf, f));
}

void AppendFloat64(std::string& out, double d) {
  char buf[400];
  out.append(buf, FormatFloat(buf, sizeof buf, d));
}

char* PutFloat64(char* to, double d) {
  // A double's shortest text, fixed or not, is at most 24 bytes.
  static_assert(kFloatRoom >= 32);
  return FormatFloat(to, kFloatRoom, d);
}

bool IsNumberText(std::string_view t) {
  size_t i = 0, n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    size_t start = i;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    size_t start = i;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return false;
  }
  return i == n;
}

void Writer::NewLine() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void Writer::BeforeValue() {
  if (drain_ && out_.size() >= chunk_) drain_(out_);
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.any) out_.push_back(',');
  top.any = true;
  if (indent_) NewLine();
}

void Writer::Open(char c) {
  BeforeValue();
  out_.push_back(c);
  stack_.push_back({});
}

void Writer::Close(char c) {
  bool any = stack_.back().any;
  stack_.pop_back();
  if (indent_ && any) NewLine();
  out_.push_back(c);
}

void Writer::BeginObject() { Open('{'); }
void Writer::EndObject() { Close('}'); }
void Writer::BeginArray() { Open('['); }
void Writer::EndArray() { Close(']'); }

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  after_key_ = true;
}

void Writer::Null() {
  BeforeValue();
  out_.append("null");
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_.append(b ? "true" : "false");
}

void Writer::String(std::string_view s) {
  BeforeValue();
  if (s.size() < kRepeatMin || s.size() > kRepeatMax) return AppendQuoted(out_, s);
  // The part shared with the last such text, cut back to a plain ASCII byte: the
  // escapes before that byte depend on nothing after it.
  size_t same = CommonPrefix(repeat_.raw, s);
  while (same > 0 && static_cast<unsigned char>(s[same - 1]) >= 0x80) --same;
  auto& marks = repeat_.marks;
  auto kept = std::upper_bound(marks.begin(), marks.end(), same,
                               [](size_t at, const std::pair<size_t, size_t>& m) { return at < m.first; });
  const size_t escaped = kept == marks.begin() ? same : std::prev(kept)->second + (same - std::prev(kept)->first);
  marks.erase(kept, marks.end());
  out_.push_back('"');
  const size_t textStart = out_.size();
  out_.append(repeat_.escaped, 0, escaped);
  AppendEscaped(out_, s, same, &marks, textStart);
  repeat_.escaped.resize(escaped);
  repeat_.escaped.append(out_, textStart + escaped);
  repeat_.raw.resize(same);
  repeat_.raw.append(s.substr(same));
  out_.push_back('"');
}

void Writer::Int(int64_t i) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t i) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::Float64(double d) {
  if (!std::isfinite(d)) {
    non_finite_ = true;
    return Null();
  }
  BeforeValue();
  AppendFloat64(out_, d);
}

void Writer::Float32(float f) {
  if (!std::isfinite(f)) {
    non_finite_ = true;
    return Null();
  }
  BeforeValue();
  out_.append(FormatFloat32(f));
}

void Writer::RawNumber(std::string_view t) {
  BeforeValue();
  out_.append(t);
}

void Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

void Writer::Write(const Value& v) {
  switch (v.type()) {
    case Type::Null: Null(); break;
    case Type::Bool: Bool(v.as_bool()); break;
    case Type::Number: RawNumber(v.number_text()); break;
    case Type::String: String(v.as_string()); break;
    case Type::Array:
      BeginArray();
      for (const auto& e : v.as_array()) Write(e);
      EndArray();
      break;
    case Type::Object:
      BeginObject();
      for (const auto& m : v.as_object()) {
        Key(m.first);
        Write(m.second);
      }
      EndObject();
      break;
  }
}

std::string Write(const Value& v, bool indent) {
  std::string out;
  Writer w(out, indent);
  w.Write(v);
  return out;
}

}  // namespace zarn::json
