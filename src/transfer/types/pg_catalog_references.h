#pragma once

// Catalog references carried as row values: their value keys and bound values,
// the plan check against the references verified on the target, and the list of
// distinct references of a snapshot table.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "domain/pg_catalog_reference.h"
#include "transfer/types/bound_value.h"
#include "transfer/types/value_types.h"
#include "domain/wire_value.h"

namespace zarn::domain {
struct SnapshotTable;
}

namespace zarn::transfer {

// The reference kind ("regclass", "aclitem", ...) of a declaration without
// parameters, suffix or unit and with at most 6 dimensions; empty otherwise.
std::string pgCatalogReferenceType(const typeParts& parts);

// The reference shape of one column.
struct columnShape {
  std::string kind;
  bool array = false;
};

// Key: the wire text itself. Bound: the reference in the input syntax of the
// server's reference type, or an array literal of such texts.
valueResult pgCatalogReferenceValue(std::string_view text, const fieldType& field);

// One reference as the server's reference type reads it, names quoted.
std::string pgReferenceQualified(Engine engine, const domain::PGCatalogReference& reference);

// The server's array input syntax for references; bounds are written only when
// some lower bound is not 1.
std::string pgCatalogReferenceArrayParameter(const std::vector<domain::PGReferenceArrayDimension>& dimensions,
                                             const std::vector<std::optional<domain::PGCatalogReference>>& elements,
                                             Engine engine);

struct pgReferencesInValue {
  std::vector<std::optional<domain::PGCatalogReference>> references;  // NULL elements stay absent
  bool ok = false;
};
// The references of one wire text of a column of that kind and shape.
pgReferencesInValue pgCatalogReferencesInValue(std::string_view text, std::string_view kind, bool array);

// Whether a reference value may be written: same engine and reference type on
// both sides, and every reference verified on the target (PGReferenceOIDs).
Status validatePGCatalogReference(std::string_view column, const domain::WireValue& value, const fieldType& source,
                                  const fieldType& target, const domain::PlanConfig& config);

// The distinct references carried by a table's rows, ordered by wire text.
std::vector<domain::PGCatalogReference> PGCatalogReferences(const domain::SnapshotTable& table);

// Both modes given (after trimming) and equal ignoring letter case.
bool pgCatalogReferenceModesMatch(std::string_view a, std::string_view b);

}  // namespace zarn::transfer
