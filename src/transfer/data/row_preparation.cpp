/*
 * Turns a source row into a checked write against one target table, either an insert or an update
 * of a matched row. The constructor sorts the target's columns into lookups, generated names,
 * usable defaults and required columns; prepare then walks the source cells, checks and converts
 * each, and collects those to be written. Inserts are merged with the defaults and tested for
 * required columns, while updates keep just the cells whose value differs. Work that depends on
 * column names alone is cached per name table, so const methods write to members and one preparer
 * must not serve two threads at once.
 */
#include "transfer/data/row_preparation.h"

#include <algorithm>

#include "base/text.h"
#include "transfer/types/ocean_collection.h"
#include "transfer/types/pg_catalog_references.h"
#include "transfer/types/pg_json.h"
#include "transfer/types/value.h"
#include "transfer/types/value_compatibility.h"

namespace zarn::transfer {
namespace {

using domain::Row;
using domain::WireValue;

// The format must contain "%s": std::string::find would otherwise give npos and replace would
// throw std::out_of_range. Just the first "%s" is filled in.
Error columnError(std::string_view format, std::string_view column) {
  std::string out(format);
  out.replace(out.find("%s"), 2, column);
  return Error(std::move(out), ErrorKind::Invalid);
}

// Both spellings are compared exactly, so the engine and the upper-case type name must match
// together; "JSONB" is not counted as native here.
bool nativeJSON(const fieldType& f) {
  return (f.engine == Engine::openGauss && f.parts.name == "JSON") ||
         (f.engine == Engine::KingbaseES && f.parts.name == "PG_CATALOG.JSON");
}

// The kind is tested first, so as_text is not called on a null or a number; such values simply do
// not match.
bool textBegins(const WireValue& v, std::string_view prefix) { return v.is_text() && v.as_text().starts_with(prefix); }

// Keeps the row's cell in step with what will be bound: if an integer 1 is bound as true, the row
// holds the boolean true, not 1. Any bound value other than a bool leaves the fallback cell as it
// was.
WireValue wireOfBound(const boundValue& bound, const WireValue& fallback) {
  if (const auto* b = std::get_if<bool>(&bound)) return WireValue::Bool(*b);
  return fallback;
}

// Identical in kind and content; floats are left to their keys, which fold the zeros.
bool sameWire(const WireValue& a, const WireValue& b) {
  using Kind = WireValue::Kind;
  // False here means "not known to be the same", not "different": the integer 1 and the text "1"
  // differ in kind and give false, and prepare then settles the matter with sameValueKey.
  const Kind kind = a.kind();
  if (kind != b.kind() || kind == Kind::Float64 || kind == Kind::Float32) return false;
  // Texts, integers and nulls, which most cells hold, compared here without a call.
  switch (kind) {
    case Kind::Null: return true;
    case Kind::Int: return a.as_int() == b.as_int();
    case Kind::Text: return a.as_text() == b.as_text();
    default: return a == b;
  }
}

// Whether any per-value check of checkValue can apply to this pair of types.
bool checkedPair(const fieldType& S, const fieldType& T) {
  // prepare calls checkValue only for pairs that pass here, so a check added there needs its
  // condition here as well or it will not run. The JSON clause is wider than the check it stands
  // for, which goes on to ask nativeJSON and to scan the value.
  return S.kind == fieldKind::pgProtectedEmpty || T.kind == fieldKind::pgProtectedEmpty || S.pgType || T.pgType ||
         S.kind == fieldKind::oceanCollection || (S.kind == fieldKind::json && T.kind == fieldKind::json) ||
         (S.engine == Engine::KingbaseES && S.parts.name == "SYS.BIT") || S.kind == fieldKind::pgSparseVector ||
         S.kind == fieldKind::pgCatalogReference || T.kind == fieldKind::pgCatalogReference;
}

}  // namespace

rowPreparer::rowPreparer(const domain::PlanTable& plan, valueMap defaults, const fieldTypes& sourceTypes,
                         const fieldTypes& targetTypes, const domain::PlanConfig& config, ruleMappingLookup mapped)
    : plan_(plan), sourceTypes_(sourceTypes), targetTypes_(targetTypes), config_(config), mapped_(std::move(mapped)) {
  // try_emplace keeps the cell already present if a name comes twice.
  for (auto& [name, value] : defaults) defaults_.try_emplace(name, std::move(value));
  if (plan.Target)
    for (const auto& column : domain::Items(plan.Target->Columns)) {
      // The map holds the addresses of the plan's own columns, so the plan must outlive the
      // preparer and its column list must not be changed meanwhile.
      targetColumns_.insert_or_assign(column.Name, &column);
      // A generated primary key column is left out of this list, so withoutGenerated keeps it and
      // the row can still be told by its key.
      if (column.Generated && !column.PrimaryKey) generated_.push_back(column.Name);
    }
  emptyBecomesNull_ = openGaussACompatibility(config);
  // Must follow the loop above: withoutGenerated reads generated_, and with that list still empty
  // the defaults of generated columns would stay in every insert.
  insertDefaults_ = withoutGenerated(defaults_);
  if (plan.Target)
    for (const auto& column : domain::Items(plan.Target->Columns)) {
      // Only these refuse an insert that leaves them null.
      if (column.Generated || (column.Nullable && !column.PrimaryKey)) continue;
      // A default written out as null counts as none: " null " is trimmed and upper-cased to
      // "NULL".
      const bool noDefault =
          !column.DefaultValue || text::ToUpperASCII(text::TrimSpace(*column.DefaultValue)) == "NULL";
      // A non-null column with a real default is not required, as an insert may leave it out. A
      // primary key column is required even with a default, because its value must be known here.
      if (noDefault || column.PrimaryKey) required_.push_back(&column);
    }
}

// Returns the first failure, or success when no rule objects. The name must be a target column,
// since the duplicate-key message looks it up with at(), which throws for an unknown one; prepare
// has resolved the column before calling.
Status rowPreparer::checkValue(const std::string& name, const WireValue& value, const fieldType& S,
                               const fieldType& T) const {
  // One protected side is enough to demand compatible types on both, and then the value may only
  // be null or the exact text kProtectedEmptyKey.
  if (S.kind == fieldKind::pgProtectedEmpty || T.kind == fieldKind::pgProtectedEmpty) {
    if (!compatibleFields(S, T)) return Fail(columnError("字段 %s 的空密态值需保留完全相同的原生类型", name));
    if (!value.is_null() && !(value.is_text() && value.as_text() == kProtectedEmptyKey))
      return Fail(columnError("字段 %s 只支持原生空密态值和 SQL NULL，请核对非空值或重新采集来源数据", name));
  }
  if ((S.pgType || T.pgType) && !compatiblePGDependency(S, T))
    return Fail(
        columnError("字段 %s 的自定义类型依赖需要核对。枚举须有相同成员及顺序，域须为相同的无约束基础类型", name));
  // The exactness of the floats is a property of how the source type was read, so every non-null
  // value of such a column is refused, whatever it holds. The inner branch only picks the message.
  if (S.kind == fieldKind::oceanCollection && !value.is_null() && needsExactFloat(S.oceanCollection.get()) &&
      !S.oceanExactFloat) {
    if (S.oceanCollection && S.oceanCollection->name == "SPARSEVECTOR")
      return Fail(columnError("字段 %s 的稀疏向量精度无法核验。请确认来源表有主键，再重新采集数据包", name));
    return Fail(columnError("字段 %s 的浮点集合精度无法核验，请重新从来源数据库采集数据包", name));
  }
  // The scan of the text comes last because it is the costly part. A text such as {"a":1,"a":2}
  // passes between two native JSON types but is refused for a target that is not native, where one
  // of the two members would be lost.
  if (value.is_text() && S.kind == fieldKind::json && T.kind == fieldKind::json && nativeJSON(S) && !nativeJSON(T) &&
      duplicateJSONMember(value.as_text()))
    return Fail(
        Error("字段 " + name + " 的原生 JSON 含重名键，目标类型 " + targetColumns_.at(name)->Type + " 无法保留这些成员",
              ErrorKind::Invalid));
  // Applies to arrays only: with dimensions at 0 a plain bit value passes without the prefix. The
  // prefix alone is tested here, not what follows it.
  if (!value.is_null() && S.engine == Engine::KingbaseES && S.parts.name == "SYS.BIT" && S.parts.dimensions > 0 &&
      !textBegins(value, "kb-bit-array:"))
    return Fail(columnError("字段 %s 的位串数组缺少原生数据，请重新采集来源数据或生成离线数据包", name));
  if (!value.is_null() && S.kind == fieldKind::pgSparseVector && !textBegins(value, "og-sparse:"))
    return Fail(columnError("字段 %s 的稀疏向量缺少原生二进制数据，请重新采集来源数据", name));
  return validatePGCatalogReference(name, value, S, T, config_);
}

// Reuses the cached name table when it lists the same names in the same order. This gives
// consecutive rows the same table pointer, which insertedRow and slotsFor compare to skip their
// own work.
void rowPreparer::shareNames(const std::vector<const std::string*>& names,
                             std::shared_ptr<domain::RowNames>& cache) const {
  const bool same = cache && cache->size() == names.size() &&
                    std::equal(names.begin(), names.end(), cache->begin(),
                               [](const std::string* a, const std::string& b) { return *a == b; });
  if (same) return;
  // A new table is made instead of changing the old one, because rows handed out earlier still
  // share it and their cells would come under the wrong names.
  cache = std::make_shared<domain::RowNames>();
  cache->reserve(names.size());
  for (const std::string* n : names) cache->push_back(*n);
}

// Names and cells run in parallel: cell i belongs to name i, so both must have the same length and
// order. With no names the cache is left untouched for the next row that has some.
Row rowPreparer::rowOf(const std::vector<const std::string*>& names, std::vector<WireValue> cells,
                       std::shared_ptr<domain::RowNames>& cache) const {
  if (names.empty()) return Row();
  shareNames(names, cache);
  return Row(cache, std::move(cells));
}

void rowPreparer::mergeWithDefaults(const Row& write) const {
  // The defaults, with the written cells over them; positions past the
  // written cells stand for defaults.
  std::vector<const std::string*> names;
  names.reserve(insertDefaults_.size() + write.size());
  afterCells_.clear();
  afterCells_.reserve(insertDefaults_.size() + write.size());
  // A merge of two lists sorted by name. With defaults a, c and written cells b, c, written is 2:
  // a is pushed as 2 + 0 = 2, b as 0, the default c is passed over, and the written c goes in as
  // 1. The names are a, b, c and afterCells_ is 2, 0, 1.
  size_t d = 0;
  const size_t written = write.size(), defaults = insertDefaults_.size();
  const auto defaultName = [&](size_t i) -> const std::string& {
    return (insertDefaults_.begin() + static_cast<std::ptrdiff_t>(i))->first;
  };
  for (size_t i = 0; i < written; ++i) {
    const std::string& name = (write.begin() + static_cast<std::ptrdiff_t>(i))->first;
    for (; d < defaults && defaultName(d) < name; ++d) {
      names.push_back(&defaultName(d));
      afterCells_.push_back(written + d);
    }
    if (d < defaults && defaultName(d) == name) ++d;
    names.push_back(&name);
    afterCells_.push_back(i);
  }
  for (; d < defaults; ++d) {
    names.push_back(&defaultName(d));
    afterCells_.push_back(written + d);
  }
  afterOf_ = write.names();
  if (names.empty()) {
    afterNames_.reset();
  } else {
    shareNames(names, afterNames_);
  }
  // Finds each required column once per set of names, so that prepare can go straight to its cell
  // in every later row; kAbsent marks one that is neither written nor defaulted.
  requiredAt_.assign(required_.size(), kAbsent);
  for (size_t k = 0; k < required_.size(); ++k)
    for (size_t at = 0; at < names.size(); ++at)
      if (*names[at] == required_[k]->Name) {
        requiredAt_[k] = at;
        break;
      }
}

Row rowPreparer::insertedRow(const Row& write) const {
  // Rows that write the same names merge with the defaults the same way.
  if (!write.names() || write.names() != afterOf_ || !afterNames_) mergeWithDefaults(write);
  if (afterCells_.empty()) return Row();
  // Reusing the cells as they stand is sound because the merge keeps the written cells in their
  // own order.
  const size_t written = write.size();
  // Every written cell has its place, so as many places means no default to add.
  if (afterCells_.size() == written) return Row(afterNames_, write.cells());
  std::vector<WireValue> cells;
  cells.reserve(afterCells_.size());
  // A place below written is a cell of this row; the others index the defaults once written is
  // taken off, so with two written cells place 3 is default 1.
  for (const size_t from : afterCells_)
    cells.push_back(from < written ? (write.begin() + static_cast<std::ptrdiff_t>(from))->second
                                   : (insertDefaults_.begin() + static_cast<std::ptrdiff_t>(from - written))->second);
  return Row(afterNames_, std::move(cells));
}

Row rowPreparer::withoutGenerated(const Row& row) const {
  Row out = row;
  for (const auto& g : generated_) out.erase(g);
  return out;
}

// The result refers to a member that the next call for another name table overwrites. Entries
// follow the row's cell order; a name not found leaves its pointer null, which prepare reports
// only if the column is not skipped.
const std::vector<rowPreparer::slot>& rowPreparer::slotsFor(const Row& row) const {
  if (row.names() && row.names() == slotNames_) return slots_;
  slots_.clear();
  slots_.reserve(row.size());
  for (const auto& cell : row) {
    slot s;
    if (auto it = sourceTypes_.find(cell.first); it != sourceTypes_.end()) s.source = &it->second;
    if (auto it = targetTypes_.find(cell.first); it != targetTypes_.end()) s.target = &it->second;
    if (auto it = targetColumns_.find(cell.first); it != targetColumns_.end()) s.column = it->second;
    s.unconverted = s.source && s.target && dataValueKeptAsIs(*s.source, *s.target);
    s.checked = s.source && s.target && checkedPair(*s.source, *s.target);
    slots_.push_back(s);
  }
  slotNames_ = row.names();
  return slots_;
}

// Names are compared by content just when either table pointer changes. It relies on slotNames_,
// so slotsFor must have run for the source row first.
bool rowPreparer::alignedWith(const Row& existing) const {
  if (existing.names() != alignedNames_ || slotNames_ != alignedSource_) {
    alignedNames_ = existing.names();
    alignedSource_ = slotNames_;
    aligned_ = alignedNames_ && slotNames_ && *alignedNames_ == *slotNames_;
  }
  return aligned_;
}

Result<preparedRow> rowPreparer::prepare(const Row& source, const Row* existing, const nameSet& skip) const {
  preparedRow out;
  // An update's after-row is made once its writes are known: most matched rows
  // write nothing and never need one.
  std::vector<const std::string*>& writtenNames = writtenNames_;
  // The list holds pointers into the names of the previous source row, and a failed call may have
  // left some behind, so it is emptied before use.
  writtenNames.clear();
  std::vector<WireValue> writtenCells;
  if (!existing) writtenCells.reserve(source.size());
  const std::vector<slot>& slots = slotsFor(source);
  // Rows of one read hold the same columns in the same places.
  const bool aligned = existing && alignedWith(*existing);
  // By position rather than through the row's iterators: this loop runs for every cell of a table.
  const std::vector<WireValue>& sourceCells = source.cells();
  const std::string* sourceNames = source.empty() ? nullptr : source.names()->data();
  const bool skipping = !skip.empty();
  for (size_t at = 0; at < sourceCells.size(); ++at) {
    const slot& resolved = slots[at];
    const std::string& name = sourceNames[at];
    const WireValue& value = sourceCells[at];
    // Skipping comes before every check, so a skipped column may be undeclared, missing from the
    // target or generated without failing the row.
    if (skipping && skip.contains(name)) continue;
    if (!resolved.source) return Fail(columnError("来源数据包含未声明的字段 %s", name));
    if (!resolved.target || !resolved.column) return Fail(columnError("目标缺少字段 %s，请先同步表结构", name));
    const fieldType& S = *resolved.source;
    const fieldType& T = *resolved.target;
    const domain::Column& column = *resolved.column;
    if (column.Generated) return Fail(columnError("目标字段 %s 的值由数据库生成，需要先核对生成逻辑", name));
    if (value.is_null() && (!column.Nullable || column.PrimaryKey))
      return Fail(columnError("目标字段 %s 需要非空值", name));
    if (resolved.checked) ZARN_TRY(checkValue(name, value, S, T));
    convertedValue converted;
    if (!resolved.unconverted) {
      converted = convertDataValue(value, plan_.Name, name, S, T, config_, mapped_);
      if (!converted.ok)
        return Fail(Error("字段 " + name + " 的来源类型 " + formatTypeParts(S.parts) + " 与目标类型 " + column.Type +
                              " 不兼容",
                          ErrorKind::Invalid));
    }
    const WireValue& incoming = resolved.unconverted ? value : converted.value;
    if (!existing) {
      // An insert needs no keys, and its statement binds each value as it
      // places it: here a value only has to fit, but a boolean is written as bound.
      std::optional<boundValue> bound;
      if (T.kind == fieldKind::boolean) bound = boundValueFor(incoming, T);
      if (T.kind == fieldKind::boolean ? !bound : !valueFits(incoming, T))
        return Fail(Error("字段 " + name + " 的值超出目标类型 " + column.Type + " 的允许范围", ErrorKind::Invalid));
      // Refused even for a nullable column, since the stored value would silently differ from the
      // source's.
      if (emptyBecomesNull_ && T.kind == fieldKind::text && incoming.is_text() && incoming.as_text().empty())
        return Fail(columnError("目标兼容模式会将字段 %s 的空字符串写成 NULL", name));
      writtenNames.push_back(&name);
      if (bound)
        writtenCells.push_back(wireOfBound(*bound, incoming));
      else if (resolved.unconverted)
        writtenCells.push_back(value);
      else
        writtenCells.push_back(std::move(converted.value));  // this row's own
      // Inserts stop here, so out.converted stays empty for them; the comparison below needs a
      // target row.
      continue;
    }
    // Stays null for a primary key column, which leaves the loop before the test for a missing
    // current value.
    const WireValue* current = nullptr;
    if (!column.PrimaryKey) {
      if (aligned) {
        current = &existing->cells()[at];
      } else if (const auto found = existing->find(name); found != existing->end()) {
        current = &found->second;
      }
    }
    // An update never rewrites its key, and a target cell holding the very
    // value being written has its key: both need only to know that it fits.
    const bool unchanged = column.PrimaryKey || (current && sameWire(*current, incoming));
    if (!valueFits(incoming, T))
      return Fail(Error("字段 " + name + " 的值超出目标类型 " + column.Type + " 的允许范围", ErrorKind::Invalid));
    if (emptyBecomesNull_ && T.kind == fieldKind::text && incoming.is_text() && incoming.as_text().empty())
      return Fail(columnError("目标兼容模式会将字段 %s 的空字符串写成 NULL", name));
    if (column.PrimaryKey) continue;  // an update matches by the key, never rewrites it
    if (!current) return Fail(columnError("无法核验字段 %s 当前在目标表中的值", name));
    // Catches values that differ in form but share a key under the target type: 0.0 against -0.0
    // fails sameWire, yet the keys agree and nothing is written.
    if (unchanged || sameValueKey(*current, incoming, T)) continue;
    // The old value has to be bindable too, because it goes out in converted.before beside the new
    // one; a write whose earlier value cannot be expressed is refused.
    std::optional<boundValue> now = boundValueFor(*current, T);
    if (!now) return Fail(columnError("无法核验字段 %s 当前在目标表中的值", name));
    std::optional<boundValue> written = boundValueFor(incoming, T);
    if (!written)
      return Fail(Error("字段 " + name + " 的值超出目标类型 " + column.Type + " 的允许范围", ErrorKind::Invalid));
    // Source cells come in name order, one per name, and so do the written ones.
    writtenNames.push_back(&name);
    writtenCells.push_back(T.kind == fieldKind::boolean ? wireOfBound(*written, incoming) : incoming);
    // Cell i of out.write, converted.write[i] and converted.before[i] describe the same column, so
    // all must be pushed together.
    out.converted.write.push_back(std::move(*written));
    out.converted.before.push_back(std::move(*now));
  }
  if (existing) {
    // Updates and inserts have a name cache each, so a mix of the two does not replace the shared
    // table at every row.
    out.write = rowOf(writtenNames, std::move(writtenCells), updateNames_);
    if (!out.write.empty()) {
      // Generated cells are dropped because the database computes them again from the written
      // values, and the old ones may no longer hold.
      out.after = withoutGenerated(*existing);
      for (const auto& cell : out.write) out.after.insert_or_assign(cell.first, cell.second);
    }
    return out;
  }
  // An insert that skips nothing writes the source's own names.
  if (!writtenNames.empty() && writtenNames.size() == source.size())
    out.write = Row(source.names(), std::move(writtenCells));
  else
    out.write = rowOf(writtenNames, std::move(writtenCells), insertNames_);
  // Must come before the loop below: this call brings requiredAt_ into line with the names of this
  // row.
  out.after = insertedRow(out.write);
  for (size_t k = 0; k < required_.size(); ++k) {
    const size_t at = requiredAt_[k];
    // The absent case is tested first, which also protects an empty after-row, where every
    // required place is kAbsent. A default that is itself null fails here as well.
    if (at == kAbsent || (out.after.begin() + static_cast<std::ptrdiff_t>(at))->second.is_null())
      return Fail(columnError("目标字段 %s 需要非空值", required_[k]->Name));
  }
  return out;
}

// Builds a preparer for a single row, so none of its caches pay off; for many rows of one table,
// keep one rowPreparer and call prepare on it.
Result<preparedRow> prepareRow(const domain::PlanTable& plan, const Row& source, const Row* existing,
                               const valueMap& defaults, const fieldTypes& sourceTypes, const fieldTypes& targetTypes,
                               const nameSet& skip, const domain::PlanConfig& config, const ruleMappingLookup& mapped) {
  // The constructor accepts a plan without a target and would leave it with no columns, so the
  // failure would otherwise appear as a missing field.
  if (!plan.Target) return Fail("目标表尚不存在或同名对象不是表，请先同步表结构", ErrorKind::Invalid);
  const rowPreparer preparer(plan, defaults, sourceTypes, targetTypes, config, mapped);
  auto out = preparer.prepare(source, existing, skip);
  // prepare leaves the after-row empty when an update writes nothing; here it is filled with the
  // unchanged target row, less its generated columns, so callers get one for every matched row.
  if (out && existing && out->write.empty()) out->after = preparer.withoutGenerated(*existing);
  return out;
}

}  // namespace zarn::transfer
