/*
 * Decides whether one source value can go into one target column and in what wire form.
 * convertDataValue tries the special field pairs first, and the first branch that returns settles
 * the answer. Pairs the type model calls compatible then pass unchanged, and what remains gets a
 * few boolean and uuid cases before the rule lookup. Conversions that come back as bound values
 * are turned into wire form again, and a failed step ends in a refusal. projectedDefaults works
 * apart from this, using the same type model to predict the literal defaults a row will receive.
 */
#include "transfer/data/value_gate.h"

#include <optional>
#include <variant>

#include "domain/records.h"
#include "transfer/sql/plan_sql.h"
#include "transfer/types/kingbase_types.h"
#include "transfer/types/opengauss_raw.h"
#include "transfer/types/pg_array.h"
#include "transfer/types/value.h"
#include "transfer/types/value_compatibility.h"
#include "transfer/types/value_time.h"

namespace zarn::transfer {
namespace {

using domain::WireValue;

convertedValue accept(WireValue v) { return {std::move(v), true}; }
// The default initialiser leaves ok false, so callers test ok before using the value.
convertedValue refuse() { return {}; }

// A bound text or boolean back in wire form; anything else is not expected here.
std::optional<WireValue> wireOf(const boundValue& bound) {
  if (const auto* s = std::get_if<std::string>(&bound)) return WireValue::Text(*s);
  if (const auto* b = std::get_if<bool>(&bound)) return WireValue::Bool(*b);
  if (const auto* i = std::get_if<int64_t>(&bound)) return WireValue::FromInt64(*i);
  // Other bound alternatives have no wire form here, which fromResult turns into a refusal.
  return std::nullopt;
}

convertedValue fromResult(const valueResult& r) {
  if (!r.ok) return refuse();
  auto w = wireOf(r.bound);
  if (!w) return refuse();
  return accept(std::move(*w));
}

// BINARY and VARBINARY under their plain and catalog-qualified spellings.
std::string_view kingbaseBinaryKind(const fieldType& f) {
  // An empty result means neither kind, so two fields of other types compare equal in
  // convertDataValue and skip the conversion.
  if (f.engine != Engine::KingbaseES) return {};
  const auto& n = f.parts.name;
  if (n == "BINARY" || n == "PG_CATALOG.BINARY" || n == "PG_CATALOG.\"BINARY\"") return "BINARY";
  if (n == "VARBINARY" || n == "PG_CATALOG.VARBINARY" || n == "PG_CATALOG.\"VARBINARY\"") return "VARBINARY";
  return {};
}

bool openGaussRaw(const fieldType& f) { return f.engine == Engine::openGauss && f.parts.name == "RAW"; }

bool oceanTinyInt(const fieldType& f) {
  return f.engine == Engine::OceanBase && f.kind == fieldKind::integer && f.parts.name == "TINYINT";
}

convertedValue booleanAsInteger(const WireValue& v, const fieldType& source) {
  // Reading under the source field settles which spellings count as true; true is written as 1 and
  // false as 0.
  const auto r = valueFor(v, source);
  if (!r.ok) return refuse();
  const auto* b = std::get_if<bool>(&r.bound);
  return accept(WireValue::Int(b && *b ? 1 : 0));
}

// The text of one single-quoted literal without backslashes, doubled quotes
// made single; nothing for any other text.
std::optional<std::string> quotedLiteral(std::string_view s) {
  // The size test stops a lone quote from serving as both opening and closing quote.
  if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\\') return std::nullopt;
    if (s[i] == '\'') {
      // A quote inside must have its partner before the closing one: 'it''s' gives it's, while '''
      // has no room for a pair and yields nothing.
      if (i + 2 >= s.size() || s[i + 1] != '\'') return std::nullopt;
      ++i;
    }
    out += s[i];
  }
  return out;
}

// Past the built-in conversions only a user rule that maps this very column
// to this very target type lets a value through, and only for a few kinds.
convertedValue userMappedValue(const WireValue& v, std::string_view table, std::string_view column, const fieldType& S,
                               const fieldType& T, const domain::PlanConfig& config, const ruleMappingLookup& mapped) {
  // Calling an empty std::function would throw, so a missing lookup is a refusal.
  if (!mapped) return refuse();
  const auto engine = domain::parseEngine(config.TargetEngine);
  if (!engine) return refuse();
  const auto target = mapped(formatTypeParts(S.parts), table, column, config);
  // Both sides are compared as parsed type parts for the target engine, so a rule that maps the
  // column to another declaration does not count.
  if (!target || effectiveParts(*target, *engine) != T.parts) return refuse();
  if (S.kind == fieldKind::boolean && T.kind == fieldKind::integer) return booleanAsInteger(v, S);
  if (S.kind == fieldKind::integer && T.kind == fieldKind::boolean) return fromResult(valueFor(v, S));
  if (T.kind == fieldKind::text && (S.kind == fieldKind::uuid || S.kind == fieldKind::json))
    return valueFor(v, S).ok ? accept(v) : refuse();
  return refuse();
}

}  // namespace

valueMap projectedDefaults(const std::vector<domain::Column>& columns, const fieldTypes& types, Engine engine) {
  valueMap out;
  for (const auto& column : columns) {
    if (column.Generated) continue;
    const auto rendered = safeDefault(column.DefaultValue, engine, column);
    if (!rendered) continue;
    // A nullable column with no declared default stores null, just like an explicit NULL default.
    if (*rendered == "NULL" || (!column.DefaultValue && column.Nullable)) {
      out.insert_or_assign(column.Name, WireValue::Null());
      continue;
    }
    if (rendered->empty()) continue;
    // Functions and CURRENT_ values are computed by the database at insert time.
    if (rendered->find('(') != std::string::npos || rendered->starts_with("CURRENT_")) continue;
    const auto type = types.find(column.Name);
    if (type == types.end()) continue;
    // A quoted literal loses its quotes, so 'abc' becomes abc; an unquoted one such as 0 is taken
    // as it stands.
    const auto candidate = WireValue::Text(quotedLiteral(*rendered).value_or(*rendered));
    if (valueFor(candidate, type->second).ok) out.insert_or_assign(column.Name, candidate);
  }
  return out;
}

convertedValue convertDataValue(const WireValue& v, std::string_view table, std::string_view column, const fieldType& S,
                                const fieldType& T, const domain::PlanConfig& config, const ruleMappingLookup& mapped) {
  // Null passes before any type check; whether the column accepts null is not tested here.
  if (v.is_null()) return accept(v);
  if (v.is_text() && S.kind == fieldKind::oceanCollection && !S.oceanTextEscapes &&
      v.as_text().find('\\') != std::string_view::npos)
    return refuse();
  if (S.kind == fieldKind::floating && T.kind == fieldKind::floating && T.size < S.size) {
    // A narrower float keeps the value only when nothing is rounded away.
    const auto a = valueFor(v, S);
    const auto b = valueFor(v, T);
    // Both readings must give the same bound value: 0.5 is exact in single and double precision,
    // but 0.1 is a different number in each.
    if (!a.ok || !b.ok || a.bound.index() != b.bound.index() || !(a.bound == b.bound)) return refuse();
    return accept(v);
  }
  if (v.is_text() && S.kind == fieldKind::text && T.kind == fieldKind::text && T.fixed && !S.fixed &&
      v.as_text().ends_with(' '))
    return refuse();  // the fixed-width target would drop the blank
  if (S.kind == fieldKind::bit && T.kind == fieldKind::bit) {
    const auto r = valueFor(v, S);
    if (!r.ok) return refuse();
    // The type model's key is written instead of the original spelling.
    return accept(WireValue::Text(r.key));
  }
  // This and the conversions below must precede the general compatibility test, which would return
  // the source spelling unchanged.
  if (v.is_text() && S.engine == Engine::KingbaseES && S.parts.name == "SYS.TIMESTAMP" &&
      S.kind == fieldKind::timestampZone && T.kind == fieldKind::timestampZone)
    return fromResult(timeValue(v.as_text(), S));
  if (v.is_text() && S.kind == fieldKind::nativeText && S.parts.name == T.parts.name &&
      (S.parts.name == "NUMRANGE" || S.parts.name == "TSTZRANGE") && compatibleFields(S, T))
    return fromResult(portableRangeValue(v.as_text(), S));
  if (v.is_text() && S.kind == fieldKind::array && T.kind == fieldKind::array && compatibleFields(S, T)) {
    const auto r = pgArrayValueFor(v.as_text(), S, T);
    if (!r.ok) return refuse();
    return accept(WireValue::Text(r.text));
  }
  if (S.kind == fieldKind::binary && T.kind == fieldKind::binary) {
    // Conversion runs only when the kinds differ, including when just one side has a kind; equal
    // kinds fall through to the tests below.
    if (kingbaseBinaryKind(S) != kingbaseBinaryKind(T)) {
      auto w = convertKingbaseBinaryWire(v, S, T);
      if (!w) return refuse();
      return accept(std::move(*w));
    }
    if (openGaussRaw(S) != openGaussRaw(T)) {
      auto w = convertOpenGaussRawWire(v, S);
      if (!w) return refuse();
      return accept(std::move(*w));
    }
  }
  if (compatibleFields(S, T)) return accept(v);
  if (S.kind == fieldKind::boolean && oceanTinyInt(T)) return booleanAsInteger(v, S);
  // The integer is read under the target's boolean field, so a value that field does not accept is
  // refused.
  if (oceanTinyInt(S) && T.kind == fieldKind::boolean) return fromResult(valueFor(v, T));
  if (S.kind == fieldKind::uuid && T.kind == fieldKind::text && config.TargetEngine == "OceanBase")
    return valueFor(v, S).ok ? accept(v) : refuse();
  return userMappedValue(v, table, column, S, T, config, mapped);
}

}  // namespace zarn::transfer
