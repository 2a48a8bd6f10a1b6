// The tunnel's error domain with its fixed texts, and its one logger.
#include <gtest/gtest.h>

#include "platform/tun.h"
#include "support/fakes.h"
#include "tunnel_error.h"
#include "tunnel_log.h"

namespace tvx::tunnel_test {
namespace {

using tunnel::TunnelErrorCode;

// Pins what the tunnel shows to the outside: the number, domain and text of its errors, and the
// identity of its logger. One table ties each listed code to its number and text, and a second
// test holds two errors made by the platform against the same domain and numbers. The logger test
// checks that entries reach a capture unchanged.
TEST(TunnelError, CodesAndTexts) {
  struct Case {
    TunnelErrorCode code;
    long number;
    const char* text;
  };
  const std::vector<Case> cases = {
      {TunnelErrorCode::unavailable, 1002, "当前设备暂时无法启动加速。请重试，或联系客服。"},
      {TunnelErrorCode::login_rejected, 1003, "当前账号暂时无法使用这条线路。请重新登录或更换线路。"},
      {TunnelErrorCode::timed_out, 1004, "启动加速超时。请重试或更换线路。"},
      {TunnelErrorCode::cancelled, 1005, "已取消启动加速。"},
      {TunnelErrorCode::line_interrupted, 1006, "当前线路连接中断。请重试或更换线路。"},
      {TunnelErrorCode::internal, 1007, "加速遇到问题，请重试。"},
      {TunnelErrorCode::busy, 1008, "加速操作正在处理中，请稍候。"},
      {TunnelErrorCode::keychain_invalid, 1011, "扩展无法读取有效的协议钥匙串项。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const auto e = tunnel::make_tunnel_error(c.code);
    EXPECT_EQ(e.domain, "TolvexMacKelm.Tunnel");
    EXPECT_EQ(e.code, c.number);
    EXPECT_EQ(e.description, c.text);
    EXPECT_TRUE(tunnel::is_tunnel_error(e, c.code));
    EXPECT_FALSE(tunnel::is_tunnel_error(platform::Error{"other", c.number, c.text}, c.code));
  }
}

// These two errors come from platform functions, yet carry the tunnel's domain, so their numbers
// must stay clear of the tunnel's own.
TEST(TunnelError, RefusalsOfTheSystemShareTheDomainNotTheCodes) {
  struct Case {
    platform::Error error;
    long number;
  };
  for (const Case& c : {Case{platform::dns_refused_error(), 1012}, Case{platform::route_conflict_error(), 1013}}) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(c.error.domain, tunnel::kTunnelErrorDomain);
    EXPECT_EQ(c.error.code, c.number);
    EXPECT_FALSE(c.error.description.empty());
    // This list repeats the numbers of the table in CodesAndTexts; a code added there has to be
    // added here as well.
    for (long own : {1002, 1003, 1004, 1005, 1006, 1007, 1008, 1011}) EXPECT_NE(c.error.code, own);
  }
}

TEST(TunnelLog, OneLoggerUnderTheTunnelsCategory) {
  const auto& logger = tunnel::tunnel_logger();
  // Comparing addresses proves that both calls return the same object, not two equal loggers.
  EXPECT_EQ(&logger, &tunnel::tunnel_logger());
  EXPECT_EQ(logger.subsystem(), "com.tolvex.mac.kelm");
  EXPECT_EQ(logger.category(), "TunnelAcceptance");
  LogCapture log;
  logger.error("udp_send_failed");
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].level, platform::LogLevel::error);
  EXPECT_EQ(log.entries[0].message, "udp_send_failed");
}

}  // namespace
}  // namespace tvx::tunnel_test
