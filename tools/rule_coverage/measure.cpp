// Measures the rule-coverage evidence on the test servers and writes the document.
//   zarn_rule_coverage_measure <inventory.tsv> <out.json>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "database/adapter.h"
#include "transfer/round_trip.h"
#include "transfer/rules/plan_mapping.h"
#include "transfer/rules/rule_coverage.h"
#include "transfer/rules/rules_catalog.h"
#include "transfer/sql/plan_sql.h"

namespace {

using namespace zarn;
using domain::Engine;
using transfer::fieldKind;
using transfer::ruleCoverageSourceEvidence;
using transfer::ruleCoverageTargetEvidence;

constexpr std::string_view kVersion = "zarn-standin-1";
// Conversion errors quote the column name, so this text ends up in the recorded reasons, as the
// kept rows show.
constexpr std::string_view kColumn = "样本列";
constexpr std::string_view kCatalogOnly = "来源目录将其标记为伪类型，不能用于普通表字段。";
constexpr std::string_view kDeclarationRejected = "来源基线实测拒绝使用该声明创建普通表字段。";
constexpr std::string_view kFixtureRejected = "来源基线允许建列，现有样本未能验证该类型的值可无损写入和读回。";

// Rows measured on the engines themselves, which the stand-in servers cannot reproduce.
constexpr std::string_view kKept[] = {
    R"j({"sourceEngine":"KingbaseES","sourceType":"BIGINT","sourceStatus":"declared","targets":[{"engine":"OceanBase","status":"verified","targetType":"bigint(20)"},{"engine":"openGauss","status":"verified","targetType":"bigint"}]})j",
    R"j({"sourceEngine":"KingbaseES","sourceType":"BIGINT[]","sourceStatus":"declared","targets":[{"engine":"OceanBase","status":"pending","reason":"字段 样本列（bigint[]）缺少适用于此方向的字段类型规则，请核对目标声明并配置规则"},{"engine":"openGauss","status":"verified","targetType":"bigint[]"}]})j",
    R"j({"sourceEngine":"KingbaseES","sourceType":"bfile","sourceStatus":"declared","catalogSchema":"pg_catalog","catalogName":"bfile","targets":[{"engine":"OceanBase","status":"pending","reason":"字段 样本列（bfile）缺少适用于此方向的字段类型规则，请核对目标声明并配置规则"},{"engine":"openGauss","status":"pending","targetType":"bfile","reason":"目标字段 样本列（bfile）引用数据库服务器上的外部文件，需要在目标环境手工配置目录并核对文件内容，不能清空目标表"}]})j",
    R"j({"sourceEngine":"KingbaseES","sourceType":"anyarray","sourceStatus":"catalog-only","catalogSchema":"pg_catalog","catalogName":"anyarray","sourceReason":"来源目录将其标记为伪类型，不能用于普通表字段。","targets":[{"engine":"OceanBase","status":"source-unavailable","reason":"来源目录将其标记为伪类型，不能用于普通表字段。"},{"engine":"openGauss","status":"source-unavailable","reason":"来源目录将其标记为伪类型，不能用于普通表字段。"}]})j",
    R"j({"sourceEngine":"OceanBase","sourceType":"VARCHAR(8)","sourceStatus":"declared","targets":[{"engine":"KingbaseES","status":"verified","targetType":"character varying(8)"},{"engine":"openGauss","status":"pending","targetType":"character varying(8 char)","reason":"目标兼容模式会将字段 样本列 的空字符串写成 NULL"}]})j",
    R"j({"sourceEngine":"openGauss","sourceType":"NCLOB","sourceStatus":"declaration-rejected","sourceReason":"来源基线实测拒绝使用该声明创建普通表字段。","targets":[{"engine":"KingbaseES","status":"source-unavailable","reason":"来源基线实测拒绝使用该声明创建普通表字段。"},{"engine":"OceanBase","status":"source-unavailable","reason":"来源基线实测拒绝使用该声明创建普通表字段。"}]})j",
    R"j({"sourceEngine":"openGauss","sourceType":"XML","sourceStatus":"fixture-rejected","sourceReason":"来源基线允许建列，现有样本未能验证该类型的值可无损写入和读回。","targets":[{"engine":"KingbaseES","status":"source-unavailable","reason":"来源基线允许建列，现有样本未能验证该类型的值可无损写入和读回。"},{"engine":"OceanBase","status":"source-unavailable","reason":"来源基线允许建列，现有样本未能验证该类型的值可无损写入和读回。"}]})j",
};

// Each database call gets its own 60 seconds, so a long inventory does not use up a shared
// deadline.
Context ctx() { return Context::Background().WithTimeout(std::chrono::seconds(60)); }

// The NUL between the fields keeps different rows apart: without it, "ab" and "c" would give the
// same key as "a" and "bc".
std::string rowKey(std::string_view engine, std::string_view type, std::string_view schema, std::string_view name) {
  return std::string(engine) + '\0' + std::string(type) + '\0' + std::string(schema) + '\0' + std::string(name);
}

// Literals of the PostgreSQL types that have no field kind of their own here.
const std::map<std::string, std::string>& pgNativeLiterals() {
  // The keys are upper case, as scalarLiterals looks them up. The quoted "CHAR" is PostgreSQL's
  // one-byte type and not the same as CHAR.
  static const std::map<std::string, std::string> m{
      {"INET", "'192.168.0.1'"},
      {"CIDR", "'10.0.0.0/8'"},
      {"MACADDR", "'08:00:2b:01:02:03'"},
      {"MACADDR8", "'08:00:2b:01:02:03:04:05'"},
      {"MONEY", "'12.34'"},
      {"POINT", "'(1,2)'"},
      {"LINE", "'{1,-1,0}'"},
      {"LSEG", "'[(0,0),(1,1)]'"},
      {"BOX", "'(1,1),(0,0)'"},
      {"PATH", "'[(0,0),(1,1)]'"},
      {"POLYGON", "'((0,0),(1,1),(1,0))'"},
      {"CIRCLE", "'<(0,0),1>'"},
      {"INTERVAL", "'1 day 02:03:04'"},
      {"TSVECTOR", "'a b'"},
      {"TSQUERY", "'a & b'"},
      {"XML", "'<a>1</a>'"},
      {"INT4RANGE", "'[1,5)'"},
      {"INT8RANGE", "'[1,5)'"},
      {"NUMRANGE", "'[1.5,2.5)'"},
      {"DATERANGE", "'[2024-01-01,2024-02-01)'"},
      {"TSRANGE", "'[\"2024-01-01 00:00\",\"2024-01-02 00:00\")'"},
      {"TSTZRANGE", "'[\"2024-01-01 00:00+00\",\"2024-01-02 00:00+00\")'"},
      {"PG_LSN", "'0/16B3748'"},
      {"TXID_SNAPSHOT", "'10:20:10,14,15'"},
      {"OID", "'1'"},
      {"NAME", "'abc'"},
      {"\"CHAR\"", "'a'"},
      {"JSONPATH", "'$.a'"},
      {"TID", "'(0,1)'"},
      {"XID", "'1'"},
      {"CID", "'1'"},
  };
  return m;
}

// Sample values of a scalar declaration; none when the tool has none for its kind.
std::vector<std::string> scalarLiterals(const transfer::fieldType& f, Engine engine) {
  const bool ocean = engine == Engine::OceanBase;
  switch (f.kind) {
    case fieldKind::integer:
      // ZEROFILL makes a MySQL column unsigned, so -1 is left out. 200 fits an unsigned byte but
      // not a signed one.
      if (f.isUnsigned || f.parts.suffix.find("ZEROFILL") != std::string::npos) return {"0", "1", "200"};
      return {"0", "1", "-1"};
    // With a scale, 0.5 is the safer sample: DECIMAL(2,2) has no digit before the point and could
    // not hold 1.
    case fieldKind::decimal: return {"0", f.scale > 0 ? "0.5" : "1"};
    case fieldKind::floating: return {"0", "1.5"};
    case fieldKind::boolean: return ocean ? std::vector<std::string>{"0", "1"} : std::vector<std::string>{"true", "false"};
    case fieldKind::text:
    case fieldKind::pgChar:
      if (f.size == 0) return {"''"};
      // A bare CHAR holds one character, so 'abc' would not fit. Declared sizes 1 and 2 are
      // limited in the same way on the next line.
      if (f.parts.parameters.empty() && transfer::canonicalTypeName(f.parts.name) == "CHAR") return {"'a'"};
      if (f.size > 0 && f.size < 3) return {"'a'"};
      return {"'a'", "'abc'"};
    case fieldKind::binary:
      // A single byte fits even BINARY(1). The other engines get two bytes, the second of them
      // zero.
      if (ocean) return f.size == 0 ? std::vector<std::string>{"X''"} : std::vector<std::string>{"X'7F'"};
      return {"'\\x7f00'::bytea"};
    case fieldKind::bit:
      // A fixed bit string must have exactly the declared length, so BIT(3) gets B'111'.
      if (f.fixed && f.size > 0) return {"B'" + std::string(static_cast<size_t>(f.size), '1') + "'"};
      return {"B'101'"};
    case fieldKind::date: return {"'2024-01-02'"};
    case fieldKind::time: return {"'12:34:56'"};
    case fieldKind::timeZone: return {"'12:34:56+08'"};
    case fieldKind::timestamp: return {"'2024-01-02 03:04:05'"};
    case fieldKind::timestampZone:
      // OceanBase gets the literal without an offset; the other engines get one with +08.
      if (ocean) return {"'2024-01-02 03:04:05'"};
      return {"'2024-01-02 03:04:05+08'"};
    case fieldKind::year: return {"2024"};
    case fieldKind::uuid: return {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'"};
    case fieldKind::json: return {"'{\"a\": 1}'"};
    default: break;
  }
  if (!ocean) {
    // Reduces the name to a key of the table above: PG_CATALOG.INET becomes INET after its
    // 11-character prefix is cut, and an interval with a field range becomes plain INTERVAL.
    std::string name = f.parts.name;
    if (name.starts_with("PG_CATALOG.")) name = name.substr(11);
    if (name.starts_with("INTERVAL")) name = "INTERVAL";
    if (auto it = pgNativeLiterals().find(name); it != pgNativeLiterals().end()) return {it->second};
  }
  return {};
}

// For an array, wraps each sample of the element type once per dimension and casts it: INTEGER[][]
// yields ARRAY[ARRAY[0]]::INTEGER[][] and so on. An empty result means that there is nothing to
// measure with.
std::vector<std::string> sampleLiterals(std::string_view declaration, Engine engine, std::string_view mode) {
  const transfer::fieldType f = transfer::classifyTarget(declaration, engine, mode);
  std::vector<std::string> out;
  transfer::typeParts parts = transfer::parseType(declaration);
  if (parts.dimensions > 0) {
    // No array samples for OceanBase, nor for more than two dimensions.
    if (engine == Engine::OceanBase || parts.dimensions > 2) return {};
    const int dimensions = parts.dimensions;
    // Without its dimensions the declaration names the element type, which is then classified by
    // itself.
    parts.dimensions = 0;
    const std::string element = transfer::formatTypeParts(parts);
    for (std::string e : scalarLiterals(transfer::classifyTarget(element, engine, mode), engine)) {
      for (int i = 0; i < dimensions; ++i) e = "ARRAY[" + e + "]";
      out.push_back(e + "::" + std::string(declaration));
    }
  } else {
    out = scalarLiterals(f, engine);
  }
  // NULL is only added to real samples. Alone it would let a type pass without one actual value
  // being stored.
  if (!out.empty()) out.push_back("NULL");
  return out;
}

struct server {
  std::unique_ptr<testing::roundTripServer> rt;
  std::string mode;
};

// The column's type as the server's catalog writes it, lower case.
std::string catalogType(testing::roundTripServer& s, std::string_view declaration) {
  database::Adapter& a = *s.adapter;
  const std::string table = "zv_cov_probe";
  // Dropped both before and after use, so a table left by an aborted run does not spoil the probe.
  const std::string q = a.Qualified(s.schema, table);
  (void)a.ExecContext(ctx(), "DROP TABLE IF EXISTS " + q);
  // An empty answer means that the type is unknown; measureTarget then does not count the target
  // as verified.
  if (!a.ExecContext(ctx(), "CREATE TABLE " + q + " (v " + std::string(declaration) + ")")) return {};
  std::string out;
  if (s.engine == Engine::OceanBase) {
    auto r = a.QueryRowContext(ctx(),
                               "SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                               "AND TABLE_NAME = ? AND COLUMN_NAME = 'v'",
                               {table});
    if (r && !r->cells.empty() && r->cells[0]) out = *r->cells[0];
  } else {
    // format_type writes the modifier too, so a varchar of length 8 reads "character varying(8)".
    // The qualified name is cast to regclass, so the lookup does not depend on the search path.
    auto r = a.QueryRowContext(ctx(),
                               "SELECT format_type(a.atttypid, a.atttypmod) FROM pg_attribute a WHERE a.attrelid = "
                               "CAST($1 AS regclass) AND a.attname = 'v'",
                               {q});
    if (r && !r->cells.empty() && r->cells[0]) out = *r->cells[0];
  }
  (void)a.ExecContext(ctx(), "DROP TABLE IF EXISTS " + q);
  return text::ToLowerASCII(out);
}

// One inventory line. Schema and name are empty for a type that is not identified by a catalog
// entry.
struct inventoryRow {
  std::string engine, type, schema, name;
};

// Has three forms: a status other than "declared" with its reason, "declared" with a pending
// reason, or "declared" with values to send to the targets.
struct sourceOutcome {
  std::string status = "declared";
  std::string reason;         // the source reason of a refused source
  std::string pendingReason;  // why the targets were not measured
  std::vector<domain::WireValue> values;
};

// PostgreSQL marks pseudo-types with typtype "p". A false result is ambiguous, so found says
// whether the type exists at all; a failed query also leaves it false.
bool pgPseudoType(testing::roundTripServer& s, const inventoryRow& row, bool& found) {
  auto r = s.adapter->QueryContext(ctx(),
                                   "SELECT t.typtype FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace "
                                   "WHERE n.nspname = $1 AND t.typname = $2",
                                   {row.schema, row.name});
  found = r && !r->rows.empty();
  return found && r->rows[0][0] && *r->rows[0][0] == "p";
}

// Narrows down in steps: catalog entry, accepted declaration, available samples, then a round trip
// on the source itself. The first step that fails decides the outcome.
sourceOutcome measureSource(server& s, const inventoryRow& row) {
  sourceOutcome out;
  testing::roundTripServer& rt = *s.rt;
  const bool ocean = rt.engine == Engine::OceanBase;
  if (!ocean && !row.schema.empty()) {
    bool found = false;
    if (pgPseudoType(rt, row, found)) {
      out.status = "catalog-only";
      out.reason = std::string(kCatalogOnly);
      return out;
    }
    if (!found) {
      // Absence here only says something about the server being measured, so the source stays
      // "declared" and its targets become pending.
      out.pendingReason = "测量环境的来源替身没有目录类型 " + row.schema + "." + row.name + "，未能实测";
      return out;
    }
  }
  database::Adapter& a = *rt.adapter;
  const std::string q = a.Qualified(rt.schema, "zv_cov_source");
  (void)a.ExecContext(ctx(), "DROP TABLE IF EXISTS " + q);
  // Only asks whether the declaration is accepted. The table is dropped before the result is
  // looked at, so no branch leaves it behind.
  auto created = a.ExecContext(ctx(), "CREATE TABLE " + q + " (v " + row.type + ")");
  (void)a.ExecContext(ctx(), "DROP TABLE IF EXISTS " + q);
  if (!created) {
    const std::string& m = created.error().message();
    // Only an error that speaks of a pseudo-type counts as a rejection of the declaration. Any
    // other failure leaves the row unmeasured rather than refused.
    if (!ocean && m.find("pseudo-type") != std::string::npos) {
      out.status = "declaration-rejected";
      out.reason = std::string(kDeclarationRejected);
      return out;
    }
    out.pendingReason = "测量环境的来源替身不能以该声明建列，未能实测";
    return out;
  }
  std::vector<std::string> literals = sampleLiterals(row.type, rt.engine, s.mode);
  // MySQL synonyms (INT1, FIXED, LONG ...) take the values of the type the server made of them.
  if (literals.empty() && ocean) literals = sampleLiterals(catalogType(rt, row.type), rt.engine, s.mode);
  if (literals.empty()) {
    out.pendingReason = "测量工具尚无该类型的样本值，未能实测";
    return out;
  }
  auto outcome = testing::RunRoundTrip(rt, "cov", {row.type, literals});
  if (!outcome.failures.empty()) {
    std::cerr << row.engine << " " << row.type << ": " << outcome.failures.front() << "\n";
    out.status = "fixture-rejected";
    out.reason = std::string(kFixtureRejected);
    return out;
  }
  // The targets receive these values from the source round trip, not the literals, so both sides
  // are tested on the same data.
  for (const auto& v : outcome.values) out.values.push_back(v.source);
  return out;
}

// Converts the source type, writes it as target SQL and sends the source's values through the
// target. Each early return states why there is no verified result.
ruleCoverageTargetEvidence measureTarget(server& source, server& target, const inventoryRow& row,
                                         const sourceOutcome& src) {
  ruleCoverageTargetEvidence out;
  out.Engine = std::string(domain::engineName(target.rt->engine));
  if (src.status != "declared") {
    out.Status = "source-unavailable";
    out.Reason = src.reason;
    return out;
  }
  // The default for all early returns below; only the last step raises it to "verified".
  out.Status = "pending";
  if (!src.pendingReason.empty()) {
    out.Reason = src.pendingReason;
    return out;
  }
  const auto* sourceRow = transfer::ruleCatalogEngineFor(source.rt->engine);
  const auto* targetRow = transfer::ruleCatalogEngineFor(target.rt->engine);
  domain::PlanConfig cfg;
  // Versions and target mode come from the rule catalog and not from the connected servers, so the
  // rules are chosen for the catalog's baselines.
  cfg.SourceVersion = std::string(sourceRow->version);
  cfg.TargetEngine = out.Engine;
  cfg.TargetMode = std::string(targetRow->mode);
  cfg.TargetVersion = std::string(targetRow->version);
  domain::Column column;
  column.Name = std::string(kColumn);
  column.Type = row.type;
  auto converted = transfer::convertColumn("", source.rt->engine, source.mode, column, cfg);
  if (!converted) {
    out.Reason = converted.error().error.message();
    return out;
  }
  auto written = transfer::safeTypeSQL(converted->Type, target.rt->engine);
  if (!written) {
    // A rule was found, but its type cannot be turned into SQL, so nothing is created on the
    // target.
    out.Reason = "目标类型 " + converted->Type + " 不能自动写出";
    return out;
  }
  auto outcome = testing::RunRoundTrip(*target.rt, "cov", {*written, {}, src.values});
  if (!outcome.failures.empty()) {
    // Recorded for a failed round trip as well, so that the document shows which type was tried.
    out.TargetType = catalogType(*target.rt, *written);
    out.Reason = "目标往返未通过：" + outcome.failures.front();
    return out;
  }
  out.TargetType = catalogType(*target.rt, *written);
  // A successful round trip is not enough: the row also needs the type name from the target's
  // catalog.
  if (out.TargetType.empty()) {
    out.Reason = "目标目录没有给出字段类型";
    return out;
  }
  out.Status = "verified";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zarn_rule_coverage_measure <inventory.tsv> <out.json>\n";
    return 2;
  }
  // Indexed by the same four fields as an inventory line. A kept row replaces the measurement for
  // that line.
  std::map<std::string, ruleCoverageSourceEvidence> kept;
  for (std::string_view text : kKept) {
    auto v = json::Parse(text);
    ruleCoverageSourceEvidence e;
    // Decoded before any server is opened, so a broken row stops the run early.
    if (!v || !transfer::ReadJSON(*v, e)) {
      std::cerr << "a kept row does not decode\n";
      return 1;
    }
    kept[rowKey(e.SourceEngine, e.SourceType, e.CatalogSchema, e.CatalogName)] = e;
  }

  // All engines are opened up front, since a measured row needs its source and every other engine
  // as target. If one cannot be opened, the run ends without a document.
  std::map<Engine, server> servers;
  for (const auto& row : transfer::ruleCatalogEngines()) {
    std::string error;
    server s;
    s.mode = std::string(row.mode);
    s.rt = testing::OpenRoundTripServer(row.engine, row.mode, error);
    if (!s.rt) {
      std::cerr << domain::engineName(row.engine) << ": " << error << "\n";
      return 1;
    }
    servers.emplace(row.engine, std::move(s));
  }

  std::ifstream in(argv[1]);
  std::vector<std::string> lines;
  std::string line;
  size_t verified = 0, total = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) f.push_back(cell);
    // A line may stop after the type: missing schema and name become empty strings, and cells
    // after the fourth are dropped.
    f.resize(4);
    inventoryRow row{f[0], f[1], f[2], f[3]};
    ruleCoverageSourceEvidence e;
    // Kept rows enter the document only where the inventory lists them, so the output follows the
    // inventory's order.
    if (auto k = kept.find(rowKey(row.engine, row.type, row.schema, row.name)); k != kept.end()) {
      e = k->second;
    } else {
      auto engine = domain::parseEngine(row.engine);
      if (!engine) {
        std::cerr << "unknown engine " << row.engine << "\n";
        return 1;
      }
      server& source = servers.at(*engine);
      e.SourceEngine = row.engine;
      e.SourceType = row.type;
      e.CatalogSchema = row.schema;
      e.CatalogName = row.name;
      const sourceOutcome src = measureSource(source, row);
      e.SourceStatus = src.status;
      e.SourceReason = src.reason;
      // Targets in byte order of their engine names.
      std::map<std::string, Engine> targets;
      for (const auto& t : transfer::ruleCatalogEngines())
        if (t.engine != *engine) targets.emplace(std::string(domain::engineName(t.engine)), t.engine);
      for (const auto& [name, t] : targets) e.Targets.push_back(measureTarget(source, servers.at(t), row, src));
    }
    // Counts the kept rows' outcomes as well, so the final totals cover the whole document.
    for (const auto& t : e.Targets) {
      ++total;
      if (t.Status == "verified") ++verified;
    }
    std::string text;
    json::Writer w(text);
    transfer::WriteJSON(w, e);
    lines.push_back(std::move(text));
  }

  // Assembled by hand so that each entry takes one line and a changed row shows up as a one-line
  // difference.
  std::string doc = "{\"evidenceVersion\":";
  json::AppendQuoted(doc, kVersion);
  doc += ",\"entries\":[\n";
  // Every entry but the last is followed by a comma, as JSON allows none before the closing
  // bracket.
  for (size_t i = 0; i < lines.size(); ++i) doc += "  " + lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
  doc += "]}\n";
  // Reads the document back with the evidence decoder first. If that refuses it, the existing
  // output file has not been touched yet.
  if (auto checked = transfer::decodeRuleCoverageEvidence(doc); !checked) {
    std::cerr << checked.error().message() << "\n";
    return 1;
  }
  // Binary mode keeps the line ends as written on every platform.
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << doc;
  // Flushing brings out write errors such as a full disk, and it also fails when the file could
  // not be opened.
  if (!out.flush()) {
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }
  std::cerr << lines.size() << " rows, " << verified << " of " << total << " target outcomes verified\n";
  return 0;
}
