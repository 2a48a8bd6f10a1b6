/*
 * Hands out one heap-allocated logger, still usable while other statics are destroyed.
 */
#include "tunnel_log.h"

namespace tvx::tunnel {

const platform::Logger& tunnel_logger() {
  static const platform::Logger* logger = new platform::Logger(platform::kLogSubsystem, platform::kLogTunnelAcceptance);
  return *logger;
}

}  // namespace tvx::tunnel
