// Within the adapter: the MESSAGE and NOTIFY parts and their handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/scheduler.hpp"
#include "infrastructure/vorsa/sip/lines.hpp"
#include "infrastructure/vorsa/sip/sip.hpp"

namespace tovu::vorsa::sip {

// A request's transport name as the stack wants it ("UDP", "TCP", "TLS").
std::string UpperTransport(std::string_view transport);

// Serves inbound MESSAGE and NOTIFY requests on the adapter.
void InitEventHandlers(Adapter& a);

// The URI of a message's peer: a sip:/sips: URI as given, else a user part
// on the host and port of the account's address of record.
base::Result<psip::Uri> ResolveMessageTarget(std::string_view peer, const port::AccountSnapshot& account);
base::Result<psip::Request> BuildMessage(std::string_view host, int port, std::string_view body,
                                         std::string_view call_id, const port::AccountSnapshot& account,
                                         const psip::Uri& peer, std::string_view from_tag);
// Checks, answers and delivers one inbound MESSAGE.
void OnMessage(Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx);
// Answers one inbound NOTIFY and hands what it reports to the sinks.
void OnNotify(Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx);

// Serves inbound INFO and REFER requests of call dialogs on the adapter.
void InitInDialogHandlers(Adapter& a);
// The progress of a transfer this side asked for (a NOTIFY of "refer").
void OnReferNotify(Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx);

// A SUBSCRIBE in the dialog `dlg` (From tag, To tag when known, CSeq).
base::Result<psip::Request> BuildSubscribe(const SubscriptionSpec& spec, const port::AccountSnapshot& account,
                                           std::string_view host, int port,
                                           const SubscriptionDialog& dlg, int expires);
// Builds a loop, hands it to `adopt` (to store it) and starts its task.
std::shared_ptr<SubscriptionLoop> StartSubscription(Adapter& a, const port::AccountSnapshot& account,
                                                    SubscriptionSpec spec, std::string watch,
                                                    std::function<void(bool accepted, int code)> on_result,
                                                    const std::function<void(std::shared_ptr<SubscriptionLoop>)>& adopt);
// One round of a subscription or publication loop may take this long.
inline constexpr std::chrono::seconds kLoopAttemptTimeout{15};
// Ending a loop waits this long for its task, and as long for a last request.
inline constexpr std::chrono::seconds kLoopEndWait{2};

// Closes a loop's done signal however its task ends.
struct CloseOnExit {
  base::DoneSignal& done;
  ~CloseOnExit() { done.Close(); }
};

// Waits for a loop's next round: a kick, the end of `wait` (none: no
// timer) or the end of the loop's context.
template <class Loop>
void AwaitRound(base::Scheduler& sched, const std::shared_ptr<Loop>& l, std::optional<std::chrono::nanoseconds> wait) {
  std::shared_ptr<base::Timer> timer;
  if (wait) timer = sched.AfterFunc(*wait, [l] { l->kick.Signal(); });
  l->kick.Wait(l->ctx);
  if (timer) timer->Stop();
}

// Timers of the adapter's loops: the injected scheduler, else the shared one.
base::Scheduler& LoopScheduler(const Adapter& a);

// Nesting of JSON arrays and objects, strings skipped; stops counting past
// the limit so that a hostile body costs one pass.
int JsonDepth(std::string_view s, int limit);

// The reason phrase of a 481 to a request outside any dialog we know.
inline constexpr std::string_view kNoDialog = "Call/Transaction Does Not Exist";
// Answers a server transaction with a bodiless response.
void AnswerRequest(const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx, int code,
                   std::string_view reason);
// Uniform in [0, 1): the jitter of a loop's back-off wait.
double BackoffJitter(const Adapter& a);

// The URI a watch of `target` subscribes to: a sip:/sips: URI as given,
// else the target as a user part on the host (and port) of the AOR.
std::string WatchURI(std::string_view aor, std::string_view target);
// An account's watches and publication; the adapter keeps one per account.
std::shared_ptr<PresenceState> NewPresenceState(Adapter& a, std::string_view account);

// A PUBLISH of the account's presence: with the document of `pub` when
// given, with SIP-If-Match when `etag` is not empty.
base::Result<psip::Request> BuildPublish(std::string_view call_id, std::string_view from_tag, std::uint32_t cseq,
                                         std::string_view etag,
                                         const std::optional<domain::presence::Publication>& pub, int expires,
                                         const port::AccountSnapshot& account);
// Starts publishing `pub` for the account.
std::shared_ptr<PubLoop> StartPublish(Adapter& a, const port::AccountSnapshot& account,
                                      const domain::presence::Publication& pub);
// A new wish for a running loop; none withdraws the publication.
void SetPublication(PubLoop& l, const std::optional<domain::presence::Publication>& pub);
// Ends the loop (waiting at most 2 s for its task) and, when `withdraw`
// and something is published, withdraws it within 2 s more.
void StopPublish(Adapter* a, const std::shared_ptr<PubLoop>& l, bool withdraw);

// Stops the loop and, once its task has ended (waiting at most 2 s), ends
// an established subscription with Expires 0 and drops its route.
void EndSubscription(Adapter& a, const std::shared_ptr<SubscriptionLoop>& l);

}  // namespace tovu::vorsa::sip
