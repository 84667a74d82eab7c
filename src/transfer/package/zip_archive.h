#pragma once

// The libzip wrappers of the version package: an archive assembled in memory,
// and an archive read through random access.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

struct zip;
struct zip_source;

namespace zarn::transfer {

// Reads into `into` at the offset; the count read, 0 at the end.
using zipReadAt = std::function<Result<size_t>(uint64_t offset, std::span<char> into)>;

// Entries are Deflate-compressed, with a fixed time stamp and mode 0644, so that
// the same content gives the same bytes.
class zipWriter {
 public:
  zipWriter() = default;
  zipWriter(const zipWriter&) = delete;
  zipWriter& operator=(const zipWriter&) = delete;
  ~zipWriter();

  Status Open();
  Status Add(std::string_view name, std::string content);
  // Writes the central directory and returns the archive's bytes.
  Result<std::string> Close();

 private:
  zip_source* buffer_ = nullptr;  // the archive in memory, kept past zip_close
  zip* archive_ = nullptr;
  std::deque<std::string> contents_;  // entry bytes, alive until the archive is closed
};

struct zipEntry {
  std::string name;  // as stored, not re-encoded
  bool regular = false;
  std::optional<uint64_t> size;  // uncompressed; nothing when the archive does not say
};

class zipReader {
 public:
  // Nothing when the bytes are no archive. `in` must outlive the reader.
  static std::unique_ptr<zipReader> Open(const zipReadAt& in, uint64_t size);
  zipReader(const zipReader&) = delete;
  zipReader& operator=(const zipReader&) = delete;
  ~zipReader();

  int64_t Count() const;
  zipEntry Entry(uint64_t index) const;
  // Nothing when the entry cannot be opened; else at most `limit` bytes of it,
  // or the read failure ("CRC-32 校验失败" when the checksum does not match).
  std::optional<Result<std::string>> Read(uint64_t index, uint64_t limit) const;

  struct source;  // the read state that libzip calls back into

 private:
  zipReader();
  std::unique_ptr<source> source_;
  zip* archive_ = nullptr;
};

}  // namespace zarn::transfer
