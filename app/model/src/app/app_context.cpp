/*
 * Builds the model over a given client and keeps both in one context, and reads the app's display
 * name from a bundle.
 */
#include "app/app_context.h"

namespace tvx::app {

std::unique_ptr<AppContext> AppContext::create(std::shared_ptr<platform::Queue> main_queue,
                                               std::shared_ptr<CoreClient> client, Systems systems) {
  // The client is copied here and moved only afterwards, so model and context share it.
  auto model = AppModel::create({client, std::move(main_queue), std::move(systems.tunnel), std::move(systems.activator), {}});
  return std::unique_ptr<AppContext>(new AppContext(std::move(client), std::move(model)));
}

std::string display_name_of(const platform::Bundle& bundle) {
  return bundle.info_string("CFBundleDisplayName").value_or("Tolvex");
}

const std::string& app_display_name() {
  static const std::string name = display_name_of(platform::Bundle::main());
  return name;
}

}  // namespace tvx::app
