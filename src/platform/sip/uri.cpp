/*
 * Turns SIP URI text into a Uri and back, and keeps the parameter list that URIs and header values
 * share. ParseUri cuts the text from left to right: scheme, user info, host and port, parameters,
 * headers. A piece is unescaped after its separators have been found, so an escaped separator
 * stays data. AppendTo writes the same parts in the same order and escapes by component.
 * ParseAbsoluteUri sends sip and sips text to ParseUri and keeps other schemes as opaque text.
 */
#include "platform/sip/uri.hpp"

#include <arpa/inet.h>

#include "base/format.hpp"
#include "platform/sip/scan.hpp"

namespace tovu::platform::sip {

using base::Errorf;
using base::Fail;
using base::Quote;
using namespace detail;

// The pointer refers to an element of items_, so adding or removing parameters can leave it
// dangling.
const Param* Params::Find(std::string_view name) const {
  for (const Param& p : items_) {
    if (EqualFold(p.name, name)) return &p;
  }
  return nullptr;
}

// A flag and a parameter with an empty value both give an empty view; use Find to tell them apart.
// The view points into the stored value and does not survive a change to it.
std::optional<std::string_view> Params::Get(std::string_view name) const {
  const Param* p = Find(name);
  if (p == nullptr) return std::nullopt;
  if (!p->value) return std::string_view{};
  return std::string_view{*p->value};
}

// Later duplicates of the name keep their old values. The stored spelling of the name stays, but
// quoted is overwritten too, so leaving the argument out turns quoting off.
void Params::Set(std::string_view name, std::optional<std::string> value, bool quoted) {
  for (Param& p : items_) {
    if (EqualFold(p.name, name)) {
      p.value = std::move(value);
      p.quoted = quoted;
      return;
    }
  }
  items_.push_back(Param{std::string(name), std::move(value), quoted});
}

bool Params::Remove(std::string_view name) {
  auto old = items_.size();
  std::erase_if(items_, [&](const Param& p) { return EqualFold(p.name, name); });
  return items_.size() != old;
}

// A colon marks the host as IPv6, since hosts are stored without brackets. Pass no port here:
// "h:5060" would come out as "[h:5060]".
void AppendHost(std::string_view host, std::string& out) {
  if (host.find(':') != std::string_view::npos) {
    out.push_back('[');
    out.append(host);
    out.push_back(']');
  } else {
    out.append(host);
  }
}

void Uri::AppendTo(std::string& out) const {
  out.append(scheme);
  out.push_back(':');
  if (!IsSip()) {
    out.append(opaque);
    return;
  }
  // A password without a user is not written, because ParseUri refuses an empty user part before a
  // password.
  if (!user.empty()) {
    Escape(user, IsUserChar, out);
    if (password) {
      out.push_back(':');
      Escape(*password, IsPasswordChar, out);
    }
    out.push_back('@');
  }
  AppendHost(host, out);
  if (port != 0) {
    out.push_back(':');
    out.append(std::to_string(port));
  }
  for (const Param& p : params) {
    out.push_back(';');
    Escape(p.name, IsParamChar, out);
    if (p.value) {
      out.push_back('=');
      Escape(*p.value, IsParamChar, out);
    }
  }
  // The first header follows '?', the later ones '&'.
  char sep = '?';
  for (const UriHeader& h : headers) {
    out.push_back(sep);
    sep = '&';
    Escape(h.name, IsHeaderChar, out);
    out.push_back('=');
    Escape(h.value, IsHeaderChar, out);
  }
}

std::string Uri::String() const {
  std::string out;
  out.reserve(64);
  AppendTo(out);
  return out;
}

std::string Uri::HostPort() const {
  std::string out;
  AppendHost(host, out);
  if (port != 0) {
    out.push_back(':');
    out.append(std::to_string(port));
  }
  return out;
}

// The password is reset along with the user: AppendTo would skip it anyway, but operator== would
// still see it.
Uri Uri::WithoutUser() const {
  Uri u = *this;
  u.user.clear();
  u.password.reset();
  return u;
}

std::optional<std::string_view> Uri::Header(std::string_view name) const {
  for (const UriHeader& h : headers) {
    if (EqualFold(h.name, name)) return std::string_view{h.value};
  }
  return std::nullopt;
}

base::Result<std::string> ParseHost(std::string_view text) {
  if (text.empty()) return Fail(Errorf("{}: empty host", ErrInvalidUri));
  if (text.front() == '[') {
    // The shortest text let through has one character between the brackets, so "[" and "[]" stop
    // here.
    if (text.size() < 3 || text.back() != ']') {
      return Fail(Errorf("{}: unterminated IPv6 reference {}", ErrInvalidUri, Quote(text)));
    }
    std::string addr(text.substr(1, text.size() - 2));
    // inet_pton only checks the address; its binary result is dropped and the text is stored as
    // written. Two spellings of one address therefore compare as different hosts.
    in6_addr scratch{};
    if (inet_pton(AF_INET6, addr.c_str(), &scratch) != 1) {
      return Fail(Errorf("{}: invalid IPv6 address {}", ErrInvalidUri, Quote(text)));
    }
    return addr;
  }
  for (char c : text) {
    if (!IsHostChar(c)) {
      return Fail(Errorf("{}: invalid character in host {}", ErrInvalidUri, Quote(text)));
    }
  }
  // The character check alone would let through a leading dot or hyphen and an empty label, as in
  // "a..b".
  if (text.front() == '.' || text.front() == '-' || text.find("..") != std::string_view::npos) {
    return Fail(Errorf("{}: invalid host {}", ErrInvalidUri, Quote(text)));
  }
  return std::string(text);
}

namespace {

// Empty text fails as well, so a colon with no digits after it is an error. The limit makes the
// cast lossless.
base::Result<std::uint16_t> ParsePort(std::string_view text) {
  auto v = ParseDecimal(text, 65535);
  if (!v) return Fail(Errorf("{}: port {} out of range", ErrInvalidUri, Quote(text)));
  return static_cast<std::uint16_t>(*v);
}

base::Status ParseUriParams(std::string_view text, Params& params) {
  // text holds ";a=b;c..." up to the headers.
  std::string name;
  std::string value;
  // At the top of each round text is empty or starts with ';', which is why one character can be
  // dropped unseen. From ";a=b;c" the first round takes "a=b" and leaves ";c"; the second takes
  // "c" and leaves nothing.
  while (!text.empty()) {
    text.remove_prefix(1);  // ';'
    std::size_t end = text.find(';');
    std::string_view item = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
    std::size_t eq = item.find('=');
    std::string_view raw_name = item.substr(0, eq);
    // Catches a doubled or trailing ';' as well as "=b", since all of them leave no name before
    // the '='.
    if (raw_name.empty()) {
      return Fail(Errorf("{}: empty parameter name in {}", ErrInvalidUri, Quote(item)));
    }
    if (!Unescape(raw_name, IsParamChar, name)) {
      return Fail(Errorf("{}: invalid parameter {}", ErrInvalidUri, Quote(item)));
    }
    // Stays nullopt for a flag; once there is an '=', a string is stored even if nothing follows
    // it.
    std::optional<std::string> val;
    if (eq != std::string_view::npos) {
      if (!Unescape(item.substr(eq + 1), IsParamChar, value)) {
        return Fail(Errorf("{}: invalid parameter {}", ErrInvalidUri, Quote(item)));
      }
      val = value;
    }
    params.Append(Param{name, std::move(val), false});
  }
  return {};
}

// Takes the text after the '?'. The loop body runs at least once, so a URI that ends in a bare '?'
// fails for want of a name=value pair.
base::Status ParseUriHeaders(std::string_view text, std::vector<UriHeader>& headers) {
  std::string name;
  std::string value;
  while (true) {
    std::size_t end = text.find('&');
    std::string_view item = text.substr(0, end);
    std::size_t eq = item.find('=');
    if (eq == 0 || eq == std::string_view::npos) {
      return Fail(Errorf("{}: header {} is not name=value", ErrInvalidUri, Quote(item)));
    }
    // The value is read with a wider character set than the name, and the split was at the first
    // '='. "Replaces=a;to-tag=1" thus gives the value "a;to-tag=1", which AppendTo later prints
    // escaped.
    if (!Unescape(item.substr(0, eq), IsHeaderChar, name) ||
        !Unescape(item.substr(eq + 1), IsLenientHeaderChar, value)) {
      return Fail(Errorf("{}: invalid header {}", ErrInvalidUri, Quote(item)));
    }
    headers.push_back(UriHeader{name, value});
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace

base::Result<Uri> ParseUri(std::string_view text) {
  Uri uri;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return Fail(Errorf("{}: missing sip: or sips: scheme", ErrInvalidUri));
  }
  std::string_view scheme = text.substr(0, colon);
  if (EqualFold(scheme, "sip")) {
    uri.scheme = "sip";
  } else if (EqualFold(scheme, "sips")) {
    uri.scheme = "sips";
  } else {
    return Fail(Errorf("{}: unsupported scheme {}", ErrInvalidUri, Quote(scheme)));
  }
  std::string_view rest = text.substr(colon + 1);

  // '@' is escaped everywhere but as the end of the user info.
  std::size_t at = rest.find('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    std::size_t pc = userinfo.find(':');
    std::string_view user = userinfo.substr(0, pc);
    if (user.empty()) return Fail(Errorf("{}: empty user part", ErrInvalidUri));
    if (!Unescape(user, IsLenientUserChar, uri.user)) {
      return Fail(Errorf("{}: invalid user part {}", ErrInvalidUri, Quote(user)));
    }
    if (pc != std::string_view::npos) {
      std::string password;
      if (!Unescape(userinfo.substr(pc + 1), IsPasswordChar, password)) {
        // Unlike the errors around it, this one does not quote the offending text, which keeps the
        // password out of messages.
        return Fail(Errorf("{}: invalid password", ErrInvalidUri));
      }
      uri.password = std::move(password);
    }
  }

  std::size_t hp_end = 0;
  while (hp_end < rest.size() && rest[hp_end] != ';' && rest[hp_end] != '?') ++hp_end;
  if (hp_end == rest.size()) hp_end = std::string_view::npos;
  std::string_view hostport = rest.substr(0, hp_end);
  rest = hp_end == std::string_view::npos ? std::string_view{} : rest.substr(hp_end);
  std::string_view host = hostport;
  std::string_view port;
  // Kept apart from the port text, so that "h:" reaches ParsePort with an empty port and fails
  // instead of passing as a host without a port.
  bool has_port = false;
  // Brackets are handled before any search for a colon, since the address is full of them.
  // "[2001:db8::1]:5070" splits into "[2001:db8::1]" and "5070"; the brackets stay on because
  // ParseHost recognises IPv6 by them.
  if (!hostport.empty() && hostport.front() == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) {
      return Fail(Errorf("{}: unterminated IPv6 reference {}", ErrInvalidUri, Quote(hostport)));
    }
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return Fail(Errorf("{}: unexpected text after host {}", ErrInvalidUri, Quote(hostport)));
      }
      port = after.substr(1);
      has_port = true;
    }
  } else if (std::size_t pc = hostport.find(':'); pc != std::string_view::npos) {
    host = hostport.substr(0, pc);
    port = hostport.substr(pc + 1);
    has_port = true;
  }
  auto h = ParseHost(host);
  if (!h) return Fail(h.error());
  uri.host = std::move(*h);
  if (has_port) {
    auto p = ParsePort(port);
    if (!p) return Fail(p.error());
    uri.port = *p;
  }

  // The first '?' ends the parameters, so a ';' behind it belongs to a header value.
  std::size_t q = rest.find('?');
  if (auto st = ParseUriParams(rest.substr(0, q), uri.params); !st) return Fail(st.error());
  if (q != std::string_view::npos) {
    if (auto st = ParseUriHeaders(rest.substr(q + 1), uri.headers); !st) return Fail(st.error());
  }
  return uri;
}

base::Result<Uri> ParseAbsoluteUri(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Fail(Errorf("{}: {} has no scheme", ErrInvalidUri, Quote(text)));
  }
  std::string_view scheme = text.substr(0, colon);
  if (EqualFold(scheme, "sip") || EqualFold(scheme, "sips")) return ParseUri(text);
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
  if (!IsAlpha(scheme.front())) return Fail(Errorf("{}: bad scheme {}", ErrInvalidUri, Quote(scheme)));
  for (char c : scheme) {
    if (!IsAlnum(c) && c != '+' && c != '-' && c != '.') {
      return Fail(Errorf("{}: bad scheme {}", ErrInvalidUri, Quote(scheme)));
    }
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.empty()) return Fail(Errorf("{}: empty {} URI", ErrInvalidUri, Quote(scheme)));
  for (char c : rest) {
    // Where char is signed, bytes from 0x80 up are negative and would fall under the 0x20 test; as
    // unsigned values they pass.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '<' || c == '>' || c == '"') {
      return Fail(Errorf("{}: invalid character in {}", ErrInvalidUri, Quote(text)));
    }
  }
  Uri uri;
  // The spelling is kept, so "TEL:1" and "tel:1" compare unequal. IsSip stays false here, because
  // sip and sips in any case have already gone to ParseUri.
  uri.scheme.assign(scheme);
  uri.opaque.assign(rest);
  return uri;
}

}  // namespace tovu::platform::sip
