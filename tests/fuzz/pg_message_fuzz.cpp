// libFuzzer target for the PostgreSQL-protocol client's decoding of server bytes.
// The input is fed both to the message decoders directly and, through a socket pair
// and the dialer hook, to a whole start-up and query as the server's side of the stream.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "database/pg/client.h"
#include "database/pg/protocol.h"

using namespace zarn;
using namespace zarn::database::pg;

namespace {

void Decode(std::string_view data) {
  std::vector<Column> cols;
  std::vector<CellView> cells;
  while (!data.empty()) {
    protocol::Message m;
    size_t used = 0;
    std::string err;
    if (protocol::Frame(data, 1 << 20, m, used, err) != protocol::FrameStatus::Complete) return;
    data.remove_prefix(used);
    switch (m.type) {
      case 'T':
        if (auto c = protocol::ParseRowDescription(m.body)) cols = std::move(*c);
        break;
      case 'D':
        if (protocol::ParseDataRow(m.body, cols.size(), cells)) {
          for (const auto& c : cells) {
            if (!c.null) (void)DecodeByteaText(c.value);
          }
        }
        break;
      case 'E':
      case 'N':
        if (auto e = protocol::ParseError(m.body)) (void)protocol::ToError(*e);
        break;
      case 'S':
        (void)protocol::ParseParameterStatus(m.body);
        break;
      case 'K':
        (void)protocol::ParseBackendKey(m.body);
        break;
      case 'C':
        (void)protocol::RowsAffected(m.body);
        break;
      default:
        break;
    }
  }
}

void Converse(std::string_view data) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  // The whole server side is written up front; the client's own bytes stay unread.
  if (data.size() > 60000) data = data.substr(0, 60000);
  (void)!::write(fds[1], data.data(), data.size());
  ::shutdown(fds[1], SHUT_WR);
  int client = fds[0];
  ConnectOptions o;
  o.host = "fuzz";
  o.user = "u";
  o.password = "p";
  o.database = "d";
  o.tls = TLSMode::Disable;
  o.max_message_size = 1 << 20;
  o.dialer = [&client](const Context&, const std::string&, int) -> Result<int> {
    if (client < 0) return Fail(Error::IO("once"));
    int fd = client;
    client = -1;
    return fd;
  };
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(2));
  if (auto c = Connect(ctx, o)) {
    (void)(*c)->Query(ctx, "SELECT 1", {Param::Text("x")});
    (void)(*c)->ExecBatch(ctx, "INSERT", {{Param::Text("1")}, {Param::Text("2")}});
  }
  if (client >= 0) ::close(client);
  ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Decode(in);
  Converse(in);
  return 0;
}
