/*
 * Binds UDP sockets and reflects each peer's latest RTP payload back to it. CreateSession binds a
 * port and publishes the session under a new handle; ApplyRemoteSdp then sets the destination and,
 * on its first success, starts the two loops. ReceiveLoop stores the newest payload, payload type
 * and source address, and SendLoop reads them on its own clock, so the two meet only in fields
 * guarded by the session's mu. The engine's mu_ guards the handle map and the handle counter, and
 * no method holds both locks at once. Close unpublishes the session first and stops its loops
 * afterwards.
 */
#include "infrastructure/vorsa/media/rtpecho/rtpecho.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "infrastructure/vorsa/media/sdputil/sdputil.hpp"

namespace tovu::rtpecho {

namespace {

constexpr std::size_t kRtpHeader = 12;
constexpr auto kTick = std::chrono::milliseconds(20);
// 20 ms of audio at 8000 samples a second is 160 samples, so this must change together with kTick.
constexpr std::uint32_t kTimestampStep = 160;

// The payload type and payload of an RTP packet (RFC 3550), or nothing when
// the datagram is not one.
struct RtpView {
  std::uint8_t pt = 0;
  std::span<const std::uint8_t> payload;
};

// Checks the length before each read that depends on it. For example, a first byte of 0x91 means
// one CSRC entry and an extension: off is 12 + 4 = 16, and an extension length of 2 moves it to 16
// + 4 + 8 = 28.
std::optional<RtpView> ParseRtp(std::span<const std::uint8_t> d) {
  if (d.size() < kRtpHeader || (d[0] >> 6) != 2) return std::nullopt;
  std::size_t off = kRtpHeader + 4u * (d[0] & 0x0f);
  if (d.size() < off) return std::nullopt;
  if (d[0] & 0x10) {  // header extension
    if (d.size() < off + 4) return std::nullopt;
    // The length field is big-endian and counts 32-bit words without its own 4-byte header, hence
    // the extra 4.
    off += 4 + 4u * ((std::size_t(d[off + 2]) << 8) | d[off + 3]);
    if (d.size() < off) return std::nullopt;
  }
  std::size_t end = d.size();
  if (d[0] & 0x20) {  // padding: the last byte counts it
    std::size_t pad = d[end - 1];
    // A count may use up the whole payload but must not reach back into the header, or the
    // subtraction below would put end before off.
    if (pad == 0 || pad > end - off) return std::nullopt;
    end -= pad;
  }
  // The payload still points into the caller's buffer, so it must be copied before that buffer is
  // reused. The mask drops the marker bit.
  return RtpView{std::uint8_t(d[1] & 0x7f), d.subspan(off, end - off)};
}

// Shrinks or grows out to exactly the header, discarding the previous packet, so the payload has
// to be appended afterwards. Multi-byte fields go out in network order: for i = 0 the shift is 24,
// for i = 3 it is 0.
void PutRtpHeader(std::vector<std::uint8_t>& out, std::uint8_t pt, std::uint16_t seq, std::uint32_t ts,
                  std::uint32_t ssrc) {
  out.assign(kRtpHeader, 0);
  out[0] = 0x80;
  out[1] = pt & 0x7f;
  out[2] = std::uint8_t(seq >> 8);
  out[3] = std::uint8_t(seq);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = std::uint8_t(ts >> (24 - 8 * i));
    out[8 + i] = std::uint8_t(ssrc >> (24 - 8 * i));
  }
}

// The views point into text, which must outlive them. Both CRLF and bare LF end a line, blank
// lines are kept, and a final newline adds no extra entry: "a\r\n\r\nb\n" gives "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The address of "c=IN IP4 <addr>[/ttl]" (IP6 too), or nothing when malformed.
std::optional<std::string> ConnectionAddress(std::string_view value) {
  auto f1 = value.find(' ');
  if (f1 == std::string_view::npos) return std::nullopt;
  auto f2 = value.find(' ', f1 + 1);
  if (f2 == std::string_view::npos) return std::nullopt;
  std::string_view addr = base::TrimSpace(value.substr(f2 + 1));
  addr = addr.substr(0, addr.find('/'));
  if (addr.empty()) return std::nullopt;
  return std::string(addr);
}

}  // namespace

// Walks the description once. Checking goes on after the audio line is found, so a malformed line
// further down still fails the whole parse.
base::Result<Endpoint> ParseRemoteAudio(std::string_view sdp) {
  auto lines = Lines(sdp);
  if (lines.empty() || base::TrimSpace(lines[0]) != "v=0") {
    return base::Fail(base::Errorf("rtpecho: parse sdp: {}", base::Error("sdp: missing v=0 line")));
  }
  std::string session_addr;
  std::optional<Endpoint> audio;
  bool in_first_audio = false;
  bool seen_media = false;
  for (std::string_view raw : lines) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') {
      return base::Fail(base::Errorf("rtpecho: parse sdp: {}", base::Error(fmt::format("sdp: malformed line {}", base::Quote(line)))));
    }
    std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      seen_media = true;
      in_first_audio = false;
      // in_first_audio is already cleared at this point, so connection lines of later media cannot
      // replace the chosen address.
      if (audio) continue;
      auto sp = value.find(' ');
      if (value.substr(0, sp) != "audio") continue;
      std::string_view rest = sp == std::string_view::npos ? std::string_view{} : value.substr(sp + 1);
      std::string_view port_text = rest.substr(0, rest.find(' '));
      // Drops an optional port count: "4000/2" becomes "4000".
      port_text = port_text.substr(0, port_text.find('/'));
      int port = 0;
      for (char c : port_text) {
        // Testing port before the multiplication keeps it at 655359 or less, so int cannot
        // overflow. A value such as 70000 passes the loop and is caught by the range check below.
        if (c < '0' || c > '9' || port > 65535) {
          port = -1;
          break;
        }
        port = port * 10 + (c - '0');
      }
      if (port < 0 || port > 65535 || port_text.empty()) {
        return base::Fail(base::Errorf("rtpecho: parse sdp: {}", base::Error(fmt::format("sdp: bad media port {}", base::Quote(port_text)))));
      }
      // session_addr may still be empty here; a connection line within this media section can fill
      // or override it.
      audio = Endpoint{session_addr, port};
      in_first_audio = true;
    } else if (line[0] == 'c') {
      auto addr = ConnectionAddress(value);
      if (!addr) {
        return base::Fail(base::Errorf("rtpecho: parse sdp: {}", base::Error(fmt::format("sdp: malformed connection {}", base::Quote(value)))));
      }
      if (!seen_media) session_addr = *addr;
      if (in_first_audio) audio->IP = *addr;
    }
  }
  // Port 0 is how SDP marks a declined stream, so it counts as no endpoint.
  if (!audio || audio->IP.empty() || audio->Port == 0) {
    return base::Fail(base::Error("rtpecho: sdp has no audio endpoint"));
  }
  return *audio;
}

std::string BuildOffer(std::string_view ip, int port) {
  return fmt::format(
      "v=0\r\no=- 1 1 IN IP4 {0}\r\ns=Tovu Phone\r\nc=IN IP4 {0}\r\nt=0 0\r\nm=audio {1} RTP/AVP 0 8 101\r\n"
      "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
      "a=fmtp:101 0-16\r\na=ptime:20\r\na=sendrecv\r\n",
      ip, port);
}

// fd, wake and local_sdp are set before the session enters the map and stay fixed, so they are
// read without mu. The fields after mu change while the loops run and need it.
struct Engine::Session {
  int fd = -1;
  int wake = -1;  // eventfd that ends a blocked receive
  std::string local_sdp;
  std::mutex mu;
  std::optional<sockaddr_in> remote;
  bool muted = false;
  bool held = false;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  // Being optional separates "nothing received yet" from a received empty payload, which is echoed
  // as a bare header.
  std::optional<std::vector<std::uint8_t>> last_payload;
  std::uint8_t last_pt = 0;
  base::Task recv_task;
  base::Task send_task;
  bool started = false;

  // The loops use both descriptors, so the tasks are stopped before either is closed.
  ~Session() {
    recv_task.Stop();
    send_task.Stop();
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  void ReceiveLoop(const base::Context& ctx) {
    // poll below waits without a timeout, so ending the context has to make a descriptor readable
    // or the loop would not notice.
    auto hook = ctx.OnDone([this] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    });
    std::array<std::uint8_t, 1500> buf{};
    while (!ctx.Done()) {
      std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
      // wake is never read back, so once written it stays readable and the next poll returns at
      // once. An interrupted poll also just returns to the Done check.
      if (::poll(fds.data(), fds.size(), -1) < 0 || fds[1].revents != 0) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) continue;
      auto pkt = ParseRtp(std::span<const std::uint8_t>(buf.data(), std::size_t(n)));
      if (!pkt) continue;
      // The payload points into buf, which the next receive overwrites. Copying before taking the
      // lock keeps the allocation out of SendLoop's way.
      std::vector<std::uint8_t> copy(pkt->payload.begin(), pkt->payload.end());
      std::lock_guard lock(mu);
      ++rx;
      remote = from;
      last_payload = std::move(copy);
      last_pt = pkt->pt;
    }
  }

  void SendLoop(const base::Context& ctx) {
    // RTP asks for random starting values. They live as long as the loop, so a later
    // ApplyRemoteSdp does not restart the numbering.
    std::random_device rd;
    std::uint32_t ssrc = rd();
    auto seq = std::uint16_t(rd());
    std::uint32_t ts = rd();
    // 0xFF is silence in mu-law, sent as payload type 0 until something has been received.
    const std::vector<std::uint8_t> fallback(160, 0xFF);
    std::vector<std::uint8_t> pkt;
    auto next = base::Context::Clock::now() + kTick;
    while (!ctx.WaitUntil(next)) {
      // Deadlines are computed from the previous deadline, not from the current time, so time
      // spent sending does not add up to drift. Advancing before the checks keeps the pace on
      // skipped ticks too.
      next += kTick;
      sockaddr_in to{};
      {
        std::lock_guard lock(mu);
        // Skipping leaves seq and ts alone: if 41 was the last number before a hold, 42 is the
        // first after it, however long the hold lasted.
        if (!remote || muted || held) continue;
        to = *remote;
        const auto& payload = last_payload ? *last_payload : fallback;
        PutRtpHeader(pkt, last_payload ? last_pt : 0, seq, ts, ssrc);
        pkt.insert(pkt.end(), payload.begin(), payload.end());
      }
      // Both counters wrap around, seq from 65535 to 0, and both advance even when the send fails.
      seq = std::uint16_t(seq + 1);
      ts += kTimestampStep;
      // Sent without the lock, since to and pkt belong to this loop alone; only successful sends
      // are counted.
      if (::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) {
        std::lock_guard lock(mu);
        ++tx;
      }
    }
  }
};

base::Result<std::shared_ptr<Engine>> Engine::New(Config cfg) {
  if (cfg.LocalIP.empty()) return base::Fail(base::Error("rtpecho: local ip required"));
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<Engine>(new Engine(std::move(cfg)));
}

// Sessions still in the map are released with it, and ~Session stops their loops.
Engine::~Engine() = default;

// Hands out shared ownership, so the session stays alive for the caller even if Close removes it
// right after mu_ is released.
base::Result<std::shared_ptr<Engine::Session>> Engine::get(const vport::MediaSessionHandle& h) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(h);
  if (it == sessions_.end()) return base::Fail(base::Error(fmt::format("rtpecho: unknown session {}", base::Quote(h))));
  return it->second;
}

base::Result<vport::CreatedSession> Engine::CreateSession(const vport::Context&, const vport::SessionSpec& spec) {
  if (spec.WithVideo) return base::Fail(base::Errorf("{}: video", ErrUnsupported));
  auto s = std::make_shared<Session>();
  int port = 0;
  // A range of 41100-41104 tries 41100, 41102 and 41104. The successful bind is itself the
  // reservation, so there is no gap between finding a port and owning it.
  for (int p = cfg_.PortMin; p <= cfg_.PortMax; p += 2) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(std::uint16_t(p));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      s->fd = fd;
      port = p;
      break;
    }
    ::close(fd);
  }
  if (s->fd < 0) {
    return base::Fail(base::Error(fmt::format("rtpecho: no free RTP port in {}-{}", cfg_.PortMin, cfg_.PortMax)));
  }
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Returning drops the only reference to s, whose destructor closes the bound socket.
  if (s->wake < 0) return base::Fail(base::Error("rtpecho: eventfd failed"));
  s->local_sdp = BuildOffer(cfg_.LocalIP, port);

  vport::CreatedSession out;
  {
    std::lock_guard lock(mu_);
    // The counter only grows, so a closed session's handle is not given out again.
    out.Handle = fmt::format("echo-{}", ++next_id_);
    sessions_[out.Handle] = s;
  }
  out.Local.SDP = s->local_sdp;
  out.Local.Addr = {cfg_.LocalIP, port};
  out.Local.Codec = {"pcmu", 0, 8000, 1};
  out.Local.SrtpMode = "disabled";
  return out;
}

// Lookup, parsing and address conversion all come before the lock, so a bad description leaves the
// session as it was.
base::Result<vport::NegotiatedMedia> Engine::ApplyRemoteSdp(const vport::Context&, const vport::MediaSessionHandle& h,
                                                            const vport::RemoteSdp& sdp) {
  auto s = get(h);
  if (!s) return base::Fail(s.error());
  auto ep = ParseRemoteAudio(sdp.SDP);
  if (!ep) return base::Fail(ep.error());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(std::uint16_t(ep->Port));
  if (::inet_pton(AF_INET, ep->IP.c_str(), &to.sin_addr) != 1) {
    // Names are not resolved: only a literal IPv4 address can be sent to.
    return base::Fail(base::Error(fmt::format("rtpecho: connection address {} is not an IPv4 address", base::Quote(ep->IP))));
  }
  Session& ss = **s;
  std::lock_guard lock(ss.mu);
  ss.remote = to;
  // A repeated call has only moved the destination and returns an empty result. The same path is
  // taken when Close got there first.
  if (ss.started) return vport::NegotiatedMedia{};
  ss.started = true;
  // The loops outlive the request that started them.
  ss.recv_task = base::Task(base::Context::Background(), [&ss](const base::Context& c) { ss.ReceiveLoop(c); });
  // The tasks hold a plain reference, not a share, so the session must outlive both loops; Close
  // and ~Session see to that.
  ss.send_task = base::Task(base::Context::Background(), [&ss](const base::Context& c) { ss.SendLoop(c); });
  vport::NegotiatedMedia nm;
  nm.Remote = {ep->IP, ep->Port};
  nm.Codec = {"pcmu", 0, 8000, 1};
  return nm;
}

// Gates only the sender; receiving and counting continue. The SDP is derived from the stored offer
// on each call.
base::Result<vport::LocalSdp> Engine::SetHold(const vport::MediaSessionHandle& h, bool hold) {
  auto s = get(h);
  if (!s) return base::Fail(s.error());
  {
    std::lock_guard lock((*s)->mu);
    (*s)->held = hold;
  }
  vport::LocalSdp out;
  out.SDP = sdputil::WithDirection((*s)->local_sdp, hold ? "sendonly" : "sendrecv");
  return out;
}

// Independent of hold: SendLoop needs both flags clear before it sends.
base::Status Engine::SetMute(const vport::MediaSessionHandle& h, bool mute) {
  auto s = get(h);
  if (!s) return base::Fail(s.error());
  std::lock_guard lock((*s)->mu);
  (*s)->muted = mute;
  return {};
}

// The handle is not looked up, so an unknown one gets this same error.
base::Status Engine::SendDtmf(const vport::MediaSessionHandle&, char32_t) {
  return base::Fail(base::Errorf("{}: dtmf", ErrUnsupported));
}

base::Result<vport::SdpFragment> Engine::EnableVideo(const vport::Context&, const vport::MediaSessionHandle&,
                                                     std::string_view) {
  return base::Fail(base::Errorf("{}: video", ErrUnsupported));
}

vport::QualityStats Engine::Stats(const vport::MediaSessionHandle&) { return {}; }

std::uint64_t Engine::RxPackets(const vport::MediaSessionHandle& h) { return Counters(h).first; }

std::pair<std::uint64_t, std::uint64_t> Engine::Counters(const vport::MediaSessionHandle& h) {
  auto s = get(h);
  if (!s) return {0, 0};
  // One lock covers both reads, so the pair is a consistent snapshot.
  std::lock_guard lock((*s)->mu);
  return {(*s)->rx, (*s)->tx};
}

void Engine::Close(const vport::MediaSessionHandle& h) {
  // Keeps the session alive until both loops have been told to stop, as they refer to it without
  // owning it.
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(h);
    if (it == sessions_.end()) return;
    s = std::move(it->second);
    sessions_.erase(it);
  }
  base::Task recv;
  base::Task send;
  {
    std::lock_guard lock(s->mu);
    s->started = true;  // a racing ApplyRemoteSdp starts nothing any more
    recv = std::move(s->recv_task);
    send = std::move(s->send_task);
  }
  // Stopped outside s->mu because both loops take that lock; waiting for them while holding it
  // could deadlock.
  recv.Stop();
  send.Stop();
}

}  // namespace tovu::rtpecho
