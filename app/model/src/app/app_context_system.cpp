// Apart from app_context.cpp so that code over another client links without
// the system's path and queue lookups.
#include "app/app_context.h"
#include "client/kelm_client.h"

namespace tvx::app {

std::unique_ptr<AppContext> AppContext::create(std::shared_ptr<platform::Queue> main_queue, Systems systems) {
  // The client first: its core handle exists before the model does.
  std::shared_ptr<CoreClient> client = KelmClient::create_default(main_queue);
  return create(std::move(main_queue), std::move(client), std::move(systems));
}

}  // namespace tvx::app
