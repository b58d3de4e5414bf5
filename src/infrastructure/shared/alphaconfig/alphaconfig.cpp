/*
 * Fills the lab account from environment variables; fields without one keep their struct defaults.
 */
#include "infrastructure/shared/alphaconfig/alphaconfig.hpp"

#include <cstdlib>

namespace tovu::alphaconfig {

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // A std::string must not be built from the null that getenv gives.
  return v ? std::string(v) : std::string();
}
}  // namespace

LabAccount Account() {
  LabAccount a;
  a.Label = Env("QIV_SMOKE_LABEL");
  a.AOR = Env("QIV_SMOKE_AOR");
  a.User = Env("QIV_SMOKE_USER");
  a.Pass = Env("QIV_SMOKE_PASS");
  a.Registrar = Env("QIV_SMOKE_REGISTRAR");
  return a;
}

}  // namespace tovu::alphaconfig
