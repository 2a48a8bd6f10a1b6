// The tunnel's one log: fixed event names under "TunnelAcceptance".
#pragma once

#include "platform/log.h"

namespace tvx::tunnel {

// Created on first use, once per process, never released.
const platform::Logger& tunnel_logger();

}  // namespace tvx::tunnel
