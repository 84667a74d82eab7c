// libFuzzer target for the multipart/form-data reader and the media-type parser.
// The body is read whole and again delivered in chunks of every size; the parts,
// their contents and the outcome must not depend on the chunking.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/multipart.h"

using namespace zarn;

namespace {

constexpr std::string_view kContentType = "multipart/form-data; boundary=zb";
constexpr size_t kLimit = 1 << 20;

// The parts as one text: name, file name and content of each, then how it ended.
std::string ReadForm(std::string_view body, size_t chunk, size_t reads) {
  size_t at = 0, total = 0;
  net::MultipartReader::BodySource source = [&](std::string& out, size_t max, size_t limit) -> Status {
    size_t n = std::min({chunk, max, body.size() - at});
    out.assign(body.substr(at, n));
    at += n;
    total += n;
    if (total > limit) return Fail(Error("body too large"));
    return Ok();
  };
  auto form = net::MultipartReader::For(kContentType, source, kLimit);
  FUZZ_CHECK(form.has_value(), "a fixed form content type is refused");
  std::string out;
  for (;;) {
    auto part = form->NextPart();
    if (!part) return out + "error: " + part.error().message();
    if (!*part) return out + "end";
    out += (*part)->name + "\n" + (*part)->filename + "\n";
    std::string buf(reads, '\0');
    for (;;) {
      auto n = form->Read(buf.data(), buf.size());
      if (!n) return out + "read error: " + n.error().message();
      if (*n == 0) break;
      FUZZ_CHECK(*n <= buf.size(), "a read overran its buffer");
      out.append(buf.data(), *n);
    }
    out += "\n";
  }
}

void MediaTypeRoundTrip(std::string_view value) {
  auto mt = net::ParseMediaType(value);
  if (!mt) return;
  // A name ending in "*" is the extended form of another name: it has no written form.
  for (const auto& [k, v] : mt->params)
    if (k.ends_with('*')) return;
  auto again = net::ParseMediaType(net::FormatMediaType(mt->type, mt->params));
  FUZZ_CHECK(again.has_value(), "a formatted media type does not parse");
  // Extended parameters are read after the plain ones: compare them by name.
  auto want = mt->params, got = again->params;
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  FUZZ_CHECK(again->type == mt->type && got == want, "a formatted media type parses different");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line is also a media type (a Content-Disposition or Content-Type value).
  MediaTypeRoundTrip(in.substr(0, in.find('\n')));
  const std::string whole = ReadForm(in, in.size() + 1, 4096);
  const size_t every = in.size() <= 512 ? in.size() : 64;
  for (size_t chunk = 1; chunk <= every; ++chunk) {
    FUZZ_CHECK(ReadForm(in, chunk, 1 + chunk % 7) == whole, "the parts depend on the body's chunking");
  }
  return 0;
}
