/*
 * Runs SQL over one MySQL-protocol connection using the connector's non-blocking calls, so that a
 * context's deadline or stop can end an operation while it waits on the socket. The public calls
 * land in Run, which sends a statement without arguments as text and one with arguments as a
 * prepared statement; both paths either store the first result or stream it to a sink, and read
 * later results off so that the next statement finds the session in step. Each start/cont pair
 * goes through Drive, which loops over Wait until the connector is done. The state they share is
 * the broken flag: once set, the connection takes no more work and its socket is shut down before
 * it is closed.
 */
#include "database/mysql/client.h"

#include <errmsg.h>
#include <fcntl.h>
#include <mysql.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <variant>
#include <vector>

#include "base/text.h"

namespace zarn::database::mysql {

namespace {

// The password methods we answer. Everything else, the clear-text and dialog methods
// in particular, is refused before a password could leave in the clear.
constexpr const char* kAllowedAuth = "mysql_native_password,caching_sha2_password,client_ed25519,sha256_password";

// Must come before the first mysql_init, which would otherwise set up the library itself, and that
// is not safe when two threads do it at once.
void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Turns a driver error into ours, in one of two shapes. A number from the client library becomes
// an I/O or deadline error that carries the number as its code; a server number keeps its SQL
// state, so 1062 with state 23000 reads "Error 1062 (23000): ...".
Error DriverError(unsigned number, const char* sqlstate, const char* message, bool timed_out,
                  std::string_view secret) {
  // Only the driver's own text is scrubbed: the number and state we add are never secret.
  std::string shown = text::Redact(message ? message : "", secret);
  // Failed tests the same two ranges to decide whether the session survives, so the two places
  // must stay in step.
  bool client = (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) || (number >= CER_MIN_ERROR && number <= CER_MAX_ERROR);
  if (client) {
    Error e = timed_out ? Error(shown, ErrorKind::Deadline) : Error::IO(shown);
    e.WithCode(static_cast<int>(number));
    return e;
  }
  std::string state = sqlstate ? sqlstate : "";
  return Error::MySQL(static_cast<int>(number), state,
                      "Error " + std::to_string(number) + " (" + state + "): " + shown);
}

// Rounds up, because 0.4 ms cut down to 0 would make poll return at once and spin until the
// deadline. A negative rest becomes 0, as poll takes a negative time-out for endless. The cap of 1
// << 30 ms is about 12 days; Wait works out the rest again after such a poll runs out.
int Millis(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  if (ms > 1 << 30) return 1 << 30;
  return static_cast<int>(ms);
}

// The connector's time options count whole seconds: 1500 ms becomes 2, and zero or less becomes 1,
// so a short limit does not vanish in the rounding.
unsigned Seconds(std::chrono::milliseconds d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return s < 1 ? 1u : static_cast<unsigned>(s);
}

// The database type name the way MySQL-protocol drivers report it.
std::string TypeName(const MYSQL_FIELD& f) {
  // The protocol uses one type code for BLOB and TEXT, and likewise for BINARY and CHAR; the
  // binary character set, number 63, is what tells them apart.
  bool binary = f.charsetnr == 63;
  bool unsig = (f.flags & UNSIGNED_FLAG) != 0;
  // The sign is part of the name for the integer types alone: an unsigned INT column reads
  // "UNSIGNED INT", while an unsigned DOUBLE stays "DOUBLE".
  auto ints = [&](const char* name) { return unsig ? std::string("UNSIGNED ") + name : std::string(name); };
  switch (f.type) {
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_BLOB: return binary ? "BLOB" : "TEXT";
    case MYSQL_TYPE_TINY_BLOB: return binary ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB: return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB: return binary ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_INT24: return ints("MEDIUMINT");
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_LONG: return ints("INT");
    case MYSQL_TYPE_LONGLONG: return ints("BIGINT");
    case MYSQL_TYPE_SHORT: return ints("SMALLINT");
    case MYSQL_TYPE_TINY: return ints("TINYINT");
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_STRING: return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_YEAR: return "YEAR";
    // A type code not listed above gives an empty name and does not fail the query.
    default: return "";
  }
}

// The names are built as strings of their own, since the callers free the connector's metadata
// while the columns live on.
std::vector<ResultColumn> Columns(MYSQL_FIELD* fields, unsigned n) {
  std::vector<ResultColumn> out;
  out.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(ResultColumn{std::string(fields[i].name, fields[i].name_length), TypeName(fields[i])});
  }
  return out;
}

// Writes exactly two digits and returns the next free position: 7 gives "07". Higher digits are
// dropped, so 123 would give "23".
char* Put2(char* d, unsigned v) {
  d[0] = static_cast<char>('0' + v / 10 % 10);
  d[1] = static_cast<char>('0' + v % 10);
  return d + 2;
}

// At least `width` digits, zero-padded.
char* PutPadded(char* d, unsigned long v, int width) {
  // A 64-bit value has at most 20 digits, so to_chars cannot run out of room here.
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  for (auto n = r.ptr - digits; n < width; ++n) *d++ = '0';
  std::memcpy(d, digits, static_cast<size_t>(r.ptr - digits));
  return d + (r.ptr - digits);
}

// The text form the server itself sends for a time value of the binary protocol, in
// place of what `out` held; put together on the stack, as a result has one a cell.
void TimeText(const MYSQL_TIME& t, enum_field_types type, unsigned decimals, std::string& out) {
  // Large enough even for field values out of range: a ten-digit year and a ten-digit hour with
  // all separators and six fraction digits come to 40 bytes.
  char buf[64];
  char* e = buf;
  auto date = [&] {
    e = PutPadded(e, t.year, 4);
    *e++ = '-';
    e = Put2(e, t.month);
    *e++ = '-';
    e = Put2(e, t.day);
  };
  // The hours are passed in because a TIME value counts its days as hours, while a date with a
  // clock uses the plain hour.
  auto clock = [&](unsigned long hours) {
    e = PutPadded(e, hours, 2);
    *e++ = ':';
    e = Put2(e, t.minute);
    *e++ = ':';
    e = Put2(e, t.second);
    // Up to 6, `decimals` is the column's declared precision and that many digits are written,
    // zeros included. A larger number means no fixed precision: then all six digits are shown if
    // there is a fraction, and none if not.
    unsigned digits = decimals <= 6 ? decimals : (t.second_part ? 6 : 0);
    if (digits > 0) {
      char frac[6];
      unsigned long part = t.second_part;
      // Filled from the right so that leading zeros survive: 4500 microseconds become "004500".
      // Copying the first `digits` characters then cuts without rounding, so with 3 decimals the
      // result is ".004".
      for (int i = 5; i >= 0; --i) {
        frac[i] = static_cast<char>('0' + part % 10);
        part /= 10;
      }
      *e++ = '.';
      std::memcpy(e, frac, digits);
      e += digits;
    }
  };
  switch (type) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: date(); break;
    case MYSQL_TYPE_TIME:
      if (t.neg) *e++ = '-';
      // The binary protocol splits long times into days and hours: 3 days and 2 hours are written
      // as 74 hours.
      clock(static_cast<unsigned long>(t.day) * 24 + t.hour);
      break;
    // DATETIME and TIMESTAMP, the other types that BindColumn reads as a time.
    default:
      date();
      *e++ = ' ';
      clock(t.hour);
  }
  out.assign(buf, e);
}

// The fewest digits that read back as the same T. A float must come in as a float: 0.1f gives
// "0.1", but widened to double first it would give "0.10000000149011612".
template <typename T>
void Shortest(T v, std::string& out) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.assign(buf, r.ptr);
  // The server writes exponents as "1e300" and "1e-7", without sign or padding.
  if (size_t e = out.find('e'); e != std::string::npos) {
    size_t digits = e + 1;
    if (digits < out.size() && out[digits] == '+') out.erase(digits, 1);
    // Steps over the minus so that the loop below sees the padding zeros. In "1e-07" the index
    // moves from 2 to 3, the '0' there is erased and "1e-7" remains; the loop stops before the
    // last digit, so an exponent cannot lose all of them.
    if (digits < out.size() && out[digits] == '-') ++digits;
    while (digits + 1 < out.size() && out[digits] == '0') out.erase(digits, 1);
  }
}

// The caller's type decides the sign: StmtCell casts to unsigned long long for unsigned columns.
// 24 characters hold 20 digits and a minus.
template <typename T>
void Decimal(T v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.assign(buf, r.ptr);
}

// The arguments of one execution as binds; the binds point into the other members,
// which keep their size from construction on.
struct ArgBinds {
  // Strings and bytes are bound where they lie in `args`, without a copy, so `args` must stay
  // alive and unchanged until the statement has been executed.
  explicit ArgBinds(const Args& args)
      : binds(args.size()), ints(args.size()), floats(args.size()), lengths(args.size()) {
    for (size_t i = 0; i < args.size(); ++i) Bind(i, args[i]);
  }
  // The binds of a copy would still point into the vectors of the source.
  ArgBinds(const ArgBinds&) = delete;
  ArgBinds& operator=(const ArgBinds&) = delete;

  // Slot i of each vector belongs to argument i. An argument uses the slots its type needs and
  // leaves the others at zero.
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> ints;
  std::vector<double> floats;
  std::vector<unsigned long> lengths;

 private:
  void Bind(size_t i, const Arg& arg) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<T, bool>) {
            ints[i] = v ? 1 : 0;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints[i];
          } else if constexpr (std::is_same_v<T, int64_t>) {
            ints[i] = v;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints[i];
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            // The bits are kept and is_unsigned tells the connector how to read them:
            // 18446744073709551615 is stored as -1 and still goes out as the large number.
            ints[i] = static_cast<long long>(v);
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints[i];
            b.is_unsigned = 1;
          } else if constexpr (std::is_same_v<T, double>) {
            floats[i] = v;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &floats[i];
          } else if constexpr (std::is_same_v<T, std::string>) {
            b.buffer_type = MYSQL_TYPE_STRING;
            // The bind struct serves input and output alike and so wants a writable pointer; for a
            // parameter the connector just reads through it.
            b.buffer = const_cast<char*>(v.data());
            lengths[i] = v.size();
            b.buffer_length = v.size();
            b.length = &lengths[i];
          } else {  // Bytes, BinaryParameter
            // Sent as binary data, which the server does not convert between character sets,
            // unlike the string case above.
            b.buffer_type = MYSQL_TYPE_BLOB;
            b.buffer = const_cast<char*>(v.data.data());
            lengths[i] = v.data.size();
            b.buffer_length = v.data.size();
            b.length = &lengths[i];
          }
        },
        arg.value());
  }
};

// The fetch buffer of one result column and what its value is read as.
struct OutColumn {
  // Says which member holds the fetched value: i for both integer kinds, f, d, t, or buf for
  // bytes.
  enum class How { Signed, Unsigned, Float, Double, Time, Bytes } how = How::Bytes;
  enum_field_types type = MYSQL_TYPE_NULL;
  unsigned decimals = 0;
  std::string buf;
  std::string text;  // a converted value, or a bytes value too long for buf
  long long i = 0;
  float f = 0;
  double d = 0;
  MYSQL_TIME t{};
  // The full length of the value as the connector reports it. It can exceed buf, which is how
  // StmtCell notices that a value was cut.
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

// Bounds the memory set aside per column, not the size of a value: a longer one is fetched again
// into OutColumn::text.
constexpr unsigned long kMaxFetchBuffer = 1ul << 20;
// Streamed rows have no stored maximum: the declared length sizes the buffer, up to this.
constexpr unsigned long kMaxStreamBuffer = 64ul << 10;

// Integers, floats and times are fetched in binary; everything else as bytes, in a
// buffer as long as the longest stored value (or, streamed, the declared length).
void BindColumn(const MYSQL_FIELD& field, OutColumn& c, MYSQL_BIND& b, bool stored) {
  std::memset(&b, 0, sizeof b);
  c.type = field.type;
  c.decimals = field.decimals;
  b.is_null = &c.is_null;
  b.error = &c.error;
  b.length = &c.length;
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      // All integer widths are widened to 64 bits by the connector, so one buffer serves them;
      // is_unsigned below must agree with `how`, or values above the signed range would be
      // misread.
      c.how = (field.flags & UNSIGNED_FLAG) ? OutColumn::How::Unsigned : OutColumn::How::Signed;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &c.i;
      b.is_unsigned = c.how == OutColumn::How::Unsigned;
      break;
    case MYSQL_TYPE_FLOAT:
      // Kept as a float and not widened to double, so that Shortest prints the digits of a float.
      c.how = OutColumn::How::Float;
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &c.f;
      break;
    case MYSQL_TYPE_DOUBLE:
      c.how = OutColumn::How::Double;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.d;
      break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      c.how = OutColumn::How::Time;
      // The column's own type is passed on, so the connector fills a MYSQL_TIME and TimeText can
      // later choose between date, time and both.
      b.buffer_type = field.type;
      b.buffer = &c.t;
      b.buffer_length = sizeof c.t;
      break;
    default:
      // The lower bound of 1 keeps a real buffer when the longest value is empty. A stored column
      // whose longest value is 5 MiB gets 1 MiB; a streamed one declared at 4 GiB gets 64 KiB.
      // max_length is filled in because RunPrepared turns on STMT_ATTR_UPDATE_MAX_LENGTH.
      c.how = OutColumn::How::Bytes;
      // Up to a bound: the length comes from the server, and longer values are fetched
      // again whole.
      c.buf.resize(stored ? std::clamp<unsigned long>(field.max_length, 1, kMaxFetchBuffer)
                          : std::clamp<unsigned long>(field.length, 1, kMaxStreamBuffer));
      b.buffer_type = MYSQL_TYPE_BLOB;
      b.buffer = c.buf.data();
      b.buffer_length = c.buf.size();
  }
}

}  // namespace

// The true and false words count in the listed spellings alone, so "tRUE" gives nullopt, while
// "Skip-Verify" and "PREFERRED" match in any case. The caller has to handle nullopt for unknown
// text.
std::optional<TLSMode> ParseTLSMode(std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return TLSMode::Verify;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return TLSMode::Off;
  std::string lower;
  for (char c : v) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (lower == "skip-verify") return TLSMode::SkipVerify;
  if (lower == "preferred") return TLSMode::Preferred;
  return std::nullopt;
}

// Each name is one that ParseTLSMode reads back as the same mode.
std::string_view TLSModeName(TLSMode mode) {
  switch (mode) {
    case TLSMode::Off: return "false";
    case TLSMode::Preferred: return "preferred";
    case TLSMode::SkipVerify: return "skip-verify";
    case TLSMode::Verify: return "true";
  }
  return "false";
}

struct Conn::Impl {
  MYSQL* m = nullptr;
  // An eventfd that a stop request writes to, so that a thread blocked in poll wakes up; -1 until
  // Connect makes it.
  int wake = -1;
  // Set once and not reset: after it, Run, Ping and Alive turn the connection down without
  // touching the socket.
  bool broken = false;
  bool timed_out = false;  // the connector's own read/write limit ran out in the last operation
  std::string secret;      // kept out of every error text
  // The descriptor that was last marked close-on-exec, which saves two system calls at each
  // further wait.
  int cloexec_fd = -1;
  unsigned long max_packet = 0;  // no value the server sends can be longer

  // Also cleans up after a Connect that failed halfway, hence the checks on m and wake. On a
  // broken connection the socket is shut down first, because mysql_close sends a goodbye and could
  // otherwise wait on a peer that no longer answers.
  ~Impl() {
    if (m) {
      if (broken) {
        int fd = static_cast<int>(mysql_get_socket(m));
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      }
      mysql_close(m);
    }
    if (wake >= 0) ::close(wake);
  }

  Error LastError() const { return DriverError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m), timed_out, secret); }
  Error StmtError(MYSQL_STMT* st) const {
    return DriverError(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st), timed_out, secret);
  }

  // Shuts the socket down but does not close it: the descriptor belongs to the connector, which
  // closes it in mysql_close, and closing it here could hit an unrelated file that has been given
  // the same number by then.
  void Abort() {
    broken = true;
    int fd = static_cast<int>(mysql_get_socket(m));
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  // The connector opens its socket without close-on-exec; no started process may inherit it.
  void KeepFromChildren(int fd) {
    if (fd < 0 || fd == cloexec_fd) return;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    cloexec_fd = fd;
  }

  // The first read sets the counter back to zero and the next one fails because the descriptor is
  // non-blocking, which ends the loop. A count left behind would make the next Wait take an old
  // stop for a new one.
  void Drain() {
    uint64_t n;
    while (::read(wake, &n, sizeof n) > 0) {
    }
  }

  // Waits for what the connector asked for, the context's end or the connector's own
  // time limit. Returns the ready events; after an abort, a time-out so that the
  // connector fails the operation.
  int Wait(const Context& ctx, int status, bool& aborted) {
    int fd = static_cast<int>(mysql_get_socket(m));
    KeepFromChildren(fd);
    pollfd p[2]{};
    p[0].fd = fd;
    p[0].events = static_cast<short>(((status & MYSQL_WAIT_READ) ? POLLIN : 0) |
                                     ((status & MYSQL_WAIT_WRITE) ? POLLOUT : 0) |
                                     ((status & MYSQL_WAIT_EXCEPT) ? POLLPRI : 0));
    p[1].fd = wake;
    p[1].events = POLLIN;
    for (;;) {
      // The shorter of the two limits goes to poll, and own_limit remembers whose it was. With
      // 30000 ms from the connector and 1200 ms left in the context, poll gets 1200 and own_limit
      // is false; on a tie the connector's limit counts.
      int timeout = -1;
      bool own_limit = false;
      if (status & MYSQL_WAIT_TIMEOUT) {
        timeout = static_cast<int>(mysql_get_timeout_value_ms(m));
        own_limit = true;
      }
      if (auto left = ctx.Remaining()) {
        int ms = Millis(*left);
        if (timeout < 0 || ms < timeout) {
          timeout = ms;
          own_limit = false;
        }
      }
      int rc = ::poll(p, 2, timeout);
      if (rc < 0 && errno == EINTR) continue;
      // Checked before the socket's events, so an ended context wins even when data has arrived.
      if (ctx.Done() || (rc > 0 && (p[1].revents & POLLIN))) {
        Abort();
        aborted = true;
        return MYSQL_WAIT_TIMEOUT;
      }
      // A failed poll is not the context's doing, so `aborted` stays false and the caller reports
      // the error that the connector raises.
      if (rc < 0) {
        Abort();
        return MYSQL_WAIT_TIMEOUT;
      }
      if (rc == 0) {
        if (own_limit) {
          // Lets DriverError report the connector's failure as a deadline and not as a plain I/O
          // error.
          timed_out = true;
          return MYSQL_WAIT_TIMEOUT;
        }
        continue;  // the context's deadline: Done() decides on the next round
      }
      int ready = 0;
      short ev = p[0].revents;
      // An error or hang-up counts as readable and writable, so that the connector tries its read
      // or write and meets the failure itself.
      if (ev & (POLLIN | POLLERR | POLLHUP)) ready |= MYSQL_WAIT_READ;
      if (ev & (POLLOUT | POLLERR | POLLHUP)) ready |= MYSQL_WAIT_WRITE;
      if (ev & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
      return ready;
    }
  }

  // Runs one non-blocking operation of the connector to its end: `start()` and
  // `cont(ready)` return the connector's wait status.
  template <typename Start, typename Cont>
  Status Drive(const Context& ctx, Start&& start, Cont&& cont) {
    // An ended context stops here, before anything is sent, so the connection stays usable.
    if (auto e = ctx.Err()) return Fail(*e);
    timed_out = false;
    int status = start();
    // Streamed rows run one operation each, and most are already in the connector's
    // buffer: the stop callback, which only a wait needs, is set up once one is due (a
    // stop that came first runs it at once, so the wait still sees it). The wake
    // descriptor is read only when a stop wrote to it, not once a row.
    if (status == 0) return Ok();
    std::atomic<bool> woke{false};
    bool aborted = false;
    {
      // The callback may run on another thread, hence the atomic flag. Its destructor waits for a
      // callback in progress, so after this block nothing writes to the descriptor or touches
      // `woke`, and Drain removes the whole count.
      std::stop_callback on_stop(ctx.Token(), [fd = wake, &woke] {
        woke = true;
        uint64_t one = 1;
        ssize_t ignored = ::write(fd, &one, sizeof one);
        (void)ignored;
      });
      while (status != 0) {
        // After an abort the connector is fed time-outs until it reports the end. Leaving the loop
        // early would keep its operation suspended halfway, with the handle unfit even for
        // closing.
        int ready = aborted ? MYSQL_WAIT_TIMEOUT : Wait(ctx, status, aborted);
        status = cont(ready);
      }
    }
    if (woke) Drain();
    // The context's reason takes precedence over whatever the connector made of the shut-down
    // socket.
    if (aborted) return Fail(ctx.Err().value_or(Error::Cancelled()));
    return Ok();
  }

  Status Connect(const Context& ctx, const ConnectOptions& o);
  // The first result's rows go to `rows`, or, with a sink, to the sink as they arrive.
  Status Run(const Context& ctx, std::string_view sql, const Args& args, ResultSet* rows, ExecResult* exec,
             const RowSink* sink = nullptr);
  Status RunText(const Context& ctx, std::string_view sql, ResultSet* rows, ExecResult* exec, const RowSink* sink);
  Status RunPrepared(const Context& ctx, std::string_view sql, const Args& args, ResultSet* rows, ExecResult* exec,
                     const RowSink* sink);
  Status StmtResults(const Context& ctx, MYSQL_STMT* st, ResultSet* rows, ExecResult* exec, const RowSink* sink);
  Status StmtRows(MYSQL_STMT* st, MYSQL_RES* meta, ResultSet& rows);
  Status TextStream(const Context& ctx, MYSQL_RES* res, const RowSink& sink, bool& drained);
  Status StmtStream(const Context& ctx, MYSQL_STMT* st, MYSQL_RES* meta, const RowSink& sink, bool& drained);
  Status StmtCell(MYSQL_STMT* st, unsigned i, OutColumn& c, std::string_view& value);
  // For statements whose result nobody wants; Run still reads every result off the connection.
  Status Simple(const Context& ctx, std::string_view sql) { return Run(ctx, sql, {}, nullptr, nullptr); }

  // After a failed operation on a healthy socket the session goes on; a client-side
  // error (lost connection, time-out, protocol) leaves it unusable.
  Error Failed(Error e) {
    // A syntax error, 1064, comes as a MySQL error and leaves the session usable; a lost
    // connection, 2013, marks it broken. StmtCell relies on this too when it gives an invalid
    // length the code of a malformed packet.
    int n = e.code();
    if (e.kind() != ErrorKind::MySQL && ((n >= CR_MIN_ERROR && n <= CR_MAX_ERROR) || (n >= CER_MIN_ERROR && n <= CER_MAX_ERROR)))
      broken = true;
    return e;
  }
};

Status Conn::Impl::Connect(const Context& ctx, const ConnectOptions& o) {
  // Stored before any step that can fail, so that an error raised during login is already
  // scrubbed.
  secret = o.password;
  max_packet = o.max_allowed_packet;
  m = mysql_init(nullptr);
  if (!m) return Fail(Error::IO("无法初始化 MySQL 客户端"));
  // Non-blocking because Drain reads until nothing is left, and a blocking read would hang there.
  wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(Error::IO(std::string("eventfd: ") + std::strerror(errno)));

  // The connector's start and cont calls need this option, so it is set before the first of them.
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" must not turn into the Unix socket
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  // Rounded up to whole seconds; the exact connect limit is enforced by `cctx` further down.
  unsigned connect_s = Seconds(o.connect_timeout), read_s = Seconds(o.read_timeout), write_s = Seconds(o.write_timeout);
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &read_s);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &write_s);
  unsigned long packet = o.max_allowed_packet;
  mysql_options(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, o.charset.c_str());
  // With this on, a server could answer a statement by asking for a file from this machine.
  unsigned no_infile = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no_infile);
  mysql_options(m, MARIADB_OPT_RESTRICTED_AUTH, kAllowedAuth);

  std::string init = "SET NAMES ";
  init += o.charset;
  if (!o.collation.empty()) init += " COLLATE " + o.collation;
  for (char c : init) {
    // The names are joined into SQL without quotes, so anything but letters, digits, underscores
    // and spaces is refused before a connection is opened. The cast matters: isalnum is undefined
    // for negative characters.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ' ')) return Fail("无效的字符集设置", ErrorKind::Invalid);
  }
  mysql_options(m, MYSQL_INIT_COMMAND, init.c_str());
  // The value ends up between single quotes, so "+08:00" and "Asia/Shanghai" pass while a quote or
  // a backslash is refused.
  for (char c : o.time_zone) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == ':' || c == '/' || c == '_'))
      return Fail("无效的时区设置", ErrorKind::Invalid);
  }
  std::string tz = "SET time_zone='" + o.time_zone + "'";
  mysql_options(m, MYSQL_INIT_COMMAND, tz.c_str());

  my_bool on = 1, off = 0;
  switch (o.tls) {
    case TLSMode::Off: mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &off); break;
    // Both ask for encryption without a certificate check. They part after login, where a session
    // without a cipher is refused for SkipVerify but accepted for Preferred.
    case TLSMode::Preferred:
    case TLSMode::SkipVerify:
      mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
      break;
    case TLSMode::Verify:
      mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      break;
  }

  // The connector's connect limit counts per step; ours bounds dial, TLS and login together.
  Context cctx = ctx.WithTimeout(o.connect_timeout);
  MYSQL* ret = nullptr;
  // An empty name means no default database, which the connector expects as a null pointer.
  const char* db = o.database.empty() ? nullptr : o.database.c_str();
  // With CLIENT_FOUND_ROWS the affected count is of matched rows: an UPDATE that matches 3 rows
  // and changes 1 reports 3. CLIENT_MULTI_RESULTS lets a procedure call return several results;
  // several statements in one text are not enabled.
  unsigned long flags = CLIENT_FOUND_ROWS | CLIENT_MULTI_RESULTS;
  auto st = Drive(
      cctx,
      [&] {
        return mysql_real_connect_start(&ret, m, o.host.c_str(), o.user.c_str(), o.password.c_str(), db,
                                        static_cast<unsigned>(o.port), nullptr, flags);
      },
      [&](int ready) { return mysql_real_connect_cont(&ret, m, ready); });
  if (!st) {
    broken = true;
    return st;
  }
  if (!ret) {
    broken = true;
    return Fail(LastError());
  }
  // A connect that finished without waiting has not passed through Wait, where the descriptor is
  // otherwise marked.
  KeepFromChildren(static_cast<int>(mysql_get_socket(m)));
  // Asks what was really negotiated and does not rely on the options set above.
  if ((o.tls == TLSMode::SkipVerify || o.tls == TLSMode::Verify) && mysql_get_ssl_cipher(m) == nullptr) {
    broken = true;
    Error e("TLS requested but server does not support TLS", ErrorKind::Unsupported);
    e.WithCode(CR_SSL_CONNECTION_ERROR);
    return Fail(e);
  }
  return Ok();
}

// Common gate for statements: refuses a broken connection and passes each failure through Failed,
// so the functions below need not judge whether the session survives.
Status Conn::Impl::Run(const Context& ctx, std::string_view sql, const Args& args, ResultSet* rows, ExecResult* exec,
                       const RowSink* sink) {
  if (broken) return Fail(Error::IO("数据库连接已中断"));
  Status st = args.empty() ? RunText(ctx, sql, rows, exec, sink) : RunPrepared(ctx, sql, args, rows, exec, sink);
  if (!st) return Fail(Failed(st.error()));
  return st;
}

Status Conn::Impl::RunText(const Context& ctx, std::string_view sql, ResultSet* rows, ExecResult* exec,
                           const RowSink* sink) {
  int err = 0;
  ZARN_TRY(Drive(
      ctx, [&] { return mysql_real_query_start(&err, m, sql.data(), sql.size()); },
      [&](int ready) { return mysql_real_query_cont(&err, m, ready); }));
  if (err) return Fail(LastError());
  // One statement can bring several results. Only the first reaches the caller, but the others
  // must be read as well, or the next command would find the connection out of step.
  bool first = true;
  for (;;) {
    if (mysql_field_count(m) > 0 && first && sink) {
      // Starts the result without reading its rows, unlike the store call below, which brings all
      // of them into memory first.
      MYSQL_RES* res = mysql_use_result(m);
      if (!res) return Fail(LastError());
      bool drained = false;
      // Kept in a variable so that the result is freed before a failure is returned.
      Status streamed = TextStream(ctx, res, *sink, drained);
      // Unread rows would make freeing the result wait on the socket.
      if (!drained) Abort();
      mysql_free_result(res);
      ZARN_TRY(streamed);
    } else if (mysql_field_count(m) > 0) {
      MYSQL_RES* res = nullptr;
      ZARN_TRY(Drive(
          ctx, [&] { return mysql_store_result_start(&res, m); },
          [&](int ready) { return mysql_store_result_cont(&res, m, ready); }));
      if (!res) return Fail(LastError());
      if (first && rows) {
        unsigned n = mysql_num_fields(res);
        rows->columns = Columns(mysql_fetch_fields(res), n);
        rows->rows.reserve(mysql_num_rows(res));
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
          unsigned long* len = mysql_fetch_lengths(res);
          std::vector<Cell> cells(n);
          // A null pointer is SQL NULL and leaves the cell empty, unlike an empty string, which
          // has a pointer and length 0. The length is needed because values can contain zero
          // bytes.
          for (unsigned i = 0; i < n; ++i) {
            if (row[i]) cells[i].emplace(row[i], len[i]);
          }
          rows->rows.push_back(std::move(cells));
        }
      }
      // The rows are already in memory, so this cannot wait on the socket and needs no Drive.
      mysql_free_result(res);
    } else if (first && exec) {
      // Filled in when the first result has no columns, as for an INSERT; a statement that returns
      // rows leaves `exec` as it came in.
      exec->rows_affected = static_cast<int64_t>(mysql_affected_rows(m));
      exec->last_insert_id = static_cast<int64_t>(mysql_insert_id(m));
    }
    first = false;
    if (!mysql_more_results(m)) break;
    int next = 0;
    ZARN_TRY(Drive(
        ctx, [&] { return mysql_next_result_start(&next, m); },
        [&](int ready) { return mysql_next_result_cont(&next, m, ready); }));
    // Above zero is an error, below zero means no further result, and zero means the next one is
    // ready for the loop.
    if (next > 0) return Fail(LastError());
    if (next < 0) break;
  }
  return Ok();
}

Status Conn::Impl::RunPrepared(const Context& ctx, std::string_view sql, const Args& args, ResultSet* rows,
                               ExecResult* exec, const RowSink* sink) {
  MYSQL_STMT* st = mysql_stmt_init(m);
  if (!st) return Fail(LastError());
  // Closes the statement on every way out. It uses a limit of its own because the caller's context
  // may have ended, and Drive would then refuse the close and leave the statement open on the
  // server. If closing fails, the state of the exchange is unknown and the connection is given up.
  struct Closer {
    Impl* self;
    MYSQL_STMT* st;
    ~Closer() {
      if (self->broken) {
        mysql_stmt_close(st);  // the socket is shut down: nothing waits
        return;
      }
      my_bool ret = 0;
      Context limit = Context::Background().WithTimeout(std::chrono::seconds(5));
      auto s = self->Drive(
          limit, [&] { return mysql_stmt_close_start(&ret, st); },
          [&](int ready) { return mysql_stmt_close_cont(&ret, st, ready); });
      if (!s) self->broken = true;
    }
  } closer{this, st};

  int rc = 0;
  ZARN_TRY(Drive(
      ctx, [&] { return mysql_stmt_prepare_start(&rc, st, sql.data(), sql.size()); },
      [&](int ready) { return mysql_stmt_prepare_cont(&rc, st, ready); }));
  if (rc) return Fail(StmtError(st));
  unsigned long count = mysql_stmt_param_count(st);
  // The connector reads as many binds as the statement has placeholders, so with two placeholders
  // and one argument it would read past the end of the array.
  if (count != args.size()) {
    return Fail("语句需要 " + std::to_string(count) + " 个参数，实际给出 " + std::to_string(args.size()) + " 个",
                ErrorKind::Invalid);
  }

  // Must live until the execution below is over, since the connector reads the values through the
  // bound pointers.
  ArgBinds in(args);
  if (!in.binds.empty() && mysql_stmt_bind_param(st, in.binds.data())) return Fail(StmtError(st));
  // Has to be set before the result is stored: it makes the connector record the longest value per
  // column, from which BindColumn sizes its buffers. Without it nearly every string would be
  // fetched twice.
  my_bool update_max = 1;
  mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  ZARN_TRY(Drive(
      ctx, [&] { return mysql_stmt_execute_start(&rc, st); },
      [&](int ready) { return mysql_stmt_execute_cont(&rc, st, ready); }));
  if (rc) return Fail(StmtError(st));
  return StmtResults(ctx, st, rows, exec, sink);
}

// Every result of an executed statement is read to its end; only the first one is kept.
Status Conn::Impl::StmtResults(const Context& ctx, MYSQL_STMT* st, ResultSet* rows, ExecResult* exec,
                               const RowSink* sink) {
  bool first = true;
  for (;;) {
    // Null when the current result has no columns, which is how a write is told from a query here.
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (meta) {
      struct MetaFree {
        MYSQL_RES* r;
        ~MetaFree() { mysql_free_result(r); }
      } meta_free{meta};
      if (first && sink) {
        bool drained = false;
        Status streamed = StmtStream(ctx, st, meta, *sink, drained);
        // Unread rows would make freeing the result wait on the socket.
        if (!drained) Abort();
        ZARN_TRY(streamed);
      } else {
        int rc = 0;
        ZARN_TRY(Drive(
            ctx, [&] { return mysql_stmt_store_result_start(&rc, st); },
            [&](int ready) { return mysql_stmt_store_result_cont(&rc, st, ready); }));
        if (rc) return Fail(StmtError(st));
        if (first && rows) ZARN_TRY(StmtRows(st, meta, *rows));
      }
      my_bool freed = 0;
      // Goes through Drive, as freeing a statement's result may have to read from the socket.
      ZARN_TRY(Drive(
          ctx, [&] { return mysql_stmt_free_result_start(&freed, st); },
          [&](int ready) { return mysql_stmt_free_result_cont(&freed, st, ready); }));
    } else if (first && exec) {
      exec->rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
      exec->last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(st));
    }
    first = false;
    if (!mysql_stmt_more_results(st)) break;
    int next = 0;
    ZARN_TRY(Drive(
        ctx, [&] { return mysql_stmt_next_result_start(&next, st); },
        [&](int ready) { return mysql_stmt_next_result_cont(&next, st, ready); }));
    if (next > 0) return Fail(StmtError(st));
    if (next < 0) break;
  }
  return Ok();
}

// The stored rows of the current result, fetched through one bind per column.
Status Conn::Impl::StmtRows(MYSQL_STMT* st, MYSQL_RES* meta, ResultSet& rows) {
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  rows.columns = Columns(fields, n);
  // Sized once, as the binds made below point into these elements.
  std::vector<OutColumn> cols(n);
  std::vector<MYSQL_BIND> out(n);
  for (unsigned i = 0; i < n; ++i) BindColumn(fields[i], cols[i], out[i], true);
  if (n > 0 && mysql_stmt_bind_result(st, out.data())) return Fail(StmtError(st));
  rows.rows.reserve(mysql_stmt_num_rows(st));
  std::string_view value;
  for (;;) {
    // Needs no Drive, as the rows are already in memory. Besides a plain row, a cut value is
    // reported by a code of its own, which passes both checks on purpose: StmtCell fetches that
    // value again.
    int f = mysql_stmt_fetch(st);
    if (f == MYSQL_NO_DATA) break;
    if (f == 1) return Fail(StmtError(st));
    std::vector<Cell> cells(n);
    for (unsigned i = 0; i < n; ++i) {
      if (cols[i].is_null) continue;
      ZARN_TRY(StmtCell(st, i, cols[i], value));
      cells[i].emplace(value);
    }
    rows.rows.push_back(std::move(cells));
  }
  return Ok();
}

// The rows of an unbuffered text result, each handed to the sink while it is in the
// connector's buffer. After a sink's failure the rest is read and dropped, so that the
// session goes on.
Status Conn::Impl::TextStream(const Context& ctx, MYSQL_RES* res, const RowSink& sink, bool& drained) {
  // `drained` stays false on each early return, which tells RunText that rows are still on the
  // wire and the connection has to be aborted.
  const unsigned n = mysql_num_fields(res);
  const std::vector<ResultColumn> columns = Columns(mysql_fetch_fields(res), n);
  std::vector<CellRef> cells(n);
  std::optional<Error> failed;
  for (;;) {
    MYSQL_ROW row = nullptr;
    // One operation per row, so a context that ends between two rows is noticed before the next is
    // read.
    ZARN_TRY(Drive(
        ctx, [&] { return mysql_fetch_row_start(&row, res); },
        [&](int ready) { return mysql_fetch_row_cont(&row, res, ready); }));
    // A null row stands for both the end and a failure; only the error number tells them apart.
    if (!row) {
      if (mysql_errno(m)) return Fail(LastError());
      break;
    }
    // The sink is not called again after its first failure, so the error that is returned is the
    // first one.
    if (failed) continue;
    const unsigned long* len = mysql_fetch_lengths(res);
    for (unsigned i = 0; i < n; ++i) {
      // These view the connector's row buffer and hold until the next fetch, so a sink must copy
      // what it wants to keep.
      cells[i] = row[i] ? CellRef(std::string_view(row[i], len[i])) : std::nullopt;
    }
    if (Status st = sink(columns, cells); !st) failed = st.error();
  }
  drained = true;
  if (failed) return Fail(*failed);
  return Ok();
}

// The rows of an executed statement fetched one at a time from the socket, each handed
// to the sink; after a sink's failure the rest is read and dropped.
Status Conn::Impl::StmtStream(const Context& ctx, MYSQL_STMT* st, MYSQL_RES* meta, const RowSink& sink,
                              bool& drained) {
  const unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  const std::vector<ResultColumn> columns = Columns(fields, n);
  std::vector<OutColumn> cols(n);
  std::vector<MYSQL_BIND> out(n);
  // Passes false for `stored`: with rows still on the wire there is no longest value yet, so the
  // declared length sizes the buffers.
  for (unsigned i = 0; i < n; ++i) BindColumn(fields[i], cols[i], out[i], false);
  if (n > 0 && mysql_stmt_bind_result(st, out.data())) return Fail(StmtError(st));
  std::vector<CellRef> cells(n);
  std::optional<Error> failed;
  std::string_view value;
  for (;;) {
    int f = 0;
    ZARN_TRY(Drive(
        ctx, [&] { return mysql_stmt_fetch_start(&f, st); },
        [&](int ready) { return mysql_stmt_fetch_cont(&f, st, ready); }));
    if (f == MYSQL_NO_DATA) break;
    if (f == 1) return Fail(StmtError(st));
    if (failed) continue;
    for (unsigned i = 0; i < n; ++i) {
      if (cols[i].is_null) {
        cells[i] = std::nullopt;
        continue;
      }
      // A failure here leaves with rows unread and `drained` false, so StmtResults aborts the
      // connection.
      ZARN_TRY(StmtCell(st, i, cols[i], value));
      // Each column views its own buffers, so converting one cell does not disturb the cells
      // before it in the row.
      cells[i] = value;
    }
    if (Status s = sink(columns, cells); !s) failed = s.error();
  }
  drained = true;
  if (failed) return Fail(*failed);
  return Ok();
}

// One fetched value in the text form the server sends, viewing the column's buffers
// until its next fetch; bytes longer than the buffer are fetched again whole.
Status Conn::Impl::StmtCell(MYSQL_STMT* st, unsigned i, OutColumn& c, std::string_view& value) {
  switch (c.how) {
    case OutColumn::How::Signed: Decimal(c.i, c.text); break;
    case OutColumn::How::Unsigned: Decimal(static_cast<unsigned long long>(c.i), c.text); break;
    case OutColumn::How::Float: Shortest(c.f, c.text); break;
    case OutColumn::How::Double: Shortest(c.d, c.text); break;
    case OutColumn::How::Time: TimeText(c.t, c.type, c.decimals, c.text); break;
    case OutColumn::How::Bytes:
      if (c.length > c.buf.size()) {
        // Checked before the resize, so a length that no packet could carry does not turn into a
        // huge allocation. The code set here makes Failed mark the connection broken.
        if (c.length > max_packet) {
          Error e = Error::IO("服务器返回的字段值长度无效");
          e.WithCode(CR_MALFORMED_PACKET);
          return Fail(e);
        }
        c.text.resize(c.length);
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        unsigned long got = 0;
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = c.text.data();
        b.buffer_length = c.text.size();
        b.length = &got;
        // Reads the same column again from offset 0. A streamed value of 200000 bytes overflows
        // the 64 KiB buffer, so `text` grows to 200000 and receives all of it.
        if (mysql_stmt_fetch_column(st, &b, i, 0)) return Fail(StmtError(st));
      } else {
        // The usual case needs no copy: the view covers the bytes that were fetched and not the
        // whole buffer.
        value = std::string_view(c.buf.data(), c.length);
        return Ok();
      }
  }
  value = c.text;
  return Ok();
}

Conn::Conn() : impl_(std::make_unique<Impl>()) {}
Conn::~Conn() = default;

// If connecting fails, the half-built object is destroyed on return, and the destructor of Impl
// releases whatever was opened by then.
Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx, const ConnectOptions& options) {
  LibraryInit();
  std::unique_ptr<Conn> c(new Conn());
  ZARN_TRY(c->impl_->Connect(ctx, options));
  return c;
}

Result<ResultSet> Conn::Query(const Context& ctx, std::string_view sql, const Args& args) {
  ResultSet rs;
  ZARN_TRY(impl_->Run(ctx, sql, args, &rs, nullptr));
  return rs;
}

// The views given to the sink end with its call. If the sink fails, its error comes back after the
// remaining rows have been read, which can take a while on a large result.
Status Conn::QueryEach(const Context& ctx, std::string_view sql, const Args& args, const RowSink& sink) {
  return impl_->Run(ctx, sql, args, nullptr, nullptr, &sink);
}

// Rows that the statement returns are dropped, and the counts then keep their initial values.
Result<ExecResult> Conn::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  ExecResult r;
  ZARN_TRY(impl_->Run(ctx, sql, args, nullptr, &r));
  return r;
}

Status Conn::Begin(const Context& ctx, const TxOptions& options) {
  const char* level = nullptr;
  switch (options.isolation) {
    case IsolationLevel::Default: break;
    case IsolationLevel::ReadCommitted: level = "READ COMMITTED"; break;
    case IsolationLevel::RepeatableRead: level = "REPEATABLE READ"; break;
    case IsolationLevel::Serializable: level = "SERIALIZABLE"; break;
  }
  // This form applies to the next transaction alone, so it must go out directly before the START;
  // with Default the session's own level stays in force.
  if (level) ZARN_TRY(impl_->Simple(ctx, std::string("SET TRANSACTION ISOLATION LEVEL ") + level));
  return impl_->Simple(ctx, options.read_only ? "START TRANSACTION READ ONLY" : "START TRANSACTION");
}

Status Conn::Commit(const Context& ctx) { return impl_->Simple(ctx, "COMMIT"); }
// Needs a context that is still live: with one already ended nothing is sent and the transaction
// stays open.
Status Conn::Rollback(const Context& ctx) { return impl_->Simple(ctx, "ROLLBACK"); }

Status Conn::Ping(const Context& ctx) {
  if (impl_->broken) return Fail(Error::IO("数据库连接已中断"));
  int ret = 0;
  auto st = impl_->Drive(
      ctx, [&] { return mysql_ping_start(&ret, impl_->m); },
      [&](int ready) { return mysql_ping_cont(&ret, impl_->m, ready); });
  if (!st) return Fail(impl_->Failed(st.error()));
  // Stricter than Run: an error from the ping itself gives the connection up, even when it came
  // from the server.
  if (ret) {
    impl_->broken = true;
    return Fail(impl_->LastError());
  }
  return Ok();
}

// Costs no round trip: it looks at the status from the server's last reply and polls the socket
// without waiting. A false result also marks the connection broken, so it cannot be used again.
bool Conn::Alive() {
  if (impl_->broken) return false;
  // A transaction left open (say by a START TRANSACTION run on the pool) must not reach
  // the next caller.
  unsigned int status = 0;
  if (mariadb_get_infov(impl_->m, MARIADB_CONNECTION_SERVER_STATUS, &status) == 0 && (status & SERVER_STATUS_IN_TRANS)) {
    impl_->broken = true;
    return false;
  }
  pollfd p{};
  p.fd = static_cast<int>(mysql_get_socket(impl_->m));
  p.events = POLLIN;
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc != 0) impl_->broken = true;  // closed by the server, or data nobody asked for
  return rc == 0;
}

bool Conn::Broken() const { return impl_->broken; }

// Swaps in an empty Impl that counts as broken, and the old one closes its connection as it is
// destroyed. Later statements then get an error instead of a null handle, and a second Close does
// no harm.
void Conn::Close() {
  auto closed = std::make_unique<Impl>();
  closed->broken = true;
  impl_ = std::move(closed);
}

// The handle is null after Close, which reads as no TLS here and as an empty version below.
bool Conn::UsesTLS() const { return impl_->m && mysql_get_ssl_cipher(impl_->m) != nullptr; }

std::string Conn::ServerVersion() const {
  const char* v = impl_->m ? mysql_get_server_info(impl_->m) : nullptr;
  return v ? v : "";
}

}  // namespace zarn::database::mysql
