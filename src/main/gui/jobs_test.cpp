// The background jobs on a manual scheduler, the window's start hook, the
// address-change handler and the public-address discovery against a STUN
// responder on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

#include <gmock/gmock.h>

#include "application/vorsa/usecase/testfixture.hpp"
#include "main/gui/gui_test.hpp"

namespace tovu::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Checks the jobs, the address-change handler and the window hook against recording fakes, mostly
// by comparing the list of calls and the list of log messages with the expected order. Time is
// moved by hand on a manual scheduler, so the daily job needs no waiting. The STUN cases use real
// UDP sockets on loopback: a thread answers one request while the test's own thread runs the
// discovery. This helper reduces the log records to their messages, in order.
std::vector<std::string> Messages(const ts::RecordingHandler& log) {
  std::vector<std::string> out;
  for (const auto& r : log.Records()) out.push_back(r.message);
  return out;
}

TEST(Jobs, OneShotJobsLogTheirOutcome) {
  ts::RecordingHandler log;
  ts::ManualScheduler scheduler;
  FakeMaintenance db;
  int ran = 0;
  // The closure refers to locals of the test, which is fine as the scheduler runs it only inside
  // Advance below.
  auto timer = RunJob(scheduler, [&] {
    ++ran;
    BootBackup(db, log.Logger());
  });
  EXPECT_EQ(ran, 0);  // on the scheduler, not the caller
  // Advancing by nothing is enough to fire a job that was scheduled with no delay.
  scheduler.Advance(0s);
  EXPECT_EQ(ran, 1);
  // The first backup succeeded and logged nothing; from here on it fails. That is why two backups
  // are recorded but only one warning is expected.
  db.Fail("backup", "disk full");
  BootBackup(db, log.Logger());
  EXPECT_THAT(db.calls.All(), ElementsAre("backup", "backup"));

  // The three purges cover the three outcomes: 0 removed logs nothing, 30 / 10 = 3 removed logs
  // the count, and an error logs a warning.
  PurgeRecordings([](int) -> base::Result<int> { return 0; }, 30, log.Logger());
  PurgeRecordings([](int days) -> base::Result<int> { return days / 10; }, 30, log.Logger());
  PurgeRecordings([](int) -> base::Result<int> { return base::Fail(base::Error("no folder")); }, 30, log.Logger());
  EXPECT_THAT(Messages(log), ElementsAre("persistence: boot backup failed", "recordings: retention purge",
                                         "recordings: purge failed"));
  auto purge = log.WithMessage("recordings: retention purge");
  EXPECT_EQ(ts::RecordingHandler::AttrText(purge[0], "removed"), "3");
  EXPECT_EQ(ts::RecordingHandler::AttrText(purge[0], "days"), "30");
}

// Every 24 hours from the start: each purge in order (a failure does not
// stop the next), then the backup and the vacuum.
TEST(Jobs, DailyMaintenanceEvery24Hours) {
  ts::RecordingHandler log;
  ts::ManualScheduler scheduler;
  auto clock = std::make_shared<ts::TestClock>();
  // No purges and no database give no timer, and nothing may be left pending on the scheduler.
  EXPECT_EQ(StartDailyMaintenance(scheduler, {}, nullptr, clock, log.Logger()), nullptr);
  EXPECT_EQ(scheduler.Pending(), 0u);

  std::vector<std::string> ran;
  // The name is captured by value because the returned function outlives the parameter; ran is
  // captured by reference so that all three purges append to one list.
  auto failing = [&](std::string name) {
    return [&ran, name](Time) -> base::Status {
      ran.push_back(name);
      return base::Fail(base::Error(name + " is locked"));
    };
  };
  auto db = std::make_shared<FakeMaintenance>();
  db->vacuums = true;
  // With every purge and the backup failing, the vacuum running at all shows that no failure cuts
  // the tick short.
  db->Fail("backup", "disk full");
  auto timer = StartDailyMaintenance(scheduler, {failing("history"), failing("recordings"), failing("dtmf")}, db,
                                     clock, log.Logger());
  ASSERT_NE(timer, nullptr);
  // One second before the period is up nothing may have run, so the first tick comes a full period
  // after the start and not at once.
  scheduler.Advance(kMaintenancePeriod - 1s);
  EXPECT_THAT(ran, IsEmpty());
  scheduler.Advance(1s);
  EXPECT_THAT(ran, ElementsAre("history", "recordings", "dtmf"));
  EXPECT_THAT(db->calls.All(), ElementsAre("backup", "vacuum"));
  // Three purge warnings come first, then the completion line, which counts the 3 stores tried
  // although all failed, then the backup warning and the vacuum's line.
  EXPECT_THAT(Messages(log),
              ElementsAre("retention: daily purge failed", "retention: daily purge failed",
                          "retention: daily purge failed", "retention: daily purge completed",
                          "persistence: daily backup failed", "persistence: vacuum reclaimed free space"));
  EXPECT_EQ(ts::RecordingHandler::AttrText(log.WithMessage("retention: daily purge completed")[0], "stores"), "3");

  scheduler.Advance(kMaintenancePeriod);
  // Two ticks of three purges each.
  EXPECT_EQ(ran.size(), 6u);
  EXPECT_THAT(db->calls.All(), ElementsAre("backup", "vacuum", "backup", "vacuum"));

  // With a database only, the backup and vacuum still run.
  ts::ManualScheduler other;
  auto alone = std::make_shared<FakeMaintenance>();
  auto t2 = StartDailyMaintenance(other, {}, alone, clock, log.Logger());
  other.Advance(kMaintenancePeriod);
  EXPECT_THAT(alone->calls.All(), ElementsAre("backup", "vacuum"));
}

// When both steps fail, the checkpoint's error ends up in the log and the close error is what the
// caller gets, so neither is lost.
TEST(Jobs, ClosingTheDatabaseAfterAFailedCheckpoint) {
  ts::RecordingHandler log;
  FakeMaintenance db;
  db.Fail("checkpoint", "busy");
  db.Fail("close", "still open");
  auto st = CloseHistoryDatabase(db, log.Logger());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "still open");
  EXPECT_THAT(db.calls.All(), ElementsAre("checkpoint", "close"));
  EXPECT_THAT(Messages(log), ElementsAre("persistence: wal checkpoint failed"));
}

class AddressChangeTest : public usecase::testing::DepsFixture {};

// The engine always takes the new address; the calls move only when the
// signalling moved with them.
TEST_F(AddressChangeTest, CallsMoveOnlyWhenTheAdapterMoved) {
  auto media = std::make_shared<FakeMedia>();
  auto sip = std::make_shared<FakeSipAdapter>();
  Outgoing();
  auto onChange = OnLocalAddressChange({media, sip, d, f.Log()});

  // The adapter answers false at first: the engine and the adapter both hear of the new address,
  // but the calls are left alone.
  onChange("10.0.0.5", "10.0.0.6");
  EXPECT_THAT(media->calls.All(), ElementsAre("localIP 10.0.0.6"));
  EXPECT_THAT(sip->calls.All(), ElementsAre("network 10.0.0.6"));
  EXPECT_THAT(f.LogRecords.WithMessage("network changed: active calls handled"), IsEmpty());

  sip->moves = true;
  onChange("10.0.0.6", "10.0.0.7");
  // Both changes are logged, while the calls were handled only for the second, when the adapter
  // answered true.
  EXPECT_EQ(f.LogRecords.WithMessage("network change detected").size(), 2u);
  EXPECT_EQ(f.LogRecords.WithMessage("network changed: active calls handled").size(), 1u);
}

// Only Watch matters here: it fails on request or hands out the shared queue, whose other end the
// test keeps so that it can push changes and close it.
class FakeDevices final : public vport::AudioDevices {
 public:
  base::Result<std::vector<vport::AudioDevice>> List(const Context&) override { return std::vector<vport::AudioDevice>{}; }
  base::Status PlayTone(const Context&, std::string_view, const vport::TonePreset&) override {
    return base::Fail(base::Error("not supported"));
  }
  base::Result<std::shared_ptr<vport::DeviceChangeQueue>> Watch(const Context&) override {
    if (fail) return base::Fail(base::Error("no audio server"));
    return queue;
  }
  bool fail = false;
  // Holds 4 changes and drops the oldest beyond that; the test pushes two, so none is lost even if
  // the task has not started to read.
  std::shared_ptr<vport::DeviceChangeQueue> queue =
      std::make_shared<vport::DeviceChangeQueue>(4, base::Overflow::DropOldest);
};

// The listener, then the bridge (a listener failure does not stop it), then
// the device watch, each change reaching the page until the queue closes.
TEST(WindowStartup, ListenerBridgeThenDevices) {
  ts::RecordingHandler log;
  auto sip = std::make_shared<FakeSipAdapter>();
  sip->listenError = base::Error("address in use");
  auto bridge = std::make_shared<FakeBridge>();
  auto devices = std::make_shared<FakeDevices>();
  std::vector<std::string> order;
  // Notes the adapter's latest call at the moment the bridge starts, so "bridge after listen"
  // proves the order and not just that both happened.
  WindowStartDeps deps{sip, [&](const Context&) { order.push_back("bridge after " + sip->calls.All().back()); },
                       devices, bridge, log.Logger()};
  auto task = OnWindowStartup(kBg, deps);
  EXPECT_THAT(order, ElementsAre("bridge after listen"));
  EXPECT_THAT(Messages(log), ElementsAre("sip: listener failed -- telephony disabled this session"));

  devices->queue->Push({});
  devices->queue->Push({});
  // Closing lets the task drain the two changes and then end, so the wait below needs no
  // cancelling of the window's context.
  devices->queue->Close();
  ASSERT_TRUE(task.Done().WaitFor(10s));
  EXPECT_THAT(bridge->calls.All(), ElementsAre("devices", "devices"));

  // A watch that does not start leaves the page without device events.
  devices->fail = true;
  // The listener now succeeds, so the log count staying at 1 shows that a watch that fails to
  // start logs nothing.
  sip->listenError.reset();
  auto none = OnWindowStartup(kBg, deps);
  EXPECT_THAT(order, ElementsAre("bridge after listen", "bridge after listen"));
  EXPECT_EQ(Messages(log).size(), 1u);
}

// ---------------------------------------------------------------- STUN

// A STUN responder on loopback that answers the first Binding request with
// the scripted mapped addresses, optionally first from another socket.
class StunResponder {
 public:
  // Two sockets, and so two ports: the discovery is given only the first, and an answer from the
  // second comes from a sender it did not ask.
  StunResponder() : fd_(Bind()), intruder_(Bind()) {}
  ~StunResponder() {
    // The thread must end before the sockets are closed, or it could use a descriptor that is
    // already gone. It is not joinable if AnswerOnce was never called.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(intruder_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port(fd_)); }

  // Answers one request: the intruder's address first (when given), then ours.
  void AnswerOnce(std::string mapped, std::string intruderMapped = "") {
    // Call this at most once per responder, since assigning to a thread that is still joinable
    // ends the program. The texts are moved into the closure because the parameters are gone by
    // the time it runs.
    thread_ = std::thread([this, mapped = std::move(mapped), intruderMapped = std::move(intruderMapped)] {
      std::array<std::uint8_t, 512> buf{};
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A STUN header is 20 bytes, so anything shorter has no complete transaction ID. A receive
      // that timed out returns -1 and leaves here too.
      if (n < 20) return;
      std::array<std::uint8_t, 12> id{};
      // Bytes 8 to 19 of the request are the transaction ID, which the answer has to repeat for
      // the client to match it.
      std::copy(buf.begin() + 8, buf.begin() + 20, id.begin());
      // The intruder's answer carries the right transaction ID and is sent first, so only its
      // source address tells it from the real one.
      if (!intruderMapped.empty()) Send(intruder_, from, Response(id, intruderMapped));
      Send(fd_, from, Response(id, mapped));
    });
  }

 private:
  static int Bind() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Bounds the receive to 10 seconds, so the join in the destructor cannot hang when no request
    // arrives.
    timeval tv{10, 0};  // safety net only
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The port stays zero, so the system picks a free one; Port() reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  static int Port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  static void Send(int fd, const sockaddr_in& to, const std::vector<std::uint8_t>& msg) {
    ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // A Binding success response with XOR-MAPPED-ADDRESS for an IPv4 or IPv6 text.
  static std::vector<std::uint8_t> Response(const std::array<std::uint8_t, 12>& id, const std::string& ip) {
    std::array<std::uint8_t, 16> addr{};
    // A colon marks the text as IPv6, which makes the address 16 bytes long instead of 4.
    const bool v6 = ip.find(':') != std::string::npos;
    ::inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), addr.data());
    const std::size_t alen = v6 ? 16 : 4;
    // The mask is four fixed bytes, repeated in the message header below, followed by the 12 bytes
    // of the transaction ID. An IPv4 address uses only the first four; an IPv6 address uses all
    // 16.
    std::array<std::uint8_t, 16> key{0x21, 0x12, 0xA4, 0x42};
    std::copy(id.begin(), id.end(), key.begin() + 4);
    // The length counts what follows the 20-byte header: 4 bytes of attribute header, 4 for family
    // and port, then the address. That is 12 for IPv4 and 20 for IPv6.
    std::vector<std::uint8_t> m{0x01, 0x01, 0, static_cast<std::uint8_t>(8 + alen), 0x21, 0x12, 0xA4, 0x42};
    m.insert(m.end(), id.begin(), id.end());
    // The port is masked as well: 40000 is 0x9C40, which becomes 0xBD52 and is sent as 0xBD, then
    // 0x52.
    const std::uint16_t port = 40000 ^ 0x2112;
    // Attribute type, then its length without its own header (8 for IPv4, 20 for IPv6), a zero
    // byte and the family.
    for (std::uint8_t b : {0x00, 0x20, 0x00, static_cast<int>(4 + alen), 0x00, v6 ? 0x02 : 0x01}) m.push_back(b);
    m.push_back(port >> 8);
    m.push_back(port & 0xff);
    // For the first case the bytes CB 00 71 32 go out as EA 12 D5 70; the client applies the same
    // mask to get them back.
    for (std::size_t i = 0; i < alen; ++i) m.push_back(addr[i] ^ key[i]);
    return m;
  }

  int fd_;
  int intruder_;
  std::thread thread_;
};

TEST(DiscoverPublicAddress, AppliesOnlyTheServersIPv4Answer) {
  struct Case {
    std::string name;
    std::string mapped, intruder;
    std::vector<std::string> media;
    std::string message, publicIP;
  };
  // The second case gets a valid answer that must not reach the engine, and the third must take
  // the later answer because the earlier one came from another socket.
  const Case cases[] = {
      {"ipv4", "203.0.113.50", "", {"localIP 203.0.113.50"}, "media: STUN public IP applied to SDP", "203.0.113.50"},
      {"ipv6", "2001:db8::7", "", {}, "media: STUN returned a non-IPv4 address -- SDP keeps the LAN IP",
       "2001:db8::7"},
      {"another sender first", "203.0.113.9", "6.6.6.6", {"localIP 203.0.113.9"},
       "media: STUN public IP applied to SDP", "203.0.113.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::RecordingHandler log;
    FakeMedia media;
    // A new responder for each case, as each one answers a single request; its destructor joins
    // the thread before the next case starts.
    StunResponder server;
    server.AnswerOnce(c.mapped, c.intruder);
    DiscoverPublicAddress(server.Address(), "192.168.0.10", media, log.Logger());
    EXPECT_EQ(media.calls.All(), c.media);
    auto got = log.WithMessage(c.message);
    ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(Messages(log));
    // The address is logged under "public" for the IPv6 answer too, although it is not applied.
    EXPECT_EQ(ts::RecordingHandler::AttrText(got[0], "public"), c.publicIP);
    EXPECT_EQ(ts::RecordingHandler::AttrText(got[0], "stun"), server.Address());
  }

  // Nothing listens there: the engine keeps the local address.
  ts::RecordingHandler log;
  FakeMedia media;
  // The temporary responder is destroyed at the end of its statement, which leaves the address of
  // a port that was just closed. No thread was started, so there is nothing to join.
  std::string silent;
  { silent = StunResponder().Address(); }
  DiscoverPublicAddress(silent, "192.168.0.10", media, log.Logger());
  EXPECT_THAT(media.calls.All(), IsEmpty());
  EXPECT_THAT(Messages(log), ElementsAre("media: STUN discovery failed -- SDP keeps the LAN IP"));
}

}  // namespace
}  // namespace tovu::gui
