// The header store's inner side: the name table with its ids and what the
// parser and the typed readers need of Headers beyond its public face.
// Internal to the package.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sip/message.hpp"

namespace tovu::platform::sip::detail {

struct NameInfo {
  std::string_view canonical;
  char compact;  // 0 when it has none
  bool list;
};

inline constexpr NameInfo kNames[] = {
    {"Accept", 0, true},
    {"Accept-Contact", 0, true},
    {"Accept-Encoding", 0, true},
    {"Accept-Language", 0, true},
    {"Alert-Info", 0, true},
    {"Allow", 0, true},
    {"Allow-Events", 'u', true},
    {"Authentication-Info", 0, false},
    {"Authorization", 0, false},
    {"Call-ID", 'i', false},
    {"Call-Info", 0, true},
    {"Contact", 'm', true},
    {"Content-Disposition", 0, false},
    {"Content-Encoding", 'e', true},
    {"Content-Language", 0, true},
    {"Content-Length", 'l', false},
    {"Content-Type", 'c', false},
    {"CSeq", 0, false},
    {"Date", 0, false},
    {"Diversion", 0, true},
    {"Error-Info", 0, true},
    {"Event", 'o', false},
    {"Expires", 0, false},
    {"From", 'f', false},
    {"History-Info", 0, true},
    {"Identity", 'y', false},
    {"In-Reply-To", 0, true},
    {"Max-Forwards", 0, false},
    {"MIME-Version", 0, false},
    {"Min-Expires", 0, false},
    {"Min-SE", 0, false},
    {"Organization", 0, false},
    {"P-Asserted-Identity", 0, true},
    {"P-Preferred-Identity", 0, true},
    {"Path", 0, true},
    {"Priority", 0, false},
    {"Privacy", 0, false},
    {"Proxy-Authenticate", 0, false},
    {"Proxy-Authorization", 0, false},
    {"Proxy-Require", 0, true},
    {"RAck", 0, false},
    {"Reason", 0, true},
    {"Record-Route", 0, true},
    {"Refer-Sub", 0, false},
    {"Refer-To", 'r', false},
    {"Referred-By", 'b', false},
    {"Reject-Contact", 0, true},
    {"Remote-Party-ID", 0, true},
    {"Replaces", 0, false},
    {"Reply-To", 0, false},
    {"Request-Disposition", 0, true},
    {"Require", 0, true},
    {"Retry-After", 0, false},
    {"Route", 0, true},
    {"RSeq", 0, false},
    {"Security-Client", 0, true},
    {"Security-Server", 0, true},
    {"Security-Verify", 0, true},
    {"Server", 0, false},
    {"Service-Route", 0, true},
    {"Session-Expires", 'x', false},
    {"SIP-ETag", 0, false},
    {"SIP-If-Match", 0, false},
    {"Subject", 's', false},
    {"Subscription-State", 0, false},
    {"Supported", 'k', true},
    {"Timestamp", 0, false},
    {"To", 't', false},
    {"Unsupported", 0, true},
    {"User-Agent", 0, false},
    {"Via", 'v', true},
    {"Warning", 0, true},
    {"WWW-Authenticate", 0, false},
};

// The id of a canonical name in kNames (index + 1); 0 when absent.
constexpr std::uint8_t IdOf(std::string_view canonical) {
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i].canonical == canonical) return static_cast<std::uint8_t>(i + 1);
  }
  return 0;
}

inline constexpr std::uint8_t kVia = IdOf("Via");
inline constexpr std::uint8_t kFrom = IdOf("From");
inline constexpr std::uint8_t kTo = IdOf("To");
inline constexpr std::uint8_t kCallId = IdOf("Call-ID");
inline constexpr std::uint8_t kCSeq = IdOf("CSeq");
inline constexpr std::uint8_t kContact = IdOf("Contact");
inline constexpr std::uint8_t kContentLength = IdOf("Content-Length");
inline constexpr std::uint8_t kMaxForwards = IdOf("Max-Forwards");
static_assert(kVia != 0 && kFrom != 0 && kTo != 0 && kCallId != 0 && kCSeq != 0 && kContact != 0 &&
              kContentLength != 0 && kMaxForwards != 0);

// Refresh and RefreshKept: every kept value, not those of one header.
inline constexpr std::uint8_t kAllKept = 0xFF;
static_assert(std::size(kNames) < kAllKept);

// The id of any spelling of a known name, long or compact; 0 for others.
std::uint8_t LookupId(std::string_view name);

struct HeaderStore {
  using Slot = Headers::Slot;
  using Span = Headers::Span;
  using State = Headers::State;
  using Kept = Headers::Kept;

  // Takes the raw text a parser reads headers from; AddParsed then stores
  // views into it. Offsets are into this text.
  static void Adopt(Headers& h, std::string text, std::size_t headers);
  // A header line read from the adopted text: its name and trimmed value,
  // free of CR, LF and bare NUL.
  static void AddParsed(Headers& h, std::string_view name, std::size_t value_off, std::size_t value_len);
  static std::string_view Text(const Headers& h) { return h.text_; }
  static std::string_view Value(const Headers& h, const Slot& s) {
    return std::string_view(h.text_).substr(s.value_off, s.value_len);
  }
  static std::string_view Name(const Headers& h, const Slot& s) {
    return s.id != 0 ? kNames[s.id - 1].canonical : std::string_view(h.text_).substr(s.name_off, s.name_len);
  }
  static const std::vector<Slot>& Slots(const Headers& h) { return h.slots_; }
  static const Kept& KeptOf(const Headers& h) { return h.kept_; }
  static Kept& KeptOf(Headers& h) { return h.kept_; }
  static std::string_view View(const Headers& h, Span s) { return std::string_view(h.text_).substr(s.off, s.len); }

  // Reads the kept values of header `id` again (see RefreshKept); every
  // one of them for kAllKept.
  static void Refresh(Headers& h, std::uint8_t id);
  // Keeps a text that is not in the buffer yet (a value a slower parser
  // decoded); the span to store.
  static Span Keep(Headers& h, std::string_view text);
  // The span of a view into the buffer.
  static Span SpanOf(const Headers& h, std::string_view view) {
    return Span{static_cast<std::uint32_t>(view.data() - h.text_.data()), static_cast<std::uint32_t>(view.size())};
  }
};

// Recomputes the kept values that derive from header `id`, or all of them
// for kAllKept; nothing for other headers (defined beside the typed readers).
void RefreshKept(Headers& h, std::uint8_t id);

}  // namespace tovu::platform::sip::detail
