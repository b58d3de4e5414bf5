// Within the adapter: the MESSAGE and NOTIFY parts and their handlers.
#pragma once

#include <memory>
#include <string_view>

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
base::Result<psip::Request> BuildMessage(std::string_view line, std::string_view host, int port, std::string_view body,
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
                                           std::string_view line, std::string_view host, int port,
                                           const SubscriptionDialog& dlg, int expires);
// Builds a loop, hands it to `adopt` (to store it) and starts its task.
std::shared_ptr<SubscriptionLoop> StartSubscription(Adapter& a, const port::AccountSnapshot& account,
                                                    SubscriptionSpec spec, std::string watch,
                                                    std::function<void(bool accepted, int code)> on_result,
                                                    const std::function<void(std::shared_ptr<SubscriptionLoop>)>& adopt);
// Stops the loop and, once its task has ended (waiting at most 2 s), ends
// an established subscription with Expires 0 and drops its route.
void EndSubscription(Adapter& a, const std::shared_ptr<SubscriptionLoop>& l);

}  // namespace tovu::vorsa::sip
