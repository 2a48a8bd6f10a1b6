// A tunnel's report line read as the app's end of the control socket reads
// it, for tests and fuzz targets of what the app builds on the reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/vpn.h"

namespace tvx::platform::testing {

struct TunnelReportLine {
  VpnStatus status = VpnStatus::disconnected;
  std::optional<std::int64_t> connected_date_ms;
  std::optional<Error> last_error;
};

// nullopt for a line the app's end would not take as a report.
std::optional<TunnelReportLine> read_tunnel_report(const std::string& line);

}  // namespace tvx::platform::testing
