// The test host: the real App over the real call-control use cases, the
// account service and the stores in a data folder of its own, with the SIP
// and media fakes standing in for the network and the sound card. It speaks
// line-delimited JSON on standard input and output (README.md beside it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "application/vorsa/accounts/accounts.hpp"
#include "application/vorsa/callrec/callrec.hpp"
#include "application/vorsa/callreg/callreg.hpp"
#include "application/vorsa/chat/chat.hpp"
#include "application/vorsa/usecase/policy_store.hpp"
#include "application/vorsa/usecase/sip_events.hpp"
#include "application/vorsa/usecase/voicemail_status.hpp"
#include "base/log.hpp"
#include "base/scheduler.hpp"
#include "infrastructure/presentation/uibridge/uibridge.hpp"
#include "infrastructure/shared/eventbus/eventbus.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"
#include "platform/release/releasetest/releasetest.hpp"
#include "testsupport/fakes.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::uibridge::testhost {

using Json = nlohmann::ordered_json;

// Writes whole lines to standard output, one writer at a time.
class Out {
 public:
  void Line(std::string_view text);
  void Object(const nlohmann::ordered_json& j);
};

// A failed control: its message goes back to the driver.
struct ControlError {
  std::string Message;
};

// Which sides of the fake sound card are plugged in ("soundDevices" control).
struct SoundSides {
  std::atomic<bool> capture{true};
  std::atomic<bool> playback{true};
};

class Host {
 public:
  // Builds everything over the data folder; nothing runs before Startup.
  // With `release`, the updater asks a loopback release service run in this
  // process (its key stays here) and keeps its time on a manual clock.
  static base::Result<std::unique_ptr<Host>> New(const std::filesystem::path& dataDir, base::Logger log, Out& out,
                                                 bool release = false);
  ~Host();

  // One request line; false once the driver asked the host to end.
  bool Handle(std::string_view line);
  // Waits until every call received so far has been answered.
  void Drain();

 private:
  Host(const std::filesystem::path& dataDir, base::Logger log, Out& out);
  base::Status Build();
  // Starts the release service and fills the updater's part of `b`.
  base::Status BuildRelease(BridgeDeps& b);
  // The release the service offers from now on.
  void Serve(const std::string& version, const std::string& enforcement);

  void Call(const Json& req);
  void Asset(const Json& req);
  // Runs one control; its answer's members, or the error.
  Json Control(const Json& req);
  // The domain event a "publish" control describes.
  shared::EventPtr EventFrom(const Json& req) const;
  vorsa::port::DialogHandle DialogOf(const Json& req) const;

  std::mutex callsMu_;
  std::condition_variable callsDone_;
  int callsRunning_ = 0;  // under callsMu_

  std::filesystem::path dataDir_;
  base::Logger log_;
  Out& out_;

  std::shared_ptr<sqlitedb::Database> db_;
  std::shared_ptr<eventbus::Bus> bus_;
  std::shared_ptr<shared::port::Clock> clock_;
  std::shared_ptr<base::ThreadScheduler> timers_;
  std::shared_ptr<testsupport::FakeSip> sip_ = std::make_shared<testsupport::FakeSip>();
  std::shared_ptr<testsupport::FakeMediaEngine> media_ = std::make_shared<testsupport::FakeMediaEngine>();
  std::shared_ptr<callreg::Registry> registry_ = std::make_shared<callreg::Registry>();
  std::shared_ptr<usecase::PolicyStore> policies_ = std::make_shared<usecase::PolicyStore>();
  std::shared_ptr<usecase::VoicemailStatus> voicemail_;
  std::shared_ptr<vorsa::port::HistoryLog> history_;
  std::shared_ptr<accounts::Service> accounts_;
  std::unique_ptr<usecase::SipEvents> intake_;
  std::unique_ptr<vorsa::port::SipEventSink> sink_;
  std::shared_ptr<Shell> shell_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Dispatcher> dispatcher_;

  // The file dialogs' answers ("" : cancelled) and the name the last save
  // dialog proposed.
  std::mutex dialogMu_;
  std::string openAnswer_;
  std::string saveAnswer_;
  std::string proposedName_;
  vorsa::port::SipResult sipTest_{200, "OK"};  // under dialogMu_
  bool fileManager_ = true;                     // under dialogMu_: folders can be shown
  StartNotices notices_;                        // under dialogMu_: what the page is told at start

  // Which sides of the fake sound card are plugged in.
  std::shared_ptr<SoundSides> sound_ = std::make_shared<SoundSides>();

  // Whether a notification-area host shows the icon ("desktop" control).
  std::atomic<bool> trayShown_{true};
  // Where passwords are kept, as SystemInfo says ("desktop" control).
  std::string secretStore_ = "vault";  // under dialogMu_

  // The updater's release service and clock, with --release only.
  bool release_ = false;
  std::unique_ptr<releasetest::Signer> signer_;
  std::unique_ptr<releasetest::ReleaseService> releases_;
  std::shared_ptr<testsupport::ManualScheduler> updClock_;
};

}  // namespace tovu::uibridge::testhost
