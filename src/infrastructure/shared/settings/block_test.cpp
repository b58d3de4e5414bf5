/*
 * Checks the JSON block and the profile rule with an empty record, a fully filled one and small
 * handwritten inputs. Encoding is compared as exact text, so the order of keys and the members
 * written at their zero values are part of what is fixed here. Decoding is compared as whole
 * records, built from a known base with only the expected differences applied, so a stray change
 * in another field fails too. The profile tests then check what a merge takes from the file, what
 * it keeps and names, and what a profile leaves out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/shared/settings/settings.hpp"
#include "infrastructure/shared/settings/testutil_test.hpp"

namespace tovu::settings {
namespace {

using shared::port::Settings;
using testing::HasSubstr;
using testing::StartsWith;
using testutil::Absent;

TEST(Block, EncodesEveryMemberCompactly) {
  // An empty record shows which members are always written.
  auto empty = EncodeBlock(Settings{});
  ASSERT_TRUE(empty.has_value());
  // These members are written even when false, 0 or empty. The sip and platform objects stay but
  // are empty, since their members are left out when unset.
  EXPECT_EQ(*empty,
            R"({"version":1,"devices":{"captureId":"","playbackId":"","ringId":""},)"
            R"("ui":{"theme":"","closeToTray":false,"availability":"","language":""},)"
            R"("vorsa":{"dndMode":"","autoAnswer":false,"autoAnswerAfterSec":0,)"
            R"("forward":{"always":"","busy":"","noAnswer":"","noAnswerTimeoutSec":0},)"
            R"("intercom":{"enabled":false,"muteMic":false},"notifications":{"incoming":false,"missed":false},)"
            R"("recording":{"mode":"","beep":false,"beepIntervalSec":0,"retentionDays":0}},)"
            R"("tessiv":{"markReadOnOpen":false,"enterSends":false},"sip":{},)"
            R"("media":{"dsp":{"echoCancel":false,"denoise":false,"agc":false},"volumes":{"mic":0,"voice":0,"ring":0}},)"
            R"("diagnostics":{"sipTraceRedact":false},"mcp":{"requireToken":false,"confirmOutbound":false},)"
            R"("platform":{},"lgpd":{"redactTracePII":false}})");

  // A full record is the file's content without indentation or final newline.
  auto full = EncodeBlock(testutil::Full());
  ASSERT_TRUE(full.has_value());
  // ordered_json keeps the key order of the file; the plain json type would sort the keys and the
  // texts would differ.
  EXPECT_EQ(*full, nlohmann::ordered_json::parse(testutil::TestData("full.json")).dump());
}

TEST(Block, RoundTrip) {
  const Settings full = testutil::Full();
  auto block = EncodeBlock(full);
  ASSERT_TRUE(block.has_value());
  // A failed decode gives an empty record here, which differs from the full one and so fails the
  // comparison.
  EXPECT_EQ(DecodeBlock(*block).value_or(Settings{}), full);

  // A refused value comes back as its fallback.
  Settings odd = full;
  odd.UI.Theme = "solarized";
  odd.Tessiv.PageSize = 40;
  odd.Media.Codecs = {"g729", "amr"};
  // If encoding failed, the block would be "", which DecodeBlock refuses, so the next assertion
  // catches that as well.
  auto back = DecodeBlock(EncodeBlock(odd).value_or(""));
  ASSERT_TRUE(back.has_value());
  Settings want = full;
  // Each refused value is replaced on its own: 40 becomes 30 and the unknown theme becomes "dark",
  // while of the two codecs only "amr" is dropped.
  want.Tessiv.PageSize = 30;
  want.Media.Codecs = {"g729"};
  // The two older codec fields are derived from the list: its first entry, and whether that one is
  // wideband. They change here although the test did not touch them.
  want.Media.Codec = "g729";
  want.Media.Wideband = false;
  want.UI.Theme = "dark";
  EXPECT_EQ(*back, want);
}

TEST(Block, ReadsLikeTheSettingsFile) {
  struct Case {
    const char* name;
    const char* block;
    std::function<void(Settings&)> want;  // applied to the absent-key values
  };
  // Zero and negative versions pass because only a version above the current one is refused.
  const Case cases[] = {
      {"no version", R"({"ui":{"theme":"light"}})", [](Settings& s) { s.UI.Theme = "light"; }},
      {"version 0", R"({"version":0})", [](Settings&) {}},
      {"negative version", R"({"version":-3})", [](Settings&) {}},
      {"version 1 with keys in any case", R"({"Version":1,"SIP":{"User":"ann"}})", [](Settings& s) { s.Sip.User = "ann"; }},
      {"only the old codec keys", R"({"media":{"codec":"g722","wideband":true}})",
       [](Settings& s) {
         // The single old codec goes to the head of the list and the other codecs follow it, so
         // they stay available.
         s.Media.Codecs = {"g722", "pcmu", "pcma", "opus"};
         s.Media.Codec = "g722";
         s.Media.Wideband = true;
       }},
      {"white space around", " \n{}\n ", [](Settings&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the values that absent keys give, so each row states only what its block
    // changes.
    Settings want = Absent();
    c.want(want);
    auto got = DecodeBlock(c.block);
    // The streamed message is evaluated only when the assertion fails, which is when there is an
    // error to read.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
}

TEST(Block, Refusals) {
  struct Case {
    const char* name;
    std::string block;
    const char* err;  // the whole message, or its start where the reader's own text follows
    // Whether the error must match ErrNewerBlock, which lets a caller tell a newer block from a
    // malformed one.
    bool newer;
  };
  // The order of the checks matters: version 2 with an unknown key reports the key and is not
  // marked as newer.
  const Case cases[] = {
      {"unknown top-level key", R"({"version":1,"extra":1})", R"(settings: block: unknown key "extra")", false},
      {"unknown section member", R"({"ui":{"fancy":true}})", R"(settings: block: unknown key "ui.fancy")", false},
      {"unknown member of an inner object", R"({"media":{"dsp":{"eq":true}}})",
       R"(settings: block: unknown key "media.dsp.eq")", false},
      {"unknown key before a newer version", R"({"version":2,"extra":1})", R"(settings: block: unknown key "extra")",
       false},
      {"wrong type", R"({"ui":{"theme":1}})", R"(settings: block: "ui.theme": want a text, got a number)", false},
      {"syntax error", R"({"ui":)", "settings: block: ", false},
      {"empty", "", "settings: block: ", false},
      {"a second value", "{} {}", "settings: block: trailing data", false},
      {"garbage after the value", R"({"ui":{}}x)", "settings: block: trailing data", false},
      {"newer version", R"({"version":2})",
       "settings: block written by a newer schema: version 2, this build reads 1", true},
      {"much newer version", R"({"version":99,"ui":{}})",
       "settings: block written by a newer schema: version 99, this build reads 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeBlock(c.block);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), StartsWith(c.err));
    // Checked for each row, so an ordinary refusal must not match ErrNewerBlock either.
    EXPECT_EQ(base::Is(got.error(), ErrNewerBlock), c.newer);
  }
}

// A profile file that changes every setting: those that could divert,
// record or expose calls and messages, weaken their encryption or privacy,
// or open the phone or its agent endpoint to others keep this machine's
// values and are named; the rest follow the file.
TEST(ProfileRule, KeepsEveryRiskySettingAndNamesIt) {
  const Settings local = shared::port::DefaultSettings();
  Settings file = testutil::Full();
  // Makes the forwarding target differ from the local one, as a setting is named as kept only
  // where the two sides differ.
  file.Vorsa.FwdAlways = "+15550100";
  const shared::port::SettingsMerge m = ProfileRule().Merge(local, file);

  // ElementsAre requires exactly these names in this order, so a risky setting that goes missing
  // or an extra one that is kept fails the test.
  EXPECT_THAT(m.Kept, testing::ElementsAre(
                          "devices.ringtonePath", "vorsa.autoAnswer", "vorsa.autoAnswerAfterSec", "vorsa.blocked",
                          "vorsa.forward.always", "vorsa.forward.busy", "vorsa.forward.noAnswer",
                          "vorsa.forward.noAnswerTimeoutSec", "vorsa.intercom.enabled", "vorsa.intercom.trustedDomains",
                          "vorsa.intercom.muteMic", "vorsa.recording.mode", "vorsa.recording.beep",
                          "vorsa.recording.beepIntervalSec", "vorsa.recording.retentionDays",
                          "vorsa.historyRetentionDays", "vorsa.echoTestNumber", "sip.tlsCaFile", "sip.tlsClientCert",
                          "sip.tlsClientKey", "sip.listenPort", "media.srtp", "diagnostics.sipTraceEnabled",
                          "diagnostics.sipTraceRedact", "diagnostics.mediaDebug", "mcp.enabled", "mcp.port",
                          "mcp.requireToken", "mcp.tls", "mcp.tlsCert", "mcp.tlsKey", "mcp.tlsHost",
                          "mcp.confirmOutbound", "mcp.allowedTargets", "mcp.rateLimitPerMin", "mcp.restApi",
                          "lgpd.redactTracePII"));
  const Settings& r = m.Result;
  EXPECT_EQ(r.Devices.RingtonePath, local.Devices.RingtonePath);
  // The whole section stays local, yet only the TLS files and the port are named above; the
  // account fields are not part of a profile and are passed over silently.
  EXPECT_EQ(r.Sip, local.Sip);
  EXPECT_EQ(r.Media.Srtp, local.Media.Srtp);
  EXPECT_EQ(r.Diagnostics, local.Diagnostics);
  EXPECT_EQ(r.MCP, local.MCP);
  EXPECT_EQ(r.Lgpd, local.Lgpd);
  // Starting from the local values and copying just five fields makes the comparison cover the
  // rest of the section, including any field that should have stayed local.
  shared::port::VorsaPrefs vorsa = local.Vorsa;  // of the call settings, these follow the file
  vorsa.DndMode = file.Vorsa.DndMode;
  vorsa.MaxLines = file.Vorsa.MaxLines;
  vorsa.MaxInbound = file.Vorsa.MaxInbound;
  vorsa.NotifyIncoming = file.Vorsa.NotifyIncoming;
  vorsa.NotifyMissed = file.Vorsa.NotifyMissed;
  EXPECT_EQ(r.Vorsa, vorsa);

  // What follows the file, the derived codec fields silently with "codecs";
  // what never leaves a machine is not taken either, and not named.
  EXPECT_EQ(r.UI.Theme, "light");
  EXPECT_EQ(r.Tessiv, file.Tessiv);
  EXPECT_EQ(r.Media.Codecs, file.Media.Codecs);
  EXPECT_EQ(r.Media.Codec, "opus");
  EXPECT_TRUE(r.Media.Wideband);
  EXPECT_EQ(r.Devices.CaptureID, "mic-1");
  EXPECT_FALSE(r.UI.SetupDone);
  EXPECT_EQ(r.Platform.Domain, "");
  EXPECT_THAT(m.Changed, testing::Contains("media.codecs"));
  // Contains compares whole elements, so "media.codecs" does not count as "media.codec".
  EXPECT_THAT(m.Changed, testing::Not(testing::Contains("media.codec")));
  EXPECT_THAT(m.Changed, testing::Not(testing::Contains("ui.setupDone")));

  // Nothing differs: nothing changes and nothing is named.
  const auto same = ProfileRule().Merge(file, file);
  EXPECT_EQ(same.Result, file);
  EXPECT_TRUE(same.Changed.empty());
  EXPECT_TRUE(same.Kept.empty());
}

// A profile leaves out the legacy single account, the recording consent,
// the platform domain and the set-up flag; the rest travels.
TEST(ProfileRule, PortableDropsWhatNeverLeavesTheMachine) {
  const Settings full = testutil::Full();
  const Settings p = ProfileRule().Portable(full);
  // A fresh record with four fields copied in: the remaining sip members, which hold the legacy
  // account, must come back at their defaults.
  shared::port::SipConfig sip;
  sip.TlsCaFile = full.Sip.TlsCaFile;
  sip.TlsClientCert = full.Sip.TlsClientCert;
  sip.TlsClientKey = full.Sip.TlsClientKey;
  sip.ListenPort = full.Sip.ListenPort;
  // Built from the full record, so a field that Portable dropped by mistake would also show up as
  // a difference.
  Settings want = full;
  want.Sip = sip;
  want.Vorsa.RecordConsentAck = false;
  want.Platform.Domain.clear();
  want.UI.SetupDone = false;
  EXPECT_EQ(p, want);
}

}  // namespace
}  // namespace tovu::settings
