/*
 * Checks RFC 3339 parsing against UTC texts and raw second counts, and the crypto helpers against
 * published vectors. A parsed time keeps its seconds, nanoseconds and offset apart; Instant()
 * turns it into a clock value, or into nothing when the clock cannot hold it. Digests come back as
 * raw bytes, so they pass through HexEncode before they are compared, except where SHA256Hex gives
 * hex itself.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/crypto.h"
#include "base/text.h"
#include "base/time.h"

namespace zarn {
namespace {

TEST(Time, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* utc;  // null: refused
  };
  // The offset is subtracted to reach UTC: 04:24:06+08:00 falls at 20:24:06 the day before, and
  // 00:00-01:30 at 01:30. A fraction has one to nine digits, and its trailing zeros are dropped on
  // output.
  const Case cases[] = {
      {"2026-12-21T20:24:06Z", "2026-12-21T20:24:06Z"},
      {"2026-12-21T20:24:06.500000000Z", "2026-12-21T20:24:06.5Z"},
      {"2026-12-22T04:24:06.123456789+08:00", "2026-12-21T20:24:06.123456789Z"},
      {"2026-01-01T00:00:00-01:30", "2026-01-01T01:30:00Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2025-02-29T12:00:00Z", nullptr},
      {"2026-12-21 20:24:06Z", nullptr},
      {"2026-12-21T20:24:06", nullptr},
      {"2026-12-21T20:24:06.1234567891Z", nullptr},
      {"2026-12-21T20:24:06.Z", nullptr},
      {"2026-12-21T24:00:00Z", nullptr},
  };
  for (const auto& c : cases) {
    auto t = timeutil::ParseRFC3339(c.in);
    if (c.utc == nullptr) {
      EXPECT_FALSE(t) << c.in;
    } else {
      ASSERT_TRUE(t) << c.in;
      ASSERT_TRUE(t->Instant()) << c.in;
      EXPECT_EQ(timeutil::FormatUTC(*t->Instant()), c.utc);
    }
  }
  EXPECT_EQ(timeutil::ParseRFC3339("2026-01-01T00:00:00+08:00")->offset_seconds, 8 * 3600);
}

// Every year RFC 3339 allows is held, including those past the nanosecond clock.
TEST(Time, FarYearsAreHeldWithoutOverflow) {
  // A signed 64-bit count of nanoseconds reaches about 9223372036.85 seconds either side of 1970,
  // so the two rows at 9223372036 whole seconds still fit. The last row's offset adds 86340
  // seconds and carries it into year 10000 in UTC.
  struct {
    const char* in;
    int64_t seconds;
    bool onClock;
  } cases[] = {
      {"0000-01-01T00:00:00Z", -62167219200, false},
      {"0001-01-01T08:00:00+08:00", -62135596800, false},
      {"1677-09-21T00:12:44Z", -9223372036, true},
      {"2262-04-11T23:47:16Z", 9223372036, true},
      {"9999-12-31T23:59:59.999999999-23:59", 253402387139, false},
  };
  for (const auto& c : cases) {
    auto t = timeutil::ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->seconds, c.seconds) << c.in;
    EXPECT_EQ(t->Instant().has_value(), c.onClock) << c.in;
  }
  EXPECT_EQ(timeutil::ParseRFC3339("9999-12-31T23:59:59.999999999-23:59")->nanos, 999999999);
}

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(crypto::SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(text::HexEncode(crypto::SM3("abc")),
            "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  // RFC 1321 test suite.
  EXPECT_EQ(text::HexEncode(crypto::MD5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  // Splitting the input between updates must not change the digest.
  crypto::SHA256Stream s;
  s.Update("a");
  s.Update("bc");
  EXPECT_EQ(text::HexEncode(s.Final()), crypto::SHA256Hex("abc"));
  // RFC 4231 test case 2.
  EXPECT_EQ(text::HexEncode(crypto::HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 6070 (PBKDF2-HMAC-SHA1), 2 iterations.
  EXPECT_EQ(text::HexEncode(*crypto::PBKDF2("password", "salt", 2, 20, "SHA1")),
            "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
}

TEST(Crypto, Ed25519RFC8032Vector) {
  // RFC 8032 section 7.1, test 1 (empty message).
  auto key = *text::HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = *text::HexDecode(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(crypto::Ed25519Verify(key, "", sig));
  EXPECT_FALSE(crypto::Ed25519Verify(key, "x", sig));
  // Flipping the lowest bit of the first byte, e5 to e4, must be enough to spoil the signature.
  sig[0] ^= 1;
  EXPECT_FALSE(crypto::Ed25519Verify(key, "", sig));
  // A key of the wrong length gives false, just as a bad signature does.
  EXPECT_FALSE(crypto::Ed25519Verify("short", "", sig));
}

TEST(Crypto, IdsAreRandomLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = crypto::NewID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*id);
  }
  // The set drops duplicates, so a size of 100 means that no id came up twice.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(crypto::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(crypto::ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(crypto::ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace zarn
