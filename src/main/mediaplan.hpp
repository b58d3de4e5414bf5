// The desktop program's media choices made from the settings and the
// environment before the media engine exists: the codec list with the
// wideband device path, and the SRTP mode over the signalling in use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovu::main {

struct CodecPlan {
  // Names as the codec packages know them: "opus", "pcma", "pcmu", "g722".
  std::vector<std::string> Names;
  bool Wideband = false;  // the device runs at 48 kHz

  friend bool operator==(const CodecPlan&, const CodecPlan&) = default;
};

// Walks `configured` in order (names compared exactly, so "PCMU" is
// unknown): known names are kept, repeats too, and "opus" or "g722" turn
// the wideband path on. Nothing known (or an empty list): pcmu then pcma.
// `media48k` is the QIV_MEDIA_48K variable (nullopt when unset): set and
// not exactly "0" turns the wideband path on whatever the codecs.
CodecPlan PlanCodecs(const std::vector<std::string>& configured, const std::optional<std::string>& media48k);

struct SrtpPlan {
  std::optional<std::string> Mode;  // nullopt: the setting does not parse; the engine keeps its default
  bool Elevated = false;            // sdes-optional raised to sdes-required
};

// The SRTP mode the engine gets: SDES keys travel in the signalling, so
// over TLS an optional mode becomes required.
SrtpPlan PlanSrtp(std::string_view configured, bool signalsOverTLS);

// Only exactly "tls" signals over TLS.
inline bool SignalsOverTLS(std::string_view transport) { return transport == "tls"; }

}  // namespace tovu::main
