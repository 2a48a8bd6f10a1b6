/*
 * Builds the fixed domain, code and Chinese user message for refused DNS settings and for
 * conflicting routes.
 */
#include "platform/tun.h"

namespace tvx::platform {

Error dns_refused_error() {
  return Error{kTunnelSettingsErrorDomain, kDnsRefusedCode, "系统拒绝了加速的 DNS 设置。请重试，或联系客服。"};
}

Error route_conflict_error() {
  return Error{kTunnelSettingsErrorDomain, kRouteConflictCode,
               "本机的其他路由规则会让加速的流量绕开加速线路。请关闭其他 VPN 或代理后重试。"};
}

}  // namespace tvx::platform
