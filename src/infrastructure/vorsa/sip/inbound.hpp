// Within the adapter: the MESSAGE and NOTIFY parts and their handlers.
#pragma once

#include <memory>
#include <string_view>

#include "infrastructure/vorsa/sip/sip.hpp"

namespace tovu::vorsa::sip {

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

}  // namespace tovu::vorsa::sip
