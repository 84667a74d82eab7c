/*
 * Sorts declarations into common type families and describes what a rule set makes of each family.
 * commonRuleTypeName decides the family, and commonTypesByFamily groups coverage entries by it.
 * commonTypeTargets then collects the distinct target labels for a list of entries, while
 * commonTypePolicyNote picks the Chinese explanation to show, depending on whether there are
 * targets. None of the functions keeps state between calls.
 */
#include "transfer/rules/rule_common_types.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/text.h"
#include "transfer/rules/rule_trial.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {
namespace {

// Compared by exact match with the output of canonicalTypeName, so entries must be spelled in that
// upper-case form. The array size has to grow with the list.
constexpr std::array<std::string_view, 51> kCommonTypeNames{
    "TINYINT",     "SMALLINT",      "MEDIUMINT",      "INTEGER",       "BIGINT",
    "INT1",        "INT3",          "NUMERIC",        "FIXED",         "REAL",
    "FLOAT",       "DOUBLE PRECISION", "BOOLEAN",     "BIT",           "BIT VARYING",
    "CHAR",        "NCHAR",         "NATIONAL CHAR",  "NATIONAL CHARACTER", "VARCHAR",
    "NVARCHAR",    "NVARCHAR2",     "CHAR VARYING",   "NATIONAL CHARACTER VARYING", "TEXT",
    "TINYTEXT",    "MEDIUMTEXT",    "LONGTEXT",       "STRING",        "CLOB",
    "NCLOB",       "BINARY",        "VARBINARY",      "LONG VARBINARY", "BYTEA",
    "RAW",         "BLOB",          "TINYBLOB",       "MEDIUMBLOB",    "LONGBLOB",
    "DATE",        "YEAR",          "DATETIME",       "SMALLDATETIME", "TIME",
    "TIMETZ",      "TIMESTAMP",     "TIMESTAMPTZ",    "JSON",          "JSONB",
    "UUID",
};

}  // namespace

std::string commonRuleTypeName(std::string_view declaration, std::string_view schema) {
  const typeParts parts = parseType(declaration);
  if (parts.dimensions > 0) return {};
  // A type from another schema may share a built-in name without being that type, so only
  // pg_catalog or no schema qualifies.
  if (!schema.empty() && !text::EqualFoldASCII(schema, "pg_catalog")) return {};
  std::string name = canonicalTypeName(parts.name);
  const std::string suffix = text::ToUpperASCII(parts.suffix);
  if (suffix == "WITH LOCAL TIME ZONE") return {};
  // The zone is part of the family: TIME WITH TIME ZONE becomes TIMETZ, whereas other suffixes,
  // such as UNSIGNED, leave the name as it is.
  if (suffix == "WITH TIME ZONE") {
    if (name == "TIME") name = "TIMETZ";
    if (name == "TIMESTAMP") name = "TIMESTAMPTZ";
  }
  // Parameters play no part, so VARCHAR(10) and VARCHAR(255) share a family.
  for (std::string_view common : kCommonTypeNames)
    if (name == common) return name;
  return {};
}

std::map<std::string, std::vector<RuleCoverageEntry>> commonTypesByFamily(const std::vector<RuleCoverageEntry>& entries) {
  std::map<std::string, std::vector<RuleCoverageEntry>> out;
  for (const auto& e : entries) {
    if (coverageSourceExcluded(e.SourceStatus)) continue;
    if (std::string family = commonRuleTypeName(e.SourceType, e.CatalogSchema); !family.empty())
      out[family].push_back(e);
  }
  return out;
}

std::vector<std::string> commonTypeNames(const std::map<std::string, std::vector<RuleCoverageEntry>>& families) {
  std::vector<std::string> out;
  out.reserve(families.size());
  // Map iteration is already ordered by key, which gives the byte order without a sort.
  for (const auto& [family, members] : families) out.push_back(family);
  return out;
}

std::vector<std::string> commonTypeTargets(const std::vector<RuleCoverageEntry>& entries, const domain::RuleSet& set) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    // The trial under the given set comes first; the recorded target serves only when the trial
    // finds nothing and the evidence is verified. Entries with neither add no label.
    const RuleTrialResult trial = TrialRuleType(e.SourceType, set);
    std::string declaration;
    if (trial.Available) {
      declaration = trial.TargetType;
    } else if (e.Status == "verified") {
      declaration = e.TargetType;
    } else {
      continue;
    }
    const typeParts parsed = parseType(declaration);
    if (parsed.name.empty()) continue;
    typeParts label;
    // Dotted names keep their spelling. Parameters are left out of the label, so VARCHAR(10) and
    // VARCHAR(20) both give VARCHAR and merge below.
    label.name = parsed.name.find('.') == std::string::npos ? canonicalTypeName(parsed.name) : parsed.name;
    label.suffix = parsed.suffix;
    label.dimensions = parsed.dimensions;
    out.push_back(formatTypeParts(label));
  }
  // unique drops only adjacent repeats, so the sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The checks run top to bottom and the first hit returns, so a specific note must stand above the
// general one that closes its half.
std::string commonTypePolicyNote(std::string_view family, const domain::RuleSet& set, bool hasTargets) {
  auto in = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), family) != names.end();
  };
  const bool fromOcean = set.SourceEngine == "OceanBase";
  const bool oceanToGauss = fromOcean && set.TargetEngine == "openGauss";
  if (hasTargets) {
    if (in({"BIT", "BIT VARYING"})) return "按字段声明保留位数与定长或变长属性，超出目标限制的字段标记为待处理。";
    if (in({"CHAR", "NCHAR", "VARCHAR", "NVARCHAR", "NVARCHAR2"})) {
      if (oceanToGauss) return "按字符长度转换。目标 A 模式会将空字符串写成 NULL，数据预览会拦截受影响的值。";
      return "按字段声明继承长度，结构预览核对字符或字节单位以及目标长度范围。";
    }
    // These families get the empty-string note only from OceanBase to openGauss; in other
    // directions they fall through to the general sentence.
    if (in({"TEXT", "TINYTEXT", "MEDIUMTEXT", "LONGTEXT"}) && oceanToGauss)
      return "结构使用目标文本类型。目标 A 模式会将空字符串写成 NULL，数据预览会拦截受影响的值。";
    if (in({"TIME", "TIMETZ", "DATETIME", "SMALLDATETIME", "TIMESTAMP", "TIMESTAMPTZ"}))
      return "按源声明保留秒的小数位，并核对时长、时钟时间和绝对时间点的语义。";
    if (in({"INT1", "INT3", "FIXED", "LONG VARBINARY"})) return "按来源库采集到的原生字段类型和参数转换。";
    if (in({"REAL", "FLOAT", "DOUBLE PRECISION"}))
      return "按源声明和兼容模式选择等价浮点表示。需要指定舍入策略的声明交由用户确认。";
    return "目标类型按实际字段声明和两端兼容模式选定，预览时校验参数及值域。";
  }
  // From here on the family has no target, and the notes give the reason.
  if (in({"CHAR", "VARCHAR"})) return "在当前兼容模式下，目标尚无可保留源端长度和计量单位的等价声明。";
  // The negative and over-24-hour durations are particular to this source; TIME from another
  // engine reaches the closing sentence.
  if (family == "TIME" && fromOcean) return "源 TIME 支持负时长以及超过 24 小时的值，目标 TIME 表示时钟时间。";
  if (family == "YEAR") return "目标库没有能保留零年及完整 YEAR 值域的等价声明。";
  if (family == "STRING") return "目标库缺少能保留键长度和空字符串语义的等价声明。";
  if (family == "TIMETZ") return "目标库没有同时保留时钟时间和时区偏移的等价声明。";
  if (family == "BIT VARYING") return "目标库只支持最长 64 位的定长位串。";
  if (family == "TIMESTAMPTZ") return "目标带时区时间点的范围无法覆盖源类型。";
  return "当前转换方向缺少已验证的等价声明，请根据实际字段确认替代类型。";
}

}  // namespace zarn::transfer
