/*
 * Assembles the dependencies used in real operation; the queue and the planes are made only when
 * their functions are called.
 */
#include "provider/packet_tunnel_provider.h"

namespace tvx::tunnel {

PacketTunnelProvider::Dependencies PacketTunnelProvider::system_dependencies() {
  Dependencies d;
  d.make_queue = [] { return platform::make_serial_queue("tolvex.packet-tunnel"); };
  d.connector = platform::system_udp_connector();
  d.config_sources = ConfigSources::system();
  d.planes = real_plane_factory();
  return d;
}

}  // namespace tvx::tunnel
