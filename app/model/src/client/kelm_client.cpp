#include "client/kelm_client.h"

#include "common/secret.h"
#include "common/text.h"

namespace tvx::app {
namespace {

// Serialises compactly; nullopt when it holds text that is not UTF-8 (which
// must fail the request rather than reach the core with replaced bytes).
std::optional<std::string> encode(const json::Value& v) {
  try {
    return v.dump(-1, ' ', false, json::Value::error_handler_t::strict);
  } catch (const json::Value::exception&) {
    return std::nullopt;
  }
}

// Copies a core text and hands it back at once, whatever happens next. The
// replies may carry the token: the copy wipes itself.
SecretText take_text(CoreLibrary& core, char* text) {
  SecretText copy(text);
  core.string_free(text);
  return copy;
}

// The three login texts of `doc`, all of them texts, for `uid`.
std::optional<json::Value> checked_login(const json::Value& doc, std::uint64_t uid) {
  if (!doc.is_object()) return std::nullopt;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) return std::nullopt;
  }
  const std::string* login_uid = json::get_string(doc, "loginUid");
  const std::string* token = json::get_string(doc, "loginToken");
  const std::string* dev_info = json::get_string(doc, "loginDevInfo");
  if (!login_uid || *login_uid != std::to_string(uid)) return std::nullopt;
  if (!token || token->empty() || !dev_info || dev_info->empty()) return std::nullopt;
  return json::Value::object({{"loginUid", *login_uid}, {"loginToken", *token}, {"loginDevInfo", *dev_info}});
}

}  // namespace

json::Value parse_reply(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  return json::Value::object(
      {{"ok", false}, {"error", json::Value::object({{"code", "BAD_JSON"}, {"message", "核心返回的不是 JSON"}})}});
}

std::shared_ptr<KelmClient> KelmClient::create(std::shared_ptr<platform::Queue> main_queue, Options options) {
  std::shared_ptr<KelmClient> client(new KelmClient(std::move(main_queue), std::move(options.queue), options.core));
  client->configuration_ = client_configuration(options.environment, options.data_dir);
  if (auto text = encode(client->configuration_); text && text::is_utf8(*text)) {
    client->handle_ = client->core_->create(text->c_str());
  }
  return client;
}

KelmClient::~KelmClient() {
  if (handle_ != nullptr) core_->destroy(handle_);
}

SecretText KelmClient::run_command(const json::Value& request) {
  if (handle_ == nullptr) return kNoClientReply;
  auto text = encode(request);
  if (!text || !text::is_utf8(*text)) return kBadRequestReply;
  char* out = core_->invoke(handle_, text->c_str());
  if (out == nullptr) return kNullReply;
  return take_text(*core_, out);
}

std::optional<json::Value> KelmClient::run_copy_login(std::uint64_t uid) {
  if (handle_ == nullptr) return std::nullopt;
  char* out = core_->copy_tunnel_login(handle_, uid);
  if (out == nullptr) return std::nullopt;
  auto parsed = json::parse_strict(take_text(*core_, out));
  if (!parsed) return std::nullopt;
  // The document holds the token: only its checked copy leaves, the rest is wiped.
  auto login = checked_login(*parsed, uid);
  wipe(*parsed);
  return login;
}

void KelmClient::invoke(json::Value request, ReplyHandler completion) {
  // The work item holds the wrapper, so the handle outlives every queued call.
  queue_->async([self = shared_from_this(), request = std::move(request), completion = std::move(completion)]() mutable {
    json::Value reply = parse_reply(self->run_command(request));
    // The last reference may go with this block: let it go on the main queue,
    // never on the client's own queue, which cannot join itself.
    auto main = self->main_;
    main->async([self = std::move(self), completion = std::move(completion), reply = std::move(reply)]() mutable {
      completion(std::move(reply));
    });
  });
}

void KelmClient::copy_tunnel_login(std::uint64_t uid, LoginHandler completion) {
  queue_->async([self = shared_from_this(), uid, completion = std::move(completion)]() mutable {
    auto login = self->run_copy_login(uid);
    auto main = self->main_;
    main->async([self = std::move(self), completion = std::move(completion), login = std::move(login)]() mutable {
      completion(std::move(login));
    });
  });
}

}  // namespace tvx::app
