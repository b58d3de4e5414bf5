// Page operations of the call history, a call's DTMF timeline, the quality
// statistics, the text conversations and the recordings. Read operations
// never fail for a missing store (empty lists instead); writes answer their
// code with the error's text.
#include <time.h>

#include <chrono>

#include "application/vorsa/usecase/quality.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "infrastructure/presentation/uibridge/core.hpp"

namespace tovu::uibridge {

namespace histops {

// HistoryList and QualityStats both pass this limit, so the statistics are asked for the same
// number of entries as the page lists; changing it moves both.
constexpr int kListLimit = 512;

// ---- the call log

Result HistoryList(Core& c) {
  Json entries = Json::array();
  if (c.d.History) {
    const base::Context ctx = c.bgCtx();
    for (const auto& e : c.d.History->List(base::Context::Background(), kListLimit)) {
      Json j = HistoryEntryDTO(e);
      c.withContact(ctx, j, "peer");
      entries.push_back(std::move(j));
    }
  }
  // The rev is the counter DeleteHistoryEntry raises, so a page holding a smaller number knows
  // that its list predates a change.
  return Ok(Json{{"entries", std::move(entries)}, {"rev", c.historyRev.load()}});
}

// Unlike the reads, a delete without a store is an error, because answering Ok would claim that
// something was removed. The id is trimmed first, so " 42 " addresses entry 42.
Result DeleteHistoryEntry(Core& c, std::string id) {
  if (!c.d.History) return FailKey("HISTORY_UNAVAILABLE", "error.history.unavailable", "history unavailable");
  if (auto st = c.d.History->Delete(base::Context::Background(), base::TrimSpace(id)); !st) {
    return Fail("HISTORY_DELETE", st.error());
  }
  // Reached only after a successful delete; a refused one has returned above and leaves the rev as
  // it was.
  c.historyRev.fetch_add(1);
  return Ok();
}

Result CallDtmf(Core& c, std::string callID) {
  Json entries = Json::array();
  // An empty call id is answered like a missing store, with an empty list and no query. A query
  // that fails is reported as an error below, so an empty list does not hide it.
  if (!c.d.DtmfLog || callID.empty()) return Ok(Json{{"entries", std::move(entries)}});
  auto signals = c.d.DtmfLog->ByCall(callID);
  if (!signals) return Fail("DTMF_QUERY_FAILED", signals.error());
  for (const call::DtmfSignal& s : *signals) {
    // The digit is encoded as UTF-8 text, so the page receives the string "5" and not the
    // character's numeric code 53.
    std::string digit;
    base::AppendUtf8(digit, s.Digit());
    entries.push_back(Json{{"digit", digit},
                           {"direction", s.Direction() == call::DtmfDirection::Received ? "received" : "sent"},
                           {"atMs", UnixMillis(s.At())}});
  }
  return Ok(Json{{"entries", std::move(entries)}});
}

// The local time's offset from UTC at t: days of the volume are local days.
std::chrono::seconds LocalOffset(Time t) {
  // localtime_r fills the caller's own tm, whereas localtime shares one static buffer between
  // callers.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  // When the conversion fails the offset falls back to zero, which makes the days of the volume
  // UTC days.
  if (::localtime_r(&secs, &tm) == nullptr) return std::chrono::seconds{0};
  // tm_gmtoff counts seconds east of UTC with daylight saving included: UTC+2 gives 7200, UTC-5
  // gives -18000. It is an extension of struct tm that glibc and the BSDs offer, not a part of ISO
  // C.
  return std::chrono::seconds{tm.tm_gmtoff};
}

// Keeps the order of the list it is given, and turns an empty list into [] rather than null.
Json Labeled(const std::vector<usecase::LabeledInt>& list) {
  Json out = Json::array();
  for (const auto& l : list) out.push_back(Json{{"label", l.Label}, {"count", l.Count}});
  return out;
}

Result QualityStats(Core& c) {
  Json j = Json::object();
  // Without a store the answer keeps the same keys, with counts of zero and null where the lists
  // would be. The page therefore has to accept null as well as an array for them.
  if (!c.d.History) {
    j["total"] = 0;
    j["answered"] = 0;
    j["missed"] = 0;
    j["mosBands"] = nullptr;
    j["volume"] = nullptr;
    j["trend"] = nullptr;
    j["detections"] = nullptr;
    return Ok(std::move(j));
  }
  // The clock is read once, so the period and the local offset passed below belong to the same
  // instant.
  const Time now = c.d.Calls.now();
  const auto dto = usecase::AggregateQuality(c.d.History->List(base::Context::Background(), kListLimit),
                                             usecase::kQualityDefaultDays, now, LocalOffset(now));
  j["total"] = dto.Total;
  j["answered"] = dto.Answered;
  j["missed"] = dto.Missed;
  j["mosBands"] = Labeled(dto.MosBands);
  j["volume"] = Labeled(dto.Volume);
  if (dto.Trend.empty()) {
    j["trend"] = nullptr;  // no entry had a measured MOS
  } else {
    Json trend = Json::array();
    for (const auto& p : dto.Trend) {
      trend.push_back(
          Json{{"at", p.At}, {"mos", p.Mos}, {"rttMs", p.RttMs}, {"jitterMs", p.JitterMs}, {"lossPct", p.LossPct}});
    }
    j["trend"] = std::move(trend);
  }
  j["detections"] = Labeled(dto.Detections);
  return Ok(std::move(j));
}

// ---- conversations

// The trimmed account, or the default account when it is empty.
std::string ChatAccount(const Core& c, std::string_view accountID) {
  // Trimming comes before the test, so an id of blanks alone also selects the default account.
  // With no chat or no DefaultAccount callback the empty string is returned, and the caller looks
  // up with that.
  std::string id(base::TrimSpace(accountID));
  if (id.empty() && c.d.Chat && c.d.Chat->DefaultAccount) return c.d.Chat->DefaultAccount();
  return id;
}

Json MessageDTO(const messaging::Message& m) {
  Json j = Json::object();
  j["id"] = m.ID();
  j["direction"] = m.Direction() == messaging::Direction::Out ? "out" : "in";
  j["body"] = m.Body();
  j["status"] = messaging::String(m.Status());
  // The failure code is sent only for a failed message; in any other status the page gets 0,
  // whatever FailCode would return.
  j["code"] = m.Status() == messaging::Status::Failed ? m.FailCode() : 0;
  j["at"] = TimeText(m.At());
  return j;
}

Result ChatSend(Core& c, std::string accountID, std::string peer, std::string body) {
  if (!c.d.Chat) return FailKey("chat_disabled", "error.chat.unavailable", "chat unavailable in this build");
  // The use case applies the default account itself.
  auto id = chat::SendMessage(*c.d.Chat).Execute(c.bgCtx(), accountID, peer, body);
  if (!id) return Fail("chat_send", id.error());
  return Ok(Json{{"messageId", *id}});
}

// A thread that is not found answers like an empty one: no messages and unread 0. Reading does not
// clear the unread count here; that is the job of ChatMarkRead.
Result ChatThread(Core& c, std::string accountID, std::string peer) {
  Json messages = Json::array();
  int unread = 0;
  if (c.d.Chat && c.d.Chat->Chats) {
    chat::ThreadView t = c.d.Chat->Chats->Thread(ChatAccount(c, accountID), peer);
    if (t.Found) {
      for (const auto& m : t.Messages) messages.push_back(MessageDTO(m));
      unread = t.Unread;
    }
  }
  return Ok(Json{{"messages", std::move(messages)}, {"unread", unread}, {"rev", c.chatRev.load()}});
}

Result ChatThreads(Core& c) {
  Json threads = Json::array();
  if (c.d.Chat && c.d.Chat->Chats) {
    const auto& store = *c.d.Chat->Chats;
    const base::Context ctx = base::Context::Background();
    for (const chat::ThreadKey& key : store.Threads()) {
      chat::ThreadView t = store.Thread(key.AccountID, key.Peer);
      // The keys and each thread are fetched by separate calls, so a key may no longer have a
      // thread when it is looked up. Such a key is left out of the list.
      if (!t.Found) continue;
      Json j = Json::object();
      j["accountId"] = key.AccountID;
      j["peer"] = key.Peer;
      j["unread"] = t.Unread;
      // back() on an empty list is undefined behaviour, so a thread without messages gets empty
      // texts for both fields.
      j["lastBody"] = t.Messages.empty() ? std::string() : t.Messages.back().Body();
      j["lastAt"] = t.Messages.empty() ? std::string() : TimeText(t.Messages.back().At());
      c.withContact(ctx, j, "peer");
      threads.push_back(std::move(j));
    }
  }
  return Ok(Json{{"threads", std::move(threads)}});
}

// With no chat there is nothing to mark, so this write answers Ok where ChatSend refuses. The
// account goes through ChatAccount as in ChatThread, so both operations reach the same thread for
// the same arguments.
Result ChatMarkRead(Core& c, std::string accountID, std::string peer) {
  if (!c.d.Chat) return Ok();
  if (auto st = chat::MarkRead(*c.d.Chat).Execute(base::Context::Background(), ChatAccount(c, accountID), peer); !st) {
    return Fail("chat_read", st.error());
  }
  return Ok();
}

// ---- recordings

// The call module's refusals have codes of their own.
std::string PolicyFailCode(std::string fallback, const base::Error& err) {
  // Any other error keeps the caller's fallback: StartRecording answers "permission_denied" for a
  // refused permission but "rec_start" for a cause not named here.
  if (base::Is(err, usecase::ErrPermissionDenied)) return "permission_denied";
  if (base::Is(err, usecase::ErrModuleDisabled)) return "module_disabled";
  return fallback;
}

Result StartRecording(Core& c, std::string callID) {
  auto out = c.recOn.Execute(c.bgCtx(), {std::move(callID), false});
  if (!out) return Fail(PolicyFailCode("rec_start", out.error()), out.error());
  return Ok(Json{{"recordingId", out->RecordingID}, {"path", out->Path}});
}

Result StopRecording(Core& c, std::string callID) {
  if (auto st = c.recOff.Execute(c.bgCtx(), {std::move(callID), false}); !st) return Fail("rec_stop", st.error());
  return Ok();
}

Result RecordingList(Core& c) {
  Json list = Json::array();
  if (const auto& recs = c.d.Calls.Recordings) {
    for (const recording::Recording& r : recs->Done()) {
      // Failed recordings are dropped, so the page is not offered a link to them.
      if (r.Failed()) continue;
      Json j = Json::object();
      j["id"] = r.ID();
      j["callId"] = r.CallID().String();
      // The page gets an address built from the id, not the file's path: id "r7" becomes
      // "/rec/r7.wav".
      j["url"] = "/rec/" + r.ID() + ".wav";
      j["startedAt"] = TimeText(r.StartTime());
      // The cast truncates towards zero, so 1.2349 seconds is reported as 1234 ms.
      j["durationMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(r.Duration()).count();
      j["sizeBytes"] = r.SizeBytes();
      list.push_back(std::move(j));
    }
  }
  return Ok(Json{{"recordings", std::move(list)}, {"rev", c.recRev.load()}});
}

Result SetRecordingPolicy(Core& c, std::string mode, bool beep, int beepIntervalSec, int retentionDays) {
  // mode is copied rather than moved here because the callback below needs it again.
  if (auto st = c.recPol.Execute(c.bgCtx(), {mode, beep, beepIntervalSec, retentionDays}); !st) {
    return Fail("rec_policy", st.error());
  }
  // The callback is optional and runs only once the use case has accepted the policy, so a refused
  // policy does not reach it.
  if (c.d.OnRecordingPolicy) c.d.OnRecordingPolicy(mode, beep, beepIntervalSec, retentionDays);
  return Ok();
}

}  // namespace histops

void addHistoryOps(std::vector<Op>& ops) {
  using namespace histops;
  // Each string is the name an operation is bound under, paired with its handler. Renaming a C++
  // function leaves that name alone; changing the string changes what the page has to call.
  ops.push_back(Bind("HistoryList", &HistoryList));
  ops.push_back(Bind("DeleteHistoryEntry", &DeleteHistoryEntry));
  ops.push_back(Bind("CallDtmf", &CallDtmf));
  ops.push_back(Bind("QualityStats", &QualityStats));
  ops.push_back(Bind("ChatSend", &ChatSend));
  ops.push_back(Bind("ChatThread", &ChatThread));
  ops.push_back(Bind("ChatThreads", &ChatThreads));
  ops.push_back(Bind("ChatMarkRead", &ChatMarkRead));
  ops.push_back(Bind("StartRecording", &StartRecording));
  ops.push_back(Bind("StopRecording", &StopRecording));
  ops.push_back(Bind("RecordingList", &RecordingList));
  ops.push_back(Bind("SetRecordingPolicy", &SetRecordingPolicy));
}

}  // namespace tovu::uibridge
