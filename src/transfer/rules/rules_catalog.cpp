/*
 * Builds a rule set for each ordered pair of distinct engines in a fixed table, by running the
 * source engine's sample types through convertColumn and recording the results as mappings.
 * completeCommonTypeCatalog then uses coverage evidence to add recommendations, and policies for
 * the common families that still lack a general mapping. BuiltInRuleSets does this once per
 * process and hands out copies, while buildRuleCatalogs takes its evidence as an argument and
 * changes no shared state.
 */
#include "transfer/rules/rules_catalog.h"

#include <array>
#include <mutex>
#include <set>
#include <string>

#include "base/text.h"
#include "transfer/rules/plan_mapping.h"
#include "transfer/rules/rule_common_types.h"
#include "transfer/rules/rule_coverage_recommendations.h"

namespace zarn::transfer {

namespace {

// A sample's position becomes the last part of its mapping ID, so BIGINT UNSIGNED ends in "-5".
// Inserting or reordering entries renumbers the mappings behind them; appending does not.
constexpr std::array<std::string_view, 22> kOceanSamples{
    "TINYINT",  "SMALLINT", "MEDIUMINT",     "INTEGER",  "BIGINT",     "BIGINT UNSIGNED", "DECIMAL(26,8)", "FLOAT",
    "DOUBLE",   "CHAR(16)", "VARCHAR(96)",   "TINYTEXT", "TEXT",       "MEDIUMTEXT",      "LONGTEXT",      "VARBINARY(48)",
    "LONGBLOB", "JSON",     "DATE",          "TIME(4)",  "DATETIME(4)", "TIMESTAMP(4)",
};

// Shared by two engine rows, so a change here alters every set whose source is KingbaseES or
// openGauss.
constexpr std::array<std::string_view, 19> kPGSamples{
    "BOOLEAN",   "SMALLINT", "INTEGER", "BIGINT", "NUMERIC(26,8)",
    "REAL",      "DOUBLE PRECISION",    "CHAR(16)", "VARCHAR(96)", "TEXT",
    "BYTEA",     "JSON",     "JSONB",   "UUID",   "DATE",
    "TIME(4)",   "TIMESTAMP(4) WITHOUT TIME ZONE", "TIMESTAMP(4) WITH TIME ZONE", "BIT VARYING(17)",
};

const std::array<ruleCatalogEngine, 3> kEngines{{
    {Engine::OceanBase, "CE 4.6.0.1", "MySQL", kOceanSamples},
    {Engine::KingbaseES, "V008R030C011", "mysql", kPGSamples},
    {Engine::openGauss, "7.0.0-RC1 Lite", "A", kPGSamples},
}};

constexpr std::string_view kSetName = "内置规则";
constexpr std::string_view kDescription =
    "通用规则覆盖来源库的常用类型。结构预览按实际声明和目标库能力校验，无法保留原有含义的字段标记为待处理。";
constexpr std::string_view kInheritNote = "继承总精度和小数位。例如 (10,4) 允许 6 位整数和 4 位小数。";

std::string name(Engine engine) { return std::string(domain::engineName(engine)); }

// The catalog is built once; callers get copies whose empty mapping lists are null.
domain::RuleSet copyOut(const domain::RuleSet& set) {
  domain::RuleSet out = set;
  // buildRuleCatalogs creates the list even when no sample converts, so a set without mappings
  // reaches this point with an empty list rather than none.
  if (out.Mappings && out.Mappings->empty()) out.Mappings.reset();
  return out;
}

}  // namespace

std::span<const ruleCatalogEngine> ruleCatalogEngines() { return kEngines; }

const ruleCatalogEngine* ruleCatalogEngineFor(Engine engine) {
  for (const auto& row : kEngines)
    if (row.engine == engine) return &row;
  return nullptr;
}

const ruleCatalogEngine* ruleCatalogEngineFor(std::string_view engineName) {
  auto engine = domain::parseEngine(engineName);
  return engine ? ruleCatalogEngineFor(*engine) : nullptr;
}

// Mapping IDs are built by appending to this string, so changing its form changes the IDs of the
// sample mappings as well.
std::string builtInRuleID(std::string_view sourceEngine, std::string_view targetEngine) {
  return "built-in-" + std::string(sourceEngine) + "-" + std::string(targetEngine);
}

std::vector<domain::RuleSet> BuiltInRuleSets() {
  static std::once_flag once;
  static std::vector<domain::RuleSet> sets;
  // Concurrent first callers wait here until the sets are complete. Afterwards nothing modifies
  // them, which is why the copying below needs no lock.
  std::call_once(once, [] {
    // A document that does not decode still gives the six sets; the coverage reports the error.
    auto evidence = decodeRuleCoverageEvidence(ruleCoverageEvidenceDocument());
    sets = buildRuleCatalogs(evidence ? evidence->Entries : std::vector<ruleCoverageSourceEvidence>{});
  });
  std::vector<domain::RuleSet> out;
  out.reserve(sets.size());
  for (const auto& set : sets) out.push_back(copyOut(set));
  return out;
}

std::vector<domain::RuleSet> buildRuleCatalogs(const std::vector<ruleCoverageSourceEvidence>& evidence) {
  std::vector<domain::RuleSet> out;
  for (const auto& source : kEngines) {
    for (const auto& target : kEngines) {
      if (source.engine == target.engine) continue;
      domain::RuleSet set;
      set.ID = builtInRuleID(name(source.engine), name(target.engine));
      set.Name = std::string(kSetName);
      set.SourceEngine = name(source.engine);
      set.TargetEngine = name(target.engine);
      set.BuiltIn = true;
      set.SourceVersion = std::string(source.version);
      set.TargetVersion = std::string(target.version);
      // trialModes cuts the mode text at this arrow to recover the two sides, so both must agree
      // on the separator.
      set.Mode = std::string(source.mode) + " → " + std::string(target.mode);
      set.Description = std::string(kDescription);
      set.Mappings.emplace();

      domain::PlanConfig cfg;
      cfg.TargetEngine = set.TargetEngine;
      cfg.TargetMode = std::string(target.mode);
      for (size_t j = 0; j < source.samples.size(); ++j) {
        domain::Column column;
        column.Name = "示例字段";
        column.Type = std::string(source.samples[j]);
        auto converted = convertColumn("", source.engine, source.mode, column, cfg);
        if (!converted) continue;  // its index stays unused
        // The number counts samples, not mappings, so a sample that starts or stops converting
        // leaves the IDs of the others unchanged.
        auto mapping = catalogMapping(set.ID + "-" + std::to_string(j), source.samples[j], converted->Type,
                                      target.engine, source);
        if (coverageBroadFloat(set.SourceEngine, mapping)) continue;
        set.Mappings->push_back(std::move(mapping));
      }
      // Must follow the sample loop, because it reads the mappings collected so far to see which
      // families are already covered.
      completeCommonTypeCatalog(set, coverageDirectionEntries(evidence, set.SourceEngine, set.TargetEngine));
      out.push_back(std::move(set));
    }
  }
  return out;
}

domain::RuleMapping catalogMapping(std::string id, std::string_view sample, std::string_view target,
                                   Engine targetEngine, const ruleCatalogEngine& source) {
  const typeParts s = parseType(sample);
  const typeParts t = parseType(target);
  domain::RuleMapping m;
  m.ID = std::move(id);
  // Parameters are inherited only when the conversion left them untouched. NUMERIC(26,8) to
  // NUMERIC(26,8) is stored as the bare type names, so the rule speaks for other precisions too;
  // had the target come back as NUMERIC(30,8), both full declarations would be kept as a fixed
  // rule.
  const bool inherits = canonicalTypeName(s.name) == "NUMERIC" && canonicalTypeName(t.name) == "NUMERIC" &&
                        s.suffix.empty() && t.suffix.empty() && !s.parameters.empty() &&
                        t.parameters == s.parameters;
  if (inherits) {
    m.SourceType = s.name;
    m.TargetType = t.name;
    m.Parameters = "inherit";
    m.Note = std::string(kInheritNote);
    // An inherited precision can be larger than OceanBase accepts, so this target alone gets a
    // condition that limits the rule.
    if (targetEngine == Engine::OceanBase) {
      m.Condition = "精度<=65";
      m.Note += "目标允许的总精度为 1 到 65，小数位为 0 到 30，且不能超过总精度。";
    }
    return m;
  }
  m.SourceType = std::string(sample);
  m.TargetType = std::string(target);
  m.Parameters = "fixed";
  m.Note = catalogMappingNote(t, classifyTarget(sample, source.engine, source.mode), targetEngine);
  return m;
}

std::string catalogMappingNote(const typeParts& target, const fieldType& source, Engine targetEngine) {
  const bool fromOcean = source.engine == Engine::OceanBase;
  switch (source.kind) {
    case fieldKind::bit: return "保留位串内容及声明中的位数限制。";
    case fieldKind::text:
      // Tested before the length cases, so VARCHAR(96) from OceanBase to openGauss gets the
      // warning about empty strings and not a note on its length.
      if (fromOcean && targetEngine == Engine::openGauss)
        return "目标 A 模式会将空字符串写成 NULL，数据预览会拦截受影响的值。";
      if (target.lengthUnit == "BYTE") return "目标长度上限为 " + target.parameters + " 字节。结构预览核对来源长度单位。";
      if (target.lengthUnit == "CHAR")
        return "目标长度上限为 " + target.parameters + " 个字符。结构预览核对来源长度单位。";
      if (!target.parameters.empty()) return "保留声明长度。实际转换按两端兼容模式核对字符和字节单位。";
      return "使用目标文本类型保存字符内容，数据预览校验目标字段可写入性。";
    case fieldKind::time:
    case fieldKind::timeZone:
      // OceanBase TIME holds a duration that may be negative or exceed 24 hours, unlike a time of
      // day, so the source engine decides the wording.
      if (fromOcean || source.parts.name == "SYS.TIME") return "按时长类型保留秒的小数位，覆盖负时长和超过 24 小时的值。";
      return "按时钟时间类型保留秒的小数位。";
    case fieldKind::uuid:
      if (targetEngine == Engine::OceanBase) return "用 36 字符的标准文本格式保存 UUID。";
      return "保留 UUID 类型及其值。";
    case fieldKind::date:
      if (target.name == "PG_CATALOG.DATE") return "显式使用目标原生日期类型，保留仅包含年月日的定义。";
      return "保留年月日。";
    case fieldKind::json: return "按目标 JSON 类型保存结构化内容，数据预览校验目标类型可表示性。";
    case fieldKind::floating: return "保留来源的 " + std::to_string(source.size) + " 位近似数值表示。";
    case fieldKind::binary: return "按原始字节保存二进制值，字段容量由目标类型定义。";
    case fieldKind::boolean:
      if (targetEngine == Engine::OceanBase) return "使用目标布尔类型的整数表示，真值为 1，假值为 0。";
      return "保留布尔类型的真值和假值。";
    case fieldKind::integer:
      // An unsigned integer may need an exact numeric target, and the note quotes only the
      // precision: parameters "20,0" give 20, and "20" without a comma is taken whole.
      if (source.isUnsigned && !target.parameters.empty() && canonicalTypeName(target.name) == "NUMERIC") {
        std::string_view p = target.parameters;
        return "使用 " + std::string(p.substr(0, p.find(','))) + " 位精确整数容纳来源的完整无符号值域。";
      }
      return "目标类型覆盖来源 " + std::to_string(source.size) + " 位整数的值域。";
    case fieldKind::timestamp: return "保留本地日期时间和秒的小数位，按无时区声明处理。";
    case fieldKind::timestampZone: return "保留同一绝对时间点和秒的小数位。";
    default: return "结构预览按字段声明和两端兼容模式核对目标类型。";
  }
}

// Flattens the nested evidence into one entry per matching source and target. Engine names are
// compared exactly, and no match gives an empty list.
std::vector<RuleCoverageEntry> coverageDirectionEntries(const std::vector<ruleCoverageSourceEvidence>& evidence,
                                                        std::string_view sourceEngine, std::string_view targetEngine) {
  std::vector<RuleCoverageEntry> out;
  for (const auto& source : evidence) {
    if (source.SourceEngine != sourceEngine) continue;
    for (const auto& target : source.Targets) {
      if (target.Engine != targetEngine) continue;
      RuleCoverageEntry e;
      e.SourceType = source.SourceType;
      e.SourceStatus = source.SourceStatus;
      e.CatalogSchema = source.CatalogSchema;
      e.Status = target.Status;
      e.TargetType = target.TargetType;
      e.Reason = target.Reason;
      out.push_back(std::move(e));
    }
  }
  return out;
}

void completeCommonTypeCatalog(domain::RuleSet& set, const std::vector<RuleCoverageEntry>& entries) {
  const auto families = commonTypesByFamily(entries);
  std::set<std::string> covered;
  for (const auto& m : domain::Items(set.Mappings)) {
    const typeParts p = parseType(m.SourceType);
    // A mapping with parameters or a suffix speaks only for that one declaration. VARCHAR(96) or
    // BIGINT UNSIGNED therefore does not cover its family, whereas plain BIGINT, or an inherited
    // numeric rule stored without its digits, does.
    if (!p.parameters.empty() || !p.suffix.empty()) continue;
    if (std::string family = commonRuleTypeName(m.SourceType, ""); !family.empty()) covered.insert(family);
  }
  // The recommendations are computed against this copy, while the loop appends to the live set.
  const domain::RuleSet snapshot = set;
  for (auto& recommendation : coverageRecommendations(entries, snapshot)) {
    std::string family = commonRuleTypeName(recommendation.SourceType, "");
    // The first recommendation for a family wins, because the family is marked as covered at once
    // and later ones are skipped.
    if (family.empty() || !families.contains(family) || covered.contains(family)) continue;
    covered.insert(family);
    domain::Fill(set.Mappings).push_back(std::move(recommendation));
  }
  // Families left over get a policy instead of a mapping. It is added even when no target type is
  // found, and the note is told which of the two cases applies.
  for (const auto& [family, members] : families) {
    if (covered.contains(family)) continue;
    domain::BuiltInTypePolicy policy;
    policy.SourceType = family;
    policy.TargetTypes = commonTypeTargets(members, set);
    policy.Note = commonTypePolicyNote(family, set, !policy.TargetTypes.empty());
    set.CommonTypePolicies.push_back(std::move(policy));
  }
}

}  // namespace zarn::transfer
