/*
 * Checks the error codes of Verify, the version ordering of Converge and the decisions of
 * Client::Check. The first two run as tables on plain values. The Check tests use a fixture with a
 * loopback service: a test sets what the service answers, makes a client, calls Check, and then
 * looks at the result, the requests received or the sequences recorded. The order matters, since
 * the service must hold its answer before Check asks for it.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "infrastructure/shared/update/testutil_test.hpp"

namespace tovu::shared::update {
namespace {

using releasetest::Body;
using releasetest::ManifestMode;
using releasetest::Seal;
using testutil::At;
using testutil::kInstance;

// ---- verification and the UPD_ codes ----

struct MapCase {
  std::string name;
  std::string envelope;
  // `code` is the updater's own sentinel and `core` the underlying cause; one error must match
  // both.
  const base::Sentinel* code;
  const base::Sentinel* core;
  // Left empty where the exact wording is not pinned down.
  std::string text;
};

TEST(VerifyCodes, EveryFailureCarriesItsCodeAndItsCoreError) {
  releasetest::Signer signer;
  // A ring with just the test signer's key, so a changed key id is enough to make a manifest
  // unknown.
  const verify::KeyMap keys = {{std::string(releasetest::kTestKeyId), signer.PublicKey()}};
  const auto sealed = [&](std::string body, Seal seal = {}) { return releasetest::Envelope(signer, body, seal); };
  // Applies one change to an otherwise good body, so a case fails for that change alone.
  const auto with = [](auto change) {
    Body b;
    change(b);
    return b.Json();
  };
  const std::string good = Body().Json();
  // A genuine signature over the good body. The non-canonical cases borrow it, because their own
  // bodies have no canonical form that could be signed.
  const std::string real = releasetest::Base64(signer.Sign(*wire::Canonical(good)));
  // Below the minimum of 7 that the loop passes to Verify.
  const std::string old = with([](Body& b) { b.Sequence = 5; });
  // The same instant the loop uses as the current time, so this also pins that a manifest is
  // expired at its very expiry time.
  const std::string expired = with([](Body& b) { b.ExpiresAt = "2026-06-01T12:00:00Z"; });
  const std::string schema = with([](Body& b) { b.Schema = "other/1"; });
  // C3 opens a two-byte UTF-8 sequence, but a quote follows instead of the continuation byte.
  const std::string utf8 = with([](Body& b) { b.Extra = "\"note\":\"\xC3\""; });
  // The raw string keeps the backslash, so the JSON holds an escape for a low surrogate with no
  // high one before it.
  const std::string surrogate = with([](Body& b) { b.Extra = R"("note":"\udead")"; });
  // Joins the body's own "version" member, from which it differs only in the case of one letter.
  const std::string twins = with([](Body& b) { b.Extra = R"("Version":"9.9.9")"; });
  const std::string fraction = with([](Body& b) { b.Extra = R"("rate":1.5)"; });

  // An Ed25519 signature has 64 bytes, which is 88 base64 characters ending in "==". Cutting it to
  // 86 drops the padding, so decoding fails in the last group of four, which starts at byte 84.
  // The signature over "x" is well formed but belongs to another message, which separates a
  // malformed signature from one that does not verify.
  const std::vector<MapCase> cases = {
      {"algorithm", sealed(good, Seal{.Alg = "ED25519", .KeyID = std::string(releasetest::kTestKeyId), .Value = std::nullopt}),
       &ErrUpdBadAlg, &wire::ErrUnexpectedAlg, "UPD_BAD_ALG: update: unexpected signature algorithm: \"ED25519\""},
      {"unknown key", sealed(good, Seal{.Alg = "ed25519", .KeyID = "qeta-rel-1999", .Value = std::nullopt}), &ErrUpdUnknownKey,
       &verify::ErrUnknownKey, "UPD_UNKNOWN_KEY: release: unknown key id: \"qeta-rel-1999\""},
      {"malformed signature", sealed(good, Seal{.Value = real.substr(0, 86)}), &ErrUpdBadSignature,
       &verify::ErrMalformedSignature, "UPD_BAD_SIGNATURE: release: malformed signature: illegal base64 data at input byte 84"},
      {"signature does not verify", sealed(good, Seal{.Value = releasetest::Base64(signer.Sign("x"))}), &ErrUpdBadSignature,
       &verify::ErrBadSignature, "UPD_BAD_SIGNATURE: release: signature does not verify"},
      {"expired", sealed(expired), &ErrUpdExpired, &verify::ErrExpired,
       "UPD_EXPIRED: release: manifest has expired: at 2026-06-01T12:00:00Z"},
      {"sequence regressed", sealed(old), &ErrUpdSequenceRegression, &verify::ErrSequenceRegressed,
       "UPD_SEQUENCE_REGRESSION: release: sequence regressed: 5 after 7"},
      {"malformed envelope", R"({"signed":{},"signature":{},"comment":1})", &ErrUpdBadShape, &wire::ErrMalformedEnvelope,
       "UPD_BAD_SHAPE: update: malformed envelope: unknown field \"comment\""},
      {"schema", sealed(schema), &ErrUpdBadShape, &wire::ErrUnexpectedSchema,
       "UPD_BAD_SHAPE: update: unexpected manifest schema: \"other/1\""},
      {"not canonical: fraction", sealed(fraction, Seal{.Value = real}), &ErrUpdBadShape, &wire::ErrNotCanonical,
       "UPD_BAD_SHAPE: update: value cannot be canonicalised: \"1.5\" is not an integer"},
      {"not canonical: invalid UTF-8", sealed(utf8, Seal{.Value = real}), &ErrUpdBadShape, &wire::ErrNotCanonical, ""},
      {"not canonical: lone surrogate", sealed(surrogate, Seal{.Value = real}), &ErrUpdBadShape, &wire::ErrNotCanonical, ""},
      {"not canonical: names differing in case", sealed(twins, Seal{.Value = real}), &ErrUpdBadShape, &wire::ErrNotCanonical,
       "UPD_BAD_SHAPE: update: value cannot be canonicalised: member names \"Version\" and \"version\" differ only in letter "
       "case"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Verify(c.envelope, keys, At("2026-06-01T12:00:00Z"), 7);
    // Fatal, because the lines below read m.error(), which a successful result does not have.
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(base::Is(m.error(), *c.code));
    EXPECT_TRUE(base::Is(m.error(), *c.core));
    if (!c.text.empty()) {
      EXPECT_EQ(m.error().Message(), c.text);
    }
  }

  // An error outside the known core set still gets a code: it falls back to bad shape, with a text
  // that says it was unmapped.
  const base::Error other = MapErr(base::Error("disk on fire"));
  EXPECT_TRUE(base::Is(other, ErrUpdBadShape));
  EXPECT_EQ(other.Message(), "UPD_BAD_SHAPE: unmapped core error: disk on fire");
}

// Passes both with and without a configured release key, so the same test serves development and
// release builds.
TEST(VerifyCodes, TheBuiltInRingHoldsOneWellFormedKeyOrNone) {
  const verify::KeyMap keys = Keys();
  if (keys.empty()) {
    // The placeholder of a development build: every manifest is unknown.
    releasetest::Signer signer;
    auto m = Verify(releasetest::Envelope(signer, Body().Json()), keys, std::chrono::system_clock::now(), 0);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(base::Is(m.error(), ErrUpdUnknownKey));
  } else {
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys.begin()->first, "qeta-rel-2026b");
    // The decoded length of an Ed25519 public key; its 44 base64 characters carry 32 bytes.
    EXPECT_EQ(keys.begin()->second.size(), 32u);
  }
}

// ---- version comparison ----

TEST(Converge, ComparesBySemanticVersionPrecedence) {
  // Each row is current, latest and the expected direction. "rc.2" ranks below "rc.10" because
  // numeric identifiers compare as numbers, while "rc" outranks "beta" as text. The rows from
  // "dev" on pair a readable version with one that does not parse, and must give in sync even
  // where the numbers look newer.
  const std::vector<std::tuple<std::string, std::string, std::string_view>> cases = {
      {"1.1.1", "1.2.0", kDirectionUpgrade},
      {"1.2.0", "1.1.1", kDirectionDowngrade},
      {"1.2.0", "1.2.0", kDirectionInSync},
      {"1.9.0", "1.10.0", kDirectionUpgrade},  // numbers, not texts
      {"2", "1.9.9", kDirectionDowngrade},      // short forms
      {"1.2", "1.2.0", kDirectionInSync},
      {"1", "1.0.1", kDirectionUpgrade},
      {"1.2.0+7", "1.2.0", kDirectionInSync},  // build metadata ignored
      {"1.2.0+a", "1.2.0+b", kDirectionInSync},
      {"1.2.0-rc.1", "1.2.0", kDirectionUpgrade},  // a release ranks above its pre-releases
      {"1.2.0-rc.2", "1.2.0-rc.10", kDirectionUpgrade},
      {"1.2.0-rc.1", "1.2.0-beta", kDirectionDowngrade},
      {"1.2.0-1", "1.2.0-alpha", kDirectionUpgrade},  // numeric below alphanumeric
      {"1.2.0-alpha", "1.2.0-alpha.1", kDirectionUpgrade},
      {"dev", "1.2.0", kDirectionInSync},   // not a version
      {"1.1.1", "v1.2.0", kDirectionInSync},  // a leading v becomes "vv"
      {"1.1.1", "", kDirectionInSync},
      {"01.2.0", "1.3.0", kDirectionInSync},  // leading zero
      {"1.2-rc", "1.3.0", kDirectionInSync},  // short forms take no pre-release
      {"1.2.0-01", "1.3.0", kDirectionInSync},
      {"1.2.0-", "1.3.0", kDirectionInSync},
      {"1.2.0+", "1.3.0", kDirectionInSync},
      {"1.2.0.4", "1.3.0", kDirectionInSync},
  };
  for (const auto& [current, latest, want] : cases) {
    EXPECT_EQ(Converge(current, latest), want) << current << " -> " << latest;
  }
}

// ---- the check against the loopback service ----

class CheckTest : public testutil::ServiceTest {};

TEST_F(CheckTest, SendsTheQueryAndTheFourHeaders) {
  Serve(Body());
  Config config;
  // Holds a space, a slash and a non-ASCII letter, so one value covers the three escapes: '+', %2F
  // and the two bytes %C3%A9.
  config.Tenant = "acme corp/é";
  auto client = MakeClient(config);
  (void)client->Check(ctx_, "1.1.1");
  auto requests = service_.RequestsTo(releasetest::kManifestPath);
  // Fatal, since requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  // The whole text is compared, which fixes the order of the names as well as the values. Channel
  // and product are not set by this test, so their defaults are checked too.
  EXPECT_EQ(r.query, fmt::format("arch={}&channel=stable&platform=linux&product=tovu-phone&tenant=acme+corp%2F%C3%A9", kArch));
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("User-Agent"), fmt::format("Tovu-Phone/1.1.1 (linux; {})", kArch));
  EXPECT_EQ(r.Header("X-Qiv-Current-Version"), "1.1.1");
  EXPECT_EQ(r.Header("X-Qiv-Instance"), kInstance);
  EXPECT_EQ(client->TupleKey(), fmt::format("linux/{}/stable/tovu-phone", kArch));
}

TEST_F(CheckTest, AsksNothingWithoutAnInstanceOrAnEndpoint) {
  Serve(Body());
  auto no_instance = MakeClient();
  no_instance->WithInstance("");
  Client no_endpoint(Config{}, TestKeys(), release::update::HttpClient());
  // An empty answer from the resolver falls back to the configured endpoint, which Config{} leaves
  // unset.
  no_endpoint.WithInstance(std::string(kInstance)).WithEndpointResolver([] { return std::string(); });
  for (const Client* c : {no_instance.get(), &no_endpoint}) {
    const Checked got = c->Check(ctx_, "1.1.1");
    EXPECT_FALSE(got.Error.has_value());
    EXPECT_FALSE(got.Result.Configured);
    EXPECT_EQ(got.Result.Current, "1.1.1");
    EXPECT_EQ(got.Result.Latest, "1.1.1");
    EXPECT_EQ(got.Result.Direction, kDirectionInSync);
  }
  // Looks at every request, not just those for the manifest path, to prove that the service was
  // not contacted.
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(CheckTest, TheEnvironmentEndpointIsTrimmedOfBlanksAndTrailingSlashes) {
  Serve(Body());
  ::setenv("QIV_UPDATE_ENDPOINT", fmt::format("  {}///\t", service_.BaseURL()).c_str(), 1);
  // Only blanks are trimmed at this stage; the slashes stay until Fetch removes them before it
  // appends its path.
  EXPECT_EQ(ResolveEndpoint(), service_.BaseURL() + "///");
  auto client = MakeClient();
  client->WithEndpointResolver(ResolveEndpoint);
  const Checked got = client->Check(ctx_, "1.1.1");
  ::unsetenv("QIV_UPDATE_ENDPOINT");
  // The streamed message is evaluated only when the expectation fails, so Error is not read while
  // it is empty.
  EXPECT_FALSE(got.Error.has_value()) << got.Error->Message();
  EXPECT_TRUE(got.Result.UpdateAvailable);
  // Found under the exact manifest path, which shows that no extra slashes reached the service.
  ASSERT_EQ(service_.RequestsTo(releasetest::kManifestPath).size(), 1u);
  // The variable has been unset above, so the build constant must come back.
  EXPECT_EQ(ResolveEndpoint(), buildconfig::kReleaseEndpoint);
}

TEST_F(CheckTest, ServiceFailuresAnswerInSyncWithTheFetchError) {
  struct Case {
    ManifestMode mode;
    const base::Sentinel* sentinel;
    std::string text;
  };
  // The 500 has no sentinel of its own, only a text. The stalled request has no fixed text, so
  // just the start of its message is compared.
  const std::vector<Case> cases = {
      {ManifestMode::kNotFound, &ErrUpdNoRelease, "UPD_NO_RELEASE"},
      {ManifestMode::kError, nullptr, "update: fetch HTTP 500"},
      {ManifestMode::kStall, &base::ErrDeadlineExceeded, ""},
  };
  // The short timeout is what ends the stalled case; the other two get their answer at once.
  auto client = MakeClient({}, std::chrono::milliseconds(300));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    service_.SetManifestMode(c.mode);
    const Checked got = client->Check(ctx_, "1.1.1");
    ASSERT_TRUE(got.Error.has_value());
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(base::Is(*got.Error, *c.sentinel)) << got.Error->Message();
    }
    if (c.text.empty()) {
      EXPECT_TRUE(got.Error->Message().starts_with("update: fetch: GET ")) << got.Error->Message();
    } else {
      EXPECT_EQ(got.Error->Message(), c.text);
    }
    // The client did ask, so it counts as configured, yet the result offers nothing and names the
    // running version as the latest.
    EXPECT_TRUE(got.Result.Configured);
    EXPECT_EQ(got.Result.Latest, "1.1.1");
    EXPECT_EQ(got.Result.Direction, kDirectionInSync);
    EXPECT_FALSE(got.Result.UpdateAvailable);
  }
}

TEST_F(CheckTest, TheCallersContextEndsAStalledFetch) {
  service_.SetManifestMode(ManifestMode::kStall);
  auto client = MakeClient();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // `cancel` is a structured binding, so the init-capture gives the thread a copy of its own.
  std::thread stopper([&, cancel = cancel] {
    // Waits until the service holds a stalled request, so the cancel hits a fetch in progress and
    // not one that has yet to start.
    service_.WaitForStalls(1, std::chrono::seconds(10));
    cancel();
  });
  const Checked got = client->Check(ctx, "1.1.1");
  // Joined before the fatal assertion: returning from the test with a joinable thread would end
  // the whole process.
  stopper.join();
  ASSERT_TRUE(got.Error.has_value());
  // Tells the caller's cancel apart from the client's own timeout, which would be a deadline
  // error.
  EXPECT_TRUE(base::Is(*got.Error, base::ErrCanceled)) << got.Error->Message();
}

TEST_F(CheckTest, TheManifestIsReadUpToOneMebibyte) {
  Serve(Body());
  auto client = MakeClient();
  // Exactly at the cap: the sink stops the transfer on the last byte, but the body is complete and
  // must verify.
  service_.SetManifestMode(ManifestMode::kPadded, kManifestCap);
  const Checked whole = client->Check(ctx_, "1.1.1");
  EXPECT_FALSE(whole.Error.has_value()) << whole.Error->Message();
  EXPECT_TRUE(whole.Result.UpdateAvailable);

  // One byte more, and the body loses its end at the cap, so it fails as a malformed envelope
  // instead of being accepted in part.
  service_.SetManifestMode(ManifestMode::kPadded, kManifestCap + 1);
  const Checked cut = client->Check(ctx_, "1.1.1");
  ASSERT_TRUE(cut.Error.has_value());
  EXPECT_TRUE(base::Is(*cut.Error, ErrUpdBadShape)) << cut.Error->Message();
  EXPECT_TRUE(base::Is(*cut.Error, wire::ErrMalformedEnvelope));
}

struct DecisionCase {
  std::string name;
  std::string current;
  std::string latest;
  std::string enforcement;
  bool allow_downgrade;
  std::string_view direction;
  bool available;
  bool held;
  // The enforcement expected in the result, which can differ from the one served: "FORCED" comes
  // out as "optional".
  std::string_view normalised;
};

TEST_F(CheckTest, DecidesBetweenUpdateHeldAndNothingAndAlwaysRecordsTheSequence) {
  // The three rows going from 1.2.0 to 1.1.1 with downgrades off differ only in enforcement:
  // "forced" goes through, "optional" is held, and "FORCED" is held too because it is normalised
  // to "optional". The "dev build" row shows that even a forced manifest offers nothing when the
  // running version cannot be compared.
  const std::vector<DecisionCase> cases = {
      {"newer", "1.1.1", "1.2.0", "optional", false, kDirectionUpgrade, true, false, "optional"},
      {"forced newer", "1.1.1", "1.2.0", "forced", false, kDirectionUpgrade, true, false, "forced"},
      {"equal", "1.2.0", "1.2.0", "notify", false, kDirectionInSync, false, false, "notify"},
      {"older, downgrades allowed", "1.2.0", "1.1.1", "optional", true, kDirectionDowngrade, true, false, "optional"},
      {"older, held", "1.2.0", "1.1.1", "optional", false, kDirectionDowngrade, false, true, "optional"},
      {"older, forced", "1.2.0", "1.1.1", "forced", false, kDirectionDowngrade, true, false, "forced"},
      {"enforcement in capitals", "1.2.0", "1.1.1", "FORCED", false, kDirectionDowngrade, false, true, "optional"},
      {"dev build", "dev", "1.2.0", "forced", false, kDirectionInSync, false, false, "forced"},
      {"leading v", "1.1.1", "v1.2.0", "optional", false, kDirectionInSync, false, false, "optional"},
      {"build metadata", "1.2.0+7", "1.2.0", "optional", false, kDirectionInSync, false, false, "optional"},
      {"pre-release", "1.2.0-rc.1", "1.2.0", "optional", false, kDirectionUpgrade, true, false, "optional"},
      {"short form", "1", "1.0.0", "optional", false, kDirectionInSync, false, false, "optional"},
  };
  std::int64_t sequence = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Body body;
    body.Version = c.latest;
    body.Enforcement = c.enforcement;
    body.Sequence = ++sequence;
    body.NotesURL = "https://example.invalid/notes";
    Serve(body);
    std::vector<std::int64_t> recorded;
    Config config;
    config.AllowDowngrade = c.allow_downgrade;
    auto client = MakeClient(config);
    // The null getter leaves the default minimum of 0 in place, so the rising sequences from 101
    // on are all accepted, while the recorder notes what Check reports.
    client->WithSequenceStore(nullptr, [&](std::int64_t s) { recorded.push_back(s); });
    const Checked got = client->Check(ctx_, c.current);
    ASSERT_FALSE(got.Error.has_value()) << got.Error->Message();
    const CheckResult& r = got.Result;
    EXPECT_TRUE(r.Configured);
    EXPECT_EQ(r.Current, c.current);
    EXPECT_EQ(r.Latest, c.latest);
    EXPECT_EQ(r.Direction, c.direction);
    EXPECT_EQ(r.UpdateAvailable, c.available);
    EXPECT_EQ(r.Held, c.held);
    // The manifest is handed out only with an update on offer, so a held downgrade comes without
    // one.
    EXPECT_EQ(r.Manifest.has_value(), c.available);
    EXPECT_EQ(r.Enforcement, c.normalised);
    EXPECT_EQ(r.NotesURL, "https://example.invalid/notes");
    // Forced alone is not mandatory: the "dev build" row is forced but has no update available.
    EXPECT_EQ(r.Mandatory(), c.available && c.normalised == "forced");
    // Follows the enforcement alone, so the "equal" row counts as notify-only though nothing is on
    // offer.
    EXPECT_EQ(r.NotifyOnly(), c.normalised == "notify");
    // Exactly one entry, in the held and in-sync rows as well, since recording does not wait for
    // the decision.
    EXPECT_EQ(recorded, std::vector<std::int64_t>{sequence});
  }
}

TEST_F(CheckTest, AnOlderSequenceFailsAndIsNotRecorded) {
  Body body;
  body.Sequence = 5;
  Serve(body);
  std::vector<std::int64_t> recorded;
  auto client = MakeClient();
  client->WithSequenceStore([] { return std::int64_t{7}; }, [&](std::int64_t s) { recorded.push_back(s); });
  const Checked got = client->Check(ctx_, "1.1.1");
  ASSERT_TRUE(got.Error.has_value());
  EXPECT_EQ(got.Error->Message(), "UPD_SEQUENCE_REGRESSION: release: sequence regressed: 5 after 7");
  EXPECT_TRUE(got.Result.Configured);
  EXPECT_EQ(got.Result.Current, "1.1.1");
  // Empty rather than "1.1.1": a manifest that was fetched but refused is reported differently
  // from a failed fetch, which answers with the current version.
  EXPECT_EQ(got.Result.Latest, "");
  EXPECT_EQ(got.Result.Direction, "");
  EXPECT_EQ(got.Result.Enforcement, "");
  // A refused manifest must not move the stored sequence.
  EXPECT_TRUE(recorded.empty());

  // The minimum itself is accepted.
  client->WithSequenceStore([] { return std::int64_t{5}; }, [&](std::int64_t s) { recorded.push_back(s); });
  EXPECT_FALSE(client->Check(ctx_, "1.1.1").Error.has_value());
  // Also shows that the first, refused check added nothing to the same vector.
  EXPECT_EQ(recorded, std::vector<std::int64_t>{5});
}

TEST_F(CheckTest, ExpiryFollowsTheClientsClock) {
  Body body;
  body.ExpiresAt = "2030-01-01T00:00:00Z";
  Serve(body);
  auto client = MakeClient();
  // Set to the expiry instant itself, which already counts as expired.
  client->WithClock([] { return At("2030-01-01T00:00:00Z"); });
  const Checked late = client->Check(ctx_, "1.1.1");
  ASSERT_TRUE(late.Error.has_value());
  EXPECT_TRUE(base::Is(*late.Error, ErrUpdExpired));
  // One nanosecond earlier, the same served manifest passes. The clock is replaced on the same
  // client, so it must be read at each check and not kept from an earlier one.
  client->WithClock([] { return At("2029-12-31T23:59:59.999999999Z"); });
  EXPECT_FALSE(client->Check(ctx_, "1.1.1").Error.has_value());
}

}  // namespace
}  // namespace tovu::shared::update
