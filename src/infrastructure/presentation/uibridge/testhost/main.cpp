// uibridge_testhost [--data DIR] [--log FILE] [--debug] [--release]
//
// Without --data the host works in a fresh temporary folder, removed when
// it ends. The session log goes to FILE, else to standard error; --debug
// lowers its level to debug. See README.md for the protocol.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/presentation/uibridge/testhost/host.hpp"
#include "testsupport/testsupport.hpp"

int main(int argc, char** argv) {
  using namespace tovu;
  std::string dataArg;
  std::string logArg;
  bool debug = false;
  bool release = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--data" && i + 1 < argc) {
      dataArg = argv[++i];
    } else if (a == "--log" && i + 1 < argc) {
      logArg = argv[++i];
    } else if (a == "--debug") {
      debug = true;
    } else if (a == "--release") {
      release = true;
    } else {
      std::fprintf(stderr, "usage: %s [--data DIR] [--log FILE] [--debug] [--release]\n", argv[0]);
      return 2;
    }
  }

  std::optional<testsupport::TempDir> temp;
  std::filesystem::path dataDir = dataArg;
  if (dataArg.empty()) {
    temp.emplace("uibridge-testhost");
    dataDir = temp->path();
  }
  std::ofstream logFile;
  if (!logArg.empty()) logFile.open(logArg, std::ios::app);
  std::ostream& logStream = logArg.empty() ? std::cerr : logFile;
  const base::Level level = debug ? base::Level::Debug : base::Level::Info;
  base::Logger log(base::JsonHandler::ToStream(logStream, level));
  base::SetDefaultLogger(log);

  uibridge::testhost::Out out;
  auto host = uibridge::testhost::Host::New(dataDir, log, out, release);
  if (!host) {
    std::fprintf(stderr, "testhost: %s\n", host.error().Message().c_str());
    return 1;
  }
  out.Object(uibridge::testhost::Json{{"type", "ready"},
                                     {"dataDir", dataDir.string()},
                                     {"operations", uibridge::Operations().size()}});
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (!(*host)->Handle(line)) break;
  }
  (*host)->Drain();  // the driver may close its end right after its last call
  host->reset();
  return 0;
}
