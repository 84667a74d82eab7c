/*
 * Builds the column, index, table, settings and plan records that planner tests compare, so a test
 * can state a desired and a target table in a few lines. The builders nest: col and key feed
 * table, and table feeds planFor. They share no state and return by value, so a test can change
 * its copy freely.
 */
#pragma once

// Small tables and settings for the structure planner's tests.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/engine.h"
#include "domain/records.h"

namespace zarn::transfer::fixtures {

using domain::Engine;

inline domain::Column col(std::string name, std::string type, bool nullable = true) {
  domain::Column c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.Nullable = nullable;
  return c;
}

inline domain::Column key(std::string name, std::string type) {
  domain::Column c = col(std::move(name), std::move(type), false);
  c.PrimaryKey = true;
  return c;
}

inline domain::DbIndex index(std::string name, std::vector<std::string> columns, bool unique = false) {
  domain::DbIndex i;
  i.Name = std::move(name);
  i.Columns = std::move(columns);
  i.Unique = unique;
  return i;
}

inline domain::DbTable table(std::string name, std::vector<domain::Column> columns,
                             std::vector<domain::DbIndex> indexes = {}) {
  domain::DbTable t;
  t.Name = std::move(name);
  t.Kind = "table";
  t.Columns = std::move(columns);
  t.Indexes = std::move(indexes);
  return t;
}

// The schema is fixed to s, which is why the SQL expected by the tests names s. The source
// defaults to OceanBase, so a test that wants one engine on both sides must say so, as in
// config(KB, "", KB).
inline domain::PlanConfig config(domain::Engine target, std::string mode = "", domain::Engine source = domain::Engine::OceanBase) {
  domain::PlanConfig c;
  c.Kind = "structure";
  c.SourceEngine = std::string(domain::engineName(source));
  c.TargetEngine = std::string(domain::engineName(target));
  c.TargetMode = std::move(mode);
  c.TargetSchema = "s";
  return c;
}

// A plan table as MakePlan sets it up, desired equal to the given table.
inline domain::PlanTable planFor(const domain::DbTable& desired, std::optional<domain::DbTable> target) {
  domain::PlanTable p = domain::NewPlanTable(desired.Name);
  // Assigning through the base writes just the DbTable part and leaves what NewPlanTable set in
  // any further members.
  static_cast<domain::DbTable&>(p.Source) = desired;
  p.Desired = desired;
  // Replaces Rows with a default-built value, whatever the given table carried there.
  p.Desired.Rows.emplace();
  p.Target = std::move(target);
  return p;
}

}  // namespace zarn::transfer::fixtures

namespace zarn::transfer {
using domain::Engine;
}  // namespace zarn::transfer
