/*
 * Turns the header values and bodies of in-dialog SIP requests into plain values, and holds the
 * URL query escaping that goes with them. The readers keep no state, so they may be called in any
 * order. Input that cannot be used comes back as nullopt, 0, an empty target or BadEvent,
 * depending on the reader. They lean on shared helpers: Decimal for numbers, EqualFold for names
 * in any case, DtmfRune behind ParseInfoDtmf and QueryUnescape behind ParseReferTo.
 */
#include <algorithm>
#include <charconv>

#include "base/text.hpp"
#include "infrastructure/vorsa/sip/indialog.hpp"

namespace tovu::vorsa::sip {
namespace {

// The whole string must be the number: "18x" stops at the x and gives nullopt, as do blanks, a
// plus sign and a value too large for int. A minus sign does parse.
std::optional<int> Decimal(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool EqualFold(std::string_view a, std::string_view b) { return base::ToLowerAscii(a) == base::ToLowerAscii(b); }

}  // namespace

std::optional<SessionExpires> ParseSessionExpires(const platform::sip::Message& m) {
  auto h = m.headers.Get("Session-Expires");
  if (!h) return std::nullopt;
  std::string_view v = *h;
  SessionExpires out;
  bool first = true;
  while (true) {
    auto semi = v.find(';');
    std::string_view part = v.substr(0, semi);
    if (first) {
      auto n = Decimal(base::TrimSpace(part));
      if (!n || *n <= 0) return std::nullopt;
      out.interval = *n;
      first = false;
    } else {
      std::string p = base::ToLowerAscii(base::TrimSpace(part));
      // 10 is the length of "refresher=". A later refresher overwrites an earlier one; other
      // parameters are passed over.
      if (p.starts_with("refresher=")) out.refresher = p.substr(10);
    }
    if (semi == std::string_view::npos) break;
    v.remove_prefix(semi + 1);
  }
  return out;
}

int ParseMinSE(const platform::sip::Message& m) {
  auto h = m.headers.Get("Min-SE");
  if (!h) return 0;
  std::string_view v = *h;
  v = v.substr(0, v.find(';'));
  return Decimal(base::TrimSpace(v)).value_or(0);
}

// 1800 gives 900, while 60 would give 30 and is raised to 45.
int RefreshEvery(int interval) { return std::max(interval / 2, 45); }

// "uas" names the side that received the INVITE; "uac", an empty value and an unknown word all
// leave the refresh to the sender.
bool WeRefresh(std::string_view refresher, bool we_sent_invite) {
  return refresher == "uas" ? !we_sent_invite : we_sent_invite;
}

std::optional<char32_t> DtmfRune(std::string_view text) {
  if (text.size() == 1) {
    char c = text[0];
    if ((c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D')) return c;
    if (c >= 'a' && c <= 'd') return c - 'a' + 'A';
    return std::nullopt;
  }
  static constexpr std::string_view kEvents[] = {"10", "11", "12", "13", "14", "15"};
  static constexpr char kKeys[] = {'*', '#', 'A', 'B', 'C', 'D'};
  // The two arrays are matched by index and must keep the same order: "12" sits at index 2 and
  // gives A.
  for (std::size_t i = 0; i < std::size(kEvents); ++i) {
    if (text == kEvents[i]) return kKeys[i];
  }
  return std::nullopt;
}

std::optional<char32_t> ParseInfoDtmf(std::string_view content_type, std::string_view body) {
  // Tested before the shorter "application/dtmf", which is a prefix of this type and would
  // otherwise take the relay bodies too.
  if (content_type.starts_with("application/dtmf-relay")) {
    while (!body.empty()) {
      auto end = body.find_first_of("\r\n");
      std::string_view line = body.substr(0, end);
      // A CRLF is cut at the CR, so the LF yields an empty line next, which the missing '=' skips.
      body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
      auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      if (EqualFold(base::TrimSpace(line.substr(0, eq)), "Signal")) {
        // The first Signal line decides, even when its value is no key: "Signal=16" gives nullopt
        // without looking further.
        return DtmfRune(base::TrimSpace(line.substr(eq + 1)));
      }
    }
    return std::nullopt;
  }
  if (content_type.starts_with("application/dtmf")) return DtmfRune(base::TrimSpace(body));
  return std::nullopt;
}

std::optional<ConnectedLine> ParseConnectedLine(const platform::sip::Message& m) {
  auto h = m.headers.Get("P-Asserted-Identity");
  if (!h) h = m.headers.Get("Remote-Party-ID");
  if (!h) return std::nullopt;
  std::string_view v = base::TrimSpace(*h);
  if (v.empty()) return std::nullopt;
  ConnectedLine out;
  if (auto q1 = v.find('"'); q1 != std::string_view::npos) {
    if (auto q2 = v.find('"', q1 + 1); q2 != std::string_view::npos) out.display = v.substr(q1 + 1, q2 - q1 - 1);
  }
  if (auto lt = v.find('<'); lt != std::string_view::npos) {
    auto gt = v.find('>', lt + 1);
    // An opened but unclosed bracket voids the whole value, even if a display name was read.
    if (gt == std::string_view::npos) return std::nullopt;
    out.uri = base::TrimSpace(v.substr(lt + 1, gt - lt - 1));
  } else {
    // Without brackets the URI ends at the first parameter or list comma:
    // "sip:201@pbx;party=calling" gives "sip:201@pbx".
    out.uri = base::TrimSpace(v.substr(0, v.find_first_of(";,")));
  }
  if (out.uri.empty()) return std::nullopt;
  return out;
}

ReferToValue ParseReferTo(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (auto lt = v.find('<'); lt != std::string_view::npos) {
    if (auto gt = v.find('>', lt + 1); gt != std::string_view::npos) v = v.substr(lt + 1, gt - lt - 1);
  }
  ReferToValue out;
  auto q = v.find('?');
  out.target = v.substr(0, q);
  if (q == std::string_view::npos) return out;
  std::string_view query = v.substr(q + 1);
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && EqualFold(piece.substr(0, eq), "Replaces")) {
      std::string_view raw = piece.substr(eq + 1);
      auto plain = QueryUnescape(raw);
      // A malformed escape keeps the text as received rather than losing the value. With several
      // Replaces pieces the last one wins.
      out.replaces = plain ? *plain : std::string(raw);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<int> ParseSipfrag(std::string_view body) {
  // Trimming first lets a body that starts with a line break still show its status line.
  std::string_view line = base::TrimSpace(body);
  line = line.substr(0, line.find_first_of("\r\n"));
  constexpr std::string_view kVersion = "SIP/2.0";
  if (!line.starts_with(kVersion)) return std::nullopt;
  line.remove_prefix(kVersion.size());
  std::size_t blanks = 0;
  while (blanks < line.size() && (line[blanks] == ' ' || line[blanks] == '\t')) ++blanks;
  // At least one blank must follow the version, so "SIP/2.0200 OK" is not read as 200.
  if (blanks == 0) return std::nullopt;
  line.remove_prefix(blanks);
  int code = 0;
  auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), code);
  if (ec != std::errc() || code < 100 || code > 699) return std::nullopt;
  return code;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that a byte from 0x80 up gives a table index of 0 to 15 after the shift; 0xFF
  // becomes "%FF".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both hex digits must lie inside the string: in "a%2" the index is 1, and 1 + 2 reaches the
      // size of 3.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]);
      int lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

NotifyRoute RouteNotify(std::optional<std::string_view> event) {
  std::string ev = event ? base::ToLowerAscii(base::TrimSpace(*event)) : std::string();
  // The index is in range: when ev starts with p but differs from it, ev is longer. "dialog;sla"
  // matches, "dialogue" does not.
  auto is_package = [&ev](std::string_view p) { return ev == p || (ev.starts_with(p) && ev[p.size()] == ';'); };
  if (ev.starts_with("refer")) return NotifyRoute::Refer;
  if (ev.starts_with("message-summary")) return NotifyRoute::MessageSummary;
  if (is_package("presence")) return NotifyRoute::Presence;
  if (is_package("dialog")) return NotifyRoute::Dialog;
  if (ev.starts_with("qiv-uc")) return NotifyRoute::Uc;
  return NotifyRoute::BadEvent;
}

}  // namespace tovu::vorsa::sip
