#pragma once

// Streaming reader of a multipart/form-data request body.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "net/server.h"

namespace zarn::net {

class MultipartReader {
 public:
  // Fails when the request's Content-Type is not multipart/form-data with a boundary.
  // `limit` bounds the whole body.
  static Result<MultipartReader> For(Request& request, size_t limit);
  // The body from any stream shaped like Request::ReadSome: up to `max` bytes into `out`
  // (replacing it), empty at the end, failing past `limit` bytes in all.
  using BodySource = std::function<Status(std::string& out, size_t max, size_t limit)>;
  static Result<MultipartReader> For(std::string_view content_type, BodySource body, size_t limit);

  struct Part {
    std::string name;      // form field name
    std::string filename;  // as sent (may hold a path)
  };
  // Skips the rest of the current part and reads the next part's headers; nothing at
  // the closing delimiter.
  Result<std::optional<Part>> NextPart();
  // Reads up to n bytes of the current part's content; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);

 private:
  MultipartReader(BodySource body, std::string boundary, size_t limit)
      : body_(std::move(body)), delim_("\r\n--" + boundary), limit_(limit), buf_("\r\n") {}
  Status fill();

  BodySource body_;
  std::string delim_;
  size_t limit_;
  std::string buf_;  // bytes read and not consumed
  bool eof_ = false;
  bool inPart_ = false;
  bool partDone_ = true;
  bool finished_ = false;
};

// The last element of a sent file name ("C:\\x\\a.exe" and "x/a.exe" give "a.exe").
std::string BaseFilename(std::string_view name);

// Parses "type; k=v; k2=\"v 2\"" into the lower-cased type and parameters (names lower-cased;
// an RFC 2231 "name*=charset''value" is decoded into "name"). Nothing when malformed.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> param(std::string_view name) const;
};
std::optional<MediaType> ParseMediaType(std::string_view value);
// Formats a media type with its parameters: token form where allowed, else a quoted
// string for ASCII, else the RFC 2231 "name*=utf-8''…" form.
std::string FormatMediaType(std::string_view type, const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace zarn::net
