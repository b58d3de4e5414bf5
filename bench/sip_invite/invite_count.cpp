// Receives N INVITEs through the SIP user agent into the dialog layer, for
// callgrind.sh: a plain UDP socket on loopback sends each INVITE, the
// server's handler makes the dialog (ServerCache::ReadInvite) and answers
// 486 through it, and the socket acknowledges the 486 before the next
// INVITE goes. The instructions of N INVITEs less those of one, divided by
// N-1, are the cost of one received INVITE, free of start-up.
//
//   sip-invite-count N

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "../sip_message/messages.hpp"
#include "platform/sip/dialog/dialog.hpp"
#include "platform/sip/ua/rawpeer.hpp"
#include "platform/sip/ua/ua.hpp"

namespace sip = tovu::platform::sip;
namespace dlg = tovu::platform::sip::dialog;
using namespace std::chrono_literals;

namespace {

// The INVITE of round i: its own branch, Call-ID and From tag.
std::string Invite(int i, std::uint16_t port) {
  std::string m = tovu::bench::kInvite;
  auto swap = [&](std::string_view from, const std::string& to) {
    if (auto at = m.find(from); at != std::string::npos) m.replace(at, from.size(), to);
  };
  const std::string n = std::to_string(i);
  swap("192.0.2.10:5060;branch=z9hG4bK5f2a91c0e3b84d7a", "127.0.0.1:" + std::to_string(port) + ";branch=z9hG4bKb" + n);
  swap("3848276298220188511@192.0.2.10", "call-" + n + "@127.0.0.1");
  swap("tag=9fxced76sl3kq2ab", "tag=f" + n);
  return m;
}

// The ACK of a non-2xx final response: the INVITE's branch, the answer's To.
std::string Ack(int i, std::uint16_t port, std::string_view to) {
  const std::string n = std::to_string(i);
  return "ACK sip:bob@biloxi.example.com SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";branch=z9hG4bKb" + n + ";rport\r\n"
         "Max-Forwards: 70\r\n"
         "From: \"Alice Smith\" <sip:alice@atlanta.example.com>;tag=f" + n + "\r\n"
         "To: " + std::string(to) + "\r\n"
         "Call-ID: call-" + n + "@127.0.0.1\r\n"
         "CSeq: 1 ACK\r\n"
         "Content-Length: 0\r\n\r\n";
}

// The value of a header line of a response, or "".
std::string HeaderOf(const std::string& msg, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  auto at = msg.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return msg.substr(at, msg.find("\r\n", at) - at);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 0;
  if (n < 1) {
    std::fprintf(stderr, "usage: sip-invite-count N\n");
    return 2;
  }
  auto ua = sip::UserAgent::Create({});
  if (!ua) return 1;
  auto client = sip::Client::Create(*ua, {.kind = sip::ClientKind::Udp, .host = "127.0.0.1", .rport = true,
                                          .local_addr = ""});
  if (!client) return 1;
  dlg::CacheOptions opts;
  opts.contact.uri = *sip::ParseUri("sip:bob@127.0.0.1");
  dlg::ServerCache cache(std::move(*client), opts);
  sip::Server server(*ua);
  server.Handle("INVITE", [&](const sip::Request& req, std::shared_ptr<sip::ServerTransaction> tx) {
    auto leg = cache.ReadInvite(req, tx);
    if (!leg) {
      (void)tx->Respond(sip::MakeResponse(req, 400, "Bad Request"));
      return;
    }
    (void)(*leg)->WriteResponse(sip::MakeResponse((*leg)->InviteRequest(), 486, "Busy Here"));
    (*leg)->Close();
  });
  auto listening = server.Listen("udp", "127.0.0.1:0");
  if (!listening) return 1;
  const std::string bound = (*listening)->Bound();
  const auto port = static_cast<std::uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));

  sip::rawpeer::Udp peer;
  int answered = 0;
  for (int i = 0; i < n; ++i) {
    peer.Send(port, Invite(i, peer.Port()));
    for (;;) {
      auto got = peer.Receive(5s);
      if (!got) break;
      if (got->starts_with("SIP/2.0 1")) continue;
      if (got->starts_with("SIP/2.0 486")) {
        peer.Send(port, Ack(i, peer.Port(), HeaderOf(*got, "To")));
        ++answered;
      }
      break;
    }
  }
  cache.Close();
  listening->reset();
  (*ua)->Close();
  std::printf("answered %d of %d\n", answered, n);
  return answered == n ? 0 : 1;
}
