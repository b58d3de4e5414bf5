// The adapters between the application core and the SIP adapter, the
// bridge and the icon, and the bindings of the root's interfaces to the
// bridge, the icon, the notifications and the database.
#include "application/vorsa/callreg/callreg.hpp"
#include "application/vorsa/chat/chat.hpp"
#include "application/vorsa/contacts/service.hpp"
#include "application/vorsa/usecase/place_call.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"
#include "main/gui/gui.hpp"

namespace tovu::gui {

// ---------------------------------------------------------------- LateSip

namespace {

// Takes the adapter out of the slot once, so the null check and the call act on the same one even
// if the slot is set in between. An empty slot gives ErrAdapterNotStarted without running fn;
// otherwise fn's own status is returned unchanged.
template <class Fn>
base::Status Forward(const Late<SipAdapter>& slot, Fn&& fn) {
  auto adapter = slot.Get();
  if (!adapter) return base::Fail(ErrAdapterNotStarted);
  return fn(*adapter);
}

}  // namespace

// The lambda captures its arguments by reference, which holds only because Forward runs it before
// returning. The other operations below rely on the same.
base::Status LateSip::Register(const Context& ctx, const vport::AccountSnapshot& account) {
  return Forward(adapter_, [&](SipAdapter& a) { return a.Register(ctx, account); });
}

base::Status LateSip::SubscribeMWI(const Context& ctx, const vport::AccountSnapshot& account) {
  return Forward(adapter_, [&](SipAdapter& a) { return a.SubscribeMWI(ctx, account); });
}

base::Status LateSip::Unregister(const Context& ctx, std::string_view accountID) {
  return Forward(adapter_, [&](SipAdapter& a) { return a.Unregister(ctx, accountID); });
}

base::Status LateSip::WatchPresence(const Context& ctx, std::string_view accountID,
                                    const std::vector<std::string>& targets) {
  return Forward(adapter_, [&](SipAdapter& a) { return a.WatchPresence(ctx, accountID, targets); });
}

base::Status LateSip::PublishPresence(const Context& ctx, std::string_view accountID,
                                      const std::optional<domain::presence::Publication>& pub) {
  return Forward(adapter_, [&](SipAdapter& a) { return a.PublishPresence(ctx, accountID, pub); });
}

// ---------------------------------------------------------------- MuxSink

MuxSink::MuxSink(std::shared_ptr<usecase::VoicemailStatus> vm, std::shared_ptr<accounts::Service> accounts)
    : vm_(std::move(vm)), accounts_(std::move(accounts)) {}

// Bridge and hook go into one object and are stored in a single step, so an event sees both or
// neither. Either may be empty: the readers test each member before using it.
void MuxSink::SetBridge(std::shared_ptr<Bridge> bridge, InviteHook notifyIncoming) {
  bridge_.Set(std::make_shared<BridgeHooks>(BridgeHooks{std::move(bridge), std::move(notifyIncoming)}));
}

// Stored as one object like the bridge's. The failure hook lives here too, so no registration
// failure is announced until the icon is set.
void MuxSink::SetIcon(std::shared_ptr<Icon> icon, TooltipFunc tooltip, RegistrationHook notifyRegFail) {
  icon_.Set(std::make_shared<IconHooks>(IconHooks{std::move(icon), std::move(tooltip), std::move(notifyRegFail)}));
}

// Dropped when call control is not set yet; nothing is queued for later.
void MuxSink::OnDialogStateChanged(const Context& ctx, const vport::DialogStateChange& change) {
  if (auto calls = calls_.Get()) calls->OnDialogStateChanged(ctx, change);
}

// Call control decides first and the hook runs only for ActionRing; an automatic answer, a
// rejection or a redirection passes without a notification. The hook is called before the decision
// goes back, so a slow one delays the response to the INVITE.
vport::InviteDecision MuxSink::OnIncomingInvite(const Context& ctx, const vport::IncomingInvite& invite) {
  auto calls = calls_.Get();
  // SIP status 480 means temporarily unavailable: the caller gets a proper refusal while there is
  // no call control to take the call.
  if (!calls) return vport::InviteDecision{vport::ActionReject, 480, {}, 0};
  vport::InviteDecision decision = calls->OnIncomingInvite(ctx, invite);
  if (decision.Action == vport::ActionRing) {
    if (auto hooks = bridge_.Get(); hooks && hooks->notifyIncoming) hooks->notifyIncoming(invite);
  }
  return decision;
}

// Takes the message apart for the conversation service; without one the message is dropped.
void MuxSink::OnIncomingMessage(const Context& ctx, const vport::IncomingMessage& msg) {
  if (auto chat = chat_.Get()) chat->Handle(ctx, msg.AccountID, msg.From, msg.Body, msg.At);
}

// The null test comes first in the conjunction, so a REFER without call control is declined with
// false.
bool MuxSink::OnIncomingRefer(const Context& ctx, const vport::IncomingRefer& refer) {
  auto calls = calls_.Get();
  return calls && calls->OnIncomingRefer(ctx, refer);
}

// Unlike the late slots, vm_ is fixed by the constructor and may be null, in which case the
// summary is ignored.
void MuxSink::OnMwiNotify(const Context& ctx, const vport::MwiSummary& summary) {
  if (vm_) vm_->OnMwiNotify(ctx, summary);
}

// The order is bridge, account service, icon. The first two are told even when no icon exists, and
// the tooltip text is built after the account service has taken the change, so a tooltip that
// reads the accounts sees the new state.
void MuxSink::OnRegistrationStateChanged(const Context& ctx, const vport::RegStateChange& change) {
  if (auto hooks = bridge_.Get(); hooks && hooks->bridge) hooks->bridge->OnRegistrationStateChanged(change);
  if (accounts_) accounts_->OnRegistrationStateChanged(ctx, change);
  auto icon = icon_.Get();
  if (!icon) return;
  if (icon->icon && icon->tooltip) icon->icon->SetTooltip(icon->tooltip());
  // An orderly unregistration (no status, no retry) is no failure.
  const bool retrying = change.RetryAt.has_value() && *change.RetryAt != Time{};
  // Examples with Registered false: code 403 raises the hook, code 0 with a retry time raises it
  // too, code 0 with no retry or a zero Time does not. A successful registration never does, even
  // if a time is set.
  if (icon->notifyRegFail && !change.Registered && (change.Code >= 300 || retrying)) icon->notifyRegFail(change);
}

// Goes to the bridge alone and is dropped before SetBridge.
void MuxSink::OnUcNotify(const Context&, const vport::UcEvent& event) {
  if (auto hooks = bridge_.Get(); hooks && hooks->bridge) hooks->bridge->OnUcNotify(event);
}

// ---------------------------------------------------------------- the others

base::Result<int> ChatTransport::Send(const Context& ctx, std::string_view accountID, std::string_view target,
                                      std::string_view body) {
  // The account is read anew for each message, so disabling or editing it takes effect on the next
  // send. An unknown ID returns the account service's error, and the SIP adapter is not reached.
  auto acc = accounts_->ByID(ctx, accountID);
  if (!acc) return base::Fail(acc.error());
  if (!acc->Enabled()) return base::Fail(usecase::ErrAccountDisabled);
  auto sent = sip_->SendMessage(ctx, vport::SnapshotOf(*acc), target, body);
  if (!sent) return base::Fail(sent.error());
  // A refusal by the far end is a value, not an error: a 403 comes back as a successful result
  // holding 403. Callers have to look at the code as well as at the result.
  return sent->Code;
}

base::Status ShortcutCommands::Answer(const Context& ctx, std::string_view callID) {
  return usecase::AnswerCall{calls_}.Execute(ctx, callID, false);
}

// The 0 names no status of its own; for an incoming call that still rings, the use case then
// answers 486.
base::Status ShortcutCommands::Hangup(const Context& ctx, std::string_view callID) {
  return usecase::HangupCall{calls_}.Execute(ctx, callID, 0);
}

std::vector<call::Glance> RegistryCalls::Glances() { return registry_->Glances(); }

// Keeps the order in which the contact service lists the contacts. One failed listing fails the
// whole call, so a caller can tell an error from an empty set of favourites.
base::Result<std::vector<application::presence::Favourite>> ContactFavourites::Favourites(const Context& ctx) {
  vport::ContactQuery q;
  q.FavoritesOnly = true;  // no text, no group, no limit
  auto page = contacts_->List(ctx, q);
  if (!page) return base::Fail(page.error());
  std::vector<application::presence::Favourite> out;
  out.reserve(page->Contacts.size());
  for (const auto& c : page->Contacts) {
    // A favourite with no SIP method is still returned, with an empty address list. One with a
    // telephone number and two SIP addresses yields just the two addresses, in the order of its
    // methods.
    application::presence::Favourite f{c.ID().String(), {}};
    for (const auto& m : c.Methods()) {
      if (m.Kind() == contact::KindSip) f.SipAddresses.push_back(m.Value());
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::string ServiceAccounts::DefaultID() const { return accounts_->DefaultID(); }

// Filters the account list in its own order; an empty result means no account is enabled, while a
// failed listing is returned as an error.
base::Result<std::vector<std::string>> ServiceAccounts::EnabledIDs(const Context& ctx) {
  auto all = accounts_->List(ctx);
  if (!all) return base::Fail(all.error());
  std::vector<std::string> out;
  for (const auto& a : *all) {
    if (a.Enabled()) out.push_back(a.ID().String());
  }
  return out;
}

// ---------------------------------------------------------------- bindings

namespace {

// Holds no state beyond the shared pointer, which keeps the App alive as long as this object. The
// methods dereference it unchecked, so it must not be null.
class AppBridge final : public Bridge {
 public:
  explicit AppBridge(std::shared_ptr<uibridge::App> app) : app_(std::move(app)) {}
  void OnRegistrationStateChanged(const vport::RegStateChange& change) override {
    app_->OnRegistrationStateChanged(change);
  }
  void OnUcNotify(const vport::UcEvent& event) override { app_->OnUcNotify(event); }
  bool NotifyIncomingEnabled() const override { return app_->NotifyIncomingEnabled(); }
  bool NotifyMissedEnabled() const override { return app_->NotifyMissedEnabled(); }
  void BringToFront() override { app_->BringToFront(); }
  void Quit() override { app_->Quit(); }
  void SyncCloseToTray(bool on) override { app_->SyncCloseToTray(on); }
  void FocusFromSecondInstance(const std::vector<std::string>& args) override { app_->FocusFromSecondInstance(args); }
  void EmitDeviceChange() override { app_->EmitDeviceChange(); }

 private:
  std::shared_ptr<uibridge::App> app_;
};

// Shares ownership of the tray and requires a non-null pointer, as AppBridge does. The flags are
// passed on and not remembered here; Shown asks the tray each time.
class TrayIcon final : public Icon {
 public:
  explicit TrayIcon(std::shared_ptr<tray::Tray> tray) : tray_(std::move(tray)) {}
  void SetTooltip(std::string text) override { tray_->SetTooltip(std::move(text)); }
  void SetRegistered(bool on) override { tray_->SetRegistered(on); }
  void SetDnd(bool on) override { tray_->SetDnd(on); }
  void SetCloseToTray(bool on) override { tray_->SetCloseToTray(on); }
  void SetMissed(bool on) override { tray_->SetMissed(on); }
  void Relabel() override { tray_->Relabel(); }
  bool Shown() const override { return tray_->Shown(); }

 private:
  std::shared_ptr<tray::Tray> tray_;
};

// Takes the notification and both messages by value and moves them on, so a caller's temporaries
// reach the sender without a copy being made here.
class SenderToaster final : public Toaster {
 public:
  explicit SenderToaster(std::shared_ptr<notify::Sender> sender) : sender_(std::move(sender)) {}
  void Post(notify::Notification n, std::string failMsg, std::string okMsg) override {
    sender_->Post(std::move(n), std::move(failMsg), std::move(okMsg));
  }

 private:
  std::shared_ptr<notify::Sender> sender_;
};

// Binds the free functions of sqlitedb to one open database. The pointer is shared, so Close ends
// the database for its other holders too and belongs after the backup, vacuum and checkpoint.
class SqliteDb final : public Maintenance {
 public:
  explicit SqliteDb(std::shared_ptr<sqlitedb::Database> db) : db_(std::move(db)) {}
  base::Status Backup() override { return sqlitedb::Backup(*db_, db_->Path()); }
  base::Result<bool> Vacuum() override { return sqlitedb::MaintenanceVacuum(*db_); }
  base::Status CheckpointTruncate() override { return sqlitedb::CheckpointTruncate(*db_); }
  base::Status Close() override { return db_->Close(); }

 private:
  std::shared_ptr<sqlitedb::Database> db_;
};

}  // namespace

// The binding classes are local to this file, so these factories are the way for other code to
// obtain them, seen only through their interfaces.
std::shared_ptr<Bridge> BridgeOf(std::shared_ptr<uibridge::App> app) { return std::make_shared<AppBridge>(std::move(app)); }
std::shared_ptr<Icon> IconOf(std::shared_ptr<tray::Tray> tray) { return std::make_shared<TrayIcon>(std::move(tray)); }
std::shared_ptr<Toaster> ToasterOf(std::shared_ptr<notify::Sender> sender) {
  return std::make_shared<SenderToaster>(std::move(sender));
}
std::shared_ptr<Maintenance> SqliteMaintenance(std::shared_ptr<sqlitedb::Database> db) {
  return std::make_shared<SqliteDb>(std::move(db));
}

}  // namespace tovu::gui
