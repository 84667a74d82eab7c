/*
 * Answers GET and HEAD requests from a file, with date-based revalidation and single byte ranges.
 * ServeFile opens and checks the path, then ServeOpenFile settles the headers and status in order:
 * not modified, then range, then the whole file. Only after that does it copy the chosen bytes to
 * the response in bounded pieces. The status must be final before the first write, since headers
 * already sent cannot change.
 */
#include "net/serve_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "base/text.h"

namespace zarn::net {

namespace {

void NotFound(ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // An empty value removes the header, so the error text is not offered under the file's download
  // name.
  w.SetHeader("Content-Disposition", "");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

struct Range {
  int64_t start = 0, length = 0;
};

// Nothing: no usable Range header (serve everything); a negative length: unsatisfiable.
std::optional<Range> ParseRange(std::string_view h, int64_t size) {
  // For a file of 1000 bytes, "bytes=200-499" gives start 200 and length 300, "bytes=200-" gives
  // length 800, and "bytes=-100" gives start 900 and length 100.
  if (!h.starts_with("bytes=")) return std::nullopt;
  std::string_view wanted = text::TrimSpace(h.substr(6));
  if (wanted.find(',') != std::string_view::npos) return std::nullopt;  // one range only
  size_t dash = wanted.find('-');
  if (dash == std::string_view::npos) return Range{0, -1};
  std::string_view a = text::TrimSpace(wanted.substr(0, dash)), b = text::TrimSpace(wanted.substr(dash + 1));
  auto num = [](std::string_view s) -> std::optional<int64_t> {
    // Eighteen digits fit in int64_t, so the sum below cannot overflow.
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  if (a.empty()) {
    auto n = num(b);
    if (!n || *n == 0) return Range{0, -1};
    int64_t len = std::min(*n, size);
    return Range{size - len, len};
  }
  auto s = num(a);
  if (!s || *s >= size) return Range{0, -1};
  int64_t e = size - 1;
  if (!b.empty()) {
    auto n = num(b);
    if (!n || *n < *s) return Range{0, -1};
    // An end past the file is cut to its last byte, not refused.
    e = std::min(*n, size - 1);
  }
  return Range{*s, e - *s + 1};
}

}  // namespace

// Zero gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHTTPDate(int64_t seconds) {
  time_t t = time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  std::string s(text);
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime returns null on a mismatch and otherwise the first unread character, so trailing text
  // is refused too.
  if (!end || *end) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return int64_t(timegm(&tm));
}

void ServeFile(Request& r, ResponseWriter& w, const std::string& path) {
  // Served files live in the program's own folders; a link planted there is not followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return NotFound(w);
  // Closes the descriptor on each way out; ServeOpenFile leaves it open for its caller.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Checks the opened descriptor, not the path, so the answer concerns the very file that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return NotFound(w);
  ServeOpenFile(r, w, fd, st, {});
}

void ServeOpenFile(Request& r, ResponseWriter& w, int fd, const struct stat& st,
                   const std::function<Status()>& beforeWrite) {
  const int64_t size = st.st_size;
  const int64_t mtime = st.st_mtim.tv_sec;
  w.SetHeader("Last-Modified", FormatHTTPDate(mtime));
  w.SetHeader("Accept-Ranges", "bytes");
  // With If-None-Match present the date is not consulted and the file is sent.
  if ((r.Method() == "GET" || r.Method() == "HEAD") && !r.HasHeader("If-None-Match")) {
    // A missing header reads as an empty string, which is no date. Both sides are whole seconds,
    // so a client returning our Last-Modified gets 304.
    if (auto since = ParseHTTPDate(r.Header("If-Modified-Since")); since && mtime <= *since) {
      w.SetHeader("Content-Type", "");
      w.SetHeader("Content-Disposition", "");
      w.WriteHeader(304);
      return;
    }
  }
  int64_t start = 0, length = size;
  if (r.HasHeader("Range") && r.Method() == "GET") {
    bool useRange = true;
    if (std::string ir = r.Header("If-Range"); !ir.empty()) {
      auto t = ParseHTTPDate(ir);
      // The date must match exactly. An entity tag does not parse as a date, so the range is
      // dropped and the whole file sent.
      useRange = t && *t == mtime;
    }
    if (useRange) {
      if (auto range = ParseRange(r.Header("Range"), size)) {
        if (range->length < 0) {
          w.SetHeader("Content-Range", "bytes */" + std::to_string(size));
          w.SetHeader("Content-Type", "text/plain; charset=utf-8");
          w.SetHeader("Content-Disposition", "");
          w.WriteHeader(416);
          (void)w.Write("invalid range: failed to overlap\n");
          return;
        }
        start = range->start;
        length = range->length;
        w.SetHeader("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) +
                                         "/" + std::to_string(size));
        w.WriteHeader(206);
      }
    }
  }
  bool stream = length > int64_t(1 << 20);
  // With the length declared before the first flush, the connection sends a plain body instead of
  // a chunked one; for HEAD it reports the size without a body.
  if (stream || r.Method() == "HEAD") w.SetHeader("Content-Length", std::to_string(length));
  if (r.Method() == "HEAD") return;
  constexpr size_t kChunk = 1 << 20;
  std::string buf;
  int64_t left = length, off = start;
  while (left > 0) {
    buf.resize(size_t(std::min<int64_t>(left, kChunk)));
    // pread takes its own offset and leaves the descriptor's position alone. It may return less
    // than asked, so the loop advances by n.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n <= 0) return;  // the file shrank or broke: the client sees a short body
    buf.resize(size_t(n));
    if (beforeWrite && !beforeWrite()) return;
    if (!w.Write(buf)) return;
    if (stream && !w.Flush()) return;
    left -= n;
    off += n;
  }
}

}  // namespace zarn::net
