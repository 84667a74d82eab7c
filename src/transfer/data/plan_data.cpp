#include "transfer/data/plan_data.h"

namespace zarn::transfer {

// Row change planning is not part of this build yet; a data plan says so per
// table instead of promising changes it cannot make.
Status planData(domain::PlanTable&, std::string_view, std::string_view, domain::PlanConfig) {
  return Fail("当前版本尚不支持数据同步计划");
}

}  // namespace zarn::transfer
