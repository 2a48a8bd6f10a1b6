/*
 * Hands each caller the same logger, which outlives static destruction at exit.
 */
#include "tunnel_log.h"

namespace tvx::tunnel {

const platform::Logger& tunnel_logger() {
  static const platform::Logger* logger = new platform::Logger("com.tolvex.mac.kelm", "TunnelAcceptance");
  return *logger;
}

}  // namespace tvx::tunnel
