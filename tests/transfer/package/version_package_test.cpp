// Version packages: written and read back byte-stably, and malformed archives,
// built here with libzip, refused with their messages.

#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "transfer/package/version_package.h"
#include "domain/wire_value.h"

namespace zarn::transfer {
namespace {

using domain::Column;
using domain::DbIndex;
using domain::Row;
using domain::Snapshot;
using domain::SnapshotTable;
using domain::WireValue;

// ---- building archives ------------------------------------------------------

struct entry {
  std::string name;
  std::string data;
  // Stored entries are for tests that must find the data in the archive bytes, or need the archive
  // to grow by one byte for each byte of data.
  zip_int32_t method = ZIP_CM_DEFLATE;
  zip_uint8_t opsys = ZIP_OPSYS_UNIX;
  // For Unix entries the file mode sits in the upper 16 bits: 0100644 is a regular file, readable
  // by all and writable by its owner. Tests put other file types here, such as 0120777 for a
  // symbolic link.
  zip_uint32_t attributes = 0100644u << 16;
};
using entries = std::vector<entry>;

// Adds the entries in the order given to an archive held in memory, then reads the finished bytes
// out of its buffer. Names and contents are not checked against the package rules, so malformed
// packages can be built too.
std::string pack(const entries& es) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // Closing the archive gives up its reference to the buffer. This extra one keeps the buffer
  // alive until its bytes have been read, and zip_source_free below releases it.
  zip_source_keep(buffer);
  zip_t* z = zip_open_from_source(buffer, ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(z, nullptr);
  for (const auto& e : es) {
    // The last argument, 0, leaves the data with the caller: libzip only borrows it and reads it
    // when the archive is closed, so the entries must outlive zip_close.
    zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    // The name ends at its first NUL here, so a name that holds one has to be patched into the
    // packed bytes afterwards.
    zip_int64_t i = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(i, 0) << e.name;
    zip_set_file_compression(z, i, e.method, 0);
    zip_file_set_external_attributes(z, i, 0, e.opsys, e.attributes);
  }
  // The entries are compressed and written into the buffer at this point; before it the buffer
  // holds no archive.
  EXPECT_EQ(zip_close(z), 0);
  std::string out;
  zip_source_open(buffer);
  char chunk[65536];
  for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;) out.append(chunk, n);
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

struct stored {
  std::string name;
  std::string data;
  zip_uint16_t method;
  zip_uint8_t opsys;
  zip_uint32_t attributes;
};

// Reads an archive with libzip instead of the package reader, so that the writer's output is
// judged independently. ZIP_CHECKCONS adds libzip's consistency checks, and entries come back in
// archive order.
std::vector<stored> unpack(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  std::vector<stored> out;
  EXPECT_NE(z, nullptr);
  // EXPECT does not leave the function, so a failed open returns an empty list before the null
  // archive is used.
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    // The data is sized from the declared size first, and the read below must then deliver exactly
    // that many bytes.
    stored s{st.name, std::string(st.size, '\0'), st.comp_method, 0, 0};
    zip_file_get_external_attributes(z, i, 0, &s.opsys, &s.attributes);
    zip_file_t* f = zip_fopen_index(z, i, 0);
    EXPECT_EQ(zip_fread(f, s.data.data(), s.data.size()), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out.push_back(std::move(s));
  }
  zip_discard(z);
  zip_error_fini(&error);
  return out;
}

// Keeps names, contents and order only. Method, system and attributes fall back to the defaults of
// entry, so a case that needs others sets them after this call.
entries editable(const std::string& bytes) {
  entries es;
  for (auto& s : unpack(bytes)) es.push_back({s.name, s.data});
  return es;
}

// The pointer goes into the vector and is lost once entries are inserted or erased. With repeated
// names the first one is found; callers that use the result unchecked rely on the name being
// there.
entry* find(entries& es, std::string_view name) {
  for (auto& e : es)
    if (e.name == name) return &e;
  return nullptr;
}

// Parses the entry, lets fn change the value in place and writes it back. The digests in the
// manifest are not touched, so an edit to schema.json needs refreshDigests unless a stale digest
// is wanted. A failed ASSERT leaves this function but not the test that called it.
void editJSON(entries& es, std::string_view name, const std::function<void(json::Value&)>& fn) {
  entry* e = find(es, name);
  ASSERT_NE(e, nullptr) << name;
  auto v = json::Parse(e->data);
  ASSERT_TRUE(v) << e->data;
  fn(*v);
  e->data = json::Write(*v) + "\n";
}

// Points "files" at the digests of the entries as they now are.
void refreshDigests(entries& es) {
  // Built anew from the entries, so added ones gain a digest and removed ones lose theirs. The
  // manifest is left out because it cannot hold a digest of itself. Call this after the last
  // change to any other entry.
  json::Value files = json::Value::MakeObject();
  for (const auto& e : es)
    if (e.name != "manifest.json") files.Set(e.name, text::HexEncode(crypto::SHA256(e.data)));
  editJSON(es, "manifest.json", [&](json::Value& m) { m.Set("files", files); });
}

// The reference points into the parsed schema and lives no longer than it. "tables" must exist and
// hold more than i items, as neither is checked.
json::Value& tableAt(json::Value& schema, size_t i) { return schema.Find("tables")->as_array()[i]; }

// ---- snapshots ----------------------------------------------------------------

Column column(std::string name, std::string type) {
  Column c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.Nullable = true;
  return c;
}

// Absent rows and an empty list mean different things: std::nullopt gives a table without data,
// while an empty list gives one with data and a row count of 0.
SnapshotTable table(std::string name, std::vector<Column> columns, bool structure, std::optional<std::vector<Row>> rows) {
  SnapshotTable t;
  t.Name = std::move(name);
  t.Kind = "table";
  t.Columns = std::move(columns);
  // A list that is present but empty is what the reader returns for "[]", so the snapshot can be
  // compared directly with the one read back.
  t.Indexes.emplace();
  t.IncludeStructure = structure;
  t.IncludeData = rows.has_value();
  // Counted before the rows are moved away on the next line.
  if (rows) t.RowCount = static_cast<int64_t>(rows->size());
  t.Rows = std::move(rows);
  return t;
}

// Fills what the manifest requires and leaves the tables unset, which the writer refuses until the
// caller adds some. The half second and the offset in the capture time show whether the stamp is
// carried as text or rewritten.
Snapshot header() {
  Snapshot s;
  s.ID = "snap-1";
  s.Name = "nightly";
  s.Engine = "KingbaseES";
  s.SourceVersion = "KingbaseES V008R006";
  s.ConnectionName = "prod";
  s.Database = "app";
  s.Schema = "public";
  s.CreatedAt = "2026-12-21T10:00:00.5+08:00";
  return s;
}

// Three tables: the first structure only, the second with two rows, the third with
// data but no rows.
Snapshot threeTables() {
  Snapshot s = header();
  s.Tables.emplace();
  auto& ts = *s.Tables;
  ts.push_back(table("a", {column("id", "integer")}, true, std::nullopt));
  // As the second table its rows go to data/2.ndjson, the entry most malformed cases alter.
  // "marker-one" has the length of "marker-two", so the bad CRC case can swap them in the archive
  // without moving anything.
  ts.push_back(table("b", {column("id", "integer"), column("name", "text")}, true,
                     std::vector<Row>{{{"id", WireValue::Int(1)}, {"name", WireValue::Text("marker-one")}},
                                      {{"id", WireValue::Int(2)}, {"name", WireValue::Text("two")}}}));
  ts.push_back(table("c", {column("id", "integer")}, false, std::vector<Row>{}));
  return s;
}

// Stops nothing when writing fails: the failure is recorded and whatever was written, perhaps
// nothing, is returned.
std::string written(const Snapshot& s) {
  std::string out;
  auto st = WritePackage(out, s);
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

// Success becomes the empty string, so a single comparison covers both the outcome and the
// message, and an unexpected success shows up as "".
std::string messageOf(const Status& s) { return s ? "" : s.error().message(); }
template <class T>
std::string messageOf(const Result<T>& r) {
  return r ? "" : r.error().message();
}

// ---- writing and reading back -------------------------------------------------

TEST(VersionPackage, WritesAndReadsBackByteStably) {
  Snapshot s = threeTables();
  s.PackageKind = "";
  s.Description = "<a & b>\u2028";
  auto& ts = *s.Tables;
  SnapshotTable& b = ts[1];
  b.Comment = "账户";
  (*b.Columns)[0].PrimaryKey = true;
  (*b.Columns)[0].Nullable = false;
  DbIndex pk;
  pk.Name = "b_pkey";
  pk.Columns = std::vector<std::string>{"id"};
  pk.Unique = pk.Primary = true;
  b.Indexes->push_back(pk);
  b.Columns->push_back(column("amount", "numeric"));
  b.Columns->push_back(column("flag", "boolean"));
  b.Columns->push_back(column("ratio", "double precision"));
  (*b.Rows)[0]["amount"] = WireValue::Number("12345678901234567890.5");
  (*b.Rows)[0]["flag"] = WireValue::Bool(true);
  (*b.Rows)[0]["ratio"] = WireValue::Float64(0.1);
  (*b.Rows)[1]["amount"] = WireValue::Null();
  (*b.Rows)[1]["name"] = WireValue::Text("<tag> & \u2029 \"q\"");
  SnapshotTable view = table("v", {column("id", "integer")}, true, std::nullopt);
  view.Kind = "view";
  view.Definition = "SELECT id FROM b";
  // Added after the last use of b: push_back may move the tables to new storage, which would leave
  // that reference dangling.
  ts.push_back(view);

  const std::string bytes = written(s);
  auto back = ReadPackage(bytes);
  ASSERT_TRUE(back) << back.error().message();

  // What comes back equals what went in, except that floats and integers come back as
  // their exact number texts, and tables without data carry an empty row list.
  Snapshot expect = s;
  for (auto& t : *expect.Tables) domain::Fill(t.Rows);
  for (auto& row : *(*expect.Tables)[1].Rows)
    for (auto& [k, v] : row) {
      if (v.kind() == WireValue::Kind::Int) v = WireValue::Number(std::to_string(v.as_int()));
      // Only one Float64 is in these rows, the 0.1 set above, so its text can be given outright.
      if (v.kind() == WireValue::Kind::Float64) v = WireValue::Number("0.1");
    }
  EXPECT_EQ(*back, expect);
  EXPECT_EQ((*back->Tables)[1].Rows->at(0).at("amount").number_text(), "12345678901234567890.5");
  ASSERT_TRUE((*back->Tables)[0].Rows.has_value());
  EXPECT_TRUE((*back->Tables)[0].Rows->empty());
  ASSERT_TRUE((*back->Tables)[2].Rows.has_value());
  EXPECT_TRUE((*back->Tables)[2].Rows->empty());

  EXPECT_EQ(written(*back), bytes);  // written again: the same bytes
  EXPECT_EQ(written(s), bytes);      // and writing is deterministic

  // Entries: the data entries numbered by table position, then schema and manifest,
  // all regular files compressed with Deflate.
  auto got = unpack(bytes);
  std::vector<std::string> names;
  for (const auto& e : got) {
    names.push_back(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX);
    EXPECT_EQ(e.attributes >> 16, 0100644u);
  }
  // Tables a and v, at positions 1 and 4, hold no data, so data/1.ndjson and data/4.ndjson do not
  // exist and the numbers have gaps.
  EXPECT_EQ(names, (std::vector<std::string>{"data/2.ndjson", "data/3.ndjson", "schema.json", "manifest.json"}));
  // Keys stand in name order, not in the order the columns were declared. The second row has no
  // flag or ratio, and its line leaves them out, while amount, set to null, is written as null.
  EXPECT_EQ(got[0].data,
            "{\"amount\":12345678901234567890.5,\"flag\":true,\"id\":1,\"name\":\"marker-one\",\"ratio\":0.1}\n"
            "{\"amount\":null,\"id\":2,\"name\":\"\\u003ctag\\u003e \\u0026 \\u2029 \\\"q\\\"\"}\n");
  // A table with data but no rows still gets its entry, with nothing in it; the manifest carries
  // the digest of empty content for it.
  EXPECT_EQ(got[1].data, "");

  // The whole text is compared, so member order and escapes are fixed too. The empty package kind
  // leaves no member behind, and the tables without data count 0 rows.
  const std::string manifest =
      "{\"format\":\"zarn\",\"formatVersion\":1,\"id\":\"snap-1\",\"name\":\"nightly\",\"engine\":\"KingbaseES\","
      "\"sourceVersion\":\"KingbaseES V008R006\",\"connectionName\":\"prod\",\"database\":\"app\",\"schema\":\"public\","
      "\"createdAt\":\"2026-12-21T10:00:00.5+08:00\",\"description\":\"\\u003ca \\u0026 b\\u003e\\u2028\","
      "\"files\":{\"data/2.ndjson\":\"" + text::HexEncode(crypto::SHA256(got[0].data)) +
      "\",\"data/3.ndjson\":\"" + text::HexEncode(crypto::SHA256(got[1].data)) +
      "\",\"schema.json\":\"" + text::HexEncode(crypto::SHA256(got[2].data)) +
      "\"},\"tables\":[{\"name\":\"a\",\"structure\":true,\"data\":false,\"rowCount\":0},"
      "{\"name\":\"b\",\"structure\":true,\"data\":true,\"rowCount\":2},"
      "{\"name\":\"c\",\"structure\":false,\"data\":true,\"rowCount\":0},"
      "{\"name\":\"v\",\"structure\":true,\"data\":false,\"rowCount\":0}]}\n";
  EXPECT_EQ(got[3].data, manifest);

  // The archive table: every member written, lists as [], dataPath null without data.
  auto schema = json::Parse(got[2].data);
  ASSERT_TRUE(schema);
  // Column members left at their defaults, such as the primary key mark, do not appear, and
  // neither does a definition for a table that has none.
  EXPECT_EQ(json::Write(tableAt(*schema, 0)),
            "{\"name\":\"a\",\"comment\":\"\",\"kind\":\"table\",\"columns\":[{\"name\":\"id\",\"type\":\"integer\","
            "\"nullable\":true}],\"indexes\":[],\"includeStructure\":true,\"includeData\":false,\"dataPath\":null,"
            "\"rowCount\":0}");
  EXPECT_EQ(json::Write(*tableAt(*schema, 2).Find("dataPath")), "\"data/3.ndjson\"");
  EXPECT_EQ(json::Write(*tableAt(*schema, 3).Find("definition")), "\"SELECT id FROM b\"");
  EXPECT_TRUE(got[2].data.ends_with("}\n"));
}

// A stamp beyond the nanosecond clock's years is still a valid capture time.
TEST(VersionPackage, CaptureTimesOfFarYears) {
  // The second stamp is the stricter one: at offset +08:00 it is 16:00 on the last day of year 0
  // in UTC, before the first year a four-digit date normally starts from.
  for (const char* stamp : {"9999-12-31T23:59:59Z", "0001-01-01T00:00:00+08:00"}) {
    Snapshot s = threeTables();
    s.CreatedAt = stamp;
    std::string bytes;
    ASSERT_TRUE(WritePackage(bytes, s)) << stamp;
    auto back = ReadPackage(bytes);
    ASSERT_TRUE(back) << stamp << ": " << back.error().message();
    // The stamp must return letter for letter, with its offset, and not converted to UTC.
    EXPECT_EQ(back->CreatedAt, stamp);
  }
}

TEST(VersionPackage, ListsThatWereNeverSetAreWrittenEmpty) {
  Snapshot s = header();
  SnapshotTable t;
  t.Name = "t";
  t.Kind = "table";
  t.IncludeStructure = true;
  DbIndex ix;
  ix.Name = "i";
  t.Indexes = std::vector<DbIndex>{ix};
  s.Tables = std::vector<SnapshotTable>{t};
  auto got = unpack(written(s));
  // Structure alone produces no data entry, which leaves schema.json at index 0 and manifest.json
  // at index 1.
  ASSERT_EQ(got.size(), 2u);
  // Both the table's own columns and those of its index were left unset, and each must be written
  // as [] instead of null or nothing.
  EXPECT_NE(got[0].data.find("\"columns\":[],\"indexes\":[{\"name\":\"i\",\"columns\":[]"), std::string::npos)
      << got[0].data;
}

// ---- the package rules --------------------------------------------------------

TEST(VersionPackage, WriterRefusesSnapshotsOutsideThePackageRules) {
  struct tc {
    std::string name;
    std::function<void(Snapshot&)> edit;
    std::string message;
  };
  // The return type is spelled out because a plain lambda would return a copy, and the edits would
  // then miss the snapshot.
  auto tables = [](Snapshot& s) -> std::vector<SnapshotTable>& { return *s.Tables; };
  // Each case spoils a fresh copy of the three tables, where index 0 is a (structure only), 1 is b
  // (structure and two rows) and 2 is c (data only).
  const std::vector<tc> cases = {
      {"blank name", [](Snapshot& s) { s.Name = " \u3000"; }, "版本包清单信息不完整"},
      {"blank id", [](Snapshot& s) { s.ID = ""; }, "版本包清单信息不完整"},
      {"unknown engine", [](Snapshot& s) { s.Engine = "opengauss"; }, "版本包清单信息不完整"},
      {"bad time", [](Snapshot& s) { s.CreatedAt = "2026-12-21 10:00:00"; }, "版本包的采集时间无效"},
      {"no tables", [](Snapshot& s) { s.Tables->clear(); }, "版本包的对象数量不在允许范围内"},
      {"null tables", [](Snapshot& s) { s.Tables.reset(); }, "版本包的对象数量不在允许范围内"},
      {"too many tables",
       [&](Snapshot& s) {
         // Copied before the list is cleared, since the original goes with it.
         auto one = tables(s)[0];
         tables(s).clear();
         // The names differ, so the refusal is for the number of tables and not for a repeated
         // name. If each had a data entry, schema and manifest would bring the total to 4097, the
         // number of entries the reader is shown to refuse as well.
         for (int i = 0; i < 4095; ++i) {
           one.Name = "t" + std::to_string(i);
           tables(s).push_back(one);
         }
       },
       "版本包的对象数量不在允许范围内"},
      {"kind", [](Snapshot& s) { s.PackageKind = "full"; }, "版本包类型无效"},
      {"blank table", [&](Snapshot& s) { tables(s)[1].Name = " "; }, "版本包对象 \" \" 的定义无效"},
      {"NUL table", [&](Snapshot& s) { tables(s)[1].Name = std::string("b\0x", 3); },
       "版本包对象 \"b\\x00x\" 的定义无效"},
      {"repeated table", [&](Snapshot& s) { tables(s)[2].Name = "b"; }, "版本包对象 \"b\" 的定义无效"},
      {"table kind", [&](Snapshot& s) { tables(s)[0].Kind = "sequence"; }, "版本包对象 \"a\" 的定义无效"},
      {"neither flag", [&](Snapshot& s) { tables(s)[0].IncludeStructure = false; }, "版本包对象 \"a\" 的定义无效"},
      {"data without rows", [&](Snapshot& s) { tables(s)[2].Rows.reset(); }, "版本包对象 \"c\" 的定义无效"},
      {"rows without data", [&](Snapshot& s) { tables(s)[0].Rows = std::vector<Row>{{{"id", WireValue::Int(1)}}}; },
       "版本包对象 \"a\" 的定义无效"},
      {"structure kind with data", [](Snapshot& s) { s.PackageKind = "structure"; }, "版本包类型与文件内容不一致"},
      {"data kind with structure", [](Snapshot& s) { s.PackageKind = "data"; }, "版本包类型与文件内容不一致"},
      {"column name", [&](Snapshot& s) { (*tables(s)[1].Columns)[1].Name = "\t"; }, "版本包表 \"b\" 含无效字段定义"},
      {"repeated column", [&](Snapshot& s) { (*tables(s)[1].Columns)[1].Name = "id"; },
       "版本包表 \"b\" 含无效字段定义"},
      {"blank type", [&](Snapshot& s) { (*tables(s)[1].Columns)[1].Type = " "; }, "版本包表 \"b\" 含无效字段定义"},
      {"undeclared key", [&](Snapshot& s) { (*tables(s)[1].Rows)[1]["zz"] = WireValue::Null(); },
       "版本包表 \"b\" 的数据包含未声明字段 \"zz\""},
      {"no JSON form", [&](Snapshot& s) { (*tables(s)[1].Rows)[1]["id"] = WireValue::Float64(NAN); },
       "数据行含有无法写成 JSON 的数值（NaN 或无穷大）"},
  };
  for (const auto& c : cases) {
    Snapshot s = threeTables();
    c.edit(s);
    bool wrote = false;
    // The sink notes whether it was called at all. A refusal must come before the first byte goes
    // out, even for the NaN value, which sits in a row, so that the receiver is not left with part
    // of a package.
    auto st = WritePackage([&](std::string_view) { wrote = true; return Status(Ok()); }, s);
    EXPECT_EQ(messageOf(st), c.message) << c.name;
    EXPECT_FALSE(wrote) << c.name;
  }
}

TEST(VersionPackage, PackageKindsThatFitTheirTables) {
  Snapshot s = threeTables();
  s.PackageKind = "structure";
  // Leaves only a, which has structure and no data.
  s.Tables->erase(s.Tables->begin() + 1, s.Tables->end());
  auto back = ReadPackage(written(s));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->PackageKind, "structure");

  s = threeTables();
  s.PackageKind = "data";
  // Leaves only c, which has data and no structure. Now first in the list, its entry is numbered 1
  // where it was 3 before.
  s.Tables->erase(s.Tables->begin(), s.Tables->begin() + 2);
  back = ReadPackage(written(s));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->PackageKind, "data");
  EXPECT_EQ(unpack(written(s))[0].name, "data/1.ndjson");
}

// ---- malformed packages ---------------------------------------------------------

TEST(VersionPackage, ReaderRefusesMalformedPackages) {
  const std::string good = written(threeTables());
  struct tc {
    std::string name;
    std::function<void(entries&)> edit;   // on the entries, digests refreshed afterwards when asked
    // Left on, the digests match the edited entries and the reader gets past its checksum test to
    // the fault under study. Turned off, the manifest stays exactly as edited, which cases about
    // digests, the file list or the archive itself need.
    bool refresh = true;
    std::function<void(std::string&)> raw = {};  // on the archive bytes
    std::string message;                  // "" = reads; ending in "…" = a prefix
  };
  // Replaces the rows of table b, which is declared with two. Cases about anything other than the
  // count therefore supply two lines.
  auto rows = [](std::string text) {
    return [text](entries& es) { find(es, "data/2.ndjson")->data = text; };
  };
  auto schemaTable = [](size_t i, std::function<void(json::Value&)> fn) {
    // The index and the function are captured by copy, because the case runs long after
    // schemaTable has returned.
    return [i, fn](entries& es) { editJSON(es, "schema.json", [&](json::Value& s) { fn(tableAt(s, i)); }); };
  };
  auto manifest = [](std::function<void(json::Value&)> fn) {
    return [fn](entries& es) { editJSON(es, "manifest.json", fn); };
  };
  // Works on the packed archive, where an entry's name stands twice, in its local header and in
  // the central directory; both must change together. The replacements used here are as long as
  // what they replace, so recorded offsets and lengths stay right.
  auto replaceAll = [](std::string from, std::string to) {
    return [from, to](std::string& b) {
      // Continues behind the inserted text, so a replacement that contains the searched text
      // cannot be matched again.
      for (size_t p = 0; (p = b.find(from, p)) != std::string::npos; p += to.size()) b.replace(p, from.size(), to);
    };
  };
  auto none = [](entries&) {};
  // The same text the writer gives for these rows. Swapping the two lines keeps the content valid
  // and the size equal, which leaves the digest as the only thing that differs.
  const std::string row1 = "{\"id\":1,\"name\":\"marker-one\"}", row2 = "{\"id\":2,\"name\":\"two\"}";

  const std::vector<tc> cases = {
      {"as written", none, false, {}, ""},
      {"stored entries", [](entries& es) { for (auto& e : es) e.method = ZIP_CM_STORE; }, false, {}, ""},
      {"DOS attributes", [](entries& es) { for (auto& e : es) { e.opsys = ZIP_OPSYS_DOS; e.attributes = 0x20; } },
       false, {}, ""},
      {"one entry", [](entries& es) { es.erase(es.begin(), es.end() - 1); }, false, {}, "版本包条目数量无效"},
      {"too many entries",
       [](entries& es) {
         // The package has four entries, so 4093 more make 4097. Numbering starts at 10 to stay
         // clear of data/2 and data/3, which keeps names unique and valid.
         for (int i = 10; i < 10 + 4093; ++i) es.insert(es.begin(), {"data/" + std::to_string(i) + ".ndjson", ""});
       },
       false, {}, "版本包条目数量无效"},
      {"name with NUL", [](entries& es) { find(es, "schema.json")->name = "schema.jsonX"; }, false,
       replaceAll("schema.jsonX", std::string("schema.json\0", 12)), "版本包含有无效条目"},
      {"leading zero", [](entries& es) { es.push_back({"data/01.ndjson", ""}); }, true, {}, "版本包含有无效条目"},
      {"directory entry", [](entries& es) { es.insert(es.begin(), {"data/", ""}); }, false, {}, "版本包含有无效条目"},
      {"parent path", [](entries& es) { es.push_back({"../schema.json", "x"}); }, false, {}, "版本包含有无效条目"},
      {"absolute path", [](entries& es) { es.push_back({"/manifest.json", "x"}); }, false, {}, "版本包含有无效条目"},
      {"nested data path", [](entries& es) { es.push_back({"data/1/../2.ndjson", "x"}); }, false, {},
       "版本包含有无效条目"},
      {"backslash", [](entries& es) { es.push_back({"data\\1.ndjson", "x"}); }, false, {}, "版本包含有无效条目"},
      {"upper case", [](entries& es) { es.push_back({"Schema.json", "x"}); }, false, {}, "版本包含有无效条目"},
      {"duplicate name",
       [](entries& es) { es.insert(es.begin() + 2, {"schema.jsoX", find(es, "schema.json")->data}); }, false,
       replaceAll("schema.jsoX", "schema.json"), "版本包条目重复或不是普通文件"},
      {"symbolic link", [](entries& es) { find(es, "data/2.ndjson")->attributes = 0120777u << 16; }, false, {},
       "版本包条目重复或不是普通文件"},
      {"unix directory mode", [](entries& es) { find(es, "data/3.ndjson")->attributes = 040755u << 16; }, false, {},
       "版本包条目重复或不是普通文件"},
      {"named pipe", [](entries& es) { find(es, "schema.json")->attributes = 010644u << 16; }, false, {},
       "版本包条目重复或不是普通文件"},
      {"DOS directory", [](entries& es) { auto* e = find(es, "data/2.ndjson"); e->opsys = ZIP_OPSYS_DOS; e->attributes = 0x10; },
       false, {}, "版本包条目重复或不是普通文件"},
      {"declared sizes over 64 MiB",
       [](entries& es) { es.insert(es.begin(), {"data/9.ndjson", std::string(67108864 - 100, ' ')}); }, false, {},
       "版本包解包后超过 64 MiB"},
      {"no manifest", [](entries& es) { es.pop_back(); }, false, {}, "版本包缺少条目 manifest.json"},
      {"format zarn2", manifest([](json::Value& m) { m.Set("format", "zarn2"); }), false, {}, ""},
      {"format other", manifest([](json::Value& m) { m.Set("format", "zip"); }), false, {},
       "版本包格式、版本或清单条目无效"},
      {"format version 2", manifest([](json::Value& m) { m.Set("formatVersion", 2); }), false, {},
       "版本包格式、版本或清单条目无效"},
      {"format version missing",
       manifest([](json::Value& m) { std::erase_if(m.as_object(), [](auto& x) { return x.first == "formatVersion"; }); }),
       false, {}, "版本包格式、版本或清单条目无效"},
      {"files one short", [](entries& es) { es.push_back({"data/9.ndjson", ""}); }, false, {},
       "版本包格式、版本或清单条目无效"},
      {"files one extra",
       manifest([](json::Value& m) { m.Find("files")->Set("data/9.ndjson", std::string(64, 'a')); }), false, {},
       "版本包格式、版本或清单条目无效"},
      {"files under another name",
       [](entries& es) {
         // The counts still agree, three digests for three files besides the manifest, but
         // data/4.ndjson has no digest while the list names data/5.ndjson. This gets past the
         // count check and fails on the lookup by name.
         find(es, "data/3.ndjson")->name = "data/4.ndjson";
         editJSON(es, "manifest.json", [](json::Value& m) {
           auto& f = m.Find("files")->as_object();
           for (auto& [k, v] : f)
             if (k == "data/4.ndjson" || k == "data/3.ndjson") k = "data/5.ndjson";
         });
       },
       false, {}, "版本包缺少有效的文件摘要"},
      {"short digest", manifest([](json::Value& m) { m.Find("files")->Set("schema.json", std::string(63, 'a')); }),
       false, {}, "版本包缺少有效的文件摘要"},
      {"digest not hex", manifest([](json::Value& m) { m.Find("files")->Set("schema.json", std::string(64, 'g')); }),
       false, {}, "版本包缺少有效的文件摘要"},
      {"digest not text", manifest([](json::Value& m) { m.Find("files")->Set("schema.json", 1); }), false, {},
       "版本包条目 manifest.json 无效：…"},
      {"upper-case digest",
       manifest([](json::Value& m) {
         // Upper-case hex is accepted as a digest in form but then differs from the lower-case one
         // computed, so the message is about the checksum. A digest with "g" in it is already
         // refused for its form.
         auto* d = m.Find("files")->Find("schema.json");
         *d = text::ToUpperASCII(d->as_string());
       }),
       false, {}, "版本包文件 schema.json 的 SHA-256 校验失败"},
      {"data changed under its digest", rows(row2 + "\n" + row1 + "\n"), false, {},
       "版本包文件 data/2.ndjson 的 SHA-256 校验失败"},
      {"manifest not JSON", [](entries& es) { find(es, "manifest.json")->data = "{\"format\":"; }, false, {},
       "版本包条目 manifest.json 无效：…"},
      {"manifest with more after it", [](entries& es) { find(es, "manifest.json")->data += "{}"; }, false, {},
       "版本包条目 manifest.json 无效：JSON 条目包含多余内容"},
      {"manifest with white space after it", [](entries& es) { find(es, "manifest.json")->data += " \r\n\t"; },
       false, {}, ""},
      {"manifest member of wrong type", manifest([](json::Value& m) { m.Set("formatVersion", "1"); }), false, {},
       "版本包条目 manifest.json 无效：…"},
      {"manifest keys in other case",
       manifest([](json::Value& m) {
         // FORMAT and ID are still taken as the members they stand for: the reader does not insist
         // on the case of manifest keys.
         for (auto& [k, v] : m.as_object())
           if (k == "format" || k == "id") k = text::ToUpperASCII(k);
       }),
       false, {}, ""},
      {"no schema",
       [](entries& es) { std::erase_if(es, [](const entry& e) { return e.name == "schema.json"; }); }, true, {},
       "版本包缺少条目 schema.json"},
      {"schema with more after it", [](entries& es) { find(es, "schema.json")->data += "x"; }, true, {},
       "版本包条目 schema.json 无效：JSON 条目包含多余内容"},
      {"schema without tables",
       [](entries& es) { editJSON(es, "schema.json", [](json::Value& s) { s.Set("tables", json::Value::MakeArray()); }); },
       true, {}, "版本包缺少有效的表结构"},
      {"summaries empty", manifest([](json::Value& m) { m.Set("tables", json::Value::MakeArray()); }), false, {},
       "版本包缺少有效的表结构"},
      {"summaries absent",
       manifest([](json::Value& m) { std::erase_if(m.as_object(), [](auto& x) { return x.first == "tables"; }); }),
       false, {}, ""},
      {"summary row count",
       manifest([](json::Value& m) { m.Find("tables")->as_array()[1].Set("rowCount", 3); }), false, {},
       "版本包清单和表结构的摘要不一致"},
      {"summary name", manifest([](json::Value& m) { m.Find("tables")->as_array()[0].Set("name", "z"); }), false, {},
       "版本包清单和表结构的摘要不一致"},
      {"summary flag", manifest([](json::Value& m) { m.Find("tables")->as_array()[2].Set("structure", true); }),
       false, {}, "版本包清单和表结构的摘要不一致"},
      {"negative row count", schemaTable(0, [](json::Value& t) { t.Set("rowCount", -1); }), true, {},
       "版本包的数据清单不完整"},
      {"data without path", schemaTable(2, [](json::Value& t) { t.Set("dataPath", nullptr); }), true, {},
       "版本包的数据清单不完整"},
      {"path without data", schemaTable(0, [](json::Value& t) { t.Set("dataPath", "data/1.ndjson"); }), true, {},
       "版本包的数据清单不完整"},
      {"rows counted without data", schemaTable(0, [](json::Value& t) { t.Set("rowCount", 1); }), true, {},
       "版本包的数据清单不完整"},
      {"path outside the pattern", schemaTable(2, [](json::Value& t) { t.Set("dataPath", "data/3.json"); }), true, {},
       "版本包的数据文件无效或重复引用"},
      {"path used twice",
       [](entries& es) {
         // The entry c used is removed and its count raised to b's 2, in schema and manifest
         // alike, so that the shared path is the only thing left to refuse.
         std::erase_if(es, [](const entry& e) { return e.name == "data/3.ndjson"; });
         editJSON(es, "schema.json", [](json::Value& s) {
           tableAt(s, 2).Set("dataPath", "data/2.ndjson");
           tableAt(s, 2).Set("rowCount", 2);
         });
         editJSON(es, "manifest.json", [](json::Value& m) { m.Find("tables")->as_array()[2].Set("rowCount", 2); });
       },
       true, {}, "版本包的数据文件无效或重复引用"},
      {"path numbered apart from the position",
       [](entries& es) {
         // Numbers that follow the table position are the writer's practice, not a rule of the
         // format: the third table may name data/7.ndjson as long as the entry exists.
         find(es, "data/3.ndjson")->name = "data/7.ndjson";
         editJSON(es, "schema.json", [](json::Value& s) { tableAt(s, 2).Set("dataPath", "data/7.ndjson"); });
       },
       true, {}, ""},
      {"path to no entry", schemaTable(2, [](json::Value& t) { t.Set("dataPath", "data/8.ndjson"); }), true, {},
       "版本包缺少条目 data/8.ndjson"},
      {"entry no table names", [](entries& es) { es.insert(es.begin(), {"data/9.ndjson", ""}); }, true, {},
       "版本包含有未声明的内容"},
      {"blank line between rows", rows(row1 + "\n\n" + row2 + "\n"), true, {},
       "版本包条目 data/2.ndjson 无效：数据行数与清单不一致"},
      {"blank line after the last row", rows(row1 + "\n" + row2 + "\n\n"), true, {},
       "版本包条目 data/2.ndjson 无效：数据行数与清单不一致"},
      {"white-space line after the last row", rows(row1 + "\n" + row2 + "\n \t\n"), true, {},
       "版本包条目 data/2.ndjson 无效：数据行数与清单不一致"},
      {"a row too many", rows(row1 + "\n" + row2 + "\n" + row2 + "\n"), true, {},
       "版本包条目 data/2.ndjson 无效：数据行数与清单不一致"},
      {"a row too few", rows(row1 + "\n"), true, {}, "版本包条目 data/2.ndjson 无效：数据行数与清单不一致"},
      {"last line without its line feed", rows(row1 + "\n" + row2), true, {}, ""},
      {"CR LF endings and padding", rows("  " + row1 + "\r\n" + row2 + " \r\n"), true, {}, ""},
      {"array line", rows("[1]\n" + row2 + "\n"), true, {}, "版本包条目 data/2.ndjson 无效：数据行格式不正确"},
      {"null line", rows("null\n" + row2 + "\n"), true, {}, "版本包条目 data/2.ndjson 无效：数据行格式不正确"},
      {"nested object", rows("{\"id\":{\"a\":1}}\n" + row2 + "\n"), true, {},
       "版本包条目 data/2.ndjson 无效：数据行格式不正确"},
      {"array value", rows("{\"id\":[1]}\n" + row2 + "\n"), true, {},
       "版本包条目 data/2.ndjson 无效：数据行格式不正确"},
      {"two objects on a line", rows(row1 + row2 + "\n" + row2 + "\n"), true, {},
       "版本包条目 data/2.ndjson 无效：数据行格式不正确"},
      {"broken JSON", rows("{\"id\":\n" + row2 + "\n"), true, {}, "版本包条目 data/2.ndjson 无效：数据行格式不正确"},
      {"over-long line", rows("{\"name\":\"" + std::string(8388600, 'x') + "\"}\n" + row2 + "\n"), true, {},
       "版本包条目 data/2.ndjson 无效：数据行超过 8 MiB"},
      {"undeclared key", rows(row1 + "\n{\"zz\":1}\n"), true, {}, "版本包表 \"b\" 的数据包含未声明字段 \"zz\""},
      {"bad CRC", [](entries& es) { find(es, "data/2.ndjson")->method = ZIP_CM_STORE; }, false,
       replaceAll("marker-one", "marker-two"), "版本包条目 data/2.ndjson 无效：CRC-32 校验失败"},
      {"truncated", none, false, [](std::string& b) { b.resize(b.size() / 2); }, "无法读取 Zarn 版本包"},
      {"end record cut", none, false, [](std::string& b) { b.resize(b.size() - 10); }, "无法读取 Zarn 版本包"},
      {"not an archive", none, false, [](std::string& b) { b = "manifest.json\n"; }, "无法读取 Zarn 版本包"},
      {"structure package holding data", manifest([](json::Value& m) { m.Set("packageKind", "structure"); }), false,
       {}, "版本包类型与文件内容不一致"},
      {"table with neither flag",
       [](entries& es) {
         // Two rules are broken at once: a has neither structure nor data, and b is a view in a
         // data package. The expected message names a, so the check of single objects comes before
         // the check against the package kind.
         editJSON(es, "manifest.json", [](json::Value& m) {
           m.Set("packageKind", "data");
           for (auto& t : m.Find("tables")->as_array()) t.Set("structure", false);
         });
         editJSON(es, "schema.json", [](json::Value& s) {
           for (auto& t : s.Find("tables")->as_array()) t.Set("includeStructure", false);
           tableAt(s, 0).Set("includeData", false);
           tableAt(s, 1).Set("kind", "view");
         });
       },
       true, {}, "版本包对象 \"a\" 的定义无效"},
      {"data package holding a view",
       [](entries& es) {
         // The case above without table a. With no object at fault by itself, the view that now
         // stands first is refused because a data package may not hold one.
         editJSON(es, "manifest.json", [](json::Value& m) {
           m.Set("packageKind", "data");
           auto& ts = m.Find("tables")->as_array();
           // Removed here and in the schema, since the two lists are compared item by item. Table
           // a has no data entry, so no file is left over.
           ts.erase(ts.begin());
           for (auto& t : ts) t.Set("structure", false);
         });
         editJSON(es, "schema.json", [](json::Value& s) {
           auto& ts = s.Find("tables")->as_array();
           ts.erase(ts.begin());
           for (auto& t : ts) t.Set("includeStructure", false);
           tableAt(s, 0).Set("kind", "view");
         });
       },
       true, {}, "版本包类型与文件内容不一致"},
      {"column name with NUL",
       schemaTable(0, [](json::Value& t) { t.Find("columns")->as_array()[0].Set("name", std::string("i\0d", 3)); }),
       true, {}, "版本包表 \"a\" 含无效字段定义"},
      {"blank table name",
       [](entries& es) {
         // Renamed in both places; otherwise the summaries would disagree and the name itself
         // might not be what is refused.
         editJSON(es, "schema.json", [](json::Value& s) { tableAt(s, 0).Set("name", "  "); });
         editJSON(es, "manifest.json", [](json::Value& m) { m.Find("tables")->as_array()[0].Set("name", "  "); });
       },
       true, {}, "版本包对象 \"  \" 的定义无效"},
      {"capture time", manifest([](json::Value& m) { m.Set("createdAt", "yesterday"); }), false, {},
       "版本包的采集时间无效"},
      {"engine", manifest([](json::Value& m) { m.Set("engine", "MySQL"); }), false, {}, "版本包清单信息不完整"},
  };
  for (const auto& c : cases) {
    entries es = editable(good);
    c.edit(es);
    // The order matters: digests are taken after the edit and before packing, and raw changes come
    // last because they work on the finished archive.
    if (c.refresh) refreshDigests(es);
    std::string bytes = pack(es);
    if (c.raw) c.raw(bytes);
    auto got = ReadPackage(bytes);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << messageOf(got);
    } else if (c.message.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so three are cut off to get the prefix. What
      // follows it is the parser's own wording, which these cases leave open.
      EXPECT_TRUE(messageOf(got).starts_with(c.message.substr(0, c.message.size() - 3)))
          << c.name << ": " << messageOf(got);
    } else {
      EXPECT_EQ(messageOf(got), c.message) << c.name;
    }
  }
}

// An entry that claims fewer bytes than it inflates to is read no further than its
// claim, however much more the compressed stream would give.
TEST(VersionPackage, EntryReadNoFurtherThanItsDeclaredSize) {
  entries es = editable(written(threeTables()));
  // Valid rows of a little over 4 MiB, made of one repeated letter, so they compress to very
  // little and inflate far beyond the 40 bytes claimed below.
  std::string big = "{\"id\":1,\"name\":\"" + std::string(4 << 20, 'x') + "\"}\n{\"id\":2}\n";
  find(es, "data/2.ndjson")->data = big;
  // Refreshed so that the digest is right for the full content and the declared size is the only
  // false statement.
  refreshDigests(es);
  std::string bytes = pack(es);
  // Central directory record: signature, sizes at 20 (compressed) and 24 (uncompressed),
  // name length at 28, name at 46.
  const std::string name = "data/2.ndjson";
  size_t p = 0;
  // Without this the test could pass on an unpatched archive, refused for some other reason.
  bool patched = false;
  while ((p = bytes.find("PK\x01\x02", p)) != std::string::npos) {
    // The name check picks the right record, and also rules out a signature that turns up by
    // chance in compressed data.
    if (bytes.compare(p + 46, name.size(), name) == 0) {
      const uint32_t claim = 40;
      // Only the uncompressed size changes. ZIP keeps it in little-endian order, so copying the
      // integer as it is relies on a host with the same order.
      std::memcpy(bytes.data() + p + 24, &claim, 4);
      patched = true;
    }
    p += 4;
  }
  ASSERT_TRUE(patched);
  auto got = ReadPackage(bytes);
  // Only the entry blamed is fixed, not the reason: a reader that stops at 40 bytes may notice the
  // mismatch in more than one way.
  EXPECT_TRUE(messageOf(got).starts_with("版本包条目 data/2.ndjson ")) << messageOf(got);
}

// An entry that claims more bytes than it holds.
TEST(VersionPackage, EntryShorterThanItsDeclaredSize) {
  std::string bytes = written(threeTables());
  const std::string name = "schema.json";
  bool patched = false;
  for (size_t p = 0; (p = bytes.find("PK\x01\x02", p)) != std::string::npos; p += 4) {
    if (bytes.compare(p + 46, name.size(), name) != 0) continue;
    uint32_t size;
    std::memcpy(&size, bytes.data() + p + 24, 4);
    // Five more than the stream yields, so inflating ends before the claim is met. Other fields
    // stay as written.
    size += 5;
    std::memcpy(bytes.data() + p + 24, &size, 4);
    patched = true;
  }
  ASSERT_TRUE(patched);
  EXPECT_EQ(messageOf(ReadPackage(bytes)), "版本包条目 schema.json 的大小无效");
}

// ---- limits ------------------------------------------------------------------------

TEST(VersionPackage, FileSizeLimits) {
  int calls = 0;
  // Counts its calls, to show that a size out of range is refused before anything is read.
  PackageReadAt never = [&](uint64_t, std::span<char>) -> Result<size_t> {
    ++calls;
    return size_t{0};
  };
  EXPECT_EQ(messageOf(ReadPackage(never, 0)), "版本包为空或超过 30 MiB");
  EXPECT_EQ(messageOf(ReadPackage(never, kPackageMaxBytes + 1)), "版本包为空或超过 30 MiB");
  EXPECT_EQ(messageOf(ReadPackage(std::string_view())), "版本包为空或超过 30 MiB");
  EXPECT_EQ(calls, 0);

  // A package of exactly 30 MiB: stored rows of random letters, padded to the byte.
  std::mt19937 rng(7);
  auto letters = [&](size_t n) {
    std::string s(n, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  };
  Snapshot s = header();
  s.Tables = std::vector<SnapshotTable>{table("t", {column("c", "text")}, true, std::vector<Row>{})};
  const size_t rowsWanted = 6;
  // 9 << 19 is 4.5 MiB, so six rows come to 27 MiB and leave just under 3 MiB to pad. The last row
  // then grows to less than 7.5 MiB, still within the 8 MiB a row may take.
  for (size_t i = 0; i < rowsWanted; ++i) (*s.Tables)[0].Rows->push_back({{"c", WireValue::Text(letters(9 << 19))}});
  (*s.Tables)[0].RowCount = rowsWanted;
  // The writer compresses, so its entries are packed again as stored. The manifest's digests stay
  // valid because the contents are unchanged, and being of fixed length they do not alter the size
  // when the padding is added.
  auto build = [&] {
    entries es = editable(written(s));
    for (auto& e : es) e.method = ZIP_CM_STORE;
    return pack(es);
  };
  std::string bytes = build();
  ASSERT_LT(bytes.size(), static_cast<size_t>(kPackageMaxBytes));
  // Padding adds the same number of bytes to the stored data entry and the archive.
  auto& last = (*(*s.Tables)[0].Rows)[rowsWanted - 1]["c"];
  // If the first build is 2,000,000 bytes short, the last row gets 2,000,000 letters more. Letters
  // need no JSON escape, so each is one byte in the archive.
  last = WireValue::Text(std::string(last.as_text()) + letters(kPackageMaxBytes - bytes.size()));
  bytes = build();
  ASSERT_EQ(bytes.size(), static_cast<size_t>(kPackageMaxBytes));
  auto got = ReadPackage(bytes);
  ASSERT_TRUE(got) << messageOf(got);
  EXPECT_EQ(*got->Tables->at(0).Rows, *(*s.Tables)[0].Rows);
  // One byte past the limit: the refusal must be about the size, not about a stray byte after the
  // archive.
  bytes.push_back('\0');
  EXPECT_EQ(messageOf(ReadPackage(bytes)), "版本包为空或超过 30 MiB");
}

TEST(VersionPackage, RowSizeLimit) {
  // Gives a row whose JSON is exactly jsonBytes long: {"c":""} takes 8 bytes, and the rest is
  // filled with letters that need no escape. jsonBytes must be at least 8.
  auto withRow = [](size_t jsonBytes) {
    Snapshot s = header();
    const size_t overhead = std::string("{\"c\":\"\"}").size();
    s.Tables = std::vector<SnapshotTable>{table("t", {column("c", "text")}, true,
                                                std::vector<Row>{{{"c", WireValue::Text(std::string(jsonBytes - overhead, 'r'))}}})};
    return s;
  };
  std::string out;
  ASSERT_TRUE(WritePackage(out, withRow(kPackageMaxRowJSON)));
  auto back = ReadPackage(out);
  ASSERT_TRUE(back) << messageOf(back);  // its line, with the line feed, is the longest the reader takes
  bool wrote = false;
  // One byte more than the longest row is refused, and again before any output.
  auto st = WritePackage([&](std::string_view) { wrote = true; return Status(Ok()); }, withRow(kPackageMaxRowJSON + 1));
  EXPECT_EQ(messageOf(st), "单行数据超过 8 MiB");
  EXPECT_FALSE(wrote);
}

// Snapshot of one data table whose rows fill `dataBytes` in the data entry.
Snapshot filling(int64_t dataBytes, const std::function<std::string(size_t)>& text) {
  // Splits dataBytes into lines of up to 8 MiB, line feed included, and asks text for a value of
  // the length each line has left. dataBytes must be at least 9, the size of a row with an empty
  // value. A text that returns less gives the same number of rows with less data.
  Snapshot s = header();
  s.Tables = std::vector<SnapshotTable>{table("t", {column("c", "text")}, true, std::vector<Row>{})};
  auto& rows = *(*s.Tables)[0].Rows;
  const int64_t overhead = 9;  // {"c":""} and the line feed
  const int64_t per = 8 << 20;
  while (dataBytes > 0) {
    int64_t line = std::min<int64_t>(per, dataBytes);
    // A remainder under 9 bytes could not hold a row, so this line gives up 9 bytes to the next.
    // With 8 MiB + 3 bytes to fill, the first line takes 8 MiB - 9 and the second gets 12, a value
    // of 3 letters.
    if (dataBytes - line > 0 && dataBytes - line < overhead) line -= overhead;
    rows.push_back({{"c", WireValue::Text(text(static_cast<size_t>(line - overhead)))}});
    dataBytes -= line;
  }
  (*s.Tables)[0].RowCount = static_cast<int64_t>(rows.size());
  return s;
}

TEST(VersionPackage, UncompressedBudgetCountsTheManifest) {
  // A single repeated letter compresses to almost nothing, which keeps the limit on the compressed
  // size out of this test.
  auto plain = [](size_t n) { return std::string(n, 'a'); };
  // Schema and manifest do not depend on the rows' length, only on their number.
  const Snapshot probe = filling(64 << 20, [](size_t) { return std::string(); });
  // A first write with empty values measures schema and manifest. Digests have a fixed length
  // whatever they cover, so these sizes hold for the full rows too.
  auto sizes = unpack(written(probe));
  ASSERT_EQ(sizes.size(), 3u);
  const int64_t headers = static_cast<int64_t>(sizes[1].data.size() + sizes[2].data.size());

  std::string out;
  // Data, schema and manifest together come to exactly the limit, which must still be accepted.
  auto exact = filling(kPackageMaxUncompressed - headers, plain);
  // The measured sizes apply only if the row count is the same, since it is written in both schema
  // and manifest: 64 MiB splits into 8 rows, and slightly less still needs 8.
  ASSERT_EQ(exact.Tables->at(0).Rows->size(), probe.Tables->at(0).Rows->size());
  auto st = WritePackage(out, exact);
  EXPECT_TRUE(st) << messageOf(st);

  // One byte more: data and schema still fit, the manifest does not.
  auto over = filling(kPackageMaxUncompressed - headers + 1, plain);
  ASSERT_EQ(over.Tables->at(0).Rows->size(), probe.Tables->at(0).Rows->size());
  bool wrote = false;
  st = WritePackage([&](std::string_view) { wrote = true; return Status(Ok()); }, over);
  EXPECT_EQ(messageOf(st), "版本包解包后超过 64 MiB，请分批导出");
  EXPECT_FALSE(wrote);
}

TEST(VersionPackage, CompressedSizeLimit) {
  std::mt19937 rng(11);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each letter is one of 64, so it carries 6 bits in an 8-bit byte, and compression cannot be
  // expected to get below three quarters of the size.
  auto random = [&](size_t n) {
    std::string s(n, 'a');
    for (char& c : s) c = alphabet[rng() % 64];
    return s;
  };
  bool wrote = false;
  // 48 MiB of such text stays under the 64 MiB allowed unpacked but needs about 36 MiB compressed,
  // so the 30 MiB limit is the one that applies. Its six rows of 8 MiB are each within the row
  // limit.
  auto st = WritePackage([&](std::string_view) { wrote = true; return Status(Ok()); }, filling(48 << 20, random));
  EXPECT_EQ(messageOf(st), "压缩后的版本包超过 30 MiB，请分批导出");
  // The compressed size is known only after compressing, so the archive must be complete before
  // the first byte is handed to the sink.
  EXPECT_FALSE(wrote);
}

}  // namespace
}  // namespace zarn::transfer
