/*
 * Checks the precision and scale of a NUMERIC declaration against the target engine's limits and
 * returns the reason as text; other types and a NUMERIC without parameters pass.
 */
#include <algorithm>
#include <string>

#include "base/text.h"
#include "transfer/rules/decimal_precision_issue.h"

namespace zarn::transfer {

std::string decimalTargetLimitIssue(const typeParts& target, Engine engine) {
  if (canonicalTypeName(target.name) != "NUMERIC" || target.parameters.empty()) return {};
  std::string_view params = target.parameters;
  std::string_view precision = params, scale;
  if (auto comma = params.find(','); comma != std::string_view::npos) {
    precision = params.substr(0, comma);
    scale = params.substr(comma + 1);
  }
  // Text that is no number counts as 0, so an unreadable precision fails the lower bound below.
  auto number = [](std::string_view s) -> int64_t {
    auto n = text::ParseInt64(s);
    return n ? *n : 0;
  };
  const int64_t p = number(precision);
  const int64_t s = scale.empty() ? 0 : number(scale);
  // On OceanBase NUMERIC(70,2) breaks the precision limit and NUMERIC(40,35) the scale limit of
  // 30. KingbaseES accepts NUMERIC(3,5), where the scale exceeds the precision.
  int64_t maxPrecision = 1000, maxScale = p;
  if (engine == Engine::OceanBase) {
    maxPrecision = 65;
    maxScale = std::min<int64_t>(p, 30);
  } else if (engine == Engine::KingbaseES) {
    maxScale = 1000;
  }
  if (p < 1 || p > maxPrecision) return "精度需为 1 至 " + std::to_string(maxPrecision);
  if (s > maxScale) return "小数位需为 0 至 " + std::to_string(maxScale);
  return {};
}

}  // namespace zarn::transfer
