// The call log: the immutable record kept of every finished call, and the
// quality detail that condenses its measured media quality into detections,
// a score and a verdict. Pure values: no I/O, no clock, no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "domain/shared/shared.hpp"
#include "domain/vorsa/account/account.hpp"
#include "domain/vorsa/call/call.hpp"

namespace tovu::history {

using Time = std::chrono::system_clock::time_point;

inline const base::Sentinel ErrInvalidEntry{"history: invalid entry"};

// Outcome of a call; only Answered means the call was answered.
enum class Result : int {
  Answered = 0,
  Missed = 1,
  Busy = 2,
  Declined = 3,
  Failed = 4,
  Forwarded = 5,
  Blocked = 6,
};

// "answered", ..., "blocked"; "result(%d)" outside the table.
std::string String(Result r);

struct QualitySummary {
  double MosMin = 0;
  double MosAvg = 0;  // 0 or below: the call was never measured
  double AvgRttMs = 0;
  double AvgJitterMs = 0;
  double AvgLossPct = 0;

  bool operator==(const QualitySummary&) const = default;
};

struct SignalMetrics {
  double ClippingPct = 0;
  double SilenceRatio = 0;
  double SnrDb = 0;
  double SpeechDbfs = 0;
  double ConcealPct = 0;
  double RxSpeechPct = 0;  // fraction 0..1
  double TxSpeechPct = 0;  // fraction 0..1
  double LossPct = 0;

  bool operator==(const SignalMetrics&) const = default;
};

struct Detection {
  bool Hit = false;
  std::int64_t Severity = 0;

  bool operator==(const Detection&) const = default;
};

// The verdict of a quality detail; it has no text form, stores and wire
// formats carry the number. 0: no verdict (never measured).
enum Verdict : int {
  VerdictNone = 0,
  VerdictPoor = 1,
  VerdictWeak = 2,
  VerdictFair = 3,
  VerdictGood = 4,
  VerdictGreat = 5,
};

struct QualityDetail {
  QualitySummary Summary;
  double SnrDb = 0;
  double SpeechLevelDbfs = 0;
  double ClippingPct = 0;
  double SilenceRatio = 0;
  Detection PacketLoss;
  Detection Robotization;
  Detection OneWay;
  Detection Clipping;
  Detection CallDrop;

  // 0..100: MOS mapped linearly (1 → 0, 5 → 100) minus a penalty per hit,
  // clamped and rounded half up; 0 when unmeasured.
  int Score() const;
  history::Verdict Verdict() const;

  bool operator==(const QualityDetail&) const = default;
};

// callDrop: whether the call ended by a network error.
QualityDetail AnalyzeQuality(const QualitySummary& summary, const SignalMetrics& signal,
                             bool callDrop);

// The calling platform's context kept with an entry; an empty text means the
// platform gave none, an absent map that it sent no metadata.
struct PlatformContext {
  std::string ContactID;
  std::string HistoryID;
  std::string ProtocolID;
  std::string QueueID;
  std::string QueueName;
  std::string GroupID;
  std::string GroupName;
  std::string Name;
  std::string Phone;
  std::string Email;
  std::string Document;
  std::string ExternalCode;
  std::string ExternalOrder;
  std::string DID;
  std::string TID;
  std::string RID;
  std::string MID;
  std::string WID;
  std::string NID;
  std::string IdentID;
  std::string Type;
  std::string Class;
  std::optional<std::map<std::string, std::string>> Metadata;

  bool operator==(const PlatformContext&) const = default;
};

struct CallLogInput {
  std::string ID;
  call::ID CallID;
  account::ID AccountID;
  call::Direction Direction = call::Direction::Outbound;
  std::string Peer;
  std::string PeerDisplay;
  history::Result Result = history::Result::Answered;
  std::optional<Time> StartTime;
  std::optional<Time> AnsweredAt;
  std::chrono::nanoseconds Duration{0};
  PlatformContext Context;
  QualitySummary Quality;
  QualityDetail Detail;
};

// One finished call. Built only through NewCallLogEntry and never changed;
// every value it holds is its own copy.
class CallLogEntry {
 public:
  CallLogEntry() = default;

  const std::string& ID() const { return id_; }
  const call::ID& CallID() const { return callID_; }
  const account::ID& AccountID() const { return accountID_; }
  call::Direction Direction() const { return direction_; }
  const std::string& Peer() const { return peer_; }
  const std::string& PeerDisplay() const { return peerDisplay_; }
  history::Result Result() const { return result_; }
  Time StartTime() const { return startTime_; }
  std::optional<Time> AnsweredAt() const { return answeredAt_; }
  std::chrono::nanoseconds Duration() const { return duration_; }
  const QualitySummary& Quality() const { return quality_; }
  double MosMin() const { return quality_.MosMin; }
  double MosAvg() const { return quality_.MosAvg; }
  const QualityDetail& Detail() const { return detail_; }
  PlatformContext Context() const { return context_; }
  const std::string& QueueName() const { return context_.QueueName; }
  const std::string& ProtocolID() const { return context_.ProtocolID; }

 private:
  friend base::Result<CallLogEntry> NewCallLogEntry(const CallLogInput& in);

  std::string id_;
  call::ID callID_;
  account::ID accountID_;
  call::Direction direction_ = call::Direction::Outbound;
  std::string peer_;
  std::string peerDisplay_;
  history::Result result_ = history::Result::Answered;
  Time startTime_{};
  std::optional<Time> answeredAt_;  // set exactly when answered
  std::chrono::nanoseconds duration_{0};
  PlatformContext context_;
  QualitySummary quality_;
  QualityDetail detail_;
};

base::Result<CallLogEntry> NewCallLogEntry(const CallLogInput& in);

// Built by the history stores after each successful append.
struct EventHistoryAppended final : shared::DomainEvent {
  CallLogEntry Entry;
  Time At;

  EventHistoryAppended(CallLogEntry entry, Time at) : Entry(std::move(entry)), At(at) {}
  std::string_view EventName() const override { return "history:appended"; }
  Time OccurredAt() const override { return At; }
};

}  // namespace tovu::history

template <>
struct fmt::formatter<tovu::history::Result> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tovu::history::Result v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tovu::history::String(v), ctx);
  }
};
