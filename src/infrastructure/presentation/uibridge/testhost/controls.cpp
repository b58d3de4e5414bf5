// The host's test controls: the start of the page, accounts and their
// registrations, the far end of calls, and events injected into the bus.
#include <chrono>
#include <functional>
#include <map>

#include "base/format.hpp"
#include "domain/vorsa/contact/contact.hpp"
#include "domain/vorsa/history/history.hpp"
#include "domain/vorsa/messaging/messaging.hpp"
#include "domain/vorsa/presence/presence.hpp"
#include "domain/vorsa/recording/recording.hpp"
#include "domain/vorsa/voicemail/voicemail.hpp"
#include "infrastructure/presentation/uibridge/testhost/host.hpp"

namespace tovu::uibridge::testhost {

namespace {

namespace vport = vorsa::port;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Turns one JSON request into one action on the test host and answers with a JSON object. Control
// picks the branch by the request's op: page matters go to the app, registrations and the far end
// of calls to the fake SIP side, and published events are built by EventFrom and put on the bus.
// Controls for a live call first turn its callId into a dialog through DialogOf. A request that
// cannot be carried out ends in Refuse, which throws ControlError, and what was done before that
// point stays done.
[[noreturn]] void Refuse(std::string message) { throw ControlError{std::move(message)}; }

// A missing key reads as the empty string, but a key holding a number makes value() throw the JSON
// library's own exception, not a ControlError. The same holds for the other two readers when the
// value does not convert.
std::string Str(const Json& j, const char* key) { return j.value(key, std::string()); }
// A fraction is cut, not rounded: 2.7 reads as 2.
int Int(const Json& j, const char* key) { return j.value(key, 0); }
bool Bool(const Json& j, const char* key) { return j.value(key, false); }

// The fallback serves only an absent key. Text that is present but not an RFC 3339 time is
// refused, with the key named in the message.
Time TimeOr(const Json& j, const char* key, Time fallback) {
  if (!j.contains(key)) return fallback;
  auto t = base::ParseRfc3339(j[key].get<std::string>());
  if (!t) Refuse(std::string(key) + ": " + t.error().Message());
  return *t;
}

// Lists only the fields that are filled, so a reader takes a missing key as empty or zero. callId
// appears only while the registry can still match the dialog to a call.
Json RequestJson(const testsupport::SipRequest& r, const callreg::Registry& reg) {
  Json j{{"method", r.Method}, {"dialog", r.Dialog}};
  if (auto id = reg.CallByDialog(r.Dialog)) j["callId"] = id->String();
  if (r.Code) j["code"] = r.Code;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  if (!r.Invite.Target.empty()) j["target"] = r.Invite.Target;
  if (!r.Refer.Target.empty()) j["target"] = r.Refer.Target;
  if (!r.Refer.Replaces.empty()) j["replaces"] = r.Refer.Replaces;
  // Three fields write the same key in turn, and the last one that is not empty wins: the invite's
  // target, then the refer's, then the request's own.
  if (!r.Target.empty()) j["target"] = r.Target;
  if (!r.Body.empty()) j["body"] = r.Body;
  // The id inside the full account goes first; the plain one stands in when that is empty.
  const std::string account = !r.Account.AccountID.empty() ? r.Account.AccountID : r.AccountID;
  if (!account.empty()) j["accountId"] = account;
  if (r.Key) j["digit"] = std::string(1, static_cast<char>(r.Key));
  return j;
}

}  // namespace

// Both an unknown call and a call whose dialog handle is still empty are refused, so callers get a
// handle they can use at once. A request without callId ends here as well.
vport::DialogHandle Host::DialogOf(const Json& req) const {
  const std::string callID = Str(req, "callId");
  auto dialog = registry_->Dialog(call::ID(callID));
  if (!dialog || dialog->empty()) Refuse("no live call " + callID);
  return *dialog;
}

// The branches are tried from the top and each one returns, so an op that matches none falls
// through to the refusal at the end. An empty object as answer means done, with nothing to tell.
Json Host::Control(const Json& req) {
  const std::string op = Str(req, "op");
  const base::Context bg = base::Context::Background();

  // ---- the page and the desktop side
  if (op == "startup") {
    app_->Startup(bg, shell_);
    return Json::object();
  }
  if (op == "secondInstance") {
    app_->FocusFromSecondInstance(req.value("args", std::vector<std::string>{}));
    return Json::object();
  }
  if (op == "deviceChange") {
    app_->EmitDeviceChange();
    return Json::object();
  }
  if (op == "soundDevices") {
    // A key left out means the device is there. Both flags are set before the change is announced,
    // so whoever reacts to it reads the new state.
    sound_->capture = req.value("capture", true);
    sound_->playback = req.value("playback", true);
    app_->EmitDeviceChange();
    return Json::object();
  }
  if (op == "desktop") {
    // Each key is optional and leaves its setting alone when absent: a request with only trayShown
    // keeps the secret store as it was.
    if (req.contains("trayShown")) trayShown_ = req.value("trayShown", true);
    if (req.contains("secretStore")) {
      std::lock_guard lock(dialogMu_);
      secretStore_ = Str(req, "secretStore");
    }
    return Json::object();
  }
  if (op == "mcpRuntime") {
    app_->SetMCPRuntime(Str(req, "endpoint"), Str(req, "token"));
    return Json::object();
  }
  if (op == "uc") {
    vport::UcEvent e;
    e.AccountID = Str(req, "accountId");
    e.Type = Str(req, "type");
    e.Message = Str(req, "message");
    e.Level = Str(req, "level");
    // Both maps take strings only; a number as a value makes the conversion throw.
    e.Correlation = req.value("correlation", std::map<std::string, std::string>{});
    e.Payload = req.value("payload", std::map<std::string, std::string>{});
    for (const Json& a : req.value("actions", Json::array())) {
      e.Actions.push_back({Str(a, "id"), Str(a, "label"), Str(a, "target")});
    }
    sip_->Uc(e);
    return Json::object();
  }

  // ---- accounts
  if (op == "addAccount") {
    accounts::Input in;
    in.Label = Str(req, "label");
    in.User = Str(req, "user");
    in.Server = Str(req, "server");
    in.AuthUser = Str(req, "authUser");
    in.Transport = Str(req, "transport");
    // Only the expiry has a default of its own, 300 seconds. Other absent fields go in empty or 0
    // and are left for Create to judge.
    in.ExpiresSeconds = req.value("expiresSec", 300);
    in.KeepAliveSeconds = Int(req, "keepAliveSec");
    in.VoicemailNumber = Str(req, "voicemailNumber");
    in.Password = Str(req, "password");
    accounts::Created c = accounts_->Create(bg, in);
    // The empty id decides, not the status: an account that got an id is answered even if Err
    // holds an error. Err is true on success, so the general text is used when there is no id and
    // no error to quote.
    if (c.ID.empty()) Refuse(c.Err ? "account not saved" : c.Err.error().Message());
    if (Bool(req, "default")) {
      // The account exists by now, so a refusal here does not take it back.
      if (auto st = accounts_->SetDefault(bg, c.ID); !st) Refuse(st.error().Message());
    }
    return Json{{"accountId", c.ID}};
  }
  if (op == "registration") {
    vport::RegStateChange c;
    c.AccountID = Str(req, "accountId");
    c.Registered = Bool(req, "registered");
    // The defaults follow registered: true alone gives 200 and OK, false gives 0 and an empty
    // reason.
    c.Code = req.value("code", c.Registered ? 200 : 0);
    c.Reason = req.value("reason", c.Registered ? std::string("OK") : std::string());
    const auto now = clock_->Now();
    // Both offsets count from the same clock reading, so 300 and 30 lie exactly 270 seconds apart.
    // An absent key leaves its time unset.
    if (req.contains("expiresInSec")) c.ExpiresAt = now + seconds(Int(req, "expiresInSec"));
    if (req.contains("retryInSec")) c.RetryAt = now + seconds(Int(req, "retryInSec"));
    c.NoResponse = Bool(req, "noResponse");
    sip_->Registration(c);
    return Json::object();
  }
  if (op == "mwi") {
    // The last two numbers are fixed at 0; a request cannot set them.
    sip_->Mwi({Str(req, "accountId"), Bool(req, "waiting"), Int(req, "newCount"), Int(req, "oldCount"), 0, 0});
    return Json::object();
  }

  // ---- the far end
  if (op == "ring") {
    vport::IncomingInvite inv;
    // A ring without accountId goes to the account that is the default at this moment.
    inv.AccountID = req.value("accountId", accounts_->DefaultID());
    inv.Dialog = sip_->NewIncomingDialog();
    inv.From = Str(req, "from");
    inv.FromDisplay = Str(req, "fromDisplay");
    inv.To = Str(req, "to");
    inv.SDP = vport::SdpOf(testsupport::FakeSip::AnswerSdp());
    inv.IntercomRequest = Bool(req, "intercom");
    // Offer gives the decision back directly, so the answer can tell at once whether the call was
    // taken or rejected.
    const vport::InviteDecision d = sip_->Offer(inv);
    Json j{{"dialog", inv.Dialog}, {"action", vport::String(d.Action)}};
    if (d.Action == vport::ActionReject) j["code"] = d.EffectiveRejectCode();
    // Has to follow the offer, since the registry can know the dialog only after it. An invite
    // that made no call is answered without callId.
    if (auto id = registry_->CallByDialog(inv.Dialog)) j["callId"] = id->String();
    return j;
  }
  using Step = std::function<void(testsupport::FakeSip&, const vport::DialogHandle&)>;
  // Controls that need only the dialog share this table. It is static and its lambdas capture
  // nothing, so each receives the fake it acts on instead of being tied to one Host.
  static const std::map<std::string, Step, std::less<>> kSteps{
      {"trying", [](auto& sip, const auto& h) { sip.Trying(h); }},
      {"ringing", [](auto& sip, const auto& h) { sip.Ringing(h); }},
      {"earlyMedia", [](auto& sip, const auto& h) { sip.EarlyMedia(h); }},
      {"answer", [](auto& sip, const auto& h) { sip.Answer(h); }},
      {"hangup", [](auto& sip, const auto& h) { sip.PeerBye(h); }},
      {"cancel", [](auto& sip, const auto& h) { sip.Canceled(h); }},
  };
  if (auto step = kSteps.find(op); step != kSteps.end()) {
    // DialogOf runs before the step does, so a call that is gone is refused without touching the
    // fake.
    step->second(*sip_, DialogOf(req));
    return Json::object();
  }
  if (op == "fail") {
    // Without further fields the call fails as busy, with 486.
    sip_->FailDialog(DialogOf(req), req.value("code", 486), req.value("reason", std::string("Busy Here")));
    return Json::object();
  }
  if (op == "remoteHold") {
    // Hold and resume send the same description but for the last flag, true here and false for the
    // resume.
    sip_->RemoteHold(DialogOf(req), testsupport::FakeMediaEngine::SdpFor(99, "192.0.2.7", true));
    return Json::object();
  }
  if (op == "remoteResume") {
    sip_->RemoteResume(DialogOf(req), testsupport::FakeMediaEngine::SdpFor(99, "192.0.2.7", false));
    return Json::object();
  }
  if (op == "referProgress") {
    sip_->ReferProgress(DialogOf(req), req.value("code", 200));
    return Json::object();
  }
  if (op == "connectedLine") {
    sip_->ConnectedLine(DialogOf(req), Str(req, "uri"), Str(req, "display"));
    return Json::object();
  }
  if (op == "dtmf") {
    const std::string digit = Str(req, "digit");
    // The size is in bytes, so a character that takes several in UTF-8 is refused along with an
    // empty or longer text.
    if (digit.size() != 1) Refuse("digit: one character");
    sip_->InfoDtmf(DialogOf(req), static_cast<char32_t>(digit[0]));
    return Json::object();
  }
  if (op == "requests") {
    const std::string method = Str(req, "method");
    Json list = Json::array();
    // No method given means the whole list.
    for (const auto& r : method.empty() ? sip_->Requests() : sip_->RequestsOf(method)) {
      list.push_back(RequestJson(r, *registry_));
    }
    return Json{{"requests", std::move(list)}};
  }

  // ---- events from elsewhere in the program
  if (op == "publish") {
    // Puts the event on the bus and nothing more; this branch changes no stored call, account or
    // message to match. EventFrom refuses a bad request before anything is published.
    bus_->Publish(EventFrom(req));
    return Json::object();
  }
  if (op == "message") {
    vport::IncomingMessage m;
    // The default stands in only for an absent key; an accountId given as empty stays empty.
    m.AccountID = req.contains("accountId") ? Str(req, "accountId") : accounts_->DefaultID();
    m.From = Str(req, "from");
    m.Body = Str(req, "body");
    m.At = clock_->Now();
    sip_->IncomingMessage(m);
    return Json::object();
  }
  if (op == "messageResult") {
    sip_->SetMessageResult(vport::SipResult{req.value("code", 200), Str(req, "reason")});
    return Json::object();
  }
  if (op == "callLog") {
    // The entry goes into the call log, which announces it once stored.
    Json ev{{"event", "history:appended"}, {"payload", req.contains("entry") ? req["entry"] : Json::object()}};
    // Only the entry is used and the event is dropped. The cast holds because the name is fixed
    // one line up, and for it EventFrom either returns this type or refuses.
    auto appended = std::dynamic_pointer_cast<const history::EventHistoryAppended>(EventFrom(ev));
    if (auto st = history_->Append(base::Context::Background(), appended->Entry); !st) Refuse(st.error().Message());
    return Json::object();
  }
  if (op == "shim") return Json{{"script", ShimScript()}};
  if (op == "dialog") {
    // Each answer changes only if its key is given, so a request with neither just reads the
    // proposed name.
    std::lock_guard lock(dialogMu_);
    if (req.contains("open")) openAnswer_ = req.value("open", "");
    if (req.contains("save")) saveAnswer_ = req.value("save", "");
    return Json{{"proposedName", proposedName_}};
  }
  if (op == "releaseReported") {
    // Waits, request by request, until the updater reported `kind` `count`
    // times (each report is sent after the work it reports).
    if (!releases_) Refuse("the host runs without --release");
    const std::string kind = Str(req, "kind");
    const int want = req.value("count", 1);
    // Each round waits for one more request and then counts over all of them from zero, so no
    // report is counted twice. With count 2 and one matching event in each request, seen is 1 and
    // then 2. The answer's reports is n, the requests waited for, not the events seen.
    for (std::size_t n = 1;; ++n) {
      // The 15 seconds apply to each further request, so the whole wait can last longer.
      if (!releases_->WaitForRequests(releasetest::kEventsPath, n, std::chrono::seconds(15))) {
        Refuse("the updater did not report " + base::Quote(kind));
      }
      int seen = 0;
      for (const auto& r : releases_->RequestsTo(releasetest::kEventsPath)) {
        // Parsing without exceptions marks a malformed body as discarded, and such a body is
        // skipped instead of ending the wait.
        const Json body = Json::parse(r.body, nullptr, false);
        if (body.is_discarded() || !body.contains("events")) continue;
        for (const Json& e : body["events"]) seen += e.value("kind", "") == kind ? 1 : 0;
      }
      if (seen >= want) return Json{{"reports", n}};
    }
  }
  // These four share the check for a release server, and exactly one of the lines below then
  // applies.
  if (op == "release" || op == "releaseClock" || op == "releaseStall" || op == "releaseResume") {
    if (!releases_) Refuse("the host runs without --release");
    if (op == "release") Serve(Str(req, "version"), req.value("enforcement", std::string("optional")));
    if (op == "releaseClock") updClock_->Advance(std::chrono::milliseconds(req.value("ms", 0)));
    if (op == "releaseStall") releases_->SetArtifactMode(releasetest::ArtifactMode::kStall, req.value("after", 16 * 1024));
    if (op == "releaseResume") {
      // The mode changes before the stalled transfers are let go, so a client that asks again
      // right away already meets the new one.
      releases_->SetArtifactMode(releasetest::ArtifactMode::kRange);
      releases_->ReleaseStalls();
    }
    return Json::object();
  }
  if (op == "fileManager") {
    std::lock_guard lock(dialogMu_);
    fileManager_ = Bool(req, "present");
    return Json::object();
  }
  if (op == "dataFolder") {
    // All three fields are replaced together. A request without them clears the problem, since
    // absent keys read as empty.
    std::lock_guard lock(dialogMu_);
    notices_.DataDir = Str(req, "path");
    notices_.DataDirProblem = Str(req, "problem");
    notices_.DataDirReason = Str(req, "reason");
    return Json::object();
  }
  if (op == "sipTest") {
    std::lock_guard lock(dialogMu_);
    sipTest_ = vorsa::port::SipResult{req.value("code", 200), req.value("reason", std::string("OK"))};
    return Json::object();
  }
  // Refuse never returns, which is why no value follows here.
  Refuse("unknown control " + base::Quote(op));
}

// The fields of each event are the keys of its wire payload.
shared::EventPtr Host::EventFrom(const Json& req) const {
  // The conditional yields a temporary, and binding it to this reference keeps it alive to the end
  // of the function. Without a payload every field below reads as missing.
  const Json& e = req.contains("payload") ? req["payload"] : Json::object();
  const std::string name = Str(req, "event");
  // One reading dates the event and also stands in for times the payload leaves out.
  const Time now = clock_->Now();
  // Both ids are made before the event's name is known and are empty for events that carry none.
  const account::ID accountID(Str(e, "accountId"));
  const call::ID callID(Str(e, "callId"));
  if (name == "account:created") return std::make_shared<account::EventAccountCreated>(accountID, now);
  if (name == "account:updated") return std::make_shared<account::EventAccountUpdated>(accountID, now);
  if (name == "account:unregistered") return std::make_shared<account::EventAccountUnregistered>(accountID, now);
  if (name == "account:registered") {
    // Without expiresAt the event carries the zero time, not the present one.
    return std::make_shared<account::EventAccountRegistered>(accountID, TimeOr(e, "expiresAt", Time{}), now);
  }
  if (name == "account:registrationFailed") {
    // Stays empty without retryAt, so a failure with no retry planned differs from one with a
    // time.
    std::optional<Time> retry;
    if (e.contains("retryAt")) retry = TimeOr(e, "retryAt", now);
    return std::make_shared<account::EventAccountRegistrationFailed>(accountID, Int(e, "code"), Str(e, "reason"),
                                                                     retry, now);
  }
  if (name == "call:qualityStats") {
    auto ev = std::make_shared<call::EventCallQualityStats>();
    ev->CallID = callID;
    ev->JitterMs = e.value("jitterMs", 0.0);
    ev->LossPct = e.value("lossPct", 0.0);
    ev->RttMs = e.value("rttMs", 0.0);
    ev->Mos = e.value("mos", 0.0);
    ev->Secure = Bool(e, "secure");
    ev->At = now;
    return ev;
  }
  if (name == "call:ended") {  // a failure with its code, else a normal end
    auto ev = std::make_shared<call::EventCallEnded>();
    ev->CallID = callID;
    // Only the word failed reads the code. Another cause, or none, gives the default one and the
    // code is ignored.
    ev->Cause = Str(e, "cause") == "failed" ? call::TerminationCause(call::CauseKind::Failed, Int(e, "code"))
                                            : call::TerminationCause();
    ev->At = now;
    return ev;
  }
  if (name == "call:rejectedByPolicy") {
    auto ev = std::make_shared<call::EventCallRejectedByPolicy>();
    ev->From = Str(e, "peer");
    ev->FromDisplay = Str(e, "peerDisplay");
    ev->Code = Int(e, "code");
    ev->Why = Str(e, "why");
    ev->Target = Str(e, "target");
    ev->At = now;
    return ev;
  }
  if (name == "call:recordingStarted") {
    return std::make_shared<recording::EventRecordingStarted>(Str(e, "recordingId"), callID, Str(e, "path"), now);
  }
  if (name == "call:recordingStopped") {
    // Duration and size are read as 64 bits, since a file above 2147483647 bytes would not fit
    // what Int reads.
    return std::make_shared<recording::EventRecordingStopped>(Str(e, "recordingId"), callID, Str(e, "path"),
                                                              e.value("durationMs", std::int64_t{0}),
                                                              e.value("sizeBytes", std::int64_t{0}), now);
  }
  if (name == "call:recordingFailed") {
    return std::make_shared<recording::EventRecordingFailed>(Str(e, "recordingId"), callID, Str(e, "reason"), now);
  }
  if (name == "history:appended") {
    history::CallLogInput in;
    in.ID = Str(e, "id");
    in.CallID = callID;
    in.AccountID = accountID;
    // Only the exact word inbound counts; a missing or other word gives an outbound entry.
    in.Direction = Str(e, "direction") == "inbound" ? call::Direction::Inbound : call::Direction::Outbound;
    in.Peer = Str(e, "peer");
    in.PeerDisplay = Str(e, "peerDisplay");
    static const std::map<std::string, history::Result> kResults{
        {"answered", history::Result::Answered}, {"missed", history::Result::Missed},
        {"busy", history::Result::Busy},         {"declined", history::Result::Declined},
        {"failed", history::Result::Failed},     {"forwarded", history::Result::Forwarded},
        {"blocked", history::Result::Blocked}};
    // A missing result means answered, while a word outside the table is refused.
    auto result = kResults.find(e.value("result", std::string("answered")));
    if (result == kResults.end()) Refuse("result: unknown");
    in.Result = result->second;
    in.StartTime = TimeOr(e, "startedAt", now);
    // An answered entry is taken as answered the moment it started, so the start time has to be
    // set first. Other results keep no answer time.
    if (in.Result == history::Result::Answered) in.AnsweredAt = *in.StartTime;
    in.Duration = milliseconds(e.value("durationMs", std::int64_t{0}));
    in.Quality.MosMin = e.value("mosMin", 0.0);
    in.Quality.MosAvg = e.value("mosAvg", 0.0);
    // Copies the figures, so it must come after both of them are set.
    in.Detail.Summary = in.Quality;
    // The constructor checks the fields as a whole, and its message becomes the refusal.
    auto entry = history::NewCallLogEntry(in);
    if (!entry) Refuse(entry.error().Message());
    return std::make_shared<history::EventHistoryAppended>(*entry, now);
  }
  // Shared by the message events below, and left empty when the payload lacks them.
  const std::string peer = Str(e, "peer");
  const std::string messageID = Str(e, "messageId");
  if (name == "message:received") {
    return std::make_shared<messaging::EventMessageReceived>(accountID.String(), peer, messageID, Str(e, "body"), now);
  }
  if (name == "message:statusChanged") {
    const std::string status = Str(e, "status");
    // Each status is a different event type, and only the failed one takes a code.
    if (status == "pending") return std::make_shared<messaging::EventMessageQueued>(accountID.String(), peer, messageID, now);
    if (status == "sent") return std::make_shared<messaging::EventMessageSent>(accountID.String(), peer, messageID, now);
    if (status == "failed") {
      return std::make_shared<messaging::EventMessageSendFailed>(accountID.String(), peer, messageID, Int(e, "code"), now);
    }
    Refuse("status: pending, sent or failed");
  }
  if (name == "message:conversationRead") {
    return std::make_shared<messaging::EventConversationRead>(accountID.String(), peer, now);
  }
  if (name == "presence:changed") {
    return std::make_shared<domain::presence::EventPresenceChanged>(Str(e, "contactId"), Str(e, "state"), now);
  }
  if (name == "presence:own") {
    return std::make_shared<domain::presence::EventOwnPresenceChanged>(Str(e, "availability"), Str(e, "state"),
                                                                       Str(e, "published"), Int(e, "code"), now);
  }
  if (name == "voicemail:changed") {
    // The figures go out exactly as given, without passing through the fake SIP side as the mwi
    // control does.
    return std::make_shared<voicemail::EventMailboxStatusChanged>(accountID, Bool(e, "waiting"), Int(e, "newCount"),
                                                                  Int(e, "oldCount"), now);
  }
  const contact::ID contactID(Str(e, "contactId"));
  if (name == "contact:created") return std::make_shared<contact::EventContactCreated>(contactID, now);
  if (name == "contact:updated") return std::make_shared<contact::EventContactUpdated>(contactID, now);
  if (name == "contact:deleted") return std::make_shared<contact::EventContactDeleted>(contactID, now);
  if (name == "contact:imported") {
    return std::make_shared<contact::EventContactsImported>(Int(e, "created"), Int(e, "updated"), "", now);
  }
  // Carries a default group id, whatever the payload says.
  if (name == "contact:groupsChanged") return std::make_shared<contact::EventGroupsChanged>(contact::GroupID(), now);
  // A name that matched no branch ends here, so a new event needs its own branch above before it
  // can be published.
  Refuse("cannot publish " + base::Quote(name));
}

}  // namespace tovu::uibridge::testhost
