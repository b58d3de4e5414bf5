// History, conversations and recordings: the area is not wired to the bridge yet, so every one of its
// page operations answers its fixed "unavailable" failure.
#include "infrastructure/presentation/uibridge/core.hpp"

namespace tovu::uibridge {

void addHistoryOps(std::vector<Op>& ops) {
  ops.push_back(Unavailable("HistoryList", "HISTORY_UNAVAILABLE", "error.history.unavailable", "history unavailable"));
  ops.push_back(Unavailable("DeleteHistoryEntry", "HISTORY_UNAVAILABLE", "error.history.unavailable", "history unavailable"));
  ops.push_back(Unavailable("CallDtmf", "DTMF_QUERY_FAILED"));
  ops.push_back(Unavailable("QualityStats", "HISTORY_UNAVAILABLE", "error.history.unavailable", "history unavailable"));
  ops.push_back(Unavailable("ChatSend", "chat_disabled", "error.chat.unavailable", "chat unavailable in this build"));
  ops.push_back(Unavailable("ChatThread", "chat_disabled", "error.chat.unavailable", "chat unavailable in this build"));
  ops.push_back(Unavailable("ChatThreads", "chat_disabled", "error.chat.unavailable", "chat unavailable in this build"));
  ops.push_back(Unavailable("ChatMarkRead", "chat_disabled", "error.chat.unavailable", "chat unavailable in this build"));
  ops.push_back(Unavailable("StartRecording", "rec_start"));
  ops.push_back(Unavailable("StopRecording", "rec_stop"));
  ops.push_back(Unavailable("RecordingList", "rec_list"));
  ops.push_back(Unavailable("SetRecordingPolicy", "rec_policy"));
}

}  // namespace tovu::uibridge
