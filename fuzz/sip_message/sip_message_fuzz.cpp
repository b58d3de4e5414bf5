// Feeds arbitrary bytes to both parser forms. Beyond "no crash", it checks
// that whatever the datagram parser accepts prints to a text it accepts
// again, with the same printed form, and that the stream parser frames a
// message fed in pieces like one fed at once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sip/sip.hpp"

namespace sip = tovu::platform::sip;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The values kept with the headers must be what the typed readers give.
void CheckCore(const sip::Message& m) {
  sip::CoreValues core = m.headers.Core();
  auto via = sip::GetTopVia(m);
  Check(core.branch == (via ? via->Branch() : std::nullopt));
  auto from = sip::GetFrom(m);
  Check(core.from_tag == (from ? from->Tag() : std::nullopt));
  Check(core.from_readable == from.has_value());
  auto to = sip::GetTo(m);
  Check(core.to_tag == (to ? to->Tag() : std::nullopt));
  Check(core.to_readable == to.has_value());
  auto id = sip::GetCallId(m);
  Check(core.call_id == (id ? std::optional<std::string_view>(*id) : std::nullopt));
  auto cseq = sip::GetCSeq(m);
  Check(core.cseq == (cseq ? std::optional<std::uint32_t>(cseq->seq) : std::nullopt));
  Check(core.cseq_method == (cseq ? std::string_view(cseq->method) : std::string_view{}));
  auto length = sip::GetContentLength(m);
  Check(core.content_length == (length ? std::optional<std::size_t>(*length) : std::nullopt));
  auto hops = sip::GetMaxForwards(m);
  Check(core.max_forwards == (hops ? std::optional<std::uint32_t>(*hops) : std::nullopt));
  if (core.contact) {
    auto uri = sip::ParseAbsoluteUri(*core.contact);
    Check(uri.has_value());
    auto contacts = sip::GetContacts(m);
    if (contacts && !contacts->addrs.empty()) Check(*uri == contacts->addrs.front().uri);
  }
}

// Touches every typed view so their parsers see fuzzed values too.
void ReadViews(const sip::Message& m) {
  (void)sip::GetVias(m);
  (void)sip::GetContacts(m);
  (void)sip::GetReferTo(m);
  (void)sip::GetReferredBy(m);
  (void)sip::GetRSeq(m);
  (void)sip::GetRAck(m);
  (void)sip::GetExpires(m);
  (void)sip::GetMinExpires(m);
  (void)sip::GetSessionExpires(m);
  (void)sip::GetMinSE(m);
  (void)sip::GetEvent(m);
  (void)sip::GetSubscriptionState(m);
  (void)sip::GetReplaces(m);
  (void)sip::GetContentType(m);
  for (const char* h : {"WWW-Authenticate", "Proxy-Authenticate", "Authorization", "Proxy-Authorization"}) {
    if (auto auth = sip::GetAuth(m, h)) {
      for (const sip::Auth& a : *auth) (void)sip::ParseAuth(a.String());
    }
  }
  if (auto from = sip::GetFrom(m)) {
    auto again = sip::ParseNameAddr(from->String());
    Check(again.has_value() && *again == *from);
  }
  if (auto via = sip::GetTopVia(m)) Check(sip::ParseVia(via->String()).has_value());
  CheckCore(m);
}

std::vector<std::string> Stream(std::string_view data, std::size_t chunk) {
  sip::StreamParser p;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < data.size(); i += chunk) {
    p.Feed(data.substr(i, chunk));
    while (true) {
      auto next = p.Next();
      if (!next) {
        out.push_back("error: " + next.error().Message());
        if (p.Failed()) return out;
        continue;  // a message was skipped; the stream goes on
      }
      if (!next->has_value()) break;
      out.push_back(sip::Print(**next));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto msg = sip::ParseMessage(in)) {
    std::string printed = sip::Print(*msg);
    // Printing spells out compact names, joins folded lines and adds a
    // Content-Length, so the printed form may be longer than the input.
    sip::Limits roomy;
    roomy.max_message *= 4;
    roomy.max_line = roomy.max_message;
    auto again = sip::ParseMessage(printed, roomy);
    Check(again.has_value());
    Check(sip::Print(*again) == printed);
    Check(sip::MessageOf(*again).body == sip::MessageOf(*msg).body);
    std::visit([](const sip::Message& m) { ReadViews(m); }, *msg);
  }
  (void)sip::ParseUri(in);
  (void)sip::ParseNameAddr(in);

  // The same bytes as a stream, whole and in small pieces.
  std::size_t chunk = size == 0 ? 1 : 1 + data[0] % 13;
  auto whole = Stream(in, size == 0 ? 1 : size);
  auto pieces = Stream(in, chunk);
  Check(whole == pieces);
  return 0;
}
