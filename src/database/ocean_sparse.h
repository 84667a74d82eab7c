#pragma once

// Exact OceanBase SPARSEVECTOR reads: the value's text gives the coordinates, and every
// coefficient is read again by its inner product with a unit vector, cast to DOUBLE on
// the server, in batched follow-up queries keyed by the row's primary key.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "database/adapter.h"
#include "database/catalog.h"
#include "domain/records.h"
#include "domain/wire_value.h"

namespace zarn::database {

inline constexpr size_t kSparsePartSize = 128;
inline constexpr size_t kSparseBatchParts = 16;

// One non-empty sparse value of a page.
struct oceanSparseRead {
  size_t row = 0;  // position of the row in the page
  std::string column;
  Args key;                          // primary-key values as scanned, in index order
  std::vector<std::string> indices;  // canonical decimal
  std::vector<std::string> entries;  // "index:coefficient", filled by the follow-up reads

  // The exact sparse text once every entry is filled.
  std::string text() const;
};

struct oceanSparsePart {
  oceanSparseRead* read = nullptr;
  size_t start = 0;
  size_t end = 0;  // half-open, at most kSparsePartSize positions

  // Fills the part's entries from the JSON_ARRAY text of its result row.
  Status decode(std::string_view text);
};

bool oceanSparseType(std::string_view declared_type);

// Result positions of the primary-key columns.
Result<std::vector<size_t>> rowColumnIndexes(const std::vector<ResultColumn>& columns,
                                             const std::vector<std::string>& primary_key);

// `key` holds the row's primary-key cells as scanned, in index order.
Result<oceanSparseRead> newOceanSparseRead(size_t row, std::string_view column, const domain::WireValue& value,
                                           const std::vector<Cell>& key);

// Reads every coefficient of `reads` and puts the exact sparse texts into the page's rows.
Status readOceanSparseCoefficients(const Context& ctx, const dbTarget& target, queryer& q,
                                   std::string_view qualified_table, const std::vector<std::string>& primary_key,
                                   const std::vector<domain::Column>& columns, std::vector<oceanSparseRead>& reads,
                                   std::vector<domain::Row>& page);

Status readOceanSparseBatch(const Context& ctx, const dbTarget& target, queryer& q, std::string_view filter,
                            std::string_view alias, std::vector<oceanSparsePart>& parts);

}  // namespace zarn::database
