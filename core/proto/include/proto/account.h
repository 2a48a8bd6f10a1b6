#pragma once
// Sign-up and account messages of the service. Requests are encoded, replies
// decoded; a decode either returns the whole record or an error text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "proto/wire.h"

namespace tvx::proto {

// The account record nested in several replies.
struct UserProfile {
  std::uint64_t uid = 0;                      // 1, required
  std::optional<std::string> token;           // 2
  std::optional<std::uint64_t> ext3;          // 3
  std::int32_t user_status = 0;               // 4, required; 2 = membership expired
  std::uint64_t expiretime = 0;               // 5, required; seconds since 1970
  std::optional<std::string> ext6;            // 6
  std::optional<std::uint64_t> ext11;         // 11
  std::optional<std::int32_t> ext12;          // 12
  std::optional<std::string> email;           // 13
  std::optional<std::string> ext14;           // 14
  std::optional<std::string> ext15;           // 15
  std::optional<std::int32_t> country_code;   // 16
  std::optional<std::uint64_t> phone;         // 17
  std::optional<std::int32_t> vip_type;       // 18

  static Result<UserProfile> decode(ByteView in);
};

// "signup.ActiveAnonymous"
struct AnonymousRegistRequest {
  std::int32_t kind = 1;  // 1
  Bytes encode() const;
};

struct AnonymousRegistResponse {
  std::int32_t ret = 0;                  // 1, required
  std::optional<UserProfile> profile;    // 2
  std::optional<std::string> password;   // 3, never stored
  static Result<AnonymousRegistResponse> decode(ByteView in);
};

// "signup.SignupSendSmsCode"
struct SignupSendSmsCodeRequest {
  std::int32_t country_code = 0;         // 1
  std::uint64_t phone = 0;               // 2
  std::optional<std::string> ticket;     // 3, captcha ticket
  std::optional<std::string> randstr;    // 4, captcha random string
  Bytes encode() const;
};

struct SignupSendSmsCodeResponse {
  std::int32_t ret = 0;                  // 1, required
  std::optional<std::int32_t> delay;     // 2, seconds until the next code
  static Result<SignupSendSmsCodeResponse> decode(ByteView in);
};

// "signup.SignupBySmsCode"
struct SignupBySmsCodeRequest {
  std::int32_t country_code = 0;  // 1
  std::uint64_t phone = 0;        // 2
  std::string sms_code;           // 3
  Bytes encode() const;
};

// Reply of "signup.SignupBySmsCode" and of "account.GetUserStatus".
struct SignupBySmsCodeResponse {
  std::int32_t ret = 0;                // 1, required
  std::optional<UserProfile> profile;  // 2
  static Result<SignupBySmsCodeResponse> decode(ByteView in);
};
using GetUserStatusResponse = SignupBySmsCodeResponse;

// "account.GetAccessServer"
struct GetAccessServerRequest {
  std::uint64_t uid = 0;                  // 2
  std::optional<bool> no_auto_route;      // 3
  std::optional<std::string> city;        // 4
  Bytes encode() const;
};

struct GetAccessServerResponse {
  std::int32_t ret = 0;                 // 1, required
  std::vector<std::string> servers;     // 2, repeated, arrival order
  std::optional<std::int32_t> ext3;     // 3
  std::optional<UserProfile> profile;   // 4
  static Result<GetAccessServerResponse> decode(ByteView in);
};

// "account.LogoutDevice"
struct LogoutDeviceRequest {
  std::uint64_t uid = 0;   // 2
  std::int32_t kind = 1;   // 3
  Bytes encode() const;
};

struct LogoutDeviceResponse {
  std::int32_t ret = 0;  // 1, required
  static Result<LogoutDeviceResponse> decode(ByteView in);
};

}  // namespace tvx::proto
