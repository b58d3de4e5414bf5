/*
 * Checks both planners with tables of inputs and expected plans, one row per case. The SRTP rows
 * name a transport and pass it through SignalsOverTLS, so its exact match is tested along with the
 * mode.
 */
#include "main/mediaplan.hpp"

#include <gtest/gtest.h>

namespace tovu::main {
namespace {

TEST(MediaPlan, CodecListAndWidebandPath) {
  using Names = std::vector<std::string>;
  // An unset variable differs from an empty one: unset leaves wideband to the codecs, while ""
  // turns it on, as do "false" and "no". Only "0" counts as off, and even then g722 turns wideband
  // on.
  const std::optional<std::string> unset;
  struct Case {
    Names configured;
    std::optional<std::string> media48k;
    Names names;
    bool wideband;
  } cases[] = {
      {{}, unset, {"pcmu", "pcma"}, false},
      {{"g722", "pcmu"}, unset, {"g722", "pcmu"}, true},
      {{"opus"}, unset, {"opus"}, true},
      {{"pcma", "pcma", "bogus"}, unset, {"pcma", "pcma"}, false},
      // Names are compared exactly: nothing known falls back to G.711.
      {{"PCMU"}, unset, {"pcmu", "pcma"}, false},
      {{"speex", "g729"}, unset, {"pcmu", "pcma"}, false},
      {{"pcmu"}, "0", {"pcmu"}, false},
      {{"pcmu"}, "", {"pcmu"}, true},
      {{"pcmu"}, "1", {"pcmu"}, true},
      {{"pcmu"}, "false", {"pcmu"}, true},
      {{"pcmu"}, "no", {"pcmu"}, true},
      {{"g722"}, "0", {"g722"}, true},
  };
  for (const auto& c : cases) {
    const CodecPlan got = PlanCodecs(c.configured, c.media48k);
    // Names the row in a failure message, since the cases share one loop.
    const std::string what = ::testing::PrintToString(c.configured) + " 48k=" + c.media48k.value_or("<unset>");
    EXPECT_EQ(got.Names, c.names) << what;
    EXPECT_EQ(got.Wideband, c.wideband) << what;
  }
}

TEST(MediaPlan, SrtpOverTheSignalling) {
  struct Case {
    std::string configured;
    std::string transport;
    // A nullopt mode means the setting did not parse, which is different from the "disabled" that
    // an empty setting gives.
    std::optional<std::string> mode;
    bool elevated;
  } cases[] = {
      {"sdes-optional", "tls", "sdes-required", true},
      {"sdes-optional", "udp", "sdes-optional", false},
      // Only the exact lower-case name counts as TLS.
      {"sdes-optional", "TLS", "sdes-optional", false},
      {"sdes-required", "tls", "sdes-required", false},
      {"", "tls", "disabled", false},
      {"dtls-required", "tls", "dtls-required", false},
      // A typo leaves the engine's own default rather than turning SRTP off.
      {"SDES-OPTIONAL", "tls", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const SrtpPlan got = PlanSrtp(c.configured, SignalsOverTLS(c.transport));
    EXPECT_EQ(got.Mode, c.mode) << c.configured << " over " << c.transport;
    EXPECT_EQ(got.Elevated, c.elevated) << c.configured << " over " << c.transport;
  }
}

}  // namespace
}  // namespace tovu::main
