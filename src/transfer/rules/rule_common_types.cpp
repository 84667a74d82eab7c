#include "transfer/rules/rule_common_types.h"

#include <array>
#include <string_view>

#include "base/text.h"
#include "transfer/types/value_types.h"

namespace zarn::transfer {
namespace {

constexpr std::array<std::string_view, 51> kCommonTypeNames{
    "TINYINT",     "SMALLINT",      "MEDIUMINT",      "INTEGER",       "BIGINT",
    "INT1",        "INT3",          "NUMERIC",        "FIXED",         "REAL",
    "FLOAT",       "DOUBLE PRECISION", "BOOLEAN",     "BIT",           "BIT VARYING",
    "CHAR",        "NCHAR",         "NATIONAL CHAR",  "NATIONAL CHARACTER", "VARCHAR",
    "NVARCHAR",    "NVARCHAR2",     "CHAR VARYING",   "NATIONAL CHARACTER VARYING", "TEXT",
    "TINYTEXT",    "MEDIUMTEXT",    "LONGTEXT",       "STRING",        "CLOB",
    "NCLOB",       "BINARY",        "VARBINARY",      "LONG VARBINARY", "BYTEA",
    "RAW",         "BLOB",          "TINYBLOB",       "MEDIUMBLOB",    "LONGBLOB",
    "DATE",        "YEAR",          "DATETIME",       "SMALLDATETIME", "TIME",
    "TIMETZ",      "TIMESTAMP",     "TIMESTAMPTZ",    "JSON",          "JSONB",
    "UUID",
};

}  // namespace

std::string commonRuleTypeName(std::string_view declaration, std::string_view schema) {
  const typeParts parts = parseType(declaration);
  if (parts.dimensions > 0) return {};
  if (!schema.empty() && !text::EqualFoldASCII(schema, "pg_catalog")) return {};
  std::string name = canonicalTypeName(parts.name);
  const std::string suffix = text::ToUpperASCII(parts.suffix);
  if (suffix == "WITH LOCAL TIME ZONE") return {};
  if (suffix == "WITH TIME ZONE") {
    if (name == "TIME") name = "TIMETZ";
    if (name == "TIMESTAMP") name = "TIMESTAMPTZ";
  }
  for (std::string_view common : kCommonTypeNames)
    if (name == common) return name;
  return {};
}

}  // namespace zarn::transfer
