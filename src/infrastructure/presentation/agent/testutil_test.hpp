// Shared by the package's tests: the command layer over the real call-control
// use cases, the SIP event intake and the chat store, on fake SIP, media and
// storage ports.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/vorsa/chat/chat.hpp"
#include "application/vorsa/usecase/testfixture.hpp"
#include "application/vorsa/usecase/usecase.hpp"
#include "infrastructure/presentation/agent/agent.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::agent::testing {

namespace ts = testsupport;
using base::Context;

// Answers every MESSAGE with a fixed status and keeps what was sent.
class TestMessageTransport final : public vorsa::port::MessageTransport {
 public:
  base::Result<int> Send(const Context&, std::string_view accountID, std::string_view target,
                         std::string_view body) override {
    std::lock_guard lock(mu);
    sent.push_back({std::string(accountID), std::string(target), std::string(body)});
    return 200;
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> sent;
};

// Call control wired to the port fakes (the use cases' own fixture), with
// the policy store, the SIP event intake and the chat store added.
class AgentFixture : public usecase::testing::DepsFixture {
 protected:
  AgentFixture() {
    d.Policies = policies;
    chatDeps.IDs = f.IDs;
    chatDeps.Clock = f.Clock;
    chatDeps.Bus = f.Bus;
    chatDeps.Transport = transport;
    chatDeps.Chats = chats;
    chatDeps.Log = f.Log();
    chatDeps.DefaultAccount = [] { return ts::TestULID(1); };
    intake = std::make_unique<usecase::SipEvents>(d);
    f.Sip->Attach(*intake);
  }

  // The layer with the given guard policy; chat unless told otherwise.
  Commands& Make(GuardPolicy guard = {}, bool withChat = true) {
    CommandsDeps deps{d, chatDeps, std::move(guard)};
    if (!withChat) deps.Chat.Chats = nullptr;
    cmds = std::make_unique<Commands>(std::move(deps));
    return *cmds;
  }

  // An incoming call ringing through the intake; its call ID.
  std::string Ring(std::string from = "sip:carol@pbx.example.com", std::string display = "Carol") {
    vorsa::port::IncomingInvite inv;
    inv.AccountID = ts::TestULID(1);
    inv.Dialog = f.Sip->NewIncomingDialog();
    inv.From = std::move(from);
    inv.FromDisplay = std::move(display);
    inv.To = "sip:alice@pbx.example.com";
    inv.SDP = vorsa::port::SdpOf(ts::FakeSip::AnswerSdp());
    (void)f.Sip->Offer(inv);
    auto id = registry->CallByDialog(inv.Dialog);
    EXPECT_TRUE(id.has_value());
    return id ? id->String() : "";
  }

  // The audit lines written, as "op target".
  std::vector<std::string> Audits() const {
    std::vector<std::string> out;
    for (const auto& r : f.LogRecords.WithMessage("mcp: agent command invoked")) {
      out.push_back(ts::RecordingHandler::AttrText(r, "op") + " " + ts::RecordingHandler::AttrText(r, "target"));
    }
    return out;
  }

  std::shared_ptr<usecase::PolicyStore> policies = std::make_shared<usecase::PolicyStore>();
  std::shared_ptr<TestMessageTransport> transport = std::make_shared<TestMessageTransport>();
  std::shared_ptr<chat::Store> chats = std::make_shared<chat::Store>(nullptr);
  chat::Deps chatDeps;
  std::unique_ptr<usecase::SipEvents> intake;
  std::unique_ptr<Commands> cmds;
};

}  // namespace tovu::agent::testing
