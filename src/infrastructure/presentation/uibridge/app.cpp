// App: construction, start, the window hooks and the steps the bindings
// share; the dispatcher's worker pool.
#include <array>
#include <utility>

#include "application/vorsa/contacts/service.hpp"
#include "base/scheduler.hpp"
#include "base/text.hpp"
#include "infrastructure/presentation/uibridge/core.hpp"
#include "infrastructure/presentation/uibridge/updates.hpp"

namespace tovu::uibridge {

namespace {

// The RTP ports shown and saved while the settings hold none (0/0), so the
// media card can be saved on a fresh install.
constexpr int kDefaultRtpPortMin = 40000;
constexpr int kDefaultRtpPortMax = 40198;

// A closed list: a new place to call from needs its name here, or WindowOrigin reports its calls
// as unlisted.
constexpr std::array<std::string_view, 7> kCallOrigins{"dialer-button", "dialer-key", "redial", "history",
                                                       "contact",       "thread",     "setup"};

// substr stops at the end of s, so a text shorter than the prefix, such as "si" against "sip:",
// simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// The given text is passed on only when it equals a listed name exactly: "redial" gives
// "window/redial", while "Redial" and an empty text give "window/unlisted".
std::string WindowOrigin(std::string_view origin) {
  for (std::string_view o : kCallOrigins) {
    if (o == origin) return "window/" + std::string(origin);
  }
  return "window/unlisted";
}

// The scheme is recognised in any case, but the result keeps the original spelling. A sip: address
// keeps its scheme and a tel: one loses it: " TEL:6005 " gives "6005". An empty result means there
// is nothing to dial.
std::string FirstDialArg(const std::vector<std::string>& args) {
  for (const std::string& raw : args) {
    const std::string_view arg = base::TrimSpace(raw);
    const std::string lower = base::ToLowerAscii(arg);
    if (StartsWith(lower, "sip:")) return std::string(arg);
    // The search stops at the first tel: argument, even an empty one.
    if (StartsWith(lower, "tel:")) return std::string(arg.substr(4));
  }
  return "";
}

// ---------------------------------------------------------------- Core

Core::Core(BridgeDeps deps)
    : d(std::move(deps)),
      log(d.Log),
      place{d.Calls},
      answer{d.Calls},
      hangup{d.Calls},
      reject{d.Calls},
      hold{d.Calls},
      resume{d.Calls},
      mute{d.Calls},
      unmute{d.Calls},
      dtmf{d.Calls},
      xfer{d.Calls},
      axfer{d.Calls},
      join{d.Calls},
      unjoin{d.Calls},
      leave{d.Calls},
      dnd{d.Calls},
      aa{d.Calls},
      dialVM{d.Calls},
      block{d.Calls},
      unblock{d.Calls},
      setFwd{d.Calls},
      setIC{d.Calls},
      recOn{d.Calls},
      recOff{d.Calls},
      recPol{d.Calls},
      notifyIncoming(d.NotifyIncoming),
      notifyMissed(d.NotifyMissed),
      recConsent(d.RecConsent) {
  // From here on g holds the state that changes while the program runs, and d stays the record of
  // what was handed in. No lock is needed, as no other thread knows this object yet.
  g.audioSel = d.AudioSel;
  g.uiPrefs = d.UI;
  g.mediaConfig = d.MediaConfig;
  // Only 0/0 counts as unset; a range with just one zero is kept as given. The defaults go into
  // this copy and are not persisted here.
  if (g.mediaConfig.RtpPortMin == 0 && g.mediaConfig.RtpPortMax == 0) {
    g.mediaConfig.RtpPortMin = kDefaultRtpPortMin;
    g.mediaConfig.RtpPortMax = kDefaultRtpPortMax;
  }
  g.maxLines = d.MaxLines;
  g.maxInbound = d.MaxInbound;
  g.rooms = d.Rooms;
  g.diag = d.Diagnostics;
  g.mcp = d.MCP;
  // No window exists yet to receive a dial:prefill event, so a target from the command line is
  // kept in the state instead.
  g.pendingDial = FirstDialArg(d.Args);
  // Comes last because it receives this object by reference and should meet a filled one.
  updates = std::make_shared<Updates>(*this);
}

// Succeeds only while no window is set. The exchange is atomic, so of two simultaneous callers one
// wins and the other gets false, leaving the first window in place.
bool Core::setWindow(std::shared_ptr<const Window> w) {
  std::shared_ptr<const Window> none;
  return window_.compare_exchange_strong(none, std::move(w));
}

// Work started before there is a window runs under a context that is never cancelled.
base::Context Core::bgCtx() const {
  auto w = window();
  return w ? w->Ctx : base::Context::Background();
}

void Core::bringToFront() const {
  // This copy of the pointer keeps the window record alive until the last step below.
  auto w = window();
  if (!w) return;
  w->Sh->Unminimise();
  w->Sh->Show();
  // On and at once off again: raised above the other windows, not pinned.
  w->Sh->SetKeepAbove(true);
  w->Sh->SetKeepAbove(false);
}

// Without a window the event is dropped, not queued. A null payload goes out as empty text, which
// differs from the JSON value null.
void Core::emitEvent(std::string_view name, const Json* payload) const {
  auto w = window();
  if (!w) return;
  w->Sh->EmitEvent(name, payload ? Dump(*payload) : std::string());
}

// A failed write is only logged, so the caller carries on with its in-memory value. The background
// context keeps the end of the window from cancelling a write halfway.
void Core::persist(const shared::port::SettingsStore::ChangeFunc& change) const {
  if (!d.Settings) return;
  if (auto st = d.Settings->Update(base::Context::Background(), change); !st) {
    log.Warn("settings: persist failed", {{"err", st.error()}});
  }
}

std::string Core::text(std::string_view key) const { return d.Text ? d.Text(key) : std::string(key); }

// Adds contactId and contactName beside the peer found under `key`. The payload stays as it is
// when there is no resolver, the value is missing, empty or not a string, or the peer is unknown.
void Core::withContact(const base::Context& ctx, Json& payload, std::string_view key) const {
  if (!d.Resolver || !payload.is_object()) return;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return;
  const std::string peer = it->get<std::string>();
  if (peer.empty()) return;
  if (auto ref = d.Resolver->ResolvePeer(ctx, peer)) {
    payload["contactId"] = ref->ID;
    payload["contactName"] = ref->Name;
  }
}

// The flag is taken before the start runs, so of several callers only one starts anything. A
// failed start counts as the one attempt too: later calls return success at once.
base::Status Core::startTelephonyOnce() {
  bool was = false;
  {
    std::lock_guard lock(mu);
    was = std::exchange(g.authedOnce, true);
  }
  // Runs with mu released: a registration report arriving during the start takes mu in
  // OnRegistrationStateChanged.
  if (was || !d.Start) return {};
  return d.Start(bgCtx());
}

// ---------------------------------------------------------------- App

namespace {

// The contacts service also names callers unless a resolver is given explicitly. This has to
// happen before Core is built, because Core keeps the record.
BridgeDeps WithDefaults(BridgeDeps deps) {
  if (!deps.Resolver && deps.Contacts) deps.Resolver = deps.Contacts;
  return deps;
}

}  // namespace

App::App(BridgeDeps deps) : core_(std::make_shared<Core>(WithDefaults(std::move(deps)))) {}

App::~App() {
  // The update work first: it uses what goes next.
  core_->updates->Stop();
  // Outside every lock: ending waits for an event being forwarded.
  if (core_->unsubscribe) core_->unsubscribe();
}

// The order counts: the window is set first so events have somewhere to go, and the bus is
// subscribed before telephony starts so that its first events are forwarded. A null shell or a
// second call changes nothing.
void App::Startup(const base::Context& window, std::shared_ptr<Shell> shell) {
  if (!shell || !core_->setWindow(std::make_shared<const Core::Window>(Core::Window{window, std::move(shell)}))) {
    return;
  }
  if (const auto& bus = core_->d.Calls.Bus) {
    // The handler holds the state weakly: the bus may outlive App in tests.
    std::weak_ptr<Core> weak = core_;
    core_->unsubscribe = bus->Subscribe(shared::port::EventBus::kAllEvents, [weak](const shared::EventPtr& e) {
      if (auto c = weak.lock(); c && e) c->emit(e);
    });
  }
  core_->updates->Startup(window);
  // A failed start is logged and no more; the window stays usable and the shortcuts still start.
  if (auto st = core_->startTelephonyOnce(); !st) {
    core_->log.Error("telephony start failed", {{"err", st.error()}});
  }
  core_->startShortcuts();
}

void App::BringToFront() { core_->bringToFront(); }

void App::Quit() {
  if (auto w = core_->window()) w->Sh->Quit();
}

// Before the window exists this does nothing at all, so a target passed then is not kept.
void App::FocusFromSecondInstance(const std::vector<std::string>& args) {
  BringToFront();
  if (!core_->window()) return;
  if (std::string target = FirstDialArg(args); !target.empty()) {
    Json p = Json::object();
    p["target"] = std::move(target);
    core_->emitEvent("dial:prefill", p);
  }
  // Only the number of arguments is logged, which keeps dialled numbers out of the log.
  core_->log.Info("second instance folded into this one", {{"args", args.size()}});
}

void App::OnUcNotify(const vorsa::port::UcEvent& event) {
  if (!core_->window()) return;
  // Starts as an array, so an event without actions sends [] and not null.
  Json actions = Json::array();
  for (const auto& a : event.Actions) actions.push_back(Json{{"id", a.ID}, {"label", a.Label}, {"target", a.Target}});
  Json p = Json::object();
  p["type"] = event.Type;
  p["message"] = event.Message;
  p["level"] = event.Level;
  p["correlation"] = Json(event.Correlation);
  p["payload"] = Json(event.Payload);
  p["actions"] = std::move(actions);
  core_->emitEvent("uc:event", p);
}

// An empty list is ignored, so the rooms given at construction stay.
void App::SetMeetMeRooms(std::vector<MeetMeRoom> rooms) {
  if (rooms.empty()) return;
  std::lock_guard lock(core_->mu);
  core_->g.rooms = std::move(rooms);
}

// The state is stored before the event goes out, so a page that asks on receiving it finds the new
// value. The lock covers the map alone; the callback and the window are called without it.
void App::OnRegistrationStateChanged(const vorsa::port::RegStateChange& change) {
  RegState s;
  s.AccountID = change.AccountID;
  s.Registered = change.Registered;
  s.Code = change.Code;
  s.Reason = change.Reason;
  s.Retrying = change.RetryAt.has_value();
  // A registered line never shows as unanswered, whatever the change says.
  s.NoResponse = !change.Registered && change.NoResponse;
  if (change.ExpiresAt) s.ExpiresAt = TimeText(*change.ExpiresAt);
  {
    std::lock_guard lock(core_->mu);
    core_->g.regStates[s.AccountID] = s;
  }
  const auto& d = core_->d;
  // Only the default account is passed on here; changes of other lines reach the page but not this
  // callback.
  if (d.Accounts && d.OnDefaultRegistered && d.Accounts->DefaultID() == s.AccountID) {
    d.OnDefaultRegistered(s.Registered);
  }
  core_->emitEvent("account:registrationChanged", ToJson(s));
}

// Without a configured sentinel each refusal gets the general text key.
void App::OnLineRefused(std::string_view accountID, const base::Error& err) {
  const base::Sentinel* tls = core_->d.TLSServerNameRefusal;
  core_->markRefused(accountID, tls && base::Is(err, *tls) ? "error.sip.tlsServerName" : "error.sip.lineNotStarted");
}

void App::EmitDeviceChange() { core_->emitEvent("device:listChanged", nullptr); }

bool App::NotifyIncomingEnabled() const { return core_->notifyIncoming.load(); }

bool App::NotifyMissedEnabled() const { return core_->notifyMissed.load(); }

// Both are set under one lock, so a reader holding mu cannot pair the new address with the old
// token.
void App::SetMCPRuntime(std::string endpoint, std::string token) {
  std::lock_guard lock(core_->mu);
  core_->g.mcpEndpoint = std::move(endpoint);
  core_->g.mcpToken = std::move(token);
}

// The lock ends before the guard is applied. Applying right away gives the new callback the
// current values without waiting for the next change.
void App::SetMCPGuardApply(GuardApplyFunc apply) {
  {
    std::lock_guard lock(core_->mu);
    core_->g.mcpGuardApply = std::move(apply);
  }
  core_->applyGuard();
}

// Changes the in-memory copy only: it neither calls the CloseToTray callback nor writes the
// settings.
void App::SyncCloseToTray(bool on) {
  std::lock_guard lock(core_->mu);
  core_->g.uiPrefs.CloseToTray = on;
}

// Two kinds of failure leave here. A rejected reply carries plain text and means the call itself
// went wrong; an error the operation answers with travels as JSON in a reply that is not rejected.
// Blank arguments count as an empty array.
Reply App::Invoke(std::string_view op, std::string_view argsJson) {
  const Op* found = FindOp(op);
  if (!found) return Reply{true, "unknown operation"};
  Json args = Json::array();
  if (!base::TrimSpace(argsJson).empty()) {
    // The last argument turns exceptions off, so bad text yields a discarded value. Valid JSON
    // such as {} or 5 passes this check and is refused by the next one.
    args = Json::parse(argsJson, nullptr, false);
    if (args.is_discarded()) return Reply{true, "arguments: not JSON"};
    if (!args.is_array()) return Reply{true, "arguments: not a JSON array"};
  }
  // Nothing below throws by design; should something still, the page gets
  // a failed call and the worker lives on.
  try {
    auto res = found->Fn(*core_, args);
    if (!res) return Reply{true, std::move(res.error())};
    return Reply{false, Dump(ToJson(*res))};
  } catch (const std::exception& e) {
    // The cause goes to the log; the page gets a fixed text.
    core_->log.Error("bridge: operation failed", {{"op", std::string(op)}, {"err", std::string(e.what())}});
    return Reply{true, "operation failed"};
  }
}

// ---------------------------------------------------------------- Dispatcher

// The scheduler's worker pool runs each call as a timer due at once: it
// keeps a few workers and starts another whenever every one is busy.
struct Dispatcher::Pool {
  explicit Pool(std::size_t workers) : sched(workers) {}
  base::ThreadScheduler sched;
};

// Keeps a reference to the App, which therefore has to outlive the queued calls.
Dispatcher::Dispatcher(App& app, std::size_t workers) : app_(app), pool_(std::make_unique<Pool>(workers)) {}

// Defined here because Pool is complete only in this file, and the unique_ptr needs the full type
// to delete it.
Dispatcher::~Dispatcher() = default;

// Returns without waiting. Calls may overlap and finish in another order than submitted, and
// `done` runs on a worker thread. A caller that needs one call after another submits the second
// from the first one's `done`.
void Dispatcher::Submit(std::string op, std::string argsJson, std::function<void(Reply)> done) {
  pool_->sched.AfterFunc(base::Scheduler::Duration{0},
                         [this, op = std::move(op), args = std::move(argsJson), done = std::move(done)] {
                           Reply r = app_.Invoke(op, args);
                           if (done) done(std::move(r));
                         });
}

}  // namespace tovu::uibridge
