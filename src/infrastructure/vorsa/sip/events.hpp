// Readers of the bodies peers send in NOTIFYs: message-waiting summaries,
// "qiv-uc" envelopes, PIDF presence documents and dialog-info documents.
// Every body is untrusted; the readers never throw and give nullopt for a
// body they cannot read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "application/vorsa/port/port.hpp"
#include "domain/vorsa/presence/presence.hpp"

namespace tovu::vorsa::sip {

// XML documents above this size are not read at all.
inline constexpr std::size_t kMaxXmlBytes = 64 * 1024;
// "qiv-uc" bodies above this size, or nested deeper, are read as plain text.
inline constexpr std::size_t kMaxUcBytes = 16 * 1024;
inline constexpr int kMaxUcDepth = 4;

struct VoiceCounts {
  int New = 0;
  int Old = 0;
  int UrgentNew = 0;
  int UrgentOld = 0;
  friend bool operator==(const VoiceCounts&, const VoiceCounts&) = default;
};
// "new/old (urgent-new/urgent-old)", the part in brackets optional.
std::optional<VoiceCounts> ParseVoiceCounts(std::string_view value);
// A simple-message-summary body; readable only with a Messages-Waiting line.
// The AccountID of the result is empty.
std::optional<port::MwiSummary> ParseMessageSummary(std::string_view body);

// A "qiv-uc" body: the JSON envelope, or else plain text of type "generic".
// Actions whose target is blank or not an http(s), sip(s) or tel URI are
// dropped. The AccountID of the result is empty.
port::UcEvent DecodeUcEnvelope(std::string_view body);

struct PidfState {
  domain::presence::Basic Basic = domain::presence::Basic::Unknown;
  domain::presence::Activity Activity = domain::presence::Activity::None;
  friend bool operator==(const PidfState&, const PidfState&) = default;
};
// A PIDF document (with RPID activities): any open tuple wins; the first
// known activity, else the note, gives the activity. nullopt when the
// document is not well-formed, carries a DOCTYPE, is too large, or says
// nothing this client reads.
std::optional<PidfState> ParsePIDF(std::string_view body);
// The activity a free-text note stands for ("ringing", "on hold", ...).
domain::presence::Activity NoteActivity(std::string_view note);
// A dialog-info document: Confirmed over Early over Idle; nullopt when it
// is not a dialog-info document or not readable as for ParsePIDF.
std::optional<domain::presence::Call> ParseDialogInfo(std::string_view body);

// Text escaped for XML, line breaks and both quotes included; what is not
// an XML character (or not valid UTF-8) becomes U+FFFD.
std::string XmlEscape(std::string_view text);
// The document that publishes the user's own presence.
std::string BuildPIDF(std::string_view entity, bool open, domain::presence::Activity activity, std::string_view note);

}  // namespace tovu::vorsa::sip
