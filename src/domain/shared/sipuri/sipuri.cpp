/*
 * Turns typed SIP addresses into URI values and back into text. Parse works from the outside in:
 * it takes the scheme off the front, cuts the parameters at the first ';', splits off the user at
 * the last '@' and hands the rest to SplitHostPort, which reads a port through ParsePort. The
 * helpers pass views into the caller's text; the URI stores its own copies. The host is folded
 * once, while parsing, so Equal can compare the stored fields directly.
 */
#include "domain/shared/sipuri/sipuri.hpp"

#include <charconv>
#include <utility>

#include <utf8proc.h>

#include "base/format.hpp"
#include "base/utf8.hpp"

namespace tovu::sipuri {
namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds s but not lower_prefix, so an upper-case letter in the prefix would never match.
bool HasPrefixFold(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    if (AsciiLower(s[i]) != lower_prefix[i]) return false;
  }
  return true;
}

// Unicode simple lower-case mapping, so that hosts written in any case
// compare equal; bytes that are not valid UTF-8 are kept as they are.
std::string LowerHost(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      out.push_back(AsciiLower(static_cast<char>(c)));
      s.remove_prefix(1);
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(s);
    // The width tells two cases apart: a byte that fails to decode has width 1, while a U+FFFD
    // really written in the text takes three bytes and goes through the mapping below.
    if (d.rune == base::kReplacementChar && d.width == 1) {
      out.push_back(s.front());
    } else {
      base::AppendUtf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

bool HasBlank(std::string_view s) { return s.find_first_of(" \t") != std::string_view::npos; }

// A decimal integer with an optional sign, accepted only in 1..65535.
base::Result<int> ParsePort(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // std::from_chars takes a '-' but no '+', so the sign is removed by hand. A second sign is still
  // refused: "+-5" leaves "-5", which reads as -5 and falls below 1.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character it cannot use, so end must reach the end of the text:
  // "5060x" stops at 'x' and is refused. A number too large for long long sets ec and is refused
  // as well.
  const bool whole = ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty();
  if (!whole || negative || value < 1 || value > 65535) {
    return base::Fail(base::Error(fmt::format("invalid port {}", base::Quote(text))));
  }
  return static_cast<int>(value);
}

// The host is a view into the text given to SplitHostPort and must not outlive it. Port 0 means
// none was written, which is unambiguous because ParsePort refuses "0".
struct HostPort {
  std::string_view host;
  int port = 0;
};

// Failures are plain texts; Parse wraps them with the sentinel and the input.
base::Result<HostPort> SplitHostPort(std::string_view hp) {
  if (hp.empty()) return base::Fail(base::Error("empty host"));
  if (hp.front() == '[') {
    const std::size_t close = hp.find(']');
    if (close == std::string_view::npos || close == 1) {
      return base::Fail(base::Error("malformed ipv6 host"));
    }
    const std::string_view host = hp.substr(0, close + 1);
    if (close + 1 == hp.size()) return HostPort{host, 0};
    if (hp[close + 1] != ':') return base::Fail(base::Error("garbage after ipv6 host"));
    auto port = ParsePort(hp.substr(close + 2));
    if (!port) return base::Fail(port.error());
    return HostPort{host, *port};
  }
  // The first ':' ends the host, so an IPv6 address without brackets fails on its port: "fe80::1"
  // gives host "fe80" and port text ":1".
  const std::size_t colon = hp.find(':');
  const std::string_view host = hp.substr(0, colon);
  if (host.empty() || HasBlank(host) || host.find('@') != std::string_view::npos) {
    return base::Fail(base::Error("malformed host"));
  }
  if (colon == std::string_view::npos) return HostPort{host, 0};
  auto port = ParsePort(hp.substr(colon + 1));
  if (!port) return base::Fail(port.error());
  return HostPort{host, *port};
}

}  // namespace

std::string URI::String() const {
  if (host_.empty()) return {};
  std::string out = scheme_;
  out += ':';
  if (!user_.empty()) {
    out += user_;
    out += '@';
  }
  out += host_;
  if (port_ != 0) {
    out += ':';
    out += std::to_string(port_);
  }
  // A bare trailing ';' leaves params_ empty, so it is not rendered again: "sip:u@h;" comes back
  // as "sip:u@h".
  if (!params_.empty()) {
    out += ';';
    out += params_;
  }
  return out;
}

bool URI::Equal(const URI& other) const {
  return scheme_ == other.scheme_ && user_ == other.user_ && host_ == other.host_ && port_ == other.port_;
}

base::Result<URI> Parse(std::string_view in) {
  URI u;
  std::string_view rest;
  // The scheme is ASCII; only its letters are folded.
  if (HasPrefixFold(in, "sips:")) {
    u.scheme_ = "sips";
    rest = in.substr(5);
  } else if (HasPrefixFold(in, "sip:")) {
    u.scheme_ = "sip";
    rest = in.substr(4);
  } else {
    return base::Fail(base::Errorf("{}: missing sip:/sips: scheme in {}", ErrInvalidUri, base::Quote(in)));
  }

  // Parameters are cut first, so an '@' inside them never splits the user.
  std::string_view addr = rest;
  if (const std::size_t semi = rest.find(';'); semi != std::string_view::npos) {
    addr = rest.substr(0, semi);
    u.params_ = std::string(rest.substr(semi + 1));
  }

  std::string_view host_part = addr;
  // The last '@' splits, so the user part may hold one itself: "a@b@host" gives user "a@b" and
  // host "host".
  if (const std::size_t at = addr.rfind('@'); at != std::string_view::npos) {
    if (at == 0) return base::Fail(base::Errorf("{}: empty user part in {}", ErrInvalidUri, base::Quote(in)));
    const std::string_view user = addr.substr(0, at);
    if (HasBlank(user)) {
      return base::Fail(base::Errorf("{}: whitespace in user part of {}", ErrInvalidUri, base::Quote(in)));
    }
    u.user_ = std::string(user);
    host_part = addr.substr(at + 1);
  }

  auto hp = SplitHostPort(host_part);
  if (!hp) return base::Fail(base::Errorf("{}: {} in {}", ErrInvalidUri, hp.error(), base::Quote(in)));
  u.host_ = LowerHost(hp->host);
  u.port_ = hp->port;
  return u;
}

}  // namespace tovu::sipuri
