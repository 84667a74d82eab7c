/*
 * Converts column types between engines. convertColumnWithTrial leads: sourceDecision settles what
 * the source column alone decides, then a matching rule supplies the target type, or else
 * builtInTarget does, mostly through defaultMapping. The chosen type is classified again and must
 * pass the spelling, decimal limit and narrowing checks, whether it came from a rule or not.
 * Refusals travel as columnIssue values, some decimal ones with a record attached. A trial object,
 * when given, collects the match and shapes on the way without changing the outcome.
 */
#include <string>

#include "base/text.h"
#include "domain/pg_catalog_reference.h"
#include "domain/pg_protected.h"
#include "transfer/types/kingbase_types.h"
#include "transfer/types/ocean_collection.h"
#include "transfer/types/opengauss_sparse.h"
#include "transfer/types/pg_manual_fields.h"
#include "transfer/rules/pg_protected.h"
#include "transfer/types/pg_type_dependencies.h"
#include "transfer/rules/decimal_precision_issue.h"
#include "transfer/rules/plan_mapping.h"
#include "transfer/rules/plan_rules.h"
#include "transfer/sql/plan_sql.h"
#include "transfer/types/value_compatibility.h"

namespace zarn::transfer {

namespace {

// Splits a decimal into digits before and after the point: NUMERIC(10,2) gives 8 and 2. A negative
// size means no fixed precision, so there is no shape to show.
std::optional<decimalShape> shapeOf(const fieldType& field) {
  if (field.kind != fieldKind::decimal || field.size < 0) return std::nullopt;
  return decimalShape{field.size - field.scale, field.scale};
}

std::string dimensionsText(int dimensions) {
  std::string out;
  for (int i = 0; i < dimensions; ++i) out += "[]";
  return out;
}

// A declaration kept as the target: written in the target engine's spelling, or refused.
std::optional<std::string> kept(const typeParts& parts, Engine engine) {
  return safeTypeSQL(formatTypeParts(parts), engine);
}

// Decimal digits of the largest unsigned value of that many bits.
int unsignedDigits(int64_t bits) {
  // For example 8 bits reach 255, three digits, and 32 bits reach 4294967295, ten digits. Zero
  // marks a width without an entry, which defaultMapping treats as no mapping.
  switch (bits) {
    case 8: return 3;
    case 16: return 5;
    case 24: return 8;
    case 32: return 10;
    case 64: return 20;
    default: return 0;
  }
}

std::optional<std::string> textMapping(const typeParts& source, Engine sourceEngine, Engine targetEngine) {
  typeParts p = source;
  const bool toOcean = targetEngine == Engine::OceanBase;
  // These refusals have their wording in missingDefaultMapping, which tests the same names again;
  // a change here needs the matching change there.
  if (sourceEngine == Engine::OceanBase && p.name == "STRING" && !toOcean) return std::nullopt;
  if (toOcean && (p.name == "VARCHAR" || p.name == "BPCHAR") && p.parameters.empty()) return std::nullopt;
  if (toOcean) {
    // A byte-limited CHAR is refused, but other types just lose their unit: VARCHAR(10 BYTE)
    // becomes VARCHAR(10), whose ten characters have room for anything that fitted into ten bytes.
    if (p.name == "CHAR" && p.lengthUnit == "BYTE") return std::nullopt;
    p.lengthUnit.clear();
  }
  if (p.name == "NCHAR" || p.name == "NCLOB" || p.name == "NVARCHAR" || p.name == "NVARCHAR2") return std::nullopt;
  // The large text types collapse into TEXT. Only the array dimensions are carried over;
  // parameters and length unit are dropped with the old name.
  if (!toOcean && (p.name == "CLOB" || p.name == "TINYTEXT" || p.name == "MEDIUMTEXT" || p.name == "LONGTEXT")) {
    typeParts text;
    text.name = "TEXT";
    text.dimensions = p.dimensions;
    return kept(text, targetEngine);
  }
  return kept(p, targetEngine);
}

// PG-family types that both PG-family engines carry keep the source's own spelling.
bool keepsPGSpelling(const typeParts& p, Engine sourceEngine, Engine targetEngine) {
  // The first test holds for scalars and arrays alike; the types below it qualify only as arrays
  // and go through the ordinary mapping otherwise.
  if (sharedPGNativeText(p.name) || pgCatalogChar(targetEngine, p.name)) return true;
  if (p.dimensions == 0) return false;
  return p.name == "GTSVECTOR" || (p.name == "LINE" && openGaussToKingbaseLine(sourceEngine, targetEngine)) ||
         (pgNullElementCatalogArray(sourceEngine, p.name) && pgNullElementCatalogArray(targetEngine, p.name));
}

// Clock times, times with a zone and the two kinds of timestamps.
std::optional<std::string> timeMapping(fieldKind kind, typeParts p, Engine sourceEngine, Engine targetEngine,
                                       const domain::PlanConfig& cfg) {
  const bool toOcean = targetEngine == Engine::OceanBase;
  const bool fromOcean = sourceEngine == Engine::OceanBase;
  switch (kind) {
    case fieldKind::time:
      if (toOcean) return kept(p, targetEngine);
      if (targetEngine == Engine::KingbaseES) {
        // OceanBase TIME holds negative durations and values beyond 24 hours. Only KingbaseES in
        // MySQL mode gets a counterpart, SYS.TIME with the same parameters; a clock type would
        // lose part of the range.
        if (fromOcean) {
          if (!kingbaseMySQLMode(cfg)) return std::nullopt;
          typeParts t;
          t.name = "SYS.TIME";
          t.parameters = p.parameters;
          return kept(t, targetEngine);
        }
        // The qualified name picks the clock type rather than SYS.TIME, which also holds
        // durations. The spelling is returned unchecked here, but convertColumnWithTrial still
        // puts it through safeTypeSQL.
        if (sourceEngine == Engine::openGauss) {
          typeParts t = p;
          t.name = "PG_CATALOG.TIME";
          return formatTypeParts(t);
        }
        return kept(p, targetEngine);
      }
      if (fromOcean) return std::nullopt;
      return kept(p, targetEngine);
    case fieldKind::timeZone:
      if (toOcean) return std::nullopt;
      return kept(p, targetEngine);
    case fieldKind::timestamp:
      // Only the name changes, so the seconds precision is kept: TIMESTAMP(3) becomes DATETIME(3)
      // on OceanBase. For KingbaseES in MySQL mode the missing zone is written out, so the meaning
      // does not depend on how that mode reads a bare TIMESTAMP.
      if (toOcean) {
        p.name = "DATETIME";
      } else {
        p.name = "TIMESTAMP";
        if (targetEngine == Engine::KingbaseES && kingbaseMySQLMode(cfg)) p.suffix = "WITHOUT TIME ZONE";
      }
      return kept(p, targetEngine);
    case fieldKind::timestampZone:
      if (toOcean) return std::nullopt;
      p.name = "TIMESTAMP";
      p.suffix = "WITH TIME ZONE";
      return kept(p, targetEngine);
    default: return std::nullopt;
  }
}

bool jsonName(std::string_view name) { return name == "JSON" || name == "PG_CATALOG.JSON" || name == "SYS.JSON"; }

columnIssue issue(std::string message) { return columnIssue{Error(std::move(message)), std::nullopt}; }

columnIssue precisionIssue(domain::DecimalPrecisionIssue record) {
  // The message has to be taken from the record before the record is moved into the result.
  Error error(record.Error());
  return columnIssue{std::move(error), std::move(record)};
}

std::string withParameters(std::string_view declaration, std::string parameters) {
  typeParts parts = parseType(declaration);
  parts.parameters = std::move(parameters);
  return formatTypeParts(parts);
}

}  // namespace

void RuleTrialResult::recordMapping(std::string_view target, const domain::RuleMapping& mapping, int level) {
  // Any level other than special and field is shown as general, so the caller must record only
  // real matches.
  TargetType = std::string(target);
  Mapping = mapping;
  Match = level == kSpecialMatch ? "special" : level == kFieldMatch ? "field" : "general";
}

void RuleTrialResult::recordTarget(std::string_view target, const fieldType& source, const fieldType& targetField) {
  TargetType = std::string(target);
  // An empty match means recordMapping was not called before, so the type came from the built-in
  // mapping. Shapes are set only for decimals with a fixed precision.
  if (Match.empty()) Match = "builtin";
  if (auto shape = shapeOf(source)) SourceShape = shape;
  if (auto shape = shapeOf(targetField)) TargetShape = shape;
}

std::string missingDefaultMapping(Engine targetEngine, const fieldType& f) {
  // Only words a refusal and decides nothing: it runs after the mapping came back empty. The first
  // fitting case wins, so specific reasons stand before the general one at the end. The texts have
  // no subject, because the caller puts the field name and type in front.
  const bool toOcean = targetEngine == Engine::OceanBase;
  const bool fromOcean = f.engine == Engine::OceanBase;
  const std::string& name = f.parts.name;
  if (targetEngine == Engine::openGauss && f.kind == fieldKind::text && f.size == 0)
    return "长度为 0，目标 CHAR 与 VARCHAR 要求最小长度为 1";
  if (toOcean && name == "VARCHAR" && f.parts.parameters.empty())
    return "没有声明长度，目标 VARCHAR 必须指定长度，无法保留来源定义";
  if (toOcean && name == "BPCHAR" && f.parts.parameters.empty()) return "没有声明长度，目标定长字符类型无法保留来源定义";
  if (f.kind == fieldKind::time && fromOcean && !toOcean)
    return "可以保存负时长和超过 24 小时的值，目标的时钟时间类型无法覆盖来源范围";
  if (f.kind == fieldKind::spatial && fromOcean) return "需要保留空间参考标识和几何定义，目标未确认有等价空间类型";
  if (f.kind == fieldKind::year && fromOcean) return "需要保留包括零年在内的 YEAR 值域，目标原生定义不等价";
  if (name == "HASH32" && f.engine == Engine::openGauss && targetEngine == Engine::KingbaseES)
    return "的原生值使用 32 个十六进制字符，金仓同名类型要求 64 个字符，无法保留原生哈希定义";
  if (name == "STRING" && fromOcean) return "需要保留 STRING 列的键长度和空字符串语义，目标未确认有等价定义";
  if (f.kind == fieldKind::timeZone && toOcean) return "保存时钟时间和偏移量，目标数据库缺少对应的带时区时钟类型";
  if (f.kind == fieldKind::timestampZone && toOcean) return "保存带时区的时间点，目标时间点类型的范围不能覆盖来源";
  if (f.kind == fieldKind::decimal && f.size == -1 && toOcean) return "没有固定精度，目标的默认精度会缩小来源可表示的范围";
  if (f.kind == fieldKind::bit && toOcean) return "目标只支持最长 64 位的定长位串";
  if ((name == "ENUM" || name == "SET") && fromOcean) return "需要在目标保留有序成员和字符排序规则，当前未确认等价声明";
  if ((f.kind == fieldKind::oceanCollection || f.kind == fieldKind::oceanBitmap) && fromOcean)
    return "是 OceanBase 的原生类型，当前没有经验证的目标等价声明";
  if (f.parts.suffix.find("ZEROFILL") != std::string::npos) return "包含零填充显示属性，当前映射无法在目标保留";
  return "缺少适用于此方向的字段类型规则，请核对目标声明并配置规则";
}

std::optional<std::string> defaultMapping(std::string_view declaration, Engine sourceEngine, RuleTrialResult* trial,
                                          const domain::PlanConfig& cfg) {
  const auto targetEngine = domain::parseEngine(cfg.TargetEngine);
  if (!targetEngine) return std::nullopt;
  const Engine target = *targetEngine;
  const bool toOcean = target == Engine::OceanBase;
  const bool fromOcean = sourceEngine == Engine::OceanBase;
  typeParts p = effectiveParts(declaration, sourceEngine);
  const fieldType k = classify(declaration, sourceEngine);

  // Zero fill is a display property that no target here keeps, so the type is refused before any
  // branch below could drop the suffix unnoticed.
  if (p.suffix.find("ZEROFILL") != std::string::npos) return std::nullopt;
  // Arrays never travel to or from OceanBase.
  if (p.dimensions > 0 && (fromOcean || toOcean)) return std::nullopt;
  // An OceanBase VECTOR(3) becomes pg_catalog.vector(3). This has to come before the switch, whose
  // default refuses the remaining OceanBase collections.
  if (fromOcean && target == Engine::openGauss && k.kind == fieldKind::oceanCollection && k.oceanCollection &&
      k.oceanCollection->name == "VECTOR") {
    std::string out = "pg_catalog.vector";
    if (!p.parameters.empty())
      out += "(" + p.parameters + (p.lengthUnit.empty() ? "" : " " + p.lengthUnit) + ")";
    return out;
  }
  if (toOcean) {
    if (auto equivalent = kingbaseOceanScalarType(k); !equivalent.empty()) return std::string(equivalent);
  }
  if (!fromOcean && !toOcean && keepsPGSpelling(p, sourceEngine, target)) {
    // The check serves only as a gate; what is returned is the source's own spelling, not the
    // checked text.
    if (!safeTypeSQL(formatTypeParts(p), target)) return std::nullopt;
    return formatTypeParts(p);
  }
  // PG-family targets get a type wide enough for the full unsigned range. A TINYINT from a
  // PG-family source ends at 255 and fits SMALLINT, while a 32-bit unsigned integer from OceanBase
  // needs NUMERIC(10,0).
  if (k.isUnsigned && !toOcean) {
    if (k.kind == fieldKind::integer) {
      if (!fromOcean && p.name == "TINYINT") return std::string("SMALLINT");
      int digits = unsignedDigits(k.size);
      if (digits == 0) return std::nullopt;
      if (trial) trial->Basis = "使用 " + std::to_string(digits) + " 位精确整数保留完整无符号值域";
      return "NUMERIC(" + std::to_string(digits) + ",0)";
    }
    // Unsigned decimals and floats need no wider type, since the signed form covers the same
    // non-negative values; only the suffix goes. Other unsigned kinds have no mapping.
    if (k.kind != fieldKind::decimal && k.kind != fieldKind::floating) return std::nullopt;
    p.suffix.clear();
  }

  switch (k.kind) {
    case fieldKind::bit:
      if (toOcean) {
        // OceanBase bit strings have a fixed length of at most 64, so varying or longer ones are
        // refused.
        if (!k.fixed || k.size > 64) return std::nullopt;
        p.name = "BIT";
      }
      return kept(p, target);
    case fieldKind::boolean:
      if (toOcean) return std::string("TINYINT(1)");
      return kept(p, target);
    case fieldKind::integer:
      if (toOcean) {
        // The openGauss TINYINT runs from 0 to 255, and a plain OceanBase TINYINT would stop at
        // 127.
        if (sourceEngine == Engine::openGauss && p.name == "TINYINT") return std::string("TINYINT UNSIGNED");
      } else if (p.name == "TINYINT") {
        // Only signed types arrive here, as unsigned ones were handled above, so the next larger
        // PG type holds the whole range.
        p.name = "SMALLINT";
      } else if (p.name == "MEDIUMINT") {
        p.name = "INTEGER";
      }
      return kept(p, target);
    case fieldKind::decimal:
      if (toOcean && p.parameters.empty()) return std::nullopt;
      return kept(p, target);
    case fieldKind::floating:
      // A float declared with parameters, such as FLOAT(7,3), is refused, because REAL and DOUBLE
      // PRECISION have nowhere to keep them.
      if (!p.parameters.empty()) return std::nullopt;
      p.name = k.size == 32 ? "REAL" : "DOUBLE PRECISION";
      return kept(p, target);
    case fieldKind::text: return textMapping(p, sourceEngine, target);
    // The declared length of a binary type is dropped in favour of the target's large binary type.
    case fieldKind::binary: return std::string(toOcean ? "LONGBLOB" : "BYTEA");
    case fieldKind::date: return kept(p, target);
    case fieldKind::time:
    case fieldKind::timeZone:
    case fieldKind::timestamp:
    case fieldKind::timestampZone: return timeMapping(k.kind, std::move(p), sourceEngine, target, cfg);
    case fieldKind::json:
      if (toOcean) {
        p.name = "JSON";
      } else if (jsonName(p.name)) {
        p.name = target == Engine::KingbaseES ? (fromOcean ? "SYS.JSON" : "PG_CATALOG.JSON") : "JSON";
      }
      return kept(p, target);
    case fieldKind::uuid:
      // The text form of a UUID has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
      if (toOcean) return std::string("VARCHAR(36)");
      return kept(p, target);
    case fieldKind::array: {
      if (toOcean || fromOcean) return std::nullopt;
      // Maps the bare element type by the same rules and puts the dimensions back, so INTEGER[][]
      // is decided by INTEGER. The element has no dimensions left, which ends the recursion, and
      // it gets no trial, so its basis is not recorded for the array.
      typeParts element = p;
      element.dimensions = 0;
      auto mapped = defaultMapping(formatTypeParts(element), sourceEngine, nullptr, cfg);
      if (!mapped) return std::nullopt;
      return safeTypeSQL(*mapped + dimensionsText(p.dimensions), target);
    }
    case fieldKind::nativeText:
      if (toOcean || fromOcean || !portablePGText(p.name, sourceEngine, target)) return std::nullopt;
      return safeTypeSQL(declaration, target);
    default: return std::nullopt;
  }
}

namespace {

// The refusals that the source column alone decides, and the encrypted column
// that keeps its type; nothing when the conversion goes on.
std::optional<columnConversion> sourceDecision(std::string_view table, Engine sourceEngine, std::string_view sourceMode,
                                               const domain::Column& column, const domain::PlanConfig& cfg) {
  const std::string& name = column.Name;
  // Three outcomes leave this function: an error refuses the column, a column ends the conversion
  // with that result, and an empty optional lets it go on. The refusals come before any rule
  // lookup for the conversion, so a user rule cannot override them.
  const typeParts declared = parseType(column.Type);
  if (column.PGType) return std::unexpected(columnIssue{pgDependencyDDLFailure(column), std::nullopt});
  if (std::string reason = pgManualFieldReason(column.Type, sourceEngine); !reason.empty())
    return std::unexpected(issue("字段 " + name + "（" + column.Type + "）" + reason));
  if (sourceEngine == Engine::openGauss && openGaussSparseType(declared))
    return std::unexpected(issue("字段 " + name + " 的原生稀疏向量当前仅支持 openGauss 同库同步"));
  if (!column.Identity.empty()) return std::unexpected(issue("标识字段 " + name + " 的跨库生成方式需要手工处理"));
  if (!domain::PGCatalogReferenceKind(declared.name).empty())
    return std::unexpected(issue("字段 " + name + " 的数据库目录引用不能直接跨引擎转换"));
  if (domain::PGProtectedScalarType(column.Type)) {
    if (auto checked = pgProtectedColumnIssue(sourceEngine, sourceMode, cfg.SourceVersion, "来源", column); !checked)
      return std::unexpected(columnIssue{checked.error(), std::nullopt});
    if (!domain::PGProtectedBaseline(cfg.TargetEngine, cfg.TargetMode, cfg.TargetVersion))
      return std::unexpected(issue("字段 " + name + " 的密态类型不能直接跨数据库引擎转换"));
    // A user rule may match an encrypted column only if it names the very same type, ignoring
    // letter case and outer blanks. A failed lookup refuses the column too.
    if (cfg.Rule && !cfg.Rule->BuiltIn) {
      auto match = mappedType(column, table, cfg);
      if (!match || (match->mapping && !text::EqualFoldASCII(text::TrimSpace(match->mapping->TargetType), column.Type)))
        return std::unexpected(issue("字段 " + name + " 的裸密态列必须保留完全相同的原生类型"));
    }
    // An encrypted column keeps its exact native type.
    return column;
  }
  if (sourceEngine == Engine::KingbaseES && declared.name == "BIT")
    return std::unexpected(issue("字段 " + name + " 的金仓 BIT 缺少原生目录类型，请重新采集来源结构"));
  return std::nullopt;
}

// Why a rule's target declaration may not be written automatically.
std::optional<columnIssue> ruleTargetIssue(const std::string& name, const std::string& t, Engine target) {
  // Applies to rule targets much the same type families that sourceDecision refuses on the source
  // side. Built-in targets do not pass through here.
  const typeParts ruleTarget = parseType(t);
  if (std::string reason = pgManualFieldReason(t, target); !reason.empty())
    return issue("字段 " + name + " 的目标类型 " + t + " " + reason);
  if (target == Engine::openGauss && openGaussSparseType(ruleTarget))
    return issue("字段 " + name + " 的原生稀疏向量当前仅支持 openGauss 同库同步");
  if (!domain::PGCatalogReferenceKind(ruleTarget.name).empty())
    return issue("字段 " + name + " 的目标目录引用需要手工核对");
  if (pgProtectedScalarType(t)) return issue("字段 " + name + " 的密态类型不能作为跨数据库引擎的转换目标");
  return std::nullopt;
}

// The target declaration when no rule matched: the KingbaseES timestamp and date
// cases, else the default mapping, with the length unit the target needs.
std::expected<std::string, columnIssue> builtInTarget(std::string_view table, Engine sourceEngine,
                                                      RuleTrialResult* trial, const domain::Column& column,
                                                      const fieldType& f, Engine target,
                                                      const domain::PlanConfig& cfg) {
  const std::string& name = column.Name;
  std::optional<std::string> found;
  // SYS.TIMESTAMP is an absolute point in time, so PG-family targets need the zone spelled out,
  // while OceanBase gets its plain TIMESTAMP. The seconds precision stays in the copied parts.
  if (f.engine == Engine::KingbaseES && f.parts.name == "SYS.TIMESTAMP") {
    typeParts stamp = f.parts;
    stamp.name = "TIMESTAMP";
    if (target != Engine::OceanBase) stamp.suffix = "WITH TIME ZONE";
    std::string text = formatTypeParts(stamp);
    if (safeTypeSQL(text, target)) found = text;
  } else if (f.engine == Engine::KingbaseES && f.parts.name == "DATE" && target == Engine::openGauss) {
    // In openGauss's A-compatible mode a bare DATE stands for a timestamp without fractional
    // seconds; the qualified name keeps it a plain date.
    std::string text = "pg_catalog.date" + dimensionsText(f.parts.dimensions);
    if (safeTypeSQL(text, target)) found = text;
  } else {
    found = defaultMapping(column.Type, sourceEngine, trial, cfg);
  }
  if (!found) {
    std::string reason = missingDefaultMapping(target, f);
    // A decimal without precision is reported with an empty target type and a record, so that the
    // plan can list it among its precision issues.
    if (f.kind == fieldKind::decimal && f.size == -1 && target == Engine::OceanBase)
      return std::unexpected(precisionIssue(
          {std::string(table), name, column.Type, "", std::string(domain::engineName(target)), reason}));
    return std::unexpected(issue("字段 " + name + "（" + column.Type + "）" + reason));
  }
  std::string t = std::move(*found);
  const bool aCompatible = openGaussACompatibility(cfg);
  // Length units matter because A-compatible openGauss counts VARCHAR lengths in bytes.
  // VARCHAR(20) from another engine becomes VARCHAR(20 CHAR) there, while a source limit in bytes
  // stays in bytes. A unit that is already present is left alone.
  if (target == Engine::KingbaseES || aCompatible) {
    typeParts parts = parseType(t);
    if ((parts.name == "VARCHAR" || parts.name == "CHAR") && !parts.parameters.empty() && parts.lengthUnit.empty()) {
      if (f.parts.lengthUnit == "BYTE")
        parts.lengthUnit = "BYTE";
      else if (aCompatible && sourceEngine != Engine::openGauss)
        parts.lengthUnit = "CHAR";
      if (!parts.lengthUnit.empty()) t = formatTypeParts(parts);
    }
  }
  return t;
}

// A KingbaseES native target from another engine passes only for the shared
// native text types and for INT16.
std::optional<columnIssue> kingbaseNativeTargetIssue(const std::string& name, const std::string& t,
                                                     const fieldType& f, const fieldType& g) {
  const typeParts parts = parseType(t);
  if (!kingbaseNativeType(parts).known) return std::nullopt;
  // Both exceptions ask for identical parts on the two sides, so a rule that turns some other type
  // into NAME or INT16 is still refused.
  const bool sharedText = f.engine != Engine::OceanBase && g.engine != Engine::OceanBase && f.parts == g.parts &&
                          f.parts.parameters.empty() && f.parts.suffix.empty() &&
                          (parts.name == "NAME" || parts.name == "HASH16" || parts.name == "INT2VECTOR");
  const bool wideInteger = f.parts.name == "INT16" && f.parts == g.parts;
  if (sharedText || wideInteger) return std::nullopt;
  return issue("字段 " + name + " 的金仓原生类型 " + t + " 需要核对跨库约束");
}

// Length units that cannot keep the source's limit, and targets of the same
// kind with a smaller range.
std::optional<columnIssue> narrowingIssue(const domain::Column& column, const std::string& t, const fieldType& f,
                                          const fieldType& g, Engine target) {
  const std::string& name = column.Name;
  bool narrowing = false;
  // Only types of one kind are compared; a change of kind, such as an unsigned integer into
  // NUMERIC, is not judged here.
  if (f.kind == g.kind) {
    switch (f.kind) {
      case fieldKind::text: {
        const std::string& fu = f.parts.lengthUnit;
        const std::string& gu = g.parts.lengthUnit;
        // A limit of 10 characters can need 30 bytes when each takes three, so VARCHAR(10 BYTE)
        // would cut off valid text. A size of -1 means no limit and cannot narrow.
        if (g.size != -1 && fu != "BYTE" && gu == "BYTE")
          return issue("字段 " + name + " 的目标类型 " + t +
                       " 按字节限制长度，不能保证保留来源字符；请使用 CHAR 长度语义");
        // OceanBase counts characters without a unit of its own, so a byte limit always fits there.
        if (fu == "BYTE" && gu == "CHAR" && target != Engine::OceanBase)
          return issue("字段 " + name + " 的来源类型 " + column.Type + " 按字节限制长度，目标类型 " + t +
                       " 按字符限制，无法保留相同的长度约束");
        narrowing = g.size != -1 && (f.size == -1 || f.size > g.size);
        break;
      }
      case fieldKind::decimal:
        // Digits on both sides of the point must fit. NUMERIC(10,2) into NUMERIC(10,4) gains scale
        // but leaves 6 instead of 8 integer digits, so it narrows.
        narrowing = (g.size != -1 && f.size == -1) || g.scale < f.scale || (g.size - g.scale) < (f.size - f.scale);
        break;
      // With equal width a change of sign loses part of the range either way; a wider target
      // passes here whatever its sign.
      case fieldKind::integer: narrowing = g.size < f.size || (g.size == f.size && g.isUnsigned != f.isUnsigned); break;
      default: break;
    }
  }
  if (narrowing) return issue(name + " 的 " + t + " 会缩小来源字段的范围");
  return std::nullopt;
}

}  // namespace

columnConversion convertColumnWithTrial(std::string_view table, Engine sourceEngine, std::string_view sourceMode,
                                        RuleTrialResult* trial, const domain::Column& column,
                                        const domain::PlanConfig& cfg) {
  const auto targetEngine = domain::parseEngine(cfg.TargetEngine);
  if (!targetEngine) return std::unexpected(issue("同步目标或来源类型无效"));
  const Engine target = *targetEngine;
  const std::string& name = column.Name;
  if (auto decided = sourceDecision(table, sourceEngine, sourceMode, column, cfg)) return std::move(*decided);

  auto match = mappedType(column, table, cfg);
  if (!match) return std::unexpected(columnIssue{match.error(), std::nullopt});
  const bool ruled = match->level != kNoMatch;
  // Recorded before the target is checked, so a trial still shows which rule matched when the
  // conversion is refused afterwards.
  if (trial && ruled && match->mapping) {
    trial->recordMapping(match->target, *match->mapping, match->level);
  }
  std::string t;
  if (ruled) {
    t = match->target;
    if (auto refused = ruleTargetIssue(name, t, target)) return std::unexpected(std::move(*refused));
  }

  fieldType f = classifyTarget(column.Type, sourceEngine, sourceMode);
  // Stands outside the built-in branch, so a user rule cannot send durations into openGauss's
  // clock type either.
  if (f.engine == Engine::KingbaseES && f.parts.name == "SYS.TIME" && target == Engine::openGauss)
    return std::unexpected(
        issue("字段 " + name + " 的金仓 TIME 可以保存负时长及超过 24 小时的值，目标 TIME 是时钟时间"));
  if (!ruled) {
    auto builtIn = builtInTarget(table, sourceEngine, trial, column, f, target, cfg);
    if (!builtIn) return std::unexpected(std::move(builtIn.error()));
    t = std::move(*builtIn);
  }

  fieldType g = classifyTarget(t, cfg);
  // OceanBase reads a DECIMAL without parameters as DECIMAL(10,0). Writing that out lets the
  // narrowing check see the real limits: a NUMERIC(12,2) source is then refused instead of losing
  // its fraction.
  if (f.kind == fieldKind::decimal && g.kind == fieldKind::decimal && target == Engine::OceanBase &&
      g.parts.parameters.empty()) {
    t = withParameters(t, "10,0");
    g = classifyTarget(t, cfg);
  }
  if (trial) trial->recordTarget(t, f, g);

  if (target == Engine::KingbaseES && sourceEngine != Engine::KingbaseES) {
    if (auto refused = kingbaseNativeTargetIssue(name, t, f, g)) return std::unexpected(std::move(*refused));
  }
  auto written = safeTypeSQL(t, target);
  if (!written) return std::unexpected(issue(name + " 的目标类型 " + t + " 需要手工核对"));
  if (std::string reason = decimalTargetLimitIssue(g.parts, target); !reason.empty())
    return std::unexpected(
        precisionIssue({std::string(table), name, column.Type, t, std::string(domain::engineName(target)), reason}));
  // For BIT on a PG-family target the checked spelling replaces the declaration, and g is
  // classified anew so that the comparisons below judge what is stored in the column.
  if (target != Engine::OceanBase && parseType(t).name == "BIT") {
    t = *written;
    g = classifyTarget(t, cfg);
  }
  // The narrowing check has no case for arrays, so INTEGER[] into SMALLINT[] would pass. Both
  // sides are reduced to their elements first, which also lets the timestamp check below see the
  // element type.
  if (f.kind == fieldKind::array && g.kind == fieldKind::array) {
    typeParts fe = f.parts, ge = g.parts;
    fe.dimensions = 0;
    ge.dimensions = 0;
    f = classifyParts(fe, sourceEngine);
    g = classifyParts(ge, target);
  }
  // The narrowing check does not cover timestamps, so the zone and the seconds precision are
  // compared here: SYS.TIMESTAMP(6) may not become a type that keeps 3 digits.
  if (f.parts.name == "SYS.TIMESTAMP" && (g.kind != fieldKind::timestampZone || g.size < f.size))
    return std::unexpected(issue("字段 " + name + " 的目标类型 " + t + " 无法保留金仓 TIMESTAMP 的绝对时间和秒精度"));
  if (auto refused = narrowingIssue(column, t, f, g, target)) return std::unexpected(std::move(*refused));

  // Everything but the type is carried over as captured, including the default and the comment.
  domain::Column out = column;
  out.Type = std::move(t);
  return out;
}

columnConversion convertColumn(std::string_view table, Engine sourceEngine, std::string_view sourceMode,
                               const domain::Column& column, const domain::PlanConfig& cfg) {
  return convertColumnWithTrial(table, sourceEngine, sourceMode, nullptr, column, cfg);
}

}  // namespace zarn::transfer
