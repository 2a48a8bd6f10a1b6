#pragma once
// The two persisted records of a Client, "ui.json" and "session.json".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/error.h"
#include "common/secret.h"
#include "common/json.h"

namespace tvx::client {

inline constexpr std::uint32_t kPrivacyConsentVersion = 1;

std::string default_data_mode();

struct UiState {
  bool vpn_notice_accepted = false;
  bool privacy_agreed = false;
  std::uint32_t privacy_consent_version = 0;
  std::optional<std::string> selected_key;
  bool no_auto_route = false;
  std::string data_mode = default_data_mode();

  bool consent_given() const { return privacy_agreed && privacy_consent_version == kPrivacyConsentVersion; }
  bool operator==(const UiState&) const = default;
};

struct StoredSession {
  std::uint64_t uid = 0;
  SecretText token;  // wiped when the session is dropped
  std::int32_t login_type = 0;
  bool is_expire = false;
  std::uint64_t expire_time = 0;
  std::int32_t vip_type = 0;
  std::optional<std::string> email;
  std::optional<std::string> country_code;
  std::optional<std::string> phone;

  bool operator==(const StoredSession&) const = default;
};

// Strict readers: one JSON object, no key twice, nothing after it, every listed
// key of the right type (required ones present); unlisted keys are ignored.
Result<UiState> parse_ui_state(std::string_view text);
Result<StoredSession> parse_session(std::string_view text);

// The pretty file forms, fields in record order, absent values as null.
std::string ui_state_text(const UiState& ui);
std::string session_text(const StoredSession& session);

// Writers of the data directory's files; failures are "IO" with the system's text.
CoreResult<void> save_ui_state(const std::string& data_dir, const UiState& ui);
CoreResult<void> save_session_file(const std::string& data_dir, const StoredSession& session);

inline constexpr std::string_view kUiFile = "ui.json";
inline constexpr std::string_view kSessionFile = "session.json";

}  // namespace tvx::client
