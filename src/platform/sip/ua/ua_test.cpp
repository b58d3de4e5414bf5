/*
 * Runs user agents, servers and clients against each other and against hand-driven sockets, with
 * real UDP and TCP traffic on 127.0.0.1. Many cases put one user agent behind Serving, which runs
 * its server on a task and gives out the bound address, and aim a Client of a second user agent at
 * that address. Handlers run apart from the test's own thread, so what they see comes back through
 * promises or a vector under a mutex, and a shared future holds a handler until the test lets it
 * go. Where the bytes or the connection matter, a raw socket plays one of the two sides.
 */
#include "platform/sip/ua/ua.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/task.hpp"
#include "platform/sip/values.hpp"
#include "platform/sip/ua/rawpeer.hpp"
#include "platform/sip/ua/uatest_test.hpp"

namespace tovu::platform::sip {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The four handler threads matter to the blocking-handler test, which needs a thread left over
// while one handler waits. Tests about the bounds themselves build their user agent by hand with
// smaller numbers.
std::shared_ptr<UserAgent> NewAgent(std::string name) {
  auto ua = UserAgent::Create({.name = std::move(name),
                               .tls = {},
                               .timers = {},
                               .limits = {},
                               .handler_threads = 4,
                               .handler_queue = 8,
                               .log = base::Logger()});
  EXPECT_TRUE(ua.has_value()) << (ua ? "" : ua.error().Message());
  return *ua;
}

// A user agent serving on 127.0.0.1 (UDP and TCP, one port) from a thread.
class Serving {
 public:
  // The server is built from the member ua_, not from the parameter, which has been moved from by
  // then; this relies on ua_ being declared before server_. The constructor returns only once the
  // address is known, so a test can send to addr() straight away.
  explicit Serving(std::shared_ptr<UserAgent> ua) : ua_(std::move(ua)), server_(ua_) {
    // Shared and told once: ListenAndServe may fail after it has told (the
    // user agent closed), when this constructor has long returned.
    auto bound = std::make_shared<std::promise<std::string>>();
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto tell = [bound, told](const std::string& b) {
      // exchange returns the earlier value, so only the first call reaches set_value. A second
      // set_value on the same promise would throw std::future_error inside the task.
      if (!told->exchange(true)) bound->set_value(b);
    };
    auto fut = bound->get_future();
    // The task works on server_ through this, so it is started in the body, after the members are
    // built, and stopped in the destructor before they go away. It holds its own copy of tell,
    // which keeps the promise alive after the constructor's locals are gone.
    task_ = base::Task(base::Context::Background(), [this, tell](const base::Context& ctx) {
      auto st = server_.ListenAndServe(ctx, "udp", "127.0.0.1:0", tell);
      if (!st) tell("failed: " + st.error().Message());
    });
    addr_ = fut.get();
  }
  ~Serving() { task_.Stop(); }
  Server& server() { return server_; }
  const std::string& addr() const { return addr_; }

 private:
  std::shared_ptr<UserAgent> ua_;
  Server server_;
  std::string addr_;
  base::Task task_;
};

// A loopback TCP or UDP port that nobody listens on (bound, then released).
std::uint16_t UnusedPort(int type = SOCK_STREAM) {
  // Port 0 lets the kernel pick a free port, which is then read back from the socket. UDP and TCP
  // ports are separate, so the type must match the transport the test will use.
  testpeer::Fd probe = testpeer::BindLoopback(type, 0);
  return rawpeer::LocalPort(probe.get());
}

// The time runs from this call, so each operation gets a fresh Deadline in its argument list
// instead of sharing one context. The cancel functions are kept in a static vector, one more for
// each call.
base::Context Deadline(std::chrono::milliseconds d) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  static std::vector<base::CancelFunc> keep;  // cancelled at exit; tests are short
  keep.push_back(cancel);
  return ctx;
}

// The parameter is the transport name. It goes into the requests as it is and also picks the
// client kind: "UDP" gives ClientKind::Udp, anything else ClientKind::Stream.
class UaTest : public ::testing::TestWithParam<const char*> {};

// OPTIONS and MESSAGE both ways between two user agents, over UDP and TCP:
// the client completes what is missing, keeps what the caller set, and the
// server records where requests came from.
TEST_P(UaTest, RequestsAndResponsesBothWays) {
  const std::string transport = GetParam();
  auto alice = NewAgent("Alice/1");
  auto bob = NewAgent("Bob/1");
  Serving a(alice), b(bob);
  ASSERT_THAT(b.addr(), StartsWith("127.0.0.1:"));

  std::promise<Request> seen;
  b.server().Handle("OPTIONS", [&](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    // A promise takes one value, so this handler can serve just one OPTIONS in this test. The
    // value is set before the response goes out, so it is ready by the time the client has its
    // 200.
    seen.set_value(req);
    (void)tx->Respond(MakeResponse(req, 200));
  });
  b.server().Handle("MESSAGE", [](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    Response r = MakeResponse(req, 202);
    r.body = "got " + req.body;
    (void)tx->Respond(std::move(r));
  });
  a.server().Handle("MESSAGE", [](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    (void)tx->Respond(MakeResponse(req, 200));
  });

  auto kind = transport == "UDP" ? ClientKind::Udp : ClientKind::Stream;
  // Giving the client the address the server listens on ties the two together: over UDP the
  // request must then come from that very socket, which the check on got.source relies on.
  auto from_alice = Client::Create(alice, {.kind = kind, .host = "127.0.0.1", .rport = true, .local_addr = a.addr()});
  auto from_bob = Client::Create(bob, {.kind = kind, .host = "127.0.0.1", .rport = true, .local_addr = b.addr()});
  ASSERT_TRUE(from_alice && from_bob);

  auto resp = from_alice->Do(Deadline(5s), MakeRequest("OPTIONS", "sip:bob@" + b.addr(), transport));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.Get("Server").value_or(""), "Bob/1");
  EXPECT_EQ(resp->transport, transport);
  // A response carries back the Via of its request, so this is the one the client made up. The
  // z9hG4bK prefix marks a branch that is unique to its transaction, as RFC 3261 asks.
  auto via = GetTopVia(*resp);
  ASSERT_TRUE(via.has_value());
  EXPECT_THAT(std::string(via->Branch().value_or("")), StartsWith("z9hG4bK"));
  EXPECT_TRUE(via->Rport().has_value());

  Request got = seen.get_future().get();
  EXPECT_EQ(got.transport, transport);
  EXPECT_THAT(got.source, StartsWith("127.0.0.1:"));
  // Over TCP only the host part of the source is checked, since the port there belongs to the
  // connection and not to the listener.
  if (transport == "UDP") {
    EXPECT_EQ(got.source, a.addr());  // requests leave from the listening socket
  }
  EXPECT_EQ(got.headers.Get("Max-Forwards").value_or(""), "70");
  EXPECT_EQ(got.headers.Get("User-Agent").value_or(""), "Alice/1");
  // The request was built without a CSeq, so numbering starts at 1. The From tag, the To taken
  // from the request URI and the Call-ID below are filled in by the client in the same way.
  EXPECT_EQ(GetCSeq(got)->seq, 1u);
  EXPECT_TRUE(GetFrom(got)->Tag().has_value());
  EXPECT_EQ(GetTo(got)->uri.String(), "sip:bob@" + b.addr());
  EXPECT_GE(GetCallId(got)->size(), 16u);

  // What the caller set is kept.
  Request msg = MakeRequest("MESSAGE", "sip:bob@" + b.addr(), transport);
  // Everything appended here must come back unchanged in the response. To is left out on purpose
  // of the mix: the client still has to fill it in next to the given headers.
  msg.headers.Append("From", "<sip:alice@example.com>;tag=mytag");
  msg.headers.Append("Call-ID", "msg-123");
  msg.headers.Append("CSeq", "7 MESSAGE");
  msg.headers.Append("Content-Type", "text/plain");
  msg.body = "hello";
  resp = from_alice->Do(Deadline(5s), msg);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 202);
  EXPECT_EQ(resp->body, "got hello");
  EXPECT_EQ(*GetCallId(*resp), "msg-123");
  EXPECT_EQ(GetCSeq(*resp)->seq, 7u);
  EXPECT_EQ(GetFrom(*resp)->Tag().value_or(""), "mytag");
  // The request had no To tag, so this one was added by the answering side.
  EXPECT_TRUE(GetTo(*resp)->Tag().has_value());

  // The same two user agents with the roles swapped: alice's server answers and bob's client asks,
  // so each is client and server at once.
  resp = from_bob->Do(Deadline(5s), MakeRequest("MESSAGE", "sip:alice@" + a.addr(), transport));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);

  // No handler: 405 with what is allowed.
  resp = from_alice->Do(Deadline(5s), MakeRequest("SUBSCRIBE", "sip:bob@" + b.addr(), transport));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 405);
  EXPECT_THAT(std::string(resp->headers.Get("Allow").value_or("")), HasSubstr("MESSAGE"));
}

// Each TEST_P of UaTest runs once per value, also the one defined further down, so a new one must
// hold for both transports.
INSTANTIATE_TEST_SUITE_P(Transports, UaTest, ::testing::Values("UDP", "TCP"));

// A request sent outside any transaction (the ACK of a 2xx) leaves the way a
// transaction's would: from the listening UDP socket, or on the connection
// the client already keeps to that peer; a re-send keeps its branch.
TEST_P(UaTest, SendLeavesOnceWithoutATransactionTheWayTransactionsGo) {
  const std::string transport = GetParam();
  auto alice = NewAgent("Alice/1");
  auto bob = NewAgent("Bob/1");
  Serving a(alice), b(bob);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Request> seen;
  // Handlers may run on several threads at once, so the vector is touched only under the lock, and
  // each arrival wakes the wait at the end of the test.
  auto note = [&](const Request& req) {
    std::lock_guard lock(mu);
    seen.push_back(req);
    cv.notify_all();
  };
  b.server().Handle("OPTIONS", [&](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    note(req);
    (void)tx->Respond(MakeResponse(req, 200));
  });
  b.server().Handle("ACK", [&](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    // An ACK gets no response in SIP, so this handler only records it.
    EXPECT_TRUE(tx->IsAck());
    note(req);
  });
  auto kind = transport == "UDP" ? ClientKind::Udp : ClientKind::Stream;
  auto client = Client::Create(alice, {.kind = kind, .host = "127.0.0.1", .rport = true, .local_addr = a.addr()});
  ASSERT_TRUE(client.has_value());

  // This goes first for two reasons: its source becomes the reference for the ACKs in seen[0], and
  // over TCP it opens the connection that they have to reuse.
  auto resp = client->Do(Deadline(5s), MakeRequest("OPTIONS", "sip:bob@" + b.addr(), transport));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();

  Request ack = MakeRequest("ACK", "sip:bob@" + b.addr(), transport);
  ack.headers.Append("From", "<sip:alice@127.0.0.1>;tag=a1");
  ack.headers.Append("To", "<sip:bob@127.0.0.1>;tag=b1");
  ack.headers.Append("Call-ID", "send-call");
  ack.headers.Append("CSeq", "4 ACK");
  // ack has no Via yet and must not gain one from this call. Had Send written its Via into the
  // caller's request, Complete below would keep it and the first two branches would be equal.
  auto st = client->Send(Deadline(5s), ack);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // Completed by the caller first, as a dialog does to re-send the same ACK.
  ASSERT_TRUE(client->Complete(ack).has_value());
  // The completed request now holds its own Via, so both rounds go out with the same branch, as a
  // repeated ACK should.
  for (int i = 0; i < 2; ++i) {
    st = client->Send(Deadline(5s), ack);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }

  std::unique_lock lock(mu);
  // Four is one OPTIONS, one ACK sent before Complete and two after it. The lock stays held from
  // here on, so seen can be read without further care.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() == 4; })) << seen.size();
  const Request& options = seen[0];
  // The ACK in seen[i] puts its branch in branches[i - 1]: index 0 is for the one sent before
  // Complete, 1 and 2 for the re-sends.
  std::vector<std::string> branches;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const Request& got = seen[i];
    EXPECT_EQ(got.method, "ACK");
    EXPECT_EQ(got.transport, transport);
    EXPECT_EQ(got.source, options.source);  // same socket or same connection
    EXPECT_EQ(*GetCallId(got), "send-call");
    EXPECT_EQ(GetCSeq(got)->seq, 4u);
    EXPECT_EQ(GetFrom(got)->Tag().value_or(""), "a1");
    EXPECT_EQ(GetTo(got)->Tag().value_or(""), "b1");
    EXPECT_EQ(got.headers.Get("Max-Forwards").value_or(""), "70");
    auto via = GetTopVia(got);
    ASSERT_TRUE(via.has_value());
    EXPECT_EQ(via->transport, transport);
    branches.emplace_back(via->Branch().value_or(""));
    EXPECT_THAT(branches.back(), StartsWith("z9hG4bK"));
  }
  EXPECT_NE(branches[0], branches[1]);
  EXPECT_EQ(branches[1], branches[2]);
  if (transport == "UDP") {
    EXPECT_EQ(options.source, a.addr());
  }
}

// Complete keeps the caller's top Via when it has a branch (only the top
// one counts) and gives an untagged From a tag; what it cannot read is an
// error, not a guess.
TEST(UaBehaviour, CompleteChecksTheCallersViaAndTagsTheFrom) {
  auto alice = NewAgent("");
  auto client = Client::Create(alice, {.kind = ClientKind::Udp, .host = "127.0.0.1", .rport = false, .local_addr = ""});
  ASSERT_TRUE(client.has_value());
  constexpr const char* kNone = nullptr;
  constexpr const char* kTagged = "+tag";  // the From as given with a new tag
  // A case gives the headers to append and what From must look like afterwards. When want is null
  // the call must fail, and error is a part of the message that names the cause; otherwise error
  // is not read.
  struct Case {
    const char* name;
    const char* via;   // kNone: no Via given
    const char* from;  // kNone: no From given
    const char* want;  // the From afterwards (kTagged, or the exact value); kNone: an error
    const char* error = "";
  } cases[] = {
      {"nothing given", kNone, kNone, kTagged},
      {"tagged From kept", "SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKmine", "<sip:a@h>;tag=f1", "<sip:a@h>;tag=f1"},
      {"untagged From", kNone, "\"A, B\" <sip:a@h>", kTagged},
      {"untagged bare From", kNone, "sip:a@h;x=1", kTagged},
      {"tag in capitals", kNone, "<sip:a@h>;TAG=f2", "<sip:a@h>;TAG=f2"},
      {"quoted tag", kNone, "<sip:a@h>;tag=\"f 3\"", "<sip:a@h>;tag=\"f 3\""},
      {"empty tag", kNone, "<sip:a@h>;tag=", "<sip:a@h>;tag="},
      {"other scheme", kNone, "<tel:+15551234567>", kTagged},
      {"unreadable From", kNone, "<sip:a@h", kNone, "name-addr"},
      {"Via without branch", "SIP/2.0/UDP 127.0.0.1:5999", "<sip:a@h>;tag=f1", kNone, "no branch"},
      {"Via with an empty branch", "SIP/2.0/UDP 127.0.0.1:5999;branch=", "<sip:a@h>;tag=f1", "<sip:a@h>;tag=f1"},
      {"second Via without branch", "SIP/2.0/UDP a;branch=z9hG4bK1, SIP/2.0/UDP b", kNone, kTagged},
      {"only the second Via with a branch", "SIP/2.0/UDP a, SIP/2.0/UDP b;branch=z9hG4bK1", kNone, kNone,
       "no branch"},
      {"unreadable Via", "SIP/2.0/UDP", kNone, kNone, "Via"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = MakeRequest("OPTIONS", "sip:bob@127.0.0.1:5999");
    if (c.via) req.headers.Append("Via", c.via);
    if (c.from) req.headers.Append("From", c.from);
    // Complete changes req in place, so the checks below look at req and use the returned value
    // only to tell success from failure.
    auto flow = client->Complete(req);
    if (!c.want) {
      ASSERT_FALSE(flow.has_value());
      EXPECT_TRUE(base::Is(flow.error(), ErrBadRequest)) << flow.error().Message();
      EXPECT_THAT(flow.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(flow.has_value()) << flow.error().Message();
    // This counts header fields, not Via values: the case with two comma-separated values was
    // appended as one field and must still count as 1, which shows that no Via was added in front
    // of it.
    EXPECT_EQ(req.headers.Count("Via"), 1u);
    if (c.via) {
      // Compared as text, so the given Via must survive without being reordered or printed anew.
      EXPECT_EQ(req.headers.Get("Via"), c.via);
    } else {
      EXPECT_THAT(std::string(GetTopVia(req).value().Branch().value_or("")), StartsWith("z9hG4bK"));
    }
    auto from = req.headers.Get("From");
    ASSERT_TRUE(from.has_value());
    // Compared by content through string_view; comparing the bare pointers would only compare
    // addresses.
    if (std::string_view(c.want) != kTagged) {
      EXPECT_EQ(*from, c.want);
      continue;
    }
    const NameAddr parsed = GetFrom(req).value();
    auto tag = parsed.Tag();
    ASSERT_TRUE(tag.has_value());
    EXPECT_FALSE(tag->empty());
    if (c.from) {
      // The tag goes at the end and the rest stays as it was written: sip:a@h;x=1 must become
      // sip:a@h;x=1;tag= followed by the new tag, and the quoted name "A, B" must not be split at
      // its comma.
      EXPECT_EQ(*from, std::string(c.from) + ";tag=" + std::string(*tag));
    }
  }
  alice->Close();
}

// Send reports what stops it and retries nothing.
TEST(UaBehaviour, SendFailuresAreReturned) {
  auto alice = NewAgent("");
  auto udp = Client::Create(alice, {.kind = ClientKind::Udp, .host = "127.0.0.1", .rport = true, .local_addr = ""});
  auto stream = Client::Create(alice, {.kind = ClientKind::Stream, .host = "127.0.0.1", .rport = true, .local_addr = ""});
  ASSERT_TRUE(udp && stream);
  // The port comes from a TCP probe, so the stream client below has its connection refused instead
  // of running into its deadline.
  const std::string closed = "sip:x@127.0.0.1:" + std::to_string(UnusedPort());

  auto st = stream->Send(Deadline(5s), MakeRequest("ACK", closed, "TCP"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrTransport)) << st.error().Message();

  // A UDP client is asked for a request marked TCP. The mismatch is reported as a bad request, not
  // as a transport failure.
  st = udp->Send(Deadline(1s), MakeRequest("ACK", closed, "TCP"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrBadRequest)) << st.error().Message();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context has ended before Send is called, so the error must be the context's own and not
  // one from the transport.
  cancel();
  st = udp->Send(ctx, MakeRequest("ACK", closed));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().Message();

  // This has to come last: both clients share alice, and once it is closed the earlier causes
  // could no longer be told apart from ErrClosed.
  alice->Close();
  st = udp->Send(Deadline(1s), MakeRequest("ACK", closed));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrClosed)) << st.error().Message();
}

TEST(UaBehaviour, BlockingHandlerDoesNotStopOtherRequestsAndInviteGetsTrying) {
  auto alice = NewAgent("");
  auto bob = NewAgent("");
  Serving b(bob);
  // Declared after b, so it is destroyed before b when an ASSERT leaves the test early. A promise
  // destroyed without a value makes its future ready, which wakes a handler still waiting.
  std::promise<void> release;
  auto released = release.get_future().share();
  b.server().Handle("INVITE", [released](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    released.wait();  // a user deciding
    (void)tx->Respond(MakeResponse(req, 486));
  });
  b.server().Handle("OPTIONS", [](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    (void)tx->Respond(MakeResponse(req, 200));
  });
  auto client = Client::Create(alice, {.kind = ClientKind::Udp, .host = "127.0.0.1", .rport = true, .local_addr = ""});
  ASSERT_TRUE(client.has_value());
  // Start and Receive are used instead of Do because the responses have to be seen one by one:
  // first the 100, then the final 486.
  auto inv = client->Start(Deadline(10s), MakeRequest("INVITE", "sip:bob@" + b.addr()));
  ASSERT_TRUE(inv.has_value());
  auto trying = (*inv)->Receive(Deadline(2s));
  ASSERT_TRUE(trying.has_value()) << trying.error().Message();
  // The handler is still waiting at this point, so the 100 must come from the server side itself
  // and not from the handler.
  EXPECT_EQ(trying->status, 100);
  // The INVITE handler occupies one of bob's four handler threads, so this request needs another
  // one to be answered within its two seconds.
  auto opt = client->Do(Deadline(2s), MakeRequest("OPTIONS", "sip:bob@" + b.addr()));
  ASSERT_TRUE(opt.has_value()) << opt.error().Message();
  EXPECT_EQ(opt->status, 200);
  release.set_value();
  auto busy = (*inv)->Receive(Deadline(2s));
  ASSERT_TRUE(busy.has_value()) << busy.error().Message();
  EXPECT_EQ(busy->status, 486);
}

TEST(UaBehaviour, HandlersAreBoundedAndReplaceable) {
  auto alice = NewAgent("");
  auto bob = UserAgent::Create({.name = "", .tls = {}, .timers = {}, .limits = {}, .handler_threads = 1,
                                .handler_queue = 1, .log = base::Logger()});
  ASSERT_TRUE(bob.has_value());
  Serving b(*bob);
  std::promise<void> release;
  auto released = release.get_future().share();
  b.server().Handle("MESSAGE", [released](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    released.wait();
    (void)tx->Respond(MakeResponse(req, 200));
  });
  auto client = Client::Create(alice, {.kind = ClientKind::Udp, .host = "127.0.0.1", .rport = true, .local_addr = ""});
  ASSERT_TRUE(client.has_value());
  // One request runs, one waits, the third finds no room.
  std::vector<std::shared_ptr<ClientTransaction>> txs;
  for (int i = 0; i < 3; ++i) {
    auto tx = client->Start(Deadline(10s), MakeRequest("MESSAGE", "sip:bob@" + b.addr()));
    ASSERT_TRUE(tx.has_value());
    txs.push_back(*tx);
    // The pause lets each request reach the handler or the queue before the next is sent. Without
    // it the datagrams could be taken in another order, and the refused one need not be txs[2].
    std::this_thread::sleep_for(100ms);  // in this order
  }
  // The refusal is awaited before release is set, so it arrives while the first request still
  // holds the only thread and the second the only place in the queue.
  auto refused = txs[2]->Receive(Deadline(5s));
  ASSERT_TRUE(refused.has_value()) << refused.error().Message();
  EXPECT_EQ(refused->status, 503);
  release.set_value();
  // The running and the waiting request were both accepted, so both must finish with 200 once the
  // handler is let go.
  for (int i = 0; i < 2; ++i) {
    auto r = txs[i]->Receive(Deadline(5s));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
  }
  // A handler replaced while serving takes the next request.
  b.server().Handle("MESSAGE", [](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    (void)tx->Respond(MakeResponse(req, 202));
  });
  auto r = client->Do(Deadline(5s), MakeRequest("MESSAGE", "sip:bob@" + b.addr()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 202);
}

// Past the bound of waiting requests a connection that floods them is
// refused, while another connection of the same host and a UDP peer, each
// asking for little, still get their turn.
TEST(UaBehaviour, AFloodingConnectionLeavesOthersATurnAtTheHandlers) {
  auto alice = NewAgent("");
  auto bob = UserAgent::Create({.name = "", .tls = {}, .timers = {}, .limits = {}, .handler_threads = 1,
                                .handler_queue = 2, .log = base::Logger()});
  ASSERT_TRUE(bob.has_value());
  Serving b(*bob);
  std::promise<void> release;
  auto released = release.get_future().share();
  b.server().Handle("OPTIONS", [released](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    // Only Call-IDs that start with "hog" wait. The requests from the other two peers are answered
    // as soon as they get the one handler thread.
    if (req.headers.Get("Call-ID").value_or("").starts_with("hog")) released.wait();
    (void)tx->Respond(MakeResponse(req, 200));
  });
  const auto port = static_cast<std::uint16_t>(std::stoi(b.addr().substr(b.addr().rfind(':') + 1)));
  // Written by hand so that the sender controls the connection and need not read any answers. The
  // id is used in both branch and Call-ID: a different branch makes each request a transaction of
  // its own, where a repeated one would pass for a retransmission.
  auto options = [](const rawpeer::Tcp& from, const std::string& id) {
    return "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:" + std::to_string(from.Port()) +
           ";branch=z9hG4bK" + id + "\r\nFrom: <sip:h@127.0.0.1>;tag=1\r\nTo: <sip:bob@127.0.0.1>\r\nCall-ID: " + id +
           "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  };
  // A peer that never reads: one request runs, two wait, the rest are refused.
  rawpeer::Tcp hog(port);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(hog.Send(options(hog, "hog" + std::to_string(i))));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((*bob)->Stats().busy < 17 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // Of the 20 requests 1 runs and 2 wait, which leaves 20 - 1 - 2 = 17 refused. Reaching this
  // count first makes sure that the queue is full before the others arrive.
  ASSERT_EQ((*bob)->Stats().busy, 17u);

  auto udp = Client::Create(alice, {.kind = ClientKind::Udp, .host = "127.0.0.1", .rport = true, .local_addr = ""});
  ASSERT_TRUE(udp.has_value());
  auto by_udp = udp->Start(Deadline(10s), MakeRequest("OPTIONS", "sip:bob@" + b.addr()));
  ASSERT_TRUE(by_udp.has_value());
  rawpeer::Tcp other(port);
  ASSERT_TRUE(other.Send(options(other, "other")));
  // Five is the three accepted hog requests, the one over UDP and the one from the second
  // connection. Waiting for both newcomers before the release means they met a full queue and not
  // one that was already draining.
  while ((*bob)->Stats().transactions.pending_servers < 5 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  release.set_value();
  auto r = (*by_udp)->Receive(Deadline(5s));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  auto answer = other.Receive(5s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_THAT(*answer, StartsWith("SIP/2.0 200 "));
  // Still 17: the newcomers were taken in beyond the two that waited, and no accepted request was
  // refused to make room for them.
  EXPECT_EQ((*bob)->Stats().busy, 17u);
}

TEST(UaBehaviour, ContextEndsAndTransportFailuresAreToldApart) {
  auto alice = NewAgent("");
  auto udp = Client::Create(alice, {.kind = ClientKind::Udp, .host = "127.0.0.1", .rport = true, .local_addr = ""});
  auto stream = Client::Create(alice, {.kind = ClientKind::Stream, .host = "127.0.0.1", .rport = true, .local_addr = ""});
  ASSERT_TRUE(udp && stream);
  // A UDP port nobody answers on.
  rawpeer::Udp silent;
  std::string target = "sip:x@127.0.0.1:" + std::to_string(silent.Port());

  auto start = std::chrono::steady_clock::now();
  auto r = udp->Do(Deadline(300ms), MakeRequest("OPTIONS", target));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The cancel comes from another thread because Do blocks this one. Its context has no deadline,
  // so ErrCanceled can only stem from this call.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  r = udp->Do(ctx, MakeRequest("OPTIONS", target));
  // Joined before any ASSERT, since a failing one returns from the test and destroying a joinable
  // std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();
  EXPECT_FALSE(base::Is(r.error(), base::ErrDeadlineExceeded));

  // A TCP port nobody listens on: refused at once.
  auto closed_port = UnusedPort();
  r = stream->Do(Deadline(5s), MakeRequest("OPTIONS", "sip:x@127.0.0.1:" + std::to_string(closed_port), "TCP"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrTransport)) << r.error().Message();
  // The same error must match both kinds: ErrTransport for callers that care about the broad
  // class, ErrUnreachable for those that want to know that nobody was there.
  EXPECT_TRUE(base::Is(r.error(), ErrUnreachable)) << r.error().Message();
  // A UDP port nobody listens on: the ICMP error the kernel reports ends
  // the request at once, well before its timers or the context would.
  const auto closed_udp = UnusedPort(SOCK_DGRAM);
  r = udp->Do(Deadline(20s), MakeRequest("OPTIONS", "sip:x@127.0.0.1:" + std::to_string(closed_udp)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrUnreachable)) << r.error().Message();
  EXPECT_FALSE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Message();

  // Wrong transport for the client.
  r = udp->Do(Deadline(1s), MakeRequest("OPTIONS", target, "TCP"));
  EXPECT_TRUE(base::Is(r.error(), ErrBadRequest));

  // A closed user agent refuses.
  alice->Close();
  r = udp->Do(Deadline(1s), MakeRequest("OPTIONS", target));
  EXPECT_TRUE(base::Is(r.error(), ErrClosed)) << r.error().Message();
}

TEST(UaBehaviour, ListeningOnATakenPortFails) {
  auto one = NewAgent("");
  auto two = NewAgent("");
  Serving a(one);
  Server s(two);
  // Runs on the test's own thread with no callback and a context that does not end, so it comes
  // back only because binding fails. A second user agent is used, so the clash is between two
  // separate sockets on one address.
  auto st = s.ListenAndServe(base::Context::Background(), "udp", a.addr());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrTransport));
}

// Writes all of `bytes` to a stream.
void SendAll(int s, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop drops what was taken and goes on.
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // end the test process. An error stops the loop with the rest unsent, and the caller is not
    // told.
    ssize_t n = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads one SIP message (headers and Content-Length body) from a stream.
std::string ReadMessage(int s, std::string& buffered) {
  while (true) {
    std::size_t end = buffered.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Only the header part is parsed, to learn the body length. With the blank line at offset
      // 200 and Content-Length 2, the message is 200 + 4 + 2 = 206 bytes. Headers that do not
      // parse count as having no body.
      auto m = ParseMessage(buffered.substr(0, end + 4));
      std::size_t len = 0;
      if (m) len = std::visit([](auto& x) { return *GetContentLength(x); }, *m);
      if (buffered.size() >= end + 4 + len) {
        std::string out = buffered.substr(0, end + 4 + len);
        buffered.erase(0, end + 4 + len);
        return out;
      }
    }
    char buf[4096];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) return "";
    buffered.append(buf, static_cast<std::size_t>(n));
  }
}

// A peer that only answers on the connection this side opened, and then
// sends its own request down that same connection.
TEST(UaBehaviour, RequestsArrivingOnOurConnectionReachTheServerAndAreAnsweredOnIt) {
  auto alice = NewAgent("");
  Server server(alice);  // not listening: only the connection carries requests
  std::promise<Request> inbound;
  server.Handle("MESSAGE", [&](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    inbound.set_value(req);
    (void)tx->Respond(MakeResponse(req, 200));
  });

  testpeer::Fd acceptor = testpeer::BindLoopback(SOCK_STREAM, 0);
  ASSERT_TRUE(acceptor);
  ASSERT_EQ(::listen(acceptor.get(), 1), 0);
  const auto port = rawpeer::LocalPort(acceptor.get());
  std::atomic<int> accepted{0};
  std::promise<std::string> reply_to_message;
  std::promise<std::string> second_request;
  // The peer follows a fixed script on one accepted connection: answer the OPTIONS, send a
  // MESSAGE, read the reply to it, read a second request, then wait for the close. It accepts
  // once, so whatever it reads must have come over that connection.
  std::thread peer([&] {
    testpeer::Fd conn(::accept4(acceptor.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const int s = conn.get();
    ++accepted;
    std::string buffered;
    auto first = ParseMessage(ReadMessage(s, buffered));
    Response ok = MakeResponse(std::get<Request>(*first), 200);
    SendAll(s, Print(ok));
    // The Via names the port of the listening socket, where nothing is accepted any more. The
    // reply is seen only if it returns on the connection that brought the request.
    std::string msg =
        "MESSAGE sip:alice@127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/TCP 127.0.0.1:" + std::to_string(port) + ";branch=z9hG4bK-peer1\r\n"
        "From: <sip:peer@127.0.0.1>;tag=p1\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: peer-call\r\n"
        "CSeq: 1 MESSAGE\r\nMax-Forwards: 70\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi";
    SendAll(s, msg);
    reply_to_message.set_value(ReadMessage(s, buffered));
    second_request.set_value(ReadMessage(s, buffered));
    ReadMessage(s, buffered);  // until this side closes the connection
  });

  auto client = Client::Create(alice, {.kind = ClientKind::Stream, .host = "127.0.0.1", .rport = true, .local_addr = ""});
  ASSERT_TRUE(client.has_value());
  std::string uri = "sip:peer@127.0.0.1:" + std::to_string(port) + ";transport=tcp";
  // The request has no transport argument; the transport=tcp in the URI must be what selects TCP.
  auto r = client->Do(Deadline(5s), MakeRequest("OPTIONS", uri));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);

  // The peer sends its MESSAGE after its 200, so it may still be on its way when Do returns; the
  // future waits for it.
  Request got = inbound.get_future().get();
  EXPECT_EQ(got.body, "hi");
  EXPECT_EQ(got.transport, "TCP");
  auto reply = ParseMessage(reply_to_message.get_future().get());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(std::get<Response>(*reply).status, 200);
  EXPECT_EQ(*GetCallId(std::get<Response>(*reply)), "peer-call");

  // A later request reuses the connection.
  auto tx = client->Start(Deadline(5s), MakeRequest("OPTIONS", uri));
  ASSERT_TRUE(tx.has_value());
  auto second = ParseMessage(second_request.get_future().get());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(std::get<Request>(*second).method, "OPTIONS");
  EXPECT_EQ(accepted.load(), 1);
  (*tx)->Terminate();
  alice->Close();  // closes the connection, so the peer's read ends
  peer.join();
}

TEST(UaBehaviour, DigestStepResendsWithTheNextCSeqAndTheSameCall) {
  auto alice = NewAgent("");
  auto bob = NewAgent("");
  Serving b(bob);
  std::mutex mu;
  std::vector<Request> seen;
  b.server().Handle("REGISTER", [&](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    {
      // The block ends the lock before the response is sent, so it covers no more than the push.
      std::lock_guard lock(mu);
      seen.push_back(req);
    }
    if (!req.headers.Has("Authorization")) {
      Response r = MakeResponse(req, 401);
      r.headers.Append("WWW-Authenticate", R"(Digest realm="test", nonce="abc", qop="auth", algorithm=SHA-256)");
      (void)tx->Respond(std::move(r));
      return;
    }
    auto cred = GetAuth(req, "Authorization");
    const Params& p = cred->front().params;
    // The server works out the digest itself, with the realm and nonce from its challenge and the
    // cnonce and nc the client sent. Only the password can differ, so the right one gives 200 and
    // "nope" gives 403.
    auto want = DigestResponse({.algorithm = "SHA-256", .username = "alice", .password = "pw", .realm = "test",
                                .nonce = "abc", .cnonce = p.Get("cnonce").value_or(""),
                                .nc = p.Get("nc").value_or(""), .qop = "auth", .method = "REGISTER",
                                .uri = req.uri.String(), .body = ""});
    (void)tx->Respond(MakeResponse(req, p.Get("response") == std::optional<std::string_view>(*want) ? 200 : 403));
  });
  auto client = Client::Create(alice, {.kind = ClientKind::Udp, .host = "127.0.0.1", .rport = true, .local_addr = ""});
  ASSERT_TRUE(client.has_value());
  Request reg = MakeRequest("REGISTER", "sip:" + b.addr());
  reg.headers.Append("To", "<sip:alice@127.0.0.1>");
  auto challenge = client->Do(Deadline(5s), reg);
  ASSERT_TRUE(challenge.has_value());
  ASSERT_EQ(challenge->status, 401);
  // reg was given no Call-ID, From or CSeq by the test. The 401 carries back those of the first
  // sending, which the second one has to continue.
  auto tx = client->StartWithDigest(Deadline(5s), reg, *challenge, "alice", "pw");
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  auto ok = (*tx)->Receive(Deadline(5s));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  // Answers the same challenge again, this time through the call that sends and waits in one step.
  auto wrong = client->DoWithDigest(Deadline(5s), reg, *challenge, "alice", "nope");
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->status, 403);
  std::lock_guard lock(mu);
  // One request without credentials, one with the right password and one with the wrong one.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(*GetCallId(seen[1]), *GetCallId(seen[0]));
  EXPECT_EQ(GetFrom(seen[1])->Tag(), GetFrom(seen[0])->Tag());
  // With a first CSeq of 1 the repeated request must carry 2, while Call-ID and From tag stay the
  // same.
  EXPECT_EQ(GetCSeq(seen[1])->seq, GetCSeq(seen[0])->seq + 1);
  // A new branch makes this a new transaction. With the old one the server would take the request
  // for a retransmission and repeat its 401.
  EXPECT_NE(GetTopVia(seen[1])->Branch(), GetTopVia(seen[0])->Branch());
}

}  // namespace
}  // namespace tovu::platform::sip
