/*
 * Checks, without a server, how columns of user-defined types are classified and matched against
 * columns of an existing target table. Small builders assemble columns, dependencies and plan
 * sides by hand. The first test turns a column into a field by way of its dependency, the second
 * looks for a target column whose type can replace the planned one, and the last pins the message
 * shown when the type has to be created first. Matching needs the settings of both sides, since
 * each column is classified under its own engine.
 */
#include <gtest/gtest.h>

#include <string>

#include "domain/records.h"
#include "transfer/types/pg_type_dependencies.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {
namespace {

// The base type stays empty because an enum is described by its labels alone, whose order matters
// when two enums are compared.
domain::PGTypeDependency Enum(std::string name, std::vector<std::string> labels) {
  return domain::PGTypeDependency{"public", std::move(name), "enum", false, std::move(labels), ""};
}
domain::PGTypeDependency Domain(std::string name, std::string base) {
  return domain::PGTypeDependency{"public", std::move(name), "domain", false, {}, std::move(base)};
}
// Passing std::nullopt as the dependency makes a column of a built-in type.
domain::Column Col(std::string name, std::string type, std::optional<domain::PGTypeDependency> dep) {
  domain::Column c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.PGType = std::move(dep);
  return c;
}
domain::PlanConfig Side(std::string engine, std::string mode = "") {
  domain::PlanConfig c;
  c.TargetEngine = std::move(engine);
  c.TargetMode = std::move(mode);
  return c;
}

// The declared name money_d says nothing about the type. Kind, size 10 and scale 2 come from the
// base text "NUMERIC(10,2)" in the dependency, which the field then keeps.
TEST(PGTypeDependencies, ColumnFields) {
  auto money = Col("m", "money_d", Domain("money_d", "NUMERIC(10,2)"));
  auto f = pgDependencyColumnField(money, Side("KingbaseES"));
  EXPECT_EQ(f.kind, fieldKind::decimal);
  EXPECT_EQ(f.size, 10);
  EXPECT_EQ(f.scale, 2);
  ASSERT_TRUE(f.pgType);
  EXPECT_EQ(f.pgType->Name, "money_d");

  auto arrayEnum = Enum("mood", {"a"});
  arrayEnum.Array = true;
  auto bits = Domain("flag", "boolean");
  // The base text counts only for a domain: the composite with base "int" stays unsupported. On
  // the OceanBase side the dependency is ignored, so "int" is an integer although its domain is
  // over TEXT.
  struct Case {
    domain::Column column;
    domain::PlanConfig side;
    fieldKind want;
    bool dependency;
  } cases[] = {
      {Col("e", "mood", Enum("mood", {"a", "b"})), Side("openGauss", "A"), fieldKind::pgEnum, true},
      {Col("e", "mood[]", arrayEnum), Side("KingbaseES"), fieldKind::unsupported, true},
      {Col("t", "d_text", Domain("d_text", "TEXT")), Side("KingbaseES"), fieldKind::unsupported, true},
      {Col("b", "flag", bits), Side("KingbaseES"), fieldKind::boolean, true},
      {Col("i", "d_int", Domain("d_int", "int8")), Side("openGauss"), fieldKind::integer, true},
      {Col("x", "d", domain::PGTypeDependency{"public", "d", "composite", false, {}, "int"}), Side("KingbaseES"),
       fieldKind::unsupported, true},
      // An OceanBase side classifies the declaration alone.
      {Col("i", "int", Domain("d_int", "TEXT")), Side("OceanBase"), fieldKind::integer, false},
      {Col("i", "int", std::nullopt), Side("KingbaseES"), fieldKind::integer, false},
  };
  for (const auto& c : cases) {
    auto got = pgDependencyColumnField(c.column, c.side);
    EXPECT_EQ(kindName(got.kind), kindName(c.want)) << c.column.Type << " on " << c.side.TargetEngine;
    EXPECT_EQ(static_cast<bool>(got.pgType), c.dependency) << c.column.Type;
  }
}

TEST(PGTypeDependencies, ExistingTargetColumns) {
  const auto own = Side("KingbaseES"), plan = Side("openGauss", "A");
  const auto planned = Col("mood", "public.mood", Enum("mood", {"sad", "ok"}));
  // Wraps the columns in a table. The cases pass std::nullopt instead where the target has no such
  // table.
  auto target = [](std::vector<domain::Column> columns) {
    auto t = domain::NewDbTable("t", "table");
    t.Columns = std::move(columns);
    return std::optional<domain::DbTable>(std::move(t));
  };
  const auto feeling = Col("mood", "app.feeling", Enum("feeling", {"sad", "ok"}));
  // Column names match by exact case, so "Mood" does not serve "mood", while the base types
  // "NUMERIC(10,2)" and "numeric(10,2)" count as equal. A column of a built-in type is not moved
  // onto a domain, even one over the same int.
  struct Case {
    domain::Column column;
    std::optional<domain::DbTable> table;
    bool want;
    std::string type;
  } cases[] = {
      {planned, target({Col("other", "x", Enum("x", {"sad", "ok"})), feeling}), true, "app.feeling"},
      {planned, target({Col("mood", "m2", Enum("m2", {"ok", "sad"}))}), false, "public.mood"},
      {planned, target({Col("Mood", "app.feeling", Enum("feeling", {"sad", "ok"}))}), false, "public.mood"},
      {planned, target({Col("mood", "text", std::nullopt)}), false, "public.mood"},
      {planned, std::nullopt, false, "public.mood"},
      // A later namesake that fits is still found.
      {planned, target({Col("mood", "m2", Enum("m2", {"ok"})), feeling}), true, "app.feeling"},
      {Col("n", "money_d", Domain("money_d", "NUMERIC(10,2)")),
       target({Col("n", "amount", Domain("amount", "numeric(10,2)"))}), true, "amount"},
      {Col("n", "money_d", Domain("money_d", "NUMERIC(10,2)")),
       target({Col("n", "amount", Domain("amount", "numeric(12,2)"))}), false, "money_d"},
      {Col("p", "int", std::nullopt), target({Col("p", "d", Domain("d", "int"))}), false, "int"},
  };
  for (const auto& c : cases) {
    auto [got, reused] = existingPGDependencyColumn(c.column, c.table, own, plan);
    EXPECT_EQ(reused, c.want) << c.column.Name << " " << c.type;
    EXPECT_EQ(got.Type, c.type);
    if (reused) {
      // Finds the target column by its type name and checks that its dependency was taken along
      // with the type. The two must move together, or the column would name one type and describe
      // another.
      for (const auto& t : *c.table->Columns) {
        if (t.Type == c.type) {
          EXPECT_EQ(got.PGType, t.PGType);
        }
      }
      EXPECT_EQ(got.Name, c.column.Name);
    } else {
      // Without a match the planned column has to come back whole, not partly overwritten by a
      // candidate that was tried and rejected.
      EXPECT_EQ(got, c.column);
    }
  }
}

TEST(PGTypeDependencies, DDLFailure) {
  // The column type is plain "mood", yet the message says "public.mood", so the name is built from
  // the schema and name in the dependency.
  EXPECT_EQ(pgDependencyDDLFailure(Col("c", "mood", Enum("mood", {"a"}))).message(),
            "字段 c 引用类型 public.mood，需先在目标库建立并核对该类型及其依赖");
}

}  // namespace
}  // namespace zarn::transfer
