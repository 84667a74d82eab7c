#pragma once

// Streaming reader of a multipart/form-data request body.

#include <cstddef>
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
  MultipartReader(Request& r, std::string boundary, size_t limit)
      : r_(&r), delim_("\r\n--" + boundary), limit_(limit), buf_("\r\n") {}
  Status fill();

  Request* r_;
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
