// sip-parse: reads one SIP message (datagram form) from a file or standard
// input and prints it as JSON, or the reason it was refused.
//
//   sip-parse [FILE | -]
//
// Exit status: 0 parsed, 1 refused, 2 usage or input error.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/sip/sip.hpp"

namespace sip = tovu::platform::sip;

namespace {

constexpr int kUsage = 2;

// Reads at most `limit` + 1 bytes: enough for the parser to tell "too large".
bool ReadAll(std::FILE* f, std::size_t limit, std::string& out) {
  // Input is taken in whole chunks and the size is checked between them, so `out` may pass `limit`
  // by more than one byte: with a limit of 10000, two full reads leave 16384 bytes and the loop
  // stops.
  char buf[8192];
  while (out.size() <= limit) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    // A short read means end of input or an error, and ferror tells them apart; empty input
    // succeeds with `out` empty.
    if (n < sizeof buf) return std::ferror(f) == 0;
  }
  // Passing the limit is not a read failure; the caller hands the data to ParseMessage with the
  // same limits.
  return true;
}

nlohmann::ordered_json ToJson(const sip::AnyMessage& msg) {
  nlohmann::ordered_json j;
  // Points into `msg`, so that headers and body are handled once for both kinds.
  const sip::Message* base = nullptr;
  if (const auto* req = std::get_if<sip::Request>(&msg)) {
    j["kind"] = "request";
    j["method"] = req->method;
    j["uri"] = req->uri.String();
    base = req;
  } else {
    const auto& resp = std::get<sip::Response>(msg);
    j["kind"] = "response";
    j["status"] = resp.status;
    j["reason"] = resp.reason;
    base = &resp;
  }
  j["version"] = "SIP/2.0";
  auto headers = nlohmann::ordered_json::array();
  // An array keeps header order and repeated names, which an object keyed by name would lose.
  for (const sip::Header& h : base->headers) {
    headers.push_back({{"name", h.name}, {"value", h.value}});
  }
  j["headers"] = std::move(headers);
  j["body_length"] = base->body.size();
  return j;
}

int Run(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help"))) {
    std::fprintf(stderr, "usage: sip-parse [FILE | -]\n");
    return kUsage;
  }
  std::FILE* in = stdin;
  std::string name = "standard input";
  if (argc == 2 && std::string_view(argv[1]) != "-") {
    name = argv[1];
    in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
      std::fprintf(stderr, "sip-parse: open %s: %s\n", argv[1], std::strerror(errno));
      return kUsage;
    }
  }
  sip::Limits limits;
  std::string data;
  bool ok = ReadAll(in, limits.max_message, data);
  // Closed before `ok` is tested, so a failed read releases the file too.
  if (in != stdin) std::fclose(in);
  if (!ok) {
    std::fprintf(stderr, "sip-parse: read %s failed\n", name.c_str());
    return kUsage;
  }
  auto msg = sip::ParseMessage(data, limits);
  if (!msg) {
    std::fprintf(stderr, "sip-parse: %s\n", msg.error().Message().c_str());
    return 1;
  }
  // Header bytes that are not valid UTF-8 become U+FFFD; the default strict handler would throw
  // instead.
  std::string out = ToJson(*msg).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fprintf(stdout, "%s\n", out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sip-parse: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "sip-parse: unexpected failure\n");
  }
  // Both handlers end here, keeping status 1 for refused messages.
  return kUsage;
}
