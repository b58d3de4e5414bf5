// Page-mode instant messages: one MESSAGE outside any dialog per text.
#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "domain/vorsa/messaging/messaging.hpp"
#include "infrastructure/vorsa/sip/inbound.hpp"
#include "platform/sip/ua/random.hpp"
#include "platform/sip/values.hpp"

namespace tovu::vorsa::sip {

using namespace std::chrono_literals;

namespace {

// Turns one text into one request and one final status, and one inbound request into one sink
// call. SendMessage resolves the target, builds the request with a fresh Call-ID and From tag, and
// lets sendOutOfDialog deal with sending and any challenge; a failure before a final response is
// an error, while a refusal is a normal result. OnMessage goes the other way: it checks type, size
// and emptiness, answers on the transaction, and only then delivers. Nothing is remembered between
// two texts.
constexpr auto kMessageTimeout = 15s;

// A failed send is logged and not reported back, so OnMessage still delivers a text whose 200
// could not be sent.
void Respond(const Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx, int code,
             std::string_view reason) {
  if (auto st = tx->Respond(psip::MakeResponse(req, code, reason)); !st) {
    a.Log().Warn("sip: message respond failed", {{"code", code}, {"err", st.error()}});
  }
}

}  // namespace

std::string UpperTransport(std::string_view transport) {
  std::string out(transport);
  for (char& c : out) {
    // Only ASCII letters are shifted, whatever the locale: "tcp" becomes "TCP" and other bytes
    // stay as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

base::Result<psip::Uri> ResolveMessageTarget(std::string_view peer, const port::AccountSnapshot& account) {
  peer = base::TrimSpace(peer);
  if (peer.empty()) return base::Fail(base::Error("message: empty peer"));
  // Five characters are enough to recognise the longest prefix, "sips:", in any letter case;
  // substr stops at the end of a shorter peer.
  std::string lower = base::ToLowerAscii(peer.substr(0, 5));
  if (lower.starts_with("sip:") || lower.starts_with("sips:")) return ParseStackURI(peer);
  auto aor = ParseStackURI(account.AOR);
  if (!aor) return base::Fail(base::Wrap("message: aor", aor.error()));
  psip::Uri uri;
  uri.scheme = "sip";
  uri.user = std::string(peer);
  uri.host = aor->host;
  uri.port = aor->port;
  return uri;
}

base::Result<psip::Request> BuildMessage(std::string_view host, int port, std::string_view body,
                                         std::string_view call_id, const port::AccountSnapshot& account,
                                         const psip::Uri& peer, std::string_view from_tag) {
  auto aor = ParseStackURI(account.AOR);
  if (!aor) return base::Fail(base::Wrap("message build: aor", aor.error()));
  psip::Request req;
  req.method = "MESSAGE";
  req.uri = peer;
  req.transport = UpperTransport(account.Transport);
  psip::NameAddr from{.display = "", .uri = *aor, .params = {}};
  from.params.Set("tag", std::string(from_tag));
  req.headers.Append("From", from.String());
  req.headers.Append("To", psip::NameAddr{.display = "", .uri = peer, .params = {}}.String());
  req.headers.Append("Call-ID", std::string(call_id));
  // The sequence can start at 1 because SendMessage gives every text a Call-ID of its own.
  req.headers.Append("CSeq", "1 MESSAGE");
  psip::Uri contact = ContactURI(aor->user, host, port, "", account.Transport);  // no line token: the peer sees it
  req.headers.Append("Contact", "<" + contact.String() + ">");
  req.headers.Append("Content-Type", "text/plain");
  req.body = std::string(body);
  return req;
}

base::Result<port::SipResult> Adapter::SendMessage(const Context& ctx, const port::AccountSnapshot& account,
                                                   std::string_view target, std::string_view body) {
  auto peer = ResolveMessageTarget(target, account);
  if (!peer) return base::Fail(peer.error());
  auto [host, port] = contactFor(account.AccountID);
  auto built = BuildMessage(host, port, body, "msg-" + psip::RandomToken(24), account,
                            *peer, psip::RandomToken(16));
  if (!built) return base::Fail(built.error());
  psip::Request req = std::move(*built);

  Context mctx = ctx;
  base::CancelFunc cancel;
  // The 15 seconds apply only when the caller set no deadline; a caller's own deadline stands,
  // shorter or longer.
  if (!ctx.Deadline()) std::tie(mctx, cancel) = base::WithTimeout(ctx, kMessageTimeout);
  // Runs the cancel function on every way out, including the early error return. It is empty when
  // the caller's deadline is used, hence the test before the call.
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() {
      if (f) f();
    }
  } guard{cancel};

  std::string used;  // read again for every message: none is cached
  auto resp = sendOutOfDialog(mctx, req,
                              {.sent = "MESSAGE >>>",
                               .response = "<<< MESSAGE response",
                               .auth_response = "<<< MESSAGE auth response",
                               .send_error = "message send",
                               .auth_error = "message",
                               .proxy = account.OutboundProxy,
                               .account = account.AccountID,
                               .auth_user = account.AuthUsername,
                               .client = cliFor(account.Transport),
                               .password = [&] { return deps_.Secret(account.SecretRef); }},
                              used);
  if (!resp) return base::Fail(resp.error());
  // Any final status ends up here, so callers must look at the code: a 404 is a value, not an
  // error. Bytes of the phrase that are not UTF-8 are replaced.
  return port::SipResult{resp->status, base::ToValidUtf8(resp->reason)};
}

void OnMessage(Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx) {
  a.traceMessage("MESSAGE <<<", req);
  // A request without the header is taken as plain text. The prefix test also lets parameters
  // through, as in "text/plain;charset=utf-8".
  if (auto ct = req.headers.Get("Content-Type")) {
    std::string type = base::ToLowerAscii(base::TrimSpace(*ct));
    if (!type.empty() && !type.starts_with("text/plain")) {
      Respond(a, req, tx, 415, "Unsupported Media Type");
      return;
    }
  }
  // Counts raw bytes, line ends included; a body of exactly kMaxBodyBytes still passes.
  if (req.body.size() > tovu::messaging::kMaxBodyBytes) {
    Respond(a, req, tx, 413, "Request Entity Too Large");
    return;
  }
  // Trimming serves this test only: "hi\r\n" is delivered with its line end, while "\r\n" alone
  // gets the 400.
  if (base::TrimSpace(req.body).empty()) {
    Respond(a, req, tx, 400, "Empty Body");
    return;
  }
  // Answered before the sink runs, so the time the sink takes does not delay the sender's
  // response.
  Respond(a, req, tx, 200, "OK");
  port::IncomingMessage msg;
  // A From that cannot be read leaves the sender empty; the text is delivered all the same.
  if (auto from = psip::GetFrom(req)) msg.From = from->uri.String();
  msg.AccountID = a.attributeInbound(req, "MESSAGE");
  msg.Body = req.body;
  msg.At = std::chrono::system_clock::now();
  a.deps().Sink->OnIncomingMessage(Context::Background(), msg);
}

}  // namespace tovu::vorsa::sip
