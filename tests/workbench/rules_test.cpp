// The rule-set routes through the real service, with the real built-in catalog.

#include <gtest/gtest.h>

#include "base/json.h"
#include "transfer/rules/rules_catalog.h"
#include "workbench/harness.h"

namespace zarn::workbench::testing {
namespace {

// Exercises saving, removing, trying out and inspecting rule sets over HTTP, and compares answers
// with exact bodies, mostly built by this helper from unescaped text. Changes rest on a version
// check: a client sends the rule set it last saw as previousRule, and the service refuses the save
// when that is no longer the stored one. Tests therefore save a set, fetch its stored form from
// the workspace, and send that text back with the next change. Listings through the service and
// the decoded workspace file show whether memory and disk both followed.
std::string Problem(const std::string& code, const std::string& message) {
  return "{\"code\":\"" + code + "\",\"message\":\"" + message + "\",\"retryable\":false}\n";
}

// Saving and removing give this same answer.
constexpr const char* kSaved = "{\"saved\":true}\n";

// A user rule set with one clean mapping; `extra` is spliced into its members.
std::string RuleJSON(const std::string& id, const std::string& name, const std::string& extra = "",
                     const std::string& source = "OceanBase", const std::string& target = "KingbaseES") {
  // The arguments are spliced in as raw JSON text, so an escape such as \\t in a C++ literal
  // reaches the parser as a JSON escape. A non-empty `extra` must begin with a comma, because it
  // follows the mappings array directly.
  return "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"sourceEngine\":\"" + source + "\",\"targetEngine\":\"" +
         target + "\",\"builtIn\":false,\"mode\":\"MySQL\",\"mappings\":[{\"id\":\"m1\",\"sourceType\":\"tinyint\"," +
         "\"targetType\":\"smallint\"}]" + extra + "}";
}

// The body of a save: the rule set's members and, when given, the previous version.
std::string Save(const std::string& rule, const std::string& previous = "") {
  if (previous.empty()) return rule;
  // Drops the closing brace, adds the member and closes the object again, so {"id":"u1"} becomes
  // {"id":"u1","previousRule":...}. The rule must end in its brace, with no newline after it.
  return rule.substr(0, rule.size() - 1) + ",\"previousRule\":" + previous + "}";
}

// Stored shows what the service lists and OnDisk what the workspace file holds; a change counts as
// done only when both agree.
class Rules : public ::testing::Test {
 protected:
  Rules() : s([](Options& o) { o.BuiltInRules = transfer::BuiltInRuleSets; }) {}
  // The stored rule set as GET workspace lists it.
  std::string Stored(const std::string& id) {
    auto v = json::Parse(s.Get("/api/v1/workspace").body);
    for (const auto& set : v->Find("ruleSets")->as_array()) {
      // The set is written back as JSON text, which serves both as previousRule in a later save
      // and for comparing versions as strings. An id that is not listed gives an empty string.
      if (set.Find("id")->as_string() == id) return json::Write(set);
    }
    return {};
  }
  std::map<std::string, domain::RuleSet> OnDisk() {
    // Decodes the file afresh, without the service's memory, so an entry found here really was
    // written.
    DiskState state;
    EXPECT_TRUE(decodeState(ReadFile(s.dir + "/workspace.json"), state));
    return state.Rules;
  }
  Service s;
};

// Takes one rule set through creation, two saves under a new name and removal. `first` and
// `second` hold its successive stored versions, and the refusals in between depend on which of
// them is current at that point.
TEST_F(Rules, SaveChangeAndRemove) {
  ASSERT_EQ(s.Post("/api/v1/rules", RuleJSON("u1", "mine", ",\"commonTypePolicies\":[{}]")).body, kSaved);
  std::string first = Stored("u1");
  ASSERT_FALSE(first.empty());
  // The extra member sent with the save is accepted but does not become part of the stored set.
  EXPECT_EQ(first.find("commonTypePolicies"), std::string::npos);
  EXPECT_EQ(OnDisk().count("u1"), 1u);

  // One answer covers a missing previous version, an outdated one, and one given for a set that
  // does not exist or was removed.
  const std::string stale = Problem("RULE_STALE", "规则集已更新或删除，请重新打开。");
  // An existing id without its previous version, and a new id with one.
  EXPECT_EQ(s.Post("/api/v1/rules", RuleJSON("u1", "mine")).body, stale);
  EXPECT_EQ(s.Post("/api/v1/rules", Save(RuleJSON("u2", "other"), first)).body, stale);

  std::string renamed = RuleJSON("u1", "mine v2", ",\"description\":\"d\"");
  ASSERT_EQ(s.Post("/api/v1/rules", Save(renamed, first)).body, kSaved);
  std::string second = Stored("u1");
  EXPECT_NE(second, first);
  // The client that still holds the first version is refused, and nothing changes.
  EXPECT_EQ(s.Post("/api/v1/rules", Save(RuleJSON("u1", "mine v3"), first)).body, stale);
  EXPECT_EQ(Stored("u1"), second);
  // Saving under its own name again is no clash.
  ASSERT_EQ(s.Post("/api/v1/rules", Save(renamed, second)).body, kSaved);

  // A name has to be unique only within one pair of source and target engine.
  EXPECT_EQ(s.Post("/api/v1/rules", RuleJSON("u3", "mine v2")).body,
            Problem("RULE_EXISTS", "该方向已有同名规则集。"));
  // With the engines swapped the same name is free. Saving u3 without a previous version also
  // shows that the refused attempt above stored nothing under that id.
  EXPECT_EQ(s.Post("/api/v1/rules", RuleJSON("u3", "mine v2", "", "KingbaseES", "OceanBase")).body, kSaved);

  EXPECT_EQ(s.Request("DELETE", "/api/v1/rules/u1").body, kSaved);
  EXPECT_TRUE(Stored("u1").empty());
  EXPECT_EQ(OnDisk().count("u1"), 0u);
  const std::string missing = Problem("RULE_MISSING", "规则集已删除或不可用。");
  EXPECT_EQ(s.Request("DELETE", "/api/v1/rules/u1").body, missing);
  // A built-in set cannot be removed, and the answer is the same as for an id that does not exist.
  EXPECT_EQ(s.Request("DELETE", "/api/v1/rules/" + transfer::BuiltInRuleSets()[0].ID).body, missing);
  // A removed rule set's last version no longer counts as current.
  EXPECT_EQ(s.Post("/api/v1/rules", Save(renamed, second)).body, stale);

  // Saved ids that look like the helpers' paths can still be removed.
  ASSERT_EQ(s.Post("/api/v1/rules", RuleJSON("trial", "t")).body, kSaved);
  EXPECT_EQ(s.Request("DELETE", "/api/v1/rules/trial").body, kSaved);
}

// Adding, changing and removing are each tried while the workspace cannot be saved. The service
// must then still list the old sets, since a change kept only in memory would be lost at the next
// start and would make the client's version look outdated.
TEST_F(Rules, FailedSavesLeaveTheRuleSetsAsTheyWere) {
  ASSERT_EQ(s.Post("/api/v1/rules", RuleJSON("u1", "mine")).body, kSaved);
  const std::string first = Stored("u1");
  const std::string failed = Problem("STORE_FAILED", "保存工作区失败。");
  {
    BrokenSaves broken(s.dir);
    EXPECT_EQ(s.Post("/api/v1/rules", RuleJSON("u2", "new")).body, failed);
    EXPECT_EQ(s.Post("/api/v1/rules", Save(RuleJSON("u1", "changed"), first)).body, failed);
    EXPECT_EQ(s.Request("DELETE", "/api/v1/rules/u1").body, failed);
    // Saving works again from here on, which the last step of the test needs.
    broken.Mend();
  }
  EXPECT_EQ(Stored("u1"), first);
  EXPECT_TRUE(Stored("u2").empty());
  // The version the client holds is still the current one.
  EXPECT_EQ(s.Post("/api/v1/rules", Save(RuleJSON("u1", "changed"), first)).body, kSaved);
}

TEST_F(Rules, SaveChecks) {
  const std::string incomplete = Problem("INVALID_RULE", "规则集配置不完整。");
  const std::string clean = "{\"id\":\"m1\",\"sourceType\":\"int\",\"targetType\":\"integer\"}";
  // The refused bodies cover a reserved id prefix, an empty id, a set claiming to be built in, a
  // name made only of blanks (U+3000 included), equal engines, an unknown engine, an engine name
  // in the wrong case and an empty list of mappings. The mapping bound to a column comes after two
  // clean ones, and the message counts from one, hence the 3. Two objects in a row and a bare
  // array fail earlier, as malformed requests.
  struct Case {
    std::string body, answer;
  } cases[] = {
      {RuleJSON("built-in-x", "n"), incomplete},
      {RuleJSON("", "n"), incomplete},
      {RuleJSON("u", "n").replace(RuleJSON("u", "n").find("\"builtIn\":false"), 15, "\"builtIn\":true"), incomplete},
      {RuleJSON("u", " \\t\\u3000"), incomplete},
      {RuleJSON("u", "n", "", "OceanBase", "OceanBase"), incomplete},
      {RuleJSON("u", "n", "", "MySQL", "KingbaseES"), incomplete},
      {RuleJSON("u", "n", "", "OceanBase", "kingbasees"), incomplete},
      {"{\"id\":\"u\",\"name\":\"n\",\"sourceEngine\":\"OceanBase\",\"targetEngine\":\"openGauss\",\"mappings\":[]}",
       incomplete},
      {"{\"id\":\"u\",\"name\":\"n\",\"sourceEngine\":\"OceanBase\",\"targetEngine\":\"openGauss\",\"mappings\":[" +
           clean + "," + clean + ",{\"sourceType\":\"int\",\"column\":\"c\"}]}",
       Problem("INVALID_RULE", "第 3 条映射限定了表或字段。请删除该映射，或按源类型和适用条件重新配置。")},
      {"{\"id\":\"u\"}{}", Problem("INVALID_REQUEST", "请求格式无效。")},
      {"[1]", Problem("INVALID_REQUEST", "请求格式无效。")},
  };
  for (const auto& c : cases) {
    Response r = s.Post("/api/v1/rules", c.body);
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // None of the refused bodies may have reached the workspace file.
  EXPECT_TRUE(OnDisk().empty());
}

TEST_F(Rules, OtherPathsAreNotFound) {
  const std::string notFound = Problem("NOT_FOUND", "找不到此规则接口。");
  // Holds known paths with the wrong method and paths with a segment too many or an unknown last
  // one. A wrong method is answered with 404 as well, not 405.
  const std::pair<std::string, std::string> cases[] = {
      {"GET", "/api/v1/rules"},          {"POST", "/api/v1/rules/u1"},        {"GET", "/api/v1/rules/trial"},
      {"DELETE", "/api/v1/rules/u1/x"},  {"PUT", "/api/v1/rules"},            {"GET", "/api/v1/rules/u1/other"},
      {"POST", "/api/v1/rules/trial/x"}, {"GET", "/api/v1/rules/learning-baseline"},
  };
  for (const auto& [method, path] : cases) {
    Response r = s.Request(method, path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(r.body, notFound) << method << " " << path;
  }
}

// Type coverage exists for built-in sets only, while examples are given for a user's set too.
TEST_F(Rules, CoverageAndExamples) {
  const auto builtIn = transfer::BuiltInRuleSets();
  Response coverage = s.Get("/api/v1/rules/" + builtIn[0].ID + "/coverage");
  ASSERT_EQ(coverage.status, 200) << coverage.body;
  auto v = json::Parse(coverage.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("sourceEngine")->as_string(), builtIn[0].SourceEngine);
  EXPECT_FALSE(v->Find("entries")->as_array().empty());

  ASSERT_EQ(s.Post("/api/v1/rules", RuleJSON("u1", "mine")).body, kSaved);
  // A stored user set and an unknown built-in id get the same answer, so it does not tell whether
  // the set exists.
  const std::string noCoverage = Problem("RULE_COVERAGE_MISSING", "找不到该内置规则的类型清册。");
  EXPECT_EQ(s.Get("/api/v1/rules/u1/coverage").body, noCoverage);
  EXPECT_EQ(s.Get("/api/v1/rules/built-in-none/coverage").body, noCoverage);

  for (const std::string& id : {builtIn[0].ID, std::string("u1")}) {
    Response examples = s.Get("/api/v1/rules/" + id + "/examples");
    ASSERT_EQ(examples.status, 200) << id << examples.body;
    auto groups = json::Parse(examples.body);
    // Checked with ASSERT because the next line follows the pointer.
    ASSERT_TRUE(groups && groups->Find("groups")) << examples.body;
    EXPECT_FALSE(groups->Find("groups")->as_array().empty()) << id;
  }
  const std::string missing = Problem("RULE_MISSING", "规则集已删除或不可用。");
  EXPECT_EQ(s.Get("/api/v1/rules/nope/examples").body, missing);
  EXPECT_EQ(s.Get("/api/v1/rules/built-in-nope/examples").body, missing);
}

TEST_F(Rules, Trial) {
  const auto builtIn = transfer::BuiltInRuleSets();
  ASSERT_EQ(s.Post("/api/v1/rules", RuleJSON("u1", "mine")).body, kSaved);
  std::string stored = Stored("u1");
  auto trial = [&](const std::string& id, bool isBuiltIn, const std::string& type, const std::string& rule = "") {
    // The type goes through the JSON writer, so a declaration with quotes would stay valid JSON;
    // the id is spliced in as it stands. Without a rule the member is left out altogether.
    std::string body = "{\"ruleId\":\"" + id + "\",\"builtIn\":" + (isBuiltIn ? "true" : "false") +
                       ",\"sourceType\":" + json::Write(json::Value(type));
    if (!rule.empty()) body += ",\"rule\":" + rule;
    return s.Post("/api/v1/rules/trial", body + "}");
  };

  // The blanks around the type are ignored, and "smallint" in the answer comes from the set's
  // single mapping. The stored text goes along as the client's own copy of the rule set.
  Response user = trial("u1", false, "  tinyint  ", stored);
  ASSERT_EQ(user.status, 200) << user.body;
  EXPECT_NE(user.body.find("smallint"), std::string::npos) << user.body;
  EXPECT_EQ(trial("u1", false, "tinyint").status, 200);
  Response catalog = trial(builtIn[0].ID, true, "varchar(20)");
  EXPECT_EQ(catalog.status, 200) << catalog.body;
  // A type that cannot be converted is an answer, not a failure.
  EXPECT_EQ(trial(builtIn[0].ID, true, "no such type(").status, 200);

  const std::string invalid = Problem("INVALID_RULE_TRIAL", "请选择规则集并填写源类型声明。");
  // One character more than the 256 allowed.
  EXPECT_EQ(trial("u1", false, std::string(257, 'x')).body, invalid);
  EXPECT_EQ(trial("u1", false, "   ").body, invalid);
  EXPECT_EQ(trial("  ", false, "int").body, invalid);
  // With its blanks this text has 259 characters, yet it is accepted, so the length is measured
  // after trimming.
  EXPECT_EQ(trial("u1", false, "  " + std::string(256, 'x') + " ").status, 200);

  const std::string changed = Problem("RULE_CHANGED", "规则集已变化或不可用，请重新打开后试算。");
  std::string otherMapping = stored;
  // The id still matches but the mapping differs from the stored one, so the trial is refused and
  // not run on either version.
  otherMapping.replace(otherMapping.find("smallint"), 8, "integer");
  EXPECT_EQ(trial("u1", false, "tinyint", otherMapping).body, changed);
  EXPECT_EQ(trial("u1", true, "tinyint").body, changed);  // not among the built-in sets
  // The flag must fit the id in both directions: a built-in id is not looked up among the user's
  // sets.
  EXPECT_EQ(trial(builtIn[0].ID, false, "int").body, changed);
  EXPECT_EQ(trial("gone", false, "int").body, changed);
}

TEST_F(Rules, LearningBaseline) {
  // Sends the same pair as often as asked, which is enough to test the limit on their number.
  auto baseline = [&](const std::string& source, const std::string& target, size_t pairs,
                      const std::string& pair = "{\"sourceType\":\"int\",\"targetType\":\"integer\"}") {
    std::string list;
    for (size_t i = 0; i < pairs; ++i) list += (i ? "," : "") + pair;
    return s.Post("/api/v1/rules/learning-baseline", "{\"sourceEngine\":\"" + source + "\",\"targetEngine\":\"" +
                                                         target + "\",\"pairs\":[" + list + "]}");
  };
  Response full = baseline("OceanBase", "KingbaseES", 2048);
  ASSERT_EQ(full.status, 200) << full.body.substr(0, 200);
  auto v = json::Parse(full.body);
  ASSERT_TRUE(v);
  const auto& assessments = v->Find("assessments")->as_array();
  // Each pair gets an assessment of its own, even though the 2048 pairs are identical.
  ASSERT_EQ(assessments.size(), 2048u);
  EXPECT_EQ(assessments[0].Find("sourceType")->as_string(), "int");
  // An empty list is a valid request with an empty answer.
  EXPECT_EQ(baseline("OceanBase", "openGauss", 0).body, "{\"assessments\":[]}\n");

  const std::string engines =
      Problem("INVALID_LEARNING_BASELINE", "请选择两个不同数据库类型，或减少本批需比较的类型数量。");
  // 2048 pairs passed above, so 2049 is the first refused count. Too many pairs, equal engines and
  // an unknown engine share one message.
  EXPECT_EQ(baseline("OceanBase", "KingbaseES", 2049).body, engines);
  EXPECT_EQ(baseline("openGauss", "openGauss", 1).body, engines);
  EXPECT_EQ(baseline("MySQL", "openGauss", 1).body, engines);
  // A type made only of blanks counts as empty and has its own message under the same code.
  EXPECT_EQ(baseline("OceanBase", "KingbaseES", 1, "{\"sourceType\":\" \",\"targetType\":\"integer\"}").body,
            Problem("INVALID_LEARNING_BASELINE", "来源和目标类型声明不能为空。"));
}

}  // namespace
}  // namespace zarn::workbench::testing
