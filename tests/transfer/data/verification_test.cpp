/*
 * Exercises table fingerprints and the verification of a written table without a server, on
 * hand-built tables, plans and read-back rows. The tests climb from the parts to the whole: value
 * keys, single rows, rows without key, metadata, keyed rows and kept local fields, and last
 * VerifyTable, which combines them. The builders share one accounts table and one items table, and
 * several tests reach columns, indexes and rows by position, so the order inside those builders
 * matters. Most failures are checked by their exact message, because the message tells which check
 * stopped the verification.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "domain/records.h"
#include "transfer/data/local_fields.h"
#include "transfer/types/value.h"
#include "transfer/data/row_keys.h"
#include "transfer/data/verification.h"

namespace zarn::transfer {
namespace {

using domain::Column;
using domain::DataChange;
using domain::DbIndex;
using domain::DbTable;
using domain::ForeignKey;
using domain::PlanConfig;
using domain::PlanTable;
using domain::Row;
using domain::WireValue;
using strings = std::vector<std::string>;

WireValue I(int64_t i) { return WireValue::Int(i); }
WireValue T(std::string s) { return WireValue::Text(std::move(s)); }
// Holds a number as decimal text, the form that integers have in a plan read from JSON. Many cases
// set it against I() to prove that the form does not matter.
WireValue N(std::string s) { return WireValue::Number(std::move(s)); }
const WireValue null = WireValue::Null();

std::string messageOf(const Status& s) { return s ? "" : s.error().message(); }

// Key columns are made not nullable and the others nullable, and sameType compares this flag.
Column col(std::string name, std::string type, bool pk = false) {
  Column c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.Nullable = !pk;
  c.PrimaryKey = pk;
  return c;
}

DbIndex idx(std::string name, strings columns, bool unique, bool primary = false) {
  DbIndex i;
  i.Name = std::move(name);
  i.Columns = std::move(columns);
  i.Unique = unique;
  i.Primary = primary;
  return i;
}

// The keys differ in nothing but their name, so swapping two of them is a pure change of order.
ForeignKey fk(std::string name) {
  ForeignKey f;
  f.Name = std::move(name);
  f.Columns = strings{"x"};
  f.ReferencedSchema = "s";
  f.ReferencedTable = "p";
  f.ReferencedColumns = strings{"id"};
  return f;
}

// Lets a test compute an expected digest from the JSON text it writes out itself.
std::string sha(std::string_view text) { return hashJSONText(text); }

// ---------------------------------------------------------------------------
// Fingerprint

DbTable fingerprinted() {
  // Indexes, foreign keys and rows are listed in descending order, b before a, fk2 before fk1 and
  // id 2 before id 1, so the order tests have something to swap.
  DbTable t = domain::NewDbTable("t", "table");
  t.Indexes = std::vector<DbIndex>{idx("b", {"y"}, false), idx("a", {"x"}, true)};
  t.ForeignKeys = {fk("fk2"), fk("fk1")};
  t.Rows = std::vector<Row>{{{"id", I(2)}}, {{"id", I(1)}}};
  return t;
}

// Pins the digests, so a change to the JSON text, its field order or the sorting shows up here. A
// cleared row list and an absent one must differ, because a table read as empty is not a table
// whose rows were not read.
TEST(Fingerprint, ExactDigests) {
  DbTable t = fingerprinted();
  EXPECT_EQ(Fingerprint(t), "a13eb05eb1e8c837f53736ebf6a7a1cad33d852aabfabfdabc9e8964a10243f9");
  t.Rows->clear();
  EXPECT_EQ(Fingerprint(t), "2023bee2c77f9aa3788c4629229be9ce9e16af5e389e9d26ed1238c94ad4a204");
  t.Rows.reset();
  EXPECT_EQ(Fingerprint(t), "d096e6356370c06219bf8cf57c87b05d7e58be49781eb7a9a2ec5a91f1354b92");

  // A view read without an index list writes it as an empty list.
  DbTable v = domain::NewDbTable("v", "view");
  v.Indexes.reset();
  v.Rows.reset();
  v.Definition = "SELECT 1";
  EXPECT_EQ(Fingerprint(v), "0bb2e4e79e2cbbcd29be1ecf567f52f6105fccfe4cdedb16b92d531479f8dc50");
}

TEST(Fingerprint, OrderIndependenceAndChanges) {
  const DbTable base = fingerprinted();
  const std::string fp = Fingerprint(base);

  // Rows, indexes and foreign keys have no meaningful order, since servers may return them in
  // another one on the next read. Swapping them must leave the digest alone.
  DbTable reordered = base;
  std::swap((*reordered.Rows)[0], (*reordered.Rows)[1]);
  std::swap((*reordered.Indexes)[0], (*reordered.Indexes)[1]);
  std::swap(reordered.ForeignKeys[0], reordered.ForeignKeys[1]);
  EXPECT_EQ(Fingerprint(reordered), fp);

  // Decimal text written as the JSON writer writes it digests like the number read first.
  DbTable saved = base;
  (*saved.Rows)[0]["id"] = N("2");
  EXPECT_EQ(Fingerprint(saved), fp);

  // Every change is applied to a fresh copy of the base table, so the differences do not add up.
  // The added row repeats id 1, which shows that duplicate rows count, and the text "2" must
  // differ from the number 2.
  struct Case {
    const char* what;
    void (*change)(DbTable&);
  } cases[] = {
      {"row value", [](DbTable& t) { (*t.Rows)[0]["id"] = I(3); }},
      {"row added", [](DbTable& t) { t.Rows->push_back({{"id", I(1)}}); }},
      {"row as text", [](DbTable& t) { (*t.Rows)[0]["id"] = T("2"); }},
      {"column order", [](DbTable& t) { t.Columns = std::vector<Column>{col("b", "int"), col("a", "int")}; }},
      {"index columns", [](DbTable& t) { (*t.Indexes)[0].Columns = strings{"z"}; }},
      {"comment", [](DbTable& t) { t.Comment = "c"; }},
  };
  for (const auto& c : cases) {
    DbTable t = base;
    c.change(t);
    EXPECT_NE(Fingerprint(t), fp) << c.what;
  }
  // Column order is part of the structure, unlike the order of rows, indexes and foreign keys. The
  // same two columns in reverse give another digest.
  DbTable a = base, b = base;
  a.Columns = std::vector<Column>{col("a", "int"), col("b", "int")};
  b.Columns = std::vector<Column>{col("b", "int"), col("a", "int")};
  EXPECT_NE(Fingerprint(a), Fingerprint(b));
}

// Infinity has no JSON form, so the row cannot be written. Its digest is then the empty string,
// while the rest of the table is still digested.
TEST(Fingerprint, UnwritableRowDigestsEmpty) {
  DbTable t = domain::NewDbTable("t", "table");
  t.Rows = std::vector<Row>{{{"f", WireValue::Float64(std::numeric_limits<double>::infinity())}}};
  // The digest has two layers: the table text is written with rows as null, and the rows follow as
  // a separate list of their own digests. Here that list is one empty string.
  const std::string empty = "{\"name\":\"t\",\"comment\":\"\",\"kind\":\"table\",\"columns\":[],\"indexes\":[],\"rows\":null}";
  EXPECT_EQ(Fingerprint(t), sha("{\"Table\":" + empty + ",\"Rows\":[\"\"]}"));
}

// ---------------------------------------------------------------------------
// Values and rows

// id integer key, code varchar(10), amount numeric(10,2) on KingbaseES.
std::vector<Column> accountColumns() {
  // Tests address these columns by position: 0 is the key id, 1 is code and 2 is amount.
  return {col("id", "integer", true), col("code", "varchar(10)"), col("amount", "numeric(10,2)")};
}
fieldTypes accounts() { return dataColumns(accountColumns(), Engine::KingbaseES, ""); }

// A value is compared by the key of its type, so 1.50 and 1.5 are equal as numeric. A value that
// its type cannot read falls back to a hash of its JSON text, in which the sign < is written as an
// escape.
TEST(VerificationValue, KeyOrRawJSON) {
  const fieldTypes f = accounts();
  EXPECT_EQ(verificationValue(N("1.50"), f.at("amount")), valueFor(N("1.5"), f.at("amount")).key);
  // NULL has a bare marker. Text keys carry a prefix, as in s:a, so the text "null" is not taken
  // for NULL.
  EXPECT_EQ(verificationValue(null, f.at("amount")), "null");
  // Text the integer type cannot read is compared by its JSON text.
  EXPECT_EQ(verificationValue(T("x<"), f.at("id")), "raw-json:" + sha("\"x\\u003c\""));
  // Neither text is a readable integer, so the raw JSON is compared, and that keeps upper and
  // lower case apart.
  EXPECT_NE(verificationValue(T("1e"), f.at("id")), verificationValue(T("1E"), f.at("id")));

  std::string key;
  // The key is a JSON array in the order of the requested columns, not of the row. Asked for code
  // and then id, the row gives s:a first and then 7 as 7e0.
  EXPECT_TRUE(projectionKey(Row{{"id", I(7)}, {"code", T("a")}}, {"code", "id"}, f, key));
  EXPECT_EQ(key, R"(["s:a","n:7e0"])");
  // A requested column that the row lacks makes the projection fail instead of being read as NULL.
  EXPECT_FALSE(projectionKey(Row{{"id", I(7)}}, {"code", "id"}, f, key));
  // With no columns requested the projection succeeds with an empty array, which is the same for
  // every row.
  EXPECT_TRUE(projectionKey(Row{}, {}, f, key));
  EXPECT_EQ(key, "[]");
}

TEST(RowMatches, Table) {
  const fieldTypes f = accounts();
  // The expected row decides what is compared. Columns found just in the actual row are ignored,
  // while a column missing from the actual row is a mismatch and is not treated as NULL.
  const Row expected{{"id", I(1)}, {"amount", N("1.5")}};
  struct Case {
    const char* what;
    std::optional<Row> actual;
    bool match;
  } cases[] = {
      {"same", Row{{"id", I(1)}, {"amount", N("1.5")}}, true},
      {"other form, same key", Row{{"id", T("1")}, {"amount", T("1.50")}}, true},
      {"extra actual column", Row{{"id", I(1)}, {"amount", N("1.5")}, {"code", T("z")}}, true},
      {"missing column", Row{{"id", I(1)}}, false},
      {"other value", Row{{"id", I(1)}, {"amount", N("1.51")}}, false},
      {"null", Row{{"id", I(1)}, {"amount", null}}, false},
      {"no row", std::nullopt, false},
  };
  // An absent row is passed as a null pointer, which is a mismatch and must not be dereferenced.
  for (const auto& c : cases) EXPECT_EQ(rowMatches(expected, c.actual ? &*c.actual : nullptr, f), c.match) << c.what;
  // A column without a field type is compared under the empty type.
  const Row note{{"note", T("x")}};
  // The field map has no entry for note, so the lookup must cope with an unknown column.
  EXPECT_TRUE(rowMatches(note, &note, f));
}

// Cells the target gives back in another form than they were written match by
// their type's key, and only then.
TEST(RowMatches, OtherFormsByType) {
  const std::vector<Column> columns = {col("id", "integer", true), col("amount", "numeric(10,2)"),
                                       col("ratio", "double precision"), col("at", "timestamp(3)"),
                                       col("atz", "timestamptz"), col("code", "char(4)"), col("name", "varchar(10)")};
  const fieldTypes f = dataColumns(columns, Engine::KingbaseES, "");
  // The type decides which differences count. 18:00 at +08:00 equals 10:00 UTC, trailing blanks
  // are ignored for char(4) but count for varchar, and case counts for both. Negative zero equals
  // zero. For the integer column, 1e1 equals 10, and 2147483647 is the largest value in range.
  struct Case {
    const char* column;
    WireValue written, read;
    bool match;
  } cases[] = {
      {"amount", T("1.50"), T("1.5"), true},
      {"amount", N("10"), T("10.00"), true},
      {"amount", T("-0.00"), T("0"), true},
      {"amount", T("1.50"), T("1.51"), false},
      {"amount", T("1.5"), T("-1.5"), false},
      {"ratio", WireValue::Float64(-0.0), WireValue::Float64(0.0), true},
      {"ratio", WireValue::Float64(0.5), T("0.5"), true},
      {"ratio", WireValue::Float64(0.1), WireValue::Float64(0.1000001), false},
      {"at", T("2024-01-01 10:00:00.500"), T("2024-01-01 10:00:00.5"), true},
      {"at", T("2024-01-01T10:00:00"), T("2024-01-01 10:00:00"), true},
      {"at", T("2024-01-01 10:00:00.5"), T("2024-01-01 10:00:00.51"), false},
      {"atz", T("2024-01-01 18:00:00+08:00"), T("2024-01-01 10:00:00Z"), true},
      {"atz", T("2024-01-01 18:00:00+08:00"), T("2024-01-01 18:00:00Z"), false},
      {"code", T("ab"), T("ab  "), true},
      {"code", T("ab"), T("AB  "), false},
      {"name", T("ab"), T("ab "), false},
      {"name", T("ab"), T("AB"), false},
      {"id", I(7), T("7"), true},
      {"id", I(7), I(8), false},
      // A plan read from JSON holds its integers as numbers.
      {"id", N("7"), I(7), true},
      {"id", N("-7"), I(-7), true},
      {"id", N("7"), I(8), false},
      {"id", N("-7"), I(7), false},
      {"id", N("17"), I(7), false},
      {"id", N("7"), I(17), false},
      {"id", N("0"), I(0), true},
      {"id", N("-10"), I(-10), true},
      {"id", N("10"), I(-10), false},
      {"id", N("-10"), I(10), false},
      {"id", N("7.0"), I(7), true},
      {"id", N("1e1"), I(10), true},
      {"id", N("2147483647"), I(2147483647), true},
      // Beyond the column's range both are compared by their JSON text.
      {"id", N("2147483648"), I(2147483648), true},
      {"id", N("2147483648"), I(2147483649), false},
  };
  for (const auto& c : cases) {
    const Row written{{c.column, c.written}};
    const Row read{{c.column, c.read}};
    EXPECT_EQ(rowMatches(written, &read, f), c.match) << c.column;
    // The match is checked in both directions, since either form may be on the planned or on the
    // read side. With one shared column the two results must agree.
    EXPECT_EQ(rowMatches(read, &written, f), c.match) << c.column;
  }
}

constexpr const char* kUnkeyedDiff = "目标表回读数据与预期不一致，请核对字段值和重复记录";

// Each read row can be used up once. With a, a expected and a, b read, the first a takes the match
// and the second finds nothing left.
TEST(VerifyUnkeyedRows, Multisets) {
  const fieldTypes f = accounts();
  const Row a{{"code", T("a")}, {"amount", N("1")}};
  const Row b{{"code", T("b")}, {"amount", N("2")}};
  // In the case with the fuller row, matching {code a} first could use up {a, 1} and leave {a, 9},
  // which {a, 1} cannot match. Trying rows with more columns first avoids this false difference.
  struct Case {
    const char* what;
    std::vector<Row> expected, actual;
    std::string message;
  } cases[] = {
      {"same rows in another order", {a, b}, {b, a}, ""},
      {"two identical rows", {a, a}, {a, a}, ""},
      {"one of two identical rows differs", {a, a}, {a, b}, kUnkeyedDiff},
      {"values in another form", {a}, {{{"code", T("a")}, {"amount", T("1.00")}}}, ""},
      {"nothing", {}, {}, ""},
      // The fuller expected row is matched first and takes the row meant for it.
      {"fuller rows first",
       {{{"code", T("a")}}, {{"code", T("a")}, {"amount", N("1")}}},
       {{{"code", T("a")}, {"amount", N("1")}}, {{"code", T("a")}, {"amount", N("9")}}},
       ""},
      {"actual row lacks the column", {a}, {{{"code", T("a")}}}, kUnkeyedDiff},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(verifyUnkeyedRows(c.expected, c.actual, f)), c.message) << c.what;
}

// ---------------------------------------------------------------------------
// Metadata

bool sameType(const Column& a, const Column& b, const PlanConfig&) {
  // Looks at type and nullability alone. Names, keys and defaults are not compared here, so the
  // differences in those that the tests expect must be found by other checks.
  return a.Type == b.Type && a.Nullable == b.Nullable;
}

// Index 0 is the primary key and index 1 is uk_code; the metadata cases below rely on these
// positions.
DbTable accountsTable() {
  DbTable t = domain::NewDbTable("accounts", "table");
  t.Columns = accountColumns();
  t.Indexes = std::vector<DbIndex>{idx("accounts_pkey", {"id"}, true, true), idx("uk_code", {"code"}, true)};
  t.ForeignKeys = {fk("fk1")};
  return t;
}

// What is expected must be present, but the target may have more, such as an additional column or
// index. The primary key is compared by its columns, so another name or place for its index makes
// no difference, while ordinary indexes are found by name.
TEST(VerifyMetadata, Differences) {
  const PlanConfig cfg;
  struct Case {
    const char* what;
    void (*change)(DbTable& actual);
    std::string message;
  } cases[] = {
      {"same", [](DbTable&) {}, ""},
      {"extra column and index", [](DbTable& t) {
         t.Columns->push_back(col("note", "text"));
         t.Indexes->push_back(idx("ix_note", {"note"}, false));
       }, ""},
      {"primary index renamed and in another place", [](DbTable& t) {
         std::swap((*t.Indexes)[0], (*t.Indexes)[1]);
         (*t.Indexes)[1].Name = "other_pkey";
       }, ""},
      {"key", [](DbTable& t) { (*t.Indexes)[0].Columns = strings{"id", "code"}; }, "目标表主键定义与预期不一致"},
      {"column type", [](DbTable& t) { (*t.Columns)[2].Type = "numeric(12,2)"; }, "目标字段 amount 的定义与预期不一致"},
      {"column missing", [](DbTable& t) { t.Columns->pop_back(); }, "目标字段 amount 的定义与预期不一致"},
      {"index columns", [](DbTable& t) { (*t.Indexes)[1].Columns = strings{"amount"}; }, "目标索引 uk_code 的定义与预期不一致"},
      {"index missing", [](DbTable& t) { t.Indexes->pop_back(); }, "目标索引 uk_code 的定义与预期不一致"},
      {"index not unique", [](DbTable& t) { (*t.Indexes)[1].Unique = false; }, "目标索引 uk_code 的定义与预期不一致"},
      {"foreign key", [](DbTable& t) { t.ForeignKeys[0].ReferencedTable = "q"; }, "目标外键定义与预期不一致"},
      {"foreign key missing", [](DbTable& t) { t.ForeignKeys.clear(); }, "目标外键定义与预期不一致"},
  };
  for (const auto& c : cases) {
    // The actual table starts equal to the expected one, so a case differs by its own change
    // alone.
    DbTable actual = accountsTable();
    c.change(actual);
    EXPECT_EQ(messageOf(verifyMetadata(sameType, accountsTable(), actual, cfg)), c.message) << c.what;
  }

  // View definitions are compared exactly; one trailing blank is already a difference.
  DbTable view = domain::NewDbTable("v", "view");
  view.Definition = "SELECT 1";
  DbTable other = view;
  EXPECT_EQ(messageOf(verifyMetadata(sameType, view, other, cfg)), "");
  other.Definition = "SELECT 1 ";
  EXPECT_EQ(messageOf(verifyMetadata(sameType, view, other, cfg)), "目标视图定义与预期不一致");
}

// ---------------------------------------------------------------------------
// Data rows

Row account(int64_t id, std::string code, std::string amount) {
  return {{"id", I(id)}, {"code", T(std::move(code))}, {"amount", N(std::move(amount))}};
}

// Builds the key in the same way as verification does, from the id alone. The accounts types and
// dataConfig must name the same engine, or the planned keys could stop matching the rows.
std::string keyOf(int64_t id) { return compoundKey(Row{{"id", I(id)}}, {"id"}, accounts()).key; }

// Before and Write stay unset; the plans that keep local fields fill them in themselves.
DataChange change(std::string key, std::string status, Row after) {
  DataChange c;
  c.Key = std::move(key);
  c.Status = std::move(status);
  c.After = std::move(after);
  return c;
}

PlanConfig dataConfig() {
  PlanConfig cfg;
  cfg.Kind = "data";
  cfg.SourceEngine = cfg.TargetEngine = std::string(domain::kKingbaseES);
  return cfg;
}

// The rows before the write belong to Target, and the expected rows are worked out from them, the
// write mode and the changes. Target and Desired start with equal structure, so a failure comes
// from the rows unless a test alters the structure.
PlanTable dataPlan(std::string mode, std::vector<Row> before, std::vector<DataChange> changes) {
  PlanTable p = domain::NewPlanTable("accounts");
  p.Target = accountsTable();
  p.Target->Rows = std::move(before);
  p.Desired = accountsTable();
  p.Source.Columns = accountColumns();
  p.WriteMode = std::move(mode);
  p.Data = std::move(changes);
  return p;
}

// The row with id n stands at position n - 1, which the tests use: position 2 is id 3, and an
// appended row 11 stands at position 10.
std::vector<Row> tenAccounts() {
  std::vector<Row> rows;
  for (int64_t i = 1; i <= 10; ++i) rows.push_back(account(i, "c" + std::to_string(i), std::to_string(i)));
  return rows;
}

constexpr const char* kKeyedDiff = "目标表回读数据与预期不一致，请核对主键对应的字段值";

TEST(VerifyDataRows, Upsert) {
  const std::vector<Row> before = tenAccounts();
  // One update and one insert on ten rows give 10 + 1 = 11 expected rows. The update replaces the
  // row with the same key and adds none.
  const PlanTable plan = dataPlan("upsert", before, {change(keyOf(3), "update", account(3, "new", "3.5")),
                                                     change(keyOf(11), "insert", account(11, "c11", "11"))});
  std::vector<Row> after = before;
  // The read amounts are written with two decimals, 3.50 for 3.5, as numeric(10,2) would return
  // them, so this also proves the comparison by type.
  after[2] = account(3, "new", "3.50");
  after.push_back(account(11, "c11", "11.00"));
  EXPECT_EQ(messageOf(verifyDataRows(after, plan, dataConfig())), "");

  std::vector<Row> twelve = after;
  twelve.push_back(account(12, "c12", "12"));
  EXPECT_EQ(messageOf(verifyDataRows(twelve, plan, dataConfig())), "目标表回读得到 12 行，预期为 11 行");

  std::vector<Row> stale = after;
  // The count is right but row 3 still has its old values, as if the update had not happened.
  stale[2] = before[2];
  EXPECT_EQ(messageOf(verifyDataRows(stale, plan, dataConfig())), kKeyedDiff);

  std::vector<Row> rekeyed = after;
  // The count still fits, but key 11 is expected and key 12 was read, so the lookup finds no
  // partner.
  rekeyed[10]["id"] = I(12);
  EXPECT_EQ(messageOf(verifyDataRows(rekeyed, plan, dataConfig())), kKeyedDiff);

  std::vector<Row> twice = after;
  // Key 1 is now read twice. This is reported as an unusable key and not as a difference, because
  // the read rows cannot be indexed at all.
  twice[10]["id"] = I(1);
  EXPECT_EQ(messageOf(verifyDataRows(twice, plan, dataConfig())), "存在空主键、重复主键或主键值不符合目标字段类型");

  // Target rows that cannot be indexed make the expectation itself fail.
  std::vector<Row> brokenBefore = before;
  // A null key in the rows from before the write stops the work on the expected side, although the
  // read rows are fine. Both sides share the same message.
  brokenBefore[1]["id"] = null;
  EXPECT_EQ(messageOf(verifyDataRows(after, dataPlan("upsert", brokenBefore, {}), dataConfig())),
            "存在空主键、重复主键或主键值不符合目标字段类型");

  // Read rows with a column the plan does not know pair their cells by name.
  std::vector<Row> wider = after;
  for (auto& row : wider) row["note"] = T("x");
  EXPECT_EQ(messageOf(verifyDataRows(wider, plan, dataConfig())), "");
  // The unknown column is passed over, but it must not hide a real change in a known column.
  wider[4]["code"] = T("other");
  EXPECT_EQ(messageOf(verifyDataRows(wider, plan, dataConfig())), kKeyedDiff);

  // An expected key met twice cannot take the same read row twice.
  const PlanTable repeated = dataPlan("insert", {account(1, "a", "1")}, {change("#1", "insert", account(1, "a", "1"))});
  // Two rows are expected and two are read, so the count passes. Both expected rows have key 1,
  // and the second finds that its row was already taken.
  EXPECT_EQ(messageOf(verifyDataRows({account(1, "a", "1"), account(2, "b", "2")}, repeated, dataConfig())),
            kKeyedDiff);
}

// Rows planned from JSON (keys and integers as numbers) against the rows read
// back (integers), in and out of key order on either side.
TEST(VerifyDataRows, IntegerKeysPlannedAndRead) {
  // Planned ids are decimal numbers and read ids are integers, and the amount is 1 against the
  // text 1.00. A match therefore needs comparison by type even where the keys stand in the same
  // order.
  auto planned = [](std::string id, std::string code) {
    return Row{{"id", N(std::move(id))}, {"code", T(std::move(code))}, {"amount", N("1")}};
  };
  auto read = [](WireValue id, std::string code) {
    return Row{{"id", std::move(id)}, {"code", T(std::move(code))}, {"amount", T("1.00")}};
  };
  // The old rows are empty and the mode empties the table first, so the inserted rows are the
  // whole expectation. The number parser reads 2e0 up to the letter, which gives code c2 and fits
  // the row with id 2.
  auto plan = [&](std::vector<std::string> ids) {
    std::vector<DataChange> changes;
    for (const auto& id : ids)
      changes.push_back(change("#" + id, "insert", planned(id, "c" + std::to_string(std::stoll(id)))));
    return dataPlan("truncate-insert", {}, std::move(changes));
  };
  auto rows = [&](std::vector<int64_t> ids) {
    std::vector<Row> out;
    for (int64_t id : ids) out.push_back(read(I(id), "c" + std::to_string(id)));
    return out;
  };
  // The side with the unusable key decides the message. A null, repeated or out-of-range key among
  // the read rows gives this one, while a repeated or out-of-range planned key gives the message
  // about differing rows. 2147483648 is one past the largest four-byte integer and appears on both
  // sides.
  const std::string lookup = "存在空主键、重复主键或主键值不符合目标字段类型";
  const std::vector<std::string> inOrder = {"1", "2", "3", "4", "5"};
  struct Case {
    const char* what;
    std::vector<std::string> planned;
    std::vector<Row> actual;
    std::string message;
  } cases[] = {
      {"both in key order", inOrder, rows({1, 2, 3, 4, 5}), ""},
      {"read in another order", inOrder, rows({5, 3, 1, 2, 4}), ""},
      {"planned in another order", {"4", "1", "5", "2", "3"}, rows({1, 2, 3, 4, 5}), ""},
      {"planned key in another form", {"1", "2e0", "3", "4", "5"}, rows({1, 2, 3, 4, 5}), ""},
      {"read key as text", inOrder,
       {read(I(1), "c1"), read(I(2), "c2"), read(T("3"), "c3"), read(I(4), "c4"), read(I(5), "c5")}, ""},
      {"a key not read", inOrder, rows({1, 2, 3, 4, 6}), kKeyedDiff},
      {"a key planned twice", {"1", "1", "2", "3", "4"}, rows({1, 2, 3, 4, 5}), kKeyedDiff},
      {"a planned key in another form twice", {"1", "2", "2e0", "3", "4"}, rows({1, 2, 3, 4, 5}), kKeyedDiff},
      {"a planned key out of range", {"1", "2", "3", "4", "2147483648"}, rows({1, 2, 3, 4, 5}), kKeyedDiff},
      {"a key read twice", inOrder, rows({1, 2, 3, 3, 5}), lookup},
      {"a read key out of range", inOrder, rows({1, 2, 3, 4, 2147483648}), lookup},
      {"a null key read", inOrder, {read(I(1), "c1"), read(I(2), "c2"), read(null, "c3"), read(I(4), "c4"),
                                    read(I(5), "c5")}, lookup},
      {"a cell differs", inOrder,
       {read(I(1), "c1"), read(I(2), "c2"), read(I(3), "x"), read(I(4), "c4"), read(I(5), "c5")}, kKeyedDiff},
  };
  for (const auto& c : cases)
    EXPECT_EQ(messageOf(verifyDataRows(c.actual, plan(c.planned), dataConfig())), c.message) << c.what;
}

// The mode decides whether old rows count. With one old row and two inserts, insert expects three
// rows and truncate-insert two. An unknown or empty mode is refused, even though the rows read
// would fit an insert.
TEST(VerifyDataRows, WriteModes) {
  const std::vector<Row> before = {account(1, "a", "1")};
  const std::vector<DataChange> inserts = {change("#1", "insert", account(2, "b", "2")),
                                           change("#2", "insert", account(3, "c", "3"))};
  const std::vector<Row> both = {account(1, "a", "1"), account(2, "b", "2"), account(3, "c", "3")};
  const std::vector<Row> onlyNew = {account(3, "c", "3"), account(2, "b", "2")};
  struct Case {
    const char* what;
    std::string mode;
    std::vector<Row> actual;
    std::string message;
  } cases[] = {
      {"insert keeps the target rows", "insert", both, ""},
      {"insert without the old row", "insert", onlyNew, "目标表回读得到 2 行，预期为 3 行"},
      {"truncate-insert", "truncate-insert", onlyNew, ""},
      {"truncate-insert with the old row", "truncate-insert", both, "目标表回读得到 3 行，预期为 2 行"},
      {"unknown mode", "merge", both, "写入方式无效，无法核验"},
      {"no mode", "", both, "写入方式无效，无法核验"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(messageOf(verifyDataRows(c.actual, dataPlan(c.mode, before, inserts), dataConfig())), c.message)
        << c.what;
}

TEST(VerifyDataRows, WithoutUsableKey) {
  // The database fills the key in: the after-row lacks it, so rows match without key.
  const Row filled{{"code", T("b")}, {"amount", N("2")}};
  const PlanTable plan = dataPlan("insert", {account(1, "a", "1")}, {change("#1", "insert", filled)});
  // The new row got id 7 from the database, which the plan could not know. Since one expected row
  // lacks the key, the rows are matched as a multiset, and the unplanned id is ignored.
  EXPECT_EQ(messageOf(verifyDataRows({account(7, "b", "2.0"), account(1, "a", "1")}, plan, dataConfig())), "");
  EXPECT_EQ(messageOf(verifyDataRows({account(7, "b", "2.1"), account(1, "a", "1")}, plan, dataConfig())),
            kUnkeyedDiff);

  // A table without primary key and two identical inserted rows.
  PlanTable noKey = dataPlan("insert", {}, {change("#1", "insert", account(1, "a", "1")),
                                            change("#2", "insert", account(1, "a", "1"))});
  // The table records its key twice, in the index list and in the column flags. Both are cleared
  // so that nothing points to a key any more.
  noKey.Target->Indexes->clear();
  for (auto& c : *noKey.Target->Columns) c.PrimaryKey = false;
  EXPECT_EQ(messageOf(verifyDataRows({account(1, "a", "1"), account(1, "a", "1.00")}, noKey, dataConfig())), "");
  // The rows are identical, so a lost duplicate shows up in the count alone.
  EXPECT_EQ(messageOf(verifyDataRows({account(1, "a", "1")}, noKey, dataConfig())), "目标表回读得到 1 行，预期为 2 行");
  EXPECT_EQ(messageOf(verifyDataRows({account(1, "a", "1"), account(1, "a", "2")}, noKey, dataConfig())),
            kUnkeyedDiff);

  // Two expected rows with one key: a keyed plan cannot hold both.
  const PlanTable twice = dataPlan("insert", {account(1, "a", "1")}, {change("#1", "insert", account(1, "b", "2"))});
  // The counts agree at two, but key 1 is expected once as the old row and once as the inserted
  // one. No single read row can satisfy both.
  EXPECT_EQ(messageOf(verifyDataRows({account(1, "a", "1"), account(2, "b", "2")}, twice, dataConfig())), kKeyedDiff);
}

// ---------------------------------------------------------------------------
// Local fields kept by the plan

constexpr std::string_view kOpenGaussBaseline = "(openGauss-lite 7.0.0-RC1 build 10d38387) compiled";

// The declared type and the catalog type must agree, as the check of a local column compares the
// two.
Column localOID(std::string name = "ref") {
  Column c = col(std::move(name), "oid");
  c.PGLocalType = "pg_catalog.oid";
  return c;
}

// Meets the conditions for keeping local fields, so a test can break one of them and see it
// refused. The version text, the permission and the choice are all part of this.
PlanConfig preservingConfig() {
  PlanConfig cfg;
  cfg.Kind = "data";
  cfg.SourceEngine = cfg.TargetEngine = std::string(domain::kOpenGauss);
  cfg.SourceMode = cfg.TargetMode = "A";
  cfg.SourceVersion = cfg.TargetVersion = std::string(kOpenGaussBaseline);
  cfg.AllowPreservingFields["items"] = true;
  cfg.PreserveLocalFields["items"] = true;
  return cfg;
}

// Updates one of two rows and keeps ref. The second row is not in the changes, which lets a test
// show that kept values are checked on untouched rows too.
PlanTable preservingPlan() {
  PlanTable p = domain::NewPlanTable("items");
  DbTable t = domain::NewDbTable("items", "table");
  t.Columns = std::vector<Column>{col("id", "integer", true), col("name", "varchar(20)"), localOID()};
  t.Rows = std::vector<Row>{{{"id", I(1)}, {"name", T("a")}, {"ref", I(16384)}},
                            {{"id", I(2)}, {"name", T("b")}, {"ref", I(16385)}}};
  p.Target = t;
  p.Desired = t;
  p.Desired.Rows.reset();
  static_cast<DbTable&>(p.Source) = t;
  p.Source.Rows.reset();
  p.WriteMode = "upsert";
  p.PreservableFields = p.PreservedFields = {"ref"};
  const Row after{{"id", I(1)}, {"name", T("z")}, {"ref", I(16384)}};
  // Engine and mode must be the same as in preservingConfig, because the stored key has to equal
  // the one computed again during verification.
  DataChange c = change(compoundKey(after, {"id"}, dataColumns(*t.Columns, Engine::openGauss, "A")).key, "update", after);
  c.Before = (*t.Rows)[0];
  // Only name is written. After repeats the old ref, so the expected row still includes the kept
  // value.
  c.Write = Row{{"name", T("z")}};
  p.Data = std::vector<DataChange>{c};
  return p;
}

// Fields can be kept between equal engines and equal modes. Modes are compared without surrounding
// blanks and case, so " a " equals "A". A different catalog type on one side, or an engine such as
// OceanBase, leaves nothing to keep.
TEST(LocalFields, Preservable) {
  const std::vector<Column> cols = {col("id", "integer", true), localOID()};
  EXPECT_EQ(PreservableLocalFields(cols, cols, Engine::openGauss, "A", Engine::openGauss, " a "), strings{"ref"});
  EXPECT_TRUE(PreservableLocalFields(cols, cols, Engine::openGauss, "A", Engine::openGauss, "PG").empty());
  EXPECT_TRUE(PreservableLocalFields(cols, cols, Engine::KingbaseES, "A", Engine::openGauss, "A").empty());
  EXPECT_TRUE(PreservableLocalFields(cols, cols, Engine::OceanBase, "A", Engine::OceanBase, "A").empty());
  std::vector<Column> other = cols;
  other[1].PGLocalType = "pg_catalog.int4";
  EXPECT_TRUE(PreservableLocalFields(cols, other, Engine::openGauss, "A", Engine::openGauss, "A").empty());
  std::vector<Column> withTid = cols;
  // One unconfirmed field empties the whole result, including ref, which would qualify by itself.
  withTid.push_back(col("pos", "tid"));  // manual, but not confirmed by the server
  EXPECT_TRUE(PreservableLocalFields(withTid, withTid, Engine::openGauss, "A", Engine::openGauss, "A").empty());
  Column arr = col("refs", "oid[]");
  // PostgreSQL names an array type after its element with a leading underscore, so oid[] must be
  // confirmed as _oid and not as oid.
  arr.PGLocalType = "pg_catalog._oid";
  EXPECT_TRUE(verifiedLocalColumn(arr));
  arr.PGLocalType = "pg_catalog.oid";
  EXPECT_FALSE(verifiedLocalColumn(arr));
}

TEST(LocalFields, ConfirmedForExecution) {
  // This message means that the fields were chosen but a condition no longer holds. The other one
  // means that the plan depends on kept fields although the choice is not in the config.
  const char* refused = "当前目标不能保留本地字段，请重新比对";
  const char* unconfirmed = "计划缺少保留目标本地字段的确认，请重新比对";
  struct Case {
    const char* what;
    void (*change)(PlanTable&, PlanConfig&);
    std::string message;
  } cases[] = {
      {"confirmed", [](PlanTable&, PlanConfig&) {}, ""},
      {"write mode setting upsert", [](PlanTable&, PlanConfig& c) { c.WriteModes = domain::TextMap<std::string>{{"items", "upsert"}}; }, ""},
      {"another column named", [](PlanTable& p, PlanConfig&) { p.PreservedFields = {"name"}; }, refused},
      {"not allowed any more", [](PlanTable&, PlanConfig& c) { c.AllowPreservingFields.clear(); }, refused},
      {"not a baseline build", [](PlanTable&, PlanConfig& c) { c.TargetVersion = "openGauss 6"; }, refused},
      {"non-transactional", [](PlanTable& p, PlanConfig&) { p.NonTransactional = true; }, refused},
      {"plan write mode", [](PlanTable& p, PlanConfig&) { p.WriteMode = "insert"; }, refused},
      {"source key differs", [](PlanTable& p, PlanConfig&) { (*p.Source.Columns)[0].PrimaryKey = false; }, refused},
      {"not chosen, fields kept", [](PlanTable&, PlanConfig& c) { c.PreserveLocalFields.clear(); }, unconfirmed},
      {"not chosen, rows left out", [](PlanTable& p, PlanConfig& c) {
         c.PreserveLocalFields.clear();
         p.PreservedFields.clear();
         // One source row left out of the plan is enough to need the confirmation, even with no
         // kept field listed.
         p.UnmatchedSourceRows = 1;
       }, unconfirmed},
      {"not chosen, nothing kept", [](PlanTable& p, PlanConfig& c) {
         c.PreserveLocalFields.clear();
         p.PreservedFields.clear();
       }, ""},
  };
  for (const auto& c : cases) {
    PlanTable plan = preservingPlan();
    PlanConfig cfg = preservingConfig();
    c.change(plan, cfg);
    auto got = preservedLocalFieldsForExecution(plan, cfg);
    EXPECT_EQ(got ? "" : got.error().message(), c.message) << c.what;
  }
  // On success the result is the list of kept field names and not just a status.
  EXPECT_EQ(*preservedLocalFieldsForExecution(preservingPlan(), preservingConfig()), strings{"ref"});
}

// Kept values are compared more strictly than ordinary cells. The integer 5 equals the number 5,
// but the text "5" does not, and a missing value fails. A boolean is refused even against itself,
// while NULL equals NULL.
TEST(LocalFields, Wires) {
  const Row a{{"n", I(5)}, {"t", T("5")}, {"d", N("5")}, {"b", WireValue::Bool(true)}, {"z", null}};
  EXPECT_EQ(messageOf(verifyPreservedLocalWires({"n", "z"}, a, a)), "");
  EXPECT_EQ(messageOf(verifyPreservedLocalWires({"n"}, a, Row{{"n", N("5")}})), "");
  EXPECT_EQ(messageOf(verifyPreservedLocalWires({"t"}, a, Row{{"t", N("5")}})), "无法核验目标本地字段 t 保持原值");
  EXPECT_EQ(messageOf(verifyPreservedLocalWires({"b"}, a, a)), "无法核验目标本地字段 b 保持原值");
  EXPECT_EQ(messageOf(verifyPreservedLocalWires({"n"}, a, Row{})), "无法核验目标本地字段 n 保持原值");
}

// ---------------------------------------------------------------------------
// VerifyTable

structurePlanner comparing() {
  structurePlanner p;
  p.columnsEqual = sameType;
  // Used for a table that did not exist before. It refuses an expected column that owns a
  // sequence, so a test can tell which of the two comparisons was called.
  p.newStructureColumnsEqual = [](const Column& a, const Column& b, const PlanConfig& cfg) {
    return !a.OwnedSequence && sameType(a, b, cfg);
  };
  // Returns the structure expected after the selected changes, together with the names that must
  // be gone. It reads plan.Target, so it may be called only for a table that existed before the
  // write.
  p.selected = [](const PlanTable& plan, const PlanConfig&) -> Result<selectedStructure> {
    if (plan.Name == "refused") return Fail("结构计划包含需要手工处理的变更");
    selectedStructure s{*plan.Target, {"dropped"}};
    // The added column is neither in Target nor in Desired, so a message naming it proves that the
    // expectation came from this callback.
    s.expected.Columns->push_back(col("added", "text"));
    return s;
  };
  return p;
}

TEST(VerifyTable, Structure) {
  PlanConfig cfg;
  cfg.Kind = "structure";
  PlanTable plan = domain::NewPlanTable("accounts");
  plan.Desired = accountsTable();
  DbTable actual = accountsTable();
  // A structure plan is verified without rows, so an unread row list must not matter.
  actual.Rows.reset();
  EXPECT_EQ(messageOf(VerifyTable(plan, cfg, actual, comparing())), "");
  (*plan.Desired.Columns)[0].OwnedSequence = true;
  // With no Target the table counts as new, and the callback for new structures is the one that
  // refuses the sequence.
  EXPECT_EQ(messageOf(VerifyTable(plan, cfg, actual, comparing())), "目标字段 id 的定义与预期不一致");

  plan.Desired = accountsTable();
  // Once Target is set, the expectation comes from the selected structure instead of Desired,
  // which still lacks the added column.
  plan.Target = accountsTable();
  EXPECT_EQ(messageOf(VerifyTable(plan, cfg, actual, comparing())), "目标字段 added 的定义与预期不一致");
  actual.Columns->push_back(col("added", "text"));
  EXPECT_EQ(messageOf(VerifyTable(plan, cfg, actual, comparing())), "");
  actual.Columns->push_back(col("dropped", "text"));
  // Extra columns are otherwise accepted, but this one is named as dropped and so must not be
  // present.
  EXPECT_EQ(messageOf(VerifyTable(plan, cfg, actual, comparing())), "目标字段 dropped 存在，与选定的结构变更不一致");

  PlanTable refused = plan;
  // Both names change together, so the check that the right object was read passes and the error
  // of the callback comes through.
  refused.Name = actual.Name = "refused";
  EXPECT_EQ(messageOf(VerifyTable(refused, cfg, actual, comparing())), "结构计划包含需要手工处理的变更");

  actual.Name = "accounts";
  actual.Kind = "view";
  EXPECT_EQ(messageOf(VerifyTable(plan, cfg, actual, comparing())), "写入后未找到预期类型的目标对象");
  actual.Kind = "table";
  // The name is compared with regard to case, and kind and name must both fit before the structure
  // is looked at.
  actual.Name = "Accounts";
  EXPECT_EQ(messageOf(VerifyTable(plan, cfg, actual, comparing())), "写入后未找到预期类型的目标对象");
}

TEST(VerifyTable, Data) {
  const std::vector<DataChange> inserts = {change("#1", "insert", account(2, "b", "2"))};
  DbTable actual = accountsTable();
  actual.Rows = std::vector<Row>{account(2, "b", "2")};
  const char* incomplete = "未读到完整的目标数据，无法核验";

  PlanTable plan = dataPlan("truncate-insert", {}, inserts);
  plan.Target->Rows.reset();  // not needed when the table is emptied first
  EXPECT_EQ(messageOf(VerifyTable(plan, dataConfig(), actual, comparing())), "");
  // An insert keeps the old rows, so the expectation cannot be built when they were not read.
  plan.WriteMode = "insert";
  EXPECT_EQ(messageOf(VerifyTable(plan, dataConfig(), actual, comparing())), incomplete);

  plan = dataPlan("insert", {}, inserts);
  EXPECT_EQ(messageOf(VerifyTable(plan, dataConfig(), actual, comparing())), "");
  DbTable unread = actual;
  unread.Rows.reset();
  EXPECT_EQ(messageOf(VerifyTable(plan, dataConfig(), unread, comparing())), incomplete);
  PlanTable created = plan;
  // Without a Target record there is no earlier state to build on, so a data plan is refused even
  // though its rows were read.
  created.Target.reset();
  EXPECT_EQ(messageOf(VerifyTable(created, dataConfig(), actual, comparing())), incomplete);
  PlanConfig other = dataConfig();
  other.Kind = "package";
  EXPECT_EQ(messageOf(VerifyTable(plan, other, actual, comparing())), incomplete);

  // Metadata first, against the target as read before the write.
  DbTable narrowed = actual;
  (*narrowed.Columns)[1].Type = "varchar(5)";
  EXPECT_EQ(messageOf(VerifyTable(plan, dataConfig(), narrowed, comparing())), "目标字段 code 的定义与预期不一致");

  // A plan made with kept fields cannot be verified without the confirmation.
  PlanTable unconfirmed = plan;
  // The list of kept fields in the plan is enough to demand the confirmation, whether or not the
  // table has such a column.
  unconfirmed.PreservedFields = {"ref"};
  EXPECT_EQ(messageOf(VerifyTable(unconfirmed, dataConfig(), actual, comparing())),
            "计划缺少保留目标本地字段的确认，请重新比对");
}

TEST(VerifyTable, KeptLocalFields) {
  const PlanConfig cfg = preservingConfig();
  const PlanTable plan = preservingPlan();
  DbTable actual = *plan.Target;
  (*actual.Rows)[0]["name"] = T("z");
  EXPECT_EQ(messageOf(VerifyTable(plan, cfg, actual, comparing())), "");

  DbTable moved = actual;
  (*moved.Rows)[1]["ref"] = I(99);
  // Row 2 is not in the plan, and its ref was 16385. The message names the field, so the kept
  // values are not reported as an ordinary row difference.
  EXPECT_EQ(messageOf(VerifyTable(plan, cfg, moved, comparing())), "无法核验目标本地字段 ref 保持原值");

  DbTable retyped = actual;
  (*retyped.Columns)[2].PGLocalType = "pg_catalog.int4";
  // The values are unchanged here, but a changed catalog type alone makes them impossible to
  // verify.
  EXPECT_EQ(messageOf(VerifyTable(plan, cfg, retyped, comparing())), "目标本地字段的原生目录类型已经变化，无法核验");

  PlanConfig drifted = cfg;
  // A write mode set in the config for this table counts against the plan as well: the plan still
  // says upsert, but the setting now says insert.
  drifted.WriteModes = domain::TextMap<std::string>{{"items", "insert"}};
  EXPECT_EQ(messageOf(VerifyTable(plan, drifted, actual, comparing())), "当前目标不能保留本地字段，请重新比对");

  // Expected rows without a usable key cannot prove the kept fields.
  PlanTable unkeyed = plan;
  (*unkeyed.Data)[0].After->erase("id");
  // An ordinary plan would fall back to matching without key here. Kept fields must be traced to
  // their own row, so the missing id is an error instead.
  EXPECT_EQ(messageOf(verifyDataRows(*actual.Rows, unkeyed, cfg)), "目标本地字段缺少可核验的主键");
}

}  // namespace
}  // namespace zarn::transfer
