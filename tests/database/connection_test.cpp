/*
 * Checks how a saved connection record becomes driver settings, and how it is turned back into a
 * string fit for storing. Conn builds the records; connectionDSN validates one and derives driver,
 * address, user and TLS choice; configuredTLSMode reads the sslmode out of the user's own string;
 * SafeConnectionString writes a new string from the record's fields. Most tests walk a table and
 * attach the row's name or text to the failure output. The last two functions meet in a round
 * trip: the rebuilt string goes through connectionDSN again and has to give the same TLS setting.
 */
#include "database/connection.h"

#include <gtest/gtest.h>

#include "database/adapter.h"
#include "domain/records.h"

namespace zarn::database {
namespace {

// The defaults pass validation, so a case spoils just the field it is about. Conn("KingbaseES")
// therefore fails only because the test passes no database name alongside it.
domain::Connection Conn(std::string engine, std::string host = "db.example", int64_t port = 5432,
                        std::string user = "u", std::string cs = "") {
  domain::Connection c;
  c.Engine = std::move(engine);
  c.Host = std::move(host);
  c.Port = port;
  c.Username = std::move(user);
  c.ConnectionString = std::move(cs);
  // SafeConnectionString takes its database name from this list, while the connectionDSN tests
  // pass theirs as an argument. That is why "kingbase needs a database" can fail although the list
  // is filled.
  c.Databases = {"appdb"};
  return c;
}

// Folds success and failure into one string, so a table needs a single expected column for both.
std::string Message(const Result<dataSource>& r) { return r ? std::string("<ok>") : r.error().message(); }

// The order of the checks is part of the contract, since a record with several faults reports the
// first: host, then port, then user and database name, then engine. For example, ocean("db:1", 0)
// has a bad host and a bad port and must give the host message.
TEST(ConnectionDSN, ValidationOrderAndMessages) {
  struct Case {
    const char* name;
    domain::Connection c;
    std::string database;
    std::string want;  // "<ok>" or the message
  };
  // OceanBase accepts an empty database name, so cases built here can leave that column blank and
  // still reach "<ok>".
  auto ocean = [](std::string host, int64_t port = 2881, std::string user = "root") {
    return Conn("OceanBase", std::move(host), port, std::move(user));
  };
  domain::Connection oracle = ocean("h");
  oracle.Mode = "ORACLE";
  // Differs from "ORACLE" in case and carries a suffix, so an exact comparison of the mode would
  // let it through.
  domain::Connection oracle_mixed = ocean("h");
  oracle_mixed.Mode = "Oracle 4.x";
  // Strings with a NUL are built with an explicit length, because a plain literal would end at the
  // NUL and "h\0x" would become the valid host "h". "[db1]" has matching brackets but gets the
  // bracket message, as brackets are reserved for addresses with a colon.
  const std::vector<Case> cases = {
      {"ipv6 in brackets", ocean("[fe80::1]"), "", "<ok>"},
      {"ipv6 bracket not closed", ocean("[fe80::1"), "", "IPv6 地址的方括号必须配对。"},
      {"ipv6 bracket not opened", ocean("fe80::1]"), "", "IPv6 地址的方括号必须配对。"},
      {"brackets without colon", ocean("[db1]"), "", "IPv6 地址的方括号必须配对。"},
      {"ipv6 with zone", ocean("fe80::1%3"), "", "<ok>"},
      {"ipv6 with named zone", ocean(" fe80::1%eth0 "), "", "<ok>"},
      {"colon in a name", ocean("db:1"), "", "请填写有效的数据库主机地址。"},
      {"blank inside", ocean("db 1"), "", "请填写有效的数据库主机地址。"},
      {"at sign", ocean("user@db"), "", "请填写有效的数据库主机地址。"},
      {"equals sign", ocean("h=1"), "", "请填写有效的数据库主机地址。"},
      {"semicolon", ocean("h;x"), "", "请填写有效的数据库主机地址。"},
      {"slash", ocean("h/x"), "", "请填写有效的数据库主机地址。"},
      {"nul", ocean(std::string("h\0x", 3)), "", "请填写有效的数据库主机地址。"},
      {"empty host", ocean("   "), "", "请填写有效的数据库主机地址。"},
      {"empty brackets", ocean("[]"), "", "IPv6 地址的方括号必须配对。"},
      {"host checked before port", ocean("db:1", 0), "", "请填写有效的数据库主机地址。"},
      {"port zero", ocean("h", 0), "", "端口必须是 1 至 65535 的整数。"},
      {"port too large", ocean("h", 65536), "", "端口必须是 1 至 65535 的整数。"},
      {"port limits", ocean("h", 65535), "", "<ok>"},
      {"blank user", ocean("h", 1, "   "), "", "请检查用户名和数据库名称。"},
      {"nul in user", ocean("h", 1, std::string("a\0b", 3)), "", "请检查用户名和数据库名称。"},
      {"nul in database", ocean("h"), std::string("d\0b", 3), "请检查用户名和数据库名称。"},
      {"port checked before user", ocean("h", 0, ""), "", "端口必须是 1 至 65535 的整数。"},
      {"engine in other case", Conn("oceanbase", "h", 1), "", "不支持的数据库引擎 \"oceanbase\"。"},
      {"unknown engine escaped", Conn("My\"SQL", "h", 1), "x", "不支持的数据库引擎 \"My\\\"SQL\"。"},
      {"user checked before engine", Conn("nope", "h", 1, ""), "", "请检查用户名和数据库名称。"},
      {"oracle mode", oracle, "", "当前 OceanBase 适配器支持 MySQL 兼容模式。"},
      {"oracle mode any case", oracle_mixed, "", "当前 OceanBase 适配器支持 MySQL 兼容模式。"},
      {"ocean without database", ocean("h"), "", "<ok>"},
      {"kingbase needs a database", Conn("KingbaseES"), "", "请选择要连接的数据库。"},
      {"opengauss needs a database", Conn("openGauss"), "", "请选择要连接的数据库。"},
      {"kingbase allow refused", Conn("KingbaseES", "h", 1, "u", "host=h sslmode=allow"), "d",
       "KingbaseES 连接请使用明确的 SSL 模式。"},
      {"opengauss allow kept", Conn("openGauss", "h", 1, "u", "sslmode=allow"), "d", "<ok>"},
      {"bad sslmode", Conn("openGauss", "h", 1, "u", "sslmode=sometimes"), "d", "连接字符串中的 sslmode 无效。"},
      {"bad ocean string", Conn("OceanBase", "h", 1, "u", "root@tcp(h:1)"), "", "无法解析 OceanBase MySQL 连接字符串。"},
      {"unclosed ocean address", Conn("OceanBase", "h", 1, "u", "root@tcp(h:1/db"), "",
       "无法解析 OceanBase MySQL 连接字符串。"},
      {"bad ocean escape", Conn("OceanBase", "h", 1, "u", "/db?tls=%zz"), "", "无法解析 OceanBase MySQL 连接字符串。"},
      {"named tls config", Conn("OceanBase", "h", 1, "u", "u@tcp(h:1)/db?tls=custom"), "",
       "无法使用当前 OceanBase TLS 或连接配置。"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Message(connectionDSN("pw", c.database, c.c)), c.want) << c.name;
  }
}

TEST(ConnectionDSN, DriverSettings) {
  // The host comes out bare and trimmed, and the address puts the brackets back, because without
  // them the colon before the port could not be told from those of the IPv6 address.
  auto v6 = connectionDSN("pw", "", Conn("OceanBase", " [fe80::1] ", 2881, "root"));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->driver, "mysql");
  EXPECT_EQ(v6->host, "fe80::1");
  EXPECT_EQ(v6->address, "[fe80::1]:2881");
  EXPECT_EQ(v6->database, "");
  EXPECT_FALSE(v6->mysqlTLS);

  // The zone after "%" stays inside the brackets. The host is trimmed elsewhere in these tests,
  // but blanks in a user name may be meant and are kept.
  auto zone = connectionDSN("pw", "", Conn("OceanBase", "fe80::1%3", 1, " root "));
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->address, "[fe80::1%3]:1");
  EXPECT_EQ(zone->user, " root ") << "the user name is used untrimmed";

  // The string names another host, port, user and database than the record does, so a value taken
  // from the wrong side shows up at once. The unknown foo=bar must not make it fail.
  auto tls = connectionDSN("pw", "", Conn("OceanBase", "h", 1, "u", " u:secret@tcp(other:9)/x?tls=skip-verify&foo=bar "));
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->mysqlTLS, mysql::TLSMode::SkipVerify);
  EXPECT_EQ(tls->address, "h:1") << "only the TLS setting of the string is used";
  EXPECT_EQ(tls->user, "u");

  auto kb = connectionDSN("pw", "appdb", Conn("KingbaseES", "h", 54321, "system"));
  ASSERT_TRUE(kb);
  EXPECT_EQ(kb->driver, "postgres");
  EXPECT_EQ(kb->sslmode, "require") << "prefer asks for TLS; Open falls back to plain text";
  EXPECT_TRUE(kb->binaryParameters);
  using P = std::vector<std::pair<std::string, std::string>>;
  // The parameters are compared as an ordered list, so swapping the two fails as well.
  EXPECT_EQ(kb->parameters, (P{{"extra_float_digits", "3"}, {"TimeZone", "UTC"}}));

  // Here "prefer" reaches the driver as written, whereas KingbaseES turns its default into
  // "require" above.
  auto og = connectionDSN("pw", "appdb", Conn("openGauss", "h", 5432, "omm", "sslmode=prefer"));
  ASSERT_TRUE(og);
  EXPECT_EQ(og->driver, "opengauss");
  EXPECT_EQ(og->sslmode, "prefer");
  EXPECT_FALSE(og->binaryParameters);
}

// The result is the mode in lower case, or "" when the string sets none. Repeats are settled
// differently by form: in keyword form the last one wins, in a URL the first, so both repeated
// cases here give "require".
TEST(ConfiguredTLSMode, Forms) {
  struct Case {
    const char* text;
    const char* want;
  };
  // In the password case the backslash keeps the quoted value open, so "sslmode=disable" is still
  // password text and only the later "sslmode=require" counts. A URL's fragment is not searched,
  // and a control character in a URL gives "".
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"host=h port=5432", ""},
           {"host=h sslmode=require", "require"},
           {"sslmode=Disable", "disable"},
           {"SSLMODE=verify-ca", "verify-ca"},
           {"sslmode='verify-full'", "verify-full"},
           {"sslmode=disable sslmode=require", "require"},
           // Blanks around "=" are part of the keyword syntax: the user's requirement holds.
           {"sslmode = require", "require"},
           {"host=h\tsslmode =\t'require' port=1", "require"},
           {"sslmode= verify-full", "verify-full"},
           {"password='a b\\' sslmode=disable' sslmode=require", "require"},
           {"postgresql://u@h:5432/db?sslmode=Verify-Full", "verify-full"},
           {" postgres://h/db?application_name=x&sslmode=%20require%20 ", "require"},
           {"postgresql://h/db?sslmode=require&sslmode=disable", "require"},
           {"postgresql://h/db", ""},
           {"postgresql://h/db#sslmode=require", ""},
           {"postgresql://h/db?sslmode=require\x01", ""},
           // Only a leading "scheme://" makes a URL; inside a value it is text.
           {"host='h' user='a://b' sslmode=verify-full", "verify-full"},
           {"dbname=x://y sslmode=require", "require"},
           {"sslmode=require x://y", "require"},
       }) {
    EXPECT_EQ(configuredTLSMode(c.text), c.want) << c.text;
  }
}

TEST(SafeConnectionString, Forms) {
  struct Case {
    const char* name;
    domain::Connection c;
    std::string want;  // the string, or "error: " + message
  };
  domain::Connection obrien = Conn("KingbaseES", "kb.local", 54321, "O'Brien", "sslmode=require");
  // A URL goes in and the keyword form comes out, with the mode in lower case. Each backslash in
  // the user name is doubled, and the blanks around the host are kept inside the quotes.
  domain::Connection slashes = Conn("openGauss", " og.host ", 5432, "dom\\u", "postgresql://x/y?sslmode=Verify-Full");
  slashes.Databases = {"my db"};
  // The "/" and the blank in the database name must be escaped as %2F and %20, or the name would
  // read as further path. The user's "@" stays as it is, and the database comes from the record,
  // not from "/ignored".
  domain::Connection ocean = Conn("OceanBase", "[fe80::1]", 2881, "root@sys", "u:pw@tcp(x:1)/ignored?tls=TRUE");
  ocean.Databases = {"a/b c"};
  // With no database in the list the string still ends in "/".
  domain::Connection ocean_plain = Conn("OceanBase", "h", 2881, "root", "root@tcp(h:2881)/");
  ocean_plain.Databases = {};
  domain::Connection kb_prefer = Conn("KingbaseES", "h", 1, "u", "host=h");
  // A string of blanks counts as not given and yields "", not a string built from the other
  // fields.
  domain::Connection blank = Conn("KingbaseES", "h", 1, "u", "   ");
  domain::Connection invalid = Conn("KingbaseES", "h", 0, "u", "sslmode=require");
  // Together with url_db this guards the way back: a "://" inside a quoted value must not make the
  // stored string read as a URL, or its sslmode would be lost.
  domain::Connection url_user = Conn("KingbaseES", "h", 1, "a://b", "sslmode=verify-full");
  domain::Connection url_db = Conn("openGauss", "h", 1, "u", "sslmode=disable");
  url_db.Databases = {"x://y"};
  const std::vector<Case> cases = {
      {"kingbase quotes", obrien, "host='kb.local' port=54321 user='O\\'Brien' dbname='appdb' sslmode=require"},
      {"opengauss url", slashes, "host=' og.host ' port=5432 user='dom\\\\u' dbname='my db' sslmode=verify-full"},
      {"ocean tls normal form", ocean, "root@sys@tcp([fe80::1]:2881)/a%2Fb%20c?tls=true"},
      {"ocean without tls", ocean_plain, "root@tcp(h:2881)/"},
      {"kingbase prefer stays prefer", kb_prefer, "host='h' port=1 user='u' dbname='appdb' sslmode=prefer"},
      {"blank string", blank, ""},
      {"validation error", invalid, "error: 端口必须是 1 至 65535 的整数。"},
      {"url-like user", url_user, "host='h' port=1 user='a://b' dbname='appdb' sslmode=verify-full"},
      {"url-like database", url_db, "host='h' port=1 user='u' dbname='x://y' sslmode=disable"},
  };
  for (const Case& c : cases) {
    auto r = SafeConnectionString(c.c);
    EXPECT_EQ(r ? *r : "error: " + r.error().message(), c.want) << c.name;
    // An empty result holds no setting to read back, so the round trip is left out for it.
    if (r && !r->empty()) {
      // The stored form reads back to the same TLS setting.
      domain::Connection back = c.c;
      back.ConnectionString = *r;
      // Both calls get the same password and database, so the connection string is the only
      // difference between them.
      auto first = connectionDSN("", "appdb", c.c);
      auto again = connectionDSN("", "appdb", back);
      ASSERT_TRUE(first && again) << c.name;
      EXPECT_EQ(first->mysqlTLS, again->mysqlTLS) << c.name;
      EXPECT_EQ(first->sslmode, again->sslmode) << c.name;
    }
  }
}

// The exact comparison pins the format; the search below states the rule by itself, so it still
// holds if the format is changed later.
TEST(SafeConnectionString, NeverHoldsThePassword) {
  domain::Connection c = Conn("OceanBase", "h", 1, "root", "root:hunter22@tcp(h:1)/db?tls=preferred");
  auto r = SafeConnectionString(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "root@tcp(h:1)/appdb?tls=preferred");
  EXPECT_EQ(r->find("hunter22"), std::string::npos);
}

// OceanBase names get backticks, the other two engines double quotes, and only the engine's own
// quote character is doubled inside. A dot does not split the name: "a`b.c" stays one identifier.
TEST(Quoting, EnginesAndQualified) {
  EXPECT_EQ(Quote("OceanBase", "a`b"), "`a``b`");
  EXPECT_EQ(Quote("openGauss", "a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(Quote("KingbaseES", "a`b.c"), "\"a`b.c\"");
  EXPECT_EQ(Quote("OceanBase", ""), "``");
}

}  // namespace
}  // namespace zarn::database
