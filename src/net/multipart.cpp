/*
 * Reads a multipart/form-data body as a stream, and parses and formats the header syntax of a
 * value followed by parameters. For takes the boundary from the Content-Type; the caller then
 * alternates NextPart, which reads one part's headers, with Read, which hands out its content.
 * Both work on buf_, which fill tops up from the body source, and each leaves there what the other
 * needs next. ParseMediaType serves both the request's Content-Type and a part's
 * Content-Disposition.
 */
#include "net/multipart.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace zarn::net {

namespace {

constexpr size_t kChunk = 64 * 1024;
// Counted from the end of the delimiter through the empty line that closes the headers, padding
// included.
constexpr size_t kHeaderLimit = 16 * 1024;

bool TokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  // c is not zero here, so strchr cannot match the terminator of its list.
  return !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void SkipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes charset'language'text and ignores the language: "UTF-8'en'a%20b" gives "a b". An unknown
// charset, a missing quote or a broken escape yields nothing. The decoded bytes are not checked to
// be valid UTF-8.
std::optional<std::string> Decode2231(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = Lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] == '%') {
      // Both hex digits must be present: in "%4" i + 2 is 2, equal to the size, so the value is
      // refused.
      if (i + 2 >= v.size()) return std::nullopt;
      int a = HexValue(v[i + 1]), b = HexValue(v[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out += char(a * 16 + b);
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> MediaType::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

std::optional<MediaType> ParseMediaType(std::string_view s) {
  MediaType mt;
  size_t i = 0;
  SkipSpace(s, i);
  size_t start = i;
  while (i < s.size() && (TokenChar(s[i]) || s[i] == '/')) ++i;
  mt.type = Lower(s.substr(start, i - start));
  if (mt.type.empty()) return std::nullopt;
  // Kept apart until all parameters are read, so the result does not depend on whether "name" or
  // "name*" comes first.
  std::vector<std::pair<std::string, std::string>> extended;
  for (;;) {
    SkipSpace(s, i);
    if (i >= s.size()) break;
    if (s[i] != ';') return std::nullopt;
    ++i;
    SkipSpace(s, i);
    // A trailing semicolon is accepted.
    if (i >= s.size()) break;
    start = i;
    while (i < s.size() && TokenChar(s[i])) ++i;
    std::string key = Lower(s.substr(start, i - start));
    // No blank may stand between the name and the equals sign.
    if (key.empty() || i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash is dropped and the character after it taken literally, so an escaped quote
        // does not end the string.
        if (c == '\\' && i < s.size()) c = s[i++];
        value += c;
      }
      if (!closed) return std::nullopt;
    } else {
      start = i;
      while (i < s.size() && TokenChar(s[i])) ++i;
      value = std::string(s.substr(start, i - start));
      if (value.empty()) return std::nullopt;
    }
    if (key.ends_with('*')) {
      auto decoded = Decode2231(value);
      if (!decoded) return std::nullopt;
      extended.emplace_back(key.substr(0, key.size() - 1), std::move(*decoded));
    } else {
      // A repeated plain name makes the whole value malformed, rather than letting one of the two
      // win silently.
      for (const auto& [k, v] : mt.params)
        if (k == key) return std::nullopt;
      mt.params.emplace_back(std::move(key), std::move(value));
    }
  }
  // The extended form wins over the plain one.
  for (auto& [k, v] : extended) {
    auto it = std::find_if(mt.params.begin(), mt.params.end(), [&](const auto& p) { return p.first == k; });
    if (it != mt.params.end()) it->second = std::move(v);
    else mt.params.emplace_back(std::move(k), std::move(v));
  }
  return mt;
}

std::string FormatMediaType(std::string_view type, const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out(type);
  for (const auto& [k, v] : params) {
    out += "; ";
    // An empty value is not a token, yet counts as ASCII below, so it is written as k="".
    bool token = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return TokenChar(c); });
    bool ascii = std::all_of(v.begin(), v.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u >= 0x20 && u < 0x7f;
    });
    if (token) {
      out += k + "=" + v;
    } else if (ascii) {
      out += k + "=\"";
      for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    } else {
      out += k + "*=utf-8''";
      static const char* hex = "0123456789ABCDEF";
      for (char c : v) {
        auto u = static_cast<unsigned char>(c);
        // The asterisk, quote and percent sign are token characters but have a meaning in this
        // form, so they are escaped too. The UTF-8 bytes C3 A9 become %C3%A9.
        if (TokenChar(u) && !std::strchr("*'%", c)) {
          out += c;
        } else {
          out += '%';
          out += hex[u >> 4];
          out += hex[u & 15];
        }
      }
    }
  }
  return out;
}

// Both separators count whatever the platform, as the name comes from the client's system. A name
// ending in a separator gives an empty string.
std::string BaseFilename(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// The reader keeps a reference to the request, which must outlive it.
Result<MultipartReader> MultipartReader::For(Request& request, size_t limit) {
  return For(
      request.Header("Content-Type"),
      [&request](std::string& out, size_t max, size_t total) { return request.ReadSome(out, max, total); }, limit);
}

Result<MultipartReader> MultipartReader::For(std::string_view content_type, BodySource body, size_t limit) {
  auto mt = ParseMediaType(content_type);
  if (!mt || mt->type != "multipart/form-data") return Fail(Error("request Content-Type isn't multipart/form-data"));
  auto boundary = mt->param("boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) return Fail(Error("no multipart boundary param in Content-Type"));
  return MultipartReader(std::move(body), *boundary, limit);
}

// Appends at least one byte or fails, so the loops that call it make progress. A well-formed body
// shows its closing delimiter before more input is needed, hence the end of the body is an error
// here. Once eof_ is set the source is not called again.
Status MultipartReader::fill() {
  if (eof_) return Fail(Error("multipart: NextPart: EOF"));
  std::string chunk;
  // limit_ is the total for the whole body, not what is left; the source does the counting.
  ZARN_TRY(body_(chunk, kChunk, limit_));
  if (chunk.empty()) {
    eof_ = true;
    return Fail(Error("multipart: unexpected EOF"));
  }
  buf_ += chunk;
  return Ok();
}

Result<size_t> MultipartReader::Read(char* out, size_t n) {
  if (!inPart_ || partDone_ || n == 0) return 0;
  for (;;) {
    size_t at = buf_.find(delim_);
    // Without a delimiter in the buffer, its last delim_.size() - 1 bytes may be the beginning of
    // one and must be held back. With a 5-byte delimiter and 12 buffered bytes, 12 - 5 + 1 = 8 can
    // go out and 4 stay.
    size_t avail = at != std::string::npos ? at : (buf_.size() >= delim_.size() ? buf_.size() - delim_.size() + 1 : 0);
    if (avail > 0) {
      size_t take = std::min(avail, n);
      std::memcpy(out, buf_.data(), take);
      buf_.erase(0, take);
      return take;
    }
    // The delimiter stays in buf_, because NextPart searches for it to find the next part.
    if (at == 0) {
      partDone_ = true;
      return 0;
    }
    ZARN_TRY(fill());
  }
}

Result<std::optional<MultipartReader::Part>> MultipartReader::NextPart() {
  if (finished_) return std::optional<Part>();
  // Drain the current part (or the preamble) up to the delimiter.
  for (;;) {
    // The constructor seeds buf_ with a line break, so a delimiter at the very start of the body,
    // with no line break before it, matches as well.
    size_t at = buf_.find(delim_);
    if (at != std::string::npos) {
      buf_.erase(0, at + delim_.size());
      break;
    }
    // Drops what is skipped, so a long unread part does not pile up in memory, but keeps a tail
    // that could be a split delimiter.
    if (buf_.size() >= delim_.size()) buf_.erase(0, buf_.size() - delim_.size() + 1);
    ZARN_TRY(fill());
  }
  // From here until the headers are parsed Read returns 0, also when this call fails.
  inPart_ = false;
  while (buf_.size() < 2) ZARN_TRY(fill());
  // Two dashes right after the boundary mark the closing delimiter. Whatever follows it is not
  // read, and later calls return nothing again.
  if (buf_.compare(0, 2, "--") == 0) {
    finished_ = true;
    return std::optional<Part>();
  }
  // Headers end with an empty line. The limit holds for the block wherever the body's
  // reads happen to end, not only for the bytes buffered when the end was missing.
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (buf_.size() >= kHeaderLimit) return Fail(Error("multipart: part headers too large"));
    ZARN_TRY(fill());
  }
  if (end + 4 > kHeaderLimit) return Fail(Error("multipart: part headers too large"));
  // Views into buf_, which must not change until the header lines are parsed; name and filename
  // are copied into the part.
  std::string_view block(buf_.data(), end);
  size_t i = 0;
  while (i < block.size() && (block[i] == ' ' || block[i] == '\t')) ++i;  // transport padding
  if (block.compare(i, 2, "\r\n") != 0) return Fail(Error("multipart: expecting a new Part"));
  Part part;
  std::string_view lines = block.substr(i + 2);
  while (!lines.empty()) {
    size_t eol = lines.find("\r\n");
    std::string_view line = lines.substr(0, eol);
    lines = eol == std::string_view::npos ? std::string_view() : lines.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail(Error("multipart: malformed MIME header line"));
    if (Lower(text::TrimSpace(line.substr(0, colon))) != "content-disposition") continue;
    // A disposition that does not parse, or is not form-data, leaves both names empty instead of
    // failing the body.
    auto cd = ParseMediaType(line.substr(colon + 1));
    if (cd && cd->type == "form-data") {
      part.name = cd->param("name").value_or("");
      part.filename = cd->param("filename").value_or("");
    }
  }
  // Removes the headers and their empty line, so buf_ begins with the part's content, as Read
  // expects.
  buf_.erase(0, end + 4);
  inPart_ = true;
  partDone_ = false;
  return std::optional<Part>(std::move(part));
}

}  // namespace zarn::net
