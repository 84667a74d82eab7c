#include "transfer/data/verification.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_map>

#include "base/json.h"
#include "transfer/data/local_fields.h"
#include "domain/table_keys.h"
#include "transfer/types/value.h"

namespace zarn::transfer {

namespace {

std::unexpected<Error> refuse(std::string message) { return Fail(std::move(message), ErrorKind::Invalid); }

const fieldType& fieldOf(const fieldTypes& fields, std::string_view column) {
  static const fieldType kEmpty;
  auto it = fields.find(column);
  return it == fields.end() ? kEmpty : it->second;
}

const domain::Column* columnNamed(const domain::DbTable& table, std::string_view name) {
  for (const auto& c : domain::Items(table.Columns)) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

const domain::DbIndex* indexNamed(const domain::DbTable& table, std::string_view name) {
  for (const auto& i : domain::Items(table.Indexes)) {
    if (i.Name == name) return &i;
  }
  return nullptr;
}

constexpr std::string_view kIncomplete = "未读到完整的目标数据，无法核验";
constexpr std::string_view kKeyedDifference = "目标表回读数据与预期不一致，请核对主键对应的字段值";
constexpr std::string_view kUnkeyedDifference = "目标表回读数据与预期不一致，请核对字段值和重复记录";
constexpr std::string_view kLocalFieldsWithoutKey = "目标本地字段缺少可核验的主键";

// The expected rows after the write, by write mode; they point into the plan, since
// copying a large table's rows costs more than checking them.
Result<std::vector<const domain::Row*>> expectedRows(const domain::PlanTable& plan,
                                                     const std::vector<std::string>& key, const fieldTypes& fields) {
  static const domain::Row kNoRow;
  const auto& before = domain::Items(plan.Target->Rows);
  const auto& changes = domain::Items(plan.Data);
  auto afterOf = [](const domain::DataChange& c) { return c.After ? &*c.After : &kNoRow; };
  std::vector<const domain::Row*> rows;
  if (plan.WriteMode == "insert" || plan.WriteMode == "truncate-insert") {
    rows.reserve((plan.WriteMode == "insert" ? before.size() : 0) + changes.size());
    if (plan.WriteMode == "insert") {
      for (const auto& row : before) rows.push_back(&row);
    }
    for (const auto& c : changes) rows.push_back(afterOf(c));
    return rows;
  }
  if (plan.WriteMode != "upsert") return refuse("写入方式无效，无法核验");
  ZARN_ASSIGN(rowIndex index, lookupRows(before, key, fields));
  // Target rows keep their read order; inserts follow in plan order. The index
  // goes on to take the changes' keys, its entries one for one with `rows`.
  index.reserve(index.size() + changes.size());
  rows.reserve(before.size() + changes.size());
  for (const auto& [k, row] : index) rows.push_back(row);
  for (const auto& c : changes) {
    const domain::Row* after = afterOf(c);
    if (index.emplace(c.Key, after)) {
      rows.push_back(after);
    } else {
      rows[static_cast<size_t>(index.find(c.Key) - index.begin())] = after;
    }
  }
  return rows;
}

// Equal cells have equal verification values; floats are left to the type model,
// whose keys may tell apart values that compare equal (0 and -0).
bool sameCell(const domain::WireValue& a, const domain::WireValue& b) {
  using K = domain::WireValue::Kind;
  return a.kind() != K::Float64 && a.kind() != K::Float32 && a == b;
}

Status unkeyedRows(const std::vector<const domain::Row*>& expected, const std::vector<domain::Row>& actual,
                   const fieldTypes& fields);

bool holdsKey(const domain::Row& row, const std::vector<std::string>& key) {
  for (const auto& k : key) {
    auto cell = row.find(k);
    if (cell == row.end() || cell->second.is_null()) return false;
  }
  return true;
}

std::string countMessage(size_t actual, size_t expected) {
  return "目标表回读得到 " + std::to_string(actual) + " 行，预期为 " + std::to_string(expected) + " 行";
}

}  // namespace

std::string Fingerprint(const domain::DbTable& table) {
  domain::DbTable copy = table;
  copy.Rows.reset();
  auto byName = [](const auto& a, const auto& b) { return a.Name < b.Name; };
  auto& indexes = domain::Fill(copy.Indexes);
  std::sort(indexes.begin(), indexes.end(), byName);
  std::sort(copy.ForeignKeys.begin(), copy.ForeignKeys.end(), byName);

  std::string text = "{\"Table\":";
  text += domain::EncodeJSON(copy);
  text += ",\"Rows\":";
  if (!table.Rows) {
    text += "null";
  } else {
    std::vector<std::string> digests;
    digests.reserve(table.Rows->size());
    for (const auto& row : *table.Rows) digests.push_back(hashJSON(row));
    std::sort(digests.begin(), digests.end());
    text.push_back('[');
    for (size_t i = 0; i < digests.size(); ++i) {
      if (i > 0) text.push_back(',');
      json::AppendQuoted(text, digests[i]);
    }
    text.push_back(']');
  }
  text.push_back('}');
  return hashJSONText(text);
}

std::string verificationValue(const domain::WireValue& value, const fieldType& field) {
  valueResult v = valueFor(value, field);
  if (v.ok) return std::move(v.key);
  return "raw-json:" + hashJSON(value);
}

bool projectionKey(const domain::Row& row, const std::vector<std::string>& columns, const fieldTypes& fields,
                   std::string& key) {
  key.clear();
  key.push_back('[');
  for (size_t i = 0; i < columns.size(); ++i) {
    auto cell = row.find(columns[i]);
    if (cell == row.end()) return false;
    if (i > 0) key.push_back(',');
    json::AppendQuoted(key, verificationValue(cell->second, fieldOf(fields, columns[i])));
  }
  key.push_back(']');
  return true;
}

namespace {

// The value of an integer as the reader gives it, or of a number whose text is
// that integer's plain decimal form, as a plan read from JSON holds it. Under an
// integer field two such cells have the same key exactly when they have the same
// value and it fits.
std::optional<int64_t> plainInteger(const domain::WireValue& v) {
  if (v.kind() == domain::WireValue::Kind::Int) return v.as_int();
  if (v.kind() != domain::WireValue::Kind::Number) return std::nullopt;
  const std::string_view text = v.number_text();
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  char plain[24];
  const char* last = std::to_chars(plain, plain + sizeof plain, n).ptr;
  if (std::string_view(plain, static_cast<size_t>(last - plain)) != text) return std::nullopt;
  return n;
}

// Whether the cell is the integer `v` as plainInteger reads it.
bool isPlainInteger(const domain::WireValue& cell, int64_t v) {
  if (cell.kind() == domain::WireValue::Kind::Int) return cell.as_int() == v;
  if (cell.kind() != domain::WireValue::Kind::Number) return false;
  // The digits are read in place: nearly every integer cell of a verification comes
  // here, and writing `v` out to compare costs more than this.
  std::string_view text = cell.number_text();
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  // Nineteen digits hold every magnitude of an int64_t and cannot overflow.
  if (text.empty() || text.size() > 19 || (text.front() == '0' && text.size() > 1)) return false;
  uint64_t read = 0;
  for (const char c : text) {
    const auto digit = static_cast<unsigned>(c - '0');
    if (digit > 9) return false;
    read = read * 10 + digit;
  }
  const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return negative == (v < 0) && read == magnitude;
}

// An integer field of at most 64 bits, whose integers the type model checks by range alone.
bool plainIntegerField(const fieldType& field) {
  return field.kind == fieldKind::integer && field.size >= 1 && field.size <= 64;
}

bool cellMatches(const domain::WireValue& expected, const domain::WireValue& actual, const fieldType& field) {
  if (sameCell(expected, actual)) return true;
  // A number from the plan against the integer read back, the usual pair in an
  // integer column, is settled by the value without parsing digits.
  if (plainIntegerField(field) && (expected.kind() == domain::WireValue::Kind::Int) !=
                                      (actual.kind() == domain::WireValue::Kind::Int)) {
    const domain::WireValue& read = expected.kind() == domain::WireValue::Kind::Int ? expected : actual;
    const domain::WireValue& other = &read == &expected ? actual : expected;
    if (isPlainInteger(other, read.as_int()) && valueFits(read, field)) return true;
  }
  // Most cells that differ in form have the same key, found in place; the
  // rest are compared by their verification values.
  if (sameValueKey(expected, actual, field)) return true;
  return verificationValue(expected, field) == verificationValue(actual, field);
}

// rowMatches over many rows. The expected rows share a few name tables and so
// do the rows read back; where the two hold the same names, cells are paired
// by their places rather than looked up by name.
class rowMatcher {
 public:
  explicit rowMatcher(const fieldTypes& fields) : fields_(fields) {}

  bool operator()(const domain::Row& expected, const domain::Row* actual) {
    if (!actual) return false;
    if (!expected.names() || !actual->names()) return rowMatches(expected, actual, fields_);
    if (expected.names() != expectedNames_ || actual->names() != actualNames_) {
      expectedNames_ = expected.names();
      actualNames_ = actual->names();
      aligned_ = *expectedNames_ == *actualNames_;
      fieldAt_.clear();
      if (aligned_)
        for (const auto& name : *expectedNames_) fieldAt_.push_back(&fieldOf(fields_, name));
    }
    if (!aligned_) return rowMatches(expected, actual, fields_);
    auto cell = actual->begin();
    size_t at = 0;
    for (const auto& [name, value] : expected) {
      if (!cellMatches(value, cell->second, *fieldAt_[at])) return false;
      ++cell;
      ++at;
    }
    return true;
  }

 private:
  const fieldTypes& fields_;
  std::shared_ptr<domain::RowNames> expectedNames_, actualNames_;
  bool aligned_ = false;
  std::vector<const fieldType*> fieldAt_;
};

// One column's cell in many rows, its place found once per name table.
class cellOf {
 public:
  explicit cellOf(const std::string& column) : column_(column) {}
  const domain::WireValue* operator()(const domain::Row& row) {
    if (!row.names() || row.names() != names_) {
      names_ = row.names();
      const auto it = row.find(column_);
      place_ = it == row.end() ? kNone : static_cast<size_t>(it - row.begin());
    }
    if (place_ == kNone) return nullptr;
    return &(row.begin() + static_cast<std::ptrdiff_t>(place_))->second;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  const std::string& column_;
  std::shared_ptr<domain::RowNames> names_;
  size_t place_ = kNone;
};

// The expected rows' cells and long texts lie wherever the plan put them, and checking
// them is mostly waiting for memory: the cells of a row further ahead, and the text
// blocks of one a little ahead, are asked for early.
constexpr size_t kAhead = 4;

void prefetchCells(const domain::Row& row) {
  const auto& cells = row.cells();
  const char* p = reinterpret_cast<const char*>(cells.data());
  for (size_t at = 0, n = cells.size() * sizeof(domain::WireValue); at < n; at += 64) __builtin_prefetch(p + at);
}

void prefetchTexts(const domain::Row& row) {
  for (const auto& cell : row.cells())
    if (cell.is_text()) __builtin_prefetch(cell.as_text().data());
}

// Both sides of the pairs a few places ahead of `i`: the expected row and the read row
// at the same distance past `next`, where rows planned in key order meet theirs.
void prefetchAhead(const std::vector<const domain::Row*>& expected, size_t i, const std::vector<domain::Row>& actual,
                   size_t next) {
  if (i + 2 * kAhead < expected.size()) prefetchCells(*expected[i + 2 * kAhead]);
  if (i + kAhead < expected.size()) prefetchTexts(*expected[i + kAhead]);
  if (next + 2 * kAhead < actual.size()) prefetchCells(actual[next + 2 * kAhead]);
  if (next + kAhead < actual.size()) prefetchTexts(actual[next + kAhead]);
}

// The read rows' values of a single integer key column, when every row holds an
// integer that fits and they ascend strictly, as the rows of a keyed table are
// read: then no key repeats or is refused, and a row is found by its value.
std::optional<std::vector<int64_t>> ascendingIntegerKeys(const std::vector<domain::Row>& rows,
                                                         const std::string& column, const fieldType& field) {
  if (!plainIntegerField(field)) return std::nullopt;
  std::vector<int64_t> keys;
  keys.reserve(rows.size());
  cellOf keyCell(column);
  for (const auto& row : rows) {
    const domain::WireValue* cell = keyCell(row);
    if (!cell || cell->kind() != domain::WireValue::Kind::Int || !valueFits(*cell, field)) return std::nullopt;
    if (!keys.empty() && cell->as_int() <= keys.back()) return std::nullopt;
    keys.push_back(cell->as_int());
  }
  return keys;
}

// The keyed match over such read rows. An expected key in another form than a
// plain integer is looked up by its key text in an index made when first needed.
Status matchByIntegerKey(const std::vector<const domain::Row*>& expected, const std::vector<domain::Row>& actualRows,
                         const std::vector<int64_t>& keys, const std::vector<std::string>& key,
                         const fieldTypes& fields) {
  std::vector<bool> taken(actualRows.size(), false);
  cellOf keyCell(key[0]);
  const rowKeyer keyOf(key, fields);
  rowMatcher matches(fields);
  std::optional<rowIndex> byText;
  size_t next = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const domain::Row* row = expected[i];
    prefetchAhead(expected, i, actualRows, next);
    const domain::WireValue* cell = keyCell(*row);
    size_t at = next;
    // Rows planned in key order meet their read row right after the last one.
    if (!cell || next >= keys.size() || !isPlainInteger(*cell, keys[next])) {
      if (const std::optional<int64_t> value = cell ? plainInteger(*cell) : std::nullopt) {
        const auto it = std::lower_bound(keys.begin(), keys.end(), *value);
        if (it == keys.end() || *it != *value) return refuse(std::string(kKeyedDifference));
        at = static_cast<size_t>(it - keys.begin());
      } else {
        compoundKeyResult k = keyOf(*row);
        if (!k.ok || k.hasNull) return refuse(std::string(kKeyedDifference));
        if (!byText) {
          ZARN_ASSIGN(rowIndex index, lookupRows(actualRows, key, fields));
          byText.emplace(std::move(index));
        }
        const auto it = byText->find(k.key);
        if (it == byText->end()) return refuse(std::string(kKeyedDifference));
        at = static_cast<size_t>(it->second - actualRows.data());
      }
    }
    if (taken[at] || !matches(*row, &actualRows[at])) return refuse(std::string(kKeyedDifference));
    taken[at] = true;
    next = at + 1;
  }
  return Ok();
}

}  // namespace

bool rowMatches(const domain::Row& expected, const domain::Row* actual, const fieldTypes& fields) {
  if (!actual) return false;
  for (const auto& [name, value] : expected) {
    auto cell = actual->find(name);
    if (cell == actual->end()) return false;
    if (!cellMatches(value, cell->second, fieldOf(fields, name))) return false;
  }
  return true;
}

Status verifyUnkeyedRows(const std::vector<domain::Row>& expected, const std::vector<domain::Row>& actual,
                         const fieldTypes& fields) {
  std::vector<const domain::Row*> rows;
  rows.reserve(expected.size());
  for (const auto& row : expected) rows.push_back(&row);
  return unkeyedRows(rows, actual, fields);
}

namespace {

Status unkeyedRows(const std::vector<const domain::Row*>& expected, const std::vector<domain::Row>& actual,
                   const fieldTypes& fields) {
  struct rowProjection {
    std::vector<std::string> columns;
    std::unordered_map<std::string, int64_t> counts;
  };
  std::vector<rowProjection> projections;
  std::map<std::vector<std::string>, size_t> bySet;
  std::string key;
  for (const domain::Row* row : expected) {
    std::vector<std::string> columns;
    columns.reserve(row->size());
    for (const auto& [name, value] : *row) columns.push_back(name);  // a row's names are already in byte order
    auto [it, added] = bySet.emplace(columns, projections.size());
    if (added) projections.push_back(rowProjection{std::move(columns), {}});
    rowProjection& p = projections[it->second];
    projectionKey(*row, p.columns, fields, key);
    ++p.counts[key];
  }
  std::stable_sort(projections.begin(), projections.end(),
                   [](const rowProjection& a, const rowProjection& b) { return a.columns.size() > b.columns.size(); });

  std::vector<bool> taken(actual.size(), false);
  for (auto& p : projections) {
    for (size_t i = 0; i < actual.size(); ++i) {
      if (taken[i] || !projectionKey(actual[i], p.columns, fields, key)) continue;
      auto count = p.counts.find(key);
      if (count == p.counts.end() || count->second <= 0) continue;
      --count->second;
      taken[i] = true;
    }
    for (const auto& [k, n] : p.counts) {
      if (n != 0) return refuse(std::string(kUnkeyedDifference));
    }
  }
  return Ok();
}

}  // namespace

Status verifyMetadata(const columnComparator& columnsMatch, const domain::DbTable& expected,
                      const domain::DbTable& actual, const domain::PlanConfig& cfg) {
  if (primaryColumnNames(expected) != primaryColumnNames(actual)) return refuse("目标表主键定义与预期不一致");
  for (const auto& want : domain::Items(expected.Columns)) {
    const domain::Column* have = columnNamed(actual, want.Name);
    if (!have || !columnsMatch(want, *have, cfg)) return refuse("目标字段 " + want.Name + " 的定义与预期不一致");
  }
  for (const auto& want : domain::Items(expected.Indexes)) {
    if (want.Primary) continue;
    const domain::DbIndex* have = indexNamed(actual, want.Name);
    if (!have || !indexesEqual(want, *have)) return refuse("目标索引 " + want.Name + " 的定义与预期不一致");
  }
  if (!foreignKeysCovered(expected.ForeignKeys, actual.ForeignKeys)) return refuse("目标外键定义与预期不一致");
  if (expected.Kind == "view" && expected.Definition != actual.Definition) return refuse("目标视图定义与预期不一致");
  return Ok();
}

Status verifyDataRows(const std::vector<domain::Row>& actualRows, const domain::PlanTable& plan,
                      const domain::PlanConfig& cfg) {
  if (!plan.Target) return refuse(std::string(kIncomplete));
  const std::vector<std::string> key = primaryColumnNames(*plan.Target);
  const auto engine = domain::parseEngine(cfg.TargetEngine);
  if (!engine) return refuse("同步目标或来源类型无效");
  const fieldTypes fields = dataColumns(domain::Items(plan.Target->Columns), *engine, cfg.TargetMode);
  ZARN_ASSIGN(std::vector<const domain::Row*> expected, expectedRows(plan, key, fields));
  if (actualRows.size() != expected.size()) return refuse(countMessage(actualRows.size(), expected.size()));
  ZARN_ASSIGN(std::vector<std::string> preserved, preservedLocalFieldsForExecution(plan, cfg));

  bool keyed = !key.empty();
  for (const domain::Row* row : expected) {
    if (!keyed) break;
    keyed = holdsKey(*row, key);
  }
  if (!keyed) {
    if (!preserved.empty()) return refuse(std::string(kLocalFieldsWithoutKey));
    return unkeyedRows(expected, actualRows, fields);
  }

  if (preserved.empty() && key.size() == 1) {
    if (auto keys = ascendingIntegerKeys(actualRows, key[0], fieldOf(fields, key[0])))
      return matchByIntegerKey(expected, actualRows, *keys, key, fields);
  }
  ZARN_ASSIGN(rowIndex actual, lookupRows(actualRows, key, fields));
  auto actualOf = [&](const std::string& k) -> const domain::Row* {
    auto it = actual.find(k);
    return it == actual.end() ? nullptr : it->second;
  };
  if (!preserved.empty()) {
    static const domain::Row kMissing;
    for (const auto& before : domain::Items(plan.Target->Rows)) {
      compoundKeyResult k = compoundKey(before, key, fields);
      if (!k.ok || k.hasNull) return refuse(std::string(kLocalFieldsWithoutKey));
      const domain::Row* now = actualOf(k.key);
      ZARN_TRY(verifyPreservedLocalWires(preserved, before, now ? *now : kMissing));
    }
  }
  // Each expected row needs a read row of its own: an expected key met twice
  // finds its read row already taken, just as a set of the keys seen would tell.
  std::vector<bool> taken(actualRows.size(), false);
  const rowKeyer keyOf(key, fields);
  rowMatcher matches(fields);
  for (const domain::Row* row : expected) {
    compoundKeyResult k = keyOf(*row);
    if (!k.ok || k.hasNull) return refuse(std::string(kKeyedDifference));
    const domain::Row* now = actualOf(k.key);
    if (!now) return refuse(std::string(kKeyedDifference));
    const auto at = static_cast<size_t>(now - actualRows.data());
    if (taken[at] || !matches(*row, now)) return refuse(std::string(kKeyedDifference));
    taken[at] = true;
  }
  return Ok();
}

Status VerifyTable(const domain::PlanTable& plan, const domain::PlanConfig& cfg, const domain::DbTable& actual,
                   const structurePlanner& planner) {
  if (actual.Name != plan.Name || actual.Kind != plan.Desired.Kind) return refuse("写入后未找到预期类型的目标对象");
  if (cfg.Kind == "structure") {
    if (!plan.Target) return verifyMetadata(planner.newStructureColumnsEqual, plan.Desired, actual, cfg);
    ZARN_ASSIGN(selectedStructure selected, planner.selected(plan, cfg));
    for (const auto& c : domain::Items(actual.Columns)) {
      if (selected.absent.contains(c.Name)) return refuse("目标字段 " + c.Name + " 存在，与选定的结构变更不一致");
    }
    return verifyMetadata(planner.columnsEqual, selected.expected, actual, cfg);
  }
  if (cfg.Kind == "data" && plan.Target && actual.Rows && (plan.Target->Rows || plan.WriteMode == "truncate-insert")) {
    ZARN_TRY(verifyMetadata(planner.columnsEqual, *plan.Target, actual, cfg));
    ZARN_ASSIGN(std::vector<std::string> preserved, preservedLocalFieldsForExecution(plan, cfg));
    if (!preserved.empty()) {
      const auto source = domain::parseEngine(cfg.SourceEngine), target = domain::parseEngine(cfg.TargetEngine);
      if (!source || !target ||
          PreservableLocalFields(domain::Items(plan.Source.Columns), domain::Items(actual.Columns), *source,
                                 cfg.SourceMode, *target, cfg.TargetMode) != plan.PreservedFields)
        return refuse("目标本地字段的原生目录类型已经变化，无法核验");
    }
    return verifyDataRows(*actual.Rows, plan, cfg);
  }
  return refuse(std::string(kIncomplete));
}

}  // namespace zarn::transfer
