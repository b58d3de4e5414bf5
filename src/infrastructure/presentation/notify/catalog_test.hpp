// The notification texts of the tests: small catalogs in the page's format.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "infrastructure/presentation/i18n/i18n.hpp"

namespace tovu::notify::testcatalog {

// Builds a new catalog on each call from texts held in memory, so the tests need no files on disk.
// The pt-BR and en-US entries have the same keys, and es-ES is an empty object. A key that
// notify.cpp starts to use must be added here as well, with the same placeholder names, {queue}
// and {code}.
inline std::shared_ptr<const i18n::Catalog> Load() {
  static const std::map<std::string, std::string> kFiles = {
      {"pt-BR.json", R"j({"notify": {
          "incomingTitle": "Chamada recebida", "incomingTitleQueue": "Chamada da fila {queue}",
          "missedTitle": "Chamada perdida", "registrationTitle": "Falha de registro",
          "registrationFailed": "não registrada", "registrationCode": "código {code}",
          "registrationNoResponse": "o servidor não responde",
          "registrationCredentials": "usuário ou senha recusados ({code})",
          "field": {"protocol": "Protocolo", "name": "Nome", "contact": "Contato", "queue": "Fila",
                    "account": "Conta", "state": "Estado", "reason": "Motivo"}}})j"},
      {"en-US.json", R"j({"notify": {
          "incomingTitle": "Incoming call", "incomingTitleQueue": "Call from queue {queue}",
          "missedTitle": "Missed call", "registrationTitle": "Registration failed",
          "registrationFailed": "not registered", "registrationCode": "code {code}",
          "registrationNoResponse": "the server does not answer",
          "registrationCredentials": "user name or password refused ({code})",
          "field": {"protocol": "Protocol", "name": "Name", "contact": "Contact", "queue": "Queue",
                    "account": "Account", "state": "State", "reason": "Reason"}}})j"},
      {"es-ES.json", R"({})"},
  };
  // The loader asks for files by name. at() throws for a name missing from the table, so a file
  // the catalog newly expects shows up as a test failure instead of an empty text.
  auto c = i18n::Catalog::Load(
      [](std::string_view name) -> base::Result<std::string> { return kFiles.at(std::string(name)); }, {});
  return std::make_shared<const i18n::Catalog>(std::move(c.value()));
}

}  // namespace tovu::notify::testcatalog
