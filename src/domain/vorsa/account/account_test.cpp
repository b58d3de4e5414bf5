/*
 * Checks the account aggregate through its public calls: field validation, the small value types,
 * the lifecycle calls, the registration phases and the rules over a set of accounts. Most tests
 * start from one valid record, change a field or two, build an account and compare exact error
 * texts, event names and change times. Events pile up inside an account until drained, so a test
 * that checks them first drains what its own setup recorded. Time is a fixed instant plus small
 * offsets and is passed into the calls, so no result depends on the clock. The tables hold the
 * expected behaviour, and the loops below them apply one set of checks to each row.
 */
#include "domain/vorsa/account/account.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovu::account {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Kept on a whole second so that the formatted state texts can be written out in full. The expiry
// and retry constants further down are derived from it, so it must stay defined before them:
// constants in one source file are initialised in order of definition.
const Time kT0 = Time{} + 1'772'359'200s;  // 2026-03-01T10:00:00Z

// The three differ only in the last character, so their byte order is 1, 2, 3. The set tests rely
// on this where two accounts have the same creation time.
constexpr const char* kID1 = "01JNK000000000000000000001";
constexpr const char* kID2 = "01JNK000000000000000000002";
constexpr const char* kID3 = "01JNK000000000000000000003";

// Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a function
// that returns one. A text that does not parse marks the test as failed, and the run goes on with
// a zero URI.
sipuri::URI Uri(std::string_view text) {
  auto u = sipuri::Parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(sipuri::URI{});
}

// A Params record that passes every check.
Params ValidParams(const char* id = kID1) {
  // The optional proxy and voicemail number stay absent and the default-outbound flag stays false,
  // so a test that needs them sets them itself.
  Params p;
  p.ID = ID(id);
  p.Label = "Office";
  p.AOR = Uri("sip:100@pbx.example");
  p.AuthUsername = "100";
  p.SecretRef = *NewSecretRef("account/100");
  p.Registrar = Uri("sip:pbx.example");
  // With udp here, switching a URI to sips is enough to trigger the rule that sips needs tls.
  // Starting from tls would make the sips cases pass validation.
  p.Transport = TransportUdp;
  // Differs from the default of 300, so the test for a zero expiry cannot pass by accident on this
  // value.
  p.ExpiresSeconds = 600;
  p.CodecPolicy = *NewCodecPolicy({"opus", "pcmu"}, 20);
  p.NatPolicy = *NewNatPolicy(true, 30, "stun.example:3478");
  p.Enabled = true;
  return p;
}

// The returned account still holds its account:created event. A test that goes on to compare
// events has to drain it first.
SipAccount MustNew(const Params& p, Time now = kT0) {
  auto a = SipAccount::New(p, now);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Message());
  return std::move(a).value();
}

std::vector<std::string> Names(const std::vector<EventPtr>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e->EventName());
  return out;
}

// ---- Validation ----

struct Breaker {
  // Shown by SCOPED_TRACE when a check in the loop fails, so the broken step can be told apart
  // from the others.
  const char* step;
  // Changes a valid record in place so that this step's check refuses it. Several of these are
  // applied to the same record, so a spoil must not repair a field that an earlier step has
  // broken, unless the earlier step runs after it.
  std::function<void(Params&)> spoil;
  std::string message;  // full text, or a prefix when it ends in '*'
};

// One field spoiled per step, in the builder's order.
const std::vector<Breaker>& Breakers() {
  // Position carries meaning: a new check in the builder needs its row at the matching place, or
  // the steps around it report the wrong message. The id row has to stay at index 0, because the
  // Update part of the test skips that index. The registrar and sips rows both write the registrar
  // field, which is why the order of spoiling matters as well.
  static const std::vector<Breaker> kBreakers = {
      {"id", [](Params& p) { p.ID = ID("not-a-ulid"); },
       "account: validation: account id \"not-a-ulid\": *"},
      {"label", [](Params& p) { p.Label.clear(); }, "account: validation: label must be 1..64 chars"},
      {"aor", [](Params& p) { p.AOR = Uri("sip:pbx.example"); },
       "account: validation: aor must be a full sip uri with user part"},
      {"auth user", [](Params& p) { p.AuthUsername.clear(); }, "account: validation: auth username required"},
      {"secret ref", [](Params& p) { p.SecretRef = SecretRef{}; }, "account: validation: secret ref required"},
      {"registrar", [](Params& p) { p.Registrar = sipuri::URI{}; }, "account: validation: registrar required"},
      {"transport", [](Params& p) { p.Transport = Transport("sctp"); },
       "account: validation: transport \"sctp\" (want udp|tcp|tls)"},
      {"expires", [](Params& p) { p.ExpiresSeconds = 59; }, "account: validation: expires 59s (want 60..3600)"},
      {"codecs", [](Params& p) { p.CodecPolicy = CodecPolicy{}; }, "account: validation: codec policy required"},
      {"sips", [](Params& p) { p.Registrar = Uri("sips:pbx.example"); },
       "account: validation: sips uri requires tls transport"},
      {"flags", [](Params& p) { p.Enabled = false, p.DefaultOutbound = true; },
       "account: validation: a disabled account cannot be the default outbound"},
      {"proxy", [](Params& p) { p.OutboundProxy = sipuri::URI{}; },
       "account: validation: outbound proxy set but zero"},
      {"voicemail", [](Params& p) { p.VoicemailNumber = dialstring::DialString{}; },
       "account: validation: voicemail number set but zero"},
  };
  return kBreakers;
}

// Checks both the wrapped sentinel and the text. For the id step the wanted text ends in '*', so
// the star is cut off and only the part up to the quoted id and its colon is compared, which
// leaves the reason that follows open.
void ExpectMessage(const base::Error& err, const std::string& want) {
  EXPECT_TRUE(base::Is(err, ErrValidation)) << err.Message();
  if (!want.empty() && want.back() == '*') {
    EXPECT_THAT(err.Message(), StartsWith(want.substr(0, want.size() - 1)));
  } else {
    EXPECT_EQ(err.Message(), want);
  }
}

// Spoiling step i and every later step must report step i: the first failing
// field wins, in New, Reconstitute and Update alike.
TEST(AccountValidation, FirstFailingFieldWins) {
  const auto& breakers = Breakers();
  for (std::size_t i = 0; i < breakers.size(); ++i) {
    SCOPED_TRACE(breakers[i].step);
    // The inner loop tests j before lowering it, so with 13 steps the body sees 12 down to i and
    // stops correctly at i = 0 despite the unsigned type. For i = 5, step 9 first stores a sips
    // registrar, then step 5 replaces it with a zero URI, and "registrar required" is expected. In
    // rising order step 9 would fill the registrar again, and the transport error of step 6 would
    // come first.
    Params p = ValidParams();
    // Later steps first, so an earlier step's spoil wins where they share a field.
    for (std::size_t j = breakers.size(); j-- > i;) breakers[j].spoil(p);

    auto created = SipAccount::New(p, kT0);
    ASSERT_FALSE(created.has_value());
    ExpectMessage(created.error(), breakers[i].message);

    // Stored data goes through the same checks as new data, so a bad stored record gives an error
    // and no account.
    auto rebuilt = SipAccount::Reconstitute(p);
    ASSERT_FALSE(rebuilt.has_value());
    ExpectMessage(rebuilt.error(), breakers[i].message);

    if (i > 0) {  // Update refuses an ID change before validating
      // A fresh valid account for each step, with the same ID as the spoiled record, so that
      // Update gets past its ID check and reaches the field checks.
      SipAccount a = MustNew(ValidParams());
      a.DrainEvents();
      const Params before = a.Params();
      auto st = a.Update(p, kT0 + 1s);
      ASSERT_FALSE(st.has_value());
      ExpectMessage(st.error(), breakers[i].message);
      // A refused Update must leave the account as it was: old label, old change time and no
      // event. Assigning fields before the whole record has been validated would break this.
      EXPECT_EQ(a.Label(), before.Label);
      EXPECT_EQ(a.LastChangeTime(), kT0);
      EXPECT_TRUE(a.DrainEvents().empty());
    }
  }
}

TEST(AccountValidation, FieldBounds) {
  struct Case {
    const char* name;
    std::function<void(Params&)> set;
    bool ok;
    std::string message;
  };
  // Forty letters of two bytes each in UTF-8 give 80 bytes. The label limit of 64 counts bytes, so
  // this label is refused although it has fewer than 64 letters.
  std::string twoByteLetters;
  for (int i = 0; i < 40; ++i) twoByteLetters += "é";
  const std::vector<Case> cases = {
      {"expires 60", [](Params& p) { p.ExpiresSeconds = 60; }, true, ""},
      {"expires 3600", [](Params& p) { p.ExpiresSeconds = 3600; }, true, ""},
      {"expires 3601", [](Params& p) { p.ExpiresSeconds = 3601; }, false,
       "account: validation: expires 3601s (want 60..3600)"},
      {"label 64", [](Params& p) { p.Label = std::string(64, 'a'); }, true, ""},
      {"label 65", [](Params& p) { p.Label = std::string(65, 'a'); }, false,
       "account: validation: label must be 1..64 chars"},
      {"label 80 bytes", [&](Params& p) { p.Label = twoByteLetters; }, false,
       "account: validation: label must be 1..64 chars"},
      {"sips aor on udp", [](Params& p) { p.AOR = Uri("sips:100@pbx.example"); }, false,
       "account: validation: sips uri requires tls transport"},
      {"sips aor on tls",
       [](Params& p) {
         // Both fields have to change together, since the sips address alone is refused on udp.
         // The registrar keeps its plain sip scheme: tls does not demand sips.
         p.AOR = Uri("sips:100@pbx.example");
         p.Transport = TransportTls;
       },
       true, ""},
      {"upper-case transport passes", [](Params& p) { p.Transport = Transport("UDP"); }, true, ""},
      {"proxy and voicemail present",
       [](Params& p) {
         p.OutboundProxy = Uri("sip:proxy.example");
         p.VoicemailNumber = *dialstring::Parse("*97");
       },
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Params p = ValidParams();
    c.set(p);
    auto a = SipAccount::New(p, kT0);
    // The condition in the message matters, because error() may be read only when no account was
    // built.
    ASSERT_EQ(a.has_value(), c.ok) << (a ? "" : a.error().Message());
    if (!c.ok) ExpectMessage(a.error(), c.message);
  }
}

TEST(AccountValidation, ZeroExpiresBecomesDefaultAndOptionalsAreCopied) {
  Params p = ValidParams();
  p.ExpiresSeconds = 0;
  p.OutboundProxy = Uri("sip:proxy.example:5080");
  p.VoicemailNumber = *dialstring::Parse("*97");
  SipAccount a = MustNew(p);
  // The zero is replaced while the account is built, so the getter and the exported record both
  // show 300. A record written back from Params() therefore carries the real value, not the zero.
  EXPECT_EQ(a.ExpiresSeconds(), 300);
  EXPECT_EQ(a.Params().ExpiresSeconds, 300);
  ASSERT_TRUE(a.OutboundProxy().has_value());
  EXPECT_EQ(a.OutboundProxy()->String(), "sip:proxy.example:5080");
  ASSERT_TRUE(a.VoicemailNumber().has_value());
  EXPECT_EQ(a.VoicemailNumber()->String(), "*97");
}

// ---- Value objects ----

TEST(AccountValues, Parsers) {
  // String() returns a reference into the temporary result, which lives until the end of this
  // comparison. Keeping that reference in a variable beyond the statement would leave it dangling.
  EXPECT_EQ(ParseID(kID1)->String(), kID1);
  // Lower case is accepted and kept as typed. IDs compare by their text, so the two spellings are
  // different IDs.
  EXPECT_EQ(ParseID("01jnk000000000000000000001")->String(), "01jnk000000000000000000001");
  // In order: empty; 25 characters where a ULID has 26; a first character above 7, which would
  // exceed 128 bits since 26 characters of 5 bits hold 130; and the letter U, which is not in the
  // ULID alphabet.
  for (const char* bad : {"", "01JNK00000000000000000000", "81JNK000000000000000000001", "01JNK00000000000000000000U"}) {
    auto id = ParseID(bad);
    ASSERT_FALSE(id.has_value()) << bad;
    EXPECT_TRUE(base::Is(id.error(), ErrValidation));
    EXPECT_THAT(id.error().Message(), StartsWith("account: validation: account id \""));
  }

  EXPECT_EQ(*ParseTransport("UDP"), TransportUdp);
  EXPECT_EQ(*ParseTransport("Tls"), TransportTls);
  // The leading space is not trimmed, so the name is unknown, and the message quotes the text as
  // it was given.
  EXPECT_EQ(ParseTransport(" tcp").error().Message(), "account: validation: transport \" tcp\" (want udp|tcp|tls)");

  EXPECT_EQ(NewSecretRef(std::string(128, 'k'))->String(), std::string(128, 'k'));
  EXPECT_EQ(NewSecretRef("").error().Message(), "account: validation: empty secret ref");
  // The first is one byte over the limit of 128. The others are short enough but hold a space, a
  // tab or a line feed.
  for (const std::string& bad : {std::string(129, 'k'), std::string("a b"), std::string("a\tb"), std::string("a\nb")}) {
    auto r = NewSecretRef(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r.error().Message(), StartsWith("account: validation: malformed secret ref \""));
  }

  auto nat = NewNatPolicy(true, 3600, "  stun.example  ");
  ASSERT_TRUE(nat.has_value());
  // Blanks around the server name are removed before it is stored. An empty name is accepted too,
  // as the call with keep-alive 0 shows.
  EXPECT_EQ(nat->StunServer(), "stun.example");
  EXPECT_EQ(nat->KeepAliveSeconds(), 3600);
  EXPECT_TRUE(NewNatPolicy(false, 0, "").has_value());
  EXPECT_EQ(NewNatPolicy(true, 3601, "").error().Message(), "account: validation: keep-alive 3601s (want 0..3600)");
  EXPECT_EQ(NewNatPolicy(true, -1, "").error().Message(), "account: validation: keep-alive -1s (want 0..3600)");
}

TEST(AccountValues, CodecPolicy) {
  struct Case {
    std::vector<std::string> names;
    int ptime;
    std::string error;  // empty: passes
    std::vector<std::string> codecs;
    int wantPtime;
  };
  // Names are compared after trimming and lower-casing, so " PCMU " and "pcmu" count as duplicates
  // and the message shows the normalised name. The unknown-codec message instead quotes the name
  // as given, with its leading space. A packet time of 0 is stored as 20.
  const std::vector<Case> cases = {
      {{" PCMU ", "Opus", "telephone-event"}, 0, "", {"pcmu", "opus", "telephone-event"}, 20},
      {{"g722", "pcma"}, 40, "", {"g722", "pcma"}, 40},
      {{"\xC2\xA0pcmu"}, 10, "", {"pcmu"}, 10},  // no-break space trimmed as white space
      {{" PCMU ", "pcmu"}, 20, "account: validation: duplicate codec \"pcmu\"", {}, 0},
      {{}, 20, "account: validation: codec policy needs at least one codec", {}, 0},
      {{"pcmu"}, 25, "account: validation: ptime 25 (want 10|20|30|40)", {}, 0},
      {{"bogus"}, 25, "account: validation: ptime 25 (want 10|20|30|40)", {}, 0},  // ptime is checked first
      {{"pcmu", " G729"}, 30, "account: validation: unknown codec \" G729\"", {}, 0},
  };
  for (const Case& c : cases) {
    auto p = NewCodecPolicy(c.names, c.ptime);
    if (c.error.empty()) {
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      EXPECT_EQ(p->Codecs(), c.codecs);
      EXPECT_EQ(p->PtimeMs(), c.wantPtime);
      EXPECT_FALSE(p->IsZero());
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Message(), c.error);
      EXPECT_TRUE(base::Is(p.error(), ErrValidation));
    }
  }
  EXPECT_TRUE(CodecPolicy{}.IsZero());
}

TEST(AccountValues, StateTexts) {
  EXPECT_EQ(String(RegPhase::Unregistered), "unregistered");
  EXPECT_EQ(String(RegPhase::Deregistering), "deregistering");
  // The enum has int as its fixed underlying type, so casting 5 or -1 is well defined. The text
  // function must therefore cope with values outside its table.
  EXPECT_EQ(String(static_cast<RegPhase>(5)), "regphase(5)");
  EXPECT_EQ(String(static_cast<RegPhase>(-1)), "regphase(-1)");
  EXPECT_EQ(RegistrationState{}.String(), "unregistered");
  EXPECT_EQ(RegistrationState::Failed(503, "Service Unavailable", std::nullopt).String(),
            "failed(503 Service Unavailable)");

  SipAccount a = MustNew(ValidParams());
  ASSERT_TRUE(a.BeginRegistration().has_value());
  // The extra half second checks that the text drops fractions: an expiry of 10:00:00.5 is shown
  // as 10:00:00Z.
  ASSERT_TRUE(a.ConfirmRegistered(kT0 + 500ms, kT0).has_value());
  EXPECT_EQ(a.RegistrationState().String(), "registered(until 2026-03-01T10:00:00Z)");
}

// ---- Lifecycle ----

TEST(SipAccountLifecycle, NewReconstituteUpdate) {
  Params p = ValidParams();
  p.CreationTime = kT0 - 100h;  // ignored by New
  SipAccount a = MustNew(p, kT0);
  EXPECT_EQ(a.CreationTime(), kT0);
  EXPECT_EQ(a.LastChangeTime(), kT0);
  EXPECT_EQ(a.RegistrationState().Phase(), RegPhase::Unregistered);
  auto created = a.DrainEvents();
  ASSERT_EQ(Names(created), std::vector<std::string>{"account:created"});
  // The list holds base-class pointers, so the cast is needed to reach AccountID, and a null
  // result would mean that an event of another type was recorded.
  auto ev = std::dynamic_pointer_cast<const EventAccountCreated>(created[0]);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->AccountID, ID(kID1));
  EXPECT_EQ(ev->OccurredAt(), kT0);
  EXPECT_TRUE(a.DrainEvents().empty());

  // The two times are set to values that differ from each other and from kT0, so swapping them or
  // replacing either with the current time would show up.
  Params stored = a.Params();
  stored.CreationTime = kT0 - 10h;
  stored.LastChangeTime = kT0 - 1h;
  auto r = SipAccount::Reconstitute(stored);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->CreationTime(), kT0 - 10h);
  EXPECT_EQ(r->LastChangeTime(), kT0 - 1h);
  EXPECT_TRUE(r->DrainEvents().empty());

  // Update keeps creation time and registration state, and records even an unchanged update.
  ASSERT_TRUE(a.BeginRegistration().has_value());
  Params edit = a.Params();
  edit.Label = "Home";
  // A creation time in the edited record has no effect: the account keeps the one it was created
  // with.
  edit.CreationTime = kT0 + 99h;
  ASSERT_TRUE(a.Update(edit, kT0 + 5s).has_value());
  EXPECT_EQ(a.Label(), "Home");
  EXPECT_EQ(a.CreationTime(), kT0);
  EXPECT_EQ(a.LastChangeTime(), kT0 + 5s);
  EXPECT_EQ(a.RegistrationState().Phase(), RegPhase::Registering);
  ASSERT_TRUE(a.Update(a.Params(), kT0 + 6s).has_value());
  // Only the two updates appear, because beginning a registration records no event. The extra
  // parentheses are needed: the preprocessor would otherwise split the macro arguments at the
  // comma inside the braces.
  EXPECT_EQ(Names(a.DrainEvents()), (std::vector<std::string>{"account:updated", "account:updated"}));

  Params moved = a.Params();
  moved.ID = ID(kID2);
  // The ID is the account's identity, so changing it is refused before anything else is touched.
  // The change time stays at the +6 s of the last accepted update.
  auto st = a.Update(moved, kT0 + 7s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), std::string("account: validation: account id ") + kID1 + " cannot change to " + kID2);
  EXPECT_EQ(a.LastChangeTime(), kT0 + 6s);
  EXPECT_TRUE(a.DrainEvents().empty());
}

TEST(SipAccountLifecycle, EnabledAndDefaultFlags) {
  Params p = ValidParams();
  p.DefaultOutbound = true;
  SipAccount a = MustNew(p);
  a.DrainEvents();

  a.SetEnabled(true, kT0 + 1s);  // unchanged
  EXPECT_TRUE(a.DrainEvents().empty());
  EXPECT_EQ(a.LastChangeTime(), kT0);

  // One call changes two flags but records a single event. Both have to go together, since a
  // disabled account may not be the default outbound.
  a.SetEnabled(false, kT0 + 2s);
  EXPECT_FALSE(a.Enabled());
  EXPECT_FALSE(a.DefaultOutbound());
  EXPECT_EQ(a.LastChangeTime(), kT0 + 2s);
  EXPECT_EQ(Names(a.DrainEvents()), std::vector<std::string>{"account:updated"});

  auto st = a.SetDefaultOutbound(true, kT0 + 3s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "account: validation: a disabled account cannot be the default outbound");
  EXPECT_FALSE(a.DefaultOutbound());
  EXPECT_TRUE(a.DrainEvents().empty());
  EXPECT_TRUE(a.SetDefaultOutbound(false, kT0 + 3s).has_value());  // unchanged: no-op
  EXPECT_TRUE(a.DrainEvents().empty());

  // Disabling cleared the default flag, so it is set again by a call of its own. Each of the two
  // calls records one event, and the change time is that of the later one.
  a.SetEnabled(true, kT0 + 4s);
  ASSERT_TRUE(a.SetDefaultOutbound(true, kT0 + 5s).has_value());
  EXPECT_TRUE(a.DefaultOutbound());
  EXPECT_EQ(a.LastChangeTime(), kT0 + 5s);
  EXPECT_EQ(Names(a.DrainEvents()), (std::vector<std::string>{"account:updated", "account:updated"}));
}

// ---- Registration phases ----

enum class Op { Begin, Confirm, Fail, BeginDereg, ConfirmUnreg };

// An hour after 10:00:00Z, which gives the 11:00:00Z written into the expected state texts and
// error messages below. The two must change together.
const Time kExpiry = kT0 + 3600s;
const Time kRetry = kT0 + 30s;

// Gives the five calls one shape so that the table can drive them. ConfirmUnregistered returns
// nothing, so an empty status, meaning success, stands in for it.
base::Status Apply(SipAccount& a, Op op, Time now) {
  switch (op) {
    case Op::Begin: return a.BeginRegistration();
    case Op::Confirm: return a.ConfirmRegistered(kExpiry, now);
    case Op::Fail: return a.FailRegistration(503, "Service Unavailable", kRetry, now);
    case Op::BeginDereg: return a.BeginDeregistration();
    case Op::ConfirmUnreg: a.ConfirmUnregistered(now); return {};
  }
  // Reached only with a value outside the enumerators; it keeps every path returning a status.
  return {};
}

// Reaches each phase through the public transitions, as real use would: deregistering, for
// example, needs begin, confirm and begin deregistration in that order. The statuses are dropped
// because the phase check at the end catches a refused step. Draining the events then leaves the
// caller with only those of its own call.
SipAccount AccountIn(RegPhase phase) {
  SipAccount a = MustNew(ValidParams());
  switch (phase) {
    case RegPhase::Unregistered: break;
    case RegPhase::Registering: (void)a.BeginRegistration(); break;
    case RegPhase::Registered: (void)a.BeginRegistration(), (void)a.ConfirmRegistered(kExpiry, kT0); break;
    case RegPhase::Failed: (void)a.BeginRegistration(), (void)a.FailRegistration(503, "Service Unavailable", kRetry, kT0); break;
    case RegPhase::Deregistering:
      (void)a.BeginRegistration(), (void)a.ConfirmRegistered(kExpiry, kT0), (void)a.BeginDeregistration();
      break;
  }
  EXPECT_EQ(a.RegistrationState().Phase(), phase);
  a.DrainEvents();
  return a;
}

TEST(SipAccountRegistration, TransitionTable) {
  using P = RegPhase;
  // The label is the operation name expected inside the refusal text. It is empty for
  // ConfirmUnreg, which is not refused in any phase.
  struct Row {
    Op op;
    const char* label;
    std::vector<P> allowed;
    P next;
    const char* event;  // "" when none
  };
  const std::vector<Row> rows = {
      {Op::Begin, "begin registration", {P::Unregistered, P::Registered, P::Failed}, P::Registering, ""},
      {Op::Confirm, "confirm registered", {P::Registering, P::Registered}, P::Registered, "account:registered"},
      {Op::Fail, "fail registration", {P::Registering, P::Registered}, P::Failed, "account:registrationFailed"},
      {Op::BeginDereg, "begin deregistration", {P::Registered}, P::Deregistering, ""},
      {Op::ConfirmUnreg, "", {P::Registering, P::Registered, P::Failed, P::Deregistering}, P::Unregistered,
       "account:unregistered"},
  };
  const std::vector<std::pair<P, std::string>> states = {
      {P::Unregistered, "unregistered"},
      {P::Registering, "registering"},
      {P::Registered, "registered(until 2026-03-01T11:00:00Z)"},
      {P::Failed, "failed(503 Service Unavailable)"},
      {P::Deregistering, "deregistering"},
  };
  for (const Row& row : rows) {
    // Five operations from five phases make 25 pairs: 12 are allowed, 12 are refused, and
    // confirming unregistered while already unregistered does nothing.
    for (const auto& [phase, text] : states) {
      SCOPED_TRACE(std::string(row.label) + " from " + text);
      SipAccount a = AccountIn(phase);
      // Has to be a copy. The getter returns a reference to the account's own state, which would
      // change along with it and make the later comparison meaningless.
      const RegistrationState before = a.RegistrationState();
      const Time lastChange = a.LastChangeTime();
      auto st = Apply(a, row.op, kT0 + 1s);
      const bool allowed = std::find(row.allowed.begin(), row.allowed.end(), phase) != row.allowed.end();
      EXPECT_EQ(a.LastChangeTime(), lastChange);  // registration never touches it
      if (allowed) {
        ASSERT_TRUE(st.has_value()) << st.error().Message();
        EXPECT_EQ(a.RegistrationState().Phase(), row.next);
        auto events = a.DrainEvents();
        // Looks at the first character, since comparing the pointer with "" would compare
        // addresses and not text.
        if (*row.event == '\0') {
          EXPECT_TRUE(events.empty());
        } else {
          ASSERT_EQ(Names(events), std::vector<std::string>{row.event});
          EXPECT_EQ(events[0]->OccurredAt(), kT0 + 1s);
        }
      } else if (row.op == Op::ConfirmUnreg) {
        ASSERT_TRUE(st.has_value());  // from unregistered: nothing happens
        EXPECT_EQ(a.RegistrationState(), before);
        EXPECT_TRUE(a.DrainEvents().empty());
      } else {
        ASSERT_FALSE(st.has_value());
        EXPECT_TRUE(base::Is(st.error(), ErrInvalidState));
        // For example, begin deregistration on a failed account ends in "begin deregistration:
        // account: invalid state (state=failed(503 Service Unavailable))". The state in the text
        // is the one before the call, which a refusal leaves unchanged.
        EXPECT_EQ(st.error().Message(), std::string("account ") + kID1 + ": " + row.label +
                                            ": account: invalid state (state=" + text + ")");
        EXPECT_EQ(a.RegistrationState(), before);
        EXPECT_TRUE(a.DrainEvents().empty());
      }
    }
  }
}

TEST(SipAccountRegistration, EachTransitionReplacesTheWholeState) {
  SipAccount a = AccountIn(RegPhase::Failed);
  EXPECT_EQ(a.RegistrationState().Failure(), (RegFailure{503, "Service Unavailable", kRetry}));
  ASSERT_TRUE(a.BeginRegistration().has_value());
  // Beginning a new attempt wipes the 503, its reason and the retry time, so a stale failure is
  // not shown while registering. In the same way the later failure removes the expiry.
  EXPECT_EQ(a.RegistrationState().Failure(), RegFailure{});
  ASSERT_TRUE(a.ConfirmRegistered(kExpiry, kT0 + 2s).has_value());
  EXPECT_TRUE(a.RegistrationState().IsRegistered());
  EXPECT_EQ(a.RegistrationState().ExpiresAt(), kExpiry);
  ASSERT_TRUE(a.FailRegistration(408, "Request Timeout", std::nullopt, kT0 + 3s).has_value());
  EXPECT_EQ(a.RegistrationState().ExpiresAt(), std::nullopt);
  auto events = a.DrainEvents();
  ASSERT_EQ(events.size(), 2u);
  auto reg = std::dynamic_pointer_cast<const EventAccountRegistered>(events[0]);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->ExpiresAt, kExpiry);
  auto fail = std::dynamic_pointer_cast<const EventAccountRegistrationFailed>(events[1]);
  ASSERT_NE(fail, nullptr);
  EXPECT_EQ(fail->Code, 408);
  EXPECT_EQ(fail->Reason, "Request Timeout");
  // The failure was reported without a retry time, and the event passes that on as absent instead
  // of reusing the earlier one.
  EXPECT_EQ(fail->RetryAt, std::nullopt);
  EXPECT_EQ(fail->At, kT0 + 3s);
}

// ---- Rules over a set ----

struct Spec {
  const char* id;
  // A larger number means an older account, so 9 sorts ahead of 5.
  int ageHours;  // created this many hours before kT0
  bool enabled;
  bool flagged;
};

std::vector<SipAccount> MakeSet(const std::vector<Spec>& specs) {
  std::vector<SipAccount> out;
  for (const Spec& s : specs) {
    Params p = ValidParams(s.id);
    p.Enabled = s.enabled;
    // The flag is dropped for a disabled account because Reconstitute refuses that combination.
    p.DefaultOutbound = s.flagged && s.enabled;
    p.CreationTime = kT0 - std::chrono::hours(s.ageHours);
    // Reconstitute keeps the creation time given in the record, whereas New would set it to the
    // current time and make all accounts the same age.
    auto a = SipAccount::Reconstitute(p);
    EXPECT_TRUE(a.has_value());
    out.push_back(std::move(a).value());
  }
  return out;
}

std::vector<SipAccount*> Ptrs(std::vector<SipAccount>& set) {
  std::vector<SipAccount*> out;
  // The pointers refer to elements of the caller's vector, so that vector must not grow or be
  // destroyed while they are in use.
  for (auto& a : set) out.push_back(&a);
  return out;
}

std::vector<std::string> IDs(const std::vector<SipAccount*>& accounts) {
  std::vector<std::string> out;
  for (const SipAccount* a : accounts) out.push_back(a->ID().String());
  return out;
}

std::vector<std::string> Flagged(const std::vector<SipAccount>& set) {
  std::vector<std::string> out;
  // Keeps the order of the collection, not the order of age.
  for (const auto& a : set) {
    if (a.DefaultOutbound()) out.push_back(a.ID().String());
  }
  return out;
}

TEST(AccountSet, OldestFirstAndDefaultOutbound) {
  std::vector<SipAccount> set = MakeSet({{kID3, 5, true, false}, {kID2, 9, true, true}, {kID1, 9, true, true}});
  std::vector<SipAccount*> in = Ptrs(set);
  EXPECT_EQ(IDs(OldestFirst(in)), (std::vector<std::string>{kID1, kID2, kID3}));  // equal times: by ID
  EXPECT_EQ(IDs(in), (std::vector<std::string>{kID3, kID2, kID1}));               // input untouched
  // Two accounts aged 9 hours are flagged. The one with the lower ID wins even though it comes
  // last in the collection.
  EXPECT_EQ(DefaultOutbound(in), &set[2]);

  set[2].SetEnabled(false, kT0);
  EXPECT_EQ(DefaultOutbound(in), &set[1]);
  // The vector type has to be spelled out, as plain braces would fit both overloads and be
  // ambiguous.
  EXPECT_EQ(DefaultOutbound(std::vector<SipAccount*>{}), nullptr);
}

TEST(AccountSet, EnsureOneDefault) {
  struct Case {
    const char* name;
    std::vector<Spec> specs;
    std::vector<std::string> changed;
    std::vector<std::string> flaggedAfter;
  };
  // Changes are listed oldest first, whatever the order of the input: the first row is given as 3,
  // 1, 2 and loses flags in the order 2, 3. A flagged enabled account keeps its flag even if an
  // older one is enabled but not flagged, as in the fourth row.
  const std::vector<Case> cases = {
      {"all three flagged: the two younger lose it",
       {{kID3, 1, true, true}, {kID1, 3, true, true}, {kID2, 2, true, true}},
       {kID2, kID3},
       {kID1}},
      {"none flagged: the oldest enabled gains it",
       {{kID1, 3, false, false}, {kID2, 2, true, false}, {kID3, 1, true, false}},
       {kID2},
       {kID2}},
      {"only disabled: nothing", {{kID1, 3, false, false}, {kID2, 2, false, false}}, {}, {}},
      {"one default already: nothing", {{kID1, 3, true, false}, {kID2, 2, true, true}}, {}, {kID2}},
      {"empty set", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SipAccount> set = MakeSet(c.specs);
    for (auto& a : set) a.DrainEvents();
    auto changed = EnsureOneDefault(Ptrs(set), kT0 + 1s);
    EXPECT_EQ(IDs(changed), c.changed);
    std::vector<std::string> flaggedSorted = Flagged(set);
    std::sort(flaggedSorted.begin(), flaggedSorted.end());
    EXPECT_EQ(flaggedSorted, c.flaggedAfter);
    // Exactly one event for each changed account, stamped with the time passed in. This also shows
    // that the returned pointers are the live accounts and not copies.
    for (SipAccount* a : changed) {
      EXPECT_EQ(Names(a->DrainEvents()), std::vector<std::string>{"account:updated"});
      EXPECT_EQ(a->LastChangeTime(), kT0 + 1s);
    }
  }
}

TEST(AccountSet, MakeDefault) {
  struct Case {
    const char* name;
    std::vector<Spec> specs;
    const char* target;
    std::string error;
    std::vector<std::string> changed;
  };
  // When the flag moves, the old default is cleared first and the chosen account comes last in the
  // list. Choosing the current default changes nothing and returns an empty list, which is a
  // success.
  const std::vector<Case> cases = {
      {"current default, no other flagged", {{kID1, 3, true, true}, {kID2, 2, true, false}}, kID1, "", {}},
      {"move the flag", {{kID1, 3, true, true}, {kID2, 2, true, false}}, kID2, "", {kID1, kID2}},
      {"not in the set", {{kID1, 3, true, true}}, kID3,
       std::string("account: validation: account ") + kID3 + " is not in the set", {}},
      {"disabled target", {{kID1, 3, true, true}, {kID2, 2, false, false}}, kID2,
       "account: validation: a disabled account cannot be the default outbound", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SipAccount> set = MakeSet(c.specs);
    const std::vector<std::string> flaggedBefore = Flagged(set);
    auto r = MakeDefault(Ptrs(set), ID(c.target), kT0);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_TRUE(base::Is(r.error(), ErrValidation));
      // A refused target must not cost the current default its flag, so the target has to be
      // checked before any flag is cleared.
      EXPECT_EQ(Flagged(set), flaggedBefore);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(IDs(*r), c.changed);
    EXPECT_EQ(Flagged(set), std::vector<std::string>{c.target});
  }
}

TEST(AccountSet, SameAddress) {
  auto make = [](const char* id, const char* aor, const Transport& t) {
    Params p = ValidParams(id);
    p.AOR = Uri(aor);
    p.Transport = t;
    return MustNew(p);
  };
  struct Case {
    const char* a;
    Transport ta;
    const char* b;
    Transport tb;
    bool same;
  };
  // Only user, host and effective port count. In the first row tls without a port means 5061,
  // equal to the explicit 5061, while tcp in the second row means 5060 and differs. The third row
  // is the same address over udp and tcp, so the transport matters only through the port it
  // implies.
  const std::vector<Case> cases = {
      {"sip:100@pbx", TransportTls, "sip:100@pbx:5061", TransportUdp, true},
      {"sip:100@pbx", TransportTcp, "sip:100@pbx:5061", TransportUdp, false},
      {"sip:100@pbx", TransportUdp, "sip:100@pbx:5060", TransportTcp, true},
      {"sip:100@PBX;transport=udp", TransportUdp, "sips:100@pbx", TransportTls, false},  // 5060 vs 5061
      {"sip:100@pbx:5070", TransportUdp, "sips:100@pbx:5070;x=y", TransportTls, true},   // scheme, params ignored
      {"sip:100@pbx", TransportUdp, "sip:101@pbx", TransportUdp, false},
      {"sip:Alice@pbx", TransportUdp, "sip:alice@pbx", TransportUdp, false},  // user compared as bytes
      {"sip:100@pbx", TransportUdp, "sip:100@pbx2", TransportUdp, false},
  };
  for (const Case& c : cases) {
    SipAccount a = make(kID1, c.a, c.ta);
    SipAccount b = make(kID2, c.b, c.tb);
    EXPECT_EQ(SameAddress(&a, &b), c.same) << c.a << " vs " << c.b;
    // Compared in both directions, because the answer must not depend on which account comes
    // first.
    EXPECT_EQ(SameAddress(&b, &a), c.same) << c.b << " vs " << c.a;
  }
  SipAccount a = make(kID1, "sip:100@pbx", TransportUdp);
  EXPECT_FALSE(SameAddress(&a, nullptr));
  EXPECT_FALSE(SameAddress(nullptr, &a));
}

}  // namespace
}  // namespace tovu::account
