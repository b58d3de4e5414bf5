// Wire events: every domain event of the bus reaches the page under its own
// name with a payload object (the five contact events folded into
// "contact:changed"), in the order the bus delivers them.
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "base/utf8.hpp"
#include "domain/vorsa/contact/contact.hpp"
#include "domain/vorsa/history/history.hpp"
#include "domain/vorsa/media/media.hpp"
#include "domain/vorsa/messaging/messaging.hpp"
#include "domain/vorsa/presence/presence.hpp"
#include "domain/vorsa/recording/recording.hpp"
#include "domain/vorsa/voicemail/voicemail.hpp"
#include "infrastructure/presentation/uibridge/core.hpp"

namespace tovu::uibridge {

namespace {

// Yields null when the event is of another type, so each rule below can be an if that declares its
// own pointer. The cast also accepts records derived from T, so a rule for a base type would have
// to stand after the rules for its descendants. The pointer only borrows from the event.
template <class T>
const T* EventAs(const shared::DomainEvent& e) {
  return dynamic_cast<const T*>(&e);
}

// The cast cuts toward zero instead of rounding, so 1234 ms plus 999 µs gives 1234.
std::int64_t Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Shared by the call events that tell the page nothing beyond which call they concern; the event
// name carries the difference.
Json CallOnly(const call::ID& id) { return Json{{"callId", id.String()}}; }

// Sent and received digits share one shape, so the caller supplies the direction word.
Json Dtmf(const call::ID& id, char32_t digit, std::string_view direction, Time at) {
  std::string d;
  // The digit is a code point and would enter the JSON as a number; encoding it first makes U'#'
  // arrive as "#".
  base::AppendUtf8(d, digit);
  return Json{{"callId", id.String()}, {"digit", d}, {"direction", direction}, {"atMs", UnixMillis(at)}};
}

// The text keys of the calling platform's context, in field order.
template <class Ctx>
void AddContext(Json& j, const Ctx& c) {
  // Ctx is either history::PlatformContext or call::EventCallContext, matched by field name alone,
  // so a field renamed in one of them stops the build here. Empty texts are written as "" and no
  // key is left out. Metadata stays with the callers because only the history context holds it as
  // an optional.
  j["cid"] = c.ContactID;
  j["hid"] = c.HistoryID;
  j["protocolId"] = c.ProtocolID;
  j["qid"] = c.QueueID;
  j["queueName"] = c.QueueName;
  j["gid"] = c.GroupID;
  j["gnm"] = c.GroupName;
  j["name"] = c.Name;
  j["phone"] = c.Phone;
  j["email"] = c.Email;
  j["document"] = c.Document;
  j["externalCode"] = c.ExternalCode;
  j["externalOrder"] = c.ExternalOrder;
  j["did"] = c.DID;
  j["tid"] = c.TID;
  j["rid"] = c.RID;
  j["mid"] = c.MID;
  j["wid"] = c.WID;
  j["nid"] = c.NID;
  j["identId"] = c.IdentID;
  j["type"] = c.Type;
  j["class"] = c.Class;
}

// Both the call's own statistics and the media samples go through here, which keeps their keys
// identical for the page.
Json Quality(const call::ID& id, double jitter, double loss, double rtt, double mos, bool secure) {
  return Json{{"callId", id.String()}, {"jitterMs", jitter}, {"lossPct", loss},
              {"rttMs", rtt},          {"mos", mos},         {"secure", secure}};
}

// Queued, sent and failed messages differ for the page only by this status word, plus the code
// that the failed rule adds afterwards.
Json MessageStatus(std::string_view account, std::string_view peer, std::string_view id, std::string_view status) {
  return Json{{"accountId", account}, {"peer", peer}, {"messageId", id}, {"status", status}};
}

// The record type's own name, without its namespaces: what the page gets
// for an event the bridge has no rule for.
std::string TypeName(const shared::DomainEvent& e) {
  // Applied to a reference to a polymorphic type, typeid gives the type of the actual record and
  // not DomainEvent.
  const char* mangled = typeid(e).name();
  int status = 0;
  // With a null buffer the demangler allocates the text with malloc, so it must be released with
  // free and not delete. On failure it returns null, for which unique_ptr skips the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                  std::free);
  // A failed demangling falls back to the raw name, so the page still gets some text.
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Cuts after the last "::", so "tovu::uibridge::(anonymous namespace)::EventForTestOnly" becomes
  // "EventForTestOnly". A name without "::" stays whole.
  if (auto pos = name.rfind("::"); pos != std::string::npos) name.erase(0, pos + 2);
  return name;
}

// Writes every key whatever its value, so a forward target that is not set arrives as "" and
// clears what the page showed before.
Json PolicyChanged(const call::EventCallPolicyChanged& e) {
  Json j = Json::object();
  j["dnd"] = e.Dnd;
  j["autoAnswer"] = e.AutoAnswer;
  j["autoAnswerAfterSec"] = e.AutoAnswerAfterSecs;
  j["blocked"] = e.Blocked;
  j["intercom"] = Json{{"enabled", e.Intercom}, {"trustedDomains", e.IntercomDomains}, {"muteMic", e.IntercomMuteMic}};
  j["forward"] = Json{{"always", e.FwdAlways},
                      {"busy", e.FwdBusy},
                      {"noAnswer", e.FwdNoAnswer},
                      {"noAnswerTimeoutS", e.FwdNoAnswerSecs}};
  return j;
}

}  // namespace

// Has external linkage, unlike the helpers above, so other parts of the bridge can produce the
// same entry shape that "history:appended" carries.
Json HistoryEntryDTO(const history::CallLogEntry& e) {
  const history::QualityDetail& q = e.Detail();
  Json j = Json::object();
  j["id"] = e.ID();
  j["callId"] = e.CallID().String();
  j["accountId"] = e.AccountID().String();
  j["direction"] = call::String(e.Direction());
  j["peer"] = e.Peer();
  j["peerDisplay"] = e.PeerDisplay();
  j["result"] = history::String(e.Result());
  // Not left out when zero, unlike the expiry and retry times below: a zero start is written as
  // "1970-01-01T00:00:00Z".
  j["startedAt"] = TimeText(e.StartTime());
  j["durationMs"] = Millis(e.Duration());
  j["mosMin"] = e.MosMin();
  j["mosAvg"] = e.MosAvg();
  // The verdict goes out as its number, so reordering that enum would change what the page reads.
  j["qVerdict"] = static_cast<int>(q.Verdict());
  j["qScore"] = q.Score();
  j["qPacketLoss"] = q.PacketLoss.Hit;
  j["qRobotization"] = q.Robotization.Hit;
  j["qOneWay"] = q.OneWay.Hit;
  j["qClipping"] = q.Clipping.Hit;
  j["qCallDrop"] = q.CallDrop.Hit;
  const history::PlatformContext ctx = e.Context();
  AddContext(j, ctx);
  // A context without metadata gives null, while an empty map gives {}, so the page can tell the
  // two apart.
  j["metadata"] = ctx.Metadata ? Json(*ctx.Metadata) : Json(nullptr);
  return j;
}

// An empty result means "not a contact event" and sends Core::emit on to EventPayload. The op key
// replaces the event name that is lost in the folding.
std::optional<Json> ContactWireEvent(const shared::DomainEvent& ev) {
  if (auto* e = EventAs<contact::EventContactCreated>(ev)) return Json{{"op", "create"}, {"contactId", e->ContactID.String()}};
  if (auto* e = EventAs<contact::EventContactUpdated>(ev)) return Json{{"op", "update"}, {"contactId", e->ContactID.String()}};
  if (auto* e = EventAs<contact::EventContactDeleted>(ev)) return Json{{"op", "delete"}, {"contactId", e->ContactID.String()}};
  if (auto* e = EventAs<contact::EventContactsImported>(ev)) {
    // An import reports counts without ids, so the page cannot patch single rows from it.
    return Json{{"op", "import"}, {"created", e->Created}, {"updated", e->Updated}};
  }
  // Only the type matters here: the group's id is not passed on.
  if (EventAs<contact::EventGroupsChanged>(ev)) return Json{{"op", "groups"}};
  return std::nullopt;
}

// The first matching rule returns. Contact events have no rule here and would end in the fallback
// on the last line, which is why Core::emit tries ContactWireEvent first.
Json EventPayload(const shared::DomainEvent& ev) {
  // ---- accounts
  if (auto* e = EventAs<account::EventAccountCreated>(ev)) return Json{{"accountId", e->AccountID.String()}};
  if (auto* e = EventAs<account::EventAccountUpdated>(ev)) return Json{{"accountId", e->AccountID.String()}};
  if (auto* e = EventAs<account::EventAccountUnregistered>(ev)) return Json{{"accountId", e->AccountID.String()}};
  if (auto* e = EventAs<account::EventAccountRegistered>(ev)) {
    Json j{{"accountId", e->AccountID.String()}};
    // A zero expiry means there is none to show, so the key is left out rather than sent as 1970.
    if (e->ExpiresAt != Time{}) j["expiresAt"] = TimeText(e->ExpiresAt);
    return j;
  }
  if (auto* e = EventAs<account::EventAccountRegistrationFailed>(ev)) {
    Json j{{"accountId", e->AccountID.String()}, {"code", e->Code}, {"reason", e->Reason}};
    // The optional must be tested before it is read. An empty one and a zero time both leave
    // retryAt out.
    if (e->RetryAt && *e->RetryAt != Time{}) j["retryAt"] = TimeText(*e->RetryAt);
    return j;
  }
  // ---- calls
  if (auto* e = EventAs<call::EventCallCreated>(ev)) {
    return Json{{"callId", e->CallID.String()},
                {"accountId", e->AccountID.String()},
                {"direction", call::String(e->Direction)},
                {"peer", e->Remote},
                {"peerDisplay", e->RemoteDisplay}};
  }
  if (auto* e = EventAs<call::EventCallRinging>(ev)) return CallOnly(e->CallID);
  if (auto* e = EventAs<call::EventCallEarlyMedia>(ev)) return CallOnly(e->CallID);
  if (auto* e = EventAs<call::EventCallAnswered>(ev)) return CallOnly(e->CallID);
  if (auto* e = EventAs<call::EventCallHeld>(ev)) return CallOnly(e->CallID);
  if (auto* e = EventAs<call::EventCallResumed>(ev)) return CallOnly(e->CallID);
  if (auto* e = EventAs<call::EventCallMuted>(ev)) return CallOnly(e->CallID);
  if (auto* e = EventAs<call::EventCallUnmuted>(ev)) return CallOnly(e->CallID);
  if (auto* e = EventAs<call::EventCallUnjoined>(ev)) return CallOnly(e->CallID);
  if (auto* e = EventAs<call::EventCallRemoteHold>(ev)) return Json{{"callId", e->CallID.String()}, {"held", e->Held}};
  if (auto* e = EventAs<call::EventCallPeerChanged>(ev)) {
    return Json{{"callId", e->CallID.String()}, {"peer", e->Remote}, {"peerDisplay", e->Display}};
  }
  if (auto* e = EventAs<call::EventCallEnded>(ev)) {
    // The record's Remote and Display are not passed on. Without a "peer" key the payload gets no
    // contact name either.
    return Json{{"callId", e->CallID.String()},
                {"cause", call::String(e->Cause.Kind())},
                {"code", e->Cause.Code()},
                {"durationMs", Millis(e->Duration)}};
  }
  if (auto* e = EventAs<call::EventCallTransferring>(ev)) return Json{{"callId", e->CallID.String()}, {"target", e->Target}};
  if (auto* e = EventAs<call::EventCallTransferProgress>(ev)) return Json{{"callId", e->CallID.String()}, {"code", e->Code}};
  if (auto* e = EventAs<call::EventCallTransferFailed>(ev)) return Json{{"callId", e->CallID.String()}, {"code", e->Code}};
  if (auto* e = EventAs<call::EventCallJoined>(ev)) return Json{{"callId", e->CallID.String()}, {"with", e->With.String()}};
  if (auto* e = EventAs<call::EventDtmfSent>(ev)) return Dtmf(e->CallID, e->Digit, "sent", e->At);
  if (auto* e = EventAs<call::EventDtmfReceived>(ev)) return Dtmf(e->CallID, e->Digit, "received", e->At);
  if (auto* e = EventAs<call::EventCallPolicyChanged>(ev)) return PolicyChanged(*e);
  if (auto* e = EventAs<call::EventCallRejectedByPolicy>(ev)) {
    return Json{{"peer", e->From}, {"peerDisplay", e->FromDisplay}, {"code", e->Code}, {"why", e->Why}, {"target", e->Target}};
  }
  if (auto* e = EventAs<call::EventCallQualityStats>(ev)) {
    return Quality(e->CallID, e->JitterMs, e->LossPct, e->RttMs, e->Mos, e->Secure);
  }
  // Uses the same keys as the rule above; secure is a constant for this source and is not read
  // from the sample.
  if (auto* e = EventAs<media::EventQualityStatsUpdated>(ev)) {
    return Quality(e->CallID, e->Stats.RxJitterMs(), e->Stats.LossPercent(), e->Stats.RttMs(), e->Stats.MosEstimate(),
                   false);
  }
  if (auto* e = EventAs<call::EventCallQualityDetail>(ev)) {
    return Json{{"callId", e->CallID.String()}, {"score", e->Score},
                {"verdict", e->Verdict},        {"packetLoss", e->PacketLoss},
                {"robotization", e->Robotization}, {"oneWay", e->OneWay},
                {"clipping", e->Clipping},      {"callDrop", e->CallDrop},
                {"snrDb", e->SnrDb},            {"clippingPct", e->ClippingPct},
                {"silenceRatio", e->SilenceRatio}, {"speechDbfs", e->SpeechDbfs}};
  }
  if (auto* e = EventAs<call::EventCallContext>(ev)) {
    Json j{{"callId", e->CallID.String()}};
    // The event record itself serves as the context, since it carries the same field names as the
    // history one.
    AddContext(j, *e);
    // Metadata is not optional in this record, so it is an object even when empty, where a history
    // entry may have null.
    j["metadata"] = Json(e->Metadata);
    return j;
  }
  // ---- recordings
  if (auto* e = EventAs<recording::EventRecordingStarted>(ev)) {
    return Json{{"callId", e->CallID.String()}, {"recordingId", e->RecordingID}, {"path", e->Path}};
  }
  if (auto* e = EventAs<recording::EventRecordingStopped>(ev)) {
    // The url is built from the recording's id and not from its path: id "R1" stored at
    // "/data/rec/a.wav" gives "/rec/R1.wav".
    return Json{{"callId", e->CallID.String()},
                {"recordingId", e->RecordingID},
                {"path", e->Path},
                {"url", "/rec/" + e->RecordingID + ".wav"},
                {"durationMs", e->DurationMs},
                {"sizeBytes", e->SizeBytes}};
  }
  if (auto* e = EventAs<recording::EventRecordingFailed>(ev)) {
    return Json{{"callId", e->CallID.String()}, {"recordingId", e->RecordingID}, {"reason", e->Reason}};
  }
  // ---- history
  if (auto* e = EventAs<history::EventHistoryAppended>(ev)) return HistoryEntryDTO(e->Entry);
  // ---- messages
  if (auto* e = EventAs<messaging::EventMessageReceived>(ev)) {
    return Json{{"accountId", e->AccountID}, {"peer", e->Peer}, {"messageId", e->MessageID},
                {"body", e->Body},           {"at", TimeText(e->At)}};
  }
  if (auto* e = EventAs<messaging::EventMessageQueued>(ev)) return MessageStatus(e->AccountID, e->Peer, e->MessageID, "pending");
  if (auto* e = EventAs<messaging::EventMessageSent>(ev)) return MessageStatus(e->AccountID, e->Peer, e->MessageID, "sent");
  if (auto* e = EventAs<messaging::EventMessageSendFailed>(ev)) {
    Json j = MessageStatus(e->AccountID, e->Peer, e->MessageID, "failed");
    j["code"] = e->Code;
    return j;
  }
  if (auto* e = EventAs<messaging::EventConversationRead>(ev)) return Json{{"accountId", e->AccountID}, {"peer", e->Peer}};
  // ---- presence and voicemail
  if (auto* e = EventAs<domain::presence::EventPresenceChanged>(ev)) {
    return Json{{"contactId", e->ContactID}, {"state", e->State}};
  }
  if (auto* e = EventAs<domain::presence::EventOwnPresenceChanged>(ev)) {
    return Json{{"availability", e->Availability}, {"state", e->State}, {"published", e->Published}, {"code", e->Code}};
  }
  if (auto* e = EventAs<voicemail::EventMailboxStatusChanged>(ev)) {
    return Json{{"accountId", e->AccountID.String()},
                {"waiting", e->Waiting},
                {"newCount", e->NewCount},
                {"oldCount", e->OldCount}};
  }
  // A type without a rule still reaches the page under its own name, with its type name as the
  // only content.
  return Json{{"event", TypeName(ev)}};
}

void Core::emit(const shared::EventPtr& event) {
  auto w = window();
  // Without a window the event is dropped for good: nothing is queued, and the revisions below do
  // not move.
  if (!w) return;
  const std::string_view name = event->EventName();
  if (auto* created = EventAs<call::EventCallCreated>(*event); created && created->Direction == call::Direction::Inbound) {
    bringToFront();  // before the page learns of the call
  }
  // Revisions move before the event leaves, so a page reloading its list on
  // the event reads the new revision.
  if (name == "history:appended") historyRev.fetch_add(1);
  // The counters go by name prefix and not by type, so a new event named "message:..." is counted
  // without a change here. Reading a conversation moves the revision just as a sent message does.
  if (name.starts_with("message:")) chatRev.fetch_add(1);
  // Matches the started, stopped and failed recording events, while other "call:" names leave the
  // counter alone.
  if (name.starts_with("call:recording")) recRev.fetch_add(1);
  // Contact events leave here, so they skip both EventPayload and the contact lookup below.
  if (auto folded = ContactWireEvent(*event)) {
    emitEvent("contact:changed", *folded);
    return;
  }
  Json payload = EventPayload(*event);
  // Has to follow the payload, because it looks up the address stored under "peer". A known
  // address adds contactId and contactName; an unknown one such as "6002" leaves the payload as it
  // was.
  withContact(w->Ctx, payload, "peer");
  emitEvent(name, payload);
}

}  // namespace tovu::uibridge
