#include "workbench/tasks/plans.h"

#include <memory>
#include <string>
#include <utility>

#include "base/text.h"
#include "platform/files.h"
#include "workbench/tasks/capture.h"
#include "workbench/tasks/engine.h"

namespace zarn::workbench {

ZARN_JSON_FIELDS(SavedPlan,
    F<R, &R::ID>("id"),
    F<R, &R::Owner>("owner"),
    F<R, &R::CreatedAt>("createdAt"),
    F<R, &R::Target>("target"),
    F<R, &R::TargetKey>("targetKey"),
    F<R, &R::Snapshot>("snapshot"),
    F<R, &R::Config>("config"),
    F<R, &R::Tables>("tables"))

domain::Snapshot snapshotSummary(domain::Snapshot snapshot) {
  if (snapshot.Tables) {
    for (auto& t : *snapshot.Tables) {
      t.RowCount = static_cast<int64_t>(domain::Items(t.Rows).size());
      t.Rows.emplace();
    }
  }
  return snapshot;
}

namespace {

// Beside plans/, so that that folder holds one file per plan.
constexpr std::string_view kRecords = "/plan-records";

std::string recordPath(Repository& store, std::string_view planID) {
  return store.dir + std::string(kRecords) + "/" + std::string(planID) + ".json";
}

// The identities of the plan's two files.
Result<std::pair<platform::FileIdentity, platform::FileIdentity>> filesOf(Repository& store, std::string_view planID) {
  ZARN_ASSIGN(auto planFile, platform::IdentityOf(store.planPath(planID)));
  ZARN_ASSIGN(auto recordFile, platform::IdentityOf(recordPath(store, planID)));
  return std::pair{planFile, recordFile};
}

void restoreSource(SavedPlan& plan) {
  plan.Config.SourceEngine = plan.Snapshot.Engine;
  plan.Config.SourceMode = plan.Snapshot.SourceMode;
  plan.Config.SourceVersion = plan.Snapshot.SourceVersion;
}

// A text as JSON gives it back: the writer puts U+FFFD for each invalid byte.
void textAsRead(std::string& s) {
  if (!text::ValidUTF8(s)) s = text::RepairUTF8(s);
}

// A cell as JSON gives it back: a number as the exact text written for it (a
// non-finite float is written as null), a text repaired as above.
void cellAsRead(domain::WireValue& v, std::string& scratch) {
  using Kind = domain::WireValue::Kind;
  switch (v.kind()) {
    case Kind::Int: {
      // An integer's JSON is its decimal text, short enough to stay inside the cell. The
      // digits are written from the last, which needs no pass to count them first.
      char tmp[24];
      char* const end = tmp + sizeof tmp;
      char* at = end;
      const int64_t i = v.as_int();
      uint64_t rest = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      do {
        *--at = static_cast<char>('0' + rest % 10);
        rest /= 10;
      } while (rest != 0);
      if (i < 0) *--at = '-';
      v = domain::WireValue::Number(std::string_view(at, static_cast<size_t>(end - at)));
      break;
    }
    case Kind::Float64:
    case Kind::Float32:
      scratch.clear();
      v = v.AppendJSON(scratch) ? domain::WireValue::Number(scratch) : domain::WireValue::Null();
      break;
    case Kind::Text:
      if (!text::ValidUTF8(v.as_text())) v = domain::WireValue::Text(text::RepairUTF8(v.as_text()));
      break;
    default: break;
  }
}

struct RowsAsRead {
  std::string scratch;
  // The valid name table of the row before: as a read from JSON does, a row with the
  // same names shares it, so that rows compare quickly and take less room.
  std::shared_ptr<domain::RowNames> last;
  // Name tables already found valid and shared as they are: the rows of one kind
  // (source rows, after-rows, written rows) share one each, and alternate.
  std::vector<std::shared_ptr<domain::RowNames>> shared;

  void row(domain::Row& row) {
    for (auto&& [name, cell] : row) cellAsRead(cell, scratch);
    if (row.empty() || row.names() == last) return;
    for (const auto& names : shared)
      if (row.names() == names) {
        last = names;
        return;
      }
    if (last && *row.names() == *last) {
      // A table that other rows share as well stays, taken for valid like its twin.
      if (row.names().use_count() > 1) {
        keep(row.names());
        return;
      }
      std::vector<domain::WireValue> cells;
      cells.reserve(row.size());
      for (auto&& [name, cell] : row) cells.push_back(std::move(cell));
      row = domain::Row(last, std::move(cells));
      return;
    }
    bool valid = true;
    for (const auto& [name, cell] : row) valid = valid && text::ValidUTF8(name);
    if (valid) {
      keep(row.names());
      return;
    }
    // Repaired names may meet or change places: a map read keeps the last of a name.
    domain::Row repaired;
    for (auto&& [name, cell] : row) {
      std::string n = name;
      textAsRead(n);
      repaired.insert_or_assign(std::move(n), std::move(cell));
    }
    row = std::move(repaired);
  }
  void keep(const std::shared_ptr<domain::RowNames>& names) {
    last = names;
    // A few are kept: a table of many kinds of rows falls back to comparing names.
    constexpr size_t kKept = 4;
    if (shared.size() == kKept) shared.erase(shared.begin());
    shared.push_back(names);
  }
  void rows(domain::List<domain::Row>& list) {
    if (!list) return;
    for (size_t i = 0; i < list->size(); ++i) {
      if (i + 2 * kAhead < list->size()) prefetchCells((*list)[i + 2 * kAhead]);
      if (i + kAhead < list->size()) prefetchTexts((*list)[i + kAhead]);
      row((*list)[i]);
    }
  }
  void change(domain::DataChange& c) {
    textAsRead(c.Key);
    textAsRead(c.Status);
    row(c.Before);
    if (c.After) row(*c.After);
    if (c.Write) row(*c.Write);
  }
  void changes(domain::List<domain::DataChange>& list) {
    if (!list) return;
    for (size_t i = 0; i < list->size(); ++i) {
      if (i + 2 * kAhead < list->size()) {
        const domain::DataChange& later = (*list)[i + 2 * kAhead];
        if (later.After) prefetchCells(*later.After);
        if (later.Write) prefetchCells(*later.Write);
      }
      if (i + kAhead < list->size()) {
        const domain::DataChange& next = (*list)[i + kAhead];
        if (next.After) prefetchTexts(*next.After);
        if (next.Write) prefetchTexts(*next.Write);
      }
      change((*list)[i]);
    }
  }

  // Long texts live in blocks of their own all over the heap, and checking them is
  // mostly waiting for memory: the cells of a row further ahead, and the text blocks
  // of one a little ahead, are asked for early.
  static constexpr size_t kAhead = 4;
  static void prefetchCells(const domain::Row& row) {
    const auto& cells = row.cells();
    const char* p = reinterpret_cast<const char*>(cells.data());
    for (size_t at = 0, n = cells.size() * sizeof(domain::WireValue); at < n; at += 64) __builtin_prefetch(p + at);
  }
  static void prefetchTexts(const domain::Row& row) {
    for (const auto& cell : row.cells())
      if (cell.is_text()) __builtin_prefetch(cell.as_text().data());
  }
};

}  // namespace

std::string planResultFile(std::string_view planID) { return "plans/" + std::string(planID) + ".json"; }

Status savePlan(Repository& store, const SavedPlan& plan) {
  // Written to the file as it is made: a data plan may be hundreds of megabytes.
  ZARN_ASSIGN(platform::AtomicFile file, platform::AtomicFile::Create(store.planPath(plan.ID)));
  constexpr size_t kChunk = 4 << 20;
  Status written = Ok();
  std::string out;
  out.reserve(kChunk + (kChunk >> 2));
  json::Writer w(out);
  w.DrainTo(
      [&](std::string& text) {
        if (written) written = file.Write(text);
        text.clear();
      },
      kChunk);
  w.BeginObject();
  w.Key("planId");
  w.String(plan.ID);
  w.Key("snapshot");
  domain::WriteJSON(w, plan.Snapshot);
  w.Key("tables");
  domain::WriteJSON(w, plan.Tables);
  w.EndObject();
  out.push_back('\n');
  ZARN_TRY(written);
  ZARN_TRY(file.Write(out));
  ZARN_TRY(file.Commit());
  std::string record;
  json::Writer r(record);
  r.BeginObject();
  r.Key("id");
  r.String(plan.ID);
  r.Key("owner");
  r.String(plan.Owner);
  r.Key("createdAt");
  r.String(plan.CreatedAt);
  r.Key("target");
  domain::WriteJSON(r, plan.Target);
  r.Key("targetKey");
  r.String(plan.TargetKey);
  r.Key("config");
  domain::WriteJSON(r, plan.Config);
  r.EndObject();
  // Made at the first plan, owner-only like the other folders.
  ZARN_TRY(platform::MakeFolders(store.dir + std::string(kRecords)));
  ZARN_TRY(platform::CheckPrivateFolder(store.dir + std::string(kRecords), true));
  return writeJSONFile(recordPath(store, plan.ID), record);
}

Result<SavedPlan> getPlan(Repository& store, std::string_view owner, std::string_view planID) {
  SavedPlan plan;
  bool found = isID(planID) && readJSONFile(store.planPath(planID), plan);
  // A plan saved whole in one file has its record inside; otherwise it is the record file.
  if (found && plan.ID.empty()) found = static_cast<bool>(readJSONFile(recordPath(store, planID), plan));
  if (!found || plan.Owner != owner) {
    return Fail(Error("执行计划不存在，请重新比对。", ErrorKind::NotFound));
  }
  restoreSource(plan);
  return plan;
}

Status asReadBack(SavedPlan& plan) {
  // Rows, row changes and data statements, nearly all of a data plan, are brought to
  // their read form in place; the rest, small, goes through JSON as the files do, so
  // that nothing the files drop or change can be missed.
  struct Bulk {
    domain::List<domain::Row> source, target, desired;
    domain::List<domain::DataChange> data;
    domain::List<std::string> sql;
  };
  std::vector<Bulk> bulk(plan.Tables.size());
  for (size_t i = 0; i < plan.Tables.size(); ++i) {
    domain::PlanTable& t = plan.Tables[i];
    bulk[i].source = std::exchange(t.Source.Rows, std::nullopt);
    if (t.Target) bulk[i].target = std::exchange(t.Target->Rows, std::nullopt);
    bulk[i].desired = std::exchange(t.Desired.Rows, std::nullopt);
    bulk[i].data = std::exchange(t.Data, std::nullopt);
    bulk[i].sql = std::exchange(t.DataSQL, std::nullopt);
  }
  ZARN_ASSIGN(json::Value skeleton, json::Parse(json::Encode(plan)));
  SavedPlan back;
  ZARN_TRY(ReadJSON(std::move(skeleton), back));
  if (back.Tables.size() != bulk.size()) return Fail(Error("执行计划不完整", ErrorKind::Invalid));
  RowsAsRead rows;
  for (size_t i = 0; i < bulk.size(); ++i) {
    domain::PlanTable& t = back.Tables[i];
    Bulk& b = bulk[i];
    rows.rows(b.source);
    t.Source.Rows = std::move(b.source);
    if (t.Target) {
      rows.rows(b.target);
      t.Target->Rows = std::move(b.target);
    }
    rows.rows(b.desired);
    t.Desired.Rows = std::move(b.desired);
    rows.changes(b.data);
    t.Data = std::move(b.data);
    if (b.sql) for (auto& s : *b.sql) textAsRead(s);
    t.DataSQL = std::move(b.sql);
  }
  restoreSource(back);
  plan = std::move(back);
  return Ok();
}

void HeldPlan::hold(Repository& store, SavedPlan plan) {
  auto files = filesOf(store, plan.ID);
  std::optional<Held> kept;
  if (files) kept = Held{std::move(plan), files->first, files->second};
  {
    std::lock_guard lock(mu_);
    std::swap(kept, held_);
  }
  // The plan let go is freed here, outside the lock.
}

void HeldPlan::drop() {
  std::optional<Held> gone;  // freed after the lock is released
  std::lock_guard lock(mu_);
  std::swap(gone, held_);
}

std::optional<SavedPlan> HeldPlan::take(Repository& store, std::string_view owner, std::string_view planID) {
  std::optional<Held> held;
  {
    std::lock_guard lock(mu_);
    std::swap(held, held_);
  }
  // The checks of getPlan, and the files must not have been written since.
  if (!held || !isID(planID) || held->plan.ID != planID || held->plan.Owner != owner) return std::nullopt;
  auto files = filesOf(store, planID);
  if (!files || files->first != held->planFile || files->second != held->recordFile) return std::nullopt;
  if (!asReadBack(held->plan)) return std::nullopt;
  return std::move(held->plan);
}

Result<SavedPlan> takePlan(HeldPlan& held, Repository& store, std::string_view owner, std::string_view planID) {
  if (auto plan = held.take(store, owner, planID)) return std::move(*plan);
  return getPlan(store, owner, planID);
}

}  // namespace zarn::workbench
