// Typed views of header values. Parse* read one value; Get* find the header in
// a message and parse it. Failures wrap ErrBadHeader ("malformed sip header:
// CSeq \"x\": ...") or, for an absent header, ErrNoHeader ("missing sip
// header: CSeq"). String() gives the canonical value text to store back with
// Headers::Set or Append.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/sip/message.hpp"
#include "platform/sip/uri.hpp"

namespace tovu::platform::sip {

// A name-addr or addr-spec with header parameters: From, To, Contact,
// Refer-To, Referred-By, P-Asserted-Identity, ...
struct NameAddr {
  std::string display;  // decoded, without quotes; empty: none
  Uri uri;
  Params params;        // tag, expires, q, ...

  std::optional<std::string_view> Tag() const { return params.Get("tag"); }
  // The "expires" parameter as a number; nullopt when absent or not a number.
  std::optional<std::uint32_t> Expires() const;
  // Always the name-addr form: ["display" ]<uri>[;params].
  std::string String() const;

  bool operator==(const NameAddr&) const = default;
};

// The Contact header(s): "*" or a list of addresses.
struct ContactList {
  bool star = false;
  std::vector<NameAddr> addrs;
};

struct Via {
  std::string transport;  // upper case: "UDP", "TCP", "TLS", ...
  std::string host;       // IPv6 without brackets
  std::uint16_t port = 0; // 0: none written
  Params params;

  std::optional<std::string_view> Branch() const { return params.Get("branch"); }
  std::optional<std::string_view> Received() const { return params.Get("received"); }
  bool HasRport() const { return params.Has("rport"); }
  // The rport value when it is a port number (1..65535).
  std::optional<std::uint16_t> Rport() const;
  std::string String() const;

  bool operator==(const Via&) const = default;
};

struct CSeq {
  std::uint32_t seq = 0;
  std::string method;
  std::string String() const;
};

struct RAck {
  std::uint32_t rseq = 0;
  std::uint32_t cseq = 0;
  std::string method;
  std::string String() const;
};

// Session-Expires and Min-SE: delta-seconds with parameters (refresher).
struct SessionExpires {
  std::uint32_t seconds = 0;
  Params params;
  std::optional<std::string_view> Refresher() const { return params.Get("refresher"); }
  std::string String() const;
};
using MinSE = SessionExpires;

struct Event {
  std::string type;  // as written; compare without regard to case
  Params params;
  std::optional<std::string_view> Id() const { return params.Get("id"); }
  std::string String() const;
};

struct SubscriptionState {
  std::string state;  // active, pending, terminated, ...
  Params params;
  std::optional<std::uint32_t> Expires() const;
  std::optional<std::string_view> Reason() const { return params.Get("reason"); }
  std::string String() const;
};

struct Replaces {
  std::string call_id;
  Params params;
  std::optional<std::string_view> ToTag() const { return params.Get("to-tag"); }
  std::optional<std::string_view> FromTag() const { return params.Get("from-tag"); }
  bool EarlyOnly() const { return params.Has("early-only"); }
  std::string String() const;
};

// Content-Type.
struct MediaType {
  std::string type;
  std::string subtype;
  Params params;
  // Type and subtype compared without regard to case.
  bool Is(std::string_view type, std::string_view subtype) const;
  std::string String() const;
};

// A challenge (WWW-Authenticate, Proxy-Authenticate) or credentials
// (Authorization, Proxy-Authorization): a scheme and comma-separated
// parameters. Params keep whether each value was quoted.
struct Auth {
  std::string scheme;  // "Digest"
  Params params;
  std::string String() const;
};

base::Result<NameAddr> ParseNameAddr(std::string_view value);
// One Via element (a Via header may hold several; see SplitList).
base::Result<Via> ParseVia(std::string_view value);
base::Result<CSeq> ParseCSeq(std::string_view value);
base::Result<RAck> ParseRAck(std::string_view value);
base::Result<std::uint32_t> ParseDeltaSeconds(std::string_view value);
base::Result<SessionExpires> ParseSessionExpires(std::string_view value);
base::Result<Event> ParseEvent(std::string_view value);
base::Result<SubscriptionState> ParseSubscriptionState(std::string_view value);
base::Result<Replaces> ParseReplaces(std::string_view value);
base::Result<MediaType> ParseMediaType(std::string_view value);
// Every challenge or credential in one header value.
base::Result<std::vector<Auth>> ParseAuth(std::string_view value);
// Header parameters: ";name[=token|"quoted"]" repeated, blanks allowed
// around ';' and '='.
base::Result<Params> ParseHeaderParams(std::string_view text);

// Only the top Via counts for a UA (the one its peer added last).
base::Result<Via> GetTopVia(const Message& m);
base::Result<std::vector<Via>> GetVias(const Message& m);
base::Result<NameAddr> GetFrom(const Message& m);
base::Result<NameAddr> GetTo(const Message& m);
base::Result<ContactList> GetContacts(const Message& m);
base::Result<NameAddr> GetReferTo(const Message& m);
base::Result<NameAddr> GetReferredBy(const Message& m);
base::Result<std::string> GetCallId(const Message& m);
base::Result<CSeq> GetCSeq(const Message& m);
base::Result<std::uint32_t> GetRSeq(const Message& m);
base::Result<RAck> GetRAck(const Message& m);
base::Result<std::uint32_t> GetMaxForwards(const Message& m);
base::Result<std::uint32_t> GetExpires(const Message& m);
base::Result<std::uint32_t> GetMinExpires(const Message& m);
base::Result<SessionExpires> GetSessionExpires(const Message& m);
base::Result<MinSE> GetMinSE(const Message& m);
base::Result<Event> GetEvent(const Message& m);
base::Result<SubscriptionState> GetSubscriptionState(const Message& m);
base::Result<Replaces> GetReplaces(const Message& m);
base::Result<MediaType> GetContentType(const Message& m);
base::Result<std::size_t> GetContentLength(const Message& m);
// Every challenge or credential of the named header (one of the four above),
// across all its header lines.
base::Result<std::vector<Auth>> GetAuth(const Message& m, std::string_view header);

}  // namespace tovu::platform::sip
