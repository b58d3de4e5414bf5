// A small phone for the dialog tests: a user agent listening on loopback
// (UDP and TCP on one port), its UDP and stream clients with a client and a
// server dialog cache each, and handlers wired the way the signalling
// adapter wires them. Used by the tests only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>

#include "base/task.hpp"
#include "platform/sip/dialog/dialog.hpp"
#include "platform/sip/ua/testpeer.hpp"

namespace tovu::platform::sip::dialog::testing {

using namespace std::chrono_literals;

using testpeer::Within;

// Runs a SIP phone on loopback that tests can drive from their own thread. Its handlers take each
// request from the server, look for its dialog in the session caches, and record it under one
// mutex, whose condition variable wakes the test waiting for it. An INVITE without a To tag opens
// a session, which is queued for NextIncoming before the phone answers it; one with a tag joins
// the other in-dialog requests. Construction returns once the listener has an address, and
// destruction closes the user agent before the caches its handlers use.
struct Incoming {
  std::shared_ptr<ServerSession> session;
  std::shared_ptr<ServerTransaction> tx;
};

// Construction throws std::runtime_error if the user agent, the listener or a client can't be set
// up. The handlers capture this, so the phone has to stay at one address; its mutex already rules
// out copy and move.
class Phone {
 public:
  // What to do with a new INVITE; the default rings and answers.
  using InviteFn = std::function<void(Incoming)>;

  // ACKs of 2xx leave by the caches' default (the client's Send); with
  // count_acks through a hook that counts them and sends the same way.
  explicit Phone(std::string user = "alice", TimerConfig timers = {}, bool count_acks = false)
      : user_(std::move(user)) {
    auto ua = UserAgent::Create({.name = "Tovu-Dialog-Test",
                                 .tls = {},
                                 .timers = timers,
                                 .limits = {},
                                 .handler_threads = 8,
                                 .handler_queue = 32,
                                 .log = base::Logger()});
    if (!ua) throw std::runtime_error(ua.error().Message());
    ua_ = *ua;
    server_ = std::make_unique<Server>(ua_);
    auto bound = std::make_shared<std::promise<std::string>>();
    // A promise accepts one value and throws on a second. The exchange lets the first call of tell
    // through and ignores later ones, such as the failure report when listening ends after the
    // address was delivered.
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto tell = [bound, told](const std::string& b) {
      if (!told->exchange(true)) bound->set_value(b);
    };
    listen_ = base::Task(base::Context::Background(), [this, tell](const base::Context& ctx) {
      auto st = server_->ListenAndServe(ctx, "udp", "127.0.0.1:0", tell);
      // An empty address stands for failure. Without it the constructor would wait forever on the
      // future when listening fails.
      if (!st) tell("");
    });
    addr_ = bound->get_future().get();
    if (addr_.empty()) throw std::runtime_error("listen failed");
    port_ = static_cast<std::uint16_t>(std::stoi(addr_.substr(addr_.rfind(':') + 1)));
    auto udp = Client::Create(ua_, {.kind = ClientKind::Udp, .host = "127.0.0.1", .rport = true, .local_addr = addr_});
    auto stream = Client::Create(ua_, {.kind = ClientKind::Stream, .host = "127.0.0.1", .rport = true, .local_addr = ""});
    if (!udp || !stream) throw std::runtime_error("client");
    udp_client_.emplace(*udp);
    stream_client_.emplace(*stream);
    auto opts = [&](bool stream_kind) {
      CacheOptions o;
      // The stream Contact has the same address and port as the UDP one, and the transport
      // parameter tells the peer to use TCP for its in-dialog requests.
      o.contact.uri = *ParseUri("sip:" + user_ + "@" + addr_ + (stream_kind ? ";transport=tcp" : ""));
      if (count_acks) {
        // The hook outlives this constructor, so it holds its own copy of the client and shares
        // the counter instead of referring to locals. An ACK counts only if Send succeeded.
        o.send = [client = stream_kind ? *stream : *udp, acks = acks_](const base::Context& ctx,
                                                                       Request r) mutable {
          auto st = client.Send(ctx, std::move(r));
          if (st) ++*acks;
          return st;
        };
      }
      o.t1 = timers.t1;
      return o;
    };
    udp_.client = std::make_unique<ClientCache>(*udp, opts(false));
    udp_.server = std::make_unique<ServerCache>(*udp, opts(false));
    stream_.client = std::make_unique<ClientCache>(*stream, opts(true));
    stream_.server = std::make_unique<ServerCache>(*stream, opts(true));
    Install();
  }

  // Members are destroyed in reverse order, so the mutex, queues and caches would go before the
  // user agent. The explicit shutdown keeps a running handler from touching them after that.
  ~Phone() {
    // Handlers first (Close waits for running ones), then the caches they use.
    ua_->Close();
    listen_.Stop();
    udp_.client.reset();
    udp_.server.reset();
    stream_.client.reset();
    stream_.server.reset();
  }

  const std::string& Addr() const { return addr_; }
  std::uint16_t Port() const { return port_; }
  const std::string& User() const { return user_; }
  Uri Aor() const { return *ParseUri("sip:" + user_ + "@" + addr_); }
  const std::shared_ptr<UserAgent>& UA() const { return ua_; }
  Client& UdpClient() { return *udp_client_; }
  Client& StreamClient() { return *stream_client_; }
  ClientCache& Clients(std::string_view transport) { return *CachesFor(transport).client; }
  ServerCache& Servers(std::string_view transport) { return *CachesFor(transport).server; }
  // ACKs sent, when constructed with count_acks.
  int AcksSent() const { return *acks_; }

  void OnInvite(InviteFn fn) {
    // A new function applies from the next INVITE on; a handler that already copied the old one
    // finishes with it. An empty function restores the default.
    std::lock_guard lock(mu_);
    on_invite_ = std::move(fn);
  }
  // Requests inside a dialog other than BYE, ACK and CANCEL (re-INVITE,
  // UPDATE, INFO, PRACK, ...); the default answers 200 with this phone's
  // Contact.
  void OnInDialog(std::function<void(const Request&, const std::shared_ptr<ServerTransaction>&)> fn) {
    std::lock_guard lock(mu_);
    on_in_dialog_ = std::move(fn);
  }

  // The next incoming dialog (its handler may still be running), or nothing
  // within the time.
  std::optional<Incoming> NextIncoming(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !incoming_.empty(); })) return std::nullopt;
    Incoming in = incoming_.front();
    // Each dialog is handed out once, oldest first.
    incoming_.pop_front();
    return in;
  }

  // Methods of the requests received in dialogs, in order.
  std::vector<Request> Received() {
    // Returns a copy of the whole requests, not only their methods. The INVITE that opens a dialog
    // is absent, while requests answered 481 are included.
    std::lock_guard lock(mu_);
    return received_;
  }
  // Counts from the phone's construction, not from this call: to wait for a second UPDATE after
  // one has arrived, pass n = 2.
  bool WaitReceived(std::string_view method, std::size_t n = 1, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t k = 0;
      for (const auto& r : received_) k += r.method == method;
      return k >= n;
    });
  }

  // A plain INVITE from this phone to `target`.
  Request Invite(const Uri& target, std::string transport = "UDP") const {
    Request r;
    r.method = "INVITE";
    r.uri = target;
    r.transport = std::move(transport);
    NameAddr from;
    from.uri = Aor();
    r.headers.Append("From", from.String());
    // This To has no tag, which is how the receiving phone tells a new call from a re-INVITE.
    NameAddr to;
    to.uri = target;
    r.headers.Append("To", to.String());
    r.headers.Append("Content-Type", "application/sdp");
    r.body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
    return r;
  }

  // Answers an incoming INVITE: 180, then 200 with a body.
  static void RingAndAnswer(const Incoming& in) {
    (void)in.session->WriteResponse(MakeResponse(in.session->InviteRequest(), 180, "Ringing"));
    Response ok = MakeResponse(in.session->InviteRequest(), 200, "OK");
    ok.headers.Append("Content-Type", "application/sdp");
    ok.body = "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4002 RTP/AVP 0\r\n";
    (void)in.session->WriteResponse(ok);
  }

 private:
  struct Caches {
    std::unique_ptr<ClientCache> client;
    std::unique_ptr<ServerCache> server;
  };
  Caches& CachesFor(std::string_view transport) {
    // The comparison is exact, and every string not listed here selects the UDP pair.
    return (transport == "TCP" || transport == "TLS" || transport == "tcp") ? stream_ : udp_;
  }
  // Compares addresses, so the argument must be a reference to one of the two members, not a copy.
  Caches& Other(Caches& c) { return &c == &udp_ ? stream_ : udp_; }

  void Note(const Request& req) {
    std::lock_guard lock(mu_);
    received_.push_back(req);
    cv_.notify_all();
  }

  void Install() {
    server_->Handle("INVITE", [this](const Request& req, std::shared_ptr<ServerTransaction> tx) {
      auto to = GetTo(req);
      if (to && to->Tag()) {
        InDialog(req, tx);
        return;
      }
      auto s = CachesFor(req.transport).server->ReadInvite(req, tx);
      if (!s) {
        (void)tx->Respond(MakeResponse(req, 400, "Bad Request"));
        return;
      }
      InviteFn fn;
      {
        std::lock_guard lock(mu_);
        // The function is copied under the lock and called without it. It may block or call phone
        // methods that take the same non-recursive mutex, which would deadlock if it were still
        // held.
        fn = on_invite_;
      }
      Incoming in{*s, tx};
      {
        std::lock_guard lock(mu_);
        // Queued before the INVITE is answered, so a test can get the session while the call is
        // still ringing.
        incoming_.push_back(in);
        cv_.notify_all();
      }
      if (fn) {
        fn(in);
      } else {
        RingAndAnswer(in);
      }
    });
    server_->Handle("ACK", [this](const Request& req, std::shared_ptr<ServerTransaction> tx) {
      Caches& c = CachesFor(req.transport);
      // A dialog opened over TCP can get its ACK over UDP, so the other transport's cache is tried
      // too. Noting comes last: once WaitReceived("ACK") returns, the caches have already been
      // offered the ACK.
      if (!c.server->ReadAck(req, tx)) (void)Other(c).server->ReadAck(req, tx);
      Note(req);
    });
    server_->Handle("BYE", [this](const Request& req, std::shared_ptr<ServerTransaction> tx) {
      // Noted before the session handles it, so after WaitReceived("BYE") a test still has to poll
      // for the ended state.
      Note(req);
      for (Caches* c : {&CachesFor(req.transport), &Other(CachesFor(req.transport))}) {
        if (c->server->ReadBye(req, tx)) return;
      }
      // No server session took the BYE, so this phone may be the caller and the peer is hanging
      // up. Client sessions are looked up first and then given the request.
      for (Caches* c : {&CachesFor(req.transport), &Other(CachesFor(req.transport))}) {
        if (auto s = c->client->MatchRequestDialog(req)) {
          (void)(*s)->ReadBye(req, tx);
          return;
        }
      }
      (void)tx->Respond(MakeResponse(req, 481, "Call/Transaction Does Not Exist"));
    });
    for (const char* m : {"UPDATE", "INFO", "PRACK", "NOTIFY", "REFER", "OPTIONS"}) {
      server_->Handle(m, [this](const Request& req, std::shared_ptr<ServerTransaction> tx) { InDialog(req, tx); });
    }
  }

  void InDialog(const Request& req, const std::shared_ptr<ServerTransaction>& tx) {
    // Recorded before any response, so a peer that has its answer can rely on the request being in
    // Received().
    Note(req);
    std::function<void(const Request&, const std::shared_ptr<ServerTransaction>&)> fn;
    {
      std::lock_guard lock(mu_);
      fn = on_in_dialog_;
    }
    // A custom function replaces the dialog check as well as the answer, so it must respond
    // through tx itself.
    if (fn) {
      fn(req, tx);
      return;
    }
    // OPTIONS is also valid outside a dialog, so it gets 200 without a match.
    if (req.method != "OPTIONS" && !Matches(req)) {
      (void)tx->Respond(MakeResponse(req, 481, "Call/Transaction Does Not Exist"));
      return;
    }
    Response ok = MakeResponse(req, 200, "OK");
    ok.headers.Append("Contact", "<sip:" + user_ + "@" + addr_ + ">");
    // A re-INVITE gets its own offer back as the answer: an offer of audio port 4000 is answered
    // with 4000. Other methods, and an INVITE without a body, get a 200 without one.
    if (req.method == "INVITE" && !req.body.empty()) {
      ok.headers.Append("Content-Type", "application/sdp");
      ok.body = req.body;
    }
    (void)tx->Respond(ok);
  }

 public:
  // Whether a request belongs to one of this phone's dialogs.
  bool Matches(const Request& req) {
    // Both roles are searched because the phone may have called or been called in the dialog.
    for (Caches* c : {&udp_, &stream_}) {
      if (c->server->MatchRequestDialog(req) || c->client->MatchRequestDialog(req)) return true;
    }
    return false;
  }

 private:

  std::string user_;
  std::shared_ptr<UserAgent> ua_;
  std::unique_ptr<Server> server_;
  base::Task listen_;
  std::string addr_;
  std::uint16_t port_ = 0;
  std::optional<Client> udp_client_;
  std::optional<Client> stream_client_;
  std::shared_ptr<std::atomic<int>> acks_ = std::make_shared<std::atomic<int>>(0);
  Caches udp_;
  Caches stream_;

  std::mutex mu_;
  // Shared by waits for dialogs and for requests, hence notify_all: waking a single waiter could
  // pick one whose condition hasn't changed.
  std::condition_variable cv_;
  InviteFn on_invite_;
  std::function<void(const Request&, const std::shared_ptr<ServerTransaction>&)> on_in_dialog_;
  std::deque<Incoming> incoming_;
  std::vector<Request> received_;
};

}  // namespace tovu::platform::sip::dialog::testing
