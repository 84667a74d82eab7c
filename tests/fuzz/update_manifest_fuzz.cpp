// libFuzzer target for signed update manifests, at a fixed clock with a fixed Ed25519
// test key made here. The input is read as a whole envelope, and its bytes also pick
// the fields of a manifest that is signed and verified: a manifest must verify only as
// signed, and a verified release is one of the manifest's own artifacts.

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "fuzz_check.h"
#include "update/manifest.h"

using namespace zarn;
using namespace zarn::update;

namespace {

// A fixed clock keeps results repeatable: the same input meets the same publishing and expiry
// limits on every run.
const timeutil::SysTime kNow = *timeutil::ParseRFC3339("2026-06-01T00:00:00Z")->Instant();

class TestKey {
 public:
  TestKey() {
    // The seed runs 1, 8, 15 up to 31 * 7 + 1 = 218, so it fits in bytes without wrapping and
    // gives the same key in each process.
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    FUZZ_CHECK(key_ != nullptr, "no Ed25519 test key");
    // In the call below n is the buffer's capacity on entry and the written length on return.
    size_t n = 32;
    public_.resize(n);
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(public_.data()), &n);
  }
  const std::string& Public() const { return public_; }
  // Signs the raw message in one call. Ed25519 does its own hashing, so the digest argument must
  // stay null, and its signature is 64 bytes long.
  std::string Sign(std::string_view message) const {
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
              EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    FUZZ_CHECK(ok, "signing failed");
    return sig;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::string public_;
};

// The key is made on first use and shared by all later inputs, so the configured public key and
// the signatures belong together.
const TestKey& Key() {
  static const TestKey key;
  return key;
}

// Base64 carries the payload's exact bytes inside the JSON string. Sign gets those bytes before
// encoding, so the signature covers neither the envelope nor the Base64 text.
std::string Envelope(std::string_view payload, std::string_view signature) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("payload");
  w.String(text::Base64Encode(payload));
  w.Key("signature");
  w.String(text::Base64Encode(signature));
  w.EndObject();
  return out;
}

// The range includes N itself, which stands for a free string of up to 40 bytes. With two choices,
// 0 and 1 pick a listed one and 2 the free string. Once the input has run out the index is 0, the
// first choice.
template <size_t N>
std::string Pick(FuzzedDataProvider& in, const char* const (&choices)[N]) {
  size_t i = in.ConsumeIntegralInRange<size_t>(0, N);
  return i < N ? std::string(choices[i]) : in.ConsumeRandomLengthString(40);
}

// Gives either free text or a time within 400 seconds of kNow + near. For near = -60 that is 460
// seconds before to 340 after the clock, so a publishing time can fall on both sides of it; for
// 86400 it is always in the future.
std::string Stamp(FuzzedDataProvider& in, int64_t near) {
  if (in.ConsumeBool()) return in.ConsumeRandomLengthString(40);
  auto offset = std::chrono::seconds(near + in.ConsumeIntegralInRange<int64_t>(-400, 400));
  return timeutil::FormatUTC(kNow + offset);
}

// Returns the manifest's JSON and hands back the os and arch picked for it, which the caller
// passes on as the machine to verify for. Every draw takes bytes from the same provider, so
// reordering the draws changes what an existing input means.
std::string Payload(FuzzedDataProvider& in, std::string& os, std::string& arch) {
  static const char* const kProducts[] = {"Zarn"};
  static const char* const kChannels[] = {"stable", "validation"};
  static const char* const kVersions[] = {"1.0.6", "1.0.5", "2.0.0", "1.0.05"};
  static const char* const kKinds[] = {"desktop", "win7", "server"};
  static const char* const kOS[] = {"windows", "linux", "darwin"};
  static const char* const kArch[] = {"amd64", "arm64", "386", "universal"};
  static const char* const kMinOS[] = {"", "10.0.0", "6.1"};
  os = Pick(in, kOS);
  arch = Pick(in, kArch);
  std::string product = Pick(in, kProducts), channel = Pick(in, kChannels), version = Pick(in, kVersions);

  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("product");
  w.String(product);
  w.Key("channel");
  w.String(channel);
  w.Key("version");
  w.String(version);
  w.Key("sequence");
  // Half the time the sequence is 0 to 9, close to the accepted sequence of 0 to 8 drawn by the
  // caller, so it can be lower, equal or higher.
  w.Uint(in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 9) : in.ConsumeIntegral<uint64_t>());
  w.Key("publishedAt");
  w.String(Stamp(in, -60));
  w.Key("expiresAt");
  w.String(Stamp(in, 86400));
  w.Key("artifacts");
  w.BeginArray();
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    // Reusing the machine's os and arch half the time makes a matching artifact likely;
    // independent picks would seldom agree.
    std::string kind = Pick(in, kKinds), aos = in.ConsumeBool() ? os : Pick(in, kOS),
                aarch = in.ConsumeBool() ? arch : Pick(in, kArch);
    w.BeginObject();
    w.Key("kind");
    w.String(kind);
    w.Key("os");
    w.String(aos);
    w.Key("arch");
    w.String(aarch);
    std::string minOS = Pick(in, kMinOS);
    // An empty pick leaves the key out altogether, so an empty minOS is never written.
    if (!minOS.empty()) {
      w.Key("minOS");
      w.String(minOS);
    }
    auto name = artifactFilename(product, version, kind, aos, aarch);
    // A name that can't be built falls through to free text without drawing the bool.
    std::string filename = name && in.ConsumeBool() ? *name : in.ConsumeRandomLengthString(60);
    w.Key("filename");
    w.String(filename);
    w.Key("path");
    w.String(in.ConsumeBool() ? ReleasePathForChannel(channel, version, filename) : in.ConsumeRandomLengthString(80));
    w.Key("sha256");
    // Hashing up to four input bytes gives a well-formed digest at little cost in input; the free
    // text may be shorter or longer than its 64 hex digits.
    w.String(in.ConsumeBool() ? crypto::SHA256Hex(in.ConsumeBytesAsString(4)) : in.ConsumeRandomLengthString(70));
    w.Key("size");
    w.Int(in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(1, 1 << 20) : in.ConsumeIntegral<int64_t>());
    w.EndObject();
  }
  w.EndArray();
  // The extra key is free text, so it may be unknown, empty or a repeat of a key already written,
  // such as "version".
  if (in.ConsumeBool()) {
    w.Key(in.ConsumeRandomLengthString(12));
    w.String("x");
  }
  w.EndObject();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Config config;
  config.PublicKey = Key().Public();
  config.Kind = "desktop";
  config.CurrentVersion = "1.0.5";

  std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)verifyManifest(config, raw, kNow, "windows", "amd64");

  // Starts again at the first byte, so the input read above as an envelope now drives the field
  // choices.
  FuzzedDataProvider in(data, size);
  static const char* const kKinds[] = {"desktop", "win7", "server"};
  config.Kind = Pick(in, kKinds);
  config.AcceptedSequence = in.ConsumeIntegralInRange<uint64_t>(0, 8);
  std::string os, arch;
  std::string payload = Payload(in, os, arch);
  std::string signature = Key().Sign(payload);

  auto got = verifyManifest(config, Envelope(payload, signature), kNow, os, arch);
  // The outer test is for an error, the inner one for a successful check that offers no release;
  // neither has anything to compare.
  if (got && *got) {
    const Available& a = **got;
    Manifest m;
    // Decodes the payload that was signed, not the result, so the release is compared with an
    // independent reading.
    FUZZ_CHECK(decodeJSON(payload, m).has_value(), "a verified manifest does not read");
    FUZZ_CHECK(a.Version == m.Version && a.Sequence == m.Sequence, "a verified release is not the manifest's");
    bool listed = false;
    for (const auto& artifact : m.Artifacts) listed = listed || artifact == a.VerifiedArtifact();
    FUZZ_CHECK(listed, "a verified artifact is not in the manifest");
    FUZZ_CHECK(a.VerifiedArtifact().Kind == config.Kind, "a verified artifact is of another kind");
  }

  // Any change to the signed bytes must fail verification.
  if (!payload.empty()) {
    std::string tampered = payload;
    // The upper bound needs a payload that isn't empty, or size() - 1 would wrap.
    size_t at = in.ConsumeIntegralInRange<size_t>(0, tampered.size() - 1);
    // The mask is never 0, so the byte always changes: 'a' (0x61) with mask 1 becomes 0x60. An
    // unchanged payload could rightly verify and break the check below.
    tampered[at] = static_cast<char>(tampered[at] ^ (in.ConsumeIntegralInRange<int>(1, 255)));
    auto bad = verifyManifest(config, Envelope(tampered, signature), kNow, os, arch);
    // An error is required here: a success without a release would also count as accepting the
    // changed bytes.
    FUZZ_CHECK(!bad.has_value(), "a manifest verified with another payload's signature");
  }
  return 0;
}
