// Our SIP adapter and media engine in one process call baresip (user carol,
// answering by itself) through a Kamailio proxy on loopback, once with G.722
// and once with Opus: both directions are heard, keys cross both ways
// (carol's received keys are read from its log; with G.722 only, see
// CodecCase), a hold and resume from here, and ten seconds of the call
// recorded to a WAV file that sox reads back. Skipped where Kamailio,
// baresip or a module of it is missing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "infrastructure/vorsa/media/codec/g722/g722.hpp"
#include "infrastructure/vorsa/media/codec/opus/opus.hpp"
#include "infrastructure/vorsa/media/deviceaudio/engine.hpp"
#include "infrastructure/vorsa/media/deviceaudio/tonecheck_test.hpp"
#include "infrastructure/vorsa/media/recwav/recwav.hpp"
#include "infrastructure/vorsa/sip/callpeer_test.hpp"
#include "platform/audio/audiotest/audiotest.hpp"
#include "platform/sip/ua/testpeer.hpp"
#include "testsupport/fakes.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::deviceaudio {
namespace {

namespace fs = std::filesystem;
namespace port = vorsa::port;
namespace tp = platform::sip::testpeer;
using namespace std::chrono_literals;
using tonecheck::Goertzel;

const base::Context kBg = base::Context::Background();
const fs::path kSipLab = TOVU_VORSA_SIP_LAB_DIR;

// The keys the engine reports.
class Digits final : public port::MediaEventSink {
 public:
  void OnDtmfReceived(std::string_view, char32_t key) override {
    std::lock_guard lock(mu_);
    keys_.push_back(key);
    cv_.notify_all();
  }
  std::u32string WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 15s, [&] { return keys_.size() >= n; });
    return keys_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::u32string keys_;
};

// The fake device clocked in real time, as a sound card would: a 1000 Hz
// tone is the microphone, and what the engine played is kept.
class RealTimeDevice {
 public:
  explicit RealTimeDevice(std::shared_ptr<audiotest::FakeBackend> dev)
      : dev_(std::move(dev)), thread_([this] { Run(); }) {}
  ~RealTimeDevice() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::int16_t> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(played_, {});
  }
  int Periods() const { return periods_.load(); }
  // Waits until n more periods have been clocked.
  void Run(int n) {
    const int until = periods_.load() + n;
    while (periods_.load() < until) std::this_thread::sleep_for(5ms);
  }

 private:
  void Run() {
    auto next = std::chrono::steady_clock::now();
    for (int p = 0; !stop_; ++p) {
      auto streams = dev_->OpenStreams();
      if (!streams.empty()) {
        auto out = streams.front()->Period(160, tonecheck::Sine(1000, 6000, p));
        std::lock_guard lock(mu_);
        played_.insert(played_.end(), out.begin(), out.end());
      }
      ++periods_;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  }

  std::shared_ptr<audiotest::FakeBackend> dev_;
  std::atomic<bool> stop_{false};
  std::atomic<int> periods_{0};
  std::mutex mu_;
  std::vector<std::int16_t> played_;
  std::thread thread_;
};

// One command to baresip's control socket (a netstring of JSON).
bool BaresipCommand(std::uint16_t port, const std::string& command, const std::string& params) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string json = R"({"command":")" + command + R"(","params":")" + params + R"(","token":"t"})";
  const std::string msg = std::to_string(json.size()) + ":" + json + ",";
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
  if (ok) {
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char reply[512];
    ok = ::recv(fd, reply, sizeof reply, 0) > 0;  // the command's response
  }
  ::close(fd);
  return ok;
}

// True when x holds hz well above a frequency nobody sends.
bool Hears(std::span<const std::int16_t> x, double hz) { return Goertzel(x, hz) > 100 * Goertzel(x, 2500); }

struct CodecCase {
  const char* name;           // as the engine reports it
  const char* baresipCodecs;  // carol's account filter
  const char* module;
  codec::CodecPtr (*codec)();
  // Key events need a telephone-event format at the voice codec's clock
  // (RFC 4733); baresip offers only the 8000 Hz one, so not with Opus.
  bool keys;
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class PeerCall : public ::testing::TestWithParam<CodecCase> {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "real-time peers outrun ThreadSanitizer's slowdown; the sanitizer build runs it";
#endif
    auto kamailio = tp::Find("kamailio");
    auto baresip = tp::Find("baresip");
    if (!kamailio || !baresip) GTEST_SKIP() << "kamailio or baresip is not installed";
    for (const char* m : {GetParam().module, "ctrl_tcp.so", "ausine.so", "aubridge.so"}) {
      if (!fs::exists(fs::path("/usr/lib/baresip/modules") / m)) GTEST_SKIP() << "baresip module " << m << " is missing";
    }
    if (!tp::Find("soxi")) GTEST_SKIP() << "soxi (Debian package sox) is not installed";
    const fs::path& d = dir.path();

    const auto failure = proxy.Start(kSipLab / "kamailio-calls.cfg.in");
    ASSERT_TRUE(failure.empty()) << failure;
    kport = proxy.Port();

    const fs::path home = d / "carol";
    fs::create_directories(home);
    ctrlPort = tp::FreePort();
    const int rtp = tp::FreePortRun(10);
    auto fill = [&](std::string text) {
      for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
               {"@SIPPORT@", std::to_string(tp::FreePortRun(2))},  // and TLS on the next
               {"@DNSPORT@", std::to_string(tp::FreePort())},
               {"@CTRLPORT@", std::to_string(ctrlPort)},
               {"@RTPPORTS@", std::to_string(rtp) + "-" + std::to_string(rtp + 9)},
               {"@PROXYPORT@", std::to_string(kport)},
               {"@CODECS@", GetParam().baresipCodecs}}) {
        text = tp::Replace(text, from, to);
      }
      return text;
    };
    tp::WriteFile(home / "config", fill(tp::ReadFile("lab/baresip/proxied.config.in")));
    tp::WriteFile(home / "accounts", fill(tp::ReadFile("lab/baresip/proxied.accounts.in")));
    tp::WriteFile(home / "contacts", "");
    carol = std::make_unique<tp::Process>(std::vector<std::string>{*baresip, "-f", home.string()}, d / "baresip.log", d);
    ASSERT_TRUE(sink.WaitUntil([&] { return CarolLog().find("200 OK") != std::string::npos; }, 15s))
        << "carol did not register\n"
        << CarolLog() << ProxyLog();

    adapter = vorsa::sip::callpeer::LoopbackAdapter(
        &sink, logs, [](std::string_view) -> base::Result<std::string> { return std::string("alice-pass"); }, "udp");
    ASSERT_TRUE(adapter);
    account.AccountID = "alice-acc";
    account.AOR = "sip:alice@127.0.0.1";
    account.AuthUsername = "alice";
    account.SecretRef = "vault:alice";
    account.Registrar = "sip:127.0.0.1:" + std::to_string(kport);
    account.Transport = "udp";
    adapter->attachLine(account);

    Config cfg;
    cfg.LocalIP = "127.0.0.1";
    cfg.PortMin = 44000;
    cfg.PortMax = 44998;
    cfg.Registry = codec::NewRegistry({GetParam().codec()});
    cfg.Audio = std::make_shared<AudioContext>(dev);
    cfg.Log = logs.Logger();
    engine = *Engine::New(std::move(cfg));
    engine->SetEventSink(digits);
    device = std::make_unique<RealTimeDevice>(dev);
  }
  void TearDown() override {
    device.reset();
    if (adapter) adapter->Stop();
  }

  std::string Reports(const std::string& dialog) const {
    std::string out;
    for (const auto& c : sink.DialogChanges()) {
      if (c.Dialog == dialog) out += port::String(c.Kind) + " " + std::to_string(c.Code) + " " + c.Reason + "; ";
    }
    return out;
  }
  std::string CarolLog() const { return tp::ReadFile(dir.path() / "baresip.log"); }
  std::string ProxyLog() const { return "\n--- proxy ---\n" + proxy.Log(); }

  // The SDP of the first report of that kind for the dialog.
  std::optional<std::string> WaitSdp(const std::string& dialog, port::DialogEventKind kind) {
    std::optional<std::string> out;
    sink.WaitUntil(
        [&] {
          for (const auto& c : sink.DialogChanges()) {
            if (c.Dialog == dialog && c.Kind == kind) {
              out = c.SDP ? c.SDP->Body : "";
              return true;
            }
          }
          return false;
        },
        20s);
    return out;
  }

  // Hold (or resume) from here: the engine's re-offer goes out as a
  // re-INVITE, which carol must accept.
  void Hold(const std::string& session, const std::string& dialog, bool hold) {
    auto sdp = engine->SetHold(session, hold);
    ASSERT_TRUE(sdp.has_value()) << sdp.error().Message();
    auto st = adapter->ReInvite(kBg, dialog, port::SdpOf(sdp->SDP));
    ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << CarolLog();
  }

  tp::TempDir dir;
  std::uint16_t kport = 0, ctrlPort = 0;
  tp::Kamailio proxy;
  std::unique_ptr<tp::Process> carol;
  testsupport::FakeSipEventSink sink;
  testsupport::RecordingHandler logs;
  std::shared_ptr<vorsa::sip::Adapter> adapter;
  port::AccountSnapshot account;
  std::shared_ptr<audiotest::FakeBackend> dev = std::make_shared<audiotest::FakeBackend>();
  std::unique_ptr<Engine> engine;
  std::shared_ptr<Digits> digits = std::make_shared<Digits>();
  std::unique_ptr<RealTimeDevice> device;
};

TEST_P(PeerCall, HoldKeysAndARecordingWithBaresip) {
  port::SessionSpec spec;
  spec.CallID = "peer";
  auto session = engine->CreateSession(kBg, spec);
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  port::InviteRequest req;
  req.Account = account;
  req.Target = "sip:carol@127.0.0.1:" + std::to_string(kport);
  req.SDP = port::SdpOf(session->Local.SDP);
  auto dialog = adapter->Invite(kBg, req);
  ASSERT_TRUE(dialog.has_value()) << dialog.error().Message();
  auto answer = WaitSdp(*dialog, port::DialogAnswered);
  ASSERT_TRUE(answer && !answer->empty()) << "no answer from carol: " << Reports(*dialog) << "\n"
                                          << CarolLog() << ProxyLog();
  auto media = engine->ApplyRemoteSdp(kBg, session->Handle, {*answer});
  ASSERT_TRUE(media.has_value()) << media.error().Message() << "\n" << *answer;
  EXPECT_EQ(media->Codec.Name, GetParam().name);

  // Ten seconds recorded while keys cross: ours reach carol's log, carol's
  // (sent through its control socket) reach the engine.
  device->Run(50);  // carol's stream settles
  const fs::path wav = dir.path() / "call.wav";
  const int fd = ::open(wav.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto rec = recwav::Sink::Start(recwav::FdFile(fd), wav);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  // The recording holds one 20 ms frame per period clocked while it runs;
  // the commands below take their own time, so the periods are counted
  // rather than taken from the waits.
  const int recFrom = device->Periods();
  ASSERT_TRUE(engine->StartRecording(session->Handle, *rec).has_value());
  (void)device->Take();
  const bool keys = GetParam().keys;
  if (keys) {
    ASSERT_TRUE(engine->SendDtmf(session->Handle, U'5').has_value()) << *answer;
    ASSERT_TRUE(engine->SendDtmf(session->Handle, U'#').has_value());
  } else {
    auto refused = engine->SendDtmf(session->Handle, U'5');
    ASSERT_FALSE(refused.has_value()) << *answer;
    EXPECT_TRUE(base::Is(refused.error(), port::ErrNoTelephoneEvent)) << refused.error().Message();
  }
  device->Run(100);
  if (keys) {
    EXPECT_TRUE(BaresipCommand(ctrlPort, "sndcode", "7")) << CarolLog();
  }
  device->Run(100);
  if (keys) {
    EXPECT_TRUE(BaresipCommand(ctrlPort, "sndcode", "3")) << CarolLog();
  }
  device->Run(300);
  ASSERT_TRUE(engine->StopRecording(session->Handle).has_value());
  const int recPeriods = device->Periods() - recFrom;
  ASSERT_TRUE((*rec)->Close().has_value());
  const auto heard = device->Take();

  if (keys) {
    EXPECT_EQ(digits->WaitFor(2), U"73") << CarolLog();
    const std::string log = CarolLog();
    EXPECT_NE(log.find("received event: '5' (end=1)"), std::string::npos) << log;
    EXPECT_NE(log.find("received event: '#' (end=1)"), std::string::npos) << log;
  }
  EXPECT_TRUE(Hears(std::span(heard).subspan(heard.size() / 2), 440)) << "carol's tone did not play here";

  // The WAV: 8000 Hz mono, at least ten seconds, both directions, one frame
  // for each period clocked while recording (the ones at either end may be
  // cut).
  tp::Run({*tp::Find("soxi"), "-D", wav.string()}, dir.path());
  const double seconds = std::atof(tp::ReadFile(dir.path() / "run.log").c_str());
  EXPECT_GE(recPeriods, 500);
  EXPECT_NEAR(seconds, recPeriods * 0.02, 0.05) << recPeriods << " periods; " << tp::ReadFile(dir.path() / "run.log");
  const std::string bytes = tp::ReadFile(wav);
  ASSERT_GT(bytes.size(), recwav::kHeaderSize);
  std::vector<std::int16_t> pcm((bytes.size() - recwav::kHeaderSize) / 2);
  std::memcpy(pcm.data(), bytes.data() + recwav::kHeaderSize, pcm.size() * 2);
  EXPECT_TRUE(Hears(pcm, 1000)) << "our side is missing from the recording";
  EXPECT_TRUE(Hears(pcm, 440)) << "carol's side is missing from the recording";

  // Hold from here: nothing plays while held; after the resume carol is
  // heard again.
  Hold(session->Handle, *dialog, true);
  (void)device->Take();
  device->Run(50);
  const auto whileHeld = device->Take();
  EXPECT_TRUE(std::all_of(whileHeld.begin(), whileHeld.end(), [](auto v) { return v == 0; }));
  Hold(session->Handle, *dialog, false);
  device->Run(50);
  (void)device->Take();
  device->Run(50);
  EXPECT_TRUE(Hears(device->Take(), 440)) << "carol is not heard after the resume";

  // Hold from carol's side: her re-offers are answered here and reported as
  // a remote hold, then a remote resume, each with her offer.
  EXPECT_TRUE(BaresipCommand(ctrlPort, "hold", "")) << CarolLog();
  const auto held = WaitSdp(*dialog, port::DialogRemoteHold);
  ASSERT_TRUE(held) << Reports(*dialog) << "\n" << CarolLog();
  EXPECT_TRUE(held->find("a=sendonly") != std::string::npos || held->find("a=inactive") != std::string::npos) << *held;
  EXPECT_TRUE(BaresipCommand(ctrlPort, "resume", "")) << CarolLog();
  ASSERT_TRUE(WaitSdp(*dialog, port::DialogRemoteResume)) << Reports(*dialog) << "\n" << CarolLog();

  auto bye = adapter->Bye(kBg, *dialog);
  EXPECT_TRUE(bye.has_value()) << bye.error().Message();
  engine->Close(session->Handle);
}

INSTANTIATE_TEST_SUITE_P(Codecs, PeerCall,
                         ::testing::Values(CodecCase{"g722", "G722/16000/1", "g722.so", []() -> codec::CodecPtr { return g722::G722(); }, true},
                                           CodecCase{"opus", "opus/48000/2", "opus.so", []() -> codec::CodecPtr { return opus::Opus(); }, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovu::deviceaudio
