/*
 * Builds the settings record that stands for a missing file, setting just the fields whose default
 * differs from empty, zero or off.
 */
#include "application/shared/port/port.hpp"

namespace tovu::shared::port {

Settings DefaultSettings() {
  // Fields not named below keep their struct initialisers, such as MaxInbound at 0, which means no
  // separate limit.
  Settings s;
  s.UI.Theme = "dark";
  s.UI.CloseToTray = true;
  s.UI.Availability = "ok";
  s.UI.Language = "auto";

  s.Vorsa.DndMode = "off";
  s.Vorsa.MaxLines = 4;
  s.Vorsa.NotifyIncoming = true;
  s.Vorsa.NotifyMissed = true;
  s.Vorsa.RecordMode = "manual";
  s.Vorsa.RecordBeep = true;
  s.Vorsa.HistoryRetentionDays = 90;

  s.Tessiv.DefaultScope = "public";
  s.Tessiv.Sort = "recent";
  s.Tessiv.MarkReadOnOpen = true;
  s.Tessiv.EnterSends = true;
  s.Tessiv.PageSize = 30;

  // List order is the order of preference, so Codec repeats the first entry.
  s.Media.Codecs = {"pcmu", "pcma"};
  s.Media.Codec = "pcmu";
  s.Media.EchoCancel = true;
  s.Media.Denoise = true;
  s.Media.AGC = true;
  s.Media.MicVolume = 100;
  s.Media.VoiceVolume = 100;
  s.Media.RingVolume = 100;

  s.Diagnostics.SipTraceRedact = true;

  s.MCP.RequireToken = true;
  s.MCP.ConfirmOutbound = true;

  s.Lgpd.RedactTracePII = true;
  return s;
}

}  // namespace tovu::shared::port
