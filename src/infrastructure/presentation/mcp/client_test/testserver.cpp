// The agent endpoint over the real command layer and call control, with fake
// SIP, media and storage ports, for tests with outside clients.
//
//   testserver [--tls DIR] [--mint DIR] [--rest] [--no-token]
//
// Prints one JSON line {"url","token","addr"} once listening, serves until
// its standard input ends, then stops. --mint DIR only makes the TLS
// identity in DIR and exits (so a client can trust it before the server
// starts); --tls DIR serves HTTPS with the identity kept in DIR.
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "application/vorsa/callrec/callrec.hpp"
#include "application/vorsa/chat/chat.hpp"
#include "application/vorsa/usecase/usecase.hpp"
#include "infrastructure/presentation/agent/agent.hpp"
#include "infrastructure/presentation/mcp/internal.hpp"
#include "infrastructure/presentation/mcp/mcp.hpp"
#include "testsupport/fakes.hpp"

namespace ts = tovu::testsupport;
using namespace tovu;

namespace {

class OkTransport final : public vorsa::port::MessageTransport {
 public:
  base::Result<int> Send(const base::Context&, std::string_view, std::string_view, std::string_view) override {
    return 200;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string tlsDir;
  bool rest = false;
  bool token = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--tls" || a == "--mint") && i + 1 < argc) {
      tlsDir = argv[++i];
      if (a == "--mint") {
        auto pair = mcp::GeneratedKeyPair(tlsDir, "", base::DefaultLogger());
        if (!pair) std::cerr << pair.error().Message() << "\n";
        return pair ? 0 : 1;
      }
    } else if (a == "--rest") {
      rest = true;
    } else if (a == "--no-token") {
      token = false;
    } else {
      std::cerr << "usage: testserver [--tls DIR] [--mint DIR] [--rest] [--no-token]\n";
      return 2;
    }
  }

  ts::PortFakes f;
  auto registry = std::make_shared<callreg::Registry>();
  usecase::Deps d;
  d.IDs = f.IDs;
  d.Clock = f.Clock;
  d.Bus = f.Bus;
  d.Sip = f.Sip;
  d.Media = f.Media;
  d.Accounts = f.Accounts;
  d.Registry = registry;
  d.History = f.History;
  d.Refer = f.Sip;
  d.Bridge = f.Media;
  d.Tones = f.Tones;
  d.Ring = f.Ring;
  d.Recordings = std::make_shared<callrec::Store>(f.RecordingRepo, base::Logger());
  d.RecFiles = f.RecFiles;
  d.Policies = std::make_shared<usecase::PolicyStore>();
  f.Accounts->Put(ts::TestAccount());
  usecase::SipEvents intake(d);
  f.Sip->Attach(intake);
  chat::Deps c;
  c.IDs = f.IDs;
  c.Clock = f.Clock;
  c.Bus = f.Bus;
  c.Transport = std::make_shared<OkTransport>();
  c.Chats = std::make_shared<chat::Store>(nullptr);
  c.DefaultAccount = [] { return ts::TestULID(1); };
  agent::Commands commands(agent::CommandsDeps{d, c, {}});

  mcp::Config cfg;
  auto tok = mcp::NewToken();
  cfg.Token = token ? *tok : "";
  cfg.RequireToken = token;
  cfg.TLS = !tlsDir.empty();
  cfg.StateDir = tlsDir;
  cfg.Version = "0.0.0-test";
  if (rest) cfg.APIHandler = commands.RESTHandler();
  auto server = mcp::Server::Start({commands.Toolset()}, cfg);
  if (!server) {
    std::cerr << server.error().Message() << "\n";
    return 1;
  }
  std::cout << nlohmann::json{{"url", (*server)->URL()}, {"addr", (*server)->Addr()}, {"token", cfg.Token}}.dump()
            << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  (*server)->Stop(ctx);
  cancel();
  return 0;
}
