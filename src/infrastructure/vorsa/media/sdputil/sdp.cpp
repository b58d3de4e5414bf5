// The SDP model: just enough of RFC 8866 to read peers' audio sections.
#include <fmt/format.h>

#include "base/format.hpp"
#include "infrastructure/vorsa/media/sdputil/sdputil.hpp"
#include "infrastructure/vorsa/media/sdputil/text.hpp"

namespace tovu::sdputil {
namespace {

// Error texts quote at most this much of an offending line.
constexpr std::size_t kQuoteMax = 64;

// Errors end up in logs: lines that may carry SRTP or session keys are named,
// never quoted.
std::string Excerpt(std::string_view line) {
  // Case is ignored because a line such as "A=CRYPTO:..." is refused for its capital letter and
  // would otherwise be quoted with its key. A line shorter than the prefix is fine, since substr
  // stops at its end.
  for (std::string_view keyed : {"a=crypto:", "k="}) {
    if (text::EqualFold(line.substr(0, keyed.size()), keyed)) {
      return base::Quote(keyed) + "... (key material withheld)";
    }
  }
  if (line.size() <= kQuoteMax) return base::Quote(line);
  return base::Quote(line.substr(0, kQuoteMax)) + "...";
}

// Errors that show text of a line are built here, so that Excerpt gets to withhold keys; a new
// check in Parse should do the same. n counts from 1 and includes blank lines.
base::Error LineError(std::size_t n, std::string_view reason, std::string_view line) {
  return base::Error(fmt::format("sdp: line {}: {}: {}", n, reason, Excerpt(line)));
}

// "IN IP4 192.0.2.1/127" → "192.0.2.1"; empty on a malformed value.
std::string ConnectionAddress(std::string_view value) {
  const auto f = text::Fields(value);
  // The address type f[1] isn't checked, so IP6 passes too. Parse takes the empty result as a
  // refusal, which also covers a value like "IN IP4 /127", whose address is empty once the suffix
  // is cut.
  if (f.size() < 3 || f[0] != "IN") return {};
  std::string_view addr = f[2];
  if (const auto slash = addr.find('/'); slash != std::string_view::npos) addr = addr.substr(0, slash);
  return std::string(addr);
}

// "4000/2" gives port 4000 and count 2, "4000" gives count 0. On false the outputs mean nothing:
// "4000/0" has already set port when its count is refused.
bool ParsePort(std::string_view s, int& port, int& count) {
  std::string_view p = s, c;
  if (const auto slash = s.find('/'); slash != std::string_view::npos) {
    p = s.substr(0, slash);
    c = s.substr(slash + 1);
  }
  // Only digits may reach ParseInt, so signs as in "+5" or "-1" are refused here and no lower
  // bound on the port is needed below. An empty piece passes this loop and is left to ParseInt.
  for (std::string_view d : {p, c}) {
    for (char ch : d) {
      if (ch < '0' || ch > '9') return false;
    }
  }
  const auto pv = text::ParseInt(p);
  if (!pv || *pv > 65535) return false;
  port = static_cast<int>(*pv);
  count = 0;
  // Looks for the slash again instead of testing whether c is empty, so that "4000/" has its empty
  // count examined rather than taken as absent.
  if (s.find('/') != std::string_view::npos) {
    const auto cv = text::ParseInt(c);
    if (!cv || *cv < 1 || *cv > 65535) return false;
    count = static_cast<int>(*cv);
  }
  return true;
}

}  // namespace

// The comparison is case-sensitive and the first of several equal keys wins. The pointer leads
// into Attributes and is valid only while that vector is unchanged.
const Attribute* MediaDescription::Find(std::string_view key) const {
  for (const auto& a : Attributes) {
    if (a.Key == key) return &a;
  }
  return nullptr;
}

// Works in one pass: lines before the first m= describe the session, later ones the latest media
// section. The first bad line ends the reading with an error, and no partial model is returned.
base::Result<SessionDescription> Parse(std::string_view in) {
  if (in.size() > kMaxSdpBytes) {
    return base::Fail(base::Error(
        fmt::format("sdp: description of {} bytes exceeds {}", in.size(), kMaxSdpBytes)));
  }
  std::string scratch;
  const auto lines = text::SplitLines(in, scratch);
  if (lines.size() > kMaxSdpLines + 1) {  // +1: the piece after a final line end
    return base::Fail(base::Error(fmt::format("sdp: more than {} lines", kMaxSdpLines)));
  }

  SessionDescription sd;
  bool sawVersion = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t n = i + 1;
    std::string_view line = lines[i];
    // Trailing blanks are common and harmless; blank lines carry nothing.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() > kMaxSdpLineBytes) {
      return base::Fail(LineError(n, fmt::format("longer than {} bytes", kMaxSdpLineBytes), line));
    }
    // The size test comes first because line[1] is read in the same condition.
    if (line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=') {
      return base::Fail(LineError(n, "want <type>=<value>", line));
    }
    for (char c : line) {
      const auto u = static_cast<unsigned char>(c);
      // The unsigned copy matters where char is signed: bytes from 0x80 up, as in UTF-8 session
      // names, would be negative there and count as control characters. Tab is let through.
      if ((u < 0x20 && c != '\t') || u == 0x7f) {
        return base::Fail(LineError(n, "control character", line));
      }
    }
    const char type = line[0];
    const std::string_view value = line.substr(2);

    // Blank lines may come before the version, nothing else. A later v= line reaches the switch
    // and is ignored there.
    if (!sawVersion) {
      if (type != 'v' || text::TrimSpace(value) != "0") {
        return base::Fail(LineError(n, "description must begin with v=0", line));
      }
      sawVersion = true;
      continue;
    }

    // Fetched anew for each line, since push_back in the m= case may move the sections and leave
    // an older pointer dangling. Null means that no m= line has been seen yet.
    MediaDescription* media = sd.Media.empty() ? nullptr : &sd.Media.back();
    switch (type) {
      case 'o':
        if (!media) sd.Origin = std::string(value);
        break;
      case 's':
        if (!media) sd.SessionName = std::string(value);
        break;
      case 'c': {
        std::string addr = ConnectionAddress(value);
        if (addr.empty()) return base::Fail(LineError(n, "want c=IN <addrtype> <address>", line));
        (media ? media->ConnectionAddress : sd.ConnectionAddress) = std::move(addr);
        break;
      }
      case 'm': {
        const auto f = text::Fields(value);
        // Three fields are enough, so an m= line without formats is accepted and leaves Formats
        // empty.
        if (f.size() < 3) return base::Fail(LineError(n, "want m=<media> <port> <proto> <fmt>...", line));
        MediaDescription md;
        md.Media = std::string(f[0]);
        if (!ParsePort(f[1], md.Port, md.PortCount)) return base::Fail(LineError(n, "bad port", line));
        md.Proto = std::string(f[2]);
        for (std::size_t k = 3; k < f.size(); ++k) md.Formats.emplace_back(f[k]);
        sd.Media.push_back(std::move(md));
        break;
      }
      case 'a': {
        Attribute a;
        // Only the first colon separates: "fingerprint:sha-256 AA:BB" gives the key "fingerprint"
        // and the value "sha-256 AA:BB". Without a colon the whole text is the key, as in
        // "sendrecv".
        if (const auto colon = value.find(':'); colon != std::string_view::npos) {
          a.Key = std::string(value.substr(0, colon));
          a.Value = std::string(value.substr(colon + 1));
        } else {
          a.Key = std::string(value);
        }
        // Find compares keys exactly, so a name with blanks around it would never be found; it is
        // refused instead. The value is kept as written.
        if (text::TrimSpace(a.Key).empty() || a.Key != text::TrimSpace(a.Key)) {
          return base::Fail(LineError(n, "bad attribute name", line));
        }
        (media ? media->Attributes : sd.Attributes).push_back(std::move(a));
        break;
      }
      default:
        // v (repeated), i, u, e, p, b, t, r, z, k and anything newer: not needed.
        break;
    }
  }
  // Reached without a version only when the text is empty or all blank, because the first other
  // line either sets sawVersion or returns an error.
  if (!sawVersion) return base::Fail(base::Error("sdp: empty description"));
  return sd;
}

}  // namespace tovu::sdputil
