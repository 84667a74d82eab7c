/*
 * Turns the wire text of a catalog reference, or of an array of them, into a value key and the
 * input text of the server's reference type, checks references against the target, and gathers the
 * distinct ones of a table. The declared type first yields a kind, and a text is accepted when the
 * domain reader parses it and finds that same kind. pgReferenceQualified spells a single
 * reference, and the array writer reuses it for its elements. Validation and collection both go
 * through pgCatalogReferencesInValue, which presents scalars and arrays as one list.
 */
#include "transfer/types/pg_catalog_references.h"

#include <cstdint>
#include <map>

#include "base/text.h"
#include "domain/records.h"
#include "transfer/types/value_compatibility.h"

namespace zarn::transfer {

std::string pgCatalogReferenceType(const typeParts& parts) {
  // An empty result doubles as "not a reference type"; pgCatalogReferenceValue tests for it before
  // it parses anything.
  if (!parts.parameters.empty() || !parts.suffix.empty() || !parts.lengthUnit.empty() || parts.dimensions > 6)
    return {};
  return domain::PGCatalogReferenceKind(parts.name);
}

valueResult pgCatalogReferenceValue(std::string_view text, const fieldType& field) {
  const std::string kind = pgCatalogReferenceType(field.parts);
  if (kind.empty()) return {};
  if (field.parts.dimensions == 0) {
    auto [reference, ok] = domain::ReadPGCatalogReference(text);
    // A well-formed reference of another kind is refused too, so a regclass text cannot pass in a
    // regtype column.
    if (!ok || reference.Kind != kind) return {};
    return {std::string(text), pgReferenceQualified(field.engine, reference), true};
  }
  auto [array, ok] = domain::ReadPGCatalogReferenceArray(text, kind);
  if (!ok) return {};
  return {std::string(text), pgCatalogReferenceArrayParameter(*array.Dimensions, *array.Elements, field.engine), true};
}

namespace {

// Every argument type of a signature is a pg_catalog type, quoted.
std::string argumentList(std::string_view signature, Engine engine) {
  // The signature is cut at each comma and every piece gets its own schema prefix: int4,text
  // becomes pg_catalog.int4,pg_catalog.text, with each name quoted.
  std::string out;
  bool first = true;
  for (const auto& type : text::Split(signature, ',')) {
    if (!first) out += ",";
    first = false;
    out += quoteIdentifier("pg_catalog", engine) + "." + quoteIdentifier(type, engine);
  }
  return out;
}

}  // namespace

std::string pgReferenceQualified(Engine engine, const domain::PGCatalogReference& reference) {
  const std::string& kind = reference.Kind;
  auto Q = [engine](std::string_view name) { return quoteIdentifier(name, engine); };
  if (kind == "aclitem") {
    auto [proof, ok] = domain::ReadPGACLRoleProof(reference.Signature);
    (void)ok;  // only valid references get here
    // An ACL item reads grantee=privileges/grantor. Without a grantee nothing precedes the "=",
    // which is how PostgreSQL writes a grant to PUBLIC.
    std::string out = proof.Grantee ? Q(proof.Grantee->Name) : std::string();
    return out + "=" + proof.Privileges + "/" + Q(proof.Grantor.Name);
  }
  // Roles belong to no schema, so the name stands alone. The empty role reference becomes "-",
  // PostgreSQL's text for a zero OID.
  if (kind == "regrole") return reference == domain::EmptyPGRoleReference() ? std::string("-") : Q(reference.Name);
  // Operator names are symbols, which the server reads unquoted only.
  if (kind == "regoper") return Q(reference.Schema) + "." + reference.Name;
  // The argument types pick one of several overloads that share a name. The symbol stays unquoted
  // here as well, unlike the function name below.
  if (kind == "regoperator")
    return Q(reference.Schema) + "." + reference.Name + "(" + argumentList(reference.Signature, engine) + ")";
  if (kind == "regprocedure")
    return Q(reference.Schema) + "." + Q(reference.Name) + "(" + argumentList(reference.Signature, engine) + ")";
  return Q(reference.Schema) + "." + Q(reference.Name);
}

namespace {

void appendArrayElement(std::string& out, const std::optional<domain::PGCatalogReference>& element, Engine engine) {
  if (!element) {
    out += "NULL";
    return;
  }
  out.push_back('"');
  for (char c : pgReferenceQualified(engine, *element)) {
    // Quoted names bring their own double quotes into the element, so these and backslashes must
    // be escaped or the array literal would end the element early.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Writes one brace level and recurses until the last dimension. The counter next is shared by all
// levels, so the flat element list is consumed in row order: sizes 2 and 3 put elements 0 to 2 in
// the first inner braces and 3 to 5 in the second.
void appendArrayLevel(std::string& out, const std::vector<domain::PGReferenceArrayDimension>& dimensions, size_t level,
                      const std::vector<std::optional<domain::PGCatalogReference>>& elements, size_t& next,
                      Engine engine) {
  out.push_back('{');
  for (int32_t i = 0; i < dimensions[level].Size; ++i) {
    if (i) out.push_back(',');
    if (level + 1 < dimensions.size()) {
      appendArrayLevel(out, dimensions, level + 1, elements, next, engine);
    } else {
      // Valid arrays hold exactly as many elements as their sizes say.
      appendArrayElement(out, next < elements.size() ? elements[next] : std::nullopt, engine);
      ++next;
    }
  }
  out.push_back('}');
}

}  // namespace

std::string pgCatalogReferenceArrayParameter(const std::vector<domain::PGReferenceArrayDimension>& dimensions,
                                             const std::vector<std::optional<domain::PGCatalogReference>>& elements,
                                             Engine engine) {
  // The recursion below reads dimensions[0] at once, so the empty array has to be answered here.
  if (dimensions.empty()) return "{}";
  std::string out;
  bool bounds = false;
  for (const auto& d : dimensions) bounds = bounds || d.Lower != 1;
  // One unusual lower bound makes all dimensions show theirs, since the prefix must describe the
  // whole array: lower 0 size 2 with lower 1 size 3 gives [0:1][1:3]=.
  if (bounds) {
    for (const auto& d : dimensions) {
      // Widened to 64 bits before adding, so a lower bound near the 32-bit maximum does not
      // overflow.
      const int64_t upper = int64_t{d.Lower} + int64_t{d.Size} - 1;
      out += "[" + std::to_string(d.Lower) + ":" + std::to_string(upper) + "]";
    }
    out += "=";
  }
  size_t next = 0;
  appendArrayLevel(out, dimensions, 0, elements, next, engine);
  return out;
}

pgReferencesInValue pgCatalogReferencesInValue(std::string_view text, std::string_view kind, bool array) {
  if (array) {
    auto [value, ok] = domain::ReadPGCatalogReferenceArray(text, kind);
    if (!ok) return {};
    return {std::move(*value.Elements), true};
  }
  auto [reference, ok] = domain::ReadPGCatalogReference(text);
  if (!ok || reference.Kind != kind) return {};
  pgReferencesInValue out;
  // A scalar becomes a list of one, which lets callers loop the same way for both shapes.
  out.references.emplace_back(std::move(reference));
  out.ok = true;
  return out;
}

Status validatePGCatalogReference(std::string_view column, const domain::WireValue& value, const fieldType& source,
                                  const fieldType& target, const domain::PlanConfig& config) {
  if (source.kind != fieldKind::pgCatalogReference && target.kind != fieldKind::pgCatalogReference) return Ok();
  const std::string name(column);
  // Compatibility is tested before the NULL shortcut, so even a NULL is refused between
  // incompatible fields.
  if (!compatibleFields(source, target)) return Fail("字段 " + name + " 的数据库目录引用需要在同引擎目标中核对");
  if (value.is_null()) return Ok();
  pgReferencesInValue found;
  if (value.is_text())
    found = pgCatalogReferencesInValue(value.as_text(), pgCatalogReferenceType(source.parts),
                                       source.parts.dimensions > 0);
  // Still false for a value that is neither NULL nor text, as well as for a text that could not be
  // read. An empty array is ok with no references and passes.
  if (!found.ok)
    return Fail("字段 " + name + " 缺少可核验的目录引用及定义，请确认引用对象或重新采集离线数据包");
  for (const auto& reference : found.references) {
    if (!reference) continue;
    auto oid = config.PGReferenceOIDs.find(reference->Wire());
    // An entry with an empty OID counts as unverified, the same as no entry.
    if (oid == config.PGReferenceOIDs.end() || oid->second.empty())
      return Fail("字段 " + name + " 的目标目录引用 " + reference->Schema + "." + reference->Name + " 缺失或定义不一致");
  }
  return Ok();
}

std::vector<domain::PGCatalogReference> PGCatalogReferences(const domain::SnapshotTable& table) {
  std::vector<std::pair<std::string, columnShape>> shapes;
  if (table.Columns) {
    for (const auto& column : *table.Columns) {
      if (column.PGType) continue;
      auto shape = domain::PGCatalogReferenceColumn(column.Type);
      if (shape.Kind.empty()) continue;
      shapes.emplace_back(column.Name, columnShape{std::move(shape.Kind), shape.Array});
    }
  }
  // Keyed by wire text: equal references collapse, and the order is byte order.
  std::map<std::string, domain::PGCatalogReference> collected;
  if (table.Rows && !shapes.empty()) {
    for (const auto& row : *table.Rows) {
      for (const auto& [name, shape] : shapes) {
        auto cell = row.find(name);
        if (cell == row.end() || !cell->second.is_text()) continue;
        auto found = pgCatalogReferencesInValue(cell->second.as_text(), shape.kind, shape.array);
        // Unreadable texts are skipped silently here; validatePGCatalogReference is where they
        // become an error.
        if (!found.ok) continue;
        for (auto& reference : found.references) {
          if (!reference) continue;
          std::string wire = reference->Wire();
          // The key is built before the reference is moved from. If the key already exists,
          // try_emplace leaves the first reference in place.
          collected.try_emplace(std::move(wire), std::move(*reference));
        }
      }
    }
  }
  std::vector<domain::PGCatalogReference> out;
  out.reserve(collected.size());
  for (auto& [wire, reference] : collected) out.push_back(std::move(reference));
  return out;
}

bool pgCatalogReferenceModesMatch(std::string_view a, std::string_view b) {
  a = text::TrimSpace(a);
  b = text::TrimSpace(b);
  // Two blank modes do not match: an unknown mode is no evidence of equality.
  if (a.empty() || b.empty()) return false;
  return text::EqualFoldASCII(a, b);
}

}  // namespace zarn::transfer
