// The desktop program's calls: the media engine on the system's sound
// devices (the call's device straight on PulseAudio, the rest through
// PortAudio, which reaches PulseAudio too) with its ringer,
// tones, device list and microphone test; the media side of call control's
// record; the INVITE intake; the recordings; and the jobs that follow the
// network and measure call quality. The composition root (desktop.cpp)
// calls these in its start-up order.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/shared/port/port.hpp"
#include "application/vorsa/accounts/accounts.hpp"
#include "application/vorsa/callrec/callrec.hpp"
#include "application/vorsa/usecase/deps.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "main/gui/gui.hpp"

namespace tovu::sqlitedb {
class Database;
}
namespace tovu::vorsa::sip {
class Adapter;
struct Config;
}  // namespace tovu::vorsa::sip

namespace tovu::main {

class DesktopMedia {
 public:
  // The codec list from the settings and QIV_MEDIA_48K (`media48k`, nullopt
  // when unset), the engine on the system's devices writing `localIP` into
  // its SDP, then the settings it starts with: RTP range, preferred codec,
  // voice processing, volumes, devices, ring device and ringtone. The error
  // is the engine's: the program cannot start without it.
  static base::Result<std::unique_ptr<DesktopMedia>> Start(const shared::port::Settings& s, std::string localIP,
                                                           const std::optional<std::string>& media48k,
                                                           const base::Logger& log);
  // Stops the jobs and frees the engine: the device closes, every session
  // ends. Nothing that uses the engine may run afterwards.
  ~DesktopMedia();
  DesktopMedia(const DesktopMedia&) = delete;
  DesktopMedia& operator=(const DesktopMedia&) = delete;

  // Whether the default account signals over TLS, and the SRTP mode
  // (sdes-optional raised to sdes-required over TLS, with a warning); a
  // mode that does not parse leaves the engine's own.
  void SetSignalling(std::string_view transport, std::string_view srtp);
  // The media ports of call control's record: the engine (media, re-anchor,
  // re-offer, recording tap, local bridge), the ringer and the tones.
  void Fill(usecase::Deps& calls) const;
  // The engine's key reports go to call control (a copy of the completed
  // record); media debug logging as given.
  void Complete(const usecase::Deps& calls, bool mediaDebug);
  // The quality monitor (every second) and the local address watch (every
  // 5 s), each on a task of its own; with a STUN server, one discovery of
  // the public address on a job of its own. `calls` is the completed
  // record; `sip` moves with the address.
  void StartJobs(const base::Context& bg, const usecase::Deps& calls, std::shared_ptr<gui::SipAdapter> sip,
                 const std::string& stunServer);
  // Ends the jobs; they have finished when it returns. Idempotent.
  void StopJobs();

  // What the bridge and the callbacks are handed.
  std::shared_ptr<gui::Media> Control() const;
  std::shared_ptr<vorsa::port::AudioDevices> Devices() const;
  std::shared_ptr<vorsa::port::MicMonitor> MicTest() const;
  std::shared_ptr<vorsa::port::TonePlayer> Tones() const;
  std::shared_ptr<vorsa::port::RingController> Ring() const;

  struct Parts;

 private:
  explicit DesktopMedia(std::unique_ptr<Parts> p);
  std::unique_ptr<Parts> p_;
};

// The incoming-call and recording policies from the settings; a value its
// constructor rejects leaves that policy at its default.
std::shared_ptr<usecase::PolicyStore> PoliciesFrom(const shared::port::VorsaPrefs& v);

// Incoming INVITEs, REFERs and dialog changes go to call control (a copy of
// the completed record), and the peer's re-offers are answered by the
// engine through it.
void WireCallIntake(gui::MuxSink& sink, vorsa::sip::Adapter& sip, const usecase::Deps& calls);
// Undoes the re-offer hook, which holds call control's record (and with it
// the adapter): before the adapter goes.
void UnwireCallIntake(vorsa::sip::Adapter& sip);

// What the SIP adapter starts with, settled from the accounts before it
// exists: the default account's transport ("udp" without one), the TLS
// server name and the STUN server of the accounts, and the TLS
// configuration from the settings' files (absent, logged, when they are
// rejected).
struct SipBoot {
  std::string Transport = "udp";
  std::string TLSServerName;
  std::string StunServer;
};
SipBoot PlanSipBoot(const base::Context& ctx, const accounts::Service& accounts);
void ApplySipBoot(vorsa::sip::Config& config, const SipBoot& boot, const shared::port::SipConfig& files,
                  const std::string& localIP, const base::Logger& log);

// The recordings: metadata in the database (absent, logged, when its store
// cannot start), the bookkeeping over it, and the files in `dir` (none
// when it is empty), purged once at start when a retention is set. Fills
// call control's record.
struct Recordings {
  std::shared_ptr<callrec::Store> Bookkeeping;
  gui::PurgeFunc Purge;  // the metadata's retention purge, for the daily maintenance; empty without it
};
Recordings WireRecordings(const std::shared_ptr<sqlitedb::Database>& db, const std::filesystem::path& dir,
                          const shared::port::Settings& s, usecase::Deps& calls, const base::Logger& log);

}  // namespace tovu::main
