// libFuzzer target for what the MySQL-protocol client does with a server's bytes: a
// fake server on a loopback socket answers libmariadb with well-framed packets whose
// contents come from the input (column definitions with any type, flags, character set
// and decimals; text and binary rows with any values; error packets with any text;
// several results), and our side turns them into type names, cells, errors and then
// wire values. The session's password must never appear in an error text.

#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "database/catalog.h"
#include "database/mysql/client.h"
#include "database/rows.h"
#include "fuzz_check.h"
#include "support/fake_mysql_server.h"

using namespace zarn;
using namespace zarn::database;
using namespace zarn::testing::mysql_wire;

namespace {

constexpr std::string_view kPassword = "pw-7f3a9c";

// Field types of the protocol (as numbered on the wire).
constexpr uint8_t kTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 245, 246, 247, 248, 249,
                              250, 251, 252, 253, 254, 255};
constexpr uint16_t kCharsets[] = {63, 45, 33, 224, 46};

struct Column {
  uint8_t type;
};

// The server's side of one session, scripted by the input.
class Script {
 public:
  Script(int fd, FuzzedDataProvider& in) : io_(fd), in_(in) {}

  void Run() {
    Handshake();
    std::string cmd;
    while (io_.Read(cmd)) {
      if (cmd.empty()) return;
      switch (static_cast<uint8_t>(cmd[0])) {
        case 0x01: return;  // quit
        case 0x03:          // query
          if (std::string_view(cmd).substr(1).starts_with("SET ")) io_.Send(OK());
          else Results(false);
          break;
        case 0x16: Prepare(); break;
        case 0x17: Results(true); break;
        case 0x19: break;  // close statement: no answer
        default: io_.Send(OK());
      }
      io_.Flush();
    }
  }

 private:
  void Handshake() {
    SendHandshake(io_, in_.ConsumeBool() ? "5.7.25-OceanBase-v4.2.1" : "10.11.6-MariaDB");
  }

  std::string Error() {
    std::string p(1, static_cast<char>(0xff));
    // 0xffff is a progress report, after which the client waits for more.
    Int(p, in_.ConsumeIntegralInRange<uint16_t>(0, 0xfffe), 2);
    p += "#HY000";
    std::string message = in_.ConsumeRandomLengthString(120);
    // A server may well repeat what the client sent, the password included.
    if (in_.ConsumeBool()) message += std::string(kPassword);
    p += message;
    return p;
  }

  void Define(Column& c) {
    std::string name = in_.ConsumeRandomLengthString(16);
    uint16_t charset = in_.PickValueInArray(kCharsets);
    uint32_t length = in_.ConsumeIntegral<uint32_t>();
    c.type = in_.PickValueInArray(kTypes);
    uint16_t flags = in_.ConsumeIntegral<uint16_t>();
    auto decimals = static_cast<uint8_t>(in_.ConsumeIntegralInRange<int>(0, 40));
    io_.Send(ColumnDefinition(name, charset, length, c.type, flags, decimals));
  }

  // A time value: its length, then that many bytes.
  void Sized(std::string& p, uint8_t n) {
    std::string v = in_.ConsumeBytesAsString(n);
    v.resize(n, '\0');
    p.push_back(static_cast<char>(n));
    p += v;
  }

  // A binary-protocol value of the column's type.
  void BinaryValue(std::string& p, uint8_t type) {
    switch (type) {
      case 1: Int(p, in_.ConsumeIntegral<uint8_t>(), 1); break;
      case 2:
      case 13: Int(p, in_.ConsumeIntegral<uint16_t>(), 2); break;
      case 3:
      case 9: Int(p, in_.ConsumeIntegral<uint32_t>(), 4); break;
      case 8: Int(p, in_.ConsumeIntegral<uint64_t>(), 8); break;
      case 4: Int(p, in_.ConsumeIntegral<uint32_t>(), 4); break;
      case 5: Int(p, in_.ConsumeIntegral<uint64_t>(), 8); break;
      case 7:
      case 10:
      case 12:
      case 14: {
        static constexpr uint8_t kDateLengths[] = {0, 4, 7, 11};
        Sized(p, in_.PickValueInArray(kDateLengths));
        break;
      }
      case 11: {
        static constexpr uint8_t kTimeLengths[] = {0, 8, 12};
        Sized(p, in_.PickValueInArray(kTimeLengths));
        break;
      }
      default: LenStr(p, in_.ConsumeRandomLengthString(80));
    }
  }

  void ResultSet(bool binary, int depth) {
    int n = in_.ConsumeIntegralInRange(1, 4);
    std::string count;
    LenEnc(count, static_cast<uint64_t>(n));
    io_.Send(count);
    Column cols[4];
    for (int i = 0; i < n; ++i) Define(cols[i]);
    io_.Send(EOFPacket(2));
    for (int rows = in_.ConsumeIntegralInRange(0, 3); rows > 0; --rows) {
      std::string p;
      if (binary) {
        p.push_back('\0');
        std::string nulls((n + 7 + 2) / 8, '\0');
        std::string values;
        for (int i = 0; i < n; ++i) {
          if (in_.ConsumeIntegralInRange(0, 7) == 0) {
            nulls[(i + 2) / 8] = static_cast<char>(nulls[(i + 2) / 8] | 1 << ((i + 2) % 8));
          } else {
            BinaryValue(values, cols[i].type);
          }
        }
        p += nulls + values;
      } else {
        for (int i = 0; i < n; ++i) {
          if (in_.ConsumeIntegralInRange(0, 7) == 0) p.push_back(static_cast<char>(0xfb));
          else LenStr(p, in_.ConsumeRandomLengthString(80));
        }
      }
      io_.Send(p);
    }
    bool more = depth < 2 && in_.ConsumeIntegralInRange(0, 3) == 0;
    io_.Send(EOFPacket(more ? 0x0a : 0x02));
    if (more) Result(binary, depth + 1);
  }

  void Result(bool binary, int depth) {
    switch (in_.ConsumeIntegralInRange(0, 5)) {
      case 0: io_.Send(Error()); break;
      case 1: io_.Send(OK()); break;
      default: ResultSet(binary, depth);
    }
  }

  void Results(bool binary) { Result(binary, 0); }

  void Prepare() {
    if (in_.ConsumeIntegralInRange(0, 7) == 0) {
      io_.Send(Error());
      return;
    }
    int columns = in_.ConsumeIntegralInRange(0, 4);
    int params = in_.ConsumeIntegralInRange(0, 7) == 0 ? 2 : 1;
    std::string p(1, '\0');
    Int(p, 1, 4);
    Int(p, static_cast<uint64_t>(columns), 2);
    Int(p, static_cast<uint64_t>(params), 2);
    p.push_back('\0');
    Int(p, 0, 2);
    io_.Send(p);
    Column c;
    for (int i = 0; i < params; ++i) Define(c);
    io_.Send(EOFPacket(2));
    for (int i = 0; i < columns; ++i) Define(c);
    if (columns > 0) io_.Send(EOFPacket(2));
  }

  Packets io_;
  FuzzedDataProvider& in_;
};

void NoPassword(const zarn::Error& e) {
  FUZZ_CHECK(e.message().find(kPassword) == std::string::npos, "an error text holds the password");
}

void Cells(const database::ResultSet& rows) {
  static const dbTarget ocean{"OceanBase", "db"};
  for (const auto& row : rows.rows) {
    FUZZ_CHECK(row.size() == rows.columns.size(), "a row has another number of cells than columns");
    for (size_t i = 0; i < row.size(); ++i) {
      (void)wireValue(ocean, rows.columns[i].type, row[i]);
      (void)oceanTimestamp(row[i]);
      (void)oceanBit(row[i]);
      (void)oceanSpatial(row[i]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int port = 0;
  static int listener = testing::LoopbackListener(port);
  FUZZ_CHECK(listener >= 0, "no loopback listener");

  FuzzedDataProvider in(data, size);
  std::thread server([&] {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return;  // the client gave up before it dialled
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // A client that waits for more than the script gave finds the session closed soon.
    timeval limit{0, 300000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Script(fd, in).Run();
    ::close(fd);
  });

  mysql::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.user = "u";
  o.password = std::string(kPassword);
  o.connect_timeout = std::chrono::seconds(3);
  o.read_timeout = std::chrono::seconds(3);
  o.write_timeout = std::chrono::seconds(3);
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(5));
  auto conn = mysql::Conn::Connect(ctx, o);
  if (!conn) {
    NoPassword(conn.error());
  } else {
    auto text = (*conn)->Query(ctx, "SELECT c FROM t", {});
    if (text) Cells(*text);
    else NoPassword(text.error());
    if (!(*conn)->Broken()) {
      auto prepared = (*conn)->Query(ctx, "SELECT c FROM t WHERE c = ?", {Arg(std::string("x"))});
      if (prepared) Cells(*prepared);
      else NoPassword(prepared.error());
    }
    (*conn)->Close();
  }
  server.join();
  return 0;
}
