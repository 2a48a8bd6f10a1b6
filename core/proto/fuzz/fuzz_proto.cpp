// Every service-reply decoder over the same bytes: none may crash, read out of
// bounds or leak, whatever arrives from the network.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proto/account.h"
#include "proto/envelope.h"
#include "proto/wire.h"

using namespace tvx::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  auto proxy = ProxyResponse::decode(in);
  if (proxy.ok() && proxy->payload) {
    // A decoded envelope's payload goes on to a method decoder, as in a call.
    (void)GetAccessServerResponse::decode(ByteView(*proxy->payload));
  }
  (void)UserProfile::decode(in);
  (void)AnonymousRegistResponse::decode(in);
  (void)SignupSendSmsCodeResponse::decode(in);
  (void)SignupBySmsCodeResponse::decode(in);
  auto access = GetAccessServerResponse::decode(in);
  if (access.ok()) {
    for (const auto& s : access->servers) {
      if (s.size() > size) std::abort();
    }
  }
  (void)LogoutDeviceResponse::decode(in);

  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t before = pos;
    if (!read_field(in, pos).ok()) break;
    if (pos <= before || pos > size) std::abort();
  }
  return 0;
}
