/*
 * Turns call and registration events into translated titles and labelled fields, and shows them
 * through the desktop notifier. The builder functions only compose a Notification and touch no
 * shared state. Post puts it in a bounded queue, from which a single worker takes it, renders the
 * fields with Body and calls the notifier. Send takes the same path directly on the caller's
 * thread. The throttle stands apart from the sender: callers must ask it before they post.
 */
#include "infrastructure/presentation/notify/notify.hpp"

namespace tovu::notify {

namespace {

// Returns a reference to one of the strings pointed at, so these must outlive its use. If all are
// empty the last is returned, and the list must therefore not be empty.
const std::string& FirstSet(std::initializer_list<const std::string*> values) {
  for (const std::string* v : values) {
    if (!v->empty()) return *v;
  }
  return **(values.end() - 1);
}

std::vector<Field> CallFields(const i18n::TextFunc& t, const std::string& protocol, const std::string& name,
                              const std::string& contact, const std::string& queue) {
  return {
      {t("notify.field.protocol", {}), protocol},
      {t("notify.field.name", {}), name},
      {t("notify.field.contact", {}), contact},
      {t("notify.field.queue", {}), queue},
  };
}

}  // namespace

std::string Body(const std::vector<Field>& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (f.Value.empty()) continue;
    if (!out.empty()) out += '\n';
    out += f.Label + ": " + f.Value;
  }
  return out;
}

// The worker starts inside this initializer list and uses the other members at once. worker_ is
// declared last in the class so that the queue, the logger and the flag exist before it runs.
Sender::Sender(std::shared_ptr<desktop::Notifier> notifier, base::Logger log)
    : notifier_(std::move(notifier)),
      log_(std::move(log)),
      worker_(base::Context::Background(), [this](const base::Context& ctx) { Work(ctx); }) {}

Sender::~Sender() {
  // Closing the queue and stopping the worker come before any member is destroyed, since Work uses
  // them all.
  queue_.Close();
  worker_.Stop();
}

base::Status Sender::Send(std::string_view title, const std::vector<Field>& fields) {
  return notifier_->Show(title, Body(fields));
}

void Sender::Post(Notification n, std::string failMsg, std::string okMsg) {
  // The new notification is queued even when the queue is full; the warning concerns the oldest
  // one, which made room for it.
  if (queue_.Push({std::move(n), std::move(failMsg), std::move(okMsg)}).dropped_oldest) {
    log_.Warn("notify: too many notifications waiting, the oldest was dropped");
  }
}

void Sender::Work(const base::Context& ctx) {
  // Ends when Pop yields no job. noServerLogged_ is touched only in this loop, on the worker, and
  // so needs no lock.
  while (auto job = queue_.Pop(ctx)) {
    auto st = Send(job->n.Title, job->n.Fields);
    if (st) {
      noServerLogged_ = false;
      if (!job->okMsg.empty()) log_.Debug(job->okMsg, {{"title", job->n.Title}});
      continue;
    }
    if (base::Is(st.error(), desktop::ErrNoNotificationServer)) {
      // Three posts in a row without a server give one warning. Other errors are logged each time
      // and leave the flag as it is; only a success resets it.
      if (noServerLogged_) continue;
      noServerLogged_ = true;
    }
    log_.Warn(job->failMsg, {{"err", st.error()}});
  }
}

Notification IncomingCall(const i18n::TextFunc& t, const vorsa::port::IncomingInvite& invite,
                          std::string_view contactName) {
  const auto& ctx = invite.Context;
  // FirstSet works on strings by address, and name may refer to this copy, so it has to live until
  // the fields are built.
  const std::string contactNameText(contactName);
  const std::string& name = FirstSet({&contactNameText, &ctx.Name, &invite.FromDisplay});
  const std::string& contact = FirstSet({&ctx.Phone, &invite.From});
  Notification n;
  n.Title = ctx.QueueName.empty() ? t("notify.incomingTitle", {})
                                  : t("notify.incomingTitleQueue", {{"queue", ctx.QueueName}});
  n.Fields = CallFields(t, ctx.ProtocolID, name, contact, ctx.QueueName);
  return n;
}

bool IsMissedInbound(const history::CallLogEntry& entry) {
  return entry.Direction() == call::Direction::Inbound && entry.Result() == history::Result::Missed;
}

Notification MissedCall(const i18n::TextFunc& t, const history::CallLogEntry& entry, std::string_view contactName) {
  const std::string contactNameText(contactName);
  const std::string& name = FirstSet({&contactNameText, &entry.PeerDisplay(), &entry.Peer()});
  Notification n;
  n.Title = t("notify.missedTitle", {});
  n.Fields = CallFields(t, entry.ProtocolID(), name, entry.Peer(), entry.QueueName());
  return n;
}

Notification RegistrationFailure(const i18n::TextFunc& t, const vorsa::port::RegStateChange& change,
                                 std::string_view accountText) {
  // The two a person can act on are said in words: a server that does not
  // answer, and a refused user name or password.
  std::string reason = change.Reason;
  const std::string code = std::to_string(change.Code);
  // The order decides: no response wins over any code, and 401, 403 and 407 replace even a reason
  // the server gave. A 503 with a reason keeps it, and without one becomes the code text. With
  // neither reason nor code the field stays empty and Body leaves it out.
  if (change.NoResponse) {
    reason = t("notify.registrationNoResponse", {});
  } else if (change.Code == 401 || change.Code == 403 || change.Code == 407) {
    reason = t("notify.registrationCredentials", {{"code", code}});
  } else if (reason.empty() && change.Code > 0) {
    reason = t("notify.registrationCode", {{"code", code}});
  }
  Notification n;
  n.Title = t("notify.registrationTitle", {});
  n.Fields = {
      {t("notify.field.account", {}), std::string(accountText)},
      {t("notify.field.state", {}), t("notify.registrationFailed", {})},
      {t("notify.field.reason", {}), std::move(reason)},
  };
  return n;
}

// Checks and records under one lock, so two threads reporting the same account at once cannot both
// pass. A refused call does not move the stored time: with a window of five minutes, a failure at
// 0:00 passes, one at 4:00 is refused and one at 5:00 passes.
bool RegFailThrottle::Allow(std::string_view account, Time now) {
  std::lock_guard lock(mu_);
  auto it = last_.find(account);
  if (it != last_.end() && now - it->second < window_) return false;
  last_.insert_or_assign(std::string(account), now);
  return true;
}

}  // namespace tovu::notify
