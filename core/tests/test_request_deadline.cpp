// A peer that trickles its answer, one byte every 2 s for ever, against the
// app's way in: the C ABI with its production transports, on 127.0.0.1:443 of
// a private namespace. Each call ends by the request deadline with an error,
// and a snapshot sent from a second thread meanwhile waits for the handle's
// lock only until then.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/core_handle.h"
#include "support/http_servers.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace tvx {
namespace {

using namespace std::chrono_literals;
using testing::code_of;
using testing::CoreHandle;
using testing::message_of;

std::string testca(const char* name) { return std::string(TVX_BINARY_DIR) + "/testca/" + name; }

TEST(RequestDeadline, TricklingServiceEndsTheCallAndFreesTheHandle) {
  TVX_REQUIRE_SERVICE();
  struct Case {
    const char* op;
    const char* code;
    const char* message;
    int connections;  // the line list falls back to its second document
  };
  const Case cases[] = {
      {"anonymous_sign_in", "RPC_-1", "网络请求失败，请稍后重试。", 1},
      {"refresh_lines", "CONFIG", "Connection timed out (os error 110)", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    testing::TempDir dir;
    CoreHandle core(dir.path());
    ASSERT_TRUE(core.ok());
    ASSERT_EQ(code_of(core.call_text(R"({"op":"agree_privacy","agreed":true})")), "");
    // Made before the server, so a failed check stops the server first and
    // the calls can end.
    std::future<json::Value> slow;
    std::future<json::Value> snapshot;
    http_test::ScriptedServer server({"HTTP/1.1 200 OK\r\n\r\n", http_test::End::trickle, 2000},
                                     testca("server.pem"), testca("server.key"), 443);

    const auto start = std::chrono::steady_clock::now();
    slow = std::async(std::launch::async, [&] { return core.op(c.op); });
    // Once the call is on the wire, the app's next command arrives.
    const auto ready_by = start + 20s;
    while (server.served() == 0 && std::chrono::steady_clock::now() < ready_by) std::this_thread::sleep_for(10ms);
    ASSERT_GT(server.served(), 0) << "the call never reached the server";
    snapshot = std::async(std::launch::async, [&] { return core.op("snapshot"); });
    // The call holds the handle for seconds more; the snapshot waits for it.
    EXPECT_EQ(snapshot.wait_for(2s), std::future_status::timeout) << "answered while the call held the handle";

    ASSERT_EQ(slow.wait_for(60s), std::future_status::ready) << "the call did not end";
    const json::Value reply = slow.get();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 30s);
    EXPECT_EQ(code_of(reply), c.code) << reply.dump();
    EXPECT_EQ(message_of(reply), c.message);
    EXPECT_EQ(reply["data"]["session"], nullptr);
    EXPECT_EQ(server.served(), c.connections);

    // Once the call has let go of the handle, the snapshot is answered.
    ASSERT_EQ(snapshot.wait_for(30s), std::future_status::ready) << "the snapshot was never answered";
    EXPECT_EQ(code_of(snapshot.get()), "");
  }
}

}  // namespace
}  // namespace tvx
