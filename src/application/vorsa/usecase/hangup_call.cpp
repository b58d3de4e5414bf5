// Ending a call in whatever phase it is: the peer is told (CANCEL, a
// rejection or BYE), then the call is ended locally without waiting for it.
#include <optional>
#include <string_view>

#include "application/vorsa/usecase/place_call.hpp"

namespace tovu::usecase {

namespace {


enum class Action { Cancel, Reject, Bye };

// A final status a ringing call may be refused with.
bool IsRejectCode(int code) { return code >= 400 && code <= 699; }

}  // namespace

std::string_view RejectReason(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 412: return "Conditional Request Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Unsupported URI Scheme";
    case 420: return "Bad Extension";
    case 421: return "Extension Required";
    case 422: return "Session Interval Too Small";
    case 423: return "Interval Too Brief";
    case 433: return "Anonymity Disallowed";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 482: return "Loop Detected";
    case 483: return "Too Many Hops";
    case 484: return "Address Incomplete";
    case 485: return "Ambiguous";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 489: return "Bad Event";
    case 491: return "Request Pending";
    case 493: return "Undecipherable";
    case 500: return "Server Internal Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Server Time-out";
    case 505: return "Version Not Supported";
    case 513: return "Message Too Large";
    case 580: return "Precondition Failure";
    case 600: return "Busy Everywhere";
    case 603: return "Decline";
    case 604: return "Does Not Exist Anywhere";
    case 606: return "Not Acceptable";
    case 607: return "Unwanted";
    case 608: return "Rejected";
    default: return "Rejected";
  }
}

base::Status HangupCall::Execute(const Context& ctx, std::string_view callID, int rejectCode) const {
  auto parsed = call::ParseID(callID);
  if (!parsed) return base::Fail(base::Errorf("{}: call id", ErrInvalidInput));
  const call::ID& id = *parsed;
  const std::optional<vport::DialogHandle> dialog = Registry->Dialog(id);
  if (!dialog) return base::Fail(base::Errorf("hangup: {}", errUnknownCall(id)));

  Action action = Action::Bye;
  call::TerminationCause cause;
  const call::Time t = now();
  if (auto st = Registry->With(id, [&](call::Call& c) -> base::Status {
        using S = call::State;
        switch (c.State()) {
          case S::Dialing:
          case S::Proceeding:
          case S::EarlyMedia:
            action = Action::Cancel;
            cause = call::TerminationCause(call::CauseKind::Canceled, 0);
            // Ended now, under the lock that chose CANCEL: a 2xx reported
            // from here on finds the call ended and is answered with BYE.
            return c.Terminate(cause, t);
          case S::IncomingRinging:
            action = Action::Reject;
            cause = call::TerminationCause(call::CauseKind::Declined, 0);
            return {};
          case S::Established:
          case S::OnHold:
            action = Action::Bye;
            cause = call::TerminationCause(call::CauseKind::Normal, 0);
            return c.BeginHangup();
          case S::Transferring:
            action = Action::Bye;
            cause = call::TerminationCause(call::CauseKind::Normal, 0);
            return {};
          default:
            return base::Fail(base::Errorf("hangup: {} (state={})", call::ErrInvalidState, c.State()));
        }
      });
      !st) {
    return st;
  }
  // A 1xx/2xx would answer instead of refusing, and a 3xx needs a target.
  // Nothing has changed yet for a ringing call.
  if (action == Action::Reject && rejectCode != 0 && !IsRejectCode(rejectCode)) {
    return base::Fail(base::Errorf("{}: reject code {}", ErrInvalidInput, rejectCode));
  }

  // A failed request does not keep the call: the local teardown follows.
  switch (action) {
    case Action::Cancel:
      // Before its INVITE has returned the call has no handle to cancel:
      // the placing side sends the CANCEL once the handle is bound.
      if (const auto bound = Registry->CancelWhenBound(id)) {
        if (auto st = Sip->Cancel(ctx, *bound); !st) {
          log().Warn("hangup: cancel failed", {{"call", id.String()}, {"err", st.error()}});
        }
      }
      break;
    case Action::Reject: {
      const int code = rejectCode == 0 ? kBusyHere : rejectCode;
      if (auto st = Sip->Respond(ctx, *dialog, code, RejectReason(code), std::nullopt); !st) {
        log().Warn("hangup: reject failed", {{"call", id.String()}, {"err", st.error()}});
      }
      break;
    }
    case Action::Bye:
      if (auto st = Sip->Bye(ctx, *dialog); !st) {
        log().Warn("hangup: bye failed", {{"call", id.String()}, {"err", st.error()}});
      }
      break;
  }
  terminate(id, cause);
  return {};
}

}  // namespace tovu::usecase
