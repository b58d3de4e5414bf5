// A media engine for the console smoke modes only: no sound device, no
// codec. Each session is one plain RTP/AVP audio stream on one UDP port, and
// every 20 ms it sends the peer back the payload it last received, so a
// caller hears themselves. It re-latches to whatever source sent the last
// packet, which makes it a reflector: never wire it into the desktop program.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "application/vorsa/port/port.hpp"
#include "base/error.hpp"

namespace tovu::rtpecho {

namespace vport = tovu::vorsa::port;

inline const base::Sentinel ErrUnsupported{"rtpecho: unsupported in walking skeleton"};

struct Config {
  std::string LocalIP;  // written into the offer; required
  int PortMin = 0;      // inclusive range of RTP ports tried, even ones only
  int PortMax = 0;
};

// The peer's audio endpoint in a session description: the first "audio"
// media description's port, at its own connection address or else the
// session-level one.
struct Endpoint {
  std::string IP;
  int Port = 0;
};
base::Result<Endpoint> ParseRemoteAudio(std::string_view sdp);

// The fixed offer of a session at ip:port.
std::string BuildOffer(std::string_view ip, int port);

class Engine final : public vport::MediaEngine {
 public:
  static base::Result<std::shared_ptr<Engine>> New(Config cfg);
  ~Engine() override;

  base::Result<vport::NegotiatedMedia> ApplyRemoteSdp(const vport::Context& ctx, const vport::MediaSessionHandle& h,
                                                      const vport::RemoteSdp& sdp) override;
  void Close(const vport::MediaSessionHandle& h) override;
  base::Result<vport::CreatedSession> CreateSession(const vport::Context& ctx, const vport::SessionSpec& spec) override;
  base::Result<vport::SdpFragment> EnableVideo(const vport::Context& ctx, const vport::MediaSessionHandle& h,
                                               std::string_view offer) override;
  base::Status SendDtmf(const vport::MediaSessionHandle& h, char32_t key) override;
  base::Result<vport::LocalSdp> SetHold(const vport::MediaSessionHandle& h, bool hold) override;
  base::Status SetMute(const vport::MediaSessionHandle& h, bool mute) override;
  vport::QualityStats Stats(const vport::MediaSessionHandle& h) override;

  // RTP packets received (parsed) on the session; 0 for an unknown handle.
  std::uint64_t RxPackets(const vport::MediaSessionHandle& h);
  // (received, sent); (0, 0) for an unknown handle.
  std::pair<std::uint64_t, std::uint64_t> Counters(const vport::MediaSessionHandle& h);

  struct Session;

 private:
  explicit Engine(Config cfg) : cfg_(std::move(cfg)) {}
  base::Result<std::shared_ptr<Session>> get(const vport::MediaSessionHandle& h);

  Config cfg_;
  std::mutex mu_;
  std::map<vport::MediaSessionHandle, std::shared_ptr<Session>> sessions_;
  std::uint64_t next_id_ = 0;
};

}  // namespace tovu::rtpecho
