#include "client/state.h"

#include <sys/stat.h>

#include <limits>

#include "common/fs.h"
#include "common/text.h"

namespace tvx::client {

// UiState starts from this value, so a file without "data_mode" ends up with it.
std::string default_data_mode() { return "fec"; }

namespace {

// Field readers over one object; the first mistake rejects the whole file.
class Fields {
 public:
  explicit Fields(const json::Value& obj) : obj_(obj) {}

  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

  // The take callback checks the value, stores it and returns false to reject it. A rejected
  // number that is merely out of range is therefore also reported as an invalid type.
  template <class F>
  void read(const char* key, bool required, F&& take) {
    // Without this stop a later field could overwrite the first error.
    if (!ok()) return;
    const json::Value* v = json::get_member(obj_, key);
    // An absent optional key leaves the target untouched, so the default set by the record stays
    // in force.
    if (v == nullptr) {
      if (required) error_ = std::string("missing field `") + key + "`";
      return;
    }
    if (!take(*v)) error_ = std::string("invalid type for field `") + key + "`";
  }

  void boolean(const char* key, bool required, bool& out) {
    read(key, required, [&](const json::Value& v) {
      if (!v.is_boolean()) return false;
      out = v.get<bool>();
      return true;
    });
  }

  // Always a required key. The value is read at 64 bits and compared with the target's limits
  // before the cast, which would otherwise change it: 2147483648 is refused for a 32-bit
  // login_type instead of turning negative.
  template <class Int>
  void integer(const char* key, Int& out) {
    read(key, true, [&](const json::Value& v) {
      if constexpr (std::is_signed_v<Int>) {
        auto i = json::as_i64(v);
        if (!i || *i < std::numeric_limits<Int>::min() || *i > std::numeric_limits<Int>::max()) return false;
        out = static_cast<Int>(*i);
      } else {
        auto u = json::as_u64(v);
        if (!u || *u > std::numeric_limits<Int>::max()) return false;
        out = static_cast<Int>(*u);
      }
      return true;
    });
  }

  void string(const char* key, bool required, std::string& out) {
    read(key, required, [&](const json::Value& v) {
      if (!v.is_string()) return false;
      out = v.get<std::string>();
      return true;
    });
  }

  // Null clears the target, while an absent key leaves it as it was; for a fresh record both mean
  // no value.
  void optional_string(const char* key, std::optional<std::string>& out) {
    read(key, false, [&](const json::Value& v) {
      if (v.is_null()) {
        out.reset();
        return true;
      }
      if (!v.is_string()) return false;
      out = v.get<std::string>();
      return true;
    });
  }

 private:
  // Held by reference, so the parsed object must outlive the reader; the parsers keep it in a
  // local declared earlier.
  const json::Value& obj_;
  std::string error_;
};

Result<json::Value> parse_object(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return v;
  if (!v->is_object()) return fail("expected an object");
  return v;
}

json::Ordered optional_json(const std::optional<std::string>& s) { return s ? json::Ordered(*s) : json::Ordered(nullptr); }

CoreResult<void> io_error(std::string&& text) { return fail_with("IO", std::move(text)); }

}  // namespace

Result<UiState> parse_ui_state(std::string_view text) {
  auto obj = parse_object(text);
  if (!obj) return fail(std::move(obj).error());
  UiState ui;
  Fields f(*obj);
  f.boolean("vpn_notice_accepted", false, ui.vpn_notice_accepted);
  f.boolean("privacy_agreed", false, ui.privacy_agreed);
  // Read by hand because integer() would make the key required. When it is absent the version
  // stays 0, which differs from kPrivacyConsentVersion, so consent_given() is false even if
  // privacy_agreed is true.
  f.read("privacy_consent_version", false, [&](const json::Value& v) {
    auto u = json::as_u64(v);
    if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return false;
    ui.privacy_consent_version = static_cast<std::uint32_t>(*u);
    return true;
  });
  f.optional_string("selected_key", ui.selected_key);
  // The one key this record cannot do without: an empty object is rejected with "missing field
  // `no_auto_route`".
  f.boolean("no_auto_route", true, ui.no_auto_route);
  f.string("data_mode", false, ui.data_mode);
  if (!f.ok()) return fail(f.error());
  return ui;
}

Result<StoredSession> parse_session(std::string_view text) {
  auto obj = parse_object(text);
  if (!obj) return fail(std::move(obj).error());
  StoredSession s;
  Fields f(*obj);
  f.integer("uid", s.uid);
  std::string token;
  f.string("token", true, token);
  s.token = SecretText(std::move(token));
  wipe(token);
  f.integer("login_type", s.login_type);
  f.boolean("is_expire", true, s.is_expire);
  f.integer("expire_time", s.expire_time);
  f.integer("vip_type", s.vip_type);
  f.optional_string("email", s.email);
  f.optional_string("country_code", s.country_code);
  f.optional_string("phone", s.phone);
  if (!f.ok()) return fail(f.error());
  return s;
}

std::string ui_state_text(const UiState& ui) {
  json::Ordered o = json::Ordered::object();
  o["vpn_notice_accepted"] = ui.vpn_notice_accepted;
  o["privacy_agreed"] = ui.privacy_agreed;
  o["privacy_consent_version"] = ui.privacy_consent_version;
  o["selected_key"] = optional_json(ui.selected_key);
  o["no_auto_route"] = ui.no_auto_route;
  o["data_mode"] = ui.data_mode;
  return json::write_pretty(o);
}

std::string session_text(const StoredSession& s) {
  json::Ordered o = json::Ordered::object();
  o["uid"] = s.uid;
  o["token"] = s.token.str();
  o["login_type"] = s.login_type;
  o["is_expire"] = s.is_expire;
  o["expire_time"] = s.expire_time;
  o["vip_type"] = s.vip_type;
  o["email"] = optional_json(s.email);
  o["country_code"] = optional_json(s.country_code);
  o["phone"] = optional_json(s.phone);
  std::string text = json::write_pretty(o);
  wipe(o["token"].get_ref<std::string&>());
  return text;
}

CoreResult<void> save_ui_state(const std::string& data_dir, const UiState& ui) {
  // Nothing secret is in this record, so it asks for the ordinary mode, unlike the session file.
  auto written = fs::write_atomic(fs::join(data_dir, kUiFile), ui_state_text(ui), 0666);
  if (!written) return io_error(std::move(written).error());
  return {};
}

// The token is a secret: the file is made owner-only from its first byte and
// replaced atomically, so it is never readable by others nor left truncated.
CoreResult<void> save_session_file(const std::string& data_dir, const StoredSession& session) {
  const std::string path = fs::join(data_dir, kSessionFile);
  SecretText text = session_text(session);  // holds the token: wiped when done
  // Once this succeeds the new file is in place, so an error from the chmod below is reported even
  // though the session has been written.
  auto written = fs::write_atomic(path, text, 0600);
  if (!written) return io_error(std::move(written).error());
  // The file-mode mask may have taken owner bits away; the owner must still be
  // able to read it back at the next start.
  if (::chmod(path.c_str(), 0600) != 0) return io_error(text::last_os_error());
  return {};
}

}  // namespace tvx::client
