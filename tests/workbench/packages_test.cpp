// Package files through the real service: uploads with their limits and deadlines,
// downloads with their headers, and validation into saved snapshots.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/json.h"
#include "base/text.h"
#include "domain/wire_value.h"
#include "transfer/package/version_package.h"
#include "transfer/package/zip_archive.h"
#include "workbench/harness.h"
#include "workbench/packages.h"

namespace zarn::workbench::testing {
namespace {

using namespace std::chrono_literals;

// Drives a running service over HTTP and checks what each request leaves behind on disk, in the
// store and in the answer. A test builds package bytes from a sample snapshot, uploads them for an
// id, and uses that id to download the file or to run a validation task. The fixture's upload and
// task helpers go through the routes, while its listing helpers read the service's directories and
// its locked state directly, so an answer can be compared with its real effect. A derived fixture
// shortens the transfer deadlines for the stalled connections. The limit here is 30 * 1024 * 1024
// bytes.
constexpr size_t kLimit = 31457280;

// Gives the whole answer body, final newline included, so tests compare it byte for byte. The
// arguments go in without JSON escaping and must hold no quotes or backslashes.
std::string Problem(const std::string& code, const std::string& message) {
  return "{\"code\":\"" + code + "\",\"message\":\"" + message + "\",\"retryable\":false}\n";
}

// A string member comes back as its raw text and another kind as JSON text. A body that is no JSON
// object gives an empty string, while an object without the key gives "<absent>", so the two
// failures look different in a test's output.
std::string Field(const std::string& body, const std::string& key) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return {};
  const json::Value* f = v->Find(key);
  if (!f) return "<absent>";
  return f->is_string() ? std::string(f->as_string()) : json::Write(*f);
}

// Works on bytes, not characters, so a UTF-8 name becomes one escape per byte: "备" is sent as
// %E5%A4%87. The loop variable is unsigned because std::isalnum is undefined for negative char
// values.
std::string Encoded(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += char(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Passing no rows differs from passing an empty list: without rows the data flag is false and
// RowCount stays unset, while an empty list would set the flag and a count of 0.
domain::SnapshotTable Table(std::string name, bool structure, std::optional<std::vector<domain::Row>> rows) {
  domain::SnapshotTable t;
  t.Name = std::move(name);
  t.Kind = "table";
  domain::Column id;
  id.Name = "id";
  id.Type = "integer";
  id.PrimaryKey = true;
  domain::Column label;
  label.Name = "label";
  label.Type = "text";
  label.Nullable = true;
  t.Columns = std::vector<domain::Column>{id, label};
  // Makes the index list present but empty, which differs from leaving it unset.
  t.Indexes.emplace();
  t.IncludeStructure = structure;
  t.IncludeData = rows.has_value();
  // The count has to be taken before the rows are moved into the table below.
  if (rows) t.RowCount = int64_t(rows->size());
  t.Rows = std::move(rows);
  return t;
}

// The "accounts" table has structure only. With data, "orders" follows as the second table with
// two rows, one of them non-ASCII, so tests find it at index 1. Without data the package fits a
// structure sync but not a data or compare one.
domain::Snapshot Sample(bool withData) {
  domain::Snapshot s;
  s.ID = "0123456789abcdef0123456789abcdef";
  s.Name = "nightly";
  s.Engine = "KingbaseES";
  s.SourceVersion = "KingbaseES V008R006";
  s.ConnectionName = "prod";
  s.Database = "app";
  s.Schema = "public";
  s.CreatedAt = "2026-12-21T10:00:00+08:00";
  s.Tables.emplace();
  s.Tables->push_back(Table("accounts", true, std::nullopt));
  if (withData) {
    s.Tables->push_back(Table("orders", true,
                              std::vector<domain::Row>{
                                  {{"id", domain::WireValue::Int(1)}, {"label", domain::WireValue::Text("first")}},
                                  {{"id", domain::WireValue::Int(2)}, {"label", domain::WireValue::Text("二")}}}));
  }
  return s;
}

// A failed write is recorded as a test failure, but the function still returns whatever bytes were
// written.
std::string Package(const domain::Snapshot& s) {
  std::string out;
  auto st = transfer::WritePackage(out, s);
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

// GoogleTest builds a new fixture object for each test, so a test starts with its own service and
// its file counts begin at zero.
class Packages : public ::testing::Test {
 protected:
  // The tweak reaches the service's constructor, so a derived fixture can change options that
  // later requests depend on.
  explicit Packages(std::function<void(Options&)> tweak = {}) : s(std::move(tweak)) {}

  Response Upload(const std::string& name, const std::string& body) {
    return s.Request("POST", "/api/v1/uploads?name=" + Encoded(name), body);
  }
  // Uses EXPECT because the ASSERT macros only work in functions returning void. After a failed
  // upload the result is therefore not an id, and callers that build paths from it should check
  // it.
  std::string Uploaded(const std::string& name, const std::string& body) {
    Response r = Upload(name, body);
    EXPECT_EQ(r.status, 201) << r.body;
    return Field(r.body, "uploadId");
  }
  // Runs a task to its end and returns it.
  StoredTask Run(const std::string& kind, const std::string& extra) {
    // The counter gives the runs of one test different request ids, starting with "request-1".
    Response r = s.Post("/api/v1/tasks", TaskBodyJSON(kind, "request-" + std::to_string(++requests_), extra));
    EXPECT_EQ(r.status, 202) << r.body;
    std::string id = Field(r.body, "id");
    // After 20 seconds without a final status this records a failure, and the task is returned in
    // whatever state it has then.
    EXPECT_TRUE(Eventually([&] { return terminal(TaskOf(s, id).Status); }, 20s));
    return TaskOf(s, id);
  }
  // Without a sync kind the member is still sent, as an empty string, and the validation is then
  // not tied to one kind of package.
  StoredTask Validate(const std::string& uploadID, const std::string& syncKind = "") {
    return Run("validate_package", "\"uploadId\":\"" + uploadID + "\",\"syncKind\":\"" + syncKind + "\"");
  }
  std::vector<std::string> Files() { return ListDir(s.dir + "/files"); }
  std::vector<std::string> Snapshots() { return ListDir(s.dir + "/snapshots"); }
  std::map<std::string, Artifact> Artifacts() {
    // The map is copied while the lock is held, so callers can inspect the result without holding
    // the store's mutex.
    std::lock_guard lock(s.store().mu);
    return s.store().state.Artifacts;
  }

  Service s;
  int requests_ = 0;
};

TEST(PackageName, DownloadNames) {
  // The cases cover trimmed blanks, the old extension in mixed case, an accepted extension whose
  // case is kept, and a name with nothing left before its extension. In "v1.0" the dot does not
  // count as an extension, so one is added. In the long case the nine characters between x and y,
  // the control character included, become nine dashes.
  const std::pair<std::string, std::string> cases[] = {
      {"  备份 v1.zarn2 ", "备份 v1.zarn"}, {"a.ZARN", "a.ZARN"},     {"v1.0", "v1.0.zarn"},
      {"a/b", "a-b.zarn"},                 {".zarn2", "Zarn.zarn"},   {"", "Zarn.zarn"},
      {"x<>:\"|?*\\\x01y.zarn", "x---------y.zarn"}, {"b.Zarn2", "b.zarn"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(packageName(in), want) << in;
}

// Follows one package through its whole life: stored, registered, downloaded, validated, saved as
// a snapshot and compared with a direct read of the same bytes. Later steps reuse the first id,
// and the snapshot counts build on one another, so the order matters.
TEST_F(Packages, UploadValidateAndDownload) {
  const std::string bytes = Package(Sample(true));
  std::string id = Uploaded("备份 v1.ZARN2", bytes);
  ASSERT_TRUE(isID(id)) << id;
  EXPECT_EQ(id, text::ToLowerASCII(id));
  struct stat st {};
  ASSERT_EQ(::stat((s.dir + "/files/" + id).c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(s.dir + "/files/" + id), bytes);
  // The registered name is already the normalised one: the upload said ".ZARN2" and the entry says
  // ".zarn".
  EXPECT_EQ(Artifacts().at(id), (Artifact{"备份 v1.zarn", "local"}));

  Response down = s.Get("/api/v1/artifacts/" + id);
  ASSERT_EQ(down.status, 200);
  EXPECT_EQ(down.body, bytes);
  EXPECT_EQ(down.header("content-type"), "application/octet-stream");
  // A non-ASCII name needs the extended filename* form, with its UTF-8 bytes and the space
  // percent-encoded. Plain ASCII names take the simpler forms checked in the Downloads test.
  EXPECT_EQ(down.header("content-disposition"), "attachment; filename*=utf-8''%E5%A4%87%E4%BB%BD%20v1.zarn");
  EXPECT_EQ(down.header("content-length"), std::to_string(bytes.size()));
  EXPECT_FALSE(down.header("last-modified").empty());
  Response part = s.Request("GET", "/api/v1/artifacts/" + id, "", {"Range: bytes=4-9"});
  EXPECT_EQ(part.status, 206);
  // Both ends of a byte range are inclusive, so 4-9 means six bytes.
  EXPECT_EQ(part.body, bytes.substr(4, 6));

  StoredTask t = Validate(id);
  ASSERT_EQ(t.Status, "succeeded") << t.Message;
  auto result = json::Parse(t.Result.text);
  ASSERT_TRUE(result);
  std::string snapshotID = result->Find("snapshotId")->as_string();
  ASSERT_TRUE(isID(snapshotID));
  const auto& tables = result->Find("snapshot")->Find("tables")->as_array();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(json::Write(*tables[1].Find("rowCount")), "2");
  // The task's result reports the row count but leaves the rows out; they are found only in the
  // saved snapshot file, which is read next.
  EXPECT_EQ(json::Write(*tables[1].Find("rows")), "[]");
  EXPECT_EQ(Snapshots(), std::vector<std::string>{snapshotID + ".json"});

  // The saved snapshot keeps the rows and reads back as the package did.
  std::string saved = ReadFile(s.dir + "/snapshots/" + snapshotID + ".json");
  ASSERT_TRUE(saved.ends_with("}\n"));
  auto doc = json::Parse(saved);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Find("owner")->as_string(), "local");
  domain::Snapshot back;
  ASSERT_TRUE(domain::ReadJSON(*doc->Find("snapshot"), back));
  // Reading the package directly gives the expected value, so this fails if the service loses or
  // alters anything between the upload and the saved file.
  EXPECT_EQ(back, *transfer::ReadPackage(bytes));

  // A second validation makes a second snapshot; the kinds that fit pass, others fail.
  EXPECT_EQ(Validate(id, "data").Status, "succeeded");
  EXPECT_EQ(Snapshots().size(), 2u);
  std::string structureOnly = Uploaded("s.zarn", Package(Sample(false)));
  EXPECT_EQ(Validate(structureOnly, "structure").Status, "succeeded");
  for (const std::string& kind : {std::string("data"), std::string("compare")}) {
    // The package holds no rows, so both kinds that need data are refused.
    StoredTask wrong = Validate(structureOnly, kind);
    EXPECT_EQ(wrong.Status, "failed") << kind;
    EXPECT_EQ(wrong.Message, "版本包类型与当前同步任务不一致。") << kind;
  }
  // The first validation, the data one and the structure one made a snapshot each; the two refused
  // runs added none.
  EXPECT_EQ(Snapshots().size(), 3u);

  StoredTask missing = Validate("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(missing.Message, "找不到已上传的版本包。");
  // Removing only the file leaves the upload registered, so the task finds the id but not the
  // bytes and gives a different message from that for an unknown id.
  ASSERT_EQ(::unlink((s.dir + "/files/" + structureOnly).c_str()), 0);
  EXPECT_EQ(Validate(structureOnly).Message, "无法读取已上传的版本包。");
}

TEST_F(Packages, UploadLimits) {
  // 246 letters and the five of ".zarn" make 251 bytes, one too many; the upload of 245 letters
  // below reaches 250 and is accepted.
  const std::string name251 = std::string(246, 'n') + ".zarn";
  ASSERT_EQ(name251.size(), 251u);
  const std::string badName = Problem("INVALID_PACKAGE", "请选择 Zarn 版本包（.zarn）。");
  // Besides the long name: a wrong extension, no name at all, a name that decodes to one with a
  // slash, and ".zarn" not at the end. They share one answer.
  for (const std::string& target : {"/api/v1/uploads?name=" + name251, std::string("/api/v1/uploads?name=a.zip"),
                                   std::string("/api/v1/uploads"), std::string("/api/v1/uploads?name=dir.zarn%2Fx"),
                                   std::string("/api/v1/uploads?name=a.zarn.txt")}) {
    Response r = s.Request("POST", target, "PK");
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, badName) << target;
  }
  // The two-byte body is no valid package, yet the upload succeeds: contents are judged by the
  // validation task, not by the upload.
  EXPECT_EQ(Upload(std::string(245, 'n') + ".zarn", "PK").status, 201);
  EXPECT_EQ(Upload("x.Zarn2", "PK").status, 201);
  EXPECT_EQ(Files().size(), 2u);

  // A declared length over the limit is refused before any byte is read or stored.
  Response declared = RawExchange(s.address, "POST /api/v1/uploads?name=big.zarn HTTP/1.1\r\nHost: " + s.host +
                                                 "\r\nCookie: " + s.Cookie() +
                                                 "\r\nConnection: close\r\nContent-Length: 31457281\r\n\r\nPK");
  // The header declares one byte over the limit while only two are sent, so the answer can depend
  // only on the declared length. It has its own code, unlike a body that proves too long while
  // being read.
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, Problem("PACKAGE_LIMIT", "压缩后的版本包超过 30 MiB。"));
  EXPECT_EQ(Files().size(), 2u);

  const std::string full(kLimit, 'z');
  std::string id = Uploaded("full.zarn", full);
  // A body of exactly the limit is still accepted, so the limit is inclusive.
  EXPECT_EQ(std::filesystem::file_size(s.dir + "/files/" + id), kLimit);

  // Without a declared length the body itself is cut at the limit.
  std::string chunked = "POST /api/v1/uploads?name=over.zarn HTTP/1.1\r\nHost: " + s.host + "\r\nCookie: " +
                        s.Cookie() + "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Frames one byte more than the limit as thirty chunks of 1 MiB, each with size line "100000" in
  // hex, and a last chunk of one byte.
  for (size_t left = kLimit + 1; left > 0;) {
    size_t n = std::min<size_t>(left, 1 << 20);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunked += size + std::string(n, 'y') + "\r\n";
    left -= n;
  }
  // The zero-length chunk ends the body properly, so its size is the only reason for the refusal.
  Response over = RawExchange(s.address, chunked + "0\r\n\r\n");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, Problem("UPLOAD_INCOMPLETE", "文件上传中断或超过大小限制。"));
  // The two small uploads and the full one remain; the part of the long body received before the
  // cut must not stay on disk.
  EXPECT_EQ(Files().size(), 3u);
  EXPECT_EQ(Artifacts().size(), 3u);
}

// Neither equal bytes nor equal names are merged: each upload gets an id, a file and an entry of
// its own.
TEST_F(Packages, SameBytesTwiceAreTwoFiles) {
  const std::string bytes = Package(Sample(true));
  std::string a = Uploaded("same.zarn", bytes), b = Uploaded("same.zarn", bytes);
  EXPECT_NE(a, b);
  EXPECT_EQ(Files().size(), 2u);
  auto artifacts = Artifacts();
  EXPECT_EQ(artifacts.size(), 2u);
  EXPECT_EQ(artifacts.at(a).Name, "same.zarn");
  EXPECT_EQ(artifacts.at(b).Name, "same.zarn");
  EXPECT_EQ(s.Get("/api/v1/artifacts/" + b).body, bytes);
}

TEST_F(Packages, BodyCutShortLeavesNothing) {
  int fd = Connect(s.address);
  ASSERT_GE(fd, 0);
  // Promises 100000 bytes and sends 5000. Closing only the sending side afterwards tells the
  // server that no more will come, while the answer can still be read from the same socket.
  ASSERT_TRUE(SendAll(fd, "POST /api/v1/uploads?name=cut.zarn HTTP/1.1\r\nHost: " + s.host + "\r\nCookie: " +
                              s.Cookie() + "\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'c')));
  ::shutdown(fd, SHUT_WR);
  Response r = ParseResponse(ReadUntilClose(fd));
  ::close(fd);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, Problem("UPLOAD_INCOMPLETE", "文件上传中断或超过大小限制。"));
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(Artifacts().empty());
}

// The file and its registration must succeed together. When the state cannot be saved, the upload
// has to take back both the stored file and the entry in memory.
TEST_F(Packages, UnsavedRegistrationLeavesNoFile) {
  BrokenSaves broken(s.dir);
  Response r = Upload("a.zarn", "PK");
  broken.Mend();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Problem("STORE_FAILED", "保存上传文件失败。"));
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(Artifacts().empty());
}

TEST_F(Packages, Downloads) {
  std::string id = Uploaded("backup.zarn", "PK-bytes");
  Response plain = s.Get("/api/v1/artifacts/" + id);
  EXPECT_EQ(plain.header("content-disposition"), "attachment; filename=backup.zarn");
  std::string spaced = Uploaded("my backup.zarn", "PK");
  // A space cannot stand in a bare header token, so this name is quoted while "backup.zarn" is
  // not.
  EXPECT_EQ(s.Get("/api/v1/artifacts/" + spaced).header("content-disposition"),
            "attachment; filename=\"my backup.zarn\"");

  const std::string missing = Problem("ARTIFACT_MISSING", "找不到文件。");
  // One character short, a first character that is no hex digit, a well-formed id that no upload
  // returned, and an upper-case id with one digit too many.
  for (const std::string& bad : {id.substr(1), "g" + id.substr(1), std::string("0123456789abcdef0123456789abcdef"),
                                text::ToUpperASCII(id) + "0"}) {
    Response r = s.Get("/api/v1/artifacts/" + bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, missing) << bad;
    EXPECT_EQ(r.header("content-disposition"), "") << bad;
  }
  // The entry still exists here, so the code and status match those of an unknown id but the
  // message tells the two apart.
  ASSERT_EQ(::unlink((s.dir + "/files/" + id).c_str()), 0);
  Response gone = s.Get("/api/v1/artifacts/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, Problem("ARTIFACT_MISSING", "文件已过期或不可访问。"));
  // The id is one that GET can serve, so the 404 comes from the method alone.
  EXPECT_EQ(s.Request("POST", "/api/v1/artifacts/" + spaced).status, 404);
  EXPECT_EQ(s.Get("/api/v1/uploads").body, Problem("NOT_FOUND", "找不到此接口。"));
}

// ---- hostile packages -----------------------------------------------------------

// The offsets of the named entry's central directory record.
std::vector<size_t> CentralRecords(const std::string& bytes, const std::string& name) {
  std::vector<size_t> at;
  // Finds the signature that opens a central directory record, then steps over its four bytes to
  // look for the next.
  for (size_t p = 0; (p = bytes.find("PK\x01\x02", p)) != std::string::npos; p += 4) {
    // The fixed part of such a record is 46 bytes long and the name follows it. Only the given
    // length is compared, so a longer name with the same beginning would match too.
    if (bytes.compare(p + 46, name.size(), name) == 0) at.push_back(p);
  }
  return at;
}

TEST_F(Packages, HostilePackagesAreRefused) {
  // A data entry of 7 MiB that compresses to almost nothing, whose central directory
  // claims 40 bytes.
  domain::Snapshot bombed = Sample(true);
  (*(*bombed.Tables)[1].Rows)[0]["label"] = domain::WireValue::Text(std::string(7 << 20, 'x'));
  std::string bomb = Package(bombed);
  // Without this check a changed entry name would make the loop below do nothing, and the package
  // would go on unaltered.
  ASSERT_FALSE(CentralRecords(bomb, "data/2.ndjson").empty());
  for (size_t p : CentralRecords(bomb, "data/2.ndjson")) {
    const uint32_t claim = 40;
    // Offset 24 of the record holds the uncompressed size in four little-endian bytes; the copy
    // relies on a host with the same byte order.
    std::memcpy(bomb.data() + p + 24, &claim, 4);
  }

  // An extra entry whose name is a path, and a data entry changed under its digest.
  const std::string good = Package(Sample(true));
  // Unpacks the good package, lets the edit change the list of entries and writes a new archive
  // from it. The archive structure is thus rebuilt around the change, and the refusal concerns the
  // package's own rules.
  auto rebuilt = [&](const std::function<void(std::vector<std::pair<std::string, std::string>>&)>& edit) {
    transfer::zipReadAt at = [&good](uint64_t off, std::span<char> into) -> Result<size_t> {
      // A read at or past the end gives zero bytes, and one that crosses the end is shortened to
      // what is left.
      size_t n = off >= good.size() ? 0 : std::min(into.size(), size_t(good.size() - off));
      std::memcpy(into.data(), good.data() + off, n);
      return n;
    };
    auto reader = transfer::zipReader::Open(at, good.size());
    EXPECT_TRUE(reader);
    std::vector<std::pair<std::string, std::string>> entries;
    for (int64_t i = 0; i < reader->Count(); ++i)
      entries.emplace_back(reader->Entry(i).name, **reader->Read(i, 1 << 20));
    edit(entries);
    transfer::zipWriter w;
    EXPECT_TRUE(w.Open());
    for (auto& [name, content] : entries) EXPECT_TRUE(w.Add(name, content));
    return *w.Close();
  };
  std::string pathLike = rebuilt([](auto& es) { es.insert(es.begin(), {"../schema.json", "{}"}); });
  std::string lying = rebuilt([](auto& es) {
    for (auto& [name, content] : es) {
      // Moves the first line to the end, so "a\nb\n" becomes "b\na\n". The length and the set of
      // lines stay the same, which leaves the digest to reveal the change.
      if (name == "data/2.ndjson") content = content.substr(content.find('\n') + 1) + content.substr(0, content.find('\n') + 1);
    }
  });

  struct Case {
    std::string name, bytes, message;  // message ending in "…": a prefix
  } cases[] = {
      {"zip bomb", bomb, "版本包条目 data/2.ndjson …"},
      {"path-like entry", pathLike, "版本包含有无效条目"},
      {"lying digest", lying, "版本包文件 data/2.ndjson 的 SHA-256 校验失败"},
  };
  for (const auto& c : cases) {
    // The direct read supplies the exact message that the task must pass on unchanged.
    auto direct = transfer::ReadPackage(c.bytes);
    ASSERT_FALSE(direct) << c.name;
    std::string id = Uploaded(c.name + ".zarn", c.bytes);
    StoredTask t = Validate(id);
    EXPECT_EQ(t.Status, "failed") << c.name;
    EXPECT_EQ(t.Message, direct.error().message()) << c.name;
    if (c.message.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so cutting three leaves the prefix to compare.
      EXPECT_TRUE(t.Message.starts_with(c.message.substr(0, c.message.size() - 3))) << c.name << ": " << t.Message;
    } else {
      EXPECT_EQ(t.Message, c.message) << c.name;
    }
  }
  // The uploads stay registered; no snapshot was made.
  EXPECT_EQ(Files().size(), std::size(cases));
  EXPECT_TRUE(Snapshots().empty());
}

// ---- deadlines ----------------------------------------------------------------

class PackageDeadlines : public Packages {
 protected:
  // An upload that sends nothing for 300 ms runs into the first deadline; one that keeps sending
  // more often than that is ended by the second, at 1500 ms for the whole transfer.
  PackageDeadlines()
      : Packages([](Options& o) {
          o.Transfer.slide = 300ms;
          o.Transfer.whole = 1500ms;
        }) {}
};

TEST_F(PackageDeadlines, StalledAndSlowUploadsFail) {
  // One that stops sending, and one that keeps sending a little too slowly to finish.
  for (bool trickle : {false, true}) {
    int fd = Connect(s.address);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "POST /api/v1/uploads?name=slow.zarn HTTP/1.1\r\nHost: " + s.host + "\r\nCookie: " +
                                s.Cookie() + "\r\nContent-Length: 1000\r\n\r\nPK"));
    auto began = std::chrono::steady_clock::now();
    if (trickle) {
      // A byte each 150 ms stays within the 300 ms deadline. At most 20 bytes join the first two,
      // far from the declared 1000, so only the deadline for the whole transfer can end it.
      for (int i = 0; i < 20 && std::chrono::steady_clock::now() - began < 2500ms; ++i) {
        std::this_thread::sleep_for(150ms);
        // The server may already have answered and closed, so a failed send ends the loop and is
        // no test failure.
        if (!SendAll(fd, "x")) break;
      }
    }
    Response r = ParseResponse(ReadUntilClose(fd, 10s));
    ::close(fd);
    EXPECT_EQ(r.status, 413) << trickle;
    EXPECT_EQ(r.body, Problem("UPLOAD_INCOMPLETE", "文件上传中断或超过大小限制。")) << trickle;
    // The bound is well above both deadlines, to allow for a slow machine, but still shows that
    // the server did not wait for the missing bytes.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  }
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(Artifacts().empty());
}

TEST_F(PackageDeadlines, StalledDownloadIsCutOff) {
  // 16 MiB is meant to be more than the socket buffers take, so the server's writes stall while
  // the client reads nothing.
  std::string big(16 << 20, 'd');
  std::string id = Uploaded("big.zarn", big);
  int fd = Connect(s.address, 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /api/v1/artifacts/" + id + " HTTP/1.1\r\nHost: " + s.host + "\r\nCookie: " +
                              s.Cookie() + "\r\nConnection: close\r\n\r\n"));
  std::this_thread::sleep_for(1500ms);  // reads nothing while the server writes
  std::string got = ReadUntilClose(fd, 10s);
  ::close(fd);
  // The status line left before the stall, so the cut shows only as a short body. Even with the
  // headers counted, the bytes received are fewer than the file has.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200"));
  EXPECT_LT(got.size(), big.size());
}

}  // namespace
}  // namespace zarn::workbench::testing
