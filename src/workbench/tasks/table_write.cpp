/*
 * Writes one planned table to the target database and reports how far the write got. writeTarget
 * opens a transaction where the statements permit one, runs the checks that apply to the table,
 * compares the live target with the preview, hands the caller the state before the write, and only
 * then sends the statements. Some kinds of table are also read back and verified before the
 * commit. The outcome's first value is true when the target may have changed: with an error beside
 * it the result is unknown and the target must be read again, without one the write succeeded.
 */
#include "workbench/tasks/table_write.h"

#include <memory>
#include <utility>

#include "database/catalog.h"
#include "database/catalog_cells.h"
#include "database/pg_catalog_reference.h"
#include "database/pg_local_update.h"
#include "database/pg_protected_metadata.h"
#include "domain/engine.h"
#include "transfer/data/verification.h"
#include "transfer/plan/build_changes.h"
#include "transfer/plan/plan.h"
#include "transfer/structure/sequence_defaults.h"
#include "transfer/structure/structure_selection.h"
#include "transfer/types/opengauss_sparse.h"
#include "transfer/types/pg_catalog_references.h"
#include "workbench/tasks/capture.h"

namespace zarn::workbench {

namespace {

using database::Tx;

constexpr std::string_view kMiscounted = "数据库影响行数与预览不一致。";

std::string classified(const Error& err) { return classifiedMessage(err); }

// For a failure that counts as leaving the target unchanged, such as a check refused before the
// first statement.
WriteOutcome clean(std::string message) { return {false, Error(std::move(message))}; }
WriteOutcome clean(Error err) { return {false, std::move(err)}; }
// For a failure after which the target may hold all, part or none of the write, such as a commit
// without a clear answer.
WriteOutcome uncertain(std::string message) { return {true, Error(std::move(message))}; }

database::queryer& on(database::Adapter& adapter, Tx* tx) {
  return tx != nullptr ? static_cast<database::queryer&>(*tx) : static_cast<database::queryer&>(adapter);
}

// A transaction of the write: rolled back on every exit that did not commit it.
struct openTx {
  std::unique_ptr<Tx> tx;
  // The result is dropped here, so an exit that must know whether the roll-back worked calls
  // rollback itself first. After a commit or an earlier roll-back tx is empty and this does
  // nothing.
  ~openTx() { rollback(Context::Background()); }
  // A roll-back after the table's time limit counts as failed: the statement it should
  // undo may have run to its end on the server.
  bool rollback(const Context& ctx) {
    if (!tx) return true;
    // Read before the roll-back is sent, so a limit that runs out during the roll-back itself does
    // not count as expired.
    bool expired = ctx.Done();
    auto done = tx->Rollback();
    tx.reset();
    return done.has_value() && !expired;
  }
  // Needs an open transaction. tx is emptied even when the commit fails, so the destructor sends
  // no roll-back after it.
  Status commit() {
    auto done = tx->Commit();
    tx.reset();
    return done;
  }
};

}  // namespace

// Two existing tables match by fingerprint, and a table absent both now and in the plan matches
// too. A table that appeared or vanished since the preview does not.
bool matchTarget(const std::optional<domain::DbTable>& current, const domain::PlanTable& plan) {
  if (current && plan.Target) return transfer::Fingerprint(*current) == transfer::Fingerprint(*plan.Target);
  return !current && !plan.Target;
}

// A truncate-insert replaces whatever rows are there, so rows are removed from both copies and
// only the rest of the table must be as previewed. Any other mode also holds the rows to the
// preview.
bool matchesPreview(const std::optional<domain::DbTable>& current, const domain::PlanTable& plan) {
  if (plan.WriteMode == "truncate-insert" && current && plan.Target) {
    domain::DbTable a = *current, b = *plan.Target;
    a.Rows.reset();
    b.Rows.reset();
    return transfer::Fingerprint(a) == transfer::Fingerprint(b);
  }
  return matchTarget(current, plan);
}

// Confirms, inside the write's transaction, that the chosen column drops and length changes still
// fit the live table. Actions of another kind get the table checks alone.
Status checkOptionalStructureChanges(const Context& ctx, database::Adapter& adapter, Tx* tx, std::string_view engine,
                                     std::string_view schema, std::string_view table,
                                     const std::vector<domain::StructureAction>& actions) {
  auto kind = domain::parseEngine(engine);
  if (tx == nullptr || (kind != domain::Engine::KingbaseES && kind != domain::Engine::openGauss)) {
    return Fail(Error("当前目标库无法在事务中核对所选字段变更。"));
  }
  const std::string qualified = adapter.Qualified(schema, table);
  // The lock comes before the checks and lasts until the transaction ends, so no other session can
  // change the table or its rows between a check and the statement that relies on it.
  if (auto locked = tx->ExecContext(ctx, "LOCK TABLE ONLY " + qualified + " IN ACCESS EXCLUSIVE MODE"); !locked) {
    return Fail(Error("无法锁定目标表以核对所选字段。" + classified(locked.error())));
  }
  // True only for a permanent ordinary table that is neither parent nor child in an inheritance
  // link. The engine then decides how partitions and row policies are ruled out.
  std::string plain =
      "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
      " WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind = 'r' AND c.relpersistence = 'p'"
      " AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_inherits i WHERE c.oid IN (i.inhrelid, i.inhparent)) AND ";
  plain += kind == domain::Engine::KingbaseES
               ? "NOT c.relrowsecurity"
               : "c.parttype = 'n' AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_rlspolicy p WHERE p.polrelid = c.oid)";
  plain += ")";
  auto isPlain = tx->QueryRowContext(ctx, plain, {database::Arg(schema), database::Arg(table)});
  if (!isPlain) return Fail(Error("无法核对目标表类型。" + classified(isPlain.error())));
  if (!database::cellBool(isPlain->cells, 0)) {
    return Fail(Error("目标表有分区、继承或行访问策略，或不是普通表，请在目标库核对后处理。"));
  }
  for (const auto& action : actions) {
    if (action.Change == "drop") {
      // Live user column, and nothing but its own default depends on it.
      static constexpr std::string_view kDroppable =
          "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_attribute a"
          " JOIN pg_catalog.pg_class c ON c.oid = a.attrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
          " WHERE n.nspname = $1 AND c.relname = $2 AND a.attname = $3 AND a.attnum > 0 AND NOT a.attisdropped"
          " AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.refclassid = "
          "CAST('pg_catalog.pg_class' AS pg_catalog.regclass) AND d.refobjid = c.oid AND d.refobjsubid = a.attnum"
          " AND NOT (d.classid = CAST('pg_catalog.pg_attrdef' AS pg_catalog.regclass) AND EXISTS (SELECT 1 FROM "
          "pg_catalog.pg_attrdef ad WHERE ad.oid = d.objid AND ad.adrelid = c.oid AND ad.adnum = a.attnum))))";
      auto ok = tx->QueryRowContext(ctx, kDroppable,
                                    {database::Arg(schema), database::Arg(table), database::Arg(action.Column)});
      if (!ok) return Fail(Error("无法核对字段 " + action.Column + " 的依赖。" + classified(ok.error())));
      if (!database::cellBool(ok->cells, 0)) {
        return Fail(Error("字段 " + action.Column + " 已变化或仍被其他数据库对象使用，无法删除。"));
      }
    } else if (action.Change == "modify") {
      // The comparison is strict, so with a limit of 20 a value of length 20 passes and one of 21
      // stops the change. With ByteLimit the same limit counts bytes: seven characters of three
      // bytes each make 21 and fail. NULL values have no length and never match.
      std::string longer = "SELECT EXISTS (SELECT 1 FROM " + qualified + " WHERE " +
                           (action.ByteLimit ? "pg_catalog.octet_length" : "pg_catalog.char_length") + "(CAST(" +
                           database::Quote(engine, action.Column) + " AS pg_catalog.text)) > $1)";
      auto found = tx->QueryRowContext(ctx, longer, {database::Arg(action.CharacterLimit)});
      if (!found) return Fail(Error("无法核对字段 " + action.Column + " 的已有数据长度。" + classified(found.error())));
      if (database::cellBool(found->cells, 0)) {
        return Fail(Error("字段 " + action.Column + " 有数据超过拟采用的长度 " + std::to_string(action.CharacterLimit) +
                          "，无法缩短。"));
      }
    }
  }
  return {};
}

// Each catalog reference in the source table needs an OID recorded at preview, found by its wire
// form, and that OID is verified again on the target. A missing or empty entry asks for a new
// comparison. A table without references passes even with no transaction.
Status recheckPGCatalogReferences(const Context& ctx, database::Adapter& adapter, Tx* tx,
                                  const domain::PlanTable& table, const domain::PlanConfig& config) {
  for (const auto& ref : transfer::PGCatalogReferences(table.Source)) {
    auto it = config.PGReferenceOIDs.find(ref.Wire());
    if (tx == nullptr || it == config.PGReferenceOIDs.end() || it->second.empty()) {
      return Fail(Error("缺少目录引用 " + ref.Schema + "." + ref.Name + " 的预览核验结果，请重新比对"));
    }
    if (auto ok = database::VerifyPGCatalogReference(ctx, adapter, tx, it->second, ref); !ok) {
      return Fail(Error("目录引用 " + ref.Schema + "." + ref.Name + " 无法在执行前核验，请重新比对。" +
                        ok.error().message()));
    }
  }
  return {};
}

WriteOutcome writeTarget(const Context& ctx, database::Adapter& adapter, const std::string& connectionID,
                         const std::string& database, const std::string& schema, const domain::PlanTable& table,
                         const domain::PlanConfig& config, bool present, const BeforeWrite& beforeWrite) {
  // Nothing has been sent to the target yet, so a failure to build the statements is a clean one.
  auto built = transfer::BuildChanges(table, config);
  if (!built) return clean(built.error());
  return writeTarget(ctx, adapter, connectionID, database, schema, table, config, present, beforeWrite, *built);
}

WriteOutcome writeTarget(const Context& ctx, database::Adapter& adapter, const std::string& connectionID,
                         const std::string& database, const std::string& schema, const domain::PlanTable& table,
                         const domain::PlanConfig& config, bool present, const BeforeWrite& beforeWrite,
                         const std::vector<domain::Statement>& statements) {
  const domain::Scope scope{connectionID, database, schema};
  if (statements.empty()) return clean("此表没有可执行的操作。");

  std::vector<domain::StructureAction> optional;
  // Only actions marked optional go through the extra checks below; the other structure actions
  // rely on the comparison with the preview.
  if (config.Kind == "structure" && config.StructureColumns.contains(table.Name)) {
    auto selected = transfer::SelectedStructureActions(table, config);
    if (!selected) return clean(selected.error());
    for (auto& a : *selected)
      if (a.Optional) optional.push_back(std::move(a));
  }

  // One non-transactional statement anywhere in the list makes the whole write start without a
  // transaction. A truncate-insert can still open one later, once its truncation has run.
  bool inTransaction = !(config.Kind == "structure" && domain::parseEngine(config.TargetEngine) == domain::Engine::OceanBase);
  for (const auto& s : statements)
    if (s.NonTransactional) inTransaction = false;
  const bool preserved = !table.PreservedFields.empty();
  openTx tx;
  if (inTransaction) {
    database::TxOptions options;
    // Under read committed each statement sees what was committed before it began, so checks made
    // after waiting for a table lock see the latest state. Under serializable they could work from
    // an older snapshot.
    options.isolation = preserved || !optional.empty() ? database::IsolationLevel::ReadCommitted
                                                       : database::IsolationLevel::Serializable;
    auto begun = adapter.BeginTx(ctx, options);
    if (!begun) return clean(classified(begun.error()));
    tx.tx = std::move(*begun);
  }

  if (!optional.empty()) {
    if (auto ok = checkOptionalStructureChanges(ctx, adapter, tx.tx.get(), config.TargetEngine, schema, table.Name,
                                                optional);
        !ok) {
      return clean(ok.error());
    }
  }
  if (preserved) {
    // A plan that keeps target fields is refused when any of its statements must run outside a
    // transaction, because its result could not be read back and undone as one.
    if (!tx.tx) return clean("保留目标字段需要在同一事务内执行并读回。");
    auto ok = database::CheckLocalFieldUpdateTarget(ctx, adapter, tx.tx.get(), schema, table.Name,
                                                    config.TargetVersion, config.TargetMode);
    // A check that could not be made and a check that found a changed target get separate
    // messages; only the second asks for a new comparison. The two storage checks below do the
    // same.
    if (!ok) return clean("无法锁定并核对保留字段的目标表。" + classified(ok.error()));
    if (!*ok) return clean("目标表定义或数据库环境已变化，无法确认保留字段，请重新比对。");
  }
  if (table.UsesPGProtectedStorage()) {
    auto ok = database::CheckPGProtectedTarget(ctx, adapter, tx.tx.get(), config.TargetVersion, config.TargetMode);
    if (!ok) return clean("无法重新核对目标密态列环境。" + classified(ok.error()));
    if (!*ok) return clean("目标数据库版本或兼容模式已变化，请重新比对。");
  }
  if (transfer::UsesOpenGaussSparseStorage(table)) {
    auto ok = database::CheckOpenGaussSparseTarget(ctx, adapter, tx.tx.get(), config.TargetVersion, config.TargetMode);
    if (!ok) return clean("无法重新核对目标稀疏向量环境。" + classified(ok.error()));
    if (!*ok) return clean("目标数据库版本或兼容模式已变化，请重新比对。");
  }
  if (config.Kind == "data") {
    if (auto ok = recheckPGCatalogReferences(ctx, adapter, tx.tx.get(), table, config); !ok) return clean(ok.error());
  }
  const bool truncateInsert = table.WriteMode == "truncate-insert";
  if (truncateInsert) {
    // Asked before anything runs, so that a table other tables refer to is refused while its rows
    // are still there.
    auto referenced = database::HasIncomingForeignKey(ctx, adapter, tx.tx.get(), schema, table.Name);
    if (!referenced) return clean("无法检查引用目标表的外键。" + classified(referenced.error()));
    if (*referenced) return clean("目标表被外键引用，无法清空，请重新比对。");
  }

  // Read after the checks above and, when a transaction is open, inside it, so the comparison sees
  // the table that the statements will act on.
  auto current = tableState(ctx, adapter, tx.tx.get(), table.Name, config.Kind, present, scope);
  if (!current) return clean(current.error());
  if (!matchesPreview(*current, table)) return clean("目标在预览后发生变化，请重新比对。");

  // Hash and row count describe the target as it is now, not as previewed: if a truncate-insert
  // was previewed with 120 rows and 125 are there now, 125 is recorded. An absent table gives an
  // empty hash and no count.
  std::string beforeHash = *current ? transfer::Fingerprint(**current) : std::string();
  std::optional<int64_t> rowsCleared;
  if (truncateInsert && *current) rowsCleared = static_cast<int64_t>(domain::Items((*current)->Rows).size());
  // The last step before the target is touched. The caller must have stored its recovery record by
  // the time this returns; an empty callback or a failed save stops the write.
  if (!beforeWrite || !beforeWrite(beforeHash, rowsCleared)) return clean("无法保存写入前的恢复记录。");

  // Set once a truncation has run outside a transaction. From then on no roll-back can bring the
  // old rows back, so every failure in the loop is reported as uncertain.
  bool truncatedOutside = false;
  std::vector<database::BatchStatement> run;
  // The index moves by one statement or by a whole batch. With a non-transactional TRUNCATE
  // followed by two inserts, the first pass runs statement 0 alone, the second opens a transaction
  // and sends statements 1 and 2 together, and i becomes 3.
  for (size_t i = 0; i < statements.size();) {
    const auto& s = statements[i];
    if (truncatedOutside && !tx.tx) {
      auto begun = adapter.BeginTx(ctx, {database::IsolationLevel::Serializable, false});
      if (!begun) return uncertain(classified(begun.error()));
      tx.tx = std::move(*begun);
    }
    std::optional<std::string> failure;
    if (tx.tx && !s.NonTransactional) {
      // The statements up to the next one outside the transaction go as one batch: a
      // failure anywhere in it is rolled back with the rest.
      size_t end = i;
      run.clear();
      for (; end < statements.size() && !statements[end].NonTransactional; ++end) {
        // The batch holds pointers to the arguments, so statements must stay in place until
        // ExecBatchContext returns.
        run.push_back({statements[end].SQL, &statements[end].Args});
      }
      bool miscounted = false;
      auto done = tx.tx->ExecBatchContext(ctx, run, [&](size_t k, const database::ExecResult& result) -> Status {
        // k counts within the batch while i still marks its start, so with i at 1 the second
        // result belongs to statement 2. This is why i moves on only after the batch has
        // succeeded.
        const auto& expected = statements[i + k].ExpectAffected;
        if (expected && result.rows_affected != *expected) {
          miscounted = true;
          return Fail(Error(std::string(kMiscounted)));
        }
        return Ok();
      });
      if (done.error) failure = miscounted ? std::string(kMiscounted) : classified(*done.error);
      if (!failure) i = end;
    } else {
      // Without a transaction each statement takes effect as it runs, so statements that succeeded
      // earlier stay in force if this one fails.
      auto done = on(adapter, tx.tx.get()).ExecContext(ctx, s.SQL, s.Args);
      if (!done) {
        failure = classified(done.error());
      } else if (s.ExpectAffected && done->rows_affected != *s.ExpectAffected) {
        failure = std::string(kMiscounted);
      }
      if (!failure) {
        if (s.NonTransactional && truncateInsert) truncatedOutside = true;
        ++i;
      }
    }
    if (failure) {
      // Noted first because rollback empties tx and also returns true when there was none. Only a
      // transaction that was open and rolled back in time, with no truncation before it, makes the
      // failure clean.
      bool hadTx = static_cast<bool>(tx.tx);
      bool rolledBack = tx.rollback(ctx);
      if (!hadTx || !rolledBack || truncatedOutside) return uncertain("目标操作结果待核验。" + *failure);
      return clean(*failure);
    }
  }

  // The read-back goes through the open transaction, so it sees the uncommitted write and a
  // mismatch can still be undone.
  if (table.UsesPGProtectedStorage() || preserved || !optional.empty() ||
      transfer::UsesNewOwnedSequences(table, config)) {
    std::optional<Error> problem;
    auto back = tableState(ctx, adapter, tx.tx.get(), table.Name, config.Kind, true, scope);
    if (!back) {
      problem = back.error();
    } else if (!*back) {
      problem = Error("目标表未读回。");
    } else if (auto ok = transfer::VerifyTable(table, config, **back, transfer::verificationPlanner()); !ok) {
      problem = ok.error();
    }
    if (problem) {
      if (!tx.rollback(ctx)) return uncertain("目标字段操作结果待核验，请重新读取目标库。");
      return clean(*problem);
    }
  }

  // A failed commit may still have taken effect on the server when only its answer was lost, so it
  // counts as uncertain, not as rolled back.
  if (tx.tx && !tx.commit()) return uncertain("未收到明确的提交结果，请重新读回目标库。");
  return {true, std::nullopt};
}

}  // namespace zarn::workbench
