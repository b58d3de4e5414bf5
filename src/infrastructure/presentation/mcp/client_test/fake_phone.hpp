// The agent command layer over real call control on fake SIP, media and
// storage ports: what the endpoint's outside-client tests and benchmark
// serve.
#pragma once

#include <memory>

#include "application/vorsa/callrec/callrec.hpp"
#include "application/vorsa/chat/chat.hpp"
#include "application/vorsa/usecase/usecase.hpp"
#include "infrastructure/presentation/agent/agent.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::mcp::clienttest {

// Builds an agent command set on one bundle of port fakes. The constructor hands the same ID
// source, clock and bus to the call-control and the chat dependencies, so both sides act on shared
// objects. SIP events come in through the intake attached to the fake SIP port, while chat
// messages end in a transport that answers 200 and delivers nothing.
class OkTransport final : public vorsa::port::MessageTransport {
 public:
  base::Result<int> Send(const base::Context&, std::string_view, std::string_view, std::string_view) override {
    return 200;
  }
};

struct FakePhone {
  FakePhone() {
    d.IDs = f.IDs;
    d.Clock = f.Clock;
    d.Bus = f.Bus;
    d.Sip = f.Sip;
    d.Media = f.Media;
    d.Accounts = f.Accounts;
    d.Registry = std::make_shared<callreg::Registry>();
    d.History = f.History;
    d.Refer = f.Sip;
    d.Bridge = f.Media;
    d.Tones = f.Tones;
    d.Ring = f.Ring;
    d.Recordings = std::make_shared<callrec::Store>(f.RecordingRepo, base::Logger());
    d.RecFiles = f.RecFiles;
    d.Policies = std::make_shared<usecase::PolicyStore>();
    f.Accounts->Put(testsupport::TestAccount());
    intake = std::make_unique<usecase::SipEvents>(d);
    f.Sip->Attach(*intake);
    chat::Deps c;
    c.IDs = f.IDs;
    c.Clock = f.Clock;
    c.Bus = f.Bus;
    c.Transport = std::make_shared<OkTransport>();
    c.Chats = std::make_shared<chat::Store>(nullptr);
    c.DefaultAccount = [] { return testsupport::TestULID(1); };
    commands = std::make_unique<agent::Commands>(agent::CommandsDeps{d, c, {}});
  }

  // Members are destroyed in reverse order, so commands and intake go before d and the fakes they
  // were built from; keep f first.
  testsupport::PortFakes f;
  usecase::Deps d;
  std::unique_ptr<usecase::SipEvents> intake;
  std::unique_ptr<agent::Commands> commands;
};

}  // namespace tovu::mcp::clienttest
