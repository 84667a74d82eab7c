// The rule-set routes: saving and removing the user's rule sets, and the read-only
// helpers of the rules pages (coverage, examples, trial, learning baseline).

#include <string>

#include "base/text.h"
#include "domain/engine.h"
#include "transfer/rules/rule_coverage.h"
#include "transfer/rules/rule_examples.h"
#include "transfer/rules/rule_learning.h"
#include "transfer/rules/rule_trial.h"
#include "workbench/service_impl.h"
#include "workbench/tasks/current_rule.h"

namespace zarn::workbench {

namespace {

constexpr std::string_view kNotFound = "找不到此规则接口。";
constexpr std::string_view kIncomplete = "规则集配置不完整。";
constexpr std::string_view kStale = "规则集已更新或删除，请重新打开。";
constexpr std::string_view kMissing = "规则集已删除或不可用。";
constexpr std::string_view kStoreFailed = "保存工作区失败。";
// Counted in bytes by serveRuleTrial after trimming, so a declaration of exactly 256 bytes still
// passes.
constexpr size_t kTrialTypeLimit = 256;
constexpr size_t kBaselinePairLimit = 2048;
// Ids with this prefix are reserved: ruleProblem refuses to save them, and serveRuleExamples takes
// the prefix as the sign of a built-in set.
constexpr std::string_view kBuiltInPrefix = "built-in-";

bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// What is wrong with a rule set the user saves; empty when nothing.
std::string ruleProblem(const domain::RuleSet& set) {
  // A reserved id and a set BuiltIn flag are refused separately, so neither alone lets a user's
  // set pass for a built-in one.
  if (set.ID.empty() || text::StartsWith(set.ID, kBuiltInPrefix) || set.BuiltIn || blank(set.Name))
    return std::string(kIncomplete);
  auto source = domain::parseEngine(set.SourceEngine);
  auto target = domain::parseEngine(set.TargetEngine);
  // Both engine names must parse and must differ. Mappings may be absent, so it is tested before
  // it is dereferenced.
  if (!source || !target || *source == *target || !set.Mappings || set.Mappings->empty())
    return std::string(kIncomplete);
  // Stops at the first mapping tied to a table or column and reports its position counted from
  // one: index 0 is named as mapping 1.
  for (size_t i = 0; i < set.Mappings->size(); ++i) {
    const auto& m = (*set.Mappings)[i];
    if (!m.Table.empty() || !m.Column.empty())
      return "第 " + std::to_string(i + 1) + " 条映射限定了表或字段。请删除该映射，或按源类型和适用条件重新配置。";
  }
  return {};
}

}  // namespace

// The body of POST rules/trial.
struct trialBody {
  std::string RuleID;
  bool BuiltIn = false;
  std::string SourceType;
  // When given, this is the rule set as the client sees it; serveRuleTrial refuses the trial if it
  // differs from the one looked up.
  std::optional<domain::RuleSet> Rule;
};

ZARN_JSON_RECORD(trialBody)
ZARN_JSON_FIELDS(trialBody,
    F<R, &R::RuleID>("ruleId"),
    F<R, &R::BuiltIn>("builtIn"),
    F<R, &R::SourceType>("sourceType"),
    F<R, &R::Rule>("rule", O::Empty))

void ServiceImpl::serveRules(net::Request& r, net::ResponseWriter& w, const std::string& owner,
                             const std::vector<std::string>& rest) {
  // The segments in rest follow "rules" in the path, so "rules/x/coverage" arrives as {"x",
  // "coverage"}. A known path with the wrong method also ends in the 404 at the bottom.
  const std::string& m = r.Method();
  if (rest.empty() && m == "POST") return saveRule(r, w, owner);
  if (rest.size() == 1 && m == "DELETE") return removeRule(w, owner, rest[0]);
  if (rest.size() == 2 && m == "GET" && rest[1] == "coverage") {
    transfer::builtInCoverage found = transfer::BuiltInRuleCoverage(rest[0]);
    // The error is tested before found, so a failed read answers 500 and is not mistaken for an
    // unknown rule, which answers 404.
    if (found.error) return problem(w, 500, "RULE_COVERAGE_UNAVAILABLE", "无法读取内置类型清册。");
    if (!found.found) return problem(w, 404, "RULE_COVERAGE_MISSING", "找不到该内置规则的类型清册。");
    return respond(w, 200, json::Encode(found.coverage));
  }
  if (rest.size() == 2 && m == "GET" && rest[1] == "examples") return serveRuleExamples(w, owner, rest[0]);
  problem(w, 404, "NOT_FOUND", kNotFound);
}

// Creates or replaces a rule set with an optimistic check: the client sends the new set together
// with previousRule, the version it started from, and the save goes through only if that is still
// what the store holds.
void ServiceImpl::saveRule(net::Request& r, net::ResponseWriter& w, const std::string& owner) {
  auto body = decodeValue(r, w);
  if (!body) return;
  domain::RuleSet set;
  std::optional<domain::RuleSet> previous;
  bool shaped = body->is_object() && json::Codec<domain::RuleSet>::Read(*body, set).has_value();
  if (shaped) {
    // The previous version sits in the same JSON object as the new set's own fields. Missing and
    // null both mean that the client is creating a set; a value that does not read as a rule set
    // makes the whole request a 400.
    if (const json::Value* p = body->Find("previousRule"); p && !p->is_null()) {
      previous.emplace();
      shaped = json::Codec<domain::RuleSet>::Read(*p, *previous).has_value();
    }
  }
  if (!shaped) return problem(w, 400, "INVALID_REQUEST", "请求格式无效。");
  if (std::string wrong = ruleProblem(set); !wrong.empty()) return problem(w, 400, "INVALID_RULE", wrong);
  // Policies sent by the client are dropped here, so this route never stores them.
  set.CommonTypePolicies.clear();

  // Held from the lookup to the end of the save, so that no other change can slip in between the
  // stale check and the write. The body is read before this point, which keeps a slow client from
  // holding up the store.
  std::lock_guard lock(store_->mu);
  auto& rules = store_->workspaceLocked(owner).Rules;
  auto stored = rules.find(set.ID);
  std::optional<domain::RuleSet> old;
  // A copy, because the entry is overwritten below and the old value is needed again if the save
  // fails.
  if (stored != rules.end()) old = stored->second;
  // Creation needs both sides absent, replacement needs both present and equal. A set deleted
  // meanwhile, or an id already taken when the client meant to create, therefore gives 409.
  if (old.has_value() != previous.has_value() || (old && *old != *previous))
    return problem(w, 409, "RULE_STALE", kStale);
  // A name must be unique only within one source and target pair. The set's own id is skipped, or
  // saving it again under its old name would conflict with itself.
  for (const auto& [otherID, other] : rules) {
    if (otherID != set.ID && other.Name == set.Name && other.SourceEngine == set.SourceEngine &&
        other.TargetEngine == set.TargetEngine)
      return problem(w, 409, "RULE_EXISTS", "该方向已有同名规则集。");
  }
  // Copied first because the move below leaves set.ID unspecified, while the rollback still needs
  // the key.
  std::string ruleID = set.ID;
  rules[ruleID] = std::move(set);
  if (!store_->saveLocked()) {
    // Memory is put back as it was, so that it does not show a change that was reported as failed:
    // a replaced set returns, a new one is erased.
    if (old) rules[ruleID] = std::move(*old);
    else rules.erase(ruleID);
    return problem(w, 500, "STORE_FAILED", kStoreFailed);
  }
  respond(w, 200, "{\"saved\":true}");
}

void ServiceImpl::removeRule(net::ResponseWriter& w, const std::string& owner, const std::string& ruleID) {
  std::lock_guard lock(store_->mu);
  auto& rules = store_->workspaceLocked(owner).Rules;
  auto it = rules.find(ruleID);
  if (it == rules.end()) return problem(w, 404, "RULE_MISSING", kMissing);
  // Taken out before the erase, which invalidates the iterator, so that a failed save can put the
  // set back under the same id.
  domain::RuleSet old = std::move(it->second);
  rules.erase(it);
  if (!store_->saveLocked()) {
    rules[ruleID] = std::move(old);
    return problem(w, 500, "STORE_FAILED", kStoreFailed);
  }
  respond(w, 200, "{\"saved\":true}");
}

void ServiceImpl::serveRuleExamples(net::ResponseWriter& w, const std::string& owner, const std::string& ruleID) {
  // This GET has no body to carry a built-in flag, so the id's prefix decides; serveRuleTrial
  // takes the flag from its request.
  auto [set, found] = lookupRule(*this, owner, ruleID, text::StartsWith(ruleID, kBuiltInPrefix));
  if (!found) return problem(w, 404, "RULE_MISSING", kMissing);
  auto groups = transfer::RuleExamples(set);
  if (!groups) return problem(w, 500, "RULE_EXAMPLES_UNAVAILABLE", "无法读取转换示例。");
  std::string out;
  json::Writer j(out);
  j.BeginObject();
  j.Key("groups");
  json::Codec<std::vector<transfer::RuleExampleGroup>>::Write(j, *groups);
  j.EndObject();
  respond(w, 200, out);
}

void ServiceImpl::serveRuleTrial(net::Request& r, net::ResponseWriter& w, const std::string& owner) {
  trialBody body;
  if (!decode(r, w, body)) return;
  // A view into body.SourceType, so body must outlive it. Trimming comes first: a declaration of
  // blanks counts as empty, and outer blanks do not count towards the limit.
  std::string_view sourceType = text::TrimSpace(body.SourceType);
  if (blank(body.RuleID) || sourceType.empty() || sourceType.size() > kTrialTypeLimit)
    return problem(w, 400, "INVALID_RULE_TRIAL", "请选择规则集并填写源类型声明。");
  auto [set, found] = lookupRule(*this, owner, body.RuleID, body.BuiltIn);
  // A set that is gone and one that has changed share one answer, since the client has to reopen
  // the rule set in both cases.
  if (!found || (body.Rule && *body.Rule != set))
    return problem(w, 409, "RULE_CHANGED", "规则集已变化或不可用，请重新打开后试算。");
  respond(w, 200, json::Encode(transfer::TrialRuleType(sourceType, set)));
}

void ServiceImpl::serveRuleLearningBaseline(net::Request& r, net::ResponseWriter& w) {
  transfer::LearningBaselineInput in;
  if (!decode(r, w, in)) return;
  auto source = domain::parseEngine(in.SourceEngine);
  auto target = domain::parseEngine(in.TargetEngine);
  // Exactly 2048 pairs are accepted and 2049 refused. An empty list passes and goes on to the
  // assessment.
  if (!source || !target || *source == *target || in.Pairs.size() > kBaselinePairLimit)
    return problem(w, 400, "INVALID_LEARNING_BASELINE", "请选择两个不同数据库类型，或减少本批需比较的类型数量。");
  // Every pair is checked before the assessment starts, so one blank declaration refuses the whole
  // batch.
  for (const auto& pair : in.Pairs) {
    if (blank(pair.SourceType) || blank(pair.TargetType))
      return problem(w, 400, "INVALID_LEARNING_BASELINE", "来源和目标类型声明不能为空。");
  }
  auto assessments = transfer::AssessLearningBaseline(*source, *target, in.SourceMode, in.TargetMode,
                                                      in.SourceVersion, in.TargetVersion, in.Pairs);
  std::string out;
  json::Writer j(out);
  j.BeginObject();
  j.Key("assessments");
  json::Codec<std::vector<transfer::LearningTypeAssessment>>::Write(j, assessments);
  j.EndObject();
  respond(w, 200, out);
}

}  // namespace zarn::workbench
