// Settings, devices and diagnostics: the area is not wired to the bridge yet, so every one of its
// page operations answers its fixed "unavailable" failure.
#include "infrastructure/presentation/uibridge/core.hpp"

namespace tovu::uibridge {

void addSettingsOps(std::vector<Op>& ops) {
  ops.push_back(Unavailable("ListAudioDevices", "DEVICES_UNAVAILABLE", "error.devices.listUnavailable", "device listing unavailable"));
  ops.push_back(Unavailable("SetAudioDevices", "DEVICES_UNAVAILABLE", "error.devices.selectUnavailable", "device selection unavailable"));
  ops.push_back(Unavailable("PickAudioFile", "DIALOG_UNAVAILABLE", "error.dialog.unavailable", "file dialog unavailable"));
  ops.push_back(Unavailable("SaveMediaConfig", "media_cfg"));
  ops.push_back(Unavailable("SetVolumes", "volumes"));
  ops.push_back(Unavailable("SetRecordingConsent", "rec_consent"));
  ops.push_back(Unavailable("SetSipTrace", "sip_trace"));
  ops.push_back(Unavailable("SetTracePIIRedaction", "lgpd_trace_pii"));
  ops.push_back(Unavailable("SetMediaDebug", "media_debug"));
  ops.push_back(Unavailable("ExportSipTrace", "sip_trace"));
  ops.push_back(Unavailable("ExportCrashReport", "crash_report"));
  ops.push_back(Unavailable("OpenLogsFolder", "logs_dir"));
  ops.push_back(Unavailable("OpenRecordingsFolder", "rec_dir"));
  ops.push_back(Unavailable("SetNotifyIncoming", "notify"));
  ops.push_back(Unavailable("SetNotifyMissed", "notify"));
  ops.push_back(Unavailable("SetLineLimits", "line_limits"));
  ops.push_back(Unavailable("ClearLocalData", "CLEAR_UNAVAILABLE", "error.clear.unavailable", "clearing data unavailable in this build"));
  ops.push_back(Unavailable("Reconnect", "RECONNECT_UNAVAILABLE", "error.reconnect.unavailable", "reconnect unavailable"));
  ops.push_back(Unavailable("ClearMissedBadge", "missed_badge"));
  ops.push_back(Unavailable("StartMicTest", "MIC_TEST_UNAVAILABLE", "error.devices.micTestUnavailable", "microphone test unavailable"));
  ops.push_back(Unavailable("StopMicTest", "MIC_TEST_UNAVAILABLE", "error.devices.micTestUnavailable", "microphone test unavailable"));
  ops.push_back(Unavailable("MicLevel", "MIC_TEST_UNAVAILABLE", "error.devices.micTestUnavailable", "microphone test unavailable"));
  ops.push_back(Unavailable("TestVoice", "TONE_UNAVAILABLE", "error.devices.speakerTestUnavailable", "speaker test unavailable"));
  ops.push_back(Unavailable("TestRing", "RING_UNAVAILABLE", "error.devices.ringUnavailable", "ringtone unavailable"));
}

}  // namespace tovu::uibridge
