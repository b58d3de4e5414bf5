// Profile export and import: the settings and SIP accounts written to a file
// chosen in a save dialog, and a profile file opened, previewed and imported
// with the accounts and passwords the person picks. The profile service does
// the work; the settings that guard this machine keep their local values:
// the preview names the settings the file changes and those it would change
// but may not, and the import's answer names the latter again.
#include <map>

#include "application/vorsa/accounts/accounts.hpp"
#include "application/vorsa/profile/service.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "domain/shared/dialstring/dialstring.hpp"
#include "infrastructure/presentation/uibridge/files.hpp"
#include "infrastructure/presentation/uibridge/refusals.hpp"

namespace tovu::uibridge {

namespace profileops {

// The person's answer for one account of the previewed profile.
struct Pick {
  std::string ID;
  // False by default, so a pick that lacks the member does not ask for its account.
  bool Include = false;
  std::string Password;
};

}  // namespace profileops

// [{id, include, password}]; missing or null members are zero values.
template <>
struct Arg<std::vector<profileops::Pick>> {
  // The specialization stands outside profileops because it cannot be declared in a namespace
  // nested below that of its template. It needs Pick declared before it, and Bind needs it before
  // ProfileImportApply is registered; hence the split namespace.
  static constexpr std::string_view kWant = "list of account picks";
  // The picks are built in a local list and handed over at the end, so one bad element refuses the
  // whole argument and leaves out untouched.
  static bool Decode(const Json& j, std::vector<profileops::Pick>& out) {
    if (!j.is_array()) return false;
    std::vector<profileops::Pick> picks;
    for (const Json& e : j) {
      if (!e.is_object()) return false;
      profileops::Pick p;
      // Succeeds without touching dst when the member is missing or null; otherwise the decoder
      // for dst's own type decides. {"id":"a","include":null} thus gives ID "a", Include false and
      // an empty password, while a member its decoder rejects fails the list.
      const auto member = [&](const char* key, auto& dst) {
        auto it = e.find(key);
        return it == e.end() || it->is_null() || Arg<std::decay_t<decltype(dst)>>::Decode(*it, dst);
      };
      if (!member("id", p.ID) || !member("include", p.Include) || !member("password", p.Password)) return false;
      picks.push_back(std::move(p));
    }
    out = std::move(picks);
    return true;
  }
};

// Turns an error from opening or applying a profile into the page's answer. The tests run from the
// specific causes to the general one, and whatever matches none of them is reported as malformed.
Result ProfileRefusal(const base::Error& err) {
  if (base::Is(err, profile::ErrNewerProfile)) return FailKey("profile_newer", "error.profile.newer", err.Message());
  if (base::Is(err, profile::ErrNotProfile)) return FailKey("profile_not", "error.profile.notProfile", err.Message());
  // The InvalidAccount payload marks an error that belongs to one account. It has to be looked for
  // before the general answer, or the page would not learn which account to point at.
  if (const auto* at = base::As<profile::InvalidAccount>(err)) {
    const bool password = base::Is(err, accounts::ErrPasswordRequired);
    Result r = password ? FailKey("profile_password", "error.profile.passwordRequired", err.Message())
                        : FailKey("profile_account", "error.profile.invalidAccount", err.Message());
    // Position and label go along as data so the page can name the account in its own language;
    // CheckAccountForms counts positions from 1.
    r.Data = Json{{"position", at->Position}, {"name", at->Label}};
    return r;
  }
  return FailKey("profile_malformed", "error.profile.malformed", err.Message());
}

namespace profileops {

// One byte over what the codec reads, so that it refuses a larger file itself.
constexpr std::size_t kMaxProfileRead = 1048577;

Result Unavailable(std::string code) { return FailKey(std::move(code), "error.unavailable", "unavailable in this build"); }

FileDialog ProfileDialog(const Core& c, std::string_view titleKey, std::string defaultName = {}) {
  return FileDialog{c.text(titleKey), {{c.text("dialog.profile.filter"), "*.json"}}, std::move(defaultName)};
}

bool HasBlank(std::string_view s) { return s.find_first_of(" \t\r\n\v\f") != std::string_view::npos; }

// Counts code points, not bytes: "é" in its two-byte form is one character.
std::size_t Characters(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    // At least one byte is consumed each round; a width of zero would leave s unchanged and the
    // loop would never end.
    s.remove_prefix(std::max<std::size_t>(1, base::DecodeRune(s).width));
    ++n;
  }
  return n;
}

// The account form's check as the account editor runs it; the English
// message of the first rule broken, "" when the account passes.
std::string AccountFormProblem(const profile::Account& a) {
  const auto bad = [](std::string_view s, std::string_view chars) { return s.find_first_of(chars) != s.npos; };
  // Normalized for this check only, the account itself is not changed: " TLS " passes as tls, and
  // an empty transport counts as udp.
  std::string transport = base::ToLowerAscii(base::TrimSpace(a.Transport));
  if (transport.empty()) transport = "udp";
  // Measured in characters, so a label in a script with multi-byte letters gets the same 64 as an
  // ASCII one.
  if (Characters(a.Label) > 64) return "label longer than 64 characters";
  if (a.User.empty() || a.Server.empty()) return "user and server are required";
  // In a SIP URI "@" separates user from host and ";" starts the parameters, so a user such as
  // "bob@home" would change how the address is read.
  if (bad(a.User, "@;") || bad(a.Server, "@;") || HasBlank(a.User) || HasBlank(a.Server)) {
    return "invalid user or server";
  }
  // Optional, so only a filled-in value is checked. A ";" is allowed here, unlike in the server,
  // so a proxy with parameters such as "host;lr" passes.
  if (!a.OutboundProxy.empty() && (bad(a.OutboundProxy, "@") || HasBlank(a.OutboundProxy))) {
    return "invalid outbound proxy";
  }
  if (!a.StunServer.empty() && (bad(a.StunServer, "@/") || HasBlank(a.StunServer))) return "invalid STUN server";
  if (transport != "udp" && transport != "tcp" && transport != "tls") return "invalid transport";
  // Both ends are included: 60 and 3600 pass, 59 and 3601 do not. The keepalive test below works
  // the same way with 5 and 120.
  if (a.ExpiresSeconds < 60 || a.ExpiresSeconds > 3600) return "expires out of range";
  if (a.KeepAliveSeconds < 5 || a.KeepAliveSeconds > 120) return "keepalive out of range";
  if (!a.VoicemailNumber.empty() && !dialstring::Parse(a.VoicemailNumber)) return "invalid voicemail number";
  return {};
}

// Stops at the first account that breaks a rule, so one bad account refuses the whole file before
// anything is previewed.
base::Status CheckAccountForms(const profile::Profile& p) {
  int position = 0;
  for (const profile::Account& a : p.Accounts) {
    ++position;
    if (std::string problem = AccountFormProblem(a); !problem.empty()) {
      // The payload is what ProfileRefusal looks for. If the third account has no server, the page
      // gets position 3 and that account's label, and the message ends with the rule broken.
      return base::Fail(base::Errorf("profile: account {} ({}): {}: {}", position, a.Label, profile::ErrMalformed, problem)
                            .WithPayload(profile::InvalidAccount{position, a.Label}));
    }
  }
  return {};
}

Result ProfileExport(Core& c) {
  if (!c.d.Profiles) return Unavailable("profile_export");
  if (!files::CanSave(c)) return files::DialogUnavailable();
  // The export is made before the dialog opens because the suggested file name carries its date.
  // The file therefore holds the state from before the person chose a place, and canceling just
  // discards the bytes.
  auto exported = c.d.Profiles->Export(c.bgCtx());
  if (!exported) return FailKey("profile_export", "error.profile.exportFailed", exported.error().Message());
  const std::string defaultName = "tovu-phone-profile-" + files::LocalDate(exported->Snapshot.ExportedAt) + ".json";
  auto path = files::Save(c, ProfileDialog(c, "dialog.profile.saveTitle", defaultName));
  if (!path && base::Is(path.error(), ErrNoFileDialog)) return files::DialogUnavailable();
  if (!path) return FailKey(std::string(files::kDialogFailed), "error.profile.exportFailed", path.error().Message());
  // An empty path means the person closed the dialog, which is a normal answer and not an error.
  if (path->empty()) return Ok(Json{{"canceled", true}});
  std::string target = *path;
  // A name typed without an extension gets one: "backup" becomes "backup.json". The dialog only
  // saw the shorter name, so the person has not confirmed the final one, and WritePrivate is told
  // so through completed.
  const bool completed = !files::HasExtension(target);
  if (completed) target += ".json";
  if (auto st = files::WritePrivate(target, exported->Bytes, completed); !st) {
    return FailKey("profile_export", "error.profile.exportFailed", st.error().Message());
  }
  const std::size_t accounts = exported->Snapshot.Accounts.size();
  c.log.Info("profile: exported", {{"accounts", accounts}});
  return Ok(Json{{"path", target}, {"file", files::BaseName(target)}, {"accounts", accounts}});
}

// Reads, checks and previews a file without importing it. The parsed profile is left in
// pendingProfile, where ProfileImportApply picks it up, so the two calls must come in that order.
Result ProfileImportOpen(Core& c) {
  if (!c.d.Profiles) return Unavailable("profile_import");
  if (!files::CanOpen(c)) return files::DialogUnavailable();
  auto path = files::Open(c, ProfileDialog(c, "dialog.profile.openTitle"));
  if (!path && base::Is(path.error(), ErrNoFileDialog)) return files::DialogUnavailable();
  if (!path) return FailKey(std::string(files::kDialogFailed), "error.profile.readFailed", path.error().Message());
  if (path->empty()) return Ok(Json{{"canceled", true}});

  auto data = files::ReadAtMost(*path, kMaxProfileRead);
  if (!data) return FailKey("profile_read", "error.profile.readFailed", data.error().Message());
  auto p = c.d.Profiles->Read(*data);
  // Failures of the codec and of the form check are joined into one status, to be logged and
  // answered in one place. The form check runs only when Read succeeded, since p holds no profile
  // otherwise.
  base::Status checked = p ? CheckAccountForms(*p) : base::Status(base::Fail(p.error()));
  if (!checked) {
    c.log.Warn("profile: file refused", {{"err", checked.error()}});
    return ProfileRefusal(checked.error());
  }
  const base::Context ctx = c.bgCtx();
  auto existing = c.d.Profiles->Existing(ctx, *p);
  if (!existing) return FailKey("profile_import", "error.profile.readFailed", existing.error().Message());
  auto preview = c.d.Profiles->Preview(ctx, *p);
  if (!preview) return FailKey("profile_import", "error.profile.readFailed", preview.error().Message());

  Json accounts = Json::array();
  for (const profile::Account& a : p->Accounts) {
    Json row = Json::object();
    row["id"] = a.ID;
    row["label"] = a.Label;
    row["aor"] = a.User + "@" + a.Server;
    row["transport"] = a.Transport;
    row["enabled"] = a.Enabled;
    row["default"] = a.Default;
    // contains is asked first because at throws for a missing key; an id absent from the map
    // counts as not existing.
    row["exists"] = existing->contains(a.ID) && existing->at(a.ID);
    accounts.push_back(std::move(row));
  }
  Json j = Json::object();
  j["file"] = files::BaseName(*path);
  // Drops the fraction of a second, so 10:15:30.9 is shown as 10:15:30.
  j["exportedAt"] = base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(p->ExportedAt));
  j["appVersion"] = p->AppVersion;
  j["accounts"] = std::move(accounts);
  j["settings"] = Json{{"changed", preview->Changed}, {"kept", preview->Kept}};
  {
    // p is moved from here, so everything the answer needs from it has to be read above. An
    // earlier pending profile is replaced only at this point; a canceled or refused open leaves it
    // in place.
    auto pending = std::make_shared<const profile::Profile>(std::move(*p));
    std::lock_guard lock(c.mu);
    c.g.pendingProfile = std::move(pending);
  }
  return Ok(std::move(j));
}

Result ProfileImportApply(Core& c, std::vector<Pick> picks) {
  if (!c.d.Profiles) return Unavailable("profile_import");
  std::shared_ptr<const profile::Profile> pending;
  {
    std::lock_guard lock(c.mu);
    // Copying the shared pointer keeps the profile alive for the whole import without holding the
    // lock, even if a cancel or another open changes pendingProfile meanwhile.
    pending = c.g.pendingProfile;
  }
  if (!pending) return FailKey("profile_import", "error.profile.nothingPending", std::string(profile::ErrNoProfile.Text()));

  std::vector<profile::Pick> svcPicks;
  svcPicks.reserve(picks.size());
  for (Pick& p : picks) svcPicks.push_back({std::move(p.ID), p.Include, std::move(p.Password)});
  const base::Context ctx = c.bgCtx();
  auto rep = c.d.Profiles->Import(ctx, *pending, svcPicks);
  // On a refusal the pending profile stays, so the person can correct a pick, such as a missing
  // password, and apply again without reopening the file.
  if (!rep) return ProfileRefusal(rep.error());

  const auto& ui = rep->Settings.UI;
  {
    std::lock_guard lock(c.mu);
    // Cleared only if it is still the profile just imported; a file opened during the import has
    // put its own there, and that one must survive.
    if (c.g.pendingProfile == pending) c.g.pendingProfile.reset();
    // The values come from the import's report and not from the file, so the cached preferences
    // follow the settings the service reports.
    c.g.uiPrefs.Theme = ui.Theme;
    c.g.uiPrefs.Availability = ui.Availability;
    c.g.uiPrefs.Language = ui.Language;
    c.g.uiPrefs.CloseToTray = ui.CloseToTray;
  }
  // The callbacks run after the lock is released, so one that takes c.mu itself does not block on
  // this thread.
  if (c.d.CloseToTray) c.d.CloseToTray(ui.CloseToTray);
  if (c.d.OnLanguage) c.d.OnLanguage(ui.Language);

  // The report names accounts by id, so their labels are looked up in the imported profile. The
  // local pending pointer still holds it after the reset above; an id not found there gives an
  // empty name.
  std::map<std::string, std::string> labels;
  for (const profile::Account& a : pending->Accounts) labels[a.ID] = a.Label;
  const auto labelOf = [&](const std::string& id) {
    auto it = labels.find(id);
    return it == labels.end() ? std::string() : it->second;
  };
  Json failed = Json::array();
  for (const profile::Failure& f : rep->Failed) {
    Json row{{"id", f.ID}, {"name", labelOf(f.ID)}};
    // The repeats member appears only for a duplicate account and carries the label stored in the
    // error; other failures have just id and name.
    if (const auto* dup = base::As<accounts::DuplicateError>(f.Err); dup && base::Is(f.Err, accounts::ErrDuplicateAccount)) {
      row["repeats"] = dup->Label;
    }
    failed.push_back(std::move(row));
  }
  Json notRegistered = Json::array();
  for (const std::string& id : rep->NotRegistered) notRegistered.push_back(labelOf(id));

  c.log.Info("profile: imported", {{"accounts", rep->Imported.size()}, {"failed", rep->Failed.size()}});
  // Sent even when some accounts failed, with a payload built after the import.
  c.emitEvent("account:listChanged", c.accountsPayload(ctx));

  Json j = Json::object();
  j["imported"] = rep->Imported.size();
  j["failed"] = std::move(failed);
  j["notRegistered"] = std::move(notRegistered);
  j["ui"] = Json{{"theme", ui.Theme}, {"availability", ui.Availability}, {"language", ui.Language},
                 {"closeToTray", ui.CloseToTray}};
  // Set on every successful import, whichever settings the file changed.
  j["requiresRestart"] = true;
  j["kept"] = rep->Kept;
  return Ok(std::move(j));
}

// Answers Ok even with nothing pending. A later ProfileImportApply is then refused as having no
// profile, while one already running keeps its own pointer and finishes.
Result ProfileImportCancel(Core& c) {
  std::lock_guard lock(c.mu);
  c.g.pendingProfile.reset();
  return Ok();
}

}  // namespace profileops

void addProfileOps(std::vector<Op>& ops) {
  using namespace profileops;
  // Open, Apply and Cancel are bound as separate operations that share only pendingProfile, so the
  // page drives the import step by step.
  ops.push_back(Bind("ProfileExport", &ProfileExport));
  ops.push_back(Bind("ProfileImportOpen", &ProfileImportOpen));
  ops.push_back(Bind("ProfileImportApply", &ProfileImportApply));
  ops.push_back(Bind("ProfileImportCancel", &ProfileImportCancel));
}

}  // namespace tovu::uibridge
