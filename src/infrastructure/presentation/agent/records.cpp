// The JSON forms of the command layer's records, shared by both front ends.
#include "infrastructure/presentation/agent/internal.hpp"

namespace tovu::agent {

Json ToJson(const CmdError& e) { return Json{{"code", e.Code}, {"message", e.Message}}; }

// The flags are written even when false; only the answer time may be missing.
Json ToJson(const CallView& v) {
  Json j{{"callId", v.CallID},   {"direction", v.Direction}, {"state", v.State}, {"remote", v.Remote},
         {"display", v.Display}, {"muted", v.Muted},         {"held", v.Held},   {"remoteHeld", v.RemoteHeld}};
  // Absent until the call has been answered, so a reader tests for the key and not for an empty
  // string.
  if (!v.AnsweredAt.empty()) j["answeredAt"] = v.AnsweredAt;
  return j;
}

Json ToJson(const MessageView& v) {
  Json j{{"id", v.ID}, {"direction", v.Direction}, {"body", v.Body}, {"status", v.Status}};
  // Zero means no failure code and is left out.
  if (v.FailCode != 0) j["failCode"] = v.FailCode;
  // Added last because keys keep the order in which they are inserted, and the time is meant to
  // close the record.
  j["at"] = v.At;
  return j;
}

Json ToJson(const ConvSummary& v) { return Json{{"accountId", v.AccountID}, {"peer", v.Peer}, {"unread", v.Unread}}; }

Json ToJson(const ConvOut& v) {
  // Created as an array so that a conversation without messages gives [] and not null.
  Json msgs = Json::array();
  for (const MessageView& m : v.Messages) msgs.push_back(ToJson(m));
  return Json{{"accountId", v.AccountID}, {"peer", v.Peer}, {"unread", v.Unread}, {"messages", std::move(msgs)}};
}

Json ToJson(const EventRec& v) {
  Json j{{"seq", v.Seq}, {"name", v.Name}};
  // Events that concern no call have an empty identifier and omit the key.
  if (!v.CallID.empty()) j["callId"] = v.CallID;
  j["at"] = v.At;
  return j;
}

Json ToJson(const PollOut& v) {
  Json events = Json::array();
  for (const EventRec& e : v.Events) events.push_back(ToJson(e));
  Json j{{"cursor", v.Cursor}, {"events", std::move(events)}};
  // Written only when true; a missing key means nothing was lost.
  if (v.Resync) j["resync"] = true;
  return j;
}

// The list is wrapped in an object, and no calls give an empty array.
Json CallsJson(const std::vector<CallView>& calls) {
  Json list = Json::array();
  for (const CallView& c : calls) list.push_back(ToJson(c));
  return Json{{"calls", std::move(list)}};
}

Json ConversationsJson(const std::vector<ConvSummary>& convs) {
  Json list = Json::array();
  for (const ConvSummary& c : convs) list.push_back(ToJson(c));
  return Json{{"conversations", std::move(list)}};
}

}  // namespace tovu::agent
