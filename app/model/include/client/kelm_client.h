// Owns the one core handle and runs every core call on a serial queue of its
// own, so the main queue never waits on the core's network I/O.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/client_configuration.h"
#include "client/core_client.h"
#include "client/core_library.h"
#include "common/secret.h"
#include "platform/queue.h"

namespace tvx::app {

// Replies the wrapper makes up itself.
inline constexpr const char* kNoClientReply =
    R"({"ok":false,"error":{"code":"NO_CLIENT","message":"无法读取或初始化 Tolvex 本地数据。请检查应用的数据目录。"}})";
inline constexpr const char* kBadRequestReply = R"({"ok":false,"error":{"code":"BAD_JSON","message":"无法编码请求"}})";
inline constexpr const char* kNullReply = R"({"ok":false,"error":{"code":"FFI","message":"核心没有返回结果"}})";

class KelmClient final : public CoreClient, public std::enable_shared_from_this<KelmClient> {
 public:
  struct Options {
    // Used unchanged when given; otherwise resolved from `environment`.
    std::optional<std::string> data_dir;
    ClientEnvironment environment;
    // The serial queue of core calls ("tolvex.kelm.client" in the app).
    std::shared_ptr<platform::Queue> queue;
    CoreLibrary* core = &linked_core_library();
  };

  // Creates the core handle on the calling thread. Never fails: without a
  // handle every command answers NO_CLIENT.
  static std::shared_ptr<KelmClient> create(std::shared_ptr<platform::Queue> main_queue, Options options);
  // The app's client: a fresh serial queue and the system's environment.
  static std::shared_ptr<KelmClient> create_default(std::shared_ptr<platform::Queue> main_queue);
  // The same with another bundle's version.
  static std::shared_ptr<KelmClient> create_default(std::shared_ptr<platform::Queue> main_queue,
                                                    const platform::Bundle& bundle);
  ~KelmClient() override;
  KelmClient(const KelmClient&) = delete;
  KelmClient& operator=(const KelmClient&) = delete;

  void invoke(json::Value request, ReplyHandler completion) override;
  void copy_tunnel_login(std::uint64_t uid, LoginHandler completion) override;

  bool has_handle() const { return handle_ != nullptr; }
  // The configuration the handle was created from.
  const json::Value& configuration() const { return configuration_; }

 private:
  KelmClient(std::shared_ptr<platform::Queue> main_queue, std::shared_ptr<platform::Queue> queue, CoreLibrary* core)
      : main_(std::move(main_queue)), queue_(std::move(queue)), core_(core) {}
  SecretText run_command(const json::Value& request);
  std::optional<json::Value> run_copy_login(std::uint64_t uid);

  std::shared_ptr<platform::Queue> main_;
  std::shared_ptr<platform::Queue> queue_;
  CoreLibrary* core_;
  json::Value configuration_;
  // Written once at creation, only read afterwards.
  void* handle_ = nullptr;
};

// Parses reply text; anything but a JSON object becomes the BAD_JSON reply.
json::Value parse_reply(std::string_view text);

}  // namespace tvx::app
