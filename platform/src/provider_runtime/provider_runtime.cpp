/*
 * Fails at once with 1 and never calls the factory.
 */
#include "platform/provider_runtime.h"

namespace tvx::platform {

int run_packet_tunnel_provider(int, char**, ProviderFactory) { return 1; }

}  // namespace tvx::platform
