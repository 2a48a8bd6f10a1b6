// Apart from app_context.cpp so that code over another client links without
// the system's path, queue and bundle lookups.
#include "app/app_context.h"
#include "client/kelm_client.h"
#include "lines/speed_line.h"
#include "model/localization.h"
#include "platform/bundle_resources.h"

namespace tvx::app {

std::unique_ptr<AppContext> AppContext::create(std::shared_ptr<platform::Queue> main_queue, Systems systems) {
  // Before any line is read: the model's texts come from the bundle's default
  // table, region names in the bundle's first preferred localisation.
  const platform::BundleResources& resources = platform::BundleResources::main();
  const auto& preferred = resources.preferred_localizations();
  set_region_name_locale(preferred.empty() ? std::string(platform::kDevelopmentLocalization) : preferred.front());
  set_translator([&resources](std::string_view key) { return resources.localized(std::string(key)); });

  // The client first: its core handle exists before the model does.
  std::shared_ptr<CoreClient> client = KelmClient::create_default(main_queue);
  return create(std::move(main_queue), std::move(client), std::move(systems));
}

}  // namespace tvx::app
