// A broken or hostile server ends the connection with a clear error: never a crash, a hang
// or an allocation sized by what the peer claims.

#include <gtest/gtest.h>

#include "database/pg/client.h"
#include "database/pg/protocol.h"
#include "support/fake_pg_server.h"

namespace zarn::database::pg {
namespace {

using namespace std::chrono_literals;
using testing::FakePgServer;
using testing::FakePgSession;

std::string Msg(char type, std::string_view body) {
  return std::string(1, type) + FakePgSession::Int32(static_cast<int32_t>(body.size() + 4)) + std::string(body);
}

// A bare header claiming `len` (which counts itself).
std::string Header(char type, uint32_t len) { return std::string(1, type) + FakePgSession::Int32(static_cast<int32_t>(len)); }

std::string RowDescription1() {
  std::string b = FakePgSession::Int16(1);
  b += std::string("a\0", 2) + FakePgSession::Int32(0) + FakePgSession::Int16(0) + FakePgSession::Int32(25) +
       FakePgSession::Int16(-1) + FakePgSession::Int32(-1) + FakePgSession::Int16(0);
  return Msg('T', b);
}

ConnectOptions FakeOptions(const FakePgServer& server) {
  ConnectOptions o;
  o.host = server.host();
  o.port = server.port();
  o.user = "u";
  o.password = "p";
  o.database = "d";
  o.tls = TLSMode::Disable;
  o.connect_timeout = 5s;
  o.max_message_size = 1 << 20;
  return o;
}

struct Case {
  std::string name;
  bool during_startup;  // else after a normal start-up, in answer to a query
  std::string bytes;    // what the server sends, then it closes
  std::string expect;   // part of the error text
};

TEST(PgHostilePeer, BadServerBytesEndTheConnectionWithAClearError) {
  const std::string ok_start = Msg('R', FakePgSession::Int32(0)) + Msg('Z', "I");
  const std::vector<Case> cases = {
      {"early close", true, "", "服务器关闭了连接"},
      {"close inside a message", true, Header('R', 8) + "\0\0", "服务器关闭了连接"},
      {"length below 4", true, Header('R', 2), "消息长度无效"},
      {"length beyond the limit", true, Header('R', 0x7ffffff0), "消息长度超出上限"},
      {"authentication request too short", true, Msg('R', "\0\0"), "认证请求格式无效"},
      {"unknown authentication code", true, Msg('R', FakePgSession::Int32(99)), "不支持的认证方式 99"},
      {"md5 salt of the wrong size", true, Msg('R', FakePgSession::Int32(5) + "ab"), "MD5"},
      {"unknown message type", true, Msg('@', "x"), "意外的消息类型 @"},
      {"unprintable message type", true, Msg('\x01', ""), "意外的消息类型 0x01"},
      {"SASL without a mechanism we know", true,
       Msg('R', FakePgSession::Int32(10) + std::string("MAGIC\0\0", 7)), "SCRAM-SHA-256"},
      {"SASL list without its end", true, Msg('R', FakePgSession::Int32(10) + "SCRAM"), "SASL"},
      {"error response without its end", true, Msg('E', "SFATAL"), "错误消息格式无效"},
      {"ReadyForQuery of two bytes", true, Msg('R', FakePgSession::Int32(0)) + Msg('Z', "II"), "ReadyForQuery"},
      {"data row without description", false, Msg('D', FakePgSession::Int16(0)), "数据行"},
      {"data row with the wrong column count", false,
       RowDescription1() + Msg('D', FakePgSession::Int16(2) + FakePgSession::Int32(-1) + FakePgSession::Int32(-1)),
       "列数"},
      {"data row value past the end", false,
       RowDescription1() + Msg('D', FakePgSession::Int16(1) + FakePgSession::Int32(1000) + "abc"), "数据行格式无效"},
      {"negative value length", false,
       RowDescription1() + Msg('D', FakePgSession::Int16(1) + FakePgSession::Int32(-7)), "数据行格式无效"},
      {"row description claiming many columns", false, Msg('T', FakePgSession::Int16(30000) + "x"), "行描述"},
      {"huge message announced, then close", false, Header('D', 900000000), "消息长度超出上限"},
      {"close in the middle of results", false, RowDescription1(), "服务器关闭了连接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePgServer server([&](FakePgSession& s) {
      uint32_t version = 0;
      std::map<std::string, std::string> params;
      if (!s.ReadStartup(version, params)) return;
      if (!c.during_startup) {
        s.SendRaw(ok_start);
        char type;
        std::string body;
        if (!s.ReadMessage(type, body)) return;  // the query's first message
      }
      s.SendRaw(c.bytes);
    });
    auto ctx = Context::Background().WithTimeout(10s);
    auto start = std::chrono::steady_clock::now();
    Error error;
    auto conn = Connect(ctx, FakeOptions(server));
    if (c.during_startup) {
      ASSERT_FALSE(conn);
      error = conn.error();
    } else {
      ASSERT_TRUE(conn) << conn.error().message();
      auto r = (*conn)->Query(ctx, "SELECT a");
      ASSERT_FALSE(r);
      error = r.error();
      EXPECT_TRUE((*conn)->Broken());
    }
    EXPECT_NE(error.message().find(c.expect), std::string::npos) << error.message();
    EXPECT_FALSE(error.IsContextEnd());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(PgHostilePeer, SilentServerIsLeftAtTheDeadline) {
  FakePgServer server([](FakePgSession& s) {
    uint32_t version = 0;
    std::map<std::string, std::string> params;
    s.ReadStartup(version, params);
    char type;
    std::string body;
    s.ReadMessage(type, body);  // waits for the client to give up
  });
  auto o = FakeOptions(server);
  o.connect_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto conn = Connect(Context::Background(), o);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), ErrorKind::Deadline);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(PgHostilePeer, BytesAfterTheTLSAnswerAreNotTakenAsServerMessages) {
  // A peer that answers "S" and at once sends plain protocol bytes (an "authenticated,
  // ready" start-up) must not have them read as if they had come through TLS.
  FakePgServer server([](FakePgSession& s) {
    std::string request;
    if (!s.ReadRaw(8, request)) return;
    s.SendRaw("S" + Msg('R', FakePgSession::Int32(0)) + Msg('Z', "I"));
    s.ReadRaw(1, request);  // until the client gives up
  });
  auto o = FakeOptions(server);
  o.tls = TLSMode::Require;
  auto conn = Connect(Context::Background().WithTimeout(5s), o);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().message().find("TLS"), std::string::npos) << conn.error().message();
}

// What decoding a stream gives: one entry per framed message ("T1" a row description of
// one column, "Dabc" a data row, "C1" a command tag's count, "E42P01" an error, "Z" ready,
// a "!" after the type when the body does not parse), then how framing stopped: "end"
// with every byte used, "more" inside a message, or the framing error.
std::vector<std::string> Decode(std::string_view data) {
  std::vector<std::string> out;
  std::vector<Column> cols;
  std::vector<CellView> cells;
  for (;;) {
    if (data.empty()) {
      out.push_back("end");
      return out;
    }
    protocol::Message m;
    size_t used = 0;
    std::string err;
    switch (protocol::Frame(data, 1 << 20, m, used, err)) {
      case protocol::FrameStatus::Complete: break;
      case protocol::FrameStatus::NeedMore: out.push_back("more"); return out;
      case protocol::FrameStatus::Invalid: out.push_back(err); return out;
    }
    data.remove_prefix(used);
    std::string entry(1, m.type);
    if (m.type == 'T') {
      auto c = protocol::ParseRowDescription(m.body);
      if (c) cols = *c;
      entry += c ? std::to_string(c->size()) : "!";
    } else if (m.type == 'D') {
      auto st = protocol::ParseDataRow(m.body, cols.size(), cells);
      if (!st) {
        entry += "!";
      } else {
        for (const auto& cell : cells) entry += cell.null ? "<null>" : std::string(cell.value);
      }
    } else if (m.type == 'E') {
      auto e = protocol::ParseError(m.body);
      entry += e ? e->sqlstate : "!";
    } else if (m.type == 'C') {
      entry += std::to_string(protocol::RowsAffected(m.body.substr(0, m.body.find('\0'))));
    }
    out.push_back(std::move(entry));
  }
}

TEST(PgHostilePeer, DataRowBodies) {
  using S = FakePgSession;
  const std::string bad = "数据库协议错误: 数据行格式无效";
  const std::string miscounted = "数据库协议错误: 数据行的列数与行描述不符";
  struct Case {
    const char* what;
    size_t columns;
    std::string body;
    std::string cells;  // "|"-joined, "<null>" for a null; or the error
  } cases[] = {
      {"cells and a null", 3, S::Int16(3) + S::Int32(2) + "ab" + S::Int32(-1) + S::Int32(0), "ab|<null>|"},
      {"no columns", 0, S::Int16(0), ""},
      {"empty body", 1, "", miscounted},
      {"half a count", 1, std::string(1, '\0'), miscounted},
      {"count differs", 2, S::Int16(1) + S::Int32(1) + "a", miscounted},
      {"negative count", 1, S::Int16(-1), miscounted},
      {"length cut short", 1, S::Int16(1) + std::string(3, '\0'), bad},
      {"cell cut short", 1, S::Int16(1) + S::Int32(4) + "abc", bad},
      {"length below -1", 1, S::Int16(1) + S::Int32(-2), bad},
      {"bytes left over", 1, S::Int16(1) + S::Int32(1) + "ab", bad},
  };
  for (const auto& c : cases) {
    std::vector<CellView> cells;
    auto st = protocol::ParseDataRow(c.body, c.columns, cells);
    std::string got;
    if (!st) {
      got = st.error().message();
    } else {
      for (size_t i = 0; i < cells.size(); ++i) got += (i ? "|" : "") + (cells[i].null ? std::string("<null>") : std::string(cells[i].value));
    }
    EXPECT_EQ(got, c.cells) << c.what;
  }
}

TEST(PgHostilePeer, DecoderSurvivesArbitraryBytes) {
  // A cheap stand-in for the fuzzer in the normal test run: every prefix and byte flip of a
  // valid stream decodes or fails cleanly.
  const std::vector<std::string> messages = {
      RowDescription1(), Msg('D', FakePgSession::Int16(1) + FakePgSession::Int32(3) + "abc"),
      Msg('C', std::string("SELECT 1\0", 9)), Msg('E', std::string("SERROR\0C42P01\0Mno\0\0", 20)), Msg('Z', "I")};
  const std::vector<std::string> whole = {"T1", "Dabc", "C1", "E42P01", "Z"};
  std::string stream;
  std::vector<size_t> ends;  // where each message ends
  for (const auto& m : messages) ends.push_back((stream += m).size());

  // A prefix gives exactly the messages it holds whole, then "end" on a message boundary
  // and "more" inside a message.
  for (size_t i = 0; i <= stream.size(); ++i) {
    SCOPED_TRACE(i);
    size_t n = 0;
    while (n < ends.size() && ends[n] <= i) ++n;
    std::vector<std::string> want(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    want.push_back(i == 0 || (n > 0 && ends[n - 1] == i) ? "end" : "more");
    EXPECT_EQ(Decode(std::string_view(stream).substr(0, i)), want);
  }
  // A flipped byte leaves the messages before it as they were.
  for (size_t i = 0; i < stream.size(); ++i) {
    size_t before = 0;
    while (ends[before] <= i) ++before;
    for (unsigned char flip : {0x01, 0x80, 0xff}) {
      SCOPED_TRACE(std::to_string(i) + " ^ " + std::to_string(flip));
      std::string s = stream;
      s[i] = static_cast<char>(s[i] ^ flip);
      auto got = Decode(s);
      ASSERT_GE(got.size(), before + 1);
      EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(before)),
                std::vector<std::string>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(before)));
    }
  }
}

}  // namespace
}  // namespace zarn::database::pg
