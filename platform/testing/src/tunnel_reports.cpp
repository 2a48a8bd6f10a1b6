/*
 * Decodes a line with the VPN control decoder itself and copies out three fields, so tests accept
 * exactly what it accepts.
 */
#include "platform/tunnel_reports.h"

#include "vpn/control.h"

namespace tvx::platform::testing {

std::optional<TunnelReportLine> read_tunnel_report(const std::string& line) {
  auto report = vpn::decode_report(line);
  if (!report) return std::nullopt;
  return TunnelReportLine{report->status, report->connected_date_ms, report->last_error};
}

}  // namespace tvx::platform::testing
