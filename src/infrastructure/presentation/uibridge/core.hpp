// Inside the bridge: the result envelope, App's state (Core), the argument
// decoding of page calls and the operation table. Each family of page
// operations lives in its own ops_*.cpp and adds its entries to the table
// through one add*Ops function.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/vorsa/usecase/in_call.hpp"
#include "application/vorsa/usecase/place_call.hpp"
#include "application/vorsa/usecase/policy_store.hpp"
#include "application/vorsa/usecase/recording_control.hpp"
#include "application/vorsa/usecase/transfer.hpp"
#include "domain/shared/shared.hpp"
#include "infrastructure/presentation/uibridge/uibridge.hpp"

namespace tovu::profile {
struct Profile;
}

namespace tovu::uibridge {

// Objects keep their keys in the order they were set: the page and the
// tests read them in that order.
using Json = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 (peers' texts) becomes U+FFFD instead of
// failing.
std::string Dump(const Json& j);
// RFC 3339 in UTC with the fraction of a second when there is one.
std::string TimeText(Time t);
std::int64_t UnixMillis(Time t);

// ---------------------------------------------------------------- envelope

struct ErrorBody {
  std::string Code;
  std::string Key;  // left out when empty
  std::string Message;
  std::map<std::string, std::string> Params;  // left out when empty
};

struct Result {
  bool Ok = false;
  std::optional<Json> Data;          // left out when absent
  std::optional<ErrorBody> Error;    // present exactly when !Ok
};

Json ToJson(const Result& r);

Result Ok();
Result Ok(Json data);
// The error's text as message, no key.
Result Fail(std::string code, const base::Error& err);
Result FailKey(std::string code, std::string key, std::string message);
Result FailKeyParams(std::string code, std::string key, std::string message,
                     std::map<std::string, std::string> params);
// The key of the page's sentence for a data folder that cannot be written.
std::string DataDirKey(std::string_view problem);

// ---------------------------------------------------------------- page state

// One account's registration as the page sees it.
struct RegState {
  std::string AccountID;  // left out when empty
  bool Registered = false;
  int Code = 0;
  std::string Reason;
  std::string ExpiresAt;  // RFC 3339; left out when empty
  bool Retrying = false;
  bool NoResponse = false;    // the server did not answer; left out when false
  bool Unconfigured = false;  // left out when false
  bool Disabled = false;      // left out when false
  std::string Refused;        // localisation key; left out when empty
};
Json ToJson(const RegState& s);

// The first refusal of the account form (a localisation key and an English
// message), both empty when the form passes. The form is taken as given:
// trimmed, with the scheme rule applied and the transport lower-cased.
struct FormRefusal {
  std::string Key;
  std::string Message;
};
FormRefusal ValidateAccountForm(const accounts::Input& form);

// The update state and background work (updates.hpp).
class Updates;

// The fixed origins of the page controls that may start a call.
std::string WindowOrigin(std::string_view origin);
// The sip: or tel: target among command-line arguments; "" when none.
std::string FirstDialArg(const std::vector<std::string>& args);

// A contact file read and previewed, waiting for the person's answer
// (ops_contacts.cpp).
struct PendingContacts;

// App's state. Fields under `mu` are read and written only while holding it,
// and `mu` is never held across a call into a use case, a service, a port, a
// callback or the shell.
class Core {
 public:
  explicit Core(BridgeDeps deps);

  // The construction record; its mirror values are copied into Guarded by
  // the constructor and must not be read from here afterwards.
  const BridgeDeps d;
  const base::Logger log;

  // ---- the 24 call-control use cases, all over d.Calls
  const usecase::PlaceCall place;
  const usecase::AnswerCall answer;
  const usecase::HangupCall hangup;
  const usecase::RejectCall reject;
  const usecase::HoldCall hold;
  const usecase::ResumeCall resume;
  const usecase::MuteCall mute;
  const usecase::UnmuteCall unmute;
  const usecase::SendDtmf dtmf;
  const usecase::BlindTransfer xfer;
  const usecase::AttendedTransfer axfer;
  const usecase::JoinLegs join;
  const usecase::UnjoinLegs unjoin;
  const usecase::LeaveJoined leave;
  const usecase::SetDnd dnd;
  const usecase::SetAutoAnswer aa;
  const usecase::DialVoicemail dialVM;
  const usecase::BlockNumber block;
  const usecase::UnblockNumber unblock;
  const usecase::SetForwardRules setFwd;
  const usecase::SetIntercom setIC;
  const usecase::StartRecording recOn;
  const usecase::StopRecording recOff;
  const usecase::SetRecordingPolicy recPol;

  // ---- the window, set once by Startup
  struct Window {
    base::Context Ctx;
    std::shared_ptr<Shell> Sh;
  };
  // Null before Startup.
  std::shared_ptr<const Window> window() const { return window_.load(); }
  bool setWindow(std::shared_ptr<const Window> w);  // false when already set
  // The window context once the page started, else a background context.
  base::Context bgCtx() const;

  // ---- shared steps of the bindings

  void bringToFront() const;

  // Sends a wire event (dropped before Startup); no payload for nullptr.
  void emitEvent(std::string_view name, const Json* payload) const;
  void emitEvent(std::string_view name, const Json& payload) const { emitEvent(name, &payload); }
  // Writes a settings change; a failure is logged and changes no answer.
  void persist(const shared::port::SettingsStore::ChangeFunc& change) const;
  // The key in the active language, or the key itself.
  std::string text(std::string_view key) const;
  // Adds contactId and contactName when the text under `key` names a contact.
  void withContact(const base::Context& ctx, Json& payload, std::string_view key) const;
  // Runs start once for the life of App.
  base::Status startTelephonyOnce();
  // The end of Startup: switches the global shortcuts on when the stored
  // preference says so (ops_agent.cpp).
  void startShortcuts();
  // Hands the agent endpoint's current outbound guard to the running
  // endpoint, when one installed its push (ops_agent.cpp).
  void applyGuard();

  // ---- wire events (events.cpp)
  void emit(const shared::EventPtr& event);

  // ---- registrations and accounts for the page (accounts_state.cpp)
  RegState regStateOf(const account::SipAccount& a) const;
  // {accounts, defaultAccountId}
  Json accountsPayload(const base::Context& ctx) const;
  // The default account's label and registration.
  std::pair<std::string, RegState> defaultRegistration(const base::Context& ctx) const;
  void markRefused(std::string_view accountID, std::string key);
  void clearRefused(std::string_view accountID);
  // Tells the tray whether the default account is registered, then sends
  // "account:listChanged" (ops_accounts.cpp).
  void emitAccounts(const base::Context& ctx);
  void syncDefault();

  // ---- updates (updates.cpp): built by the constructor, started by
  // Startup, stopped by App's destructor
  std::shared_ptr<Updates> updates;

  // ---- the snapshot (snapshot.cpp)
  Json snapshot();
  // A save's failure; while the data folder cannot be written, the page's
  // sentence names the folder and why.
  Result failSave(std::string code, const base::Error& err) const;

  // ---- guarded state
  struct Guarded {
    bool authedOnce = false;
    std::map<std::string, RegState, std::less<>> regStates;
    AudioSelection audioSel;
    UIPrefs uiPrefs;
    shared::port::MediaConfig mediaConfig;
    int maxLines = 0;
    int maxInbound = 0;
    std::string pendingDial;
    bool noticesTold = false;
    std::vector<MeetMeRoom> rooms;
    DiagnosticsState diag;
    AgentEndpointSettings mcp;
    std::string mcpEndpoint;
    std::string mcpToken;
    GuardApplyFunc mcpGuardApply;
    // ---- address book, profile, agent endpoint
    std::shared_ptr<const PendingContacts> pendingContacts;
    std::shared_ptr<const profile::Profile> pendingProfile;
    // A token stored after the endpoint started: it applies at the next start.
    std::string mcpNextToken;
  };
  mutable std::mutex mu;
  Guarded g;  // under mu

  std::atomic<bool> notifyIncoming;
  std::atomic<bool> notifyMissed;
  std::atomic<bool> recConsent;
  std::atomic<std::uint64_t> historyRev{0};
  std::atomic<std::uint64_t> chatRev{0};
  std::atomic<std::uint64_t> recRev{0};

  // Ends the bus subscription Startup made (App's destructor).
  shared::port::EventBus::EndFunc unsubscribe;

 private:
  std::atomic<std::shared_ptr<const Window>> window_;
};

// ---------------------------------------------------------------- payloads

// The wire payload of a domain event (not the contact events, which fold
// into "contact:changed"); an event type without a rule gives
// {"event": <its type name>}.
Json EventPayload(const shared::DomainEvent& event);
// The "contact:changed" payload of a contact event; nullopt for any other.
std::optional<Json> ContactWireEvent(const shared::DomainEvent& event);
// The call-log entry as the page reads it (41 keys).
Json HistoryEntryDTO(const history::CallLogEntry& e);

// ---------------------------------------------------------------- arguments

// Decoders of positional arguments. Decode leaves `out` alone and answers
// false for a value of the wrong JSON type; a missing or null argument never
// reaches it (the parameter keeps its zero value). kWant names the expected
// type in rejections. Families add specialisations for their own records.
template <class T>
struct Arg;

template <>
struct Arg<std::string> {
  static constexpr std::string_view kWant = "string";
  static bool Decode(const Json& j, std::string& out) {
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
  }
};

template <>
struct Arg<bool> {
  static constexpr std::string_view kWant = "boolean";
  static bool Decode(const Json& j, bool& out) {
    if (!j.is_boolean()) return false;
    out = j.get<bool>();
    return true;
  }
};

// Whole numbers only (1.5 is refused), within the range of int.
template <>
struct Arg<int> {
  static constexpr std::string_view kWant = "integer";
  static bool Decode(const Json& j, int& out) {
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
      out = static_cast<int>(v);
      return true;
    }
    if (!j.is_number_integer()) return false;
    const auto v = j.get<std::int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
    out = static_cast<int>(v);
    return true;
  }
};

// A list of texts; a null element is the empty text.
template <>
struct Arg<std::vector<std::string>> {
  static constexpr std::string_view kWant = "list of strings";
  static bool Decode(const Json& j, std::vector<std::string>& out) {
    if (!j.is_array()) return false;
    std::vector<std::string> v;
    v.reserve(j.size());
    for (const Json& e : j) {
      if (e.is_null()) {
        v.emplace_back();
      } else if (e.is_string()) {
        v.push_back(e.get<std::string>());
      } else {
        return false;
      }
    }
    out = std::move(v);
    return true;
  }
};

// ---------------------------------------------------------------- table

// Runs one operation over its decoded arguments; a rejection (wrong type,
// too many arguments) is the unexpected text.
using OpFunc = std::function<std::expected<Result, std::string>(Core&, const Json& args)>;

struct Op {
  std::string_view Name;
  OpFunc Fn;
};

// Names the argument position and the types, never the value.
std::string ArgError(std::size_t index, std::string_view want, const Json& got);
std::string ArityError(std::size_t want, std::size_t got);

// An operation from a handler taking its arguments by position:
//   Bind("HoldCall", +[](Core& c, std::string callID) -> Result { ... })
template <class... A>
Op Bind(std::string_view name, Result (*fn)(Core&, A...)) {
  return Op{name, [fn](Core& c, const Json& args) -> std::expected<Result, std::string> {
              if (args.size() > sizeof...(A)) return std::unexpected(ArityError(sizeof...(A), args.size()));
              std::tuple<std::decay_t<A>...> values{};
              std::string err;
              [&]<std::size_t... I>(std::index_sequence<I...>) {
                (
                    [&] {
                      using T = std::decay_t<std::tuple_element_t<I, std::tuple<std::decay_t<A>...>>>;
                      if (!err.empty() || I >= args.size() || args[I].is_null()) return;
                      if (!Arg<T>::Decode(args[I], std::get<I>(values))) err = ArgError(I, Arg<T>::kWant, args[I]);
                    }(),
                    ...);
              }(std::index_sequence_for<A...>{});
              if (!err.empty()) return std::unexpected(err);
              return std::apply([&](auto&&... v) { return fn(c, std::move(v)...); }, std::move(values));
            }};
}

// An operation whose area is not wired in this build: every call answers
// the fixed failure, whatever its arguments.
Op Unavailable(std::string_view name, std::string code, std::string key = "error.unavailable",
               std::string message = "unavailable in this build");

// The families, in table order.
void addCallOps(std::vector<Op>& ops);      // calls, policies, snapshot
void addHistoryOps(std::vector<Op>& ops);   // history, conversations, recordings
void addUpdateOps(std::vector<Op>& ops);    // updates, system information
void addAccountOps(std::vector<Op>& ops);   // accounts, presence, first-run set-up
void addContactOps(std::vector<Op>& ops);   // address book
void addProfileOps(std::vector<Op>& ops);   // profile export and import
void addSettingsOps(std::vector<Op>& ops);  // settings, devices, diagnostics
void addAgentOps(std::vector<Op>& ops);     // agent endpoint, shortcuts, window preferences

// The table, built once.
const std::vector<Op>& OpTable();
const Op* FindOp(std::string_view name);

}  // namespace tovu::uibridge
