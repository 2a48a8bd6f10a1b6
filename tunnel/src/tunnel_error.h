// The tunnel's error domain: every failure the tunnel reports to the host
// system, which the app reads back from the last disconnect error.
#pragma once

#include "platform/error.h"

namespace tvx::tunnel {

inline constexpr const char* kTunnelErrorDomain = "TolvexMacKelm.Tunnel";

enum class TunnelErrorCode : long {
  unavailable = 1002,      // configuration unreadable, no server, no data plane
  login_rejected = 1003,   // the account may not use this line
  timed_out = 1004,        // an attempt's deadline passed, or the plane timed out
  cancelled = 1005,        // a pending start ended by a stop
  line_interrupted = 1006, // UDP path lost, connection ended, session ended
  internal = 1007,         // a data-plane call failed, packets refused
  busy = 1008,             // a start while an attempt or a retry is pending
  keychain_invalid = 1011, // the keychain check option is not Boolean false
};

// A new error of the domain with the code's fixed text.
platform::Error make_tunnel_error(TunnelErrorCode code);

// True for an error of the domain with this code.
bool is_tunnel_error(const platform::Error& error, TunnelErrorCode code);

}  // namespace tvx::tunnel
