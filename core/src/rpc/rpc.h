#pragma once
// The service RPC: a method's request wrapped in the proxy envelope, posted as
// the form field "rpcbody", and the method's reply unwrapped from the answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/transport.h"
#include "proto/dev_info.h"
#include "proto/wire.h"

namespace tvx::rpc {

// `code` is the proxy's non-zero result code when it refused the call, and -1
// for every transport, status or format failure.
struct RpcError {
  std::string message;
  std::int32_t code = -1;
};

using Transport = http::FormTransport;

inline constexpr std::string_view kAppWord = "tolvex";
inline constexpr std::string_view kUserAgent = "mac";
inline constexpr std::string_view kPath = "/rpcproxy";

// "https://" + host + "/rpcproxy".
std::string endpoint_url(std::string_view host);

// Percent-encodes every byte but A-Z, a-z, 0-9, "-", "." and "_".
std::string form_encode(std::string_view text);

// The device description the desktop client sends with every call and the
// tunnel login.
proto::DevInfo mac_dev_info(std::string_view app_version, std::string_view os_version,
                            std::string_view device_id, std::string_view install_id);

// The POST body for one call: "rpcbody=" and the form-encoded base64 of the
// envelope.
std::string request_body(std::optional<std::uint64_t> uid, const std::optional<std::string>& token,
                         std::string_view method, const proto::Bytes& request, const proto::DevInfo& device);

// Unwraps an answer of the endpoint into the method's reply bytes.
Result<proto::Bytes, RpcError> interpret_http(const http::HttpResponse& response);

// One attempt, no retry. `request` is taken over.
Result<proto::Bytes, RpcError> call(const Transport& transport, std::string_view url, std::string_view user_agent,
                                    std::optional<std::uint64_t> uid, std::optional<std::string> token,
                                    std::string_view method, proto::Bytes request, const proto::DevInfo& device);

}  // namespace tvx::rpc
