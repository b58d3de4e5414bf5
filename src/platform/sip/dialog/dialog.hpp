// The SIP stack's dialog layer (RFC 3261 §12-§15): the INVITE dialogs of
// calls in both directions, over the user agent's clients and server.
//
// A client cache sends INVITEs and keeps the dialogs they create; a server
// cache turns received INVITEs into dialogs. Either finds the dialog of an
// in-dialog request, and either can adopt a live dialog of another cache of
// its kind when the address requests leave from changes. A session is one dialog: it keeps the route set, the
// remote target, both tags and the CSeq numbering, and fills them into every
// request sent inside it.
//
// Threads: every call may come from any thread. Blocking calls take a
// base::Context and return its error when it ends first. State callbacks run
// on whichever thread made the change, outside the session's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "platform/sip/sip.hpp"
#include "platform/sip/ua/ua.hpp"

namespace tovu::platform::sip::dialog {

// No dialog matches the request (the caller then answers 481 or tries
// another cache).
inline const base::Sentinel ErrNoDialog{"sip dialog does not exist"};
// The dialog cannot do that now: it has ended or been closed, it is not yet
// confirmed, or the call does not fit its side.
inline const base::Sentinel ErrDialogState{"sip dialog state"};
// An INVITE that cannot start a dialog (no Contact, no CSeq, a To tag, ...).
inline const base::Sentinel ErrBadInvite{"sip invite cannot start a dialog"};

enum class State : int {
  Early = 0,      // INVITE sent or received, no final 2xx yet
  Confirmed = 1,  // a 2xx was sent or received
  Ended = 2,      // rejected, cancelled, ended by BYE, or closed
};
// "early", "confirmed", "ended"; outside the table "state(%d)".
std::string StateName(State s);

// Sends a request outside any transaction (the ACK of a 2xx) by the way the
// client would send it. The request is complete (Via with branch, ...).
using SendFunc = std::function<base::Status(const base::Context& ctx, Request req)>;

struct CacheOptions {
  // The Contact written where the caller set none: on the INVITE, on 1xx
  // and 2xx responses of a server dialog, and on target-refresh requests
  // (re-INVITE, UPDATE, NOTIFY, REFER, SUBSCRIBE); ACK and BYE need none.
  NameAddr contact;
  // How ACKs of 2xx responses leave (see SendFunc); empty: the cache's
  // client sends them (Client::Send: its socket, or its connection to the
  // peer). One given should leave the same way.
  SendFunc send;
  base::Logger log;
  // RFC 3261 T1: a cancelled INVITE, and a 2xx that may be retransmitted or
  // come from another fork, are followed for 64*T1.
  std::chrono::milliseconds t1{500};
};

namespace detail {
struct Link;
struct Core;
}  // namespace detail

// What both sides of a dialog offer.
class Session {
 public:
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // "<Call-ID>;local-tag=<tag>;remote-tag=<tag>"; without the remote part
  // while the peer's tag is unknown (an INVITE sent and not yet answered with
  // a tag), so the identifier of a client dialog changes once the To tag is
  // known.
  std::string ID() const;
  State GetState() const;
  // Calls fn on every later change of state; when the dialog has already
  // ended, calls it at once with State::Ended.
  void OnState(std::function<void(State)> fn);

  // The INVITE: as last sent (client; after a digest re-send the authorised
  // one) or as received (server).
  Request InviteRequest() const;
  // The last response to it: received (client) or sent (server).
  std::optional<Response> InviteResponse() const;

  // Sends an in-dialog request and waits for its final response (any code;
  // errors are transport failures, time-outs and the context's end). The
  // dialog fills in the Request-URI (remote target), From, To, Call-ID, the
  // CSeq after its last one, the route set and the transport; a
  // target-refresh request without Contact gets the default one. The 2xx of
  // a re-INVITE must be acknowledged with WriteRequest of an ACK. `sent`,
  // when given, gets the request as it left (for a trace), once it did.
  base::Result<Response> Do(const base::Context& ctx, Request req, Request* sent = nullptr);
  // Sends without waiting. An ACK acknowledges the dialog's last INVITE (its
  // CSeq is taken) and is re-sent when that 2xx is retransmitted; any other
  // request is renumbered like Do and its transaction runs on its own.
  // `sent` as for Do.
  base::Status WriteRequest(Request req, Request* sent = nullptr);
  // Ends a confirmed dialog with BYE and waits for the answer; the dialog
  // has ended whatever the outcome. A non-2xx answer is an error carrying
  // it (FinalResponseOf).
  base::Status Bye(const base::Context& ctx);
  // Forgets the dialog: it ends and no longer matches requests. Sends
  // nothing. Idempotent.
  void Close();

 protected:
  explicit Session(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;

 private:
  friend class ClientCache;
  friend class ServerCache;
};

struct AnswerOptions {
  // Called once per response, in arrival order, before the session acts on
  // it; it may send requests (a PRACK) meanwhile.
  std::function<void(const Response&)> on_response;
  // For one digest re-send on 401/407; an empty password re-sends nothing.
  std::string username;
  std::string password;
};

// The dialog of an INVITE this side sent.
class ClientSession final : public Session {
 public:
  // Waits for the final response. A 401/407 is answered once with digest
  // credentials when a password is given and the INVITE carries none yet
  // for that challenge. Success on a 2xx (the dialog is confirmed; Ack it).
  // A non-2xx final response gives an error carrying it (FinalResponseOf).
  // When ctx ends first the INVITE is cancelled (once a provisional response
  // has come, RFC 3261 §9.1) and ctx's error returned at once; a 2xx that
  // still comes is acknowledged and ended with BYE. Call it once.
  base::Status WaitAnswer(const base::Context& ctx, const AnswerOptions& options = {});
  // Acknowledges the 2xx: to the remote target, along the route set, with
  // the INVITE's CSeq number. Re-sent while the 2xx is retransmitted.
  base::Status Ack(const base::Context& ctx);
  // Answers the peer's BYE 200 and ends the dialog. ErrNoDialog when the BYE
  // is not of this dialog.
  base::Status ReadBye(const Request& req, const std::shared_ptr<ServerTransaction>& tx);

  explicit ClientSession(std::shared_ptr<detail::Core> core) : Session(std::move(core)) {}
};

// The dialog of an INVITE this side received.
class ServerSession final : public Session {
 public:
  // Responds to the INVITE. The dialog's To tag is added, Record-Route is
  // copied from the INVITE into 1xx and 2xx, and the default Contact goes
  // into 1xx/2xx that carry none. A 2xx is retransmitted until its ACK comes
  // (64*T1 at most; without an ACK the dialog is ended with BYE); a final
  // non-2xx ends the dialog.
  base::Status WriteResponse(Response resp);
  // True once the ACK of the 2xx has been read.
  bool Acked() const;

  explicit ServerSession(std::shared_ptr<detail::Core> core) : Session(std::move(core)) {}
};

class Router;

// What a cache holds now: dialogs kept, and INVITE transactions still
// followed after their callers moved on.
struct CacheCounts {
  std::size_t dialogs = 0;
  std::size_t follows = 0;
};

// The dialogs created by INVITEs sent through one client. The cache keeps
// each dialog until it ends or the cache closes, whether or not its session
// is still held.
class ClientCache {
 public:
  ClientCache(Client client, CacheOptions options);
  // Closes every dialog and stops what still follows their INVITEs.
  ~ClientCache();
  ClientCache(const ClientCache&) = delete;
  ClientCache& operator=(const ClientCache&) = delete;

  // Sends the INVITE (completed by the client, the default Contact added
  // when it has none; its destination and Route are honoured) and returns
  // its dialog. Errors: ErrBadInvite, the context's, the client's.
  base::Result<std::shared_ptr<ClientSession>> WriteInvite(const base::Context& ctx, Request invite);
  // The dialog a request from the peer belongs to (Call-ID, the To tag as
  // ours, the From tag as the peer's), or ErrNoDialog. Notes the request's
  // CSeq and, for INVITE and UPDATE, its Contact as the new remote target.
  base::Result<std::shared_ptr<ClientSession>> MatchRequestDialog(const Request& req);
  // Takes over a confirmed dialog of another client cache, as when the
  // address its client sends from is gone: its later requests leave through
  // this cache's client, target refreshes carry this cache's default
  // Contact, and the peer's requests find it here. What the old client
  // still follows (retransmitted 2xx) stays there. ErrDialogState when the
  // dialog has ended, was closed, or is not answered yet (its INVITE
  // transaction belongs to the client that sent it); a dialog already here
  // is left as it is.
  base::Status Adopt(const ClientSession& session);
  void Close();
  CacheCounts Counts() const;
  // Until no INVITE is still followed (each one given up has its final
  // response acknowledged, or its 64*T1 are over) or ctx ends; true when
  // none is.
  bool WaitFollowed(const base::Context& ctx) const;

 private:
  friend class Router;
  std::shared_ptr<detail::Link> link_;
};

// The dialogs created by INVITEs received; requests inside them are sent
// through `client`. The cache keeps each dialog until it ends or the cache
// closes: the INVITE handler need not hold the session for the ACK and BYE
// to find it.
class ServerCache {
 public:
  ServerCache(Client client, CacheOptions options);
  ~ServerCache();
  ServerCache(const ServerCache&) = delete;
  ServerCache& operator=(const ServerCache&) = delete;

  // A new dialog for an INVITE without To tag; adds the local tag. Fails
  // with ErrBadInvite for an INVITE lacking Contact, CSeq, Call-ID or a
  // readable From (the caller answers 400). Its state turns Ended when the
  // caller's CANCEL comes or the transaction ends without a final response.
  base::Result<std::shared_ptr<ServerSession>> ReadInvite(const Request& req,
                                                           const std::shared_ptr<ServerTransaction>& tx);
  base::Result<std::shared_ptr<ServerSession>> MatchRequestDialog(const Request& req);
  // Consumes the ACK of a 2xx of one of its dialogs; ErrNoDialog otherwise.
  base::Status ReadAck(const Request& req, const std::shared_ptr<ServerTransaction>& tx);
  // Answers a BYE of one of its dialogs 200 and ends it; ErrNoDialog (and no
  // answer) otherwise.
  base::Status ReadBye(const Request& req, const std::shared_ptr<ServerTransaction>& tx);
  // Takes over a dialog of another server cache, early or confirmed (see
  // ClientCache::Adopt): its responses still go through the INVITE's server
  // transaction, its requests through this cache's client; 1xx and 2xx
  // written from now on carry this cache's default Contact.
  base::Status Adopt(const ServerSession& session);
  void Close();
  CacheCounts Counts() const;

 private:
  friend class Router;
  std::shared_ptr<detail::Link> link_;
};

// One place that finds the dialog of an in-dialog request among several
// caches (client and server, one per transport). Add the caches once; a
// cache closed later simply matches nothing. Copies share the same caches.
class Router {
 public:
  Router();
  void Add(const ClientCache& cache);
  void Add(const ServerCache& cache);

  // The dialog the request belongs to, in whichever cache holds it; the
  // request's CSeq (and for INVITE and UPDATE its Contact) is noted as by
  // MatchRequestDialog. ErrNoDialog when none does.
  base::Result<std::shared_ptr<Session>> Match(const Request& req) const;
  // An ACK is consumed by the server dialog whose 2xx it acknowledges; a
  // BYE is answered 200 and ends its dialog. ErrNoDialog (and, for a BYE, a
  // 481 answer) when no cache knows it.
  base::Status Route(const Request& req, const std::shared_ptr<ServerTransaction>& tx) const;
  // Sets Route as the server's handler of ACK and BYE.
  void Install(Server& server) const;

 private:
  struct Caches;
  std::shared_ptr<Caches> caches_;
};

}  // namespace tovu::platform::sip::dialog
