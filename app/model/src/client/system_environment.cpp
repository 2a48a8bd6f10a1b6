// Kept apart from the configuration rules so that they build and test without
// the platform layer's system lookups.
#include "client/client_configuration.h"
#include "client/kelm_client.h"
#include "platform/bundle.h"
#include "platform/paths.h"

namespace tvx::app {

ClientEnvironment system_client_environment(const platform::Bundle& bundle) {
  ClientEnvironment env;
  env.application_support_dir = platform::application_support_dir();
  env.temporary_dir = platform::temporary_dir();
  // A bundle without this text leaves nullopt, which client_configuration turns into "1.0.0". The
  // bundle decides nothing else here; directories, system version and languages are the same for
  // any bundle.
  env.short_version = bundle.info_string("CFBundleShortVersionString");
  env.os_version = platform::os_version();
  env.preferred_languages = platform::preferred_languages();
  return env;
}

std::shared_ptr<KelmClient> KelmClient::create_default(std::shared_ptr<platform::Queue> main_queue) {
  return create_default(std::move(main_queue), platform::Bundle::main());
}

std::shared_ptr<KelmClient> KelmClient::create_default(std::shared_ptr<platform::Queue> main_queue,
                                                       const platform::Bundle& bundle) {
  // With data_dir left unset the directory is resolved from the environment, and core keeps its
  // default, the linked library.
  Options options;
  options.environment = system_client_environment(bundle);
  // Each client gets a queue of its own, so calls on its handle run one after another.
  options.queue = platform::make_serial_queue("tolvex.kelm.client");
  return create(std::move(main_queue), std::move(options));
}

}  // namespace tvx::app
