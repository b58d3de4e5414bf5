// Call dialogs: the table of live dialogs under the handles call control
// carries, the outgoing INVITE, the inbound INVITE/BYE/PRACK/ACK handlers
// and the readers of the headers a calling platform adds to an INVITE.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/scheduler.hpp"
#include "infrastructure/vorsa/sip/sip.hpp"
#include "platform/sip/dialog/dialog.hpp"

namespace tovu::vorsa::sip {

namespace pdlg = platform::sip::dialog;

// A second final response to an incoming INVITE was asked for.
inline const base::Sentinel ErrFinalSent{"the dialog already sent its final response"};

inline constexpr std::string_view kAllowMethods =
    "INVITE, ACK, BYE, CANCEL, OPTIONS, UPDATE, PRACK, INFO, MESSAGE, NOTIFY, REFER";
inline constexpr int kMinSessionInterval = 90;
inline constexpr int kDefaultSessionInterval = 1800;
// Incoming calls ringing at once; further INVITEs are refused 486 at once.
inline constexpr int kDefaultMaxRinging = 16;
// X-Call-Metadata: larger or deeper documents are ignored.
inline constexpr std::size_t kMaxMetadataBytes = 8192;
inline constexpr int kMaxMetadataDepth = 4;

// The client and server dialog caches over one stack client.
struct DialogCaches {
  DialogCaches(std::shared_ptr<psip::Client> c, const pdlg::CacheOptions& options)
      : client(std::move(c)), clients(*client, options), servers(*client, options) {}
  std::shared_ptr<psip::Client> client;
  pdlg::ClientCache clients;
  pdlg::ServerCache servers;
};

// One call dialog. Exactly one of `client` (a call placed here) and
// `server` (a call received) is set.
struct DialogEntry {
  port::DialogHandle handle;
  std::string account_id;    // empty for an incoming call no account claims
  std::string transport;     // "udp", "tcp", "tls" in any case; empty: UDP
  std::string contact_user;  // user part of every Contact this dialog sends
  base::CancelFunc cancel;   // ends the dial context (outgoing)
  std::atomic<std::uint32_t> prack_seq{0};

  mutable std::mutex mu;  // guards what follows up to resp_mu
  std::shared_ptr<pdlg::ClientSession> client;
  std::shared_ptr<pdlg::ServerSession> server;
  std::string local_sdp;      // what this side last offered (call control's)
  std::string last_sent_sdp;  // the last description sent in the dialog, as sent
  // An offerless re-INVITE answered with an offer: its ACK's CSeq (0: none).
  std::uint32_t offer_in_2xx_cseq = 0;
  int session_interval = 0;
  bool peer_allows_update = false;
  base::CancelFunc stop_refresh;          // the refresh task, when this side refreshes
  std::shared_ptr<base::Timer> watchdog;  // when the peer refreshes
  bool answered = false;  // outgoing: the 2xx is acknowledged
  bool hangup = false;    // outgoing: Cancel or Bye asked to end it
  bool quiet = false;     // outgoing: Bye ended it; nothing more is reported

  // Held while an answer to the peer (the call's 2xx, an answer to a
  // re-offer) is made from the stored descriptions, sent, stored and
  // reported: the peer's next request may be read on another thread as soon
  // as the answer leaves, and must see it stored.
  std::mutex answer_mu;

  // Held across the answer's report and a peer BYE's, so that a BYE right
  // after the ACK is reported after the answer.
  std::mutex report_mu;

  // Incoming: responses are written one at a time; one final only.
  std::mutex resp_mu;
  bool final_sent = false;

  std::shared_ptr<pdlg::ClientSession> Client() const {
    std::lock_guard lock(mu);
    return client;
  }
  std::shared_ptr<pdlg::ServerSession> Server() const {
    std::lock_guard lock(mu);
    return server;
  }
  // Where its stack dialog lives; a network change moves it.
  std::shared_ptr<DialogCaches> Caches() const {
    std::lock_guard lock(caches_mu_);
    return caches_;
  }
  void SetCaches(std::shared_ptr<DialogCaches> c) {
    std::lock_guard lock(caches_mu_);
    caches_ = std::move(c);
  }
  // The ringing wait's signals: the final response went out; the stack
  // ended the dialog (the caller's CANCEL, or no final response in time).
  void MarkFinal();
  void MarkEnded();
  enum class Wake { Final, Ended, Stopped, TimedOut };
  Wake WaitRinging(const Context& root, std::chrono::steady_clock::time_point until);
  // Ends the refresh task or the watchdog, whichever runs.
  void StopSessionTimer();
  void StopSessionTimerLocked();

 private:
  mutable std::mutex caches_mu_;  // taken last: under the table's lock too
  std::shared_ptr<DialogCaches> caches_;
  std::mutex sig_mu_;
  std::condition_variable sig_cv_;
  bool final_ = false;
  bool ended_ = false;
};

inline port::DialogStateChange Change(port::DialogHandle h, port::DialogEventKind kind, int code,
                                     std::string reason = {}, std::optional<port::SdpBody> sdp = std::nullopt) {
  port::DialogStateChange c;
  c.Dialog = std::move(h);
  c.Kind = kind;
  c.Code = code;
  c.Reason = std::move(reason);
  c.SDP = std::move(sdp);
  return c;
}

// What a session timer needs to start; the refresh itself is another part's.
struct SessionTimerStart {
  port::DialogHandle handle;
  int interval = 0;
  std::string refresher;  // "uac" or "uas"
  bool sent_invite = false;
};

class DialogTable {
 public:
  // "out-N" / "in-N" from one counter for the whole process, so that no
  // handle is ever given twice, even across network changes.
  static port::DialogHandle NewHandle(std::string_view direction);

  void Put(const std::shared_ptr<DialogEntry>& e, const std::string& dialog_id);
  std::shared_ptr<DialogEntry> Get(const port::DialogHandle& h) const;
  // Removes the entry and its identifiers; the stack's dialogs are left
  // open. Returns the entry removed, if any.
  std::shared_ptr<DialogEntry> Drop(const port::DialogHandle& h);
  std::optional<port::DialogHandle> HandleByDlgID(const std::string& id) const;
  std::size_t Size() const;

  // Installs new caches and carries every live dialog over to them (see
  // CarryOver); the earlier ones are kept while any entry's dialog still
  // lives in them, so calls survive a change of client.
  void SetCaches(std::shared_ptr<DialogCaches> udp, std::shared_ptr<DialogCaches> stream);
  // Moves the entry's dialog to the current caches of its transport, so
  // that it sends through the current client. A call placed here that is
  // not answered yet stays with the client its INVITE left by (true once
  // it is where it belongs).
  bool CarryOver(DialogEntry& e);
  std::shared_ptr<DialogCaches> CachesFor(std::string_view transport) const;
  // Every cache set to ask about an inbound request: its transport's
  // first, then the other transport's, then those of earlier clients.
  std::vector<std::shared_ptr<DialogCaches>> MatchOrder(std::string_view transport) const;

  // The ringing cap: TryRing takes a place, EndRing gives it back.
  bool TryRing();
  void EndRing();
  int Ringing() const { return ringing_.load(); }
  void SetMaxRinging(int n) { max_ringing_.store(n); }

  // Hooks of the parts that build on the table.
  void SetSessionTimerHook(std::function<void(const SessionTimerStart&)> fn);
  void SetReInviteHandler(InboundHandler fn);
  std::function<void(const SessionTimerStart&)> SessionTimerHook() const;
  InboundHandler ReInviteHandler() const;
  int DefaultSessionInterval() const { return default_interval_.load(); }
  void SetDefaultSessionInterval(int s) { default_interval_.store(s < kMinSessionInterval ? kMinSessionInterval : s); }
  // How long one second of a session timer lasts: tests shorten it to see
  // refreshes and expiries without waiting minutes.
  std::chrono::milliseconds SessionSecond() const { return std::chrono::milliseconds(session_second_ms_.load()); }
  void SetSessionSecond(std::chrono::milliseconds d) { session_second_ms_.store(d.count() > 0 ? d.count() : 1000); }
  // Ends every dialog's refresh task and watchdog (the adapter stops).
  void StopSessionTimers();

 private:
  // The retired caches no entry uses any more, taken out of the table
  // (closed by the caller once the lock is released).
  std::vector<std::shared_ptr<DialogCaches>> PruneRetiredLocked();
  bool MoveLeg(DialogEntry& e);

  mutable std::mutex mu_;
  std::map<port::DialogHandle, std::shared_ptr<DialogEntry>, std::less<>> entries_;
  std::map<std::string, port::DialogHandle, std::less<>> by_dlg_id_;
  std::shared_ptr<DialogCaches> udp_;
  std::shared_ptr<DialogCaches> stream_;
  std::vector<std::shared_ptr<DialogCaches>> retired_;
  std::function<void(const SessionTimerStart&)> session_hook_;
  InboundHandler reinvite_;

  std::atomic<int> ringing_{0};
  std::atomic<int> max_ringing_{kDefaultMaxRinging};
  std::atomic<int> default_interval_{kDefaultSessionInterval};
  std::atomic<std::int64_t> session_second_ms_{1000};

};

// Everything an INVITE is built from; a 422 retry builds from it again.
struct InviteInputs {
  psip::Uri target;
  psip::Uri aor;
  std::string sdp;
  std::string replaces;
  std::string transport;
  std::vector<port::HeaderPair> extra;
};

// The INVITE in its header order (the stack adds Via, Call-ID, CSeq and
// Max-Forwards): From with a new tag, To, Contact, Content-Type, Allow,
// Supported, Session-Expires, Min-SE, Replaces, the extra headers.
psip::Request BuildInvite(const InviteInputs& in, std::string_view contact_host, int contact_port,
                          int session_interval, int min_se);
// The PRACK of a reliable provisional response, as a plain request.
psip::Request BuildPrack(const psip::Request& invite, const psip::Response& resp, std::uint32_t cseq);
// "<RSeq> <CSeq number> INVITE".
std::string RAckValue(const psip::Response& resp);
// True when the stack will answer this challenge by re-sending the INVITE.
bool ResendsWithCredentials(const psip::Response& resp, const psip::Request& invite, std::string_view password);
// The peer's Min-SE of a 422 carried by the error; 0 when there is none.
int SessionIntervalTooSmall(const base::Error& err);
// Kind, code and reason of an outgoing call that was not answered.
port::DialogStateChange DialFailure(const base::Error& err, bool provisional_seen);
// Sends one request and traces it as it left ("<label> >>>"), then its final
// response ("<label> <<<") or, when none came, the error ("<label> <<<
// error"). `send` sends it and fills in the request as it left.
base::Result<psip::Response> DoTraced(const Adapter& a, std::string_view label,
                                      const std::function<base::Result<psip::Response>(psip::Request& sent)>& send);
// Sends a re-INVITE in the entry's dialog (content type empty: SDP), backing
// off twice after 491 glare; success on a 2xx, which it acknowledges. Each
// attempt and the ACK are traced; an ACK that cannot be written fails it.
base::Status InDialogReInvite(Adapter& a, const Context& ctx, DialogEntry& e, std::string_view content_type,
                              std::string_view body, const std::vector<std::pair<std::string, std::string>>& extra);
// The Allow header lists UPDATE.
bool AllowsUpdate(const psip::Message& m);

// ---------------------------------------------------------------------
// Peer offers and session timers (session.cpp)

// Serves the peer's UPDATE and re-INVITE and starts session timers.
void InitSessionHandlers(Adapter& a);
// A bodiless UPDATE in the entry's dialog; success on a 200.
base::Status SendUpdate(Adapter& a, const Context& ctx, DialogEntry& e,
                        const std::vector<std::pair<std::string, std::string>>& extra);
// Reports the SDP answer an ACK carries, when it acknowledges an offerless
// re-INVITE this side answered with an offer.
void TakeAnswerInAck(Adapter& a, const psip::Request& ack);
// The description to send after `last` (RFC 3264 §8): `last` itself when
// `next` differs from it at most in the origin's version, else `next` under
// the origin of `last` with its version raised by one.
std::string NextDescription(std::string_view last, std::string_view next);
// The direction of an answer, from what the offer says and what this side
// wants ("sendrecv", "sendonly", "recvonly", "inactive").
std::string AnswerDirection(std::string_view offered, std::string_view wanted);

struct Intercom {
  bool requested = false;
  int after_ms = 0;
};
Intercom ParseIntercom(const psip::Request& req);
// The call-context headers; a metadata document that is not a small JSON
// object of strings is ignored with one warning.
port::CallContext ParseCallContext(const psip::Request& req, const base::Logger& log);
// Whether the INVITE requires reliable provisional responses.
bool Requires100rel(const psip::Request& req);

// The adapter's call operations; a friend of Adapter.
class CallOps {
 public:
  static base::Result<port::DialogHandle> Invite(Adapter& a, const Context& ctx, const port::InviteRequest& req);
  static base::Status Cancel(Adapter& a, const port::DialogHandle& h);
  static base::Status Bye(Adapter& a, const Context& ctx, const port::DialogHandle& h);
  static base::Status Respond(Adapter& a, const port::DialogHandle& h, int code, std::string_view reason,
                              const std::optional<port::SdpBody>& sdp);

  static void OnInvite(Adapter& a, const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx);
  static void OnBye(Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx);
  static void OnAck(Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx);
  static void OnPrack(Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx);

  // The handle of the dialog an inbound request belongs to, or "".
  static port::DialogHandle MatchHandle(Adapter& a, const psip::Request& req);
  // Whether any stack dialog (in the table or not) owns the request.
  static bool KnowsDialog(Adapter& a, const psip::Request& req);
  // The Contact header value of an in-dialog message of the entry.
  static std::string DialogContact(const Adapter& a, const DialogEntry& e);
  static std::string AccountUser(const Adapter& a, std::string_view account_id, std::string_view fallback);
  static DialogTable& Table(const Adapter& a) { return *a.calls_; }
  static void Report(const Adapter& a, port::DialogStateChange change);
  // Ends the calls' session timers (the root context has ended).
  static void StopCalls(Adapter& a);

 private:
  static void WaitAnswer(Adapter& a, Context dial, base::CancelFunc end_dial, std::shared_ptr<DialogEntry> e,
                         InviteInputs in, port::AccountSnapshot account);
  static void SendPrack(Adapter& a, DialogEntry& e, const pdlg::ClientSession& leg, const psip::Response& resp);
  static void RingAndWait(Adapter& a, const std::shared_ptr<DialogEntry>& e);
  // The one writer of responses to an incoming INVITE: one at a time, and
  // ErrFinalSent after a final one.
  static base::Status RespondLocked(Adapter& a, DialogEntry& e, int code, std::string_view reason, std::string body,
                                    const std::vector<port::HeaderPair>& headers);
  static void FinishPeerBye(Adapter& a, const port::DialogHandle& h);
  // Ends an answered outgoing call, or any incoming one, with BYE.
  static base::Status HangUp(Adapter& a, const Context& ctx, DialogEntry& e);
};

}  // namespace tovu::vorsa::sip
