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

#include "infrastructure/presentation/mcp/client_test/fake_phone.hpp"
#include "infrastructure/presentation/mcp/internal.hpp"
#include "infrastructure/presentation/mcp/mcp.hpp"

using namespace tovu;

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

  mcp::clienttest::FakePhone phone;
  agent::Commands& commands = *phone.commands;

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
