// Port operations whose parts of the adapter are not built yet. Each moves
// to the file of its part when that part is built.
#include <fmt/format.h>

#include "infrastructure/vorsa/sip/sip.hpp"

namespace tovu::vorsa::sip {
namespace {

base::Error NotAvailable(std::string_view op) { return base::Errorf("{}: {}", ErrNotAvailable, op); }

}  // namespace

base::Status Adapter::PublishPresence(const Context&, std::string_view,
                                      const std::optional<domain::presence::Publication>&) {
  return base::Fail(NotAvailable("presence publication"));
}
base::Status Adapter::WatchPresence(const Context&, std::string_view, const std::vector<std::string>&) {
  return base::Fail(NotAvailable("presence watch"));
}

}  // namespace tovu::vorsa::sip
