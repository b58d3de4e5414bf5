// HTTP digest authentication for SIP (RFC 7616, RFC 8760): answering the
// challenges of a 401 or 407 response. The password is only read while the
// answer is computed; nothing keeps it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/sip/message.hpp"

namespace tovu::platform::sip {

// Everything one digest response is computed from.
struct DigestInput {
  std::string_view algorithm;  // "MD5", "SHA-256", "SHA-512-256", optionally "-sess"
  std::string_view username;   // as the user knows it (before any userhash)
  std::string_view password;
  std::string_view realm;
  std::string_view nonce;
  std::string_view cnonce;
  std::string_view nc;   // "00000001"
  std::string_view qop;  // "auth", "auth-int" or "" (no qop offered)
  std::string_view method;
  std::string_view uri;
  std::string_view body;  // auth-int only
};

// The lower-case hex "response" value; ErrAuth for an unknown algorithm.
base::Result<std::string> DigestResponse(const DigestInput& in);
// H(username ":" realm) in the algorithm's hash: the name sent when the
// challenge asks for userhash.
base::Result<std::string> DigestUserHash(std::string_view algorithm, std::string_view username,
                                         std::string_view realm);

// Adds credentials answering the challenges of `challenge` (401:
// WWW-Authenticate -> Authorization, 407: Proxy-Authenticate ->
// Proxy-Authorization) to `req`: per realm the strongest algorithm offered
// (SHA-512-256, SHA-256, MD5), qop=auth when offered (auth-int otherwise),
// nc=00000001 with a fresh cnonce, opaque echoed. Earlier credentials of that
// header are replaced. ErrAuth when nothing can be answered.
base::Status Authorize(Request& req, const Response& challenge, std::string_view username,
                       std::string_view password);

}  // namespace tovu::platform::sip
