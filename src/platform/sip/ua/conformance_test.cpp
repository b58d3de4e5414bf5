// A user agent answers what it cannot accept as RFC 3261 §8.2 and §18.3 ask,
// over UDP and TCP, with the torture messages of RFC 4475; and it stays
// usable when peers misbehave (silent, slow, not reading, too many).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sip/sip.hpp"
#include "platform/sip/ua/rawpeer.hpp"
#include "platform/sip/ua/ua.hpp"

namespace tovu::platform::sip {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string Torture(const std::string& file) {
  std::ifstream in(std::filesystem::path(TOVU_SIP_TORTURE_DIR) / file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Points the sent-by of the first Via line at `addr`, keeping everything
// else, so that the answer comes back to the test.
std::string ViaAt(std::string msg, const std::string& addr) {
  std::size_t line = 0;
  while (line < msg.size()) {
    std::size_t eol = msg.find("\r\n", line);
    std::string_view l(msg.data() + line, eol - line);
    if (l.starts_with("Via") || l.starts_with("v:") || l.starts_with("v ")) {
      // sent-protocol "SIP/x/TRANSPORT", blanks, then the sent-by.
      std::size_t slash = msg.find('/', msg.find('/', line) + 1);
      std::size_t start = msg.find_first_not_of(" \t", msg.find_first_of(" \t", slash));
      std::size_t end = msg.find_first_of(";, \t\r", start);
      msg.replace(start, end - start, addr);
      return msg;
    }
    line = eol + 2;
  }
  return msg;
}

std::string Options(const std::string& via_addr, const std::string& branch) {
  return "OPTIONS sip:ua@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP " + via_addr + ";branch=z9hG4bK" + branch + "\r\n"
         "From: <sip:t@127.0.0.1>;tag=t1\r\nTo: <sip:ua@127.0.0.1>\r\n"
         "Call-ID: probe-" + branch + "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

struct Answer {
  int status = 0;
  std::string reason;
  Response resp;
};

// The answer's status line; an answer to a broken request may carry its
// broken headers, so it is not parsed as a whole.
Answer Read(const std::optional<std::string>& wire) {
  if (!wire) return {};
  std::string_view w(*wire);
  if (!w.starts_with("SIP/2.0 ") || w.size() < 12) return {-1, std::string(w.substr(0, 80)), {}};
  Answer a{std::stoi(std::string(w.substr(8, 3))), std::string(w.substr(12, w.find("\r\n") - 12)), {}};
  if (auto m = ParseMessage(*wire); m && std::holds_alternative<Response>(*m)) a.resp = std::get<Response>(*m);
  return a;
}

class ServedAgent {
 public:
  explicit ServedAgent(ServingOptions serving = {}) {
    ua_ = *UserAgent::Create({.name = "Test", .tls = {}, .timers = {}, .limits = {}, .handler_threads = 8,
                              .handler_queue = 64, .log = base::Logger()},
                             std::move(serving));
    server_ = std::make_unique<Server>(ua_);
    server_->Handle("OPTIONS", [](const Request& req, std::shared_ptr<ServerTransaction> tx) {
      (void)tx->Respond(MakeResponse(req, 200));
    });
    listening_ = std::move(*server_->Listen("udp", "127.0.0.1:0"));
  }
  ~ServedAgent() {
    listening_.reset();
    ua_->Close();
  }
  std::uint16_t Port() const { return listening_->Port(); }
  UserAgent& ua() { return *ua_; }
  Server& server() { return *server_; }
  const std::shared_ptr<UserAgent>& shared() const { return ua_; }

 private:
  std::shared_ptr<UserAgent> ua_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Listening> listening_;
};

struct Expect {
  const char* file;
  int status;          // 0: nothing is answered
  const char* reason;  // part of the reason phrase
  bool over_tcp = true;
};

const Expect kExpected[] = {
    {"invalid-3.1.2.1-badinv01.txt", 400, "Via"},
    {"invalid-3.1.2.16-badvers.txt", 505, "Version"},
    {"invalid-3.1.2.17-mismatch01.txt", 400, "CSeq Method Mismatch"},
    {"invalid-3.1.2.18-mismatch02.txt", 400, "CSeq Method Mismatch"},
    {"invalid-3.1.2.2-clerr.txt", 400, "Content-Length", false},  // a stream just waits for the rest
    {"invalid-3.1.2.4-scalar02.txt", 400, ""},
    {"invalid-3.3.8-multi01.txt", 400, "Duplicate"},
    {"invalid-3.3.1-insuf.txt", 400, "Missing"},
    {"valid-3.3.2-unkscm.txt", 416, "Unsupported URI Scheme"},
    {"valid-3.3.3-novelsc.txt", 416, "Unsupported URI Scheme"},
    {"valid-3.3.5-bext01.txt", 420, "Bad Extension"},
    {"valid-3.1.1.2-intmeth.txt", 501, "Not Implemented"},
    {"valid-3.1.1.5-esc02.txt", 501, "Not Implemented"},
    // Responses are never answered, not even broken ones.
    {"invalid-3.1.2.19-bigcode.txt", 0, ""},
    {"invalid-3.1.2.5-scalarlg.txt", 0, ""},
};

// An ACK, broken or not, gets no answer.
const std::string kBadAck =
    "ACK sip:ua@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKack\r\n"
    "From: <sip:t@127.0.0.1>;tag=t1\r\nTo: <sip:ua@127.0.0.1>;tag=x\r\nCall-ID: a\r\nCall-ID: b\r\n"
    "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n";

void CheckAnswer(const Expect& e, const Answer& got) {
  EXPECT_EQ(got.status, e.status) << got.reason;
  EXPECT_THAT(got.reason, HasSubstr(e.reason));
  if (e.status == 420) {
    EXPECT_EQ(got.resp.headers.Get("Unsupported").value_or(""), "nothingSupportsThis, nothingSupportsThisEither");
  }
}

TEST(Conformance, TortureMessagesOverUdpAreAnsweredAsExpected) {
  ServedAgent agent;
  rawpeer::Udp peer;
  const std::string me = "127.0.0.1:" + std::to_string(peer.Port());
  int probe = 0;
  for (const Expect& e : kExpected) {
    SCOPED_TRACE(e.file);
    peer.Send(agent.Port(), ViaAt(Torture(e.file), me));
    // A probe after it: what comes first tells whether it was answered.
    peer.Send(agent.Port(), Options(me, "probe" + std::to_string(++probe)));
    Answer first = Read(peer.Receive(5s));
    if (e.status == 0) {
      EXPECT_EQ(first.status, 200) << first.reason;
      continue;
    }
    CheckAnswer(e, first);
    EXPECT_EQ(Read(peer.Receive(5s)).status, 200);
  }
  peer.Send(agent.Port(), ViaAt(kBadAck, me));
  peer.Send(agent.Port(), Options(me, "probe-ack"));
  EXPECT_EQ(Read(peer.Receive(5s)).status, 200);
  EXPECT_GT(agent.ua().Stats().transport.dropped_unreadable, 0u);
  EXPECT_GT(agent.ua().Stats().transport.answered_unreadable, 0u);
  EXPECT_GT(agent.ua().Stats().unsupported, 0u);
}

TEST(Conformance, TortureMessagesOverTcpAreAnsweredOnTheirConnection) {
  ServedAgent agent;
  int probe = 0;
  for (const Expect& e : kExpected) {
    if (!e.over_tcp) continue;
    SCOPED_TRACE(e.file);
    rawpeer::Tcp peer(agent.Port());
    ASSERT_TRUE(peer.Connected());
    const std::string me = "127.0.0.1:" + std::to_string(peer.Port());
    ASSERT_TRUE(peer.Send(ViaAt(Torture(e.file), me)));
    ASSERT_TRUE(peer.Send(Options(me, "tprobe" + std::to_string(++probe))));
    Answer first = Read(peer.Receive(5s));
    if (e.status == 0) {
      // Nothing for the message; the probe is answered, unless the stream
      // could not be framed and was closed.
      EXPECT_TRUE(first.status == 200 || (first.status == 0 && peer.Closed(1s))) << first.status;
      continue;
    }
    CheckAnswer(e, first);
  }
}

// A stream that cannot be framed is answered when it can be, then closed.
TEST(Conformance, UnframeableStreamIsAnsweredAndClosed) {
  ServedAgent agent;
  rawpeer::Tcp peer(agent.Port());
  const std::string me = "127.0.0.1:" + std::to_string(peer.Port());
  std::string msg = Options(me, "nolength");
  msg.erase(msg.find("Content-Length: 0\r\n"), 19);
  ASSERT_TRUE(peer.Send(msg));
  Answer got = Read(peer.Receive(5s));
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.reason, "Missing Content-Length");
  EXPECT_TRUE(peer.Closed(5s));
}

ServingOptions Tight() {
  ServingOptions s;
  s.load.max_connections = 4;
  s.load.message_timeout = 400ms;
  s.load.max_send_queue = 64 * 1024;
  return s;
}

// Silent and slow inbound connections are closed; one that delivers whole
// messages stays.
TEST(Robustness, SilentAndSlowConnectionsAreClosed) {
  ServedAgent agent(Tight());
  rawpeer::Tcp silent(agent.Port());
  rawpeer::Tcp slow(agent.Port());
  rawpeer::Tcp good(agent.Port());
  const std::string me = "127.0.0.1:" + std::to_string(good.Port());
  ASSERT_TRUE(good.Send(Options(me, "good1")));
  ASSERT_EQ(Read(good.Receive(5s)).status, 200);
  const std::string trickle = Options("127.0.0.1:" + std::to_string(slow.Port()), "slow");
  for (std::size_t i = 0; i < 12 && !slow.Closed(100ms); ++i) slow.Send(trickle.substr(i, 1));
  EXPECT_TRUE(slow.Closed(5s));
  EXPECT_TRUE(silent.Closed(5s));
  ASSERT_TRUE(good.Send(Options(me, "good2")));
  EXPECT_EQ(Read(good.Receive(5s)).status, 200);
  EXPECT_GE(agent.ua().Stats().transport.connections_timed_out, 2u);
}

// With the inbound table full, a new connection is served: the least
// recently active one makes room.
TEST(Robustness, NewConnectionIsServedWhenIdleOnesFillTheTable) {
  ServingOptions s = Tight();
  s.load.message_timeout = 60s;  // only room-making may close them here
  ServedAgent agent(s);
  std::vector<std::unique_ptr<rawpeer::Tcp>> idle;
  for (int i = 0; i < 6; ++i) idle.push_back(std::make_unique<rawpeer::Tcp>(agent.Port()));
  std::this_thread::sleep_for(200ms);  // accepted, in order
  rawpeer::Tcp late(agent.Port());
  const std::string me = "127.0.0.1:" + std::to_string(late.Port());
  ASSERT_TRUE(late.Send(Options(me, "late")));
  EXPECT_EQ(Read(late.Receive(5s)).status, 200);
  EXPECT_LE(agent.ua().Stats().transport.inbound_connections, 4u);
  EXPECT_GE(agent.ua().Stats().transport.connections_evicted, 3u);
}

// A flood of idle connections from a peer's own address fills the table:
// they make room for each other, and the peer's connection, which has
// carried messages, stays although it has been quiet longer.
TEST(Robustness, IdleFloodNeverPushesOutAConnectionThatCarriedMessages) {
  ServingOptions s = Tight();
  s.load.message_timeout = 60s;  // only room-making may close them here
  ServedAgent agent(s);
  rawpeer::Tcp peer(agent.Port());
  const std::string me = "127.0.0.1:" + std::to_string(peer.Port());
  ASSERT_TRUE(peer.Send(Options(me, "before")));
  ASSERT_EQ(Read(peer.Receive(5s)).status, 200);
  std::vector<std::unique_ptr<rawpeer::Tcp>> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<rawpeer::Tcp>(agent.Port()));
  // Five must go to make room: the oldest idle ones.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(idle[i]->Closed(5s)) << "idle connection " << i << " is still open";
  ASSERT_TRUE(peer.Send(Options(me, "after")));
  EXPECT_EQ(Read(peer.Receive(5s)).status, 200);
}

// With every connection having carried messages, room is made from the one
// quiet longest, passing over one whose INVITE is still unanswered.
TEST(Robustness, ConnectionWithATransactionIsNeverClosedToMakeRoom) {
  ServingOptions s = Tight();
  s.load.message_timeout = 60s;
  ServedAgent agent(s);
  std::promise<std::shared_ptr<ServerTransaction>> held;
  agent.server().Handle("INVITE", [&](const Request&, std::shared_ptr<ServerTransaction> tx) { held.set_value(tx); });
  rawpeer::Tcp caller(agent.Port());
  const std::string at = "127.0.0.1:" + std::to_string(caller.Port());
  std::string invite = Options(at, "call");
  invite.replace(0, 7, "INVITE");
  invite.replace(invite.find("1 OPTIONS"), 9, "1 INVITE");
  invite.insert(invite.find("Content-Length"), "Contact: <sip:t@" + at + ">\r\n");
  ASSERT_TRUE(caller.Send(invite));
  auto tx = held.get_future().get();
  std::vector<std::unique_ptr<rawpeer::Tcp>> others;
  for (int i = 0; i < 4; ++i) {  // the last one needs room
    others.push_back(std::make_unique<rawpeer::Tcp>(agent.Port()));
    const std::string me = "127.0.0.1:" + std::to_string(others.back()->Port());
    ASSERT_TRUE(others.back()->Send(Options(me, "o" + std::to_string(i))));
    ASSERT_EQ(Read(others.back()->Receive(5s)).status, 200) << i;
  }
  EXPECT_TRUE(others[0]->Closed(5s));  // quiet longest after the caller
  ASSERT_TRUE(tx->Respond(MakeResponse(tx->Received(), 486)).has_value());
  Answer got;
  do {
    got = Read(caller.Receive(5s));
  } while (got.status == 100);
  EXPECT_EQ(got.status, 486);
}

// A peer that sends without reading is cut off once its queue is full,
// instead of growing it without end.
TEST(Robustness, PeerThatNeverReadsIsCutOff) {
  ServingOptions s = Tight();
  // Only the queue may cut it off: on a busy machine the agent's own turns
  // can leave a message half read longer than the tight timeout.
  s.load.message_timeout = 60s;
  ServedAgent agent(s);
  rawpeer::Tcp hog(agent.Port());
  int rcvbuf = 1024;
  ::setsockopt(hog.Fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const std::string me = "127.0.0.1:" + std::to_string(hog.Port());
  bool cut = false;
  for (int i = 0; i < 20000 && !cut; ++i) {
    cut = !hog.Send(Options(me, "hog" + std::to_string(i)));
    if (i % 500 == 499) cut = cut || agent.ua().Stats().transport.connections_overflowed > 0;
  }
  for (int i = 0; i < 50 && agent.ua().Stats().transport.connections_overflowed == 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(agent.ua().Stats().transport.connections_overflowed, 1u);
}

// Peers that never read are cut off once their queues together pass the
// total bound, although each stays far below its own.
TEST(Robustness, PeersThatNeverReadAreCutOffAtTheTotalBound) {
  ServingOptions s = Tight();
  s.load.message_timeout = 60s;
  s.load.max_send_queue = 64 * 1024 * 1024;
  s.load.max_total_send_queue = 128 * 1024;
  ServedAgent agent(s);
  std::vector<std::unique_ptr<rawpeer::Tcp>> hogs;
  for (int i = 0; i < 3; ++i) {
    hogs.push_back(std::make_unique<rawpeer::Tcp>(agent.Port()));
    int rcvbuf = 1024;
    ::setsockopt(hogs.back()->Fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // A send that cannot go on ends the loop below instead of blocking it.
    timeval limit{5, 0};
    ::setsockopt(hogs.back()->Fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  // Each sends its share of requests (about 7 MB of answers each) until one
  // is cut off; the answers pile up on this side.
  bool cut = false;
  for (int i = 0; i < 20000 && !cut; ++i) {
    for (std::size_t h = 0; h < hogs.size() && !cut; ++h) {
      const std::string me = "127.0.0.1:" + std::to_string(hogs[h]->Port());
      cut = !hogs[h]->Send(Options(me, "hog" + std::to_string(h) + "-" + std::to_string(i)));
    }
  }
  const auto stats = agent.ua().Stats().transport;
  EXPECT_TRUE(cut) << "no peer was cut off";
  EXPECT_GE(stats.connections_overflowed, 1u) << "inbound " << stats.inbound_connections << ", evicted "
                                              << stats.connections_evicted << ", timed out "
                                              << stats.connections_timed_out;
}

// A peer that sends without reading is read no more once its answers back
// up, long before its queue is full: it cannot keep the agent busy (a flood
// of them starved the other peers), others are served meanwhile, and it is
// cut off once it has left its answers unread for the message time-out.
TEST(Robustness, PeerThatNeverReadsIsReadNoMore) {
  ServingOptions s;  // a connection's queue may take 4 MB
  s.load.message_timeout = 3s;
  ServedAgent agent(s);
  std::atomic<int> served{0};
  agent.server().Handle("OPTIONS", [&](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    if (req.headers.Get("Call-ID").value_or("").starts_with("probe-hog")) ++served;
    (void)tx->Respond(MakeResponse(req, 200));
  });
  rawpeer::Tcp hog(agent.Port());
  timeval limit{2, 0};  // a send held up ends the loop below
  ::setsockopt(hog.Fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::string me = "127.0.0.1:" + std::to_string(hog.Port());
  for (int i = 0; i < 20000 && hog.Send(Options(me, "hog" + std::to_string(i))); ++i) {
  }

  rawpeer::Tcp good(agent.Port());
  ASSERT_TRUE(good.Send(Options("127.0.0.1:" + std::to_string(good.Port()), "good")));
  EXPECT_EQ(Read(good.Receive(10s)).status, 200);
  // Cut off (the hog reads nothing meanwhile: reading would let it in again).
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (agent.ua().Stats().transport.connections_overflowed == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  const auto stats = agent.ua().Stats().transport;
  EXPECT_GE(stats.connections_overflowed, 1u);
  EXPECT_GE(stats.reads_paused, 1u);
  // About a thousand answers fill what it may leave unread; its queue would
  // have taken some sixteen thousand.
  EXPECT_LT(served.load() + static_cast<int>(agent.ua().Stats().busy), 4000);
}

// Connections this side opens are counted apart: inbound ones filling
// their table never keep it from reaching its registrar.
TEST(Robustness, OutboundConnectionsAreNotRefusedForInboundOnes) {
  ServingOptions s = Tight();
  s.load.message_timeout = 60s;
  ServedAgent agent(s);
  ServedAgent registrar;
  std::vector<std::unique_ptr<rawpeer::Tcp>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<rawpeer::Tcp>(agent.Port()));
  for (int i = 0; i < 50 && agent.ua().Stats().transport.inbound_connections < 4; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(agent.ua().Stats().transport.inbound_connections, 4u);

  auto client = Client::Create(agent.shared(), {.kind = ClientKind::Stream, .host = "127.0.0.1", .rport = true, .local_addr = ""});
  ASSERT_TRUE(client.has_value());
  Request req;
  req.method = "OPTIONS";
  req.uri = *ParseUri("sip:registrar@127.0.0.1:" + std::to_string(registrar.Port()) + ";transport=tcp");
  auto resp = client->Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(agent.ua().Stats().transport.outbound_connections, 1u);
}

}  // namespace
}  // namespace tovu::platform::sip
