// Access gates. Without a ModuleAccess port every gate passes.
#include "application/vorsa/usecase/deps.hpp"

namespace tovu::usecase {

base::Status Deps::requireVorsa() const {
  if (!Access || Access->VorsaEnabled()) return {};
  return base::Fail(base::Errorf("{}: vorsa", ErrModuleDisabled));
}

base::Status Deps::requireOutbound() const {
  if (auto st = requireVorsa(); !st) return st;
  if (!Access || Access->VorsaOutboundAllowed()) return {};
  return base::Fail(base::Errorf("{}: vorsa outbound", ErrModuleDisabled));
}

bool Deps::inboundAllowed() const {
  if (!Access) return true;
  // Inbound is asked only of an enabled module.
  return Access->VorsaEnabled() && Access->VorsaInboundAllowed();
}

base::Status Deps::requirePermission(std::string_view feature) const {
  if (!Access || Access->VorsaAllowed(feature)) return {};
  return base::Fail(base::Errorf("{}: {}", ErrPermissionDenied, feature));
}

}  // namespace tovu::usecase
