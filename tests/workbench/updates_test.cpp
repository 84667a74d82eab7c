/*
 * Drives the update endpoints of a running service against a loopback HTTPS server that plays the
 * release channel. Manifest, Envelope and Publish build a signed release, which the service then
 * meets through an online check, a download task or a multipart offline import. An accepted import
 * or download task leaves a staged entry whose ID the download and install routes take. The
 * folder, certificate authority and server are shared by the suite, while the signing key and the
 * service belong to a test. Several tests set the accepted update sequence or an expiry directly,
 * under the matching mutex, to reach a state without waiting for it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "update/update_support.h"
#include "workbench/harness.h"

namespace zarn::workbench::testing {
namespace {

using namespace std::chrono_literals;
using update::testing::Ed25519Key;
using update::testing::LoopbackServer;
using update::testing::TempFolder;
using update::testing::TestCA;

// Serves as both the path in the service's manifest URL and the route key on the loopback server,
// so the two must stay the same.
constexpr const char* kStable = "/zarn2/channels/stable.json";
// The manifest's artifact is built from these 22 bytes. Bytes 8 to 12 spell "bytes", which the
// range request relies on.
constexpr const char* kContent = "release bytes of 1.0.6";
// Must not occur inside any part's content, because Form does not look for a clash.
constexpr const char* kBoundary = "zarnFormBoundary7MA4YWxk";

// Builds the exact error body, trailing newline included. The texts are not escaped, so they must
// contain no quotes or backslashes.
std::string Problem(const std::string& code, const std::string& message, bool retryable = false) {
  return std::string("{\"code\":\"") + code + "\",\"message\":\"" + message + "\",\"retryable\":" +
         (retryable ? "true" : "false") + "}\n";
}

// Returns a string field unquoted and any other value as JSON, so a null reads "null" while a
// missing key reads "<absent>". A body that is not an object gives an empty string.
std::string Field(const std::string& body, const std::string& key) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return {};
  const json::Value* f = v->Find(key);
  if (!f) return "<absent>";
  if (f->is_string()) return std::string(f->as_string());
  return json::Write(*f);
}

// name, file name, content
using FormPart = std::tuple<std::string, std::string, std::string>;

// Writes each part as delimiter, headers, blank line and content, then the closing delimiter. An
// empty list therefore gives a well-ended form without parts, and an empty file name leaves the
// filename attribute out.
std::string Form(const std::vector<FormPart>& parts) {
  std::string out;
  for (const auto& [name, file, content] : parts) {
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!file.empty()) out += "; filename=\"" + file + "\"";
    out += "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  }
  return out + "--" + kBoundary + "--\r\n";
}

// The loopback server outlives each test, so its routes and recorded requests carry over. A test
// publishes what it needs and drains old requests before counting new ones.
class Updates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    update::testing::NoProxies();
    // The folder comes first because the authority and the server are both built on it, and the
    // server also needs the authority.
    dir_ = new TempFolder;
    ca_ = new TestCA(*dir_);
    tls_ = new LoopbackServer(*dir_, ca_);
  }
  static void TearDownTestSuite() {
    // Freed in reverse order of creation, since the server was given the other two.
    delete tls_;
    delete ca_;
    delete dir_;
  }

  // An empty key means the fixture's own public key, so a test that wants an unusable key has to
  // pass some other text. Being online differs only in having a manifest URL.
  std::unique_ptr<Service> Start(bool online, std::string key = {}) {
    if (key.empty()) key = text::HexEncode(key_.Public());
    auto s = std::make_unique<Service>([&](Options& o) {
      o.UpdatePublicKey = key;
      if (online) o.ManifestURL = tls_->Origin("https") + kStable;
      o.Args = {"--window", "x"};
    });
    // Gives the client the suite's CA file so that it can accept the loopback server's
    // certificate. This has to happen before the first request that fetches anything.
    s->impl().updateClient = update::Client{ca_->caFile};
    return s;
  }

  // Built for the platform the test runs on, so the platform check passes. The defaults are newer
  // than what a fresh service holds: version 1.0.6 against 1.0.5, and sequence 7 against 0.
  update::Manifest Manifest(const std::string& version = "1.0.6", uint64_t sequence = 7) const {
    update::Manifest m = update::testing::MakeManifest(timeutil::Now(), version, std::string(update::ReleaseOS()),
                                                       std::string(update::ReleaseArch()), kContent);
    // Set before Envelope encodes and signs the manifest, so the signature covers the changed
    // sequence.
    m.Sequence = sequence;
    return m;
  }
  // Signs with the key whose public half Start configures by default.
  std::string Envelope(const update::Manifest& m) const {
    return update::testing::SignedEnvelope(key_, json::Encode(m));
  }
  // Taken from a built manifest, so the tests do not repeat how the artifact is named.
  std::string Filename() const { return Manifest().Artifacts[0].Filename; }

  // Serves the manifest and its release file.
  void Publish(const update::Manifest& m, std::string_view content = kContent) const {
    // The manifest describes kContent whatever is passed as content. Other bytes therefore publish
    // a correctly signed release whose file fails verification.
    tls_->PutFile("m.json", Envelope(m));
    tls_->PutFile("artifact.bin", content);
    // New routes replace the earlier ones; the "no manifest" case depends on this when it sets an
    // empty map.
    tls_->SetRoutes(std::string("{\"") + kStable + "\": {\"file\": \"m.json\"}, \"/" + m.Artifacts[0].Path +
                    "\": {\"file\": \"artifact.bin\"}}");
  }

  static Response Import(Service& s, const std::string& body) {
    return s.Request("POST", "/api/v1/updates/offline", body,
                     {std::string("Content-Type: multipart/form-data; boundary=") + kBoundary});
  }
  // Puts the manifest part first, since the import refuses the reverse order. It uses EXPECT
  // because gtest's fatal assertions need a function returning void, so after a failure the caller
  // goes on with an unusable ID.
  std::string ImportOK(Service& s) {
    Response r = Import(s, Form({{"manifest", "m.json", Envelope(Manifest())}, {"artifact", Filename(), kContent}}));
    EXPECT_EQ(r.status, 201) << r.body;
    return Field(r.body, "stageId");
  }

  // Owned by the suite hooks: set in SetUpTestSuite, deleted in TearDownTestSuite, and valid only
  // in between.
  static inline TempFolder* dir_ = nullptr;
  static inline TestCA* ca_ = nullptr;
  static inline LoopbackServer* tls_ = nullptr;
  // Not static: gtest makes a new fixture object for each test, so the key is not shared between
  // tests.
  Ed25519Key key_;
};

// An unusable key closes every update route but the status, and the refusal comes before routing
// and before any network access.
TEST_F(Updates, WithoutAUsableKeyOnlyTheStatusAnswers) {
  const std::string id(32, 'a');
  // The keys fail in different ways: not hex at all, valid hex but only two bytes, and 64
  // characters with a bad digit in the last pair. The empty entry becomes "-", because Start would
  // replace an empty key with a good one.
  for (std::string key : std::vector<std::string>{"", "zz", "abcd", std::string(62, 'a') + "z0"}) {
    auto s = Start(true, key.empty() ? "-" : key);
    // Although a manifest URL is set, online reads false: without a key the status does not count
    // as online.
    const std::string status =
        "{\"canInstall\":true,\"configured\":false,\"currentVersion\":\"1.0.5\",\"online\":false,"
        "\"serverMaintenance\":false}\n";
    EXPECT_EQ(s->Get("/api/v1/updates").body, status);
    EXPECT_EQ(s->Get("/api/v1/updates?check=1").body, status);
    const std::string refused = Problem("UPDATE_NOT_CONFIGURED", "当前构建未配置发行公钥。");
    // Real routes and unknown ones get the same 409, which shows that the key is checked before
    // the path is matched.
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/v1/updates/offline"},
             {"GET", "/api/v1/updates/download/" + id},
             {"POST", "/api/v1/updates/install/" + id},
             {"POST", "/api/v1/updates"},
             {"GET", "/api/v1/updates/other"}}) {
      Response r = s->Request(method, path);
      EXPECT_EQ(r.status, 409) << method << " " << path;
      EXPECT_EQ(r.body, refused) << method << " " << path;
    }
  }
  // Even the request with check=1 must not have reached the channel.
  EXPECT_TRUE(tls_->TakeRequests().empty());
  // What follows 64 valid digits is ignored.
  auto s = Start(false, text::HexEncode(key_.Public()) + "zz");
  // With a key but no manifest URL the service is configured yet offline, the state in which
  // offline import works.
  EXPECT_EQ(Field(s->Get("/api/v1/updates").body, "configured"), "true");
  EXPECT_EQ(Field(s->Get("/api/v1/updates").body, "online"), "false");
}

// Walks the accepted sequence through three checks: 7 is accepted, version 1.0.5 at sequence 8
// changes nothing, and with 9 on record the manifest at 7 is refused.
TEST_F(Updates, StatusAndCheck) {
  auto s = Start(true);
  Publish(Manifest());
  // Drops requests recorded earlier, so that the emptiness check below counts only the plain
  // status calls.
  tls_->TakeRequests();
  const std::string plain =
      "{\"canInstall\":true,\"configured\":true,\"currentVersion\":\"1.0.5\",\"online\":true,"
      "\"serverMaintenance\":false}\n";
  // Only the exact value 1 starts a check, and the first value wins: "?check=2&check=1" is read as
  // 2 and fetches nothing.
  for (std::string q : {"", "?check=true", "?check=0", "?check=2&check=1"}) {
    Response r = s->Get("/api/v1/updates" + q);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, plain) << q;
  }
  EXPECT_TRUE(tls_->TakeRequests().empty());

  Response r = s->Get("/api/v1/updates?check=1");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v);
  const json::Value* a = v->Find("available");
  ASSERT_TRUE(a && a->is_object()) << r.body;
  EXPECT_EQ(a->Find("version")->as_string(), "1.0.6");
  EXPECT_EQ(json::Write(*a->Find("sequence")), "7");
  EXPECT_EQ(a->Find("artifact")->Find("filename")->as_string(), Filename());
  EXPECT_EQ(a->Find("artifact")->Find("sha256")->as_string(), crypto::SHA256Hex(kContent));
  {
    // The block releases the mutex before the next request, whose handler works on the same store.
    std::lock_guard lock(s->store().mu);
    EXPECT_EQ(s->store().state.UpdateSequence, 7u);
  }
  // The sequence is written to disk as part of the check, not just held in memory.
  EXPECT_NE(ReadFile(s->dir + "/workspace.json").find("\"updateSequence\":7"), std::string::npos);

  // Not newer: null, and the sequence stays.
  Publish(Manifest("1.0.5", 8));
  r = s->Get("/api/v1/updates?check=1");
  EXPECT_EQ(r.status, 200);
  // Field tells null from a missing key, so this also proves that "available" is present.
  EXPECT_EQ(Field(r.body, "available"), "null");
  {
    std::lock_guard lock(s->store().mu);
    // Sequence 8 is not recorded, because its version equals the running 1.0.5 and the release was
    // not accepted.
    EXPECT_EQ(s->store().state.UpdateSequence, 7u);
  }

  // A replayed older manifest fails the check.
  {
    std::lock_guard lock(s->store().mu);
    // Puts the record ahead of the published release: 7 is below 9, so the check fails although
    // signature and version are good.
    s->store().state.UpdateSequence = 9;
  }
  Publish(Manifest());
  r = s->Get("/api/v1/updates?check=1");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, Problem("UPDATE_CHECK_FAILED", "检查更新失败。请检查网络或使用离线发行文件。"));
}

// The cases run roughly in the order of the import's own steps: form, manifest, signature and
// version, file part, content. Each must be refused without leaving a trace.
TEST_F(Updates, OfflineImportRefusals) {
  auto s = Start(false);
  const std::string env = Envelope(Manifest());
  update::Manifest validation = Manifest();
  // Properly signed and newer, so only the channel can cause the refusal.
  validation.Channel = "validation";
  // As long as the real content, so the size matches and only the hash can give it away. The "too
  // short" case covers the size.
  const std::string wrongContent(std::string(kContent).size(), 'x');
  struct Case {
    std::string name, contentType, body, code, message;
  };
  const std::string form = std::string("multipart/form-data; boundary=") + kBoundary;
  // The swapped parts show that the manifest must come first, even when both parts are valid. The
  // oversized manifest is 262145 bytes, one more than 256 KiB. The renamed file and the misnamed
  // part carry the right bytes, so only their names are at fault.
  const std::vector<Case> cases = {
      {"not a form", "application/json", "{}", "UPDATE_FORMAT", "请选择签名清单和对应发行文件。"},
      {"no boundary", "multipart/form-data", Form({}), "UPDATE_FORMAT", "请选择签名清单和对应发行文件。"},
      {"no parts", form, Form({}), "UPDATE_FORMAT", "找不到已签名的更新清单。"},
      {"parts swapped", form, Form({{"artifact", Filename(), kContent}, {"manifest", "m.json", env}}),
       "UPDATE_FORMAT", "找不到已签名的更新清单。"},
      {"manifest too large", form, Form({{"manifest", "m.json", std::string(262145, ' ')}}), "UPDATE_FORMAT",
       "更新清单无法读取或超出大小限制。"},
      {"unsigned", form, Form({{"manifest", "m.json", update::testing::Envelope(json::Encode(Manifest()), "x")}}),
       "UPDATE_UNTRUSTED", "无法验证清单签名、发行序号或平台，或者该版本不高于当前版本。"},
      {"validation channel", form, Form({{"manifest", "m.json", Envelope(validation)}}), "UPDATE_UNTRUSTED",
       "无法验证清单签名、发行序号或平台，或者该版本不高于当前版本。"},
      {"not newer", form, Form({{"manifest", "m.json", Envelope(Manifest("1.0.5"))}}), "UPDATE_UNTRUSTED",
       "无法验证清单签名、发行序号或平台，或者该版本不高于当前版本。"},
      {"no file part", form, Form({{"manifest", "m.json", env}}), "UPDATE_FORMAT",
       "请选择清单中适用于当前平台的完整发行文件。"},
      {"file saved under another name", form,
       Form({{"manifest", "m.json", env}, {"artifact", "zarn (1).exe", kContent}}), "UPDATE_FORMAT",
       "请选择清单中适用于当前平台的完整发行文件。"},
      {"file part misnamed", form, Form({{"manifest", "m.json", env}, {"file", Filename(), kContent}}),
       "UPDATE_FORMAT", "请选择清单中适用于当前平台的完整发行文件。"},
      {"wrong bytes", form, Form({{"manifest", "m.json", env}, {"artifact", Filename(), wrongContent}}),
       "UPDATE_UNTRUSTED", "离线更新文件的大小或 SHA-256 与清单不符。"},
      {"too short", form, Form({{"manifest", "m.json", env}, {"artifact", Filename(), "release"}}),
       "UPDATE_UNTRUSTED", "离线更新文件的大小或 SHA-256 与清单不符。"},
  };
  for (const auto& c : cases) {
    Response r = s->Request("POST", "/api/v1/updates/offline", c.body, {"Content-Type: " + c.contentType});
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, Problem(c.code, c.message)) << c.name;
  }
  // Several cases carry a valid signed manifest and fail only on the file. Those too must neither
  // stage an entry nor advance the sequence.
  std::lock_guard lock(s->inside().mu());
  EXPECT_TRUE(s->inside().stagedUpdates().empty());
  EXPECT_EQ(s->store().state.UpdateSequence, 0u);
}

// Takes one staged entry through its life: served, gone from disk, outdated, expired and swept.
// Each step undoes its change before the next one, so a refusal has a single cause.
TEST_F(Updates, ImportedFileIsServedUntilItExpires) {
  auto s = Start(false);
  // Some clients send a path; only its last element counts.
  Response r = Import(*s, Form({{"manifest", "m.json", Envelope(Manifest())},
                                {"artifact", "Downloads/zarn/" + Filename(), kContent}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = Field(r.body, "stageId");
  EXPECT_TRUE(isID(id));
  EXPECT_EQ(r.body, "{\"canInstall\":true,\"filename\":\"" + Filename() + "\",\"stageId\":\"" + id +
                        "\",\"version\":\"1.0.6\"}\n");
  {
    std::lock_guard lock(s->store().mu);
    // An offline import records the sequence just as an online check does.
    EXPECT_EQ(s->store().state.UpdateSequence, 7u);
  }

  Response d = s->Get("/api/v1/updates/download/" + id);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, kContent);
  EXPECT_EQ(d.header("content-type"), "application/octet-stream");
  EXPECT_EQ(d.header("content-disposition"), "attachment; filename=" + Filename());
  EXPECT_FALSE(d.header("last-modified").empty());

  // Both ends of the range are inclusive: "release " fills bytes 0 to 7, so 8-12 yields the five
  // letters of "bytes".
  Response part = s->Request("GET", "/api/v1/updates/download/" + id, "", {"Range: bytes=8-12"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "bytes");
  EXPECT_EQ(part.header("content-range"), "bytes 8-12/" + std::to_string(std::string(kContent).size()));
  // Starts past the 22 bytes of the file, so no part of the range can be served.
  Response beyond = s->Request("GET", "/api/v1/updates/download/" + id, "", {"Range: bytes=900-"});
  EXPECT_EQ(beyond.status, 416);
  // Sends back the very time the download reported, which counts as not modified.
  Response same =
      s->Request("GET", "/api/v1/updates/download/" + id, "", {"If-Modified-Since: " + d.header("last-modified")});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
  // HEAD answers as GET would, without the body.
  Response head = s->Request("HEAD", "/api/v1/updates/download/" + id);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(std::string(kContent).size()));
  EXPECT_EQ(head.header("content-disposition"), "attachment; filename=" + Filename());
  // The raw answer ends with the blank line after the headers, although Content-Length announces
  // 22 bytes.
  EXPECT_TRUE(head.raw.ends_with("\r\n\r\n")) << head.raw;
  // Several ranges: the whole file, which every client must accept for a range request.
  Response several = s->Request("GET", "/api/v1/updates/download/" + id, "", {"Range: bytes=0-1,8-12"});
  EXPECT_EQ(several.status, 200);
  EXPECT_EQ(several.body, kContent);
  EXPECT_TRUE(several.header("content-range").empty());

  // Both answers are 404 and only the body tells them apart: "missing" is for a well-formed ID
  // without a usable entry, "notFound" for a path or method that fits no route.
  const std::string missing = Problem("UPDATE_MISSING", "已校验的更新文件不可用，请重新获取。");
  const std::string notFound = Problem("NOT_FOUND", "找不到更新接口。");
  struct Case {
    std::string method, path, body;
  };
  // A POST to the download path gives notFound for the staged ID but missing for an unknown one,
  // so the entry is looked up before the method is judged. The ID cut to 31 characters is not an
  // ID at all.
  for (const auto& c : std::vector<Case>{
           {"POST", "/api/v1/updates/download/" + id, notFound},
           {"GET", "/api/v1/updates/install/" + id, notFound},
           {"GET", "/api/v1/updates/other/" + id, notFound},
           {"GET", "/api/v1/updates/download/" + id.substr(1), notFound},
           {"GET", "/api/v1/updates/download/" + id + "/x", notFound},
           {"GET", "/api/v1/updates/offline", notFound},
           {"GET", "/api/v1/updates/download/" + std::string(32, '0'), missing},
           {"POST", "/api/v1/updates/download/" + std::string(32, '0'), missing},
       }) {
    Response got = s->Request(c.method, c.path);
    EXPECT_EQ(got.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.path;
  }

  // The staged file gone from disk: the plain not-found answer.
  std::string path;
  {
    std::lock_guard lock(s->inside().mu());
    path = s->inside().stagedUpdates().at(id).Path;
  }
  // The file lies in a folder of its own below "update", which is why sweeping the entry can
  // remove the whole folder later.
  EXPECT_EQ(std::filesystem::path(path).parent_path().parent_path(),
            std::filesystem::absolute(s->dir + "/update").lexically_normal());
  // Kept so that the file can be put back; the steps below need the entry intact.
  const std::string saved = ReadFile(path);
  std::filesystem::remove(path);
  Response gone = s->Get("/api/v1/updates/download/" + id);
  EXPECT_EQ(gone.status, 404);
  // The entry itself is still valid, so the answer comes from serving the file and not from the
  // entry lookup.
  EXPECT_EQ(gone.body, "404 page not found\n");
  WriteFile(path, saved);

  // A newer accepted sequence makes the entry outdated.
  {
    std::lock_guard lock(s->store().mu);
    s->store().state.UpdateSequence = 8;
  }
  // The entry's sequence 7 is now below the accepted 8, and it is refused like an unknown ID.
  EXPECT_EQ(s->Get("/api/v1/updates/download/" + id).body, missing);
  {
    std::lock_guard lock(s->store().mu);
    // Back to 7, so that only the expiry can explain the next refusals.
    s->store().state.UpdateSequence = 7;
  }

  // Expired: refused, and swept with its folder by the next registration.
  {
    std::lock_guard lock(s->inside().mu());
    // Moves the expiry one second into the past instead of waiting for it.
    s->inside().stagedUpdates().at(id).Expires = std::chrono::system_clock::now() - 1s;
  }
  EXPECT_EQ(s->Get("/api/v1/updates/download/" + id).body, missing);
  EXPECT_EQ(s->Post("/api/v1/updates/install/" + id, "").body, missing);
  // A refusal does not delete anything; the file stays until another entry is registered.
  EXPECT_TRUE(Exists(path));
  const std::string next = ImportOK(*s);
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(std::filesystem::path(path).parent_path().string()));
  std::lock_guard lock(s->inside().mu());
  EXPECT_EQ(s->inside().stagedUpdates().size(), 1u);
  EXPECT_EQ(s->inside().stagedUpdates().count(next), 1u);
}

// Replaces the function that launches the helper, so no real update starts. The install is first
// blocked by unfinished tasks, then fails to start, then succeeds.
TEST_F(Updates, Install) {
  auto s = Start(false);
  // The hook runs while a request is handled, so the counter and the switch are atomic. The args
  // and the path are read only after the response has arrived.
  std::atomic<int> calls = 0;
  std::atomic<bool> fail = true;
  std::vector<std::string> args;
  std::string stagedPath;
  s->impl().startUpdate = [&](const update::Available& release, const std::string& path,
                              const std::vector<std::string>& a) -> Status {
    ++calls;
    args = a;
    stagedPath = path;
    EXPECT_EQ(release.Version, "1.0.6");
    if (fail) return Fail(Error("helper did not answer"));
    return Ok();
  };
  const std::string id = ImportOK(*s);
  const std::string install = "/api/v1/updates/install/" + id;

  const std::string busy = Problem("TASK_RUNNING", "请在所有任务结束并核验完成后安装更新。");
  // A task awaiting verification blocks the install as much as a queued or running one.
  for (std::string status : {"queued", "running", "stop_requested", "verification_required"}) {
    {
      std::lock_guard lock(s->store().mu);
      StoredTask t;
      t.ID = std::string(32, 'b');
      t.Kind = "compare_data";
      t.Status = status;
      t.Owner = "local";
      // The ID is the same on each pass, so one task is overwritten and is the only entry when its
      // status is changed below.
      s->store().state.Tasks[t.ID] = t;
    }
    Response r = s->Post(install, "");
    EXPECT_EQ(r.status, 409) << status;
    EXPECT_EQ(r.body, busy) << status;
    std::lock_guard lock(s->store().mu);
    // A refused install must not leave maintenance on, or new tasks would be turned away for no
    // reason.
    EXPECT_FALSE(s->store().maintenance);
  }
  EXPECT_EQ(calls, 0);
  {
    std::lock_guard lock(s->store().mu);
    s->store().state.Tasks.begin()->second.Status = "succeeded";
  }

  Response r = s->Post(install, "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Problem("UPDATE_START_FAILED", "更新助手启动失败，当前版本继续运行。"));
  EXPECT_EQ(calls, 1);
  // After a failed start the server stays open and maintenance is off again, so the same staged
  // entry can be tried once more.
  EXPECT_FALSE(s->server->Closed()->IsClosed());
  {
    std::lock_guard lock(s->store().mu);
    EXPECT_FALSE(s->store().maintenance);
  }

  fail = false;
  r = s->Post(install, "");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "{\"restarting\":true}\n");
  // These are the arguments Start put into the options, passed on to the helper.
  EXPECT_EQ(args, (std::vector<std::string>{"--window", "x"}));
  {
    std::lock_guard lock(s->inside().mu());
    EXPECT_EQ(stagedPath, s->inside().stagedUpdates().at(id).Path);
  }
  // The close signal is already given, yet requests are still answered: a late task gets a
  // retryable 503, and a second install gets a 409 without launching the helper again.
  EXPECT_TRUE(s->server->Closed()->IsClosed());
  Response submit = s->Post("/api/v1/tasks", TaskBodyJSON("download_update", "request-after-install"));
  EXPECT_EQ(submit.status, 503);
  EXPECT_EQ(Field(submit.body, "code"), "MAINTENANCE");
  EXPECT_EQ(Field(submit.body, "retryable"), "true");
  r = s->Post(install, "");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, Problem("MAINTENANCE", "已有更新正在处理，请重新检查更新。"));
  EXPECT_EQ(calls, 2);
}

// Runs the online download as a task: one success, three failures, then tasks stopped or overtaken
// while a slowed server holds them.
TEST_F(Updates, DownloadTask) {
  auto s = Start(true);
  // Waits for any final status and returns the task, so the caller must check whether it
  // succeeded.
  auto run = [&](const std::string& request) {
    Response r = s->Post("/api/v1/tasks", TaskBodyJSON("download_update", request));
    EXPECT_EQ(r.status, 202) << r.body;
    std::string id = Field(r.body, "id");
    EXPECT_TRUE(Eventually([&] { return terminal(TaskOf(*s, id).Status); }, 20s));
    return TaskOf(*s, id);
  };

  Publish(Manifest());
  StoredTask t = run("download-request-1");
  ASSERT_EQ(t.Status, "succeeded") << t.Message;
  EXPECT_EQ(t.Phase, "已完成");
  // The two steps are the manifest check and the file download; the slow cases below see one
  // completed during the download.
  EXPECT_EQ(t.Completed, 2);
  EXPECT_EQ(t.Total, 2);
  const std::string stage = Field(t.Result.text, "stageId");
  // The same fields as the answer to an offline import, but without the trailing newline.
  EXPECT_EQ(t.Result.text, "{\"canInstall\":true,\"filename\":\"" + Filename() + "\",\"stageId\":\"" + stage +
                               "\",\"version\":\"1.0.6\"}");
  EXPECT_EQ(s->Get("/api/v1/updates/download/" + stage).body, kContent);

  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string message;
  };
  // Run in order on one service whose accepted sequence is 7 after the success. Sequence 8 keeps
  // the later manifests from failing as replays, so the version or the file decides.
  const std::vector<Case> cases = {
      {"no manifest", [&] { tls_->SetRoutes("{}"); }, "无法验证更新清单，请检查网络。"},
      {"not newer", [&] { Publish(Manifest("1.0.5", 8)); }, "当前版本已是最新。"},
      {"wrong file", [&] { Publish(Manifest("1.0.6", 8), "other bytes"); }, "更新文件下载或 SHA-256 校验失败。"},
  };
  int n = 2;
  for (const auto& c : cases) {
    c.prepare();
    StoredTask f = run("download-request-" + std::to_string(n++));
    EXPECT_EQ(f.Status, "failed") << c.name;
    EXPECT_EQ(f.Message, c.message) << c.name;
  }

  // Stopped while it checks: failed with the check's message, not cancelled.
  Publish(Manifest("1.0.6", 8));
  // Holds the manifest back, so that the stop arrives while the check is still waiting for it.
  tls_->SetRoutes(std::string("{\"") + kStable + "\": {\"file\": \"m.json\", \"delay\": 4}}");
  Response r = s->Post("/api/v1/tasks", TaskBodyJSON("download_update", "download-request-stop"));
  ASSERT_EQ(r.status, 202);
  std::string id = Field(r.body, "id");
  ASSERT_TRUE(Eventually([&] { return TaskOf(*s, id).Status == "running"; }));
  // The status may read "running" before the fetch has begun; the pause gives the task time to get
  // there.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s->Post("/api/v1/tasks/" + id + "/stop", "").status, 200);
  ASSERT_TRUE(Eventually([&] { return terminal(TaskOf(*s, id).Status); }, 3s));
  EXPECT_EQ(TaskOf(*s, id).Status, "failed");
  EXPECT_EQ(TaskOf(*s, id).Message, "无法验证更新清单，请检查网络。");

  // A slow release file: stopped while it downloads, and outrun by a newer accepted sequence.
  const update::Manifest m = Manifest("1.0.6", 8);
  Publish(m);
  // Slows only the release file. The manifest comes at once, so the task passes the check and
  // waits in the download.
  tls_->SetRoutes(std::string("{\"") + kStable + "\": {\"file\": \"m.json\"}, \"/" + m.Artifacts[0].Path +
                  "\": {\"file\": \"artifact.bin\", \"delay\": 2}}");
  // Stopping must come first: the second pass leaves 9 as the accepted sequence, and a manifest at
  // 8 would then fail in the check already.
  for (bool stop : {true, false}) {
    r = s->Post("/api/v1/tasks", TaskBodyJSON("download_update", stop ? "download-slow-stop" : "download-slow-outrun"));
    ASSERT_EQ(r.status, 202);
    id = Field(r.body, "id");
    ASSERT_TRUE(Eventually([&] { return TaskOf(*s, id).Phase == "下载并校验更新文件"; }));
    EXPECT_EQ(TaskOf(*s, id).Current, m.Artifacts[0].Filename);
    EXPECT_EQ(TaskOf(*s, id).Completed, 1);
    if (stop) {
      EXPECT_EQ(s->Post("/api/v1/tasks/" + id + "/stop", "").status, 200);
    } else {
      std::lock_guard lock(s->store().mu);
      // Acts as a newer release accepted during the download. The task's own sequence 8 is
      // outdated when its file arrives, so it must not be staged.
      s->store().state.UpdateSequence = 9;
    }
    ASSERT_TRUE(Eventually([&] { return terminal(TaskOf(*s, id).Status); }, 10s));
    EXPECT_EQ(TaskOf(*s, id).Status, "failed");
    EXPECT_EQ(TaskOf(*s, id).Message,
              stop ? "更新文件下载或 SHA-256 校验失败。" : "已有更新的发行清单通过校验，请重新检查更新。");
  }
  std::lock_guard lock(s->store().mu);
  // The overtaken task must not have written its 8 over the 9.
  EXPECT_EQ(s->store().state.UpdateSequence, 9u);
}

}  // namespace
}  // namespace zarn::workbench::testing
