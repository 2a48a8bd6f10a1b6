/*
 * Picks the action for a status by comparing whole texts in turn; the returned views refer to
 * string literals, so callers may keep them indefinitely.
 */
#include "domain/vpn_action.h"

namespace tvx::domain {

std::string_view vpn_action(std::string_view status) {
  if (status == "failed" || status == "invalid" || status == "blocked") return "recover";
  if (status == "needs_config") return "configure";
  if (status == "not_activated") return "dismiss";
  if (status == "connected") return "disconnect";
  if (status == "preparing" || status == "connecting" || status == "reasserting" || status == "disconnecting") {
    return "wait";
  }
  return "connect";
}

}  // namespace tvx::domain
