/*
 * Turns a column that refers to a user-defined type into the field type values are read under, and
 * matches such a column with one already in the target table. A dependency first marks the field
 * unsupported, and only an enum or a domain over a plain base lifts it out of that. Matching
 * classifies each side under its own configuration and then compares the two fields, so both
 * configurations must name the side they belong to.
 */
#include "transfer/types/pg_type_dependencies.h"

#include "domain/records.h"
#include "transfer/types/value_compatibility.h"

namespace zarn::transfer {

fieldType pgDependencyField(std::shared_ptr<const domain::PGTypeDependency> dependency, const fieldType& field,
                            Engine engine, std::string_view mode) {
  fieldType out = field;
  out.pgType = dependency;
  out.kind = fieldKind::unsupported;
  // An array of a user type stays unsupported whatever its element is, but keeps the dependency
  // attached.
  if (!dependency || dependency->Array) return out;
  if (dependency->Kind == "enum") {
    out.kind = fieldKind::pgEnum;
  } else if (dependency->Kind == "domain" && !dependency->PlainBase.empty()) {
    fieldType base = classifyTarget(dependency->PlainBase, engine, mode);
    // The base's own field is returned, so its size and scale apply to the domain; a domain over a
    // text base, for example, falls through as unsupported.
    if (base.kind == fieldKind::boolean || base.kind == fieldKind::decimal || base.kind == fieldKind::integer) {
      base.pgType = std::move(dependency);
      return base;
    }
  }
  return out;
}

fieldType pgDependencyField(std::shared_ptr<const domain::PGTypeDependency> dependency, const fieldType& field,
                            const domain::PlanConfig& config) {
  // An engine name that does not parse still yields a field, marked unsupported, rather than an
  // error.
  auto engine = domain::parseEngine(config.TargetEngine);
  if (!engine) {
    fieldType out = field;
    out.pgType = std::move(dependency);
    out.kind = fieldKind::unsupported;
    return out;
  }
  return pgDependencyField(std::move(dependency), field, *engine, config.TargetMode);
}

fieldType pgDependencyColumnField(const domain::Column& column, const domain::PlanConfig& config) {
  auto engine = domain::parseEngine(config.TargetEngine);
  if (!engine) return classifyTarget(column.Type, config);
  fieldType field = classifyTarget(column.Type, *engine, config.TargetMode);
  if (column.PGType && *engine != Engine::OceanBase)
    field = pgDependencyField(std::make_shared<const domain::PGTypeDependency>(*column.PGType), field, *engine,
                              config.TargetMode);
  return field;
}

std::pair<domain::Column, bool> existingPGDependencyColumn(const domain::Column& column,
                                                           const std::optional<domain::DbTable>& target,
                                                           const domain::PlanConfig& own,
                                                           const domain::PlanConfig& plan) {
  if (!column.PGType || !target || !target->Columns) return {column, false};
  const fieldType planned = pgDependencyColumnField(column, own);
  for (const auto& existing : *target->Columns) {
    if (existing.Name != column.Name) continue;
    // An incompatible namesake does not end the search; the loop goes on and may finish with the
    // unchanged column.
    if (!compatiblePGDependency(planned, pgDependencyColumnField(existing, plan))) continue;
    domain::Column out = column;
    out.Type = existing.Type;
    out.PGType = existing.PGType;
    return {std::move(out), true};
  }
  return {column, false};
}

Error pgDependencyDDLFailure(const domain::Column& column) {
  std::string ns, name;
  if (column.PGType) {
    ns = column.PGType->Namespace;
    name = column.PGType->Name;
  }
  return Error("字段 " + column.Name + " 引用类型 " + ns + "." + name + "，需先在目标库建立并核对该类型及其依赖");
}

}  // namespace zarn::transfer
