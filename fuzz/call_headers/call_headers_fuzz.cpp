// The headers a caller adds to an INVITE (intercom request, call context
// with its JSON metadata) are read from any peer: any text must pass without
// fault, and what is kept must respect the bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "infrastructure/vorsa/sip/calls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovu;
  const std::string in(reinterpret_cast<const char*>(data), size);
  platform::sip::Request req;
  req.method = "INVITE";
  req.headers.Append("X-Call-Metadata", in);
  req.headers.Append("X-Call-Name", in);
  req.headers.Append("Call-Info", in);
  req.headers.Append("Alert-Info", in);
  static const base::Logger quiet;
  vorsa::port::CallContext ctx = vorsa::sip::ParseCallContext(req, quiet);
  if (ctx.Metadata && (ctx.Metadata->empty() || base::TrimSpace(in).size() > vorsa::sip::kMaxMetadataBytes)) std::abort();
  vorsa::sip::Intercom ic = vorsa::sip::ParseIntercom(req);
  if (ic.after_ms < 0 || (ic.after_ms > 0 && !ic.requested)) std::abort();
  return 0;
}
