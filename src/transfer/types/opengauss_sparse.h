#pragma once

// openGauss sparse vectors (sparsevec and arrays of it), copied only between
// two servers of the verified build, in their exact send form.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "domain/records.h"
#include "transfer/types/bound_value.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {

// The declared dimension (0 for none) of a PG_CATALOG.SPARSEVEC declaration, or
// nothing when the parts are not one.
std::optional<int64_t> openGaussSparseType(const typeParts& parts);
// A wire text "og-sparse:" and the send form in hexadecimal. The key is the
// lower-case hexadecimal (for arrays with the has-null flag cleared); the bound
// value is an openGaussSparseArgument with the send form.
valueResult openGaussSparseValue(std::string_view text, const fieldType& field);

// Send forms; a declared dimension of 0 accepts any dimension.
bool validSparseVectorBinary(std::string_view bytes, int64_t declaredDimension);
bool validSparseArrayBinary(std::string_view bytes, int64_t declaredDimension);

// Whether a source, desired or present target column of the table is a sparse vector.
bool UsesOpenGaussSparseStorage(const domain::PlanTable& table);
// Sparse vectors are copied only between two openGauss servers of the verified build.
Status checkOpenGaussSparsePlan(const domain::PlanTable& table, const domain::PlanConfig& config);

}  // namespace zarn::transfer
