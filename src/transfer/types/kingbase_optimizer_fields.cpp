#include "transfer/types/pg_manual_fields.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

std::string kingbaseOptimizerFieldReason(std::string_view declaration) {
  std::string name = parseType(declaration).name;
  // Only the catalogue prefix is dropped here: a quoted spelling is not one of these types.
  if (std::string_view(name).starts_with("PG_CATALOG.")) name.erase(0, std::string_view("PG_CATALOG.").size());
  if (name == "PG_NDISTINCT" || name == "PG_DEPENDENCIES" || name == "PG_MCV_LIST")
    return "金仓优化器统计值由数据库根据表数据生成，不能作为普通字段值同步";
  if (name == "PG_NODE_TREE") return "金仓内部表达式树由数据库根据对象定义生成，不能作为普通字段值同步";
  return {};
}

}  // namespace zarn::transfer
