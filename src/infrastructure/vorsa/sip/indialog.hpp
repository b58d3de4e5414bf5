// Readers and writers of the values carried by in-dialog requests: session
// timers, DTMF keys in INFO bodies, connected-line identity, transfer
// targets and their progress, and where a NOTIFY belongs. All pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/sip/message.hpp"

namespace tovu::vorsa::sip {

struct SessionExpires {
  int interval = 0;       // seconds, above 0
  std::string refresher;  // lower-cased: "uac", "uas", or empty
};

// Session-Expires (or its compact form "x"); nullopt when absent or when its
// interval is not a decimal number above 0.
std::optional<SessionExpires> ParseSessionExpires(const platform::sip::Message& m);
// Min-SE as a number; 0 when absent or unreadable.
int ParseMinSE(const platform::sip::Message& m);
// Seconds between refreshes: half the interval, never below 45 s.
int RefreshEvery(int interval);
// Whether this side refreshes, given the negotiated refresher and whether
// this side sent the dialog's initial INVITE.
bool WeRefresh(std::string_view refresher, bool we_sent_invite);

// A DTMF key ("0"-"9", "*", "#", "A"-"D") from its text or its event code.
std::optional<char32_t> DtmfRune(std::string_view text);
// The key an INFO body carries, by its lower-cased content type.
std::optional<char32_t> ParseInfoDtmf(std::string_view content_type, std::string_view body);

struct ConnectedLine {
  std::string display;
  std::string uri;
};
// The identity in P-Asserted-Identity, else Remote-Party-ID; only the first
// of those present is read.
std::optional<ConnectedLine> ParseConnectedLine(const platform::sip::Message& m);

struct ReferToValue {
  std::string target;    // empty: no usable target
  std::string replaces;  // unescaped
};
ReferToValue ParseReferTo(std::string_view value);
// The status code of a message/sipfrag body's status line (100..699).
std::optional<int> ParseSipfrag(std::string_view body);

// URL query component escaping ("+" for a blank).
std::string QueryEscape(std::string_view s);
// nullopt on a malformed "%XX".
std::optional<std::string> QueryUnescape(std::string_view s);

// In-dialog requests with the headers and bodies this side adds; the
// dialog fills in the rest.
platform::sip::Request BuildRefer(std::string_view target, std::string_view own_address);
// A "refer" progress NOTIFY with the sipfrag of `code`.
platform::sip::Request BuildReferNotify(int code);
// An INFO with one key as application/dtmf-relay; 250 ms for 0 or less.
platform::sip::Request BuildInfoDtmf(char32_t key, int duration_ms);

// Where an inbound NOTIFY goes, by its Event header.
enum class NotifyRoute { Refer, MessageSummary, Presence, Dialog, Uc, BadEvent };
NotifyRoute RouteNotify(std::optional<std::string_view> event);

}  // namespace tovu::vorsa::sip
