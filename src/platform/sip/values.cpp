/*
 * Parses the structured values of SIP headers into typed results and prints them back. The Get
 * functions fetch a header from a Message, fail with ErrNoHeader when it is absent, and pass the
 * text to a parser, whose failures wrap ErrBadHeader and quote the value. The parsers trim blanks,
 * read their own leading part and mostly leave the rest to ReadParams, which must consume it to
 * the end. Addresses go through ParseAbsoluteUri, hosts through ParseHost. The String methods
 * share one rule for when a parameter value needs quotes.
 */
#include "platform/sip/values.hpp"

#include <type_traits>

#include "base/format.hpp"
#include "platform/sip/scan.hpp"

namespace tovu::platform::sip {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Quote;
using base::Result;
using namespace detail;

namespace {

// The largest value a uint32_t holds, so the casts that follow a ParseDecimal with this limit lose
// nothing.
constexpr std::uint64_t kMaxDelta = 0xFFFFFFFFULL;
constexpr std::uint64_t kMaxSeq = 0x7FFFFFFFULL;  // RFC 3261 §8.1.1.5: below 2**31

// ErrBadHeader is passed as an error, not as text, so callers can match the kind with base::Is.
// The what argument names the header or construct in the message.
Error Bad(std::string_view what, std::string_view value, std::string_view detail) {
  return Errorf("{}: {} {}: {}", ErrBadHeader, what, Quote(value), detail);
}

// For failures found by the URI or host parser: the message ends with that parser's own reason.
Error BadCause(std::string_view what, std::string_view value, const Error& cause) {
  return Errorf("{}: {} {}: {}", ErrBadHeader, what, Quote(value), cause);
}

// Characters an unquoted parameter value may hold.
bool IsBareValueChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // The separators are left out because a bare value ends at them: ';' between parameters, ','
  // between list elements. An '=' is allowed, so a value such as "ab==" is read whole.
  return u > 0x20 && u != 0x7F && c != ';' && c != ',' && c != '"';
}

// True for an empty value, which is then printed as "name=" and read back as empty, not as a flag.
bool IsBareValue(std::string_view v) {
  for (char c : v) {
    if (!IsBareValueChar(c)) return false;
  }
  return true;
}

void AppendParamValue(const Param& p, std::string& out) {
  if (!p.value) return;
  out.push_back('=');
  // Quotes are written when the parameter asks for them or when the bare text would not read back
  // whole: the value a;b must be quoted, or its tail would become another parameter.
  if (p.quoted || !IsBareValue(*p.value)) {
    AppendQuoted(*p.value, out);
  } else {
    out.append(*p.value);
  }
}

// Names go out without escaping or a check, so code that builds Params by hand must use valid
// tokens as names.
void AppendHeaderParams(const Params& params, std::string& out) {
  for (const Param& p : params) {
    out.push_back(';');
    out.append(p.name);
    AppendParamValue(p, out);
  }
}

// Returns 0 when s does not start with a token; the parsers treat that as a missing field.
std::size_t TokenLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  return n;
}

// Reads "name[=value]" at the start of s (blanks allowed around '='), moving
// s past it. Empty text in `detail` on success.
std::optional<Param> ReadParam(std::string_view& s, std::string& detail) {
  std::size_t n = TokenLength(s);
  if (n == 0) {
    detail = "expected a parameter name";
    return std::nullopt;
  }
  Param p;
  p.name.assign(s.substr(0, n));
  s.remove_prefix(n);
  // The search for '=' works on a copy. If there is none, s stays right behind the name, so for
  // "lr ;x" the caller goes on at " ;x".
  std::string_view rest = TrimWs(s);
  if (rest.empty() || rest.front() != '=') return p;
  rest.remove_prefix(1);
  while (!rest.empty() && IsWs(rest.front())) rest.remove_prefix(1);
  std::string value;
  if (!rest.empty() && rest.front() == '"') {
    // ReadQuoted fills value and reports how much of rest it used, which is the distance to skip.
    auto used = ReadQuoted(rest, value);
    if (!used) {
      detail = "unterminated quoted string";
      return std::nullopt;
    }
    rest.remove_prefix(*used);
    // Remembered so that printing restores the quotes even where the value could stand without
    // them.
    p.quoted = true;
  } else {
    std::size_t m = 0;
    while (m < rest.size() && IsBareValueChar(rest[m])) ++m;
    // May be empty, when a separator or the end follows the '=' at once.
    value.assign(rest.substr(0, m));
    rest.remove_prefix(m);
  }
  p.value = std::move(value);
  s = rest;
  return p;
}

// Parses ";a=b;c" (blanks around ';' allowed) into params.
bool ReadParams(std::string_view s, Params& params, std::string& detail) {
  // Each round expects ';' and one parameter; blank or empty text is a valid empty list. In ";a=b
  // c" the value ends at the blank, and the next round refuses "c" as unexpected text. On failure
  // params may already hold the earlier entries, so callers drop the whole result.
  while (true) {
    s = TrimWs(s);
    if (s.empty()) return true;
    if (s.front() != ';') {
      detail = fmt::format("unexpected text {}", Quote(s));
      return false;
    }
    s.remove_prefix(1);
    while (!s.empty() && IsWs(s.front())) s.remove_prefix(1);
    auto p = ReadParam(s, detail);
    if (!p) return false;
    params.Append(std::move(*p));
  }
}

// Accepts a quoted name with <uri>, an unquoted or empty name with <uri>, and a bare URI. The what
// argument only serves the error messages, so one parser can report under the name of the header
// it was called for.
Result<NameAddr> ParseNameAddrAs(std::string_view what, std::string_view value) {
  std::string_view v = TrimWs(value);
  NameAddr na;
  std::string_view rest = v;
  // The quoted form is tried first, since a '<' inside the quotes must not be taken for the start
  // of the URI.
  if (!v.empty() && v.front() == '"') {
    auto used = ReadQuoted(v, na.display);
    if (!used) return Fail(Bad(what, value, "unterminated quoted display name"));
    rest = TrimWs(v.substr(*used));
    if (rest.empty() || rest.front() != '<') {
      return Fail(Bad(what, value, "display name without <uri>"));
    }
  } else if (std::size_t lt = v.find('<'); lt != std::string_view::npos) {
    std::string_view display = TrimWs(v.substr(0, lt));
    // Blanks between words and bytes above 0x7F are let through; a stray quote, a '>' or a control
    // character is not.
    for (char c : display) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7F || c == '"' || c == '>') {
        return Fail(Bad(what, value, "invalid display name"));
      }
    }
    na.display.assign(display);
    rest = v.substr(lt);
  }
  std::string_view uri_text;
  std::string_view params;
  if (!rest.empty() && rest.front() == '<') {
    // The brackets decide who owns a parameter: in "<sip:b@h;lr>;tag=x" lr goes to the URI and tag
    // to the header.
    std::size_t gt = rest.find('>');
    if (gt == std::string_view::npos) return Fail(Bad(what, value, "missing '>'"));
    uri_text = rest.substr(1, gt - 1);
    params = rest.substr(gt + 1);
  } else {
    // addr-spec: the parameters after the URI belong to the header.
    std::size_t semi = rest.find(';');
    uri_text = TrimWs(rest.substr(0, semi));  // "sip:b@h ;tag=x": the blank is no part of the host
    // The ';' stays at the front because ReadParams expects to find it there.
    params = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi);
  }
  auto uri = ParseAbsoluteUri(uri_text);
  if (!uri) return Fail(BadCause(what, value, uri.error()));
  na.uri = std::move(*uri);
  std::string detail;
  if (!ReadParams(params, na.params, detail)) return Fail(Bad(what, value, detail));
  return na;
}

// "<number> *(;params)" for Session-Expires, Min-SE.
Result<SessionExpires> ParseDeltaWithParams(std::string_view what, std::string_view value) {
  std::string_view v = TrimWs(value);
  std::size_t n = 0;
  while (n < v.size() && IsDigit(v[n])) ++n;
  // With no leading digit the text is empty and ParseDecimal fails. For "1800;refresher=uac" n is
  // 4, and ReadParams starts at the ';'. In "1800x" the number is read, but the "x" is refused as
  // unexpected text.
  auto seconds = ParseDecimal(v.substr(0, n), kMaxDelta);
  if (!seconds) return Fail(Bad(what, value, "expected delta-seconds"));
  SessionExpires out;
  out.seconds = static_cast<std::uint32_t>(*seconds);
  std::string detail;
  if (!ReadParams(v.substr(n), out.params, detail)) return Fail(Bad(what, value, detail));
  return out;
}

// "<token> *(;params)" for Event, Subscription-State.
template <class T>
Result<T> ParseTokenWithParams(std::string_view what, std::string_view value) {
  std::string_view v = TrimWs(value);
  std::size_t n = TokenLength(v);
  if (n == 0) return Fail(Bad(what, value, "expected a token"));
  T out;
  // Picks the field for the token at compile time; a type other than Event needs a member named
  // state. The spelled-out reference return type matters: without it the lambda would return a
  // copy, not the member inside out.
  std::string& head = [&]() -> std::string& {
    if constexpr (std::is_same_v<T, Event>) {
      return out.type;
    } else {
      return out.state;
    }
  }();
  head.assign(v.substr(0, n));
  std::string detail;
  if (!ReadParams(v.substr(n), out.params, detail)) return Fail(Bad(what, value, detail));
  return out;
}

// A separate error from Bad, so that callers can tell an absent header from a malformed one.
Error Missing(std::string_view name) { return Errorf("{}: {}", ErrNoHeader, name); }

Result<std::string_view> Need(const Message& m, std::string_view name) {
  auto v = m.headers.Get(name);
  if (!v) return Fail(Missing(name));
  return *v;
}

}  // namespace

// Looks at the header's parameters, not at those inside the URI. A missing, empty or malformed
// value gives nullopt alike, so a bad number does not make the whole address fail.
std::optional<std::uint32_t> NameAddr::Expires() const {
  auto v = params.Get("expires");
  if (!v) return std::nullopt;
  auto n = ParseDecimal(*v, kMaxDelta);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::string NameAddr::String() const {
  std::string out;
  if (!display.empty()) {
    // A name is printed in quotes even if it came without them: Bob becomes "Bob".
    AppendQuoted(display, out);
    out.push_back(' ');
  }
  // The brackets are written for bare input too. Without them the header parameters would run on
  // from those of the URI: "sip:b@h;tag=x" prints as "<sip:b@h>;tag=x".
  out.push_back('<');
  uri.AppendTo(out);
  out.push_back('>');
  AppendHeaderParams(params, out);
  return out;
}

// A bare ";rport" gives nullopt just like a missing one; params.Has("rport") tells them apart.
// Port 0 and malformed numbers give nullopt as well.
std::optional<std::uint16_t> Via::Rport() const {
  auto v = params.Get("rport");
  if (!v || v->empty()) return std::nullopt;
  auto n = ParseDecimal(*v, 65535);
  if (!n || *n == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::string Via::String() const {
  // The protocol can be a constant because ParseVia accepts no other.
  std::string out = "SIP/2.0/";
  out.append(transport);
  out.push_back(' ');
  AppendHost(host, out);
  if (port != 0) {
    out.push_back(':');
    out.append(std::to_string(port));
  }
  AppendHeaderParams(params, out);
  return out;
}

std::string CSeq::String() const { return std::to_string(seq) + " " + method; }

std::string RAck::String() const {
  return std::to_string(rseq) + " " + std::to_string(cseq) + " " + method;
}

std::string SessionExpires::String() const {
  std::string out = std::to_string(seconds);
  AppendHeaderParams(params, out);
  return out;
}

std::string Event::String() const {
  std::string out = type;
  AppendHeaderParams(params, out);
  return out;
}

std::optional<std::uint32_t> SubscriptionState::Expires() const {
  auto v = params.Get("expires");
  if (!v) return std::nullopt;
  auto n = ParseDecimal(*v, kMaxDelta);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::string SubscriptionState::String() const {
  std::string out = state;
  AppendHeaderParams(params, out);
  return out;
}

std::string Replaces::String() const {
  std::string out = call_id;
  AppendHeaderParams(params, out);
  return out;
}

// Parameters play no part, so "text/plain;charset=utf-8" matches text and plain.
bool MediaType::Is(std::string_view t, std::string_view s) const {
  return EqualFold(type, t) && EqualFold(subtype, s);
}

std::string MediaType::String() const {
  std::string out = type + "/" + subtype;
  AppendHeaderParams(params, out);
  return out;
}

std::string Auth::String() const {
  std::string out = scheme;
  bool first = true;
  for (const Param& p : params) {
    // Unlike the other headers, the parameters follow a blank and are separated by commas, as in:
    // Digest realm="a", nonce="b".
    out.append(first ? " " : ", ");
    first = false;
    out.append(p.name);
    AppendParamValue(p, out);
  }
  return out;
}

Result<NameAddr> ParseNameAddr(std::string_view value) { return ParseNameAddrAs("name-addr", value); }

// Takes a single Via element. A comma and a second element behind it would be refused, so
// GetTopVia and GetVias pass elements one at a time.
Result<Via> ParseVia(std::string_view value) {
  std::string_view v = TrimWs(value);
  // sent-protocol = name SWS "/" SWS version SWS "/" SWS transport
  std::string_view parts[3];
  // Reads three tokens with a '/' after the first two; blanks around the slashes are skipped, so
  // "SIP / 2.0 / UDP" reads like "SIP/2.0/UDP".
  for (int i = 0; i < 3; ++i) {
    while (!v.empty() && IsWs(v.front())) v.remove_prefix(1);
    std::size_t n = TokenLength(v);
    if (n == 0) return Fail(Bad("Via", value, "malformed sent-protocol"));
    parts[i] = v.substr(0, n);
    v.remove_prefix(n);
    if (i < 2) {
      while (!v.empty() && IsWs(v.front())) v.remove_prefix(1);
      if (v.empty() || v.front() != '/') return Fail(Bad("Via", value, "malformed sent-protocol"));
      v.remove_prefix(1);
    }
  }
  if (!EqualFold(parts[0], "SIP") || parts[1] != "2.0") {
    return Fail(Bad("Via", value, "protocol is not SIP/2.0"));
  }
  Via via;
  via.transport.reserve(parts[2].size());
  // Upper case gives one spelling for comparing and printing, whatever the sender wrote.
  for (char c : parts[2]) via.transport.push_back(Upper(c));
  // Tested before trimming, because afterwards the required blank could no longer be seen.
  if (v.empty() || !IsWs(v.front())) return Fail(Bad("Via", value, "missing sent-by"));
  v = TrimWs(v);
  std::size_t end = v.find(';');
  std::string_view sent_by = TrimWs(v.substr(0, end));
  std::string_view host = sent_by;
  std::string_view port;
  bool has_port = false;
  // An IPv6 address contains colons itself, so the port is looked for behind the closing bracket.
  if (!sent_by.empty() && sent_by.front() == '[') {
    std::size_t close = sent_by.find(']');
    if (close == std::string_view::npos) return Fail(Bad("Via", value, "unterminated IPv6 reference"));
    host = sent_by.substr(0, close + 1);
    std::string_view after = TrimWs(sent_by.substr(close + 1));
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Bad("Via", value, "malformed sent-by"));
      port = TrimWs(after.substr(1));
      has_port = true;
    }
  } else if (std::size_t colon = sent_by.find(':'); colon != std::string_view::npos) {
    host = TrimWs(sent_by.substr(0, colon));
    port = TrimWs(sent_by.substr(colon + 1));
    has_port = true;
  }
  auto h = ParseHost(host);
  if (!h) return Fail(BadCause("Via", value, h.error()));
  via.host = std::move(*h);
  // A colon with nothing behind it sets has_port with an empty text, which fails here instead of
  // counting as no port.
  if (has_port) {
    auto p = ParseDecimal(port, 65535);
    if (!p) return Fail(Bad("Via", value, "bad port"));
    via.port = static_cast<std::uint16_t>(*p);
  }
  std::string detail;
  // The first test guards the second: substr with npos as its start would throw.
  if (end != std::string_view::npos && !ReadParams(v.substr(end), via.params, detail)) {
    return Fail(Bad("Via", value, detail));
  }
  return via;
}

Result<CSeq> ParseCSeq(std::string_view value) {
  std::string_view v = TrimWs(value);
  std::size_t n = 0;
  while (n < v.size() && IsDigit(v[n])) ++n;
  auto seq = ParseDecimal(v.substr(0, n), kMaxSeq);
  if (!seq) return Fail(Bad("CSeq", value, "bad sequence number"));
  // The size test must come first, as v[n] would otherwise read past the end. A blank is required,
  // so "1INVITE" is refused.
  if (n == v.size() || !IsWs(v[n])) return Fail(Bad("CSeq", value, "missing method"));
  std::string_view method = TrimWs(v.substr(n));
  // The whole remainder has to be one token, which rules out further words or parameters after the
  // method.
  if (!IsToken(method)) return Fail(Bad("CSeq", value, "bad method"));
  return CSeq{static_cast<std::uint32_t>(*seq), std::string(method)};
}

Result<RAck> ParseRAck(std::string_view value) {
  std::string_view v = TrimWs(value);
  std::uint32_t nums[2];
  // From "776656 1 INVITE" the first round takes 776656 and leaves "1 INVITE"; the second takes 1
  // and leaves the method. With "776656 1" the second round finds no blank after the number and
  // reports too few fields.
  for (auto& num : nums) {
    std::size_t n = 0;
    while (n < v.size() && IsDigit(v[n])) ++n;
    auto x = ParseDecimal(v.substr(0, n), kMaxDelta);
    if (!x) return Fail(Bad("RAck", value, "bad sequence number"));
    if (n == v.size() || !IsWs(v[n])) return Fail(Bad("RAck", value, "too few fields"));
    num = static_cast<std::uint32_t>(*x);
    v = TrimWs(v.substr(n));
  }
  if (!IsToken(v)) return Fail(Bad("RAck", value, "bad method"));
  return RAck{nums[0], nums[1], std::string(v)};
}

// The trimmed value must be a number and nothing else; parameters after it are an error, unlike in
// ParseSessionExpires.
Result<std::uint32_t> ParseDeltaSeconds(std::string_view value) {
  auto n = ParseDecimal(TrimWs(value), kMaxDelta);
  if (!n) return Fail(Bad("delta-seconds", value, "not a number of seconds"));
  return static_cast<std::uint32_t>(*n);
}

Result<SessionExpires> ParseSessionExpires(std::string_view value) {
  return ParseDeltaWithParams("Session-Expires", value);
}

Result<Event> ParseEvent(std::string_view value) {
  return ParseTokenWithParams<Event>("Event", value);
}

Result<SubscriptionState> ParseSubscriptionState(std::string_view value) {
  return ParseTokenWithParams<SubscriptionState>("Subscription-State", value);
}

// The call-id runs up to a ';' or a blank and is not limited to token characters. The tags stay in
// params and their presence is not checked, so a caller that needs to-tag or from-tag must look
// for it.
Result<Replaces> ParseReplaces(std::string_view value) {
  std::string_view v = TrimWs(value);
  std::size_t n = 0;
  while (n < v.size() && v[n] != ';' && !IsWs(v[n])) ++n;
  if (n == 0) return Fail(Bad("Replaces", value, "empty call-id"));
  Replaces out;
  out.call_id.assign(v.substr(0, n));
  std::string detail;
  if (!ReadParams(v.substr(n), out.params, detail)) return Fail(Bad("Replaces", value, detail));
  return out;
}

// Blanks around the '/' are dropped. Type and subtype keep their case, which MediaType::Is ignores
// when comparing.
Result<MediaType> ParseMediaType(std::string_view value) {
  std::string_view v = TrimWs(value);
  MediaType out;
  std::size_t n = TokenLength(v);
  if (n == 0) return Fail(Bad("Content-Type", value, "missing type"));
  out.type.assign(v.substr(0, n));
  v = TrimWs(v.substr(n));
  if (v.empty() || v.front() != '/') return Fail(Bad("Content-Type", value, "missing '/'"));
  v = TrimWs(v.substr(1));
  n = TokenLength(v);
  if (n == 0) return Fail(Bad("Content-Type", value, "missing subtype"));
  out.subtype.assign(v.substr(0, n));
  std::string detail;
  if (!ReadParams(v.substr(n), out.params, detail)) return Fail(Bad("Content-Type", value, detail));
  return out;
}

// Splits one header line into schemes with their parameters. A comma may separate two parameters
// or two challenges, so the text after it has to be read before the case is known.
Result<std::vector<Auth>> ParseAuth(std::string_view value) {
  std::string_view v = TrimWs(value);
  std::vector<Auth> out;
  std::string detail;
  while (true) {
    v = TrimWs(v);
    std::size_t n = TokenLength(v);
    if (n == 0) return Fail(Bad("authorization", value, "missing scheme"));
    Auth auth;
    auth.scheme.assign(v.substr(0, n));
    v.remove_prefix(n);
    bool next_scheme = false;
    while (!next_scheme) {
      v = TrimWs(v);
      if (v.empty()) break;
      // Saved because ReadParam moves v past the token even when that token turns out to be a
      // scheme.
      std::string_view before = v;
      auto p = ReadParam(v, detail);
      if (!p) return Fail(Bad("authorization", value, detail));
      if (!p->value) {
        // A bare token after a comma starts the next challenge.
        if (auth.params.empty()) return Fail(Bad("authorization", value, "parameter without value"));
        // Gives the token back, so that the outer loop reads it as a scheme. With: Digest
        // realm="a", Basic realm="b" the inner loop sees Basic without a value, stops, and the
        // next round starts at Basic.
        v = before;
        next_scheme = true;
        break;
      }
      auth.params.Append(std::move(*p));
      v = TrimWs(v);
      // The same test at the top of the loop also accepts a comma at the end of the line.
      if (v.empty()) break;
      if (v.front() != ',') return Fail(Bad("authorization", value, "expected ','"));
      v.remove_prefix(1);
    }
    // A scheme with no parameters is kept, with an empty list.
    out.push_back(std::move(auth));
    if (!next_scheme) break;
  }
  return out;
}

// Expects the leading ';' of the list; blank text gives empty Params.
Result<Params> ParseHeaderParams(std::string_view text) {
  Params params;
  std::string detail;
  if (!ReadParams(text, params, detail)) return Fail(Bad("parameters", text, detail));
  return params;
}

Result<Via> GetTopVia(const Message& m) {
  auto v = Need(m, "Via");
  if (!v) return Fail(v.error());
  // The first element only, without splitting the rest.
  for (std::string_view rest = *v;;) {
    std::size_t comma = FindTopLevel(rest, ',');
    std::string_view item = TrimWs(rest.substr(0, comma));
    // Empty elements are skipped, so a leading comma does no harm. Parsing stops at the first real
    // element, and a malformed one further back goes unnoticed here but fails GetVias.
    if (!item.empty()) return ParseVia(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return Fail(Bad("Via", *v, "empty"));
}

// One malformed element fails the whole call; no partial list is returned.
Result<std::vector<Via>> GetVias(const Message& m) {
  std::vector<Via> out;
  for (std::string_view item : m.headers.Values("Via")) {
    auto via = ParseVia(item);
    if (!via) return Fail(via.error());
    out.push_back(std::move(*via));
  }
  if (out.empty()) return Fail(Missing("Via"));
  return out;
}

namespace {
// The header name doubles as the label in error messages.
Result<NameAddr> GetNameAddr(const Message& m, std::string_view name) {
  auto v = Need(m, name);
  if (!v) return Fail(v.error());
  return ParseNameAddrAs(name, *v);
}
}  // namespace

Result<NameAddr> GetFrom(const Message& m) { return GetNameAddr(m, "From"); }
Result<NameAddr> GetTo(const Message& m) { return GetNameAddr(m, "To"); }
Result<NameAddr> GetReferTo(const Message& m) { return GetNameAddr(m, "Refer-To"); }
Result<NameAddr> GetReferredBy(const Message& m) { return GetNameAddr(m, "Referred-By"); }

Result<ContactList> GetContacts(const Message& m) {
  ContactList out;
  auto values = m.headers.Values("Contact");
  if (values.empty()) return Fail(Missing("Contact"));
  for (std::string_view item : values) {
    if (item == "*") {
      out.star = true;
      // Noted without parsing, since "*" is not an address and ParseNameAddrAs would refuse it.
      continue;
    }
    auto na = ParseNameAddrAs("Contact", item);
    if (!na) return Fail(na.error());
    out.addrs.push_back(std::move(*na));
  }
  // Checked after the loop because the star may stand before or after the addresses.
  if (out.star && !out.addrs.empty()) {
    return Fail(Errorf("{}: Contact: \"*\" mixed with addresses", ErrBadHeader));
  }
  return out;
}

Result<std::string> GetCallId(const Message& m) {
  auto v = Need(m, "Call-ID");
  if (!v) return Fail(v.error());
  std::string_view id = TrimWs(*v);
  if (id.empty()) return Fail(Bad("Call-ID", *v, "empty"));
  // Blanks at the ends were trimmed above, so one found here lies inside the id.
  for (char c : id) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return Fail(Bad("Call-ID", *v, "blank or control character"));
  }
  return std::string(id);
}

Result<CSeq> GetCSeq(const Message& m) {
  auto v = Need(m, "CSeq");
  if (!v) return Fail(v.error());
  return ParseCSeq(*v);
}

namespace {
// Callers must keep max within 32 bits, or the cast would cut the number. A value above max is an
// error and is not clamped: "256" fails for Max-Forwards.
Result<std::uint32_t> GetNumber(const Message& m, std::string_view name, std::uint64_t max) {
  auto v = Need(m, name);
  if (!v) return Fail(v.error());
  auto n = ParseDecimal(TrimWs(*v), max);
  if (!n) return Fail(Bad(name, *v, "not a number"));
  return static_cast<std::uint32_t>(*n);
}
}  // namespace

Result<std::uint32_t> GetRSeq(const Message& m) { return GetNumber(m, "RSeq", kMaxDelta); }

Result<RAck> GetRAck(const Message& m) {
  auto v = Need(m, "RAck");
  if (!v) return Fail(v.error());
  return ParseRAck(*v);
}

Result<std::uint32_t> GetMaxForwards(const Message& m) { return GetNumber(m, "Max-Forwards", 255); }
Result<std::uint32_t> GetExpires(const Message& m) { return GetNumber(m, "Expires", kMaxDelta); }
Result<std::uint32_t> GetMinExpires(const Message& m) { return GetNumber(m, "Min-Expires", kMaxDelta); }

Result<SessionExpires> GetSessionExpires(const Message& m) {
  auto v = Need(m, "Session-Expires");
  if (!v) return Fail(v.error());
  return ParseDeltaWithParams("Session-Expires", *v);
}

Result<MinSE> GetMinSE(const Message& m) {
  auto v = Need(m, "Min-SE");
  if (!v) return Fail(v.error());
  return ParseDeltaWithParams("Min-SE", *v);
}

Result<Event> GetEvent(const Message& m) {
  auto v = Need(m, "Event");
  if (!v) return Fail(v.error());
  return ParseEvent(*v);
}

Result<SubscriptionState> GetSubscriptionState(const Message& m) {
  auto v = Need(m, "Subscription-State");
  if (!v) return Fail(v.error());
  return ParseSubscriptionState(*v);
}

Result<Replaces> GetReplaces(const Message& m) {
  auto v = Need(m, "Replaces");
  if (!v) return Fail(v.error());
  return ParseReplaces(*v);
}

Result<MediaType> GetContentType(const Message& m) {
  auto v = Need(m, "Content-Type");
  if (!v) return Fail(v.error());
  return ParseMediaType(*v);
}

Result<std::size_t> GetContentLength(const Message& m) {
  auto v = Need(m, "Content-Length");
  if (!v) return Fail(v.error());
  // Limited to 32 bits although the result is a size_t. The number is not compared with the body
  // here.
  auto n = ParseDecimal(TrimWs(*v), kMaxDelta);
  if (!n) return Fail(Bad("Content-Length", *v, "not a number"));
  return static_cast<std::size_t>(*n);
}

Result<std::vector<Auth>> GetAuth(const Message& m, std::string_view header) {
  // Takes whole lines and leaves the commas to ParseAuth, since splitting at them would tear a
  // challenge apart.
  auto lines = m.headers.All(header);
  if (lines.empty()) return Fail(Missing(CanonicalName(header)));
  std::vector<Auth> out;
  for (std::string_view line : lines) {
    auto a = ParseAuth(line);
    if (!a) return Fail(a.error());
    // Joins the challenges of all lines into one list, in line order; a single bad line fails the
    // call.
    for (Auth& x : *a) out.push_back(std::move(x));
  }
  return out;
}

}  // namespace tovu::platform::sip
