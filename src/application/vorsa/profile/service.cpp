/*
 * Turns the stored settings and accounts into a Profile, and applies a Profile back to this
 * machine. Export runs Snapshot and then the codec; Read runs the codec and then Check. Import
 * repeats Check and settles the user's answers before its first write, then writes the settings,
 * restores accounts one at a time and sets the default last. A refusal therefore leaves the
 * machine untouched, while a later failure of one account goes into the Report and the rest carry
 * on. Service keeps only its Deps, so Preview, Existing and Import each read the stores afresh.
 */
#include "application/vorsa/profile/service.hpp"

#include <chrono>
#include <set>

#include <fmt/ranges.h>

#include "base/format.hpp"
#include "base/text.hpp"

namespace tovu::profile {

namespace sport = shared::port;
using account::SipAccount;
using sport::Settings;

namespace {

// The payload lets a caller find the account without parsing the text: position 2 with label "b"
// gives "profile: account 2 (b): ..." and InvalidAccount{2, "b"}.
base::Error InvalidAt(int position, const std::string& label, const base::Error& cause) {
  return base::Errorf("profile: account {} ({}): {}", position, label, cause)
      .WithPayload(InvalidAccount{position, label});
}

std::string HostPort(const sipuri::URI& u) {
  std::string s = u.String();
  // Only the exact prefix is cut: "sip:pbx.example.com" becomes "pbx.example.com", while a "sips:"
  // URI does not match and keeps its scheme.
  if (s.starts_with("sip:")) s.erase(0, 4);
  return s;
}

Account AccountOf(const SipAccount& a) {
  Account out;
  out.ID = a.ID().String();
  out.Label = a.Label();
  out.User = a.AOR().User();
  out.Server = HostPort(a.Registrar());
  out.AuthUser = a.AuthUsername();
  // An account without a proxy leaves the field empty; the voicemail number below works the same
  // way.
  if (auto p = a.OutboundProxy()) out.OutboundProxy = HostPort(*p);
  out.StunServer = a.NatPolicy().StunServer();
  out.Transport = a.Transport().String();
  out.ExpiresSeconds = a.ExpiresSeconds();
  out.KeepAliveSeconds = a.NatPolicy().KeepAliveSeconds();
  if (auto v = a.VoicemailNumber()) out.VoicemailNumber = v->String();
  out.Enabled = a.Enabled();
  out.Default = a.DefaultOutbound();
  return out;
}

}  // namespace

accounts::Input InputOf(const Account& a, std::string password) {
  accounts::Input in;
  in.Label = a.Label;
  in.User = a.User;
  in.Server = a.Server;
  in.AuthUser = a.AuthUser;
  in.OutboundProxy = a.OutboundProxy;
  in.StunServer = a.StunServer;
  in.Transport = a.Transport;
  in.ExpiresSeconds = a.ExpiresSeconds;
  in.KeepAliveSeconds = a.KeepAliveSeconds;
  in.VoicemailNumber = a.VoicemailNumber;
  in.Password = std::move(password);
  return in;
}

base::Status Check(const Profile& p, const AccountSet& accounts) {
  const auto& sip = p.Settings.Sip;
  // The settings block could otherwise bring in an account that bypasses the per-account checks
  // and the user's picks.
  if (!sip.User.empty() || !sip.Registrar.empty() || !sip.AuthUser.empty()) {
    return base::Fail(base::Errorf("{}: settings.sip names an account; accounts go in the accounts list", ErrMalformed));
  }
  std::set<std::string> seen;
  int position = 0;
  int defaults = 0;
  for (const Account& a : p.Accounts) {
    ++position;
    auto id = account::ParseID(base::TrimSpace(a.ID));
    if (!id) return base::Fail(InvalidAt(position, a.Label, id.error()));
    // The set holds parsed ids, not the raw text, so ids that differ only in surrounding spaces
    // count as repeated.
    if (!seen.insert(id->String()).second) {
      return base::Fail(InvalidAt(position, a.Label, base::Errorf("{}: id repeated in the file", ErrMalformed)));
    }
    // The password is empty because a profile has none; whether one is needed depends on the local
    // accounts, which Import decides.
    if (auto st = accounts.Check(InputOf(a, "")); !st) return base::Fail(InvalidAt(position, a.Label, st.error()));
    if (a.Default) ++defaults;
  }
  // Counted over the whole list, so this error belongs to no single account and carries no
  // InvalidAccount.
  if (defaults > 1) return base::Fail(base::Errorf("{}: {} accounts marked default", ErrMalformed, defaults));
  return {};
}

base::Result<Profile> Service::Snapshot(const Context& ctx) {
  auto s = d_.Settings->Load(ctx);
  if (!s) return base::Fail(base::Errorf("profile: settings: {}", s.error()));
  auto list = d_.Accounts->List(ctx);
  if (!list) return base::Fail(base::Errorf("profile: accounts: {}", list.error()));
  Profile p;
  p.ExportedAt = std::chrono::floor<std::chrono::seconds>(d_.Clock->Now());
  p.AppVersion = d_.AppVersion;
  p.Settings = d_.Rules->Portable(*s);
  // These point into *list, which must stay alive and unchanged until the loop below has copied
  // the accounts out.
  std::vector<const SipAccount*> ptrs;
  for (const auto& a : *list) ptrs.push_back(&a);
  for (const SipAccount* a : account::OldestFirst(ptrs)) p.Accounts.push_back(AccountOf(*a));
  return p;
}

base::Result<Service::Exported> Service::Export(const Context& ctx) {
  auto p = Snapshot(ctx);
  if (!p) return base::Fail(p.error());
  auto bytes = d_.Codec->Encode(*p);
  if (!bytes) return base::Fail(bytes.error());
  return Exported{std::move(*bytes), std::move(*p)};
}

base::Result<Profile> Service::Read(std::string_view data) {
  auto p = d_.Codec->Decode(data);
  if (!p) return base::Fail(p.error());
  if (auto st = Check(*p, *d_.Accounts); !st) return base::Fail(st.error());
  return p;
}

base::Result<SettingsPreview> Service::Preview(const Context& ctx, const Profile& p) {
  auto s = d_.Settings->Load(ctx);
  if (!s) return base::Fail(base::Errorf("profile: settings: {}", s.error()));
  // Only the names are used; the merged settings in m.Result are dropped, so nothing is stored.
  sport::SettingsMerge m = d_.Rules->Merge(*s, p.Settings);
  return SettingsPreview{std::move(m.Changed), std::move(m.Kept)};
}

base::Result<std::map<std::string, bool>> Service::Existing(const Context& ctx, const Profile& p) {
  auto list = d_.Accounts->List(ctx);
  if (!list) return base::Fail(list.error());
  std::set<std::string> local;
  for (const auto& a : *list) local.insert(a.ID().String());
  std::map<std::string, bool> out;
  for (const Account& a : p.Accounts) out[a.ID] = local.contains(a.ID);
  return out;
}

base::Result<Report> Service::Import(const Context& ctx, const Profile& p, const std::vector<Pick>& picks) {
  // The caller may pass a profile that never went through Read, so it is checked here too.
  if (auto st = Check(p, *d_.Accounts); !st) return base::Fail(st.error());
  auto list = d_.Accounts->List(ctx);
  if (!list) return base::Fail(base::Errorf("profile: accounts: {}", list.error()));
  std::set<std::string> local;
  for (const auto& a : *list) local.insert(a.ID().String());
  std::map<std::string, const Pick*> byID;
  // The map points into picks; if an id is answered twice, the later pick wins.
  for (const Pick& pk : picks) byID[pk.ID] = &pk;

  // This pass completes before anything is written, so a missing answer or password for the last
  // account still stops the whole import.
  int position = 0;
  for (const Account& a : p.Accounts) {
    ++position;
    auto it = byID.find(a.ID);
    if (it == byID.end()) {
      return base::Fail(InvalidAt(position, a.Label, base::Errorf("{}: no answer for this account", ErrMalformed)));
    }
    // A blank password is accepted for an account that exists here, but a new one needs it. An
    // account left out needs an answer but no password.
    if (it->second->Include && it->second->Password.empty() && !local.contains(a.ID)) {
      return base::Fail(InvalidAt(position, a.Label, accounts::ErrPasswordRequired));
    }
  }

  Report rep;
  // Merging inside the callback works on the settings the store hands over at write time, not on a
  // copy loaded earlier.
  auto st = d_.Settings->Update(ctx, [&](Settings& s) {
    sport::SettingsMerge m = d_.Rules->Merge(s, p.Settings);
    rep.Kept = std::move(m.Kept);
    s = std::move(m.Result);
  });
  if (!st) return base::Fail(base::Errorf("profile: settings: {}", st.error()));
  if (!rep.Kept.empty()) {
    d_.Log.Warn("profile: settings kept from this machine", {{"settings", fmt::format("{}", fmt::join(rep.Kept, ","))}});
  }

  std::string makeDefault;
  for (const Account& a : p.Accounts) {
    // The pass above found a pick for each account, so at() does not throw.
    const Pick& pk = *byID.at(a.ID);
    if (!pk.Include) continue;
    auto r = d_.Accounts->Restore(ctx, a.ID, InputOf(a, pk.Password), a.Enabled);
    // The account counts as imported although its line did not start, so its id lands in both
    // NotRegistered and Imported and it can still become the default.
    if (!r && base::Is(r.error(), accounts::ErrLineNotStarted)) {
      rep.NotRegistered.push_back(a.ID);
    } else if (!r) {
      d_.Log.Warn("profile: account not imported", {{"account", a.ID}, {"err", r.error()}});
      rep.Failed.push_back({a.ID, r.error()});
      continue;
    }
    rep.Imported.push_back(a.ID);
    // Check allowed at most one default, so this is set at most once.
    if (a.Default && a.Enabled) makeDefault = a.ID;
  }
  if (!makeDefault.empty()) {
    // A failure here is only logged, because the accounts are already restored.
    if (auto sd = d_.Accounts->SetDefault(ctx, makeDefault); !sd) {
      d_.Log.Warn("profile: default account not set", {{"account", makeDefault}, {"err", sd.error()}});
    }
  }
  auto after = d_.Settings->Load(ctx);
  if (!after) return base::Fail(base::Errorf("profile: settings: {}", after.error()).WithPayload(rep));
  rep.Settings = std::move(*after);
  return rep;
}

}  // namespace tovu::profile
