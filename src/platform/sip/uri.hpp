// SIP and SIPS URIs (RFC 3261 §19.1) and the parameter lists shared by URIs
// and header values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/sip/errors.hpp"

namespace tovu::platform::sip {

// One ";name[=value]" parameter. Values are kept decoded: without the %XX
// escapes of a URI and without the quotes and backslashes of a quoted string.
struct Param {
  std::string name;
  std::optional<std::string> value;  // nullopt: a flag such as ";lr" or ";rport"
  bool quoted = false;               // header parameters only: print as a quoted string

  bool operator==(const Param&) const = default;
};

// An ordered parameter list; names compare without regard to case.
class Params {
 public:
  Params() = default;

  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // The value of the first parameter of that name: "" for a flag, nullopt
  // when there is no such parameter.
  std::optional<std::string_view> Get(std::string_view name) const;
  const Param* Find(std::string_view name) const;
  // Replaces the value of the first parameter of that name, keeping its place,
  // or appends a new one.
  void Set(std::string_view name, std::optional<std::string> value, bool quoted = false);
  // Removes every parameter of that name; false when there was none.
  bool Remove(std::string_view name);
  void Append(Param p) { items_.push_back(std::move(p)); }

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  bool operator==(const Params&) const = default;

 private:
  std::vector<Param> items_;
};

// One "?name=value" header of a URI (e.g. Replaces in a Refer-To), decoded.
struct UriHeader {
  std::string name;
  std::string value;

  bool operator==(const UriHeader&) const = default;
};

// A sip: or sips: URI, or an absolute URI of another scheme (tel:, urn:,
// mailto:, ...) kept opaque. A value type: copy it to derive another URI.
struct Uri {
  std::string scheme = "sip";  // "sip" or "sips" in lower case; another scheme as written
  std::string user;            // decoded; empty: no user part
  std::optional<std::string> password;
  std::string host;            // IPv6 addresses without brackets
  std::uint16_t port = 0;      // 0: no port written
  Params params;
  std::vector<UriHeader> headers;
  // Another scheme: the text after "scheme:", printed back unchanged; the
  // typed fields above stay empty.
  std::string opaque;

  // True for sip: and sips:, the URIs whose parts are read.
  bool IsSip() const { return scheme == "sip" || scheme == "sips"; }
  // The wire form, with every character escaped that its component needs.
  std::string String() const;
  void AppendTo(std::string& out) const;
  // host[:port], an IPv6 host in brackets.
  std::string HostPort() const;
  // The same URI without user and password (a registrar's Request-URI).
  Uri WithoutUser() const;
  // The value of the first "?name=value" header of that name (any case).
  std::optional<std::string_view> Header(std::string_view name) const;

  bool operator==(const Uri&) const = default;
};

// Parses a sip:/sips: URI. Errors wrap ErrInvalidUri and name the fault, e.g.
// "invalid sip uri: port \"99999\" out of range".
base::Result<Uri> ParseUri(std::string_view text);
// Parses any absolute URI (RFC 3261 §25.1): sip: and sips: as ParseUri does,
// another scheme as an opaque URI (scheme, then text without blanks, controls,
// '<', '>' or '"'). Used for Request-URIs and addresses in headers, where a
// tel: From must not lose the message.
base::Result<Uri> ParseAbsoluteUri(std::string_view text);

// Writes a host, an IPv6 address in brackets.
void AppendHost(std::string_view host, std::string& out);
// Checks a host name, IPv4 address or IPv6 reference ("[...]"); the result
// is the host as stored (IPv6 without brackets).
base::Result<std::string> ParseHost(std::string_view text);

}  // namespace tovu::platform::sip
