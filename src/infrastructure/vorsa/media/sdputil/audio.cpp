// The plain audio description: writing, rewriting and reading.
#include <charconv>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "infrastructure/vorsa/media/sdputil/sdputil.hpp"
#include "infrastructure/vorsa/media/sdputil/text.hpp"

namespace tovu::sdputil {
namespace {

// Writes audio session descriptions as CRLF-ended text, rewrites existing ones and reads out what
// a peer's description offers. Sections become one complete text; later changes of direction,
// address or version go through that text line by line and share one helper that raises the
// origin's version. Endpoint and codec reading goes through the parser instead and looks at the
// first audio section. No state is kept between calls, so a caller that needs versions to continue
// passes the previous text in.
constexpr std::string_view kCrlf = "\r\n";

// Compares the whole line, so callers trim first: a trailing space would hide the attribute.
bool IsDirectionLine(std::string_view trimmed) {
  return trimmed == "a=sendonly" || trimmed == "a=sendrecv" || trimmed == "a=inactive" ||
         trimmed == "a=recvonly";
}

// The origin line with its session version raised by one and, when address
// is given, its unicast address replaced. Lines of fewer than six fields stay
// as they are; a version that is not a number (or cannot grow) keeps its value.
std::string BumpOrigin(std::string_view line, std::optional<std::string_view> address) {
  auto f = text::Fields(line);
  if (f.size() < 6) return std::string(line);
  std::string version(f[2]);
  std::uint64_t v = 0;
  const auto* end = f[2].data() + f[2].size();
  const auto [ptr, ec] = std::from_chars(f[2].data(), end, v);
  // Reaching the end of the field rejects partly numeric text such as "12x", and the check against
  // the maximum keeps the version from wrapping to 0.
  if (ec == std::errc() && ptr == end && v < std::numeric_limits<std::uint64_t>::max()) {
    version = std::to_string(v + 1);
  }
  std::string out;
  // Fields are joined again with single spaces, so wider gaps in the input line shrink.
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (i > 0) out += ' ';
    if (i == 2) {
      out += version;
    } else if (i == 5 && address) {
      out += *address;
    } else {
      out += f[i];
    }
  }
  return out;
}

// A telephone-event format waiting to be written. The m= line and the rtpmap lines both read it,
// so they agree on the number.
struct Telephony {
  std::uint8_t pt;
  std::uint32_t rate;
};

}  // namespace

// Gives the defaults shared by offers and answers. AnswerSection in negotiate.cpp starts from them
// too, then overrides telephone-event and rtcp-mux from the offer.
MediaSection AudioSection(int port, std::vector<codec::Info> codecs) {
  MediaSection s;
  s.MediaKind = codec::Kind::Audio;
  s.Port = port;
  s.Codecs = std::move(codecs);
  // The first telephone-event number; BuildSDP counts up from it for further clock rates, and 0
  // turns this numbering off.
  s.TelephoneEventPT = 101;
  s.Ptime = 20;
  s.DirAttr = "sendrecv";
  s.RtcpMux = true;
  return s;
}

std::string BuildSDP(std::string_view ip, std::span<const MediaSection> sections) {
  std::string out;
  out += "v=0\r\n";
  // The version starts at 1, so the first rewrite through BumpOrigin yields 2.
  out += fmt::format("o=- 1 1 IN IP4 {}\r\n", ip);
  out += "s=Tovu Phone\r\n";
  out += fmt::format("c=IN IP4 {}\r\n", ip);
  out += "t=0 0\r\n";
  for (const auto& s : sections) {
    // One telephone-event format per distinct audio clock rate, in order of
    // first appearance.
    std::vector<Telephony> events;
    if (s.TelephoneEventPT != 0) {
      for (const auto& c : s.Codecs) {
        // A codec without a clock rate has no rate for telephone-event to match, so it adds none.
        if (c.Kind != codec::Kind::Audio || c.ClockRate == 0) continue;
        bool seen = false;
        for (const auto& e : events) seen = seen || e.rate == c.ClockRate;
        if (!seen) {
          // The offset is the number of events so far. With 101 and the codecs opus/48000,
          // PCMU/8000, PCMA/8000 this gives 101 for 48000 and 102 for 8000; PCMA finds 8000
          // already seen.
          events.push_back({static_cast<std::uint8_t>(s.TelephoneEventPT + events.size()), c.ClockRate});
        }
      }
    }
    // Voice numbers come before telephone-event numbers, because the order in the m= line states
    // preference.
    std::string formats;
    for (const auto& c : s.Codecs) {
      if (!formats.empty()) formats += ' ';
      formats += std::to_string(c.PayloadType);
    }
    for (const auto& e : events) {
      if (!formats.empty()) formats += ' ';
      formats += std::to_string(e.pt);
    }
    const std::string_view profile = s.TransportProfile.empty() ? kProfileAVP : s.TransportProfile;
    out += fmt::format("m={} {} {} {}\r\n", codec::String(s.MediaKind), s.Port, profile, formats);
    for (const auto& c : s.Codecs) {
      out += fmt::format("a=rtpmap:{} {}\r\n", c.PayloadType, c.RtpmapValue());
      if (!c.FMTP.empty()) out += fmt::format("a=fmtp:{} {}\r\n", c.PayloadType, c.FMTP);
    }
    for (const auto& e : events) {
      out += fmt::format("a=rtpmap:{} telephone-event/{}\r\n", e.pt, e.rate);
      out += fmt::format("a=fmtp:{} 0-16\r\n", e.pt);
    }
    if (s.Ptime > 0) out += fmt::format("a=ptime:{}\r\n", s.Ptime);
    if (s.RtcpMux) out += "a=rtcp-mux\r\n";
    for (const auto& x : s.Extra) {
      out += x;
      out += kCrlf;
    }
    // The direction closes the section. With a single section it is the last line of the text,
    // which is where WithDirection looks for it.
    out += fmt::format("a={}\r\n", s.DirAttr.empty() ? std::string_view("sendrecv") : s.DirAttr);
  }
  return out;
}

std::string BuildAudioOffer(std::string_view ip, int port, std::span<const codec::Info> codecs) {
  const MediaSection s = AudioSection(port, {codecs.begin(), codecs.end()});
  return BuildSDP(ip, std::span(&s, 1));
}

// Removes direction lines wherever they stand and writes the new one at the end. The version is
// raised only if the trimmed text really differs, so a caller can repeat the same direction
// without announcing a change.
std::string WithDirection(std::string_view sdp, std::string_view dir) {
  std::string scratch;
  const auto lines = text::SplitLines(sdp, scratch);
  std::vector<std::string_view> before, after;
  for (auto line : lines) {
    const auto t = text::TrimSpace(line);
    if (t.empty()) continue;
    // "before" holds the trimmed input with its direction lines, "after" the original lines
    // without them; comparing the two shows whether the output differs.
    before.push_back(t);
    if (IsDirectionLine(t)) continue;
    after.push_back(line);
  }
  const std::string last = fmt::format("a={}", dir);

  // A changed description needs a new session version (RFC 3264 section 8);
  // an unchanged one keeps it, so re-answering the same state is idempotent.
  bool changed = before.empty() || before.size() != after.size() + 1 || before.back() != last;
  // Getting here means one line was dropped and the input already ended with the wanted direction,
  // so index i names the same line in both lists.
  for (std::size_t i = 0; !changed && i < after.size(); ++i) {
    changed = text::TrimSpace(after[i]) != before[i];
  }

  std::string out;
  for (auto line : after) {
    if (changed && line.starts_with("o=")) {
      out += BumpOrigin(line, std::nullopt);
    } else {
      out += line;
    }
    out += kCrlf;
  }
  out += last;
  out += kCrlf;
  return out;
}

// Replaces the address in IPv4 connection lines at session and media level and in the origin line.
// The version goes up on each call, without comparing the old address with the new one.
std::string WithConnectionAddress(std::string_view sdp, std::string_view ip) {
  std::string scratch;
  std::string out;
  for (auto line : text::SplitLines(sdp, scratch)) {
    if (line.empty()) continue;
    if (line.starts_with("c=IN IP4 ")) {
      out += "c=IN IP4 ";
      out += ip;
    } else if (line.starts_with("o=")) {
      out += BumpOrigin(line, ip);
    } else {
      out += line;
    }
    out += kCrlf;
  }
  return out;
}

// Gives a freshly built description the origin of the previous one, so that the session keeps its
// identity and its version counts on. For example, a new text with version 1 following one with
// version 4 is sent with 5 if its body changed, and with 4 if not.
std::string FollowingVersion(std::string_view previous, std::string_view next) {
  std::string prevScratch, nextScratch;
  std::vector<std::string_view> prev, body;
  std::string_view origin;
  for (auto line : text::SplitLines(previous, prevScratch)) {
    if (text::TrimSpace(line).empty()) continue;
    // Only the first origin line is set aside; a later one counts as body text and takes part in
    // the comparison.
    if (line.starts_with("o=") && origin.empty()) {
      origin = line;
    } else {
      prev.push_back(text::TrimSpace(line));
    }
  }
  bool hasOrigin = false;
  for (auto line : text::SplitLines(next, nextScratch)) {
    if (text::TrimSpace(line).empty()) continue;
    if (line.starts_with("o=") && !hasOrigin) {
      hasOrigin = true;
    } else {
      body.push_back(line);
    }
  }
  // Without an origin on both sides there is nothing to carry over, and the new text is returned
  // untouched, blank lines included.
  if (origin.empty() || !hasOrigin) return std::string(next);
  bool changed = prev.size() != body.size();
  for (std::size_t i = 0; !changed && i < body.size(); ++i) changed = text::TrimSpace(body[i]) != prev[i];

  std::string out;
  bool placed = false;
  for (auto line : text::SplitLines(next, nextScratch)) {
    if (text::TrimSpace(line).empty()) continue;
    if (line.starts_with("o=") && !placed) {
      placed = true;
      // The previous origin is used whole, so the session id and address in the new text's own
      // origin line are discarded.
      out += changed ? BumpOrigin(origin, std::nullopt) : std::string(origin);
    } else {
      out += line;
    }
    out += kCrlf;
  }
  return out;
}

// Searches the text for the attribute anywhere, in the order listed and not by position. Sendrecv
// is the result when none is found, as it is the default in SDP.
std::string Direction(std::string_view sdp) {
  for (std::string_view d : {"sendonly", "recvonly", "inactive"}) {
    if (sdp.find(fmt::format("a={}", d)) != std::string_view::npos) return std::string(d);
  }
  return "sendrecv";
}

namespace {

// The first media description named exactly "audio".
const MediaDescription* FirstAudio(const SessionDescription& sd) {
  for (const auto& m : sd.Media) {
    if (m.Media == "audio") return &m;
  }
  return nullptr;
}

// Payload-type text → encoding ("PCMU/8000"); later lines for the same
// number win.
std::map<std::string, std::string, std::less<>> Rtpmaps(const MediaDescription& m) {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& a : m.Attributes) {
    if (a.Key != "rtpmap") continue;
    const auto f = text::Fields(a.Value);
    if (f.size() < 2) continue;
    out[std::string(f[0])] = std::string(f[1]);
  }
  return out;
}

std::string EncodingName(std::string_view encoding) {
  // find returns npos when there is no slash, and substr then takes the whole text.
  return base::ToLowerAscii(encoding.substr(0, encoding.find('/')));
}

bool IsTelephoneEvent(std::string_view encoding) {
  return base::ToLowerAscii(encoding).starts_with("telephone-event");
}

}  // namespace

base::Result<RemoteAudio> ParseRemoteAudio(std::string_view sdp) {
  auto parsed = Parse(sdp);
  if (!parsed) return base::Fail(base::Errorf("{}: {}", ErrParseSdp, parsed.error()));
  const SessionDescription& sd = *parsed;

  RemoteAudio r;
  r.Address = sd.ConnectionAddress;
  const MediaDescription* m = FirstAudio(sd);
  if (!m) return base::Fail(ErrNoAudioEndpoint);
  // A connection line inside the media section overrides the session-level one.
  if (!m->ConnectionAddress.empty()) r.Address = m->ConnectionAddress;
  r.Port = m->Port;

  const auto maps = Rtpmaps(*m);
  for (const auto& f : m->Formats) {
    // PCMU and PCMA have fixed numbers and are accepted without an rtpmap; VoiceCodec is not set
    // for them.
    if (f == "0" || f == "8") {
      r.VoicePT = f == "0" ? 0 : 8;
      break;
    }
    const auto it = maps.find(f);
    // A number without an rtpmap cannot be named here and is passed over: "18 0" without rtpmaps
    // selects 0.
    if (it == maps.end() || IsTelephoneEvent(it->second)) continue;
    // A dynamic format outside 1..127 ends the search without a voice format.
    if (const auto pt = text::ParsePayloadType(f, 1)) {
      r.VoicePT = *pt;
      r.VoiceCodec = EncodingName(it->second);
    }
    break;
  }
  // A separate pass, since the voice search stops at its first result and telephone-event usually
  // follows it.
  for (const auto& f : m->Formats) {
    const auto it = maps.find(f);
    if (it == maps.end() || !IsTelephoneEvent(it->second)) continue;
    if (const auto pt = text::ParsePayloadType(f, 1)) {
      r.TelephoneEventPT = *pt;
      break;
    }
  }
  r.RtcpMux = m->Find("rtcp-mux") != nullptr;

  // Port 0 marks a refused or disabled stream in offer and answer, so it counts as no endpoint.
  if (r.Address.empty() || r.Port == 0) return base::Fail(ErrNoAudioEndpoint);
  return r;
}

// Lists voice formats in the peer's order. A format without an rtpmap is kept with an empty name,
// and a text that cannot be parsed or has no audio gives an empty list instead of an error.
std::vector<OfferedAudioCodec> OfferedAudioCodecs(std::string_view sdp) {
  std::vector<OfferedAudioCodec> out;
  auto parsed = Parse(sdp);
  if (!parsed) return out;
  const MediaDescription* m = FirstAudio(*parsed);
  if (!m) return out;
  const auto maps = Rtpmaps(*m);
  for (const auto& f : m->Formats) {
    const auto pt = text::ParsePayloadType(f, 0);
    if (!pt) continue;
    std::string name;
    if (const auto it = maps.find(f); it != maps.end()) name = EncodingName(it->second);
    if (name.starts_with("telephone-event")) continue;
    out.push_back({*pt, std::move(name)});
  }
  return out;
}

}  // namespace tovu::sdputil
