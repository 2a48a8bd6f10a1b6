/*
 * Turns a numeric result code into a fixed Chinese display text through a single switch. The
 * returned views point at string literals, so they stay valid for the whole run and callers have
 * nothing to free.
 */
#include "domain/error_text.h"

namespace tvx::domain {

std::string_view error_text(std::int32_t code) {
  switch (code) {
    case -4: return "请求超时，请稍后重试。";
    case -1: return "网络请求失败，请稍后重试。";
    // Zero has a success text, so a non-empty result does not by itself mean an error.
    case 0: return "操作成功";
    case 2: return "服务器暂时无法响应，请稍后重试。";
    case 3: return "请检查输入后重试。";
    case 4: return "当前账号没有执行此操作的权限。";
    case 5: return "没有找到对应记录。";
    case 6: return "对应记录已存在。";
    case 101: return "此设备类型暂不受支持。";
    case 102: return "请更新 Tolvex 后重试。";
    case 201: return "密码不正确，请检查后重试。";
    case 202: return "此账号无法登录。请联系 Tolvex 客服。";
    case 203: return "此账号暂时无法登录，请稍后重试。";
    case 204: return "尝试次数过多，请稍后再试。";
    case 205: return "操作太频繁，请稍后再试。";
    case 206: return "安全验证未通过，请重试。";
    case 207: return "此账号已达到登录设备上限。请在已登录的手机上退出 Tolvex 账号，再重试。";
    case 208: return "登录已失效，请重新登录。";
    case 209: return "验证码已过期，请重新获取。";
    case 210: return "会员已到期。";
    case 301: return "这台设备注册的账号已达上限。";
    case 302: return "请输入有效的邮箱地址。";
    case 303: return "此设备类型暂不受支持。";
    case 304: return "无法识别此设备，请重新打开 Tolvex 后重试。";
    case 305: return "当前地区暂不可用。";
    case 410: return "短信验证码不正确，请检查后重试。";
    case 411: return "短信发送太频繁，请稍后再试。";
    // 411 and 429 share one text, as do 101 and 303; a change of wording has to be made at both
    // cases.
    case 429: return "短信发送太频繁，请稍后再试。";
    case 4002: return "暂时无法验证购买，请稍后恢复购买。";
    case 5001: return "配置已是最新。";
    default: return "暂时无法完成操作，请稍后重试。";
  }
}

}  // namespace tvx::domain
