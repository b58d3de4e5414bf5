// Runs the loopback release service until SIGINT or SIGTERM. It serves one
// signed manifest and its artifact, and prints one JSON line:
//   {"port":..., "baseUrl":..., "keyId":..., "publicKey":..., "artifactUrl":...,
//    "artifactSha256":..., "artifactSize":...}
// Modes change at run time through GET /_test/mode (see releasetest.hpp).
//
//   release-service [--port N] [--version V] [--sequence N] [--enforcement E]
//                   [--kind K] [--expires RFC3339] [--notes URL]
//                   [--artifact FILE] [--seed 64-HEX-DIGITS]
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/release/releasetest/releasetest.hpp"

namespace {

// Returns 2 for a bad command line; failures while starting up return 1.
int Usage() {
  std::fprintf(stderr,
               "usage: release-service [--port N] [--version V] [--sequence N] [--enforcement E] [--kind K]\n"
               "                       [--expires RFC3339] [--notes URL] [--artifact FILE] [--seed 64-HEX-DIGITS]\n");
  return 2;
}

// Turns 64 hex digits into 32 raw bytes, two digits at a time: 0aff at the start gives the bytes
// 10 and 255. Another length gives nullopt.
std::optional<std::string> Unhex(const std::string& hex) {
  if (hex.size() != 64) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(hex.c_str() + i, "%2x", &v) != 1) return std::nullopt;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovu;
  std::map<std::string, std::string> opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Every option takes a value, so a name at the very end is a usage error.
    if (!a.starts_with("--") || i + 1 >= argc) return Usage();
    // The extra increment steps over the value. A repeated option keeps its last value.
    opt[a.substr(2)] = argv[++i];
  }
  // Catches misspelled names, which the loop above stores like any other.
  for (const auto& [k, v] : opt) {
    static const std::set<std::string> known = {"port", "version", "sequence", "enforcement", "kind",
                                                "expires", "notes", "artifact", "seed"};
    if (!known.contains(k)) return Usage();
  }

  std::string artifact;
  if (opt.contains("artifact")) {
    std::ifstream in(opt["artifact"], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "release-service: cannot read %s\n", opt["artifact"].c_str());
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    artifact = ss.str();
  } else {
    // A fixed pattern of 5000 bytes, so size and digest are the same on each run. Values stay
    // within 0 to 250: i = 9 gives 279 % 251 = 28.
    for (int i = 0; i < 5000; ++i) artifact.push_back(static_cast<char>(i * 31 % 251));
  }

  std::unique_ptr<releasetest::Signer> signer;
  if (opt.contains("seed")) {
    auto seed = Unhex(opt["seed"]);
    if (!seed) return Usage();
    signer = std::make_unique<releasetest::Signer>(*seed);
  } else {
    signer = std::make_unique<releasetest::Signer>();
  }

  // Signals are taken by sigwait below, on this thread only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Must come before Start: new threads inherit the mask, and a thread without it could take the
  // signal and end the process before Stop runs.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  releasetest::ReleaseService service;
  // Port 0 lets the system pick a free port; the JSON line reports the one in use.
  if (!service.Start(static_cast<std::uint16_t>(std::stoi(opt.contains("port") ? opt["port"] : "0")))) {
    std::fprintf(stderr, "release-service: cannot listen\n");
    return 1;
  }
  releasetest::Body body;
  body.Version = opt.contains("version") ? opt["version"] : "9.9.9";
  body.Sequence = std::stoll(opt.contains("sequence") ? opt["sequence"] : "1");
  // Options not given leave the defaults of Body in place.
  if (opt.contains("enforcement")) body.Enforcement = opt["enforcement"];
  if (opt.contains("kind")) body.Kind = opt["kind"];
  if (opt.contains("expires")) body.ExpiresAt = opt["expires"];
  if (opt.contains("notes")) body.NotesURL = opt["notes"];
  // Asked for after Start, because with port 0 the real port is known only then.
  body.URL = service.URL("/artifacts/tovu-phone");
  body.SizeBytes = static_cast<std::int64_t>(artifact.size());
  // Size and digest are taken from the same bytes that SetArtifact serves, and must be set before
  // the body is signed below.
  body.SHA256 = releasetest::Sha256Hex(artifact);
  service.SetArtifact(artifact);
  service.SetManifest(releasetest::Envelope(*signer, body.Json()));

  const nlohmann::json info = {
      {"port", service.Port()},          {"baseUrl", service.BaseURL()},
      {"keyId", releasetest::kTestKeyId}, {"publicKey", signer->PublicKeyBase64()},
      {"artifactUrl", body.URL},         {"artifactSha256", body.SHA256},
      {"artifactSize", body.SizeBytes},
  };
  // Printed once artifact and manifest are in place, so a reader can fetch at once. endl flushes;
  // otherwise a piped line could sit in the buffer while sigwait blocks.
  std::cout << info.dump() << std::endl;

  int sig = 0;
  // A signal that arrived since the mask was set is still pending and makes this return
  // immediately.
  sigwait(&stop, &sig);
  service.Stop();
  return 0;
}
