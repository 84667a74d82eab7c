/*
 * Turns chosen cells of a row into one text key, so that rows can be compared by primary key or
 * unique index, and builds the planning checks on those keys. rowIndex is a hash table with open
 * addressing over a list of entries; lookupRows fills it row by row or from several threads, and
 * refuses null, repeated or unconvertible keys. validateInserts and upsertOrder hold the changes
 * against the constraints from constraintsFor, and upsertOrder also arranges them so that a unique
 * value is given up before another row takes it. Keys can be compared only when made with the same
 * columns and field types.
 */
#include "transfer/data/row_keys.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <deque>
#include <numeric>
#include <unordered_set>

#include "base/crypto.h"
#include "domain/table_keys.h"
#include "transfer/types/value.h"

namespace zarn::transfer {

namespace {

// A column without a known type gets one shared default. It is static, so the pointers that
// rowKeyer keeps to it stay good.
const fieldType& fieldOf(const fieldTypes& fields, std::string_view column) {
  static const fieldType kEmpty;
  auto it = fields.find(column);
  return it == fields.end() ? kEmpty : it->second;
}

std::unexpected<Error> refuse(std::string message) { return Fail(std::move(message), ErrorKind::Invalid); }

constexpr std::string_view kLookupFailure = "存在空主键、重复主键或主键值不符合目标字段类型";
constexpr std::string_view kUpsertCycle = "唯一索引键值存在循环依赖，需要手工处理";

}  // namespace

namespace {

// The key of the cells that `cellAt(i)` gives for column i (null when missing).
template <class CellAt, class FieldAt>
compoundKeyResult keyOf(size_t columns, CellAt cellAt, FieldAt fieldAt) {
  // The key is a list of quoted texts: cells whose own keys are 7 and a,b give ["7","a,b"], so a
  // comma inside a cell cannot pass for a separator. A missing or unconvertible cell drops what
  // was built and returns an empty result.
  compoundKeyResult out;
  out.key.push_back('[');
  for (size_t i = 0; i < columns; ++i) {
    const domain::WireValue* cell = cellAt(i);
    if (!cell) return compoundKeyResult{};
    if (i > 0) out.key.push_back(',');
    // An integer key is quoted as it stands: its digits, sign and "e" need no escape.
    out.key.push_back('"');
    // Three outcomes: no value leaves the cell to valueFor below, false refuses the row, and true
    // means the key is already appended.
    if (const auto fits = appendReadIntegerKey(out.key, *cell, fieldAt(i))) {
      if (!*fits) return compoundKeyResult{};
      out.key.push_back('"');
      continue;
    }
    // Takes back the opening quote, since AppendQuoted writes its own.
    out.key.pop_back();
    valueResult v = valueFor(*cell, fieldAt(i));
    if (!v.ok) return compoundKeyResult{};
    // A null does not fail the key; the caller decides. A primary key refuses it, while a unique
    // index passes over the row.
    if (cell->is_null()) out.hasNull = true;
    json::AppendQuoted(out.key, v.key);
  }
  out.key.push_back(']');
  out.ok = true;
  return out;
}

}  // namespace

compoundKeyResult compoundKey(const domain::Row& row, const std::vector<std::string>& columns,
                              const fieldTypes& fields) {
  return keyOf(
      columns.size(),
      [&](size_t i) -> const domain::WireValue* {
        auto cell = row.find(columns[i]);
        return cell == row.end() ? nullptr : &cell->second;
      },
      [&](size_t i) -> const fieldType& { return fieldOf(fields, columns[i]); });
}

// Keeps pointers into `fields`, which must therefore outlive the keyer.
rowKeyer::rowKeyer(const std::vector<std::string>& columns, const fieldTypes& fields) : columns_(columns) {
  fields_.reserve(columns.size());
  for (const auto& c : columns) fields_.push_back(&fieldOf(fields, c));
}

compoundKeyResult rowKeyer::operator()(const domain::Row& row) const {
  // Rows sharing one names object have their columns at the same places, so the search by name is
  // repeated only when that object changes, or for a row that has none.
  if (!row.names() || row.names() != names_) {
    places_.clear();
    // A missing column is found at row.end(), so its place equals row.size(), and the bounds check
    // below turns it into a null cell.
    for (const auto& c : columns_) places_.push_back(static_cast<size_t>(row.find(c) - row.begin()));
    names_ = row.names();
  }
  return keyOf(
      columns_.size(),
      [&](size_t i) -> const domain::WireValue* {
        return places_[i] < row.size() ? &(row.begin() + static_cast<std::ptrdiff_t>(places_[i]))->second : nullptr;
      },
      [&](size_t i) -> const fieldType& { return *fields_[i]; });
}

namespace {

constexpr size_t kKeyBlock = size_t{1} << 16;

uint64_t keyHash(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

void rowIndex::reserve(size_t n) {
  entries_.reserve(n);
  // At least two slots for each entry, so that a probe always reaches an empty slot and ends. For
  // n = 100 the size doubles from 16 to 256; a power of two lets slotOf use a mask.
  if (slots_.size() >= 2 * n) return;
  size_t want = 16;
  while (want < 2 * n) want *= 2;
  std::vector<slot> old = std::move(slots_);
  slots_.assign(want, slot{});
  // The slot keeps only the upper half of the hash, so the place in the new table needs the hash
  // of the stored key again.
  for (const slot& s : old)
    if (s.entry) slots_[slotOf(entries_[s.entry - 1].first, keyHash(entries_[s.entry - 1].first))] = s;
}

// The first call makes 32 slots, enough for 16 entries; the 17th entry reserves for 32 and makes
// 64.
void rowIndex::grow() { reserve(std::max<size_t>(16, entries_.size() * 2)); }

// The slot holding the key, or the empty slot where it belongs.
size_t rowIndex::slotOf(std::string_view key, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  // The low bits choose where the probe starts; the high 32 bits are kept in the slot, so that a
  // differing hash spares the comparison of the keys.
  const auto top = static_cast<uint32_t>(hash >> 32);
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    // Entries are numbered from 1 here, and 0 marks an empty slot.
    const slot& s = slots_[i];
    if (!s.entry || (s.hash == top && entries_[s.entry - 1].first == key)) return i;
  }
}

// Copies the key into a block that stays where it is while entries_ and blocks_ grow, so the views
// handed out remain valid. A key longer than a block gets one of its own size.
std::string_view rowIndex::store(std::string_view key) {
  if (key.size() > blockLeft_) {
    const size_t size = std::max(kKeyBlock, key.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    next_ = blocks_.back().get();
    blockLeft_ = size;
  }
  char* at = next_;
  // An empty key can come before the first block exists, when there is no address to give memcpy.
  if (!key.empty()) std::memcpy(at, key.data(), key.size());
  next_ += key.size();
  blockLeft_ -= key.size();
  return {at, key.size()};
}

bool rowIndex::emplace(std::string_view key, const domain::Row* row) {
  // Before the probe, because growing moves the slots and would leave the reference taken below
  // dangling.
  if (2 * (entries_.size() + 1) > slots_.size()) grow();
  if (entries_.size() >= UINT32_MAX) throw std::length_error("rowIndex");
  const uint64_t hash = keyHash(key);
  slot& s = slots_[slotOf(key, hash)];
  if (s.entry) return false;
  // The key is copied only once it is known to be new; a repeated one returns above and leaves the
  // index as it was.
  entries_.emplace_back(store(key), row);
  s = slot{static_cast<uint32_t>(entries_.size()), static_cast<uint32_t>(hash >> 32)};
  return true;
}

// Builds the whole index at once from several threads, and returns false for a refused key, a
// repeated key or an index already in use. Row i becomes entry i + 1 whatever the timing of the
// threads, so the entries keep the row order and only the places of the slots can vary.
bool rowIndex::fill(const std::vector<domain::Row>& rows, size_t chunks,
                    const std::function<std::optional<std::string>(size_t, size_t)>& keyOf) {
  if (!entries_.empty()) return false;
  // All growth happens here: the threads below share the slots without a lock, so neither the
  // table nor its mask may change under them.
  reserve(rows.size());
  if (rows.size() >= UINT32_MAX) throw std::length_error("rowIndex");
  entries_.resize(rows.size());
  std::vector<std::unique_ptr<char[]>> blocks(chunks);
  std::atomic<bool> refused = false;
  const size_t mask = slots_.size() - 1;
  forEachRowChunk(rows.size(), chunks, [&](size_t chunk, size_t begin, size_t end) {
    // The chunk's keys back to back in one block of its own.
    std::string text;
    // Where each key ends in `text`: keys of 5 and 3 bytes give 5 and 8, so the second is read
    // from 5 to 8. Views are taken only after the copy, as `text` may move while it grows.
    std::vector<size_t> ends;
    ends.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      if (refused.load(std::memory_order_relaxed)) return;
      auto key = keyOf(chunk, i);
      if (!key) {
        refused = true;
        return;
      }
      text += *key;
      ends.push_back(text.size());
    }
    blocks[chunk] = std::make_unique_for_overwrite<char[]>(std::max<size_t>(text.size(), 1));
    char* stored = blocks[chunk].get();
    if (!text.empty()) std::memcpy(stored, text.data(), text.size());
    // An entry is written before its slot is claimed, so that whoever meets the
    // slot (acquiring it) can read the entry's key.
    size_t from = 0;
    for (size_t i = begin; i < end; ++i) {
      const std::string_view key(stored + from, ends[i - begin] - from);
      from = ends[i - begin];
      entries_[i] = {key, &rows[i]};
      const uint64_t hash = keyHash(key);
      const slot claimed{static_cast<uint32_t>(i + 1), static_cast<uint32_t>(hash >> 32)};
      for (size_t at = static_cast<size_t>(hash) & mask;; at = (at + 1) & mask) {
        std::atomic_ref<slot> place(slots_[at]);
        slot seen = place.load(std::memory_order_acquire);
        // The weak exchange may fail although the slot is still empty, hence the loop. It ends
        // with seen.entry at 0 if this row took the slot, and otherwise with the slot of the row
        // that holds it.
        while (!seen.entry && !place.compare_exchange_weak(seen, claimed, std::memory_order_acq_rel,
                                                           std::memory_order_acquire)) {
        }
        if (!seen.entry) break;  // claimed
        // Equal keys probe the same slots in the same order, and no slot is emptied meanwhile, so
        // of two copies the later one meets the earlier, even from another chunk.
        if (seen.hash == claimed.hash && entries_[seen.entry - 1].first == key) {
          refused = true;
          return;
        }
      }
    }
  });
  if (refused) {
    // Slots may already be claimed for part of the rows; clearing both lists leaves an empty index
    // instead of a partial one.
    entries_.clear();
    slots_.clear();
    return false;
  }
  // Moving the pointers leaves the bytes in place, so the entries' views still hold.
  for (auto& block : blocks) blocks_.push_back(std::move(block));
  return true;
}

rowIndex::const_iterator rowIndex::find(std::string_view key) const {
  // Without slots the mask in slotOf would wrap around and the probe would read outside the table.
  if (slots_.empty()) return end();
  const slot& s = slots_[slotOf(key, keyHash(key))];
  return s.entry ? entries_.begin() + (s.entry - 1) : end();
}

const domain::Row* rowIndex::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("rowIndex::at");
  return it->second;
}

// The index points at the rows instead of copying them, so `rows` must outlive it and must not be
// resized meanwhile. A null `parallel` keeps the work on the calling thread.
Result<rowIndex> lookupRows(const std::vector<domain::Row>& rows, const std::vector<std::string>& columns,
                            const fieldTypes& fields, const rowParallelism* parallel) {
  rowIndex index;
  index.reserve(rows.size());
  const size_t chunks = parallel ? rowChunkCountShared(rows.size(), *parallel) : 1;
  if (chunks == 1) {
    const rowKeyer keyOfRow(columns, fields);
    for (const auto& row : rows) {
      compoundKeyResult k = keyOfRow(row);
      if (!k.ok || k.hasNull) return refuse(std::string(kLookupFailure));
      if (!index.emplace(k.key, &row)) return refuse(std::string(kLookupFailure));
    }
    return index;
  }
  // Each worker keys its rows and claims their slots itself.
  std::vector<rowKeyer> keyers(chunks, rowKeyer(columns, fields));
  const bool filled = index.fill(rows, chunks, [&](size_t chunk, size_t i) -> std::optional<std::string> {
    compoundKeyResult k = keyers[chunk](rows[i]);
    if (!k.ok || k.hasNull) return std::nullopt;
    return std::move(k.key);
  });
  if (!filled) return refuse(std::string(kLookupFailure));
  return index;
}

Result<std::vector<uniqueConstraint>> constraintsFor(const fieldTypes& fields, const domain::DbTable& table) {
  std::vector<uniqueConstraint> out;
  std::vector<std::string> primary = primaryColumnNames(table);
  if (!primary.empty()) out.push_back(uniqueConstraint{"主键", std::move(primary), true});
  for (const auto& index : domain::Items(table.Indexes)) {
    // The primary key was added above from the table's primary columns, so its index is not taken
    // a second time.
    if (!index.Unique || index.Primary) continue;
    const auto& columns = domain::Items(index.Columns);
    if (index.Partial || columns.empty()) {
      return refuse("唯一索引 " + index.Name + " 使用无法预检的筛选条件或表达式");
    }
    std::unordered_set<std::string_view> seen;
    for (const auto& column : columns) {
      // Checked here because compoundKey would quietly give an unknown column the default type.
      if (!fields.contains(column) || !seen.insert(column).second) {
        return refuse("唯一索引 " + index.Name + " 的字段定义无效");
      }
    }
    out.push_back(uniqueConstraint{"唯一索引 " + index.Name, columns, false});
  }
  return out;
}

Status validateInserts(const std::vector<domain::DataChange>& changes, const std::vector<domain::Row>& targetRows,
                       const std::vector<uniqueConstraint>& constraints, const fieldTypes& fields,
                       bool checkExisting) {
  static const domain::Row kNoRow;
  for (const auto& c : constraints) {
    std::unordered_set<std::string> keys;
    keys.reserve(changes.size());
    for (const auto& change : changes) {
      // A change without After is judged as an empty row, whose missing cells make the key fail.
      compoundKeyResult k = compoundKey(change.After ? *change.After : kNoRow, c.columns, fields);
      if (!k.ok) return refuse("无法核对来源数据的" + c.name);
      if (k.hasNull) {
        if (c.primary) return refuse("无法核对来源数据的" + c.name);
        continue;  // a null takes a row out of a unique index
      }
      if (!keys.insert(std::move(k.key)).second) return refuse("来源数据的" + c.name + "有重复值");
    }
    // planInserts asks for the target rows in insert mode only. With no keys left, all rows had a
    // null in this constraint and none can collide.
    if (!checkExisting || keys.empty()) continue;
    for (const auto& row : targetRows) {
      compoundKeyResult k = compoundKey(row, c.columns, fields);
      if (!k.ok) return refuse("无法核对目标数据的" + c.name);
      if (!k.hasNull && keys.contains(k.key)) return refuse(c.name + "与目标表已有记录冲突");
    }
  }
  return Ok();
}

// Returns positions in `changes` in the order to write them: a change that takes a unique value
// waits for the one that gives it up. If change 0 moves its row from 1 to 2 and change 1 moves
// another from 2 to 3, 0 waits for 1 and the order is 1, 0. Two rows swapping values wait for each
// other and are refused.
Result<std::vector<size_t>> upsertOrder(const std::vector<domain::DataChange>& changes, const rowIndex& existing,
                                        const std::vector<uniqueConstraint>& constraints, const fieldTypes& fields) {
  static const domain::Row kNoRow;
  const size_t n = changes.size();
  std::vector<size_t> order;
  if (n == 0) return order;
  // Rows matched by the primary key alone never wait for one another.
  if (std::all_of(constraints.begin(), constraints.end(), [](const uniqueConstraint& c) { return c.primary; })) {
    order.resize(n);
    std::iota(order.begin(), order.end(), size_t{0});
    return order;
  }

  // The first change of each key stands for it.
  std::unordered_map<std::string_view, size_t> byKey;
  byKey.reserve(n);
  for (size_t i = 0; i < n; ++i) byKey.emplace(changes[i].Key, i);

  std::vector<std::unordered_set<size_t>> waitsFor(n);
  std::vector<std::vector<size_t>> waiters(n);

  for (const auto& c : constraints) {
    if (c.primary) continue;  // upsert rows are matched by the primary key
    // Constraint key -> row key: who holds the value now, and who will after the write.
    std::unordered_map<std::string, std::string_view> owner;
    std::unordered_map<std::string, std::string_view> after;
    owner.reserve(existing.size());
    after.reserve(existing.size() + n);
    for (const auto& [rowKey, row] : existing) {
      compoundKeyResult k = compoundKey(*row, c.columns, fields);
      if (!k.ok) return refuse("无法核对目标表的" + c.name);
      if (k.hasNull) continue;
      auto [it, fresh] = owner.emplace(std::move(k.key), rowKey);
      if (!fresh) return refuse("目标表的" + c.name + "存在重复值");
      // A target row that no change touches keeps its value. The others enter with their new value
      // below, so that a value being given up does not count as a repeat.
      if (!byKey.contains(rowKey)) after.emplace(it->first, rowKey);
    }
    for (size_t i = 0; i < n; ++i) {
      const auto& change = changes[i];
      compoundKeyResult k = compoundKey(change.After ? *change.After : kNoRow, c.columns, fields);
      if (!k.ok) return refuse("无法核对" + c.name + "写入之后的值");
      if (k.hasNull) continue;
      auto [it, fresh] = after.emplace(k.key, change.Key);
      if (!fresh) return refuse(c.name + "写入后会有重复值");
      auto held = owner.find(k.key);
      // The value is free, or this row already holds it: nothing to wait for.
      if (held == owner.end() || held->second == change.Key) continue;
      auto other = byKey.find(held->second);
      if (other == byKey.end()) return refuse(c.name + "写入后会有重复值");
      const size_t j = other->second;
      // Two constraints can give the same pair; it is listed once, so that the change is released
      // once.
      if (j != i && waitsFor[i].insert(j).second) waiters[j].push_back(i);
    }
  }

  // First in, first out, starting in source order: when nothing waits the result is 0, 1, 2 and so
  // on, which planUpsert recognises and then leaves its lists as they are.
  std::deque<size_t> ready;
  for (size_t i = 0; i < n; ++i) {
    if (waitsFor[i].empty()) ready.push_back(i);
  }
  order.reserve(n);
  while (!ready.empty()) {
    size_t j = ready.front();
    ready.pop_front();
    order.push_back(j);
    for (size_t k : waiters[j]) {
      waitsFor[k].erase(j);
      if (waitsFor[k].empty()) ready.push_back(k);
    }
  }
  // Changes in a cycle, or waiting behind one, never become ready, so the order comes out short.
  if (order.size() != n) return refuse(std::string(kUpsertCycle));
  return order;
}

// Gives the ordered changes as copies, since `changes` is const; planUpsert calls upsertOrder
// itself and moves its changes by position.
Result<std::vector<domain::DataChange>> validateAndOrderUpsert(const std::vector<domain::DataChange>& changes,
                                                               const rowIndex& existing,
                                                               const std::vector<uniqueConstraint>& constraints,
                                                               const fieldTypes& fields) {
  ZARN_ASSIGN(std::vector<size_t> order, upsertOrder(changes, existing, constraints, fields));
  std::vector<domain::DataChange> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(changes[i]);
  return out;
}

std::string hashJSONText(std::string_view text) { return crypto::SHA256Hex(text); }

}  // namespace zarn::transfer
