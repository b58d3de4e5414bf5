// The kept values (CoreValues): read when a header is stored, so that reading
// them later parses nothing. The common spellings are scanned in place,
// without a copy; anything else goes through the full typed parser, which
// decides, and its decoded result is kept. The scanners below accept only
// text the full parsers accept, and find the same values in it.

#include <cstring>

#include "platform/sip/scan.hpp"
#include "platform/sip/store.hpp"
#include "platform/sip/values.hpp"

namespace tovu::platform::sip::detail {

namespace {

using Span = HeaderStore::Span;
using State = HeaderStore::State;

// A parameter value outside quotes, as the header parameter reader takes it.
constexpr bool BareValueCharRule(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7F && c != ';' && c != ',' && c != '"';
}
bool IsBareValueByte(char c) { return kCharTable<BareValueCharRule>[static_cast<unsigned char>(c)]; }

std::string_view SkipWs(std::string_view s) {
  while (!s.empty() && IsWs(s.front())) s.remove_prefix(1);
  return s;
}

std::size_t Run(std::string_view s, bool (*ok)(char)) {
  std::size_t n = 0;
  while (n < s.size() && ok(s[n])) ++n;
  return n;
}

// Header parameters ";name[=value]" without quoted values. Finds the first
// one named `want` (nullopt when none, "" for a flag). False: not simple
// enough, the full parser decides.
bool ScanParams(std::string_view s, std::string_view want, std::optional<std::string_view>& found) {
  found.reset();
  while (true) {
    s = TrimWs(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s = SkipWs(s.substr(1));
    std::size_t n = Run(s, IsTokenChar);
    if (n == 0) return false;
    std::string_view name = s.substr(0, n);
    std::string_view value = s.substr(n, 0);  // a flag: empty, but inside the text (kept as a span)
    s.remove_prefix(n);
    std::string_view rest = TrimWs(s);
    if (!rest.empty() && rest.front() == '=') {
      rest = SkipWs(rest.substr(1));
      if (!rest.empty() && rest.front() == '"') return false;
      std::size_t m = Run(rest, IsBareValueByte);
      value = rest.substr(0, m);
      s = rest.substr(m);
    }
    if (!found && EqualFold(name, want)) found = value;
  }
}

// A host name or IPv4 address as ParseHost takes it.
bool PlainHost(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.front() == '-') return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (!IsHostChar(host[i]) || (host[i] == '.' && i + 1 < host.size() && host[i + 1] == '.')) return false;
  }
  return true;
}

bool PlainPort(std::string_view port) { return ParseDecimal(port, 65535).has_value(); }

constexpr bool IsPlainUserCharSlow(char c) { return c != '%' && IsLenientUserChar(c); }
constexpr bool IsPlainParamCharSlow(char c) { return c != '%' && IsParamChar(c); }
bool IsPlainUserChar(char c) { return kCharTable<IsPlainUserCharSlow>[static_cast<unsigned char>(c)]; }
bool IsPlainParamChar(char c) { return kCharTable<IsPlainParamCharSlow>[static_cast<unsigned char>(c)]; }

// sip:[user@]host[:port][;name[=value]]... with nothing escaped.
bool PlainSipUri(std::string_view u) {
  std::size_t colon = u.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = u.substr(0, colon);
  if (!EqualFold(scheme, "sip") && !EqualFold(scheme, "sips")) return false;
  u.remove_prefix(colon + 1);
  if (std::size_t at = u.find('@'); at != std::string_view::npos) {
    if (at == 0 || Run(u, IsPlainUserChar) < at) return false;  // no password, no escapes
    u.remove_prefix(at + 1);
  }
  std::size_t end = u.find(';');
  std::string_view hostport = u.substr(0, end);
  std::string_view params = end == std::string_view::npos ? std::string_view{} : u.substr(end);
  std::size_t pc = hostport.find(':');
  if (!PlainHost(hostport.substr(0, pc))) return false;
  if (pc != std::string_view::npos && !PlainPort(hostport.substr(pc + 1))) return false;
  while (!params.empty()) {
    params.remove_prefix(1);
    std::size_t next = params.find(';');
    std::string_view item = params.substr(0, next);
    std::size_t eq = item.find('=');
    std::size_t name_len = eq == std::string_view::npos ? item.size() : eq;
    if (name_len == 0 || Run(item, IsPlainParamChar) != name_len) return false;
    if (eq != std::string_view::npos) {
      std::string_view value = item.substr(eq + 1);
      if (Run(value, IsPlainParamChar) != value.size()) return false;
    }
    params = next == std::string_view::npos ? std::string_view{} : params.substr(next);
  }
  return true;
}

struct NameAddrScan {
  std::string_view uri;
  std::optional<std::string_view> tag;
};

// The common name-addr forms: ["display"] <sip-uri>;params, or a bare
// sip-uri;params. nullopt: the full parser decides.
std::optional<NameAddrScan> ScanNameAddr(std::string_view value) {
  std::string_view v = TrimWs(value);
  std::string_view rest = v;
  if (!v.empty() && v.front() == '"') {
    std::size_t close = v.find('"', 1);
    if (close == std::string_view::npos || v.substr(1, close - 1).find('\\') != std::string_view::npos) {
      return std::nullopt;
    }
    rest = TrimWs(v.substr(close + 1));
    if (rest.empty() || rest.front() != '<') return std::nullopt;
  } else if (std::size_t lt = v.find('<'); lt != std::string_view::npos) {
    for (char c : v.substr(0, lt)) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7F || c == '"' || c == '>') return std::nullopt;
    }
    rest = v.substr(lt);
  }
  NameAddrScan out;
  std::string_view params;
  if (!rest.empty() && rest.front() == '<') {
    std::size_t gt = rest.find('>');
    if (gt == std::string_view::npos) return std::nullopt;
    out.uri = rest.substr(1, gt - 1);
    params = rest.substr(gt + 1);
  } else {
    std::size_t semi = rest.find(';');
    out.uri = TrimWs(rest.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi);
  }
  if (!PlainSipUri(out.uri) || !ScanParams(params, "tag", out.tag)) return std::nullopt;
  return out;
}

// SIP/2.0/transport host[:port];params, written without inner blanks.
// Gives the branch parameter; nullopt: the full parser decides.
std::optional<std::optional<std::string_view>> ScanVia(std::string_view v) {
  if (v.size() < 8 || !EqualFold(v.substr(0, 8), "SIP/2.0/")) return std::nullopt;
  v.remove_prefix(8);
  std::size_t n = Run(v, IsTokenChar);
  if (n == 0 || n == v.size() || !IsWs(v[n])) return std::nullopt;
  v = SkipWs(v.substr(n));
  std::size_t end = v.find(';');
  std::string_view sent_by = TrimWs(v.substr(0, end));
  std::size_t colon = sent_by.find(':');
  if (!PlainHost(sent_by.substr(0, colon))) return std::nullopt;
  if (colon != std::string_view::npos && !PlainPort(sent_by.substr(colon + 1))) return std::nullopt;
  std::optional<std::string_view> branch;
  if (end != std::string_view::npos && !ScanParams(v.substr(end), "branch", branch)) return std::nullopt;
  return branch;
}

// The first non-empty element of a list value; empty when there is none.
std::string_view FirstElement(std::string_view value) {
  if (value.empty() || std::memchr(value.data(), ',', value.size()) == nullptr) return TrimWs(value);
  while (true) {
    std::size_t comma = FindTopLevel(value, ',');
    std::string_view item = TrimWs(value.substr(0, comma));
    if (!item.empty() || comma == std::string_view::npos) return item;
    value.remove_prefix(comma + 1);
  }
}


// Keeps an optional text the full parser decoded.
Span KeepOptional(Headers& h, std::optional<std::string_view> text) {
  return text ? HeaderStore::Keep(h, *text) : Span{};
}

}  // namespace

void RefreshKept(Headers& h, std::uint8_t id) {
  if (id != kAllKept && id != kVia && id != kFrom && id != kTo && id != kCallId && id != kCSeq && id != kContact &&
      id != kContentLength && id != kMaxForwards) {
    return;  // nothing kept derives from it
  }
  HeaderStore::Kept& k = HeaderStore::KeptOf(h);
  // The first slot of each header read here, found in one pass (slot
  // indexes stay put while values are kept).
  const auto& slots = HeaderStore::Slots(h);
  std::size_t first[std::size(kNames) + 1];
  for (std::uint8_t which : {kVia, kFrom, kTo, kCallId, kCSeq, kContact, kContentLength, kMaxForwards}) {
    first[which] = slots.size();
  }
  for (std::size_t i = slots.size(); i-- > 0;) first[slots[i].id] = i;
  auto value = [&](std::uint8_t which) -> std::optional<std::string_view> {
    if (first[which] == slots.size()) return std::nullopt;
    return HeaderStore::Value(h, slots[first[which]]);
  };
  auto span = [&](std::optional<std::string_view> v) { return v ? HeaderStore::SpanOf(h, *v) : Span{}; };

  if (id == kAllKept || id == kVia) {
    k.via = State::kAbsent;
    k.branch = {};
    if (auto v = value(kVia)) {
      std::string_view top = FirstElement(*v);
      if (top.empty()) {
        k.via = State::kBad;
      } else if (auto branch = ScanVia(top)) {
        k.via = State::kGood;
        k.branch = span(*branch);
      } else if (auto via = ParseVia(top)) {
        k.via = State::kGood;
        k.branch = KeepOptional(h, via->Branch());
      } else {
        k.via = State::kBad;
      }
    }
  }
  for (std::uint8_t which : {kFrom, kTo}) {
    if (id != kAllKept && id != which) continue;
    State& state = which == kFrom ? k.from : k.to;
    Span& tag = which == kFrom ? k.from_tag : k.to_tag;
    state = State::kAbsent;
    tag = {};
    if (auto v = value(which)) {
      if (auto scan = ScanNameAddr(*v)) {
        state = State::kGood;
        tag = span(scan->tag);
      } else if (auto na = ParseNameAddr(*v)) {
        state = State::kGood;
        tag = KeepOptional(h, na->Tag());
      } else {
        state = State::kBad;
      }
    }
  }
  if (id == kAllKept || id == kCallId) {
    k.call_id = State::kAbsent;
    k.call_id_text = {};
    if (auto v = value(kCallId)) {
      std::string_view text = TrimWs(*v);
      bool good = !text.empty();
      for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        good &= u > 0x20 && u != 0x7F;
      }
      k.call_id = good ? State::kGood : State::kBad;
      if (good) k.call_id_text = span(text);
    }
  }
  if (id == kAllKept || id == kCSeq) {
    k.cseq = State::kAbsent;
    k.cseq_method = {};
    if (auto v = value(kCSeq)) {
      // As ParseCSeq reads it.
      std::string_view t = TrimWs(*v);
      std::size_t n = Run(t, IsDigit);
      auto seq = ParseDecimal(t.substr(0, n), 0x7FFFFFFFULL);
      std::string_view method = n < t.size() && IsWs(t[n]) ? TrimWs(t.substr(n)) : std::string_view{};
      if (seq && IsToken(method)) {
        k.cseq = State::kGood;
        k.cseq_number = static_cast<std::uint32_t>(*seq);
        k.cseq_method = span(method);
      } else {
        k.cseq = State::kBad;
      }
    }
  }
  if (id == kAllKept || id == kContact) {
    k.contact = {};
    if (auto v = value(kContact)) {
      std::string_view first = FirstElement(*v);
      if (first != "*" && !first.empty()) {
        if (auto scan = ScanNameAddr(first)) {
          k.contact = span(scan->uri);
        } else if (auto na = ParseNameAddr(first)) {
          k.contact = HeaderStore::Keep(h, na->uri.String());
        }
      }
    }
  }
  for (std::uint8_t which : {kContentLength, kMaxForwards}) {
    if (id != kAllKept && id != which) continue;
    const bool length = which == kContentLength;
    State& state = length ? k.length : k.max_forwards;
    state = State::kAbsent;
    if (auto v = value(which)) {
      auto n = ParseDecimal(TrimWs(*v), length ? 0xFFFFFFFFULL : 255);
      state = n ? State::kGood : State::kBad;
      if (n && length) k.length_number = static_cast<std::size_t>(*n);
      if (n && !length) k.max_forwards_number = static_cast<std::uint32_t>(*n);
    }
  }
}

}  // namespace tovu::platform::sip::detail
