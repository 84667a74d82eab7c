/*
 * Recognises ENUM and SET declarations, checks a recorded member list, writes it back as type SQL
 * and matches value text against it. oceanChoiceKind supplies the kind that validOceanChoice and
 * oceanChoiceSQL take; the SQL is built after the list passes validation. oceanChoiceValue works
 * from the field's own record and does not run that validation itself.
 */
#include "transfer/types/ocean_choice.h"

#include <unordered_set>

#include "base/text.h"
#include "domain/records.h"

namespace zarn::transfer {

namespace {

constexpr size_t kMaxMembers = 65535;
constexpr size_t kMaxMemberBytes = 65536;  // running total of (member bytes + 2)

// ^[a-z][a-z0-9_]{0,63}$
bool plainCollation(std::string_view s) {
  if (s.empty() || s.size() > 64 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool recordedCharset(std::string_view s) { return s == "utf8" || s == "utf8mb3" || s == "utf8mb4" || s == "ascii"; }

}  // namespace

// Compares what stands before the first parenthesis, in either letter case: "enum('a')" gives
// "ENUM". The views returned point at literals, so they outlive the argument.
std::string_view oceanChoiceKind(std::string_view declaration) {
  std::string_view head = declaration.substr(0, declaration.find('('));
  if (text::EqualFoldASCII(head, "ENUM")) return "ENUM";
  if (text::EqualFoldASCII(head, "SET")) return "SET";
  return {};
}

bool validOceanChoice(std::string_view kind, const domain::OceanChoiceType* choices) {
  if (kind.empty() || !choices || !choices->Members) return false;
  const auto& members = *choices->Members;
  if (members.empty() || members.size() > kMaxMembers) return false;
  // oceanChoiceSQL appends both names to the statement unquoted, so their form has to be settled
  // here.
  if (!plainCollation(choices->Collation) || !recordedCharset(choices->Charset)) return false;
  const bool set = kind == "SET";
  std::unordered_set<std::string_view> seen;
  size_t total = 0;
  for (const auto& m : members) {
    total += m.size() + 2;
    // With two bytes added per member, a single member of 65534 bytes just reaches the limit.
    if (total > kMaxMemberBytes) return false;
    if (!text::ValidUTF8(m) || m.find('\0') != std::string::npos) return false;
    // A comma separates the items of a SET value, so a member containing one could not be told
    // from two members.
    if (set && m.find(',') != std::string::npos) return false;
    if (!seen.insert(m).second) return false;
  }
  return true;
}

std::optional<std::string> oceanChoiceSQL(std::string_view kind, const domain::OceanChoiceType* choices) {
  if (!validOceanChoice(kind, choices)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kind);
  out.push_back('(');
  bool first = true;
  for (const auto& m : *choices->Members) {
    if (!first) out += ", ";
    first = false;
    // Hexadecimal members need no quoting and keep their bytes whatever the connection's character set.
    out += "X'";
    for (unsigned char c : m) {
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    out.push_back('\'');
  }
  out += ") CHARACTER SET " + choices->Charset + " COLLATE " + choices->Collation;
  return out;
}

valueResult oceanChoiceValue(std::string_view text, const fieldType& field) {
  if (!field.oceanChoices || !field.oceanChoices->Members) return {};
  const auto& members = *field.oceanChoices->Members;
  valueResult r;
  if (field.parts.name == "ENUM") {
    if (text.empty()) return {};
    bool found = false;
    for (const auto& m : members)
      if (m == text) {
        found = true;
        break;
      }
    if (!found) return {};
    r.key = "enum:" + std::string(text);
  } else if (field.parts.name == "SET") {
    // With an empty member, empty text could mean either no items or that member, so such a field
    // yields no value.
    for (const auto& m : members)
      if (m.empty()) return {};
    if (!text.empty()) {
      // Items name members in declaration order, each after the one before.
      size_t next = 0;
      size_t start = 0;
      while (true) {
        size_t comma = text.find(',', start);
        std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        while (next < members.size() && members[next] != item) ++next;
        // next moves forward through the members without going back. With members a, b, c the text
        // "a,c" passes, while "c,a" and "a,a" run off the end. A trailing comma leaves an empty
        // item, which matches nothing.
        if (next == members.size()) return {};
        ++next;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
    r.key = "set:" + std::string(text);
  } else {
    return {};
  }
  r.bound = std::string(text);
  r.ok = true;
  return r;
}

}  // namespace zarn::transfer
