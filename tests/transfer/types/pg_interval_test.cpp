// INTERVAL declarations and interval values of the PG family.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>

#include "domain/wire_value.h"
#include "transfer/engine_text.h"
#include "transfer/types/pg_interval.h"
#include "transfer/types/value.h"

namespace zarn::transfer {
namespace {

using domain::WireValue;

// Each declaration is split by effectiveParts and rebuilt as upper-case SQL. A precision is
// accepted from 0 to 6, and only on a bare interval or on a unit that ends in seconds, so
// "interval day to minute(3)" is refused. Six array dimensions pass and seven do not.
TEST(PGIntervalTypeSQL, WhichDeclarationsMayBeWritten) {
  struct Case {
    std::string declaration;
    std::string sql;  // empty: refused
  };
  const Case cases[] = {
      {"interval", "INTERVAL"},
      {"interval(6)", "INTERVAL(6)"},
      {"interval(0)", "INTERVAL(0)"},
      {"interval day to second(3)", "INTERVAL DAY TO SECOND(3)"},
      {"interval second(6)", "INTERVAL SECOND(6)"},
      {"interval hour to second(0)", "INTERVAL HOUR TO SECOND(0)"},
      {"interval minute to second(2)[]", "INTERVAL MINUTE TO SECOND(2)[]"},
      {"interval year to month", "INTERVAL YEAR TO MONTH"},
      {"interval[][][][][][]", "INTERVAL[][][][][][]"},
      {"interval(7)", ""},
      {"interval(10)", ""},
      {"interval(1,2)", ""},
      {"interval( 6 )x", ""},
      {"interval year(2)", ""},
      {"interval day to minute(3)", ""},
      {"interval day(3) to second(6)", ""},  // the words after the parenthesis are a suffix
      {"interval[][][][][][][]", ""},
      {"interval(a)", ""},
  };
  for (const auto& c : cases) {
    auto sql = pgIntervalTypeSQL(effectiveParts(c.declaration, Engine::KingbaseES));
    if (c.sql.empty()) {
      EXPECT_FALSE(sql.has_value()) << c.declaration << " gave " << sql.value_or("");
    } else {
      // Has to be an ASSERT, since the next line dereferences the optional and that is undefined
      // when it is empty.
      ASSERT_TRUE(sql.has_value()) << c.declaration;
      EXPECT_EQ(*sql, c.sql) << c.declaration;
    }
  }
  // The unit is set by hand on otherwise plain parts. A length counted in characters has no
  // meaning for an interval, so the declaration must be refused rather than written with the unit
  // dropped.
  typeParts unit = effectiveParts("interval", Engine::openGauss);
  unit.lengthUnit = "CHAR";
  EXPECT_FALSE(pgIntervalTypeSQL(unit).has_value());
}

// The clock is an optional single sign, hours that may exceed 24, two-digit minutes and seconds
// below 60, and an optional fraction of one to six digits. Surrounding blanks are refused here,
// although pgIntervalValue accepts them around its fields.
TEST(IntervalClockMicros, Range) {
  constexpr int64_t kHour = 3600000000;
  struct Case {
    std::string clock;
    std::optional<int64_t> micros;
  };
  // 2562047788 hours is 9223372036800000000 microseconds, which leaves 54775807 up to the 64-bit
  // maximum. The negative side reaches one microsecond further, so a parser that builds the
  // positive amount first and negates it afterwards would overflow on the minimum.
  const Case cases[] = {
      {"00:00:00", 0},
      {"-00:00:00", 0},
      {"04:05:06.789", 4 * kHour + 5 * 60000000 + 6789000},
      {"+1:00:00", kHour},
      {"-00:00:01.5", -1500000},
      {"00:00:00.000001", 1},
      {"2562047788:00:00", 2562047788 * kHour},
      {"-2562047788:00:00", -2562047788 * kHour},
      // The signed 64-bit edges, and one microsecond past them.
      {"2562047788:00:54.775807", std::numeric_limits<int64_t>::max()},
      {"2562047788:00:54.775808", std::nullopt},
      {"-2562047788:00:54.775808", std::numeric_limits<int64_t>::min()},
      {"-2562047788:00:54.775809", std::nullopt},
      {"2562047789:00:00", std::nullopt},
      {"9999999999:00:00", std::nullopt},
      {"1:60:00", std::nullopt},
      {"1:00:60", std::nullopt},
      {"00:00:00.1234567", std::nullopt},
      {"00:00:00.", std::nullopt},
      {"12345678901:00:00", std::nullopt},
      {"1:0:00", std::nullopt},
      {"+-1:00:00", std::nullopt},
      {" 1:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(intervalClockMicros(c.clock), c.micros) << c.clock;
}

// The canonical text has three signed groups: months, days and clock. Date units may come in any
// order but each only once, and the clock has to be last. Unit names are case-sensitive.
TEST(PGIntervalValue, CanonicalText) {
  struct Case {
    std::string text;
    std::string canonical;  // empty: refused
  };
  // Groups are never carried into each other: "100:00:00" stays 100 hours and does not become four
  // days. Years and months do combine, so "-1 years -2 mons" gives -12 - 2 = -14, and the 32-bit
  // limit applies to that sum: 178956970 years leave room for 7 more months but not for 8.
  const Case cases[] = {
      {"1 year 2 mons 3 days 04:05:06.789", "+14 mons +3 days +04:05:06.789000"},
      {"-1 days +02:00:00", "+0 mons -1 days +02:00:00.000000"},
      {"1 day", "+0 mons +1 days +00:00:00.000000"},
      {"00:00:00", "+0 mons +0 days +00:00:00.000000"},
      {"-00:00:01.5", "+0 mons +0 days -00:00:01.500000"},
      {"100 years 2 mons", "+1202 mons +0 days +00:00:00.000000"},
      {"-1 years -2 mons +3 days -04:05:06", "-14 mons +3 days -04:05:06.000000"},
      {"3 days 1 mon 1 year", "+13 mons +3 days +00:00:00.000000"},
      {"2 months 1 month", ""},  // one group, twice
      {"1 year 1 year", ""},
      {"2 days 3 days", ""},
      {"1 years 1 mon", "+13 mons +0 days +00:00:00.000000"},
      {"  1\tday \n 100:00:00 ", "+0 mons +1 days +100:00:00.000000"},
      {"2562047788:00:00", "+0 mons +0 days +2562047788:00:00.000000"},
      {"2562047789:00:00", ""},
      {"178956970 years 7 mons", "+2147483647 mons +0 days +00:00:00.000000"},
      {"178956970 years 8 mons", ""},
      {"-178956970 years -8 mons", "-2147483648 mons +0 days +00:00:00.000000"},
      {"2147483647 days", "+0 mons +2147483647 days +00:00:00.000000"},
      {"2147483648 days", ""},
      {"1 week", ""},
      {"1 days 5", ""},
      {"1 Day", ""},
      {"1 day 2 mons 3 years 04:00:00 5", ""},  // eight fields
      {"1 day 1 day 1 day 1 day", ""},
      {"1.5 days", ""},
      {"day 1", ""},
      {"04:05:06 1 day", ""},
      {"1:60:00", ""},
      {"00:00:00.1234567", ""},
      {"@ 1 day", ""},
      {"", ""},
      {"   ", ""},
  };
  const fieldType field = classify("interval", Engine::KingbaseES);
  for (const auto& c : cases) {
    auto r = pgIntervalValue(c.text, field);
    if (c.canonical.empty()) {
      EXPECT_FALSE(r.ok) << "'" << c.text << "' gave " << r.key;
      // A refused text has no key or bound value to compare, so the remaining checks are skipped.
      continue;
    }
    ASSERT_TRUE(r.ok) << "'" << c.text << "'";
    EXPECT_EQ(r.key, "interval:" + c.canonical) << c.text;
    // The bound value must be the canonical string itself, without the "interval:" prefix of the
    // key. The alternative is checked first because std::get throws when the variant holds another
    // type.
    ASSERT_TRUE(std::holds_alternative<std::string>(r.bound)) << c.text;
    EXPECT_EQ(std::get<std::string>(r.bound), c.canonical) << c.text;
  }
}

// The declared precision or unit does not alter the value. Even "interval(3)" and "interval year"
// give the full months, days and microseconds, so nothing is rounded or cut at this stage.
TEST(PGIntervalValue, ThroughValueForOnEveryIntervalName) {
  const WireValue v = WireValue::Text("1 year 2 mons 3 days 04:05:06.789");
  for (Engine engine : {Engine::KingbaseES, Engine::openGauss}) {
    for (auto declaration : {"interval", "interval(3)", "interval year", "interval day to second(6)",
                             "interval minute to second", "interval hour to minute"}) {
      auto r = valueFor(v, classifyTarget(declaration, engine, ""));
      ASSERT_TRUE(r.ok) << declaration << " on " << engine;
      EXPECT_EQ(r.key, "interval:+14 mons +3 days +04:05:06.789000") << declaration << " on " << engine;
    }
    // Only texts are intervals.
    EXPECT_FALSE(valueFor(WireValue::Int(5), classify("interval", engine)).ok);
    // A text is not enough by itself. An unknown unit is refused rather than passed on as raw
    // text.
    EXPECT_FALSE(valueFor(WireValue::Text("5 fortnights"), classify("interval", engine)).ok);
  }
  // An OceanBase INTERVAL is carried as its own text.
  auto ocean = valueFor(WireValue::Text("1 day"), classify("interval", Engine::OceanBase));
  ASSERT_TRUE(ocean.ok);
  // The PG family would turn the same text into "+0 mons +1 days +00:00:00.000000". Here the key
  // is only the "raw:" prefix and the unchanged input.
  EXPECT_EQ(ocean.key, "raw:1 day");
}

}  // namespace
}  // namespace zarn::transfer
