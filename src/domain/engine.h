#pragma once

// The three engines: their names exactly as a connection spells them, the
// protocol each speaks, and the one identifier quoter.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::domain {

inline constexpr std::string_view kOceanBase = "OceanBase";
inline constexpr std::string_view kKingbaseES = "KingbaseES";
inline constexpr std::string_view kOpenGauss = "openGauss";

enum class Engine : uint8_t { OceanBase, KingbaseES, openGauss };

// The protocol families: OceanBase speaks MySQL, the other two PostgreSQL.
enum class Protocol : uint8_t { mysql, postgresql };

std::string_view engineName(Engine engine);
// The engine of a name, compared exactly (case-sensitive); nothing for any other text.
std::optional<Engine> parseEngine(std::string_view name);

Protocol protocolOf(Engine engine);
// The protocol's word in Info ("mysql", "postgresql").
std::string_view protocolName(Protocol protocol);
inline bool pgFamily(Engine engine) { return protocolOf(engine) == Protocol::postgresql; }
// The same for an engine name; false for a name that is no engine.
bool pgFamily(std::string_view engine);

// Backquotes on OceanBase, double quotes elsewhere, the quote character doubled
// inside; nothing else is changed or refused.
std::string quoteIdentifier(Engine engine, std::string_view name);
// The same for an engine name: any text that is not "OceanBase" quotes with double quotes.
std::string quoteIdentifier(std::string_view engine, std::string_view name);

}  // namespace zarn::domain
