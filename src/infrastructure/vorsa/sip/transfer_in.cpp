// Inbound requests inside call dialogs that need no answer from the media
// side: DTMF keys sent as INFO, a transfer asked by REFER, and the progress
// NOTIFYs of a transfer this side asked for.
#include "base/text.hpp"
#include "infrastructure/vorsa/sip/calls.hpp"
#include "infrastructure/vorsa/sip/inbound.hpp"
#include "infrastructure/vorsa/sip/indialog.hpp"

namespace tovu::vorsa::sip {
namespace {

void OnInfo(Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx) {
  a.traceMessage("INFO <<<", req);
  const std::string type = base::ToLowerAscii(base::TrimSpace(req.headers.Get("Content-Type").value_or("")));
  if (auto key = ParseInfoDtmf(type, req.body)) {
    if (auto h = CallOps::MatchHandle(a, req); !h.empty()) {
      CallOps::Report(a, Change(h, port::DialogInfoDtmf, static_cast<int>(*key)));
    }
  }
  AnswerRequest(req, tx, 200, "OK");
}

void OnRefer(Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx) {
  a.traceMessage("REFER <<<", req);
  const port::DialogHandle h = CallOps::MatchHandle(a, req);
  if (h.empty()) return AnswerRequest(req, tx, 481, kNoDialog);
  auto refer_to = req.headers.Get("Refer-To");
  if (!refer_to) return AnswerRequest(req, tx, 400, "Missing Refer-To");
  ReferToValue target = ParseReferTo(*refer_to);
  if (target.target.empty()) return AnswerRequest(req, tx, 400, "Bad Refer-To");
  port::IncomingRefer in;
  if (auto e = CallOps::Table(a).Get(h)) in.AccountID = e->account_id;
  in.Dialog = h;
  in.TargetURI = std::move(target.target);
  in.Replaces = std::move(target.replaces);
  in.ReferredBy = std::string(req.headers.Get("Referred-By").value_or(""));
  // Call control decides before any answer: the peer learns at once
  // whether the transfer will be tried.
  if (a.deps().Sink->OnIncomingRefer(a.rootContext(), in)) {
    AnswerRequest(req, tx, 202, "Accepted");
  } else {
    AnswerRequest(req, tx, 603, "Decline");
  }
}

}  // namespace

void OnReferNotify(Adapter& a, const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx) {
  const port::DialogHandle h = CallOps::MatchHandle(a, req);
  if (h.empty()) return AnswerRequest(req, tx, 481, kNoDialog);
  AnswerRequest(req, tx, 200, "OK");
  auto code = ParseSipfrag(req.body);
  if (!code) {
    a.Log().Warn("sip: unparseable sipfrag in refer NOTIFY", {{"dialog", h}});
    return;
  }
  CallOps::Report(a, Change(h, port::DialogReferProgress, *code));
}

void InitInDialogHandlers(Adapter& a) {
  a.handle("INFO", [&a](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
    OnInfo(a, req, tx);
  });
  a.handle("REFER", [&a](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
    OnRefer(a, req, tx);
  });
  // The progress NOTIFYs of a transfer we asked for come in its call's
  // dialog; one for no call of ours is answered 481 by OnReferNotify.
  a.setDialogMatcher("transfers", {.methods = {"NOTIFY"},
                                   .matches =
                                       [&a](const psip::Request& req) {
                                         return RouteNotify(req.headers.Get("Event")) == NotifyRoute::Refer &&
                                                CallOps::KnowsDialog(a, req);
                                       },
                                   .answers_strays = true});
}

}  // namespace tovu::vorsa::sip
