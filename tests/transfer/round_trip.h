#pragma once

// The value round trip on the test servers: values written into a source table with
// SQL, read back with the row reader, converted with valueFor under the twin table's
// field type, bound into the twin through a placeholder wrapped as the data
// statements wrap it, read back again, and compared by value key.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/adapter.h"
#include "domain/engine.h"
#include "domain/records.h"
#include "domain/wire_value.h"
#include "transfer/types/bound_value.h"
#include "transfer/types/value_types.h"

namespace zarn::testing {

// One engine label on one server: PostgreSQL 15 stands in for KingbaseES and
// openGauss, MariaDB 10.11 for OceanBase.
struct roundTripServer {
  domain::Engine engine = domain::Engine::OceanBase;
  std::string mode;
  std::string schema;  // "" on OceanBase: the adapter's database
  std::unique_ptr<database::Adapter> adapter;
  // Reads tables and rows. PostgreSQL 15 cannot answer the openGauss catalog queries,
  // so under that label the reads go through a KingbaseES-labelled adapter on the same
  // server (the two readers give the same wire forms for the types tested here) while
  // the writes go through the openGauss one.
  std::unique_ptr<database::Adapter> readerStore;
  database::Adapter& reader() { return readerStore ? *readerStore : *adapter; }
};

// An adapter for the label; null (with the reason) when the server is absent or fails.
std::unique_ptr<roundTripServer> OpenRoundTripServer(domain::Engine engine, std::string_view mode,
                                                     std::string& error);

struct roundTripCase {
  std::string type;                   // the column declaration in the server's DDL
  std::vector<std::string> literals;  // SQL expressions of the values written into the source
  // Wire values bound into the twin as they are, as a snapshot or another engine
  // would hand them over; they follow the source values.
  std::vector<domain::WireValue> wires = {};
  // Applied to the twin's column v as read from the catalog, for what the stand-in
  // server's catalog cannot give (OceanBase ENUM and SET member records).
  std::function<void(domain::Column&)> adjustColumn = {};
};

struct roundTripValue {
  domain::WireValue source;  // as the row reader gave it
  std::string key;           // under the twin's field type
  domain::WireValue back;    // read back from the twin
  std::string backKey;
};

struct roundTripOutcome {
  transfer::fieldType field;
  std::vector<roundTripValue> values;  // in literal order, then the wire values
  std::vector<std::string> failures;   // empty when every key came back equal
};

// Runs one case in two tables named after `stem` (dropped again afterwards).
roundTripOutcome RunRoundTrip(roundTripServer& server, std::string_view stem, const roundTripCase& c);

// The wire value in its JSON form, for messages.
std::string ShowWire(const domain::WireValue& v);

}  // namespace zarn::testing
