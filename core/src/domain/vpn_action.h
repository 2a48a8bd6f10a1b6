#pragma once
// The primary action the interface offers for a VPN status.

#include <string_view>

namespace tvx::domain {

// Whole, case-sensitive match; any unknown status offers "connect".
std::string_view vpn_action(std::string_view status);

}  // namespace tvx::domain
