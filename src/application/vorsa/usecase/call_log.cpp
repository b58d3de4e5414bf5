// The call log: one entry per ended call (with its sealed quality detail) and
// one per incoming INVITE refused before it rang.
#include <string>

#include "application/vorsa/usecase/deps.hpp"

namespace tovu::usecase {

namespace {

// Turns the end of a call, or the refusal of an incoming INVITE, into one history entry. For an
// ended call the facts are copied from the aggregate under its lock; quality, signal and platform
// context then come from the registry, so logging must run while the registry still holds the
// call. The quality detail is sealed and published first, whether or not a history log is wired.
// Refused INVITEs have no call, so their entry is built from the invite alone. Entry and append
// failures are logged and not returned to the caller.
history::PlatformContext PlatformOf(const vport::CallContext& c) {
  history::PlatformContext p;
  p.ContactID = c.ContactID;
  p.HistoryID = c.HistoryID;
  p.ProtocolID = c.ProtocolID;
  p.QueueID = c.QueueID;
  p.QueueName = c.QueueName;
  p.GroupID = c.GroupID;
  p.GroupName = c.GroupName;
  p.Name = c.Name;
  p.Phone = c.Phone;
  p.Email = c.Email;
  p.Document = c.Document;
  p.ExternalCode = c.ExternalCode;
  p.ExternalOrder = c.ExternalOrder;
  p.DID = c.DID;
  p.TID = c.TID;
  p.RID = c.RID;
  p.MID = c.MID;
  p.WID = c.WID;
  p.NID = c.NID;
  p.IdentID = c.IdentID;
  p.Type = c.Type;
  p.Class = c.Class;
  p.Metadata = c.Metadata;
  return p;
}

// An answer outranks any cause. Otherwise a generic failure is refined by its SIP code: Failed
// with 486 gives Busy, with 603 Declined, with 404 Failed. Causes not listed, such as Normal
// before an answer, also give Failed.
history::Result ResultOf(bool answered, call::TerminationCause cause) {
  if (answered) return history::Result::Answered;
  switch (cause.Kind()) {
    case call::CauseKind::Busy:
      return history::Result::Busy;
    case call::CauseKind::Declined:
      return history::Result::Declined;
    case call::CauseKind::NoAnswer:
    case call::CauseKind::Canceled:
      return history::Result::Missed;
    case call::CauseKind::Failed:
      if (cause.Code() == 486) return history::Result::Busy;
      if (cause.Code() == 603) return history::Result::Declined;
      return history::Result::Failed;
    case call::CauseKind::Forwarded:
      return history::Result::Forwarded;
    default:
      return history::Result::Failed;
  }
}

}  // namespace

history::QualityDetail Deps::sealQualityDetail(const call::ID& id, const history::QualitySummary& q,
                                               call::CauseKind kind) const {
  // An average of zero means there is nothing to analyse: the detail stays empty and no event goes
  // out.
  if (q.MosAvg <= 0) return {};
  const history::QualityDetail d =
      history::AnalyzeQuality(q, Registry->Signal(id), kind == call::CauseKind::NetworkError);
  if (Bus) {
    auto e = std::make_shared<call::EventCallQualityDetail>();
    e->CallID = id;
    e->Score = d.Score();
    e->Verdict = static_cast<int>(d.Verdict());
    e->PacketLoss = d.PacketLoss.Hit;
    e->Robotization = d.Robotization.Hit;
    e->OneWay = d.OneWay.Hit;
    e->Clipping = d.Clipping.Hit;
    e->CallDrop = d.CallDrop.Hit;
    e->SnrDb = d.SnrDb;
    e->ClippingPct = d.ClippingPct;
    e->SilenceRatio = d.SilenceRatio;
    e->SpeechDbfs = d.SpeechLevelDbfs;
    e->At = now();
    Bus->Publish(std::move(e));
  }
  return d;
}

void Deps::logTerminated(const call::ID& id, call::TerminationCause cause) const {
  history::CallLogInput in;
  // Stays false for a call the registry does not know, which later stops the entry from being
  // written.
  bool known = false;
  (void)Registry->With(id, [&](call::Call& c) -> base::Status {
    known = true;
    // Whichever path ended the call first set its cause; "call:ended" said it.
    if (c.State() == call::State::Terminated) cause = c.Cause();
    in.CallID = c.ID();
    in.AccountID = c.AccountID();
    in.Direction = c.Direction();
    in.Peer = c.Remote().String();
    in.PeerDisplay = c.RemoteDisplay();
    in.StartTime = c.CreationTime();
    in.AnsweredAt = c.AnsweredAt();
    in.Duration = c.Duration();
    return {};
  });
  const history::QualitySummary quality = Registry->Quality(id);
  const history::QualityDetail detail = sealQualityDetail(id, quality, cause.Kind());
  if (!History || !known) return;
  in.ID = IDs->NewID();
  // The answer time, not the final state, decides whether the call counts as answered.
  in.Result = ResultOf(in.AnsweredAt.has_value(), cause);
  in.Context = PlatformOf(Registry->Context(id));
  in.Quality = quality;
  in.Detail = detail;

  auto entry = history::NewCallLogEntry(in);
  if (!entry) {
    log().Warn("history: entry rejected", {{"call", id.String()}, {"err", entry.error()}});
    return;
  }
  const Context bg = Context::Background();
  base::Status st = UoW ? UoW->WithinTx(bg, [&](const Context& tx) { return History->Append(tx, *entry); })
                        : History->Append(bg, *entry);
  if (!st) log().Warn("history: append failed", {{"call", id.String()}, {"err", st.error()}});
}

void Deps::logRejectedOffer(history::Result result, const vport::IncomingInvite& invite) const {
  if (!History) return;
  history::CallLogInput in;
  in.ID = IDs->NewID();
  // An account ID that does not parse leaves the field unset; the refusal is still logged.
  if (auto acc = account::ParseID(invite.AccountID)) in.AccountID = *acc;
  in.Direction = call::Direction::Inbound;
  in.Peer = invite.From;
  // The platform's name for the caller wins over the display name that came with the INVITE.
  in.PeerDisplay = invite.Context.Name.empty() ? invite.FromDisplay : invite.Context.Name;
  in.Result = result;
  // The moment of refusal serves as the start time; no answer time or duration is set.
  in.StartTime = now();
  in.Context = PlatformOf(invite.Context);
  auto entry = history::NewCallLogEntry(in);
  if (!entry) {
    log().Warn("history: rejected-offer entry invalid", {{"from", invite.From}, {"err", entry.error()}});
    return;
  }
  if (auto st = History->Append(Context::Background(), *entry); !st) {
    log().Warn("history: append failed", {{"from", invite.From}, {"err", st.error()}});
  }
}

}  // namespace tovu::usecase
