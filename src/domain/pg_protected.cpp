#include "domain/pg_protected.h"

#include <string>

#include "base/text.h"
#include "domain/engine.h"
#include "domain/records.h"

namespace zarn::domain {

namespace {
// Ends in one blank: "build 10d38387" must be followed by more of the version.
constexpr std::string_view kOpenGaussProtectedPrefix = "(openGauss-lite 7.0.0-RC1 build 10d38387) ";
constexpr std::string_view kKingbaseProtectedVersion = "KingbaseES V008R030C011";
}  // namespace

bool PGProtectedScalarType(std::string_view declared_type) {
  std::string t = text::ToLowerASCII(text::TrimSpace(declared_type));
  return t == "pg_catalog.byteawithoutordercol" || t == "pg_catalog.byteawithoutorderwithequalcol";
}

bool PGProtectedBaseline(std::string_view engine, std::string_view mode, std::string_view version) {
  const auto e = parseEngine(engine);
  if (e == Engine::openGauss) return text::EqualFoldASCII(mode, "A") && version.starts_with(kOpenGaussProtectedPrefix);
  if (e == Engine::KingbaseES) return text::EqualFoldASCII(mode, "mysql") && version == kKingbaseProtectedVersion;
  return false;
}

// Source columns are left out: their values are never written.
bool PlanTable::UsesPGProtectedStorage() const {
  auto any = [](const List<Column>& columns) {
    if (!columns) return false;
    for (const auto& c : *columns)
      if (PGProtectedScalarType(c.Type)) return true;
    return false;
  };
  return any(Desired.Columns) || (Target && any(Target->Columns));
}

}  // namespace zarn::domain
