#pragma once
// The one way every sign-in and SMS command judges a service reply: the call's
// own failure as it is, an undecodable payload as "PROTO", and a non-zero
// result code as "RPC" with that code.

#include <utility>

#include "client/error.h"
#include "client/rpc_call.h"
#include "proto/wire.h"

namespace tvx::client {

template <class Reply>
CoreResult<Reply> handle_reply(CoreResult<proto::Bytes> payload) {
  if (!payload) return fail(std::move(payload).error());
  auto decoded = Reply::decode(*payload);
  if (!decoded) return fail_with("PROTO", std::move(decoded).error());
  if (decoded->ret != 0) return fail(rpc_error(decoded->ret));
  return std::move(*decoded);
}

}  // namespace tvx::client
