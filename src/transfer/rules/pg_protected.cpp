/*
 * Decides whether encrypted columns may take part in a plan. The per-column check lets ordinary
 * types through at once and tests the encrypted ones against one side's engine, mode and version.
 * The plan check runs it over source, desired and target columns and stops at the first issue, so
 * a later side is reached only when the earlier ones passed.
 */
#include "transfer/rules/pg_protected.h"

#include <string>

#include "base/text.h"
#include "domain/pg_protected.h"
#include "domain/records.h"

namespace zarn::transfer {

Status pgProtectedColumnIssue(domain::Engine engine, std::string_view mode, std::string_view version,
                              std::string_view label, const domain::Column& column) {
  if (!domain::PGProtectedScalarType(column.Type)) return Ok();
  const std::string side(label);
  if (column.PGProtectedStorage != "bare" || !domain::PGProtectedBaseline(domain::engineName(engine), mode, version))
    return Fail(side + "字段 " + column.Name + " 的密态列缺少裸列及无密钥绑定证明，请重新采集或手工处理");
  // An explicit NULL default, in any letter case and with blanks around it, counts as no default.
  const bool defaulted =
      column.DefaultValue && !text::EqualFoldASCII(text::TrimSpace(*column.DefaultValue), "NULL");
  if (column.Generated || !column.Identity.empty() || column.PrimaryKey || defaulted)
    return Fail(side + "字段 " + column.Name + " 的密态列带有生成、默认值或主键定义，需要手工处理");
  return Ok();
}

Status checkPGProtectedPlan(const domain::PlanTable& table, const domain::PlanConfig& config) {
  const auto source = domain::parseEngine(config.SourceEngine);
  const auto target = domain::parseEngine(config.TargetEngine);
  if (!source || !target) return Fail("同步目标或来源类型无效");
  // A missing column list is skipped, so a table absent from the target adds no issue.
  if (table.Source.Columns) {
    for (const auto& column : *table.Source.Columns)
      ZARN_TRY(pgProtectedColumnIssue(*source, config.SourceMode, config.SourceVersion, "来源", column));
  }
  if (table.Desired.Columns) {
    for (const auto& column : *table.Desired.Columns)
      ZARN_TRY(pgProtectedColumnIssue(*target, config.TargetMode, config.TargetVersion, "拟写入的目标", column));
  }
  if (table.Target && table.Target->Columns) {
    // Emptying the table would drop encrypted values that can never be written back.
    const bool truncates = config.Kind == "data" && table.WriteMode == "truncate-insert";
    for (const auto& column : *table.Target->Columns) {
      ZARN_TRY(pgProtectedColumnIssue(*target, config.TargetMode, config.TargetVersion, "目标", column));
      // Reached only by columns that passed the check above: even an acceptable encrypted column
      // forbids emptying the table.
      if (truncates && domain::PGProtectedScalarType(column.Type))
        return Fail("字段 " + column.Name + " 是密态字段，不能清空目标表");
    }
  }
  return Ok();
}

}  // namespace zarn::transfer
