/*
 * Runs values through a real server and back to check that their keys survive. Opening a server
 * gives a writing adapter and, for openGauss, a second one for reading. A run creates a source
 * table and a twin, fills the source with SQL literals, converts what the reader returns and binds
 * it into the twin. The twin is then read and each key computed again. Row ids tie the steps
 * together: the id in the twin is the index of the value in the outcome. Setup errors end the run,
 * while errors of single values are collected.
 */
#include "transfer/round_trip.h"

#include <unistd.h>

#include <chrono>
#include <map>

#include "base/context.h"
#include "base/json.h"
#include "database/catalog.h"
#include "database/rows.h"
#include "domain/records.h"
#include "support/test_servers.h"
#include "transfer/data/data_statements.h"
#include "transfer/types/value.h"

namespace zarn::testing {

namespace {

// Each call starts a new sixty-second limit, so a caller that needs its own time must call it
// again.
Context testContext() { return Context::Background().WithTimeout(std::chrono::seconds(60)); }

// The number comes from the current size of args, so the argument must be appended first: with one
// entry the result is $1. OceanBase uses plain question marks, where only the order counts.
std::string placeholder(domain::Engine engine, const database::Args& args) {
  if (engine == domain::Engine::OceanBase) return "?";
  return "$" + std::to_string(args.size());
}

}  // namespace

std::unique_ptr<roundTripServer> OpenRoundTripServer(domain::Engine engine, std::string_view mode,
                                                     std::string& error) {
  const bool ocean = engine == domain::Engine::OceanBase;
  auto address = ocean ? MariaDBServer() : PostgresServer();
  if (!address) {
    error = "test server not running";
    return nullptr;
  }
  domain::Connection c;
  c.ID = "values";
  c.Name = "values";
  c.Engine = std::string(domain::engineName(engine));
  c.Host = address->host;
  c.Port = address->port;
  c.Username = address->user;
  c.Databases = {address->database};
  c.Mode = std::string(mode);
  auto adapter = database::Open(testContext(), address->password, address->database, c);
  if (!adapter) {
    error = adapter.error().message();
    return nullptr;
  }
  auto server = std::make_unique<roundTripServer>();
  // The connection record is reused once the writing adapter is open. Only its label and mode
  // change, so both adapters reach the same database.
  if (engine == domain::Engine::openGauss) {
    c.Engine = std::string(domain::engineName(domain::Engine::KingbaseES));
    c.Mode.clear();
    auto reader = database::Open(testContext(), address->password, address->database, c);
    if (!reader) {
      error = reader.error().message();
      return nullptr;
    }
    server->readerStore = std::make_unique<database::Adapter>(std::move(*reader));
  }
  server->engine = engine;
  server->mode = std::string(mode);
  server->schema = ocean ? "" : "public";
  server->adapter = std::make_unique<database::Adapter>(std::move(*adapter));
  return server;
}

std::string ShowWire(const domain::WireValue& v) {
  std::string out;
  json::Writer w(out);
  v.WriteJSON(w);
  return out;
}

// Failures never throw here; they are gathered in the outcome, which is returned with whatever was
// reached. The tables are dropped on every return path.
roundTripOutcome RunRoundTrip(roundTripServer& server, std::string_view stem, const roundTripCase& c) {
  roundTripOutcome out;
  // Returning the result of fail ends the run, and calling it as a plain statement records the
  // message and lets the loop go on.
  auto fail = [&](std::string message) {
    out.failures.push_back(c.type + ": " + std::move(message));
    return out;
  };
  database::Adapter& a = *server.adapter;
  const Context ctx = testContext();
  // The process id keeps test processes that share a server from using each other's tables.
  const std::string suffix = "_" + std::to_string(::getpid());
  const std::string source = "zv_" + std::string(stem) + "_src" + suffix;
  const std::string twin = "zv_" + std::string(stem) + "_dst" + suffix;
  const std::string qs = a.Qualified(server.schema, source), qt = a.Qualified(server.schema, twin);

  // The destructor makes its own context because the one of the run may have expired by then, and
  // the drop would fail with it.
  struct dropper {
    database::Adapter& a;
    std::string qs, qt;
    ~dropper() {
      auto ctx = testContext();
      (void)a.ExecContext(ctx, "DROP TABLE IF EXISTS " + qs);
      (void)a.ExecContext(ctx, "DROP TABLE IF EXISTS " + qt);
    }
  } cleanup{a, qs, qt};

  // Dropping first clears tables left by a process that was killed and had the same id.
  for (const auto& t : {qs, qt}) {
    if (auto r = a.ExecContext(ctx, "DROP TABLE IF EXISTS " + t); !r) return fail(r.error().message());
    if (auto r = a.ExecContext(ctx, "CREATE TABLE " + t + " (id integer PRIMARY KEY, v " + c.type + ")"); !r)
      return fail(r.error().message());
  }
  for (size_t i = 0; i < c.literals.size(); ++i) {
    auto r = a.ExecContext(ctx, "INSERT INTO " + qs + " (id, v) VALUES (" + std::to_string(i) + ", " +
                                    c.literals[i] + ")");
    if (!r) return fail("writing " + c.literals[i] + ": " + r.error().message());
  }

  database::Adapter& reader = server.reader();
  auto table = database::Table(ctx, reader, server.schema, twin);
  if (!table) return fail("reading the twin's columns: " + table.error().message());
  std::vector<domain::Column> columns = domain::Items(table->Columns);
  // The change must come before dataColumns, which derives the field type from these columns.
  if (c.adjustColumn)
    for (auto& col : columns)
      if (col.Name == "v") c.adjustColumn(col);
  auto fields = transfer::dataColumns(columns, server.engine, server.mode);
  auto found = fields.find("v");
  if (found == fields.end()) return fail("the twin has no column v");
  out.field = found->second;
  const auto& field = out.field;

  auto rows = database::Rows(ctx, reader, server.schema, source, 1000, 0);
  if (!rows) return fail("reading the source: " + rows.error().message());
  // Values are matched to literals by position below, so a differing count would index past the
  // literals or mislabel values.
  if (rows->size() != c.literals.size()) return fail("the source gave " + std::to_string(rows->size()) + " rows");
  std::vector<domain::WireValue> given;
  std::vector<std::string> labels;
  for (size_t i = 0; i < rows->size(); ++i) {
    given.push_back((*rows)[i].at("v"));
    labels.push_back(c.literals[i]);
  }
  // Wire values continue the numbering: after three literals, the first one gets index and id 3.
  for (const auto& w : c.wires) {
    given.push_back(w);
    labels.push_back("wire value " + ShowWire(w));
  }

  // Every path through the loop appends exactly one entry to the values, even after a failure.
  // Skipping one would shift the later entries away from their row ids.
  for (size_t i = 0; i < given.size(); ++i) {
    roundTripValue v;
    v.source = given[i];
    auto r = transfer::valueFor(v.source, field);
    if (!r.ok) {
      fail("valueFor refused the source value " + ShowWire(v.source) + " of " + labels[i]);
      out.values.push_back(std::move(v));
      continue;
    }
    v.key = r.key;
    database::Args args;
    // The id goes in before its placeholder is built and before the value is placed, so it is the
    // first argument of the statement.
    args.push_back(int64_t(i));
    std::string idPlace = placeholder(server.engine, args);
    auto expr = transfer::placeBoundValue(r.bound, field, "v", server.engine, false, args);
    if (!expr) {
      fail("placing " + ShowWire(v.source) + " (key " + r.key + "): " + expr.error().message());
      out.values.push_back(std::move(v));
      continue;
    }
    auto w = a.ExecContext(ctx, "INSERT INTO " + qt + " (id, v) VALUES (" + idPlace + ", " + *expr + ")", args);
    // A failed insert is only recorded. The value keeps its key, so the comparison will also
    // report that no row came back.
    if (!w) fail("binding " + ShowWire(v.source) + " (key " + r.key + "): " + w.error().message());
    out.values.push_back(std::move(v));
  }

  auto back = database::Rows(ctx, reader, server.schema, twin, 1000, 0);
  if (!back) return fail("reading the twin: " + back.error().message());
  // Looking rows up by id makes the comparison independent of the order in which the twin is read.
  std::map<int64_t, domain::WireValue> byID;
  for (const auto& row : *back) {
    const auto& id = row.at("id");
    if (id.kind() == domain::WireValue::Kind::Int) byID.emplace(id.as_int(), row.at("v"));
  }
  for (size_t i = 0; i < out.values.size(); ++i) {
    auto& v = out.values[i];
    // An empty key marks a value that valueFor refused, which has already been reported.
    if (v.key.empty()) continue;
    auto it = byID.find(static_cast<int64_t>(i));
    if (it == byID.end()) {
      fail("no row came back for " + labels[i]);
      continue;
    }
    v.back = it->second;
    auto r = transfer::valueFor(v.back, field);
    if (!r.ok) {
      fail("valueFor refused the value read back " + ShowWire(v.back) + " of " + labels[i]);
      continue;
    }
    v.backKey = r.key;
    // Keys are compared, not wire values, so a different wire form is fine as long as it means the
    // same under the field type.
    if (v.backKey != v.key)
      fail(labels[i] + ": written with key " + v.key + " (" + ShowWire(v.source) + "), read back with key " +
           v.backKey + " (" + ShowWire(v.back) + ")");
  }
  return out;
}

}  // namespace zarn::testing
