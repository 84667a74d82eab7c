#pragma once

// Package files in the data folder: their download names, the artifact registry and
// the sliding deadline of an upload or a download.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "net/server.h"

namespace zarn::workbench {

inline constexpr int64_t kUploadLimit = 31457280;  // 30 MiB
inline constexpr size_t kUploadNameLimit = 250;

// The name offered for download: unsafe characters replaced, always ending in ".zarn"
// (a ".zarn2" ending becomes ".zarn"), "Zarn.zarn" for an empty one.
std::string packageName(std::string_view text);

// Whether an uploaded file's name is acceptable: at most 250 bytes, its extension
// (after the last slash or backslash) ".zarn" or ".zarn2" in any letter case.
bool uploadName(std::string_view name);

// A read or write deadline that moves `slide` ahead at every refresh, never past `end`.
struct transferDeadline {
  std::function<Status(Context::TimePoint)> set;
  Context::TimePoint end;
  std::chrono::milliseconds slide;
  Status refresh() const;
};

// The request body through a transfer deadline: each read refreshes it first.
struct transferReader {
  net::Request& request;
  const transferDeadline& deadline;
  // As Request::ReadSome.
  Status Read(std::string& out, size_t max, size_t limit) const;
};

// Writes all of the bytes to a package file, or fails.
Status writePackageBytes(int fd, std::string_view bytes);

// The connection's timeout until `at` (none left: zero).
std::chrono::milliseconds untilDeadline(Context::TimePoint at);

}  // namespace zarn::workbench
