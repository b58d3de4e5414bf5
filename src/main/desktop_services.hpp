// The desktop program's services around the window, built in the program's
// start-up order by the functions below: the catalogs and translator, the
// address book, conversations, presence, profiles, the background jobs, the
// callbacks of the bridge and the icon, the hot keys, the notification-area
// icon, desktop notifications and the agent endpoint; and the close plan
// that releases them in named steps under the close watchdog.
//
// Internal to the program (desktop.cpp is the start-up order).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/accounts/accounts.hpp"
#include "application/vorsa/usecase/deps.hpp"
#include "base/log.hpp"
#include "base/scheduler.hpp"
#include "infrastructure/presentation/i18n/i18n.hpp"
#include "infrastructure/presentation/uibridge/uibridge.hpp"
#include "infrastructure/shared/shutdown/shutdown.hpp"
#include "main/gui/gui.hpp"
#include "platform/desktop/shell/shell.hpp"

namespace tovu::sqlitedb {
class Database;
}
namespace tovu::agent {
class Commands;
}
namespace tovu::mcp {
class Server;
}
namespace tovu::notify {
class Sender;
}
namespace tovu::tray {
class Tray;
}
namespace tovu::chat {
class Store;
}

namespace tovu::shared::update {
class Client;
class Reporter;
class State;
}  // namespace tovu::shared::update

namespace tovu::main::desk {

namespace sport = tovu::shared::port;

// Faults a test of the whole program plants through TOVU_TEST_FAULT, read
// only together with the test control (TOVU_TEST_CONTROL_FD):
// "no-catalogs" makes the embedded catalogs unreadable; "hang:<step>" makes
// that close step block so that the close watchdog ends the process.
struct TestFaults {
  bool noCatalogs = false;
  std::string hangStep;
};
TestFaults FaultsFromEnv();

// The catalogs embedded with the page and a translator over them, in the
// language of uiLanguage (or the system's). Null when they cannot be read:
// the reason is logged and the start cannot go on.
std::shared_ptr<i18n::Translator> LoadTranslator(const base::Logger& log, const std::string& uiLanguage,
                                                 const TestFaults& faults);

// What the services are built over; filled by the start-up order.
struct Core {
  base::Logger log;
  std::string version;
  std::filesystem::path dataDir;  // empty without a data folder
  std::shared_ptr<sport::EventBus> bus;
  std::shared_ptr<sqlitedb::Database> db;   // null: in memory
  std::shared_ptr<sport::UnitOfWork> uow;   // null without a database
  std::shared_ptr<sport::SettingsStore> settingsStore;
  sport::Settings settings;  // as read at start
  std::shared_ptr<sport::SecretStore> secrets;
  std::shared_ptr<sport::Clock> clock;
  std::shared_ptr<sport::IDGenerator> ids;
  std::shared_ptr<accounts::Service> accounts;
  std::shared_ptr<gui::LateSip> lines;  // the presence service's SIP port until the adapter exists
  std::shared_ptr<i18n::Translator> translator;
  std::shared_ptr<callrec::Store> recordings;  // the recordings' bookkeeping
  bool signalsOverTLS = false;                 // the default account signals over TLS
  std::string tlsServerName;                   // the SIP adapter's
};

class Services {
 public:
  Services();
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Before the SIP adapter: the address book, the conversation store, the
  // presence service, profiles, the DTMF timeline and the daily jobs.
  void BuildStores(const Core& core, std::vector<gui::PurgeFunc> purges);

  // Once the adapter exists and call control's record is complete: the
  // presence service starts, the conversations get their transport, the
  // callbacks and the hot keys are made, and the bridge's record is filled
  // with them.
  void FillBridge(const Core& core, std::shared_ptr<gui::SipAdapter> sip, std::shared_ptr<gui::Media> media,
                  const usecase::Deps& calls, gui::MuxSink& sink, uibridge::BridgeDeps& bridge);

  // Once the bridge exists: the SIP sink's hooks, the bus handlers, the
  // notification-area icon, then the agent endpoint when enabled.
  void AfterBridge(const Core& core, std::shared_ptr<uibridge::App> app, gui::MuxSink& sink,
                   const usecase::Deps& calls);

  // The page's own files are passed on; contact pictures ("/avatar/...")
  // and finished recordings ("/rec/...") are served here.
  std::function<std::function<shell::AssetResponse(const shell::AssetRequest&)>(
      std::function<shell::AssetResponse(const shell::AssetRequest&)> next)>
  Assets() const;

  // The window's before-close hook: false closes for good.
  bool BeforeClose(const std::function<void()>& hide, const std::function<void()>& minimise);
  // Quit as the icon's entry does: the window closes for good.
  void Quit();
  // How a hidden window is shown again, minimised, when the host that
  // showed the icon goes away.
  void SetRevealHidden(std::function<void()> reveal);

  // The close steps this object owns.
  void StopShortcuts();
  // Absent when the endpoint does not run.
  std::function<void(const base::Context&)> EndpointStop();
  // "tray icon" when the icon was started.
  bool HasTray() const;
  void StopTray();

  // The endpoint's address ("http://127.0.0.1:8766/mcp"); empty when it
  // does not run.
  std::string EndpointURL() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The updater's client and reporter over the updater's state: the "stable"
// line of "tovu-phone", downgrades allowed, 15 s for each exchange, the
// release service from QIV_UPDATE_ENDPOINT (read on every use) or the
// built-in one.
struct Updater {
  std::shared_ptr<shared::update::Client> client;
  std::shared_ptr<shared::update::Reporter> reporter;
};
Updater NewUpdater(std::shared_ptr<shared::update::State> state);

// Writes what the window shows to a PNG file at path (the demo's and the
// tests' pictures); done hears the outcome on the main loop.
void Screenshot(shell::Window& window, std::string path, std::function<void(base::Status)> done);

// Runs body as the body of an async function in the window's page (the
// benchmarks' and tests' probes); done hears its value as JSON text
// ("null" for none) or the error, on the main loop.
void RunPageScript(shell::Window& window, std::string body, std::function<void(base::Result<std::string>)> done);

// The part of the close that runs from the window's shutdown hook, with the
// planted hang (if any) in its step.
shutdown::WindowClose ClosePlan(shutdown::WindowClose plan, const TestFaults& faults);

// Wraps a step function so that it blocks when the test planted a hang in
// the step of that name.
std::function<void()> MaybeHang(std::string_view step, std::function<void()> fn, const TestFaults& faults);

}  // namespace tovu::main::desk
