/*
 * Turns a dialled target into a SIP URI. A target that already parses with a user part is kept;
 * the rest becomes a user at the account's registrar host.
 */
#include <string>

#include "application/vorsa/usecase/deps.hpp"
#include "base/format.hpp"

namespace tovu::usecase {

namespace {
constexpr int kSipPort = 5060;
constexpr int kSipsPort = 5061;
}  // namespace

base::Result<sipuri::URI> resolveTarget(const account::SipAccount& acc, std::string_view target) {
  if (auto full = sipuri::Parse(target); full && !full->User().empty()) return std::move(*full);

  const sipuri::URI& registrar = acc.Registrar();
  const bool secure = acc.Transport() == account::TransportTls || registrar.Scheme() == "sips";
  const int defaultPort = secure ? kSipsPort : kSipPort;
  std::string host = registrar.Host();
  // A port is written only when it differs from the default: under TLS, 5061 is dropped and 5060
  // is kept.
  if (registrar.Port() > 0 && registrar.Port() != defaultPort) {
    // Without brackets, the port would read as part of an IPv6 address.
    if (host.find(':') != std::string::npos && !(host.starts_with('[') && host.ends_with(']'))) {
      host = "[" + host + "]";
    }
    host += fmt::format(":{}", registrar.Port());
  }
  // Always "sip", even on a sips registrar: the transport decides security.
  auto uri = sipuri::Parse(fmt::format("sip:{}@{}", target, host));
  if (!uri) return base::Fail(base::Errorf("{}: target {}", ErrInvalidInput, base::Quote(target)));
  return std::move(*uri);
}

}  // namespace tovu::usecase
