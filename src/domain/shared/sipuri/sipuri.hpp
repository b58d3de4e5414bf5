// A parsed "sip:" or "sips:" address as the domain keeps it: scheme, user,
// lower-case host, port and the raw parameters. A plain value, copied freely.
// This is not the SIP stack's full RFC 3261 parser; it accepts the addresses
// people type and accounts store.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"

namespace tovu::sipuri {

inline const base::Sentinel ErrInvalidUri{"invalid sip uri"};

// "sip" or "sips", always lower case after parsing.
using Scheme = std::string;

class URI {
 public:
  // The zero URI (empty host) stands for no address.
  URI() = default;

  const std::string& Scheme() const { return scheme_; }
  const std::string& User() const { return user_; }      // case kept; may be empty
  const std::string& Host() const { return host_; }      // lower case; IPv6 keeps its brackets
  int Port() const { return port_; }                     // 0 when absent
  const std::string& Params() const { return params_; }  // raw text after the first ';'

  bool IsSecure() const { return scheme_ == "sips"; }
  bool IsZero() const { return host_.empty(); }

  // "scheme:[user@]host[:port][;params]"; empty for the zero URI.
  std::string String() const;

  // Same scheme, user (case-sensitive), host and port; params are ignored.
  bool Equal(const URI& other) const;

 private:
  friend base::Result<URI> Parse(std::string_view in);

  std::string scheme_;
  std::string user_;
  std::string host_;
  int port_ = 0;
  std::string params_;
};

// Parses the raw text (no trimming). Every failure wraps ErrInvalidUri and
// quotes the whole input. Never throws on any input.
base::Result<URI> Parse(std::string_view in);

}  // namespace tovu::sipuri

template <>
struct fmt::formatter<tovu::sipuri::URI> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tovu::sipuri::URI& u, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(u.String(), ctx);
  }
};
