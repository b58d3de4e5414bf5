// Where out-of-dialog requests go: the account's outbound proxy, else the
// server of the Request-URI's host found by RFC 3263 look-ups.
#include "base/text.hpp"
#include "infrastructure/vorsa/sip/sip.hpp"

namespace tovu::vorsa::sip {
namespace {

// The request's transport in lower case: its own, else the Request-URI's
// transport parameter, else "udp".
std::string RequestTransport(const psip::Request& req) {
  // An empty transport, here or in the URI parameter, counts as not given, so "UDP" gives "udp"
  // and a bare "transport=" falls through to the default.
  if (!req.transport.empty()) return base::ToLowerAscii(req.transport);
  if (auto t = req.uri.params.Get("transport"); t && !t->empty()) return base::ToLowerAscii(*t);
  return "udp";
}

}  // namespace

void Adapter::addProxyRoute(psip::Request& req, const psip::Uri& proxy) {
  // A route already on the request wins, so the proxy is not added a second time or in front of
  // it.
  if (req.headers.Has("Route")) return;
  psip::Uri u = proxy;
  if (!u.params.Has("lr")) u.params.Set("lr", std::nullopt);
  req.headers.Prepend("Route", "<" + u.String() + ">");
}

std::vector<std::string> Adapter::routeVia(const Context& ctx, psip::Request& req, const psip::Uri& proxy,
                                           std::string_view account) {
  std::string transport = RequestTransport(req);
  // The proxy's own transport decides the SRV service and the default port; the request's
  // transport field stays as it was.
  if (auto t = proxy.params.Get("transport"); t && !t->empty()) transport = base::ToLowerAscii(*t);
  // Done before the look-up, so the Route header is there even when resolution fails and the stack
  // has to find the way.
  addProxyRoute(req, proxy);
  std::vector<std::string> candidates;
  if (IsIPLiteral(proxy.host)) {
    candidates.push_back(JoinHostPort(proxy.host, proxy.port > 0 ? proxy.port : DefaultSipPort(transport)));
  } else {
    auto found = resolver_.Resolve(ctx, proxy.host, proxy.port, transport);
    if (!found || found->empty()) {
      log_.Warn("sip: outbound proxy resolution failed -- falling back to the stack lookup",
                {{"proxy", proxy.host}, {"err", found ? base::Error("no candidates") : found.error()}});
      // An empty list tells the caller that no destination was set.
      return {};
    }
    candidates = std::move(*found);
  }
  req.destination = candidates.front();
  // All candidates are remembered, not just the first, because a later one may end up serving the
  // account.
  rememberPeers(account, candidates);
  return candidates;
}

// Sets req.destination to the first candidate and returns them all for failover. An empty result
// leaves the destination untouched. An unparsable proxy is logged and then ignored.
std::vector<std::string> Adapter::route(const Context& ctx, psip::Request& req, std::string_view proxy,
                                        std::string_view account) {
  if (!proxy.empty()) {
    auto parsed = ParseStackURI(proxy);
    if (parsed) return routeVia(ctx, req, *parsed, account);
    log_.Warn("sip: invalid outbound proxy -- resolving the request-uri instead",
              {{"proxy", proxy}, {"err", parsed.error()}});
  }
  if (IsIPLiteral(req.uri.host)) return {};  // the stack sends to the Request-URI as it is
  auto found = resolver_.Resolve(ctx, req.uri.host, req.uri.port, RequestTransport(req));
  if (!found || found->empty()) {
    log_.Warn("sip: rfc3263 resolution failed -- falling back to the stack lookup",
              {{"host", req.uri.host}, {"err", found ? base::Error("no candidates") : found.error()}});
    return {};
  }
  req.destination = found->front();
  // The registrar's addresses are where this account's inbound requests may
  // come from; a callee's server is not.
  if (req.method == "REGISTER") rememberPeers(account, *found);
  return std::move(*found);
}

// Answers, without any DNS traffic, whether route would call the resolver. It follows the same
// choices, including the step back to the Request-URI for an invalid proxy, so the two must change
// together.
bool Adapter::routeLooksUp(const psip::Request& req, std::string_view proxy) {
  if (!proxy.empty()) {
    if (auto parsed = ParseStackURI(proxy)) return !IsIPLiteral(parsed->host);
  }
  return !IsIPLiteral(req.uri.host);
}

base::Result<psip::Response> Adapter::sendRouted(const Context& ctx, psip::Request req, std::string_view proxy,
                                                 std::string_view account) {
  std::vector<std::string> candidates = route(ctx, req, proxy, account);
  std::shared_ptr<psip::Client> client = cliFor(RequestTransport(req));
  // With no alternative to turn to, the one result is final, whatever it is.
  if (candidates.size() <= 1) return client->Do(ctx, std::move(req));
  base::Result<psip::Response> last = base::Fail(base::Error("no candidates"));
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Sending consumes the request, so each attempt gets its own copy.
    psip::Request attempt = req;
    attempt.destination = candidates[i];
    last = client->Do(ctx, std::move(attempt));
    bool unreachable = !last && base::Is(last.error(), psip::ErrTransport);
    bool unavailable = last && last->status == 503;
    // Only a transport error or a 503 moves on. Any other answer, a 404 for instance, shows that
    // the server was reached and is final, and an ended context stops the tries.
    if ((!unreachable && !unavailable) || ctx.Done()) return last;
    log_.Info("sip: server candidate failed -- trying the next",
              {{"method", req.method},
               {"destination", candidates[i]},
               {"err", unreachable ? last.error().Message() : std::string("503 Service Unavailable")}});
  }
  return last;
}

base::Result<psip::Response> Adapter::sendOutOfDialog(const Context& ctx, psip::Request& req, const OutOfDialog& o,
                                                      std::string& password, const OutOfDialogHooks& hooks) {
  traceMessage(o.sent, req);
  // The candidate list is dropped: this path sends to the first one and does not fail over.
  route(ctx, req, o.proxy, o.account);
  auto resp = hooks.send ? hooks.send(ctx, req) : o.client->Do(ctx, req);
  if (!resp) return base::Fail(base::Wrap(o.send_error, resp.error()));
  // With a second label, both answers are traced; without one, seen runs once at the end, for
  // whichever answer is final.
  const bool each = !o.auth_response.empty();
  auto seen = [&](std::string_view label) {
    traceMessage(label, *resp);
    if (hooks.on_response) hooks.on_response(*resp);
  };
  if (each) seen(o.response);
  if (resp->status == 401 || resp->status == 407) {
    // The secret is fetched only after a challenge, and handed to the caller through password for
    // later use.
    auto pw = o.password();
    if (!pw) return base::Fail(base::Wrap(o.auth_error + " auth: resolve secret", pw.error()));
    password = std::move(*pw);
    if (hooks.before_digest) hooks.before_digest(req);
    // Moved out because resp is about to take the second answer. That one is returned as it is, so
    // a second 401 does not start another round.
    const psip::Response challenge = std::move(*resp);
    resp = hooks.send_digest ? hooks.send_digest(ctx, req, challenge, password)
                         : o.client->DoWithDigest(ctx, req, challenge, o.auth_user, password);
    if (!resp) return base::Fail(base::Wrap(o.auth_error + " digest", resp.error()));
    if (each) seen(o.auth_response);
  }
  if (!each) seen(o.response);
  return resp;
}

}  // namespace tovu::vorsa::sip
