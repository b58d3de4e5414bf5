// baresip as the far end of an encrypted call: our transport answers its
// INVITE through a minimal SIP answerer in the test, media flows both ways,
// and a capture on the loopback interface shows nothing in the clear.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "infrastructure/vorsa/media/deviceaudio/transport.hpp"
#include "platform/sip/ua/testpeer.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::deviceaudio {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A child process stopped by its id.
class Child {
 public:
  // After the fork the parent just keeps the id. The child sends both its output streams to one
  // file, which lets the test poll that log and print it when an assertion fails.
  Child(std::vector<std::string> argv, const fs::path& out) {
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = ::open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      // execvp wants a null-terminated array of mutable pointers; these point into argv's own
      // strings, which stay alive until the process image is replaced.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only if execvp fails. _exit ends the child without running the exit handlers or
      // flushing the stdio buffers it inherited from the test; 127 is the shell's code for a
      // command not found.
      _exit(127);
    }
  }
  ~Child() { Stop(); }
  // Asks with SIGTERM, polls for up to one second (50 times 20 ms), then kills. Both paths reap
  // the child and reset the id, so a second call, such as the destructor's, does nothing and
  // cannot signal a process that has since taken the same id.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

bool OnPath(const char* prog) {
  return std::system((std::string("command -v ") + prog + " >/dev/null 2>&1").c_str()) == 0;
}

// A file that cannot be opened reads as an empty string, so callers may poll for a log that does
// not exist yet.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Replace(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern cannot
  // loop forever.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The header lines of a SIP request that a response copies.
struct Request {
  std::vector<std::string> via;
  std::string from, to, callID, cseq, body;
};

// Anything but a complete INVITE gives nullopt, which keeps the caller's receive loop waiting for
// the next datagram.
std::optional<Request> ParseInvite(std::string_view msg) {
  if (!msg.starts_with("INVITE ")) return std::nullopt;
  const auto split = msg.find("\r\n\r\n");
  if (split == std::string_view::npos) return std::nullopt;
  Request r;
  r.body = std::string(msg.substr(split + 4));
  std::istringstream lines{std::string(msg.substr(0, split))};
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    // The request line passes this test too, because its URI has a colon: it yields the name
    // "invite sip", which matches no header below.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // SIP header names ignore case, and several have a one-letter compact form, hence the pairs
    // compared below.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // A request may carry several Via lines, and the response must repeat them all in the same
    // order.
    if (name == "via" || name == "v") r.via.push_back(value);
    if (name == "from" || name == "f") r.from = value;
    if (name == "to" || name == "t") r.to = value;
    if (name == "call-id" || name == "i") r.callID = value;
    if (name == "cseq") r.cseq = value;
  }
  return r;
}

// Echoes the headers that let the caller match the response to its request. The tag added to To
// identifies our side of the dialog, and Contact tells the peer where to send its later requests.
std::string Ok(const Request& r, std::uint16_t sipPort, const std::string& sdp) {
  std::string out = "SIP/2.0 200 OK\r\n";
  for (const auto& v : r.via) out += "Via: " + v + "\r\n";
  out += "From: " + r.from + "\r\nTo: " + r.to + ";tag=tovu1\r\nCall-ID: " + r.callID + "\r\nCSeq: " + r.cseq +
         "\r\nContact: <sip:tovu@127.0.0.1:" + std::to_string(sipPort) +
         ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  return out;
}

struct Captured {
  std::uint16_t src, dst;
  Bytes payload;
};

// UDP payloads of a pcap file taken on the loopback interface.
std::vector<Captured> ReadPcap(const fs::path& p) {
  const std::string raw = Slurp(p);
  std::vector<Captured> out;
  // A pcap file starts with a 24-byte header whose last four bytes give the link type. They are
  // copied in host byte order, which fits a capture written on this same machine.
  if (raw.size() < 24) return out;
  std::uint32_t linktype;
  std::memcpy(&linktype, raw.data() + 20, 4);
  const std::size_t l2 = linktype == 1 ? 14 : linktype == 113 ? 16 : 0;  // Ethernet or Linux cooked
  std::size_t off = 24;
  while (off + 16 <= raw.size()) {
    std::uint32_t incl;
    // Each record has a 16-byte header with the captured length at offset 8; a record cut short at
    // the end of the file stops the walk.
    std::memcpy(&incl, raw.data() + off + 8, 4);
    off += 16;
    if (off + incl > raw.size()) break;
    const auto* pkt = reinterpret_cast<const std::uint8_t*>(raw.data() + off);
    off += incl;
    // Keeps IPv4 (version 4) carrying UDP (protocol 17). The length test comes first because the
    // other two read inside the 28 bytes it guarantees, 20 of IP and 8 of UDP.
    if (incl < l2 + 28 || (pkt[l2] >> 4) != 4 || pkt[l2 + 9] != 17) continue;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 times 4, or 20 bytes. IP
    // options make the header longer, so the length is checked again below.
    const std::size_t ip = (pkt[l2] & 0x0f) * 4u;
    const std::uint8_t* udp = pkt + l2 + ip;
    if (l2 + ip + 8 > incl) continue;
    Captured c;
    // Ports are in network byte order: the bytes 0xBB 0x80 give 48000.
    c.src = static_cast<std::uint16_t>(udp[0] << 8 | udp[1]);
    c.dst = static_cast<std::uint16_t>(udp[2] << 8 | udp[3]);
    c.payload.assign(udp + 8, pkt + incl);
    out.push_back(std::move(c));
  }
  return out;
}

bool Contains(const Bytes& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class BaresipCall : public ::testing::TestWithParam<call::SrtpMode> {};

// Runs one call per keying mode. The order matters: the capture must be listening before baresip
// dials, and the transport must be receiving before the 200 OK invites media. Counters and reports
// are judged first, then the captured packets.
TEST_P(BaresipCall, CarriesSrtpBothWays) {
  const call::SrtpMode mode = GetParam();
  if (!OnPath("baresip")) GTEST_SKIP() << "baresip is not installed";
  const char* module = mode == call::SrtpMode::DtlsRequired ? "/usr/lib/baresip/modules/dtls_srtp.so"
                                                             : "/usr/lib/baresip/modules/srtp.so";
  if (!fs::exists(module)) GTEST_SKIP() << module << " is missing";

  // The process id and the mode keep parallel runs and the two parameter cases out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("tovu-baresip-" + std::to_string(getpid()) + "-" +
                                                    std::to_string(static_cast<int>(mode)));
  fs::remove_all(dir);
  fs::create_directories(dir / "peer");

  // Our side: the transport, a SIP socket and, for DTLS, our certificate.
  testsupport::RecordingHandler log;
  std::atomic<int> heard{0};  // outlives the transport's receive task
  TransportConfig cfg;
  cfg.Mode = mode;
  cfg.PortMin = 48000;
  cfg.PortMax = 48998;
  cfg.RtcpInterval = 1s;
  cfg.Log = log.Logger();
  auto opened = Transport::Open(cfg);
  ASSERT_TRUE(opened) << opened.error().Message();
  Transport& t = **opened;
  auto sip = udp::Socket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(sip);
  const std::uint16_t sipPort = sip->LocalAddr()->Port();
  EngineCert cert;
  ASSERT_TRUE(cert.Get());

  // The far end.
  // Baresip also binds the port after its SIP port (TLS).
  const std::uint16_t peerSip = platform::sip::testpeer::FreePortRun(2);
  const int rtpLo = platform::sip::testpeer::FreePortRun(20);
  ASSERT_NE(peerSip, 0);
  ASSERT_NE(rtpLo, 0);
  std::string conf = Slurp("lab/baresip/config.template");
  ASSERT_FALSE(conf.empty()) << "run from the package folder";
  Replace(conf, "@SIPPORT@", std::to_string(peerSip));
  Replace(conf, "@RTPPORTS@", std::to_string(rtpLo) + "-" + std::to_string(rtpLo + 19));
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // baresip starts and reads them.
  std::ofstream(dir / "peer" / "config") << conf;
  std::ofstream(dir / "peer" / "contacts") << "";
  // Offering only PCMU matches the single codec on our side, and mediaenc selects the keying
  // method under test.
  std::ofstream(dir / "peer" / "accounts")
      << "<sip:peer@127.0.0.1>;regint=0;audio_codecs=PCMU/8000/1;mediaenc="
      << (mode == call::SrtpMode::DtlsRequired ? "dtls_srtp" : "srtp-mand") << "\n";

  const bool capture = OnPath("tcpdump") && geteuid() == 0;
  std::unique_ptr<Child> dump;
  if (capture) {
    // -U writes each packet out as it arrives, so little is left in a buffer when the process is
    // stopped. The filter covers the RTP port and the one above it, where RTCP goes when it is not
    // multiplexed.
    dump = std::make_unique<Child>(
        std::vector<std::string>{"tcpdump", "-i", "lo", "-U", "-n", "-w", (dir / "call.pcap").string(), "udp and (port " +
                                 std::to_string(t.RtpPort()) + " or port " + std::to_string(t.RtpPort() + 1) + ")"},
        dir / "tcpdump.log");
    // Waits up to two seconds for tcpdump to report that it is listening; dialling sooner could
    // lose the first packets from the capture.
    for (int i = 0; i < 100 && Slurp(dir / "tcpdump.log").find("listening on") == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
  Child peer({"baresip", "-f", (dir / "peer").string(), "-e", "/dial sip:tovu@127.0.0.1:" + std::to_string(sipPort),
              "-t", "12"},
             dir / "baresip.log");

  // Answer the INVITE.
  Bytes buf(8192);
  std::optional<Request> invite;
  udp::Addr peerAddr;
  std::atomic<bool> done{false};
  // Gives the blocking receive below a deadline: after ten seconds (200 times 50 ms) the socket is
  // interrupted, so a baresip that never dials fails the test instead of hanging it.
  std::thread stopper([&] {
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(50ms);
    sip->Interrupt();
  });
  while (!invite) {
    auto d = sip->RecvFrom(buf);
    ASSERT_TRUE(d) << "no INVITE from baresip:\n" << Slurp(dir / "baresip.log");
    invite = ParseInvite(std::string_view(reinterpret_cast<const char*>(buf.data()), d->Len));
    // Overwritten for each datagram, so when the loop ends it holds the INVITE's sender, where the
    // answer goes.
    peerAddr = d->From;
  }
  const std::vector<codec::Info> codecs{{"PCMU", 0, 8000, 0, 1, "", codec::Kind::Audio}};
  auto answer = sdputil::NegotiateAnswer(invite->body, mode, "127.0.0.1", t.RtpPort(), codecs, cert.Get()->Fingerprint);
  ASSERT_TRUE(answer) << answer.error().Message() << "\n" << invite->body;
  auto remote = sdputil::ParseRemoteAudio(invite->body);
  ASSERT_TRUE(remote);
  t.ApplyRemote(*udp::Addr::Parse(remote->Address, static_cast<std::uint16_t>(remote->Port)), remote->RtcpMux);
  // With DTLS the keys come from a handshake that follows, so only the role and the peer's
  // fingerprint are set here. With SDES both keys were exchanged in the SDP and the transport is
  // keyed at once.
  if (mode == call::SrtpMode::DtlsRequired) {
    t.SetDtls(cert, answer->DtlsRole, answer->PeerFingerprint);
  } else {
    ASSERT_TRUE(answer->Ours && answer->Peer);
    ASSERT_TRUE(t.KeySdes(*answer->Ours, *answer->Peer));
  }
  // Counts only payload type 0 with 160 bytes, which is 20 ms of PCMU at 8000 Hz, one byte per
  // sample.
  t.Start([&](const rtp::Packet& p, const udp::Addr&) {
    if (p.H.PayloadType == 0 && p.Payload.size() == 160) ++heard;
  });
  const std::string ok = Ok(*invite, sipPort, answer->SDP);
  ASSERT_TRUE(sip->SendTo(Bytes(ok.begin(), ok.end()), peerAddr));

  // Three seconds of voice once keyed; the marker text must never show.
  ASSERT_TRUE([&] {
    // Allows five seconds for keying; voice sent earlier would not test the encrypted path.
    for (int i = 0; i < 500 && !t.Secure(); ++i) std::this_thread::sleep_for(10ms);
    return t.Secure();
  }()) << Slurp(dir / "baresip.log");
  std::string text = "TOVU-CLEAR-VOICE-";
  Bytes voice(text.begin(), text.end());
  // The 17-byte marker is padded to a full 160-byte frame with 0xFF, which is silence in mu-law.
  voice.resize(160, 0xFF);
  for (int i = 0; i < 150; ++i) {
    const rtp::Header h = t.NextHeader(0, false);
    (void)t.SendRtp(h, voice);
    // The RTP clock counts samples, so it moves by 160 for each 20 ms packet whatever the sleep
    // below really took.
    t.AdvanceTimestamp(160);
    std::this_thread::sleep_for(20ms);
  }
  // Reports arrive at intervals, so the peer's first one about our stream may still be due; the
  // wait ends early once it is in, or after six seconds.
  for (int i = 0; i < 300 && t.Stats().Peer.ReportsAboutUs == 0; ++i) std::this_thread::sleep_for(20ms);
  done = true;
  stopper.join();

  const TransportStats st = t.Stats();
  // The bound is well below the 150 packets that three seconds would bring, leaving room for a
  // slow start on baresip's side.
  EXPECT_GE(heard.load(), 100) << Slurp(dir / "baresip.log");
  // baresip opens the way with one plain RTCP "PING" before anything is
  // keyed; that one is dropped as unauthenticated, nothing else is. (Under
  // DTLS its first SRTP may beat our keys: gated, not failed.)
  EXPECT_LE(st.Counters.UnprotectFailures, 1u);
  EXPECT_EQ(st.Counters.RxMalformed, 0u);
  EXPECT_GE(st.Counters.RtcpReceived, 1u);
  // baresip's own reports show it decrypted our stream.
  EXPECT_GE(st.Peer.ReportsAboutUs, 1u);
  EXPECT_GT(st.Peer.PeerHighestSeq, 0u);

  t.Close();
  peer.Stop();
  if (!capture) {
    fs::remove_all(dir);
    // The media checks above have already run by now; only the look at the wire is skipped.
    GTEST_SKIP() << "no packet capture (tcpdump missing or not permitted)";
  }
  // tcpdump has to end before its file is read, so that the file is complete.
  dump->Stop();
  const auto pkts = ReadPcap(dir / "call.pcap");
  std::size_t sent = 0, received = 0, rtcp = 0, clear = 0;
  for (const auto& p : pkts) {
    if (p.src == t.RtpPort()) ++sent;
    if (p.dst == t.RtpPort() && rtp::Classify(p.payload, false) == rtp::Kind::Rtp) ++received;
    if (rtp::Classify(p.payload, true) == rtp::Kind::Rtcp) ++rtcp;
    // The voice marker would show up in clear RTP and our CNAME in clear RTCP, so the two searches
    // cover both kinds of packet.
    if (Contains(p.payload, "TOVU-CLEAR-VOICE") || Contains(p.payload, t.CnameText())) ++clear;
  }
  // At least the 150 voice packets must appear in the capture; without this count, an empty file
  // would pass the check for clear text.
  EXPECT_GE(sent, 150u);
  EXPECT_GE(received, 100u);
  EXPECT_GE(rtcp, 2u);
  EXPECT_EQ(clear, 0u);
  // After a failure the folder stays, with both logs and the capture for inspection.
  if (!HasFailure()) fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Peer, BaresipCall,
                         ::testing::Values(call::SrtpMode::SdesRequired, call::SrtpMode::DtlsRequired),
                         [](const auto& info) {
                           // Names the cases after their keying mode in test output, in place of a
                           // bare index.
                           return info.param == call::SrtpMode::DtlsRequired ? "Dtls" : "Sdes";
                         });

}  // namespace
}  // namespace tovu::deviceaudio
