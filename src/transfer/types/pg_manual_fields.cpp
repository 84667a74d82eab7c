/*
 * Decides from a column's declared type whether its values depend on the source database and so
 * need manual handling, and phrases the reason. pgManualFieldReason holds the rules for KingbaseES
 * and openGauss and returns an empty string elsewhere; the column check wraps that reason in an
 * error with label and column name, and the list checks stop at the first such error.
 */
#include "transfer/types/pg_manual_fields.h"

#include "transfer/types/opengauss_sparse.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

namespace {

std::string_view dropPrefix(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

}  // namespace

std::string pgManualFieldReason(std::string_view declaration, Engine engine) {
  if (engine == Engine::KingbaseES) {
    // An empty answer here is not final: KingbaseES columns go on to the name checks shared with
    // openGauss.
    if (std::string reason = kingbaseOptimizerFieldReason(declaration); !reason.empty()) return reason;
  } else if (engine != Engine::openGauss) {
    return {};
  }
  typeParts parts = parseType(declaration);
  // The view points into parts.name, so parts must outlive it. The schema prefix goes first, bare
  // or quoted, and then the quotes around the name: "PG_CATALOG"."TID" ends as TID.
  std::string_view name = dropPrefix(parts.name, "PG_CATALOG.");
  name = dropPrefix(name, "\"PG_CATALOG\".");
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);

  // The shared checks compare the name alone and ignore dimensions, so an array gets the same
  // reason as its element type.
  if (name == "TID") return "引用来源表中的物理行位置，需要按业务主键重新定位目标行";
  if (name == "XID" || name == "XID32" || name == "TXID_SNAPSHOT") return "依赖来源库的事务和可见性，目标需要使用本地事务状态";
  if (name == "CID") return "保存来源事务中的命令编号，目标需要按本地命令顺序生成";
  if (name == "OID" || name == "OIDVECTOR" || name == "OIDVECTOR_EXTEND")
    return "引用来源库的对象编号，需要核对目标对象，直接复制编号可能指向其他对象";
  if (name == "BFILE") return "引用数据库服务器上的外部文件，需要在目标环境手工配置目录并核对文件内容";
  if (name == "REFCURSOR") return "引用来源会话的游标，需要在目标会话中重新打开";
  if (engine == Engine::openGauss) {
    if (name == "SPARSEVEC" && !openGaussSparseType(parts)) return "缺少可核验的稀疏向量原生定义，请重新采集来源结构或数据";
    // Only the scalar is stopped here; an array of this type falls through to the empty reason.
    if (name == "TDIGESTDATA" && parts.dimensions == 0) return "保存分位统计质心，文本读回会舍入，当前无法无损写入";
  }
  return {};
}

std::optional<Error> pgManualColumnIssue(Engine engine, std::string_view label, const domain::Column& column) {
  // Columns of user-defined types are judged by their dependency instead.
  if (column.PGType) return std::nullopt;
  std::string reason = pgManualFieldReason(column.Type, engine);
  if (reason.empty()) return std::nullopt;
  return Error(std::string(label) + "字段 " + column.Name + "（" + column.Type + "）" + reason);
}

std::optional<Error> manualDataSourceIssueExcept(const std::vector<domain::Column>& columns, Engine engine,
                                                 const std::set<std::string, std::less<>>& skip) {
  for (const auto& column : columns) {
    // Names are compared exactly, including letter case.
    if (skip.contains(column.Name)) continue;
    if (auto issue = pgManualColumnIssue(engine, "来源", column)) return issue;
  }
  return std::nullopt;
}

std::optional<Error> ManualDataSourceIssue(const std::vector<domain::Column>& columns, Engine engine) {
  return manualDataSourceIssueExcept(columns, engine, {});
}

}  // namespace zarn::transfer
