/*
 * Builds and recognises the tunnel's errors. Recognition compares domain and code only, so the
 * user-facing texts can be reworded without affecting it.
 */
#include "tunnel_error.h"

namespace tvx::tunnel {
namespace {

const char* description(TunnelErrorCode code) {
  switch (code) {
    case TunnelErrorCode::unavailable: return "当前设备暂时无法启动加速。请重试，或联系客服。";
    case TunnelErrorCode::login_rejected: return "当前账号暂时无法使用这条线路。请重新登录或更换线路。";
    case TunnelErrorCode::timed_out: return "启动加速超时。请重试或更换线路。";
    case TunnelErrorCode::cancelled: return "已取消启动加速。";
    case TunnelErrorCode::line_interrupted: return "当前线路连接中断。请重试或更换线路。";
    case TunnelErrorCode::internal: return "加速遇到问题，请重试。";
    case TunnelErrorCode::busy: return "加速操作正在处理中，请稍候。";
    case TunnelErrorCode::keychain_invalid: return "扩展无法读取有效的协议钥匙串项。";
  }
  // Reached only by a value outside the enumeration, such as a number cast to it; the error then
  // carries an empty text.
  return "";
}

}  // namespace

platform::Error make_tunnel_error(TunnelErrorCode code) {
  return platform::Error{kTunnelErrorDomain, static_cast<long>(code), description(code)};
}

bool is_tunnel_error(const platform::Error& error, TunnelErrorCode code) {
  return error.domain == kTunnelErrorDomain && error.code == static_cast<long>(code);
}

}  // namespace tvx::tunnel
