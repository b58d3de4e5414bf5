// The SIP adapter: the system's SIP user agent. It implements the SIP ports
// (SipTransport, SipRefer, SipPresence) on the project's own SIP stack and
// reports what happens on the wire through SipEventSink and PresenceSink.
//
// This file holds the adapter core: configuration, construction, the UDP
// listener, the stack clients, Contact addresses with their line token, the
// NAT binding learned from responses, inbound attribution and screening,
// server location, TLS configuration, network changes and the SIP trace.
// Registration lines, call dialogs, in-dialog requests, subscriptions,
// presence and MESSAGE plug into the extension points marked below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "application/vorsa/port/port.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/scheduler.hpp"
#include "base/task.hpp"
#include "infrastructure/vorsa/sip/resolve.hpp"  // IWYU pragma: export
#include "infrastructure/vorsa/sip/trace.hpp"    // IWYU pragma: export
#include "platform/sip/ua/ua.hpp"

namespace tovu::vorsa::sip {

namespace psip = platform::sip;
using base::Context;

// ---------------------------------------------------------------------
// Errors

inline const base::Sentinel ErrTlsServerName{
    "sip adapter: TLS account on a registrar other than the adapter's TLS server name"};

// The payload of a final non-2xx response: its status and reason phrase.
struct SipFinal {
  int code = 0;
  std::string reason;
};
// "sip <code> <reason>", carrying SipFinal.
base::Error SipError(int code, std::string_view reason);

struct FailureDetail {
  int code = 0;  // 0 when no response came
  std::string reason;
};
// The code and reason of a final response found in the error (SipError or
// the stack's final-response error), else 0 and the error's text.
FailureDetail FailureDetails(const base::Error& err);

// A sink in front of `next` (which must outlive it) that hands on every text
// a peer wrote as valid UTF-8, each invalid byte replaced by U+FFFD.
std::unique_ptr<port::SipEventSink> ValidTextSink(port::SipEventSink* next);

// ---------------------------------------------------------------------
// Contact and line token

// A new line token: 16 random bytes as 32 lower-case hex digits. Only the
// Contact a line registers carries it, so only its registrar learns it; a
// PBX routing an inbound request to that Contact carries it back as
// ";line=", which admits the request from any address. Every other Contact
// we send goes without it: a peer that learned it could call us directly.
inline constexpr std::size_t kLineTokenBytes = 16;
std::string LineToken();
// sip:user@host[:port][;line=<token>][;transport=<tcp|tls>]; the scheme is
// "sip" for TLS too, a port of 0 is not written.
psip::Uri ContactURI(std::string_view user, std::string_view host, int port, std::string_view line,
                     std::string_view transport);
// Replaces the Contact's host and port when both are usable.
void SetContactHostPort(psip::Request& req, std::string_view host, int port);
// "tcp" or "tls", any case.
bool IsStream(std::string_view transport);
// The positive decimal after the last colon, else 0.
int ListenPortOf(std::string_view addr);
// A SIP URI parsed by the stack; "parse "<text>": <why>" on failure.
base::Result<psip::Uri> ParseStackURI(std::string_view text);

// The public address a registrar saw for one registration line (from the
// top Via of its responses).
class NatBinding {
 public:
  std::pair<std::string, int> Get() const;
  void Reset();
  // Takes over what another line learned.
  void Set(std::string_view host, int port);
  // Reads "received" and "rport" of the response's top Via.
  void Learn(const psip::Response* resp, const base::Logger& log, std::string_view account);

 private:
  mutable std::mutex mu_;
  std::string host_;
  std::atomic<int> port_{0};
};

// ---------------------------------------------------------------------
// TLS

struct TlsFiles {
  std::string CAFile;      // extra trust anchors (PEM), optional
  std::string ClientCert;  // client certificate (PEM), with ClientKey or not at all
  std::string ClientKey;
  // Intermediate certificates (PEM), optional: they only complete a chain a
  // server sends incompletely and are never trusted on their own.
  std::string ChainFile;
  std::string ServerName;  // the name every server certificate must carry; empty: the SIP host
};
// The client TLS configuration: system roots plus CAFile, at least TLS 1.2,
// certificates always verified.
base::Result<psip::TlsConfig> LoadTLSConfig(const TlsFiles& files);

// ---------------------------------------------------------------------
// The adapter

struct Config {
  std::string UserAgent;   // default "Tovu-Phone/dev"
  std::string ListenAddr;  // UDP listener and UDP client address; default "0.0.0.0:0"
  std::string LocalIP;     // Via host and Contact fallback; default: probed, or STUN's answer
  std::string Transport;   // adapter-wide default transport of stream dialogs
  std::optional<psip::TlsConfig> TLS;
  std::string StunServer;  // host or host:port; empty: no STUN
};

using SecretFunc = std::function<base::Result<std::string>(std::string_view ref)>;

struct Deps {
  port::SipEventSink* Sink = nullptr;  // required; outlives the adapter
  SecretFunc Secret;                   // required
  std::optional<base::Logger> Logger;  // default: the process default logger
  port::PresenceSink* Presence = nullptr;
  std::function<std::string()> DefaultAccount;
  // DNS for server location; nullptr: the system's resolver.
  std::shared_ptr<DnsLookups> Dns;
  // The clock of the refusal log's once-a-minute limit; default steady_clock.
  std::function<std::chrono::steady_clock::time_point()> Now;
  // Timers of the registration lines; nullptr: the process-wide scheduler.
  base::Scheduler* Scheduler = nullptr;
  // Uniform in [0, 1): the jitter of back-off waits; default: a seeded PRNG.
  std::function<double()> Random;
};

// ---------------------------------------------------------------------
// Registration (register.cpp)

// The wait after `failures` consecutive failed attempts: 1 s doubling per
// failure up to 300 s, times 0.8 + 0.4 * r for r in [0, 1).
std::chrono::nanoseconds NextBackoff(int failures, double r);
// When to refresh a registration granted for `granted`: at 80 %, no later
// than 30 s before it expires, never sooner than 5 s.
std::chrono::nanoseconds RefreshIn(std::chrono::nanoseconds granted);
// A REGISTER of the account's AOR with Contact host:port and the line
// token; From carries a new tag, Call-ID and CSeq are left to the caller.
base::Result<psip::Request> BuildRegister(std::string_view line, std::string_view host, int port, int expires,
                                          const port::AccountSnapshot& account);
// An OPTIONS keep-alive to the account's registrar.
base::Result<psip::Request> BuildOptions(std::string_view host, int port, const port::AccountSnapshot& account);
// The expiry a 200 to a REGISTER of `requested` seconds grants.
std::chrono::seconds GrantedExpires(const psip::Response& resp, int requested);
// Min-Expires of a 423; 0 when absent, unreadable or not positive.
int ParseMinExpires(const psip::Response& resp);

// An account as inbound attribution sees it.
struct LiveAccount {
  std::string id;
  std::string line;
  psip::Uri aor;
};

// Defined by the parts that own them (lines.hpp).
struct RegLoop;
struct SubscriptionLoop;
class PresenceState;
class DialogTable;
class CallOps;
struct SubscriptionRoute;

// Handles one inbound request of a method (after screening).
using InboundHandler = std::function<void(const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx)>;

class Adapter final : public port::SipTransport,
                      public port::SipRefer,
                      public port::SipPresence,
                      public std::enable_shared_from_this<Adapter> {
 public:
  // Builds the adapter; sends nothing and listens on nothing.
  static base::Result<std::shared_ptr<Adapter>> New(const Context& ctx, Deps deps, Config config);
  ~Adapter() override;
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // Starts the UDP listener and waits (at most 3 s) until it is bound.
  base::Status Listen();
  // Cancels everything and closes the user agent; sends nothing.
  void Stop();
  // Wakes every registration line to register at once.
  void Reconnect();
  // Moves clients, dialogs and loops to a new local address; true when moved.
  bool OnNetworkChange(std::string_view new_ip);
  std::shared_ptr<sip::Tracer> GetTracer() const { return tracer_; }
  // Removes every registration line: all stop first, then their bindings
  // are removed in parallel. Returns when all are done or ctx ends.
  void UnregisterAll(const Context& ctx);
  // Until the INVITEs of calls given up before their answer are done with
  // (each final response acknowledged, or the transaction's 64*T1 over),
  // or ctx ends; true when they are. A program that ends right after a
  // Cancel waits here, so that the callee's 487 is acknowledged.
  bool SettleCalls(const Context& ctx);
  // The register test: one REGISTER (expiry 60) of the account with
  // `password` (and, for a TLS account, `tls` when given), under its own
  // Contact; a binding it made is removed at once. No report, no line.
  base::Result<port::SipResult> ProbeRegister(const Context& ctx, std::string_view password,
                                              const std::optional<psip::TlsConfig>& tls,
                                              const port::AccountSnapshot& account);
  // The adapter's logger (its records pass through the trace).
  const base::Logger& Log() const { return log_; }
  // The UDP port the listener bound; 0 before Listen.
  int BoundPort() const { return bound_port_.load(); }
  std::string LocalIP() const;
  // Headers added to every INVITE before the request's own.
  void SetAgentHeaders(std::function<std::vector<std::pair<std::string, std::string>>()> fn);
  // Ring and dial time-outs in seconds; 0 or less: 60.
  void SetCallTimers(int ring_seconds, int dial_seconds);
  // The session interval (RFC 4028) every outgoing INVITE offers; values
  // below 90 s are raised to 90 s. 1800 s until set.
  void SetDefaultSessionExpires(int seconds);
  // Where the answer to a peer's re-offer comes from: given the dialog and
  // the offer, the media side's answer, or nullopt to answer from the
  // description this side last offered. Unset: always the latter. An error
  // wrapping port::ErrIncompatibleSdp (nothing in common with the offer)
  // refuses the offer with 488 and the call keeps its media.
  using ReofferAnswerer = std::function<base::Result<std::optional<std::string>>(const port::DialogHandle& dialog,
                                                                                 std::string_view offer)>;
  void SetReofferAnswerer(ReofferAnswerer fn);
  ReofferAnswerer reofferAnswerer() const;

  // --- SipTransport
  base::Status Ack(const Context& ctx, const port::DialogHandle& dialog) override;
  base::Status Bye(const Context& ctx, const port::DialogHandle& dialog) override;
  base::Status Cancel(const Context& ctx, const port::DialogHandle& dialog) override;
  base::Result<port::DialogHandle> Invite(const Context& ctx, const port::InviteRequest& req) override;
  base::Status ReInvite(const Context& ctx, const port::DialogHandle& dialog, const port::SdpBody& sdp) override;
  base::Status Register(const Context& ctx, const port::AccountSnapshot& account) override;
  base::Status Respond(const Context& ctx, const port::DialogHandle& dialog, int code, std::string_view reason,
                       const std::optional<port::SdpBody>& sdp) override;
  base::Status Unregister(const Context& ctx, std::string_view accountID) override;
  // --- SipRefer
  base::Result<std::string> DialogReplaces(const port::DialogHandle& dialog) override;
  base::Status NotifyReferStatus(const Context& ctx, const port::DialogHandle& dialog, int code) override;
  base::Status Refer(const Context& ctx, const port::DialogHandle& dialog, const port::ReferTarget& target) override;
  base::Status SendInfoDtmf(const Context& ctx, const port::DialogHandle& dialog, char32_t key,
                            int durationMs) override;
  base::Result<port::SipResult> SendMessage(const Context& ctx, const port::AccountSnapshot& account,
                                            std::string_view target, std::string_view body) override;
  base::Status SubscribeMWI(const Context& ctx, const port::AccountSnapshot& account) override;
  // --- SipPresence
  base::Status PublishPresence(const Context& ctx, std::string_view accountID,
                               const std::optional<domain::presence::Publication>& pub) override;
  base::Status WatchPresence(const Context& ctx, std::string_view accountID,
                             const std::vector<std::string>& targets) override;

  // ===================================================================
  // For the adapter's own parts (registration, dialogs, subscriptions,
  // presence, MESSAGE); not for other packages.

  std::shared_ptr<psip::Client> cli() const;
  std::shared_ptr<psip::Client> streamCli() const;
  std::shared_ptr<psip::Client> cliFor(std::string_view transport) const;

  // Host and port the account's Contact advertises: the learned NAT binding
  // where there is one, else LocalIP and the bound (or configured) port.
  std::pair<std::string, int> contactFor(std::string_view account_id) const;
  std::string fallbackContactHost() const;
  int fallbackContactPort() const;

  // Puts a registration line for the account in the table (replacing and
  // cancelling an earlier one, keeping the account's place in the order).
  // The registration part starts the line's task on it.
  // `adopt`, when given, runs under the adapter lock with the new line and
  // the one it replaces (none: nullptr) before the old one is cancelled.
  std::shared_ptr<RegLoop> attachLine(const port::AccountSnapshot& account,
                                      const std::function<void(RegLoop& fresh, RegLoop* old)>& adopt = {});
  // Takes the account's line out of the table and cancels it; nullptr when none.
  std::shared_ptr<RegLoop> detachLine(std::string_view account_id);
  // What detaching an account takes out of the tables; each loop is
  // already cancelled. The presence state stays in its table.
  struct Detached {
    std::shared_ptr<RegLoop> line;
    std::shared_ptr<SubscriptionLoop> mwi;
    std::shared_ptr<PresenceState> presence;
  };
  // Detaches the account: its line and its message-waiting loop are taken
  // out and cancelled, so no loop of a removed account runs on.
  Detached detachAccount(std::string_view account_id);
  // The account's presence state, made on first use; nullptr once stopped.
  std::shared_ptr<PresenceState> presenceOf(std::string_view account_id);
  std::shared_ptr<RegLoop> lineOf(std::string_view account_id) const;
  // The accounts that have a line, in the order they were first registered.
  std::vector<std::string> lineIds() const;

  std::vector<LiveAccount> liveAccounts() const;
  // The account an inbound request belongs to, or "" (see the fall-backs in
  // the implementation); warnings name each fall-back taken.
  std::string attributeInbound(const psip::Request& req, std::string_view method) const;
  // True when an out-of-dialog INVITE, MESSAGE or NOTIFY may be served: its
  // Request-URI names a live line, or it comes from an address a live
  // account's registrar or outbound proxy resolved to.
  bool admitUnsolicited(const psip::Request& req) const;
  // True when the request's source is an address of the account's
  // registrar or outbound proxy (the account must have a live line): only
  // then are identities the server asserts believed.
  bool cameThroughAccountServer(const psip::Request& req, std::string_view account_id) const;
  base::Status checkTLSServerName(const port::AccountSnapshot& account) const;

  // Server location: sets the request's destination (and a Route to the
  // outbound proxy) and returns every candidate found, the destination
  // first; empty when the stack is left to find the server itself. With an
  // account, the addresses of its registrar or proxy are remembered as the
  // sources its unsolicited requests may come from.
  std::vector<std::string> route(const Context& ctx, psip::Request& req, std::string_view proxy,
                                 std::string_view account = {});
  std::vector<std::string> routeVia(const Context& ctx, psip::Request& req, const psip::Uri& proxy,
                                    std::string_view account = {});
  static void addProxyRoute(psip::Request& req, const psip::Uri& proxy);
  // Whether route would look the server up by name (and so may block).
  static bool routeLooksUp(const psip::Request& req, std::string_view proxy);
  // route, then send and wait for the final response, moving on to the next
  // candidate after a transport failure or a 503. `req` must carry no Via.
  base::Result<psip::Response> sendRouted(const Context& ctx, psip::Request req, std::string_view proxy,
                                          std::string_view account = {});

  // One out-of-dialog request (REGISTER, SUBSCRIBE, PUBLISH, MESSAGE, the
  // register test): traced as built, routed (through the outbound proxy
  // when there is one), sent, and its final response traced; a 401 or 407
  // is answered once with digest credentials and that response traced too.
  struct OutOfDialog {
    std::string_view sent;      // trace label of the request, "REGISTER >>>"
    std::string_view response;  // of the final response, "<<< REGISTER response"
    // Of the response to the digest step; empty: only the last response is
    // traced, under `response`.
    std::string_view auth_response;
    std::string send_error;  // wraps a failed send: "register send"
    std::string auth_error;  // "<auth_error> auth: resolve secret", "<auth_error> digest"
    std::string_view proxy;
    std::string_view account;  // whose server route learns; empty: none
    std::string_view auth_user;
    std::shared_ptr<psip::Client> client;
    std::function<base::Result<std::string>()> password;  // asked on a challenge
  };
  // Optional: how the request and its digest step are sent (default: the
  // client's Do and DoWithDigest), what each traced response teaches, and
  // what changes in the request before the digest step.
  struct OutOfDialogHooks {
    std::function<base::Result<psip::Response>(const Context&, const psip::Request&)> send;
    std::function<base::Result<psip::Response>(const Context&, const psip::Request&, const psip::Response&,
                                               const std::string& password)>
        send_digest;
    std::function<void(const psip::Response&)> on_response;
    std::function<void(psip::Request&)> before_digest;
  };
  // `password` receives the one the digest step used (empty without a
  // challenge); the caller keeps or wipes it.
  base::Result<psip::Response> sendOutOfDialog(const Context& ctx, psip::Request& req, const OutOfDialog& o,
                                               std::string& password, const OutOfDialogHooks& hooks = {});

  // Logs a SIP message for the trace: a debug record "sip trace: <label>"
  // whose "wire" is a line break and the message as the stack prints it.
  // The tracing handler captures and redacts it.
  void traceMessage(std::string_view label, const psip::AnyMessage& msg) const;

  // Serves inbound requests of `method` with `handler`, behind the
  // screening of unsolicited requests. Replaces an earlier handler.
  void handle(std::string_view method, InboundHandler handler);
  // Dialog matching. Each part that holds dialogs (calls, subscriptions,
  // transfers) registers, under its own name, the methods whose in-dialog
  // requests it receives and a matcher that tells whether a request with a
  // To tag belongs to one of its dialogs. A tagged INVITE, MESSAGE or
  // NOTIFY that no matcher of its method knows is screened like an
  // unsolicited one (a forged tag opens no door), unless a part that
  // matches the method answers such strays itself (a NOTIFY for no known
  // subscription is answered 481 by its handler). A method no part has
  // registered takes any To tag as in a dialog.
  struct DialogMatcher {
    std::vector<std::string> methods;
    std::function<bool(const psip::Request&)> matches;
    bool answers_strays = false;
  };
  // Registers (or, with no methods, removes) the part's matcher.
  void setDialogMatcher(std::string_view part, DialogMatcher matcher);
  // Subscription routes: which account, package and watch a NOTIFY's
  // Call-ID belongs to. remember replaces the row of `previous`.
  void rememberSubCall(std::string_view account, std::string_view event, std::string_view watch,
                       std::string_view call_id, std::string_view previous);
  void dropSubCall(std::string_view call_id);
  // Drops every route of the account that `filter` holds for (every
  // route of the account without a filter).
  void forgetSubCalls(std::string_view account,
                      const std::function<bool(const SubscriptionRoute&)>& filter = {});
  std::optional<SubscriptionRoute> subRouteOf(std::string_view call_id) const;
  // Hands a terminating NOTIFY's restart to the account's presence state.
  void restartWatch(std::string_view account, std::string_view event, std::string_view watch, bool kick);
  const Context& rootContext() const { return root_ctx_; }
  // Runs fn on a task (a thread) of its own and returns true; once Stop has
  // begun it runs nothing and returns false. Stop joins every task, so none
  // outlives it; when the last owner lets go on a task, Stop runs there and
  // that task ends by itself. A task that uses the adapter all along holds
  // a reference to it (fn is released on the task).
  bool spawn(std::function<void()> fn);
  const Deps& deps() const { return deps_; }
  const Resolver3263& resolver() const { return resolver_; }
  const std::string& userAgentName() const { return config_.UserAgent; }
  // What the SIP stack holds and has counted (diagnostics, tests).
  psip::UserAgentStats stackStats() const { return ua_->Stats(); }

 private:
  Adapter(Deps deps, Config config, std::shared_ptr<sip::Tracer> tracer, base::Logger log, Resolver3263 resolver);
  friend class CallOps;
  // Ends the calls' session timers once the root context has ended.
  void stopCalls();
  // Refuses new tasks and joins the running ones (see spawn).
  void joinTasks();

  // The dialog table and the inbound handlers of calls, messages and
  // subscriptions: set up by New and again after a network change.
  void initCalls();
  base::Result<std::shared_ptr<psip::Client>> newStackClient(std::string_view local_ip, std::string_view listen_addr,
                                                             std::string_view transport) const;
  // Whether a screened request may be served: an untagged one only under
  // the unsolicited rule; a tagged one when a matcher of its method knows
  // its dialog, when a part answers its strays, or under that rule.
  bool admitScreened(const psip::Request& req) const;
  void refuseUnsolicited(const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx,
                         std::string_view method);
  void rememberPeers(std::string_view account, const std::vector<std::string>& candidates);
  // ListenAddr's host with the bound port (0 before Listen).
  std::string udpClientAddrLocked() const;
  std::pair<std::string, int> contactForLocked(std::string_view account_id) const;
  int fallbackContactPortLocked() const;
  std::vector<LiveAccount> liveAccountsLocked() const;
  bool fromAccountServerLocked(std::string_view source, std::string_view account_id) const;

  Config config_;
  Deps deps_;
  // What deps_.Sink points at: the given sink behind ValidTextSink.
  std::unique_ptr<port::SipEventSink> valid_sink_;
  std::shared_ptr<sip::Tracer> tracer_;
  base::Logger log_;
  std::shared_ptr<psip::UserAgent> ua_;
  std::unique_ptr<psip::Server> server_;
  Resolver3263 resolver_;

  mutable std::mutex mu_;  // guards what follows up to calls_
  std::shared_ptr<psip::Client> client_;
  std::shared_ptr<psip::Client> stream_client_;
  std::map<std::string, std::shared_ptr<RegLoop>, std::less<>> loops_;
  std::map<std::string, std::shared_ptr<SubscriptionLoop>, std::less<>> mwi_;
  std::map<std::string, std::shared_ptr<PresenceState>, std::less<>> presence_;
  std::vector<std::string> order_;
  std::map<std::string, std::shared_ptr<SubscriptionRoute>, std::less<>> sub_calls_;
  // Addresses each account's registrar or outbound proxy resolved to.
  std::map<std::string, std::vector<std::string>, std::less<>> peers_;

  std::shared_ptr<DialogTable> calls_;  // its own lock; never taken with mu_

  mutable std::shared_mutex agent_hdr_mu_;
  std::function<std::vector<std::pair<std::string, std::string>>()> agent_hdr_;
  ReofferAnswerer reoffer_answerer_;  // under agent_hdr_mu_
  std::atomic<int> ring_timeout_sec_{60};
  std::atomic<int> dial_timeout_sec_{60};
  std::atomic<int> bound_port_{0};

  mutable std::mutex handlers_mu_;
  std::map<std::string, InboundHandler, std::less<>> handlers_;
  std::map<std::string, DialogMatcher, std::less<>> dialog_matchers_;  // by part; under handlers_mu_

  // When each source was last logged as refused (at most once a minute).
  std::mutex refused_mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> refused_logged_;

  Context root_ctx_ = Context::Background();
  base::CancelFunc root_cancel_;
  base::Task listener_;
  // The tasks spawn started; shared with them, since one may outlive the
  // adapter by a few instructions (the task it was released on).
  struct Tasks;
  std::shared_ptr<Tasks> tasks_;
  std::once_flag stopped_;
};

}  // namespace tovu::vorsa::sip
