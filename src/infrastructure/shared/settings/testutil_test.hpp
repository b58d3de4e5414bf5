// Shared by the settings tests: a private folder, whole-file access, the
// record printed readably, and the records the fixtures expect.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "infrastructure/shared/settings/settings.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::shared::port {
// gtest prints a record that differs as its block plus the two derived fields.
inline void PrintTo(const Settings& s, std::ostream* os) {
  *os << settings::EncodeBlock(s).value_or("?") << " Codec=" << s.Media.Codec << " Wideband=" << s.Media.Wideband;
}
}  // namespace tovu::shared::port

namespace tovu::settings::testutil {

using shared::port::Settings;

struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("settings-test") {}
};
inline std::string Slurp(const std::filesystem::path& p) { return testsupport::ReadFile(p); }
inline void Spit(const std::filesystem::path& p, const std::string& data) { testsupport::WriteFile(p, data); }

inline std::string TestData(const char* name) { return Slurp(std::filesystem::path(TOVU_SETTINGS_TESTDATA) / name); }

// What a file holding only {} reads as: the absent-key column of the tables,
// which differs from the defaults of a missing file in two fields.
inline Settings Absent() {
  Settings s = shared::port::DefaultSettings();
  s.UI.CloseToTray = false;
  s.Vorsa.HistoryRetentionDays = 0;
  return s;
}

// testdata/full.json: every member set, mostly away from its default.
inline Settings Full() {
  Settings s;
  s.Devices = {"mic-1", "spk-1", "ring-1", "/home/u/ring.wav", true};
  s.UI = {"light", false, "busy", "pt-BR", true, true};
  auto& v = s.Vorsa;
  v.DndMode = "reject486";
  v.MaxLines = 6;
  v.MaxInbound = 2;
  v.AutoAnswer = true;
  v.AutoAnswerAfterSec = 3;
  v.Blocked = {"sip:spam@example.com", "+5511999"};
  v.FwdBusy = "sip:vm@example.com";
  v.FwdNoAnswer = "1000";
  v.FwdNoAnswerSec = 20;
  v.Intercom = true;
  v.IntercomDomains = {"example.com"};
  v.IntercomMuteMic = true;
  v.NotifyIncoming = false;
  v.NotifyMissed = true;
  v.RecordMode = "always";
  v.RecordBeep = false;
  v.RecordBeepIntervalSec = 15;
  v.RecordRetentionDays = 30;
  v.RecordConsentAck = true;
  v.HistoryRetentionDays = 365;
  v.EchoTestNumber = "*43";
  s.Tessiv = {"private", "unread", false, false, 100, {"👍", "Olá \"amigo\""}};
  s.Sip = {"alice",       "sip.example.com", "alice-auth", "proxy.example.com", "stun.example.com",
           "tls",         "/etc/ca.pem",     "/etc/c.pem", "/etc/k.pem",        600,
           25,            "*97",             5070};
  auto& m = s.Media;
  m.RtpPortMin = 40000;
  m.RtpPortMax = 40198;
  m.Codecs = {"opus", "g722", "pcma"};
  m.Codec = "opus";
  m.Wideband = true;
  m.Srtp = "sdes-required";
  m.DtmfMode = "info";
  m.EchoCancel = false;
  m.Denoise = true;
  m.AGC = false;
  m.MicVolume = 80;
  m.VoiceVolume = 120;
  m.RingVolume = -5;
  s.Diagnostics = {true, false, true};
  s.MCP = {true, 8765, false, true, "/etc/mcp.crt", "/etc/mcp.key", "localhost", false, {"1000"}, 60, true};
  s.Platform.Domain = "example.com";
  s.Lgpd.RedactTracePII = false;
  return s;
}

}  // namespace tovu::settings::testutil
