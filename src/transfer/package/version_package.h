#pragma once

// Version packages: one captured version of a schema (structures and, where
// captured, rows) as a ZIP archive of "data/<n>.ndjson" entries, "schema.json"
// and "manifest.json". Both operations work only on the streams handed to them;
// entry names are matched against a fixed set and never used as paths.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "domain/records.h"

namespace zarn::transfer {

inline constexpr int64_t kPackageMaxBytes = 31457280;          // 30 MiB, the file
inline constexpr int64_t kPackageMaxUncompressed = 67108864;   // 64 MiB, all entries
inline constexpr int64_t kPackageMaxRowJSON = 8388607;         // one row, line feed not counted
inline constexpr int64_t kPackageMaxLine = 8388608;            // one data line with its ending
inline constexpr int64_t kPackageMinEntries = 2;
inline constexpr int64_t kPackageMaxEntries = 4096;
inline constexpr int64_t kPackageMaxTables = 4094;

// The stream a package is written to: takes all of the bytes or fails.
using PackageSink = std::function<Status(std::string_view bytes)>;

// Random access to a package of known size: fills `into` from `offset` and
// returns the number of bytes read (fewer only at the end), or an error.
using PackageReadAt = std::function<Result<size_t>(uint64_t offset, std::span<char> into)>;

// Writes the whole package. On error the sink may hold an incomplete archive,
// which the caller discards.
Status WritePackage(const PackageSink& out, const domain::Snapshot& snapshot);
// Convenience: the package appended to a text.
Status WritePackage(std::string& out, const domain::Snapshot& snapshot);

// Reads and checks a whole package; on error nothing but the error comes back.
Result<domain::Snapshot> ReadPackage(const PackageReadAt& in, int64_t size);
Result<domain::Snapshot> ReadPackage(std::string_view bytes);

// The rules every snapshot of a package obeys (run by both operations).
Status verifyPackage(const domain::Snapshot& snapshot);

}  // namespace zarn::transfer
