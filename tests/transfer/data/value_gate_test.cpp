/*
 * Drives value conversion and default projection without a server. In the first test a case goes
 * through classify twice, once for the source type text and once for the target, and both results
 * go with the value into convertDataValue, so a failure can come from classification as well as
 * from conversion. The second test classifies the columns once into a map by column name and hands
 * columns and map together to projectedDefaults; the result is compared as a whole, so an
 * unexpected entry fails as surely as a lost one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/records.h"
#include "transfer/data/value_gate.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {
namespace {

using domain::WireValue;

struct gateCase {
  const char* name;
  WireValue value;
  Engine sourceEngine;
  const char* source;
  Engine targetEngine;
  const char* target;
  bool ok;
  std::optional<WireValue> converted;  // when set, the exact converted value
};

TEST(ValueGate, CasesOfEachRule) {
  // A value passes if the target can hold it unchanged. For example, 0.5 is a power of two and
  // exact in a FLOAT, while 0.1 rounds to another number there and is refused.
  const std::vector<gateCase> cases = {
      {"null passes anything", WireValue::Null(), Engine::OceanBase, "INT", Engine::OceanBase, "POINT", true,
       WireValue::Null()},
      {"trailing blank into CHAR from VARCHAR", WireValue::Text("ab "), Engine::OceanBase, "VARCHAR(10)",
       Engine::OceanBase, "CHAR(10)", false, std::nullopt},
      {"trailing blank CHAR to CHAR", WireValue::Text("ab "), Engine::OceanBase, "CHAR(10)", Engine::OceanBase,
       "CHAR(10)", true, WireValue::Text("ab ")},
      {"double into float, exact", WireValue::Float64(0.5), Engine::OceanBase, "DOUBLE", Engine::OceanBase, "FLOAT",
       true, WireValue::Float64(0.5)},
      {"double into float, rounded", WireValue::Float64(0.1), Engine::OceanBase, "DOUBLE", Engine::OceanBase,
       "FLOAT", false, std::nullopt},
      {"boolean into OceanBase TINYINT", WireValue::Bool(true), Engine::KingbaseES, "BOOLEAN", Engine::OceanBase,
       "TINYINT", true, WireValue::Int(1)},
      {"OceanBase TINYINT into boolean", WireValue::Int(1), Engine::OceanBase, "TINYINT", Engine::KingbaseES,
       "BOOLEAN", true, WireValue::Bool(true)},
      {"unmapped incompatible pair", WireValue::Text("x"), Engine::OceanBase, "VARCHAR(10)", Engine::OceanBase,
       "INT", false, std::nullopt},
      {"uuid into OceanBase text", WireValue::Text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"), Engine::KingbaseES,
       "UUID", Engine::OceanBase, "VARCHAR(36)", true, WireValue::Text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
      {"malformed uuid into OceanBase text", WireValue::Text("not-a-uuid"), Engine::KingbaseES, "UUID",
       Engine::OceanBase, "VARCHAR(36)", false, std::nullopt},
      {"same integer type", WireValue::Int(42), Engine::OceanBase, "INT", Engine::OceanBase, "INT", true,
       WireValue::Int(42)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain::PlanConfig cfg;
    // The config must name the engine that the target type is classified for in the same case.
    cfg.TargetEngine = std::string(domain::engineName(c.targetEngine));
    const auto s = classify(c.source, c.sourceEngine);
    const auto t = classify(c.target, c.targetEngine);
    const auto r = convertDataValue(c.value, "t", "c", s, t, cfg);
    EXPECT_EQ(r.ok, c.ok);
    // Refused cases carry no converted value, so the ok flag alone is checked for them.
    if (c.converted) {
      EXPECT_EQ(r.value, *c.converted);
    }
  }
}

TEST(ProjectedDefaults, LiteralsNullsAndComputedDefaults) {
  auto col = [](std::string name, std::string type, bool nullable, std::optional<std::string> def,
                bool generated = false) {
    domain::Column c;
    c.Name = std::move(name);
    c.Type = std::move(type);
    c.Nullable = nullable;
    c.DefaultValue = std::move(def);
    c.Generated = generated;
    return c;
  };
  const std::vector<domain::Column> columns = {
      col("quoted", "VARCHAR(10)", false, "'it''s'"),
      col("stamp", "TIMESTAMP", false, "CURRENT_TIMESTAMP"),
      col("seq", "BIGINT", false, "nextval('s')"),
      col("nullable", "VARCHAR(10)", true, std::nullopt),
      col("required", "VARCHAR(10)", false, std::nullopt),
      col("number", "INTEGER", false, "42"),
      col("toolong", "VARCHAR(2)", false, "'abc'"),
      col("gen", "INTEGER", true, std::nullopt, true),
  };
  fieldTypes types;
  for (const auto& c : columns) types.emplace(c.Name, classify(c.Type, Engine::KingbaseES));
  const auto got = projectedDefaults(columns, types, Engine::KingbaseES);
  // Columns missing here get no projected value: stamp and seq are computed by the database,
  // required has neither a default nor room for NULL, 'abc' has three characters for VARCHAR(2),
  // and gen is generated. A nullable column without a default yields NULL, and 42 stays text
  // instead of becoming an integer.
  const valueMap want = {
      {"quoted", WireValue::Text("it's")},
      {"nullable", WireValue::Null()},
      {"number", WireValue::Text("42")},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zarn::transfer
