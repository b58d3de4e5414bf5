// The page's state snapshot, and the registration states and account rows
// it shares with the account operations.
#include <chrono>

#include "domain/vorsa/recording/recording.hpp"
#include "infrastructure/presentation/uibridge/core.hpp"

namespace tovu::uibridge {

namespace {

// Removes one leading scheme: sip:pbx.example.com:5060 becomes pbx.example.com:5060, with the port
// kept. Text that starts with neither is returned as it came. The match is by exact case, and
// whether the scheme was sips is lost.
std::string WithoutSipScheme(std::string text) {
  for (std::string_view scheme : {"sips:", "sip:"}) {
    if (text.starts_with(scheme)) return text.substr(scheme.size());
  }
  return text;
}

// Cuts the fraction off toward zero, so 2.9 s reads as 2 and anything under a second as 0.
int WholeSeconds(std::chrono::nanoseconds d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// One account row for the page. An outbound proxy or voicemail number that is not set becomes an
// empty string, so the row has the same keys for each account. The name used to sign in is
// included, but no password is.
Json AccountDTO(const account::SipAccount& a, const RegState& state) {
  Json j = Json::object();
  j["id"] = a.ID().String();
  j["label"] = a.Label();
  j["aor"] = a.AOR().String();
  j["user"] = a.AOR().User();
  j["registrar"] = WithoutSipScheme(a.Registrar().String());
  j["authUser"] = a.AuthUsername();
  j["outboundProxy"] = a.OutboundProxy() ? WithoutSipScheme(a.OutboundProxy()->String()) : std::string();
  j["stunServer"] = a.NatPolicy().StunServer();
  j["transport"] = a.Transport().String();
  j["expiresSec"] = a.ExpiresSeconds();
  j["keepAliveSec"] = a.NatPolicy().KeepAliveSeconds();
  j["voicemailNumber"] = a.VoicemailNumber() ? a.VoicemailNumber()->String() : std::string();
  j["enabled"] = a.Enabled();
  j["default"] = a.DefaultOutbound();
  j["state"] = ToJson(state);
  return j;
}

// Runs inside the registry's With, under the call's lock, so it only copies values out. The
// contact's details are added afterwards by the caller. answeredAt stays an empty string until the
// call has been answered.
Json CallObject(const call::Call& c) {
  Json j = Json::object();
  j["callId"] = c.ID().String();
  j["accountId"] = c.AccountID().String();
  j["direction"] = call::String(c.Direction());
  // The program's state names; the page maps them to its own.
  j["state"] = call::String(c.State());
  j["remote"] = c.Remote().String();
  j["display"] = c.RemoteDisplay();
  j["muted"] = c.Muted();
  j["held"] = c.Held();
  j["remoteHeld"] = c.RemoteHeld();
  j["answeredAt"] = c.AnsweredAt() ? TimeText(*c.AnsweredAt()) : std::string();
  return j;
}

// Works on one snapshot of the policies that the caller has already taken. The recording policy is
// not part of it; Core::snapshot asks for that one separately.
Json PoliciesJson(const usecase::PolicySnapshot& p) {
  Json j = Json::object();
  j["dnd"] = call::String(p.Dnd.Mode());
  j["autoAnswer"] = p.AutoAnswer.Enabled();
  j["autoAnswerAfterSec"] = WholeSeconds(p.AutoAnswer.After());
  j["blocked"] = p.Blocked.Patterns();
  j["intercom"] = Json{{"enabled", p.Intercom.Enabled()},
                       {"trustedDomains", p.Intercom.TrustedDomains()},
                       {"muteMic", p.Intercom.MuteMic()}};
  // An unset no-answer time-out reads as the 20 s it stands for.
  j["forward"] = Json{{"always", p.Forward.Always()},
                      {"busy", p.Forward.Busy()},
                      {"noAnswer", p.Forward.NoAnswer()},
                      {"noAnswerTimeoutS", WholeSeconds(p.Forward.NoAnswerTimeout())}};
  return j;
}

}  // namespace

// ---------------------------------------------------------------- accounts

RegState Core::regStateOf(const account::SipAccount& a) const {
  RegState s;
  const std::string& id = a.ID().String();
  // Checked before the stored states: an entry left from when the account was enabled must not
  // make a disabled account look registered.
  if (!a.Enabled()) {
    s.AccountID = id;
    s.Disabled = true;
    return s;
  }
  // Held while the entry is copied into the return value. An account with no entry yet gets a
  // blank state that carries only its id.
  std::lock_guard lock(mu);
  if (auto it = g.regStates.find(id); it != g.regStates.end()) return it->second;
  s.AccountID = id;
  return s;
}

// Gives an object of the same form in each case. With no account service, the list is empty and so
// is the default id; a list that fails is logged and leaves no rows, but the default id is still
// asked for.
Json Core::accountsPayload(const base::Context& ctx) const {
  Json rows = Json::array();
  std::string defaultID;
  if (d.Accounts) {
    if (auto list = d.Accounts->List(ctx); list) {
      for (const auto& a : *list) rows.push_back(AccountDTO(a, regStateOf(a)));
    } else {
      log.Warn("accounts: list failed", {{"err", list.error()}});
    }
    defaultID = d.Accounts->DefaultID();
  }
  return Json{{"accounts", std::move(rows)}, {"defaultAccountId", defaultID}};
}

// The label and state of the default account. A missing service, a failed lookup and an account
// list without a default all end the same way: an empty label and the state marked Unconfigured.
std::pair<std::string, RegState> Core::defaultRegistration(const base::Context& ctx) const {
  if (d.Accounts) {
    if (auto def = d.Accounts->Default(ctx); def && *def) return {(*def)->Label(), regStateOf(**def)};
  }
  RegState none;
  none.Unconfigured = true;
  return {"", none};
}

// Puts a refused state in place of whatever was stored for the account, then tells the page. An
// empty id is ignored, since it could belong to no account row.
void Core::markRefused(std::string_view accountID, std::string key) {
  if (accountID.empty()) return;
  RegState s;
  s.AccountID = std::string(accountID);
  s.Refused = std::move(key);
  {
    std::lock_guard lock(mu);
    g.regStates[s.AccountID] = s;
  }
  // Sent after mu is released, and after the state is stored, so a listener that asks for the
  // state at once finds the new one and does not run under the lock.
  emitEvent("account:registrationChanged", ToJson(s));
}

// Removes an entry only if it is a refusal, so a state reported by a real registration is kept.
// Nothing is sent to the page; regStateOf simply falls back to the blank state.
void Core::clearRefused(std::string_view accountID) {
  std::lock_guard lock(mu);
  if (auto it = g.regStates.find(accountID); it != g.regStates.end() && !it->second.Refused.empty()) {
    g.regStates.erase(it);
  }
}

// ---------------------------------------------------------------- snapshot

// Each step reads its part on its own (a call under that call's lock, the
// mirrors under mu): the answer is not one atomic cut, and no lock is held
// while a service or the registry is asked.
Json Core::snapshot() {
  const base::Context ctx = bgCtx();
  Json j = Json::object();

  auto [label, registration] = defaultRegistration(ctx);
  j["account"] = label;
  j["registration"] = ToJson(registration);

  Json calls = Json::array();
  if (const auto& reg = d.Calls.Registry) {
    // The ids are listed first and each call is then looked up by itself, so a call can be gone by
    // its turn. The status of With is dropped because an obj left empty says the same.
    for (const call::ID& id : reg->IDs()) {
      std::optional<Json> obj;
      (void)reg->With(id, [&](call::Call& c) -> base::Status {
        obj = CallObject(c);
        return {};
      });
      if (!obj) continue;  // ended meanwhile
      // Done outside With, so looking up the contact does not hold the call's lock.
      withContact(ctx, *obj, "remote");
      calls.push_back(std::move(*obj));
    }
  }
  j["calls"] = std::move(calls);

  Json accounts = accountsPayload(ctx);
  j["accounts"] = accounts["accounts"];
  j["defaultAccountId"] = accounts["defaultAccountId"];

  const auto& policies = d.Calls.Policies;
  // With no policy service the key is left out and not sent as null; recordingPolicy further down
  // is treated the same way.
  if (policies) j["policies"] = PoliciesJson(policies->Snapshot());

  // Adds up the mailboxes and keeps each account's own numbers beside the sum. Two accounts with 2
  // new and 1 old, and 1 new and 0 old, give 3 new and 1 old; one waiting account is enough to set
  // waiting for the whole.
  if (d.Voicemail && d.Accounts) {
    if (auto list = d.Accounts->List(ctx); list) {
      Json byAccount = Json::object();
      bool waiting = false;
      int newCount = 0;
      int oldCount = 0;
      for (const auto& a : *list) {
        auto st = d.Voicemail->Status(a.ID().String());
        // An account without a mailbox status is skipped, and if that leaves none, both voicemail
        // keys are missing from the answer.
        if (!st) continue;
        waiting = waiting || st->Waiting();
        newCount += st->NewCount();
        oldCount += st->OldCount();
        byAccount[a.ID().String()] =
            Json{{"waiting", st->Waiting()}, {"newCount", st->NewCount()}, {"oldCount", st->OldCount()}};
      }
      if (!byAccount.empty()) {
        j["voicemail"] = Json{{"waiting", waiting}, {"newCount", newCount}, {"oldCount", oldCount}};
        j["voicemailByAccount"] = std::move(byAccount);
      }
    }
  }

  {
    std::lock_guard lock(mu);
    if (!g.rooms.empty()) {
      Json rooms = Json::array();
      for (const auto& r : g.rooms) rooms.push_back(Json{{"code", r.Code}, {"name", r.Name}});
      j["meetmeRooms"] = std::move(rooms);
    }
  }
  {
    std::lock_guard lock(mu);
    j["maxLines"] = g.maxLines;
    j["maxInbound"] = g.maxInbound;
  }
  // These flags and the three revisions are read one by one without taking mu, so they may be
  // newer than the values copied just before.
  j["notifications"] = Json{{"incoming", notifyIncoming.load()}, {"missed", notifyMissed.load()}};
  j["historyRev"] = historyRev.load();
  j["chatRev"] = chatRev.load();
  j["recRev"] = recRev.load();
  {
    // Media, diagnostics, privacy and MCP settings are copied under one hold of the lock, so they
    // fit each other. The references m, diag and mcp point into g and must not be used beyond this
    // block.
    std::lock_guard lock(mu);
    const auto& m = g.mediaConfig;
    // An empty codec list is shown as pcmu and pcma, and the mirror itself stays empty. The ports
    // are passed on as stored.
    j["mediaConfig"] = Json{{"rtpPortMin", m.RtpPortMin},
                            {"rtpPortMax", m.RtpPortMax},
                            {"codecs", m.Codecs.empty() ? std::vector<std::string>{"pcmu", "pcma"} : m.Codecs},
                            {"srtp", m.Srtp},
                            {"dtmfMode", m.DtmfMode},
                            {"echoCancel", m.EchoCancel},
                            {"denoise", m.Denoise},
                            {"agc", m.AGC},
                            {"micVolume", m.MicVolume},
                            {"voiceVolume", m.VoiceVolume},
                            {"ringVolume", m.RingVolume}};
    const auto& diag = g.diag;
    const std::string lastCrash = diag.LastCrashAt ? TimeText(*diag.LastCrashAt) : std::string();
    // crashAtThisStart needs both the flag and a crash time, so the page is not told of a crash
    // that it has no time for.
    j["diagnostics"] = Json{{"sipTraceEnabled", diag.TraceEnabled},
                            {"sipTraceRedact", diag.TraceRedact},
                            {"mediaDebug", diag.MediaDebug},
                            {"lastCrashAt", lastCrash},
                            {"crashAtThisStart", diag.CrashAtStart && !lastCrash.empty()},
                            {"logsFolder", static_cast<bool>(d.OpenLogsDir)}};
    j["lgpd"] = Json{{"redactTracePII", diag.TracePII}};
    const auto& mcp = g.mcp;
    // running is not stored but worked out from the endpoint: an empty address means the server is
    // not up.
    j["mcp"] = Json{{"enabled", mcp.Enabled},
                    {"requireToken", mcp.RequireToken},
                    {"tls", mcp.TLS},
                    {"restApi", mcp.RestAPI},
                    {"confirmOutbound", mcp.ConfirmOutbound},
                    {"port", mcp.Port},
                    {"rateLimitPerMin", mcp.RateLimitPerMin},
                    {"tlsCert", mcp.TLSCert},
                    {"tlsKey", mcp.TLSKey},
                    {"tlsHost", mcp.TLSHost},
                    {"allowedTargets", mcp.AllowedTargets},
                    {"running", !g.mcpEndpoint.empty()},
                    {"endpoint", g.mcpEndpoint},
                    {"token", g.mcpToken}};
    // A token stored since the endpoint started; it applies at the next start.
    if (!g.mcpNextToken.empty()) j["mcp"]["nextToken"] = g.mcpNextToken;
  }
  if (policies) {
    // The folder comes from the dependencies and the consent from the bridge's own flag; only the
    // rest is the policy's.
    const recording::RecordingPolicy rp = policies->Recording();
    j["recordingPolicy"] = Json{{"mode", recording::String(rp.Mode())},
                                {"beep", rp.Beep()},
                                {"beepIntervalSec", rp.BeepIntervalSeconds()},
                                {"retentionDays", rp.RetentionDays()},
                                {"dir", d.RecDir},
                                {"consentAck", recConsent.load()}};
  }
  {
    std::lock_guard lock(mu);
    const auto& ui = g.uiPrefs;
    j["ui"] = Json{{"theme", ui.Theme},
                   {"availability", ui.Availability},
                   {"closeToTray", ui.CloseToTray},
                   {"language", ui.Language},
                   {"globalShortcuts", ui.GlobalShortcuts}};
  }
  // Called with mu released, as the callback is outside code. It adds to the ui object made just
  // above, so it has to come after it.
  if (d.TrayShown) j["ui"]["trayShown"] = d.TrayShown();
  bool tell = false;
  {
    // Reading uses these up: the number to dial is handed out once and then emptied, and tell is
    // true for the first snapshot only. A second snapshot taken for another purpose would
    // therefore take the number from the page.
    std::lock_guard lock(mu);
    if (!g.pendingDial.empty()) j["pendingDial"] = std::exchange(g.pendingDial, std::string());
    tell = !std::exchange(g.noticesTold, true);
  }
  if (d.Notices) {
    const StartNotices n = d.Notices();
    // The lost settings are news once; the folder stays unwritable.
    if (tell && !n.SettingsSetAside.empty()) j["settingsSetAside"] = n.SettingsSetAside;
    if (!n.DataDir.empty()) {
      j["dataFolder"] = Json{{"key", DataDirKey(n.DataDirProblem)}, {"path", n.DataDir}, {"reason", n.DataDirReason}};
    }
  }
  return j;
}

// Turns the problem's name into a key the page can translate. An unknown or empty name gives the
// general key, so there is a key for any input.
std::string DataDirKey(std::string_view problem) {
  if (problem == "permission") return "error.dataDir.permission";
  if (problem == "readOnly") return "error.dataDir.readOnly";
  if (problem == "notFolder") return "error.dataDir.notFolder";
  return "error.dataDir.other";
}

// Answers a failed save. If the data folder is known to be unusable, that is given as the cause,
// with its path and reason, whatever err says; the text of err still goes out as the message.
// Without such a notice the error is passed on under the caller's code.
Result Core::failSave(std::string code, const base::Error& err) const {
  if (d.Notices) {
    const StartNotices n = d.Notices();
    if (!n.DataDir.empty()) {
      return FailKeyParams(std::move(code), DataDirKey(n.DataDirProblem), err.Message(),
                           {{"path", n.DataDir}, {"reason", n.DataDirReason}});
    }
  }
  return Fail(std::move(code), err);
}

}  // namespace tovu::uibridge
