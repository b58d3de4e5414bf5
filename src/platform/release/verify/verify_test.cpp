/*
 * Exercises Verify, AcceptSequence and DecodeBase64 with manifests that the tests sign themselves.
 * The usual path is Body to JSON, JSON to a signed envelope, and the envelope through Check into
 * Verify, with a ring that holds the signer's public key and a fixed time. A Seal puts a chosen
 * algorithm, key id or signature value into the envelope when a test needs a wrong or reused one.
 * Refusals are matched by sentinel and in several tests by the full message, so a change of
 * wording breaks tests too.
 */
#include "platform/release/verify/verify.hpp"

#include <gtest/gtest.h>

#include "base/format.hpp"
#include "platform/release/releasetest/releasetest.hpp"

namespace tovu::verify {
namespace {

using releasetest::Body;
using releasetest::Seal;
using std::chrono::system_clock;

// Dereferences the parse result without a test, so it takes only literals known to be valid RFC
// 3339.
system_clock::time_point At(std::string_view rfc3339) { return *base::ParseRfc3339(rfc3339); }

// A fixed instant in place of the real clock keeps the expiry cases exact to the nanosecond and
// independent of the day they run.
const system_clock::time_point kNow = At("2026-06-01T12:00:00Z");

// googletest builds a new fixture for each test, so no test sees a signer that another one used.
class VerifyTest : public testing::Test {
 protected:
  KeyMap Keys() const { return {{std::string(releasetest::kTestKeyId), signer_.PublicKey()}}; }
  // Expiry is judged against kNow. The default minimum of 0 keeps the sequence check out of the
  // way in tests about something else.
  base::Result<Verified> Check(const std::string& envelope, std::int64_t min_sequence = 0) const {
    return Verify(envelope, Ring(Keys()), kNow, min_sequence);
  }
  std::string Signed(const Body& body, const Seal& seal = {}) const { return releasetest::Envelope(signer_, body.Json(), seal); }

  releasetest::Signer signer_;
};

TEST_F(VerifyTest, AcceptsAGoodManifestAndAnswersBodySignatureAndRawBytes) {
  Body body;
  // A member that the Signed record has no field for: it must not stop the reading, yet it is part
  // of the signed bytes and must come back in Raw.
  body.Extra = R"("comment":"covered too")";
  const std::string raw = body.Json();
  auto v = Check(releasetest::Envelope(signer_, raw));
  // The streamed message is evaluated only when the assertion fails, so error() is not touched on
  // a good result.
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->Signed.Version, "1.2.0");
  EXPECT_EQ(v->Signed.Sequence, 10);
  EXPECT_EQ(v->Signature.KeyID, releasetest::kTestKeyId);
  EXPECT_EQ(v->Raw, raw);
}

TEST_F(VerifyTest, OneSignatureCoversEveryWritingOfTheSameBody) {
  const std::string compact = R"({"schema":"qiv.softphone.manifest/1","version":"1.2.0","expires_at":"2099-01-01T00:00:00Z","x":"a/b"})";
  // The signature is made over the canonical form of the compact writing and then reused unchanged
  // for both writings.
  const std::string value = releasetest::Base64(signer_.Sign(*wire::Canonical(compact)));
  const std::string loose =
      "{ \"x\" : \"a\\/b\",\n\t\"expires_at\":\"2099-01-01T00:00:00Z\", \"\\u0076ersion\":\"1.2.0\", "
      "\"schema\" : \"qiv.softphone.manifest/1\" }";
  for (const std::string& body : {compact, loose}) {
    auto v = Check(releasetest::Envelope(signer_, body, Seal{.Value = value}));
    EXPECT_TRUE(v.has_value()) << body << ": " << v.error().Message();
  }
}

TEST_F(VerifyTest, ATamperedByteAnywhereInTheSignedValueFails) {
  Body body;
  // The two-byte é and the escaped line break put multi-byte text and an escape sequence among the
  // bytes that get changed.
  body.Extra = R"("note":"é\n")";
  const std::string raw = *wire::Canonical(body.Json());  // no optional bytes: every byte counts
  const std::string value = releasetest::Base64(signer_.Sign(raw));
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string changed = raw;
    // Flipping the lowest bit always gives a different byte, for example '0' becomes '1' and '{'
    // becomes 'z'. Some changes break the JSON and others only alter a value; both must be
    // refused.
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    auto v = Check(releasetest::Envelope(signer_, changed, Seal{.Value = value}));
    EXPECT_FALSE(v.has_value()) << "byte " << i << " of " << raw;
  }
  // The untouched value still verifies, so the failures come from the change.
  EXPECT_TRUE(Check(releasetest::Envelope(signer_, raw, Seal{.Value = value})).has_value());
}

struct Refusal {
  std::string name;
  std::string envelope;
  // Points at the sentinel the error must match under base::Is; text is the complete message,
  // details included.
  const base::Sentinel* core;
  std::string text;
};

TEST_F(VerifyTest, RunsItsChecksInOrderAndNamesTheFirstFailure) {
  const std::string good = Body().Json();
  // A well-formed signature of the good body. Cases reuse it, cut it or attach it to another body.
  const std::string real = releasetest::Base64(signer_.Sign(*wire::Canonical(good)));
  const auto with_value = [&](std::string value) { return releasetest::Envelope(signer_, good, Seal{.Value = value}); };
  Body expired;
  // Exactly kNow, the latest expiry that is still refused.
  expired.ExpiresAt = "2026-06-01T12:00:00Z";
  Body bad_time;
  bad_time.ExpiresAt = "next tuesday";
  Body schema;
  schema.Schema = "qiv.softphone.manifest/2";
  Body fraction;
  fraction.Extra = R"("ratio":0.5)";
  Body old;
  old.Sequence = 5;

  // The rows follow the order of the checks, and each envelope gets past the checks of the rows
  // before it. A new check belongs at its place in the order, with an input that would also fail a
  // later check where the order matters.
  const std::vector<Refusal> cases = {
      {"malformed envelope", "{\"signed\":{}}", &wire::ErrMalformedEnvelope, "update: malformed envelope: no signature"},
      // An algorithm in other letters fails before the key is even looked up.
      {"algorithm in capitals", Signed(Body(), Seal{.Alg = "Ed25519", .KeyID = "nobody", .Value = std::nullopt}), &wire::ErrUnexpectedAlg,
       "update: unexpected signature algorithm: \"Ed25519\""},
      {"unknown key", Signed(Body(), Seal{.Alg = "ed25519", .KeyID = "qeta-rel-2025a", .Value = std::nullopt}), &ErrUnknownKey,
       "release: unknown key id: \"qeta-rel-2025a\""},
      {"signature without padding", with_value(real.substr(0, real.size() - 2)), &ErrMalformedSignature,
       "release: malformed signature: illegal base64 data at input byte 84"},
      {"signature with a line break", with_value(real.substr(0, 40) + "\n" + real.substr(41)), &ErrMalformedSignature,
       "release: malformed signature: illegal base64 data at input byte 40"},
      {"63-byte signature", with_value(releasetest::Base64(std::string(63, 'x'))), &ErrMalformedSignature,
       "release: malformed signature: 63 bytes, want 64"},
      {"65-byte signature", with_value(releasetest::Base64(std::string(65, 'x'))), &ErrMalformedSignature,
       "release: malformed signature: 65 bytes, want 64"},
      // The canonical form comes before the signature check.
      {"number with a fraction", Signed(fraction, Seal{.Value = real}), &wire::ErrNotCanonical,
       "update: value cannot be canonicalised: \"0.5\" is not an integer"},
      {"signature of another body", with_value(releasetest::Base64(signer_.Sign("{}"))), &ErrBadSignature,
       "release: signature does not verify"},
      {"signed schema 2", Signed(schema), &wire::ErrUnexpectedSchema,
       "update: unexpected manifest schema: \"qiv.softphone.manifest/2\""},
      {"expiry not RFC 3339", Signed(bad_time), &wire::ErrMalformedEnvelope,
       "update: malformed envelope: expires_at \"next tuesday\""},
      {"expires at this instant", Signed(expired), &ErrExpired, "release: manifest has expired: at 2026-06-01T12:00:00Z"},
      {"sequence below the minimum", Signed(old), &ErrSequenceRegressed, "release: sequence regressed: 5 after 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the body with sequence 5 lies below the minimum of 7, so the sequence check stays
    // silent in the other rows.
    auto v = Check(c.envelope, 7);
    // ASSERT stops the test here if Verify accepts, because error() below is meaningful only for a
    // refusal.
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(base::Is(v.error(), *c.core));
    EXPECT_EQ(v.error().Message(), c.text);
  }
}

TEST_F(VerifyTest, KeysOfTheWrongLengthCountAsUnknown) {
  const std::string envelope = Signed(Body());
  // The ring can be built with a 31-byte key; the wrong length shows up when Verify looks the key
  // up, as an unknown key and not as a bad signature.
  auto v = Verify(envelope, Ring(KeyMap{{std::string(releasetest::kTestKeyId), signer_.PublicKey().substr(0, 31)}}), kNow, 0);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(base::Is(v.error(), ErrUnknownKey));
  EXPECT_EQ(v.error().Message(), "release: unknown key id: key \"qeta-rel-2026b\" is 31 bytes, want 32");
  // An empty ring knows no key at all.
  EXPECT_TRUE(base::Is(Verify(envelope, Ring(KeyMap{}), kNow, 0).error(), ErrUnknownKey));
  // Another key pair's public key does not verify this signer's manifests.
  releasetest::Signer other;
  // The key id is found and the length is right, so only the signature check itself can refuse
  // this one.
  EXPECT_TRUE(base::Is(Verify(envelope, Ring(KeyMap{{std::string(releasetest::kTestKeyId), other.PublicKey()}}), kNow, 0).error(),
                       ErrBadSignature));
}

TEST_F(VerifyTest, ExpiryIsAnInstantStrictlyAfterNow) {
  // Offsets must be applied before comparing: 09:00 at -03:00 is 12:00Z, equal to now and so
  // expired, while 14:00:01 at +02:00 is 12:00:01Z and still good.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2026-06-01T12:00:00Z", false},
      {"2026-06-01T12:00:00.000000001Z", true},
      {"2026-06-01T11:59:59.999999999Z", false},
      {"2026-06-01T09:00:00-03:00", false},           // the same instant as now
      {"2026-06-01T09:00:00.000000001-03:00", true},  // a nanosecond later
      {"2026-06-01T14:00:01+02:00", true},
  };
  for (const auto& [expires, ok] : cases) {
    Body body;
    body.ExpiresAt = expires;
    auto v = Check(Signed(body));
    EXPECT_EQ(v.has_value(), ok) << expires;
    if (!ok) {
      EXPECT_TRUE(base::Is(v.error(), ErrExpired)) << expires;
    }
  }
}

// The minimum is inclusive: with 7 as the minimum, 7 and 8 pass and 6 is refused, so a manifest
// with the same sequence can be accepted again.
TEST(Sequence, EqualPassesAndLowerRegresses) {
  EXPECT_TRUE(AcceptSequence(7, 7).has_value());
  EXPECT_TRUE(AcceptSequence(8, 7).has_value());
  auto st = AcceptSequence(6, 7);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "release: sequence regressed: 6 after 7");
}

TEST(Base64, DecodesOnlyTheOneStrictForm) {
  // Unused bits are those left over in the last character before the padding. In "aGk=" the k is
  // 100100 and its two spare bits are 0; the l of "aGl=" is 100101, so a lax decoder would read
  // both as "hi".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"AAAA", std::string(3, '\0')},
      {"/w==", "\xFF"},
      {"//8=", "\xFF\xFF"},
      {"aGk=", "hi"},
      {"aGk", std::nullopt},        // padding left off
      {"aG=k", std::nullopt},       // padding inside
      {"a===", std::nullopt},
      {"====", std::nullopt},
      {"aGl=", std::nullopt},       // unused bits set
      {"/x==", std::nullopt},       // unused bits set
      {"aG\nk=", std::nullopt},     // a line break
      {"aGk=\r\n", std::nullopt},
      {"aG k", std::nullopt},
      {"aGk-", std::nullopt},       // the URL alphabet
  };
  for (const auto& [in, want] : cases) {
    auto got = DecodeBase64(in);
    EXPECT_EQ(got.has_value(), want.has_value()) << base::Quote(in);
    // Contents are compared only when both sides have a value; a disagreement about success is
    // already reported above.
    if (got && want) {
      EXPECT_EQ(*got, *want) << base::Quote(in);
    }
  }
}

}  // namespace
}  // namespace tovu::verify
