// libFuzzer target for the version-package reader.
// An input that starts with "PK" is read as the package's raw bytes. Any other input
// lists the entries, which are zipped here with correct digests so that mutations
// reach the checks past compression and digests: sections separated by a line
// "=====", the first the manifest's JSON ("files" is filled in), each other the
// entry's name on its first line and its content after it.
// A package that reads must write again, and what it writes must read back and write
// the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "fuzz_check.h"
#include "transfer/package/version_package.h"
#include "transfer/package/zip_archive.h"

using namespace zarn;

namespace {

constexpr std::string_view kSeparator = "\n=====\n";

std::vector<std::string_view> Sections(std::string_view in) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = in.find(kSeparator);
    out.push_back(in.substr(0, at));
    if (at == std::string_view::npos) return out;
    in.remove_prefix(at + kSeparator.size());
  }
}

std::optional<std::string> Assemble(std::string_view in) {
  auto sections = Sections(in);
  std::vector<std::pair<std::string, std::string>> entries;
  json::Value files = json::Value::MakeObject();
  for (size_t i = 1; i < sections.size(); ++i) {
    std::string_view s = sections[i];
    size_t eol = s.find('\n');
    std::string name(s.substr(0, eol));
    std::string content(eol == std::string_view::npos ? std::string_view() : s.substr(eol + 1));
    files.Set(name, json::Value(crypto::SHA256Hex(content)));
    entries.emplace_back(std::move(name), std::move(content));
  }
  auto manifest = json::Parse(sections[0]);
  std::string manifestText(sections[0]);
  if (manifest && manifest->is_object()) {
    manifest->Set("files", std::move(files));
    manifestText = json::Write(*manifest);
  }
  transfer::zipWriter zip;
  if (!zip.Open()) return std::nullopt;
  if (!zip.Add("manifest.json", std::move(manifestText))) return std::nullopt;
  for (auto& [name, content] : entries) {
    if (!zip.Add(name, std::move(content))) return std::nullopt;
  }
  auto bytes = zip.Close();
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string bytes;
  if (in.starts_with("PK")) {
    bytes = std::string(in);
  } else {
    auto assembled = Assemble(in);
    if (!assembled) return 0;
    bytes = std::move(*assembled);
  }
  auto snapshot = transfer::ReadPackage(bytes);
  if (!snapshot) return 0;
  std::string written;
  auto st = transfer::WritePackage(written, *snapshot);
  FUZZ_CHECK(st.has_value(), "a package that reads does not write again");
  auto back = transfer::ReadPackage(written);
  FUZZ_CHECK(back.has_value(), "a written package does not read");
  // The writer fills the index lists a package may leave out; nothing else changes.
  domain::Snapshot filled = *snapshot;
  for (auto& t : domain::Fill(filled.Tables)) {
    for (auto& index : domain::Fill(t.Indexes)) domain::Fill(index.Columns);
    domain::Fill(t.Columns);
  }
  FUZZ_CHECK(*back == filled, "a written package reads back different");
  std::string again;
  FUZZ_CHECK(transfer::WritePackage(again, *back).has_value(), "a package read back does not write");
  FUZZ_CHECK(again == written, "a package read back writes other bytes");
  return 0;
}
