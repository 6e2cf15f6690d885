#include "app/session_services.hpp"

#include "app/chat_wiring.hpp"
#include "app/dispatch_wiring.hpp"
#include "app/inbox_wiring.hpp"
#include "app/ingest_wiring.hpp"
#include "app/memory_wiring.hpp"
#include "app/schedule_wiring.hpp"
#include "app/upkeep_wiring.hpp"
#include "secrets/credential_store.hpp"

namespace nolva::app {

boot::session::SessionServices session_services() {
  boot::session::SessionServices services;
  services.credentials = secrets::default_credential_store();
  services.registrars.push_back(memory_service_registrar());
  services.registrars.push_back(inbox_service_registrar());
  services.registrars.push_back(chat_service_registrar());
  services.registrars.push_back(dispatch_service_registrar());
  services.registrars.push_back(ingest_service_registrar());
  services.registrars.push_back(upkeep_service_registrar());
  services.registrars.push_back(schedule_service_registrar());
  return services;
}

}  // namespace nolva::app
