// The lab SIP account the console smoke modes use, read from the
// environment on every call. The password only ever comes from there.
#pragma once

#include <string>

namespace tovu::alphaconfig {

struct LabAccount {
  std::string Label;      // QIV_SMOKE_LABEL
  std::string AOR;        // QIV_SMOKE_AOR
  std::string User;       // QIV_SMOKE_USER
  std::string Pass;       // QIV_SMOKE_PASS; never printed
  std::string Registrar;  // QIV_SMOKE_REGISTRAR
  std::string Transport = "udp";
  int ExpiresSeconds = 300;
  std::string VoicemailNumber = "*97";
};

// Unset variables read as empty text.
LabAccount Account();

}  // namespace tovu::alphaconfig
