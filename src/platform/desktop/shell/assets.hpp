// The asset side of the window without the toolkit: the request the scheme
// handler reads from an address, the handler chain, and the last touches of
// every response. Shared by window.cpp and the tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/desktop/shell/shell.hpp"

namespace tovu::shell {

inline const base::Sentinel ErrBadAssetAddress{"bad asset address"};

// The request for an address of the page's origin ("app://tovu/a/b?q"):
// its path percent-decoded. Fails for another origin, a path that decodes
// to a NUL byte or holds a ".." segment.
base::Result<AssetRequest> RequestFor(std::string_view uri, std::string_view method, std::vector<Header> headers);

// The page's files behind the middleware, the first outermost.
AssetHandler Chain(const std::vector<AssetMiddleware>& middleware, AssetHandler last);

// Runs the chain for one request: a handler that throws answers 500, and an
// HTML document gets the content-security policy unless it carries one.
AssetResponse Answer(const AssetHandler& chain, const AssetRequest& req);

// "Wed, 21 Oct 2015 07:28:00 GMT" and back (the three forms of RFC 9110;
// independent of the process's locale).
std::string HttpDate(Time t);
std::optional<Time> ParseHttpDate(std::string_view text);

}  // namespace tovu::shell
