// The app's long-lived objects, created once at start in the app's order:
// the core client (and with it the core handle), then the model.
#pragma once

#include <memory>
#include <string>

#include "client/core_client.h"
#include "model/app_model.h"
#include "platform/bundle.h"
#include "platform/queue.h"
#include "system/tunnel_controlling.h"

namespace tvx::app {

class AppContext {
 public:
  struct Systems {
    std::shared_ptr<TunnelControlling> tunnel;
    std::shared_ptr<ExtensionActivating> activator;
  };

  // The app's context: installs the main bundle's texts for tr() and its
  // first preferred localisation for region names, then creates the
  // KelmClient on its own queue with the system's data directory, then the
  // model. Creating it sends no command.
  static std::unique_ptr<AppContext> create(std::shared_ptr<platform::Queue> main_queue, Systems systems);
  // The same over a given client.
  static std::unique_ptr<AppContext> create(std::shared_ptr<platform::Queue> main_queue,
                                            std::shared_ptr<CoreClient> client, Systems systems);

  const std::shared_ptr<CoreClient>& client() const { return client_; }
  const std::shared_ptr<AppModel>& model() const { return model_; }

 private:
  AppContext(std::shared_ptr<CoreClient> client, std::shared_ptr<AppModel> model)
      : client_(std::move(client)), model_(std::move(model)) {}
  std::shared_ptr<CoreClient> client_;
  std::shared_ptr<AppModel> model_;
};

// The product name of window titles and labels: the bundle's
// "CFBundleDisplayName" when it is text, else "Tolvex". Never localised.
std::string display_name_of(const platform::Bundle& bundle);
// The main bundle's, read once per process.
const std::string& app_display_name();

}  // namespace tvx::app
