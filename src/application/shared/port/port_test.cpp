/*
 * Pins the values of DefaultSettings section by section. Most sections are compared whole with an
 * expected record, so a default that changes in a field not named here fails the test as well.
 */
#include "application/shared/port/port.hpp"

#include <gtest/gtest.h>

namespace tovu::shared::port {
namespace {

TEST(DefaultSettings, ValuesOfAMissingFile) {
  const Settings s = DefaultSettings();

  EXPECT_EQ(s.Devices, DeviceSelection{});
  // Values go by position, so a field inserted into UIPrefs shifts them.
  EXPECT_EQ(s.UI, (UIPrefs{"dark", true, "ok", "auto", false, false}));

  // Starts from an empty record and sets only the non-zero defaults.
  VorsaPrefs v;
  v.DndMode = "off";
  v.MaxLines = 4;
  v.NotifyIncoming = true;
  v.NotifyMissed = true;
  v.RecordMode = "manual";
  v.RecordBeep = true;
  v.HistoryRetentionDays = 90;
  EXPECT_EQ(s.Vorsa, v);

  EXPECT_EQ(s.Tessiv, (TessivPrefs{"public", "recent", true, true, 30, {}}));
  EXPECT_EQ(s.Sip, SipConfig{});

  MediaConfig m;
  m.Codecs = {"pcmu", "pcma"};
  m.Codec = "pcmu";
  m.EchoCancel = m.Denoise = m.AGC = true;
  m.MicVolume = m.VoiceVolume = m.RingVolume = 100;
  EXPECT_EQ(s.Media, m);

  EXPECT_EQ(s.Diagnostics, (DiagnosticsConfig{false, true, false}));

  MCPConfig mcp;
  mcp.RequireToken = true;
  mcp.ConfirmOutbound = true;
  EXPECT_EQ(s.MCP, mcp);

  EXPECT_EQ(s.Platform, PlatformConfig{});
  EXPECT_TRUE(s.Lgpd.RedactTracePII);
}

}  // namespace
}  // namespace tovu::shared::port
