#include "client/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "captcha/app_id.h"
#include "common/fs.h"
#include "common/text.h"
#include "identity/identity.h"

namespace tvx::client {

std::string ClientConfiguration::default_data_dir() {
  return fs::join(fs::temporary_dir(), "tolvex-mac-kelm");
}

ClientConfiguration ClientConfiguration::from_json(const json::Value& doc) {
  ClientConfiguration c;
  auto take = [&](const char* key, std::string& field) {
    // A missing or non-text member leaves the field's default alone, while an empty text replaces
    // it.
    if (const std::string* s = json::get_string(doc, key)) field = *s;
  };
  take("data_dir", c.data_dir);
  take("app_version", c.app_version);
  take("os_version", c.os_version);
  take("language", c.language);
  return c;
}

Clock Clock::system() {
  Clock c;
  c.monotonic = [] { return std::chrono::steady_clock::now(); };
  c.wall_ms = [] {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  };
  return c;
}

Transports Transports::production() {
  return Transports{std::make_shared<http::HttpTransport>(http::HttpTransport::api()),
                    std::make_shared<http::HttpTransport>(http::HttpTransport::web())};
}

namespace {

// The files of the data folder that are written through a temporary file.
void sweep_leftovers(const std::string& dir) {
  fs::sweep_temp_files(dir, {kSessionFile, kUiFile, domain::kLinesFile, tunnel::kProfileFile, "device.id",
                             "install.id"});
}

// A state file that exists must be readable UTF-8 and parse; only its absence
// means defaults.
template <class Record, class Parse>
Result<std::optional<Record>> read_state_file(const std::string& path, Parse parse) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::optional<Record>();
  auto bytes = fs::read_file(path);
  if (!bytes) return fail(std::move(bytes).error());
  // Checked before parsing, so bad bytes are reported as an encoding error and the parser is
  // handed only valid UTF-8.
  if (auto bad = text::utf8_error(*bytes)) return fail(std::move(*bad));
  auto record = parse(*bytes);
  // The path is put in front because the parser sees only the bytes and cannot say which file was
  // at fault.
  if (!record) return fail(path + ": " + record.error());
  return std::optional<Record>(std::move(*record));
}

}  // namespace

// The folder must exist before anything is read from it or the identity is stored there. An
// unreadable session or interface state file stops the opening with an error, whereas a line cache
// that is absent or does not parse only leaves the line list empty.
Result<Client> Client::open_with_advanced_network(ClientConfiguration config, Clock clock, Transports transports) {
  const std::string dir = config.data_dir;
  // Session tokens live here: a directory we create is the owner's alone.
  if (auto made = fs::make_dirs(dir, 0700); !made) return fail(std::move(made).error());
  // A save cut short by a kill leaves its temporary file, perhaps with a token.
  sweep_leftovers(dir);

  auto session = read_state_file<StoredSession>(fs::join(dir, kSessionFile), parse_session);
  if (!session) return fail(std::move(session).error());

  auto ui = read_state_file<UiState>(fs::join(dir, kUiFile), parse_ui_state);
  if (!ui) return fail(std::move(ui).error());

  std::optional<json::Value> app_config = domain::read_lines_cache(dir);
  std::vector<domain::Line> lines;
  if (app_config) {
    if (auto parsed = domain::lines_from_app_config(*app_config)) lines = std::move(*parsed);
  }

  auto plans = domain::plan_lists_from_document(domain::builtin_price_document());
  if (!plans) return fail(std::move(plans).error());

  auto ids = identity::load_or_create(dir);
  if (!ids) return fail(std::move(ids).error());

  Client c;
  c.config = std::move(config);
  // No stored interface state means a default UiState; a missing session, by contrast, stays an
  // empty optional and means signed out.
  c.ui = ui->value_or(UiState{});
  c.session = std::move(*session);
  c.lines = std::move(lines);
  c.vip_plans = std::move(plans->vip);
  c.svip_plans = std::move(plans->svip);
  c.device_id = std::move(ids->device_id);
  c.install_id = std::move(ids->install_id);
  // The cached document is passed by pointer, null when there is no cache, so this call must cope
  // with both.
  c.captcha_app_id = captcha::configured_app_id(app_config ? &*app_config : nullptr);
  // Must come before the clock is moved into the client on the next line. now_ms() counts from
  // this point, so captcha expiry times have no meaning in another Client.
  c.started_at = clock.monotonic();
  c.clock = std::move(clock);
  c.transports = std::move(transports);
  return c;
}

std::uint64_t Client::now_ms() const {
  auto elapsed = clock.monotonic() - started_at;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A negative difference is held at 0, since casting it to unsigned would give a huge time and
  // expire every pending challenge.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t Client::wall_seconds() const {
  std::int64_t ms = clock.wall_ms();
  // The sign is tested before the cast for the same reason as in now_ms(). The division rounds
  // down: 1999 ms gives 1 second.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms) / 1000;
}

// The result points into lines, so it is valid only until that vector is changed. Null means that
// nothing is selected or that the selected key is no longer in the list.
const domain::Line* Client::selected_line() const {
  if (!ui.selected_key) return nullptr;
  for (const auto& line : lines) {
    if (line.key == *ui.selected_key) return &line;
  }
  return nullptr;
}

CoreResult<void> Client::select_line(const std::string& key) {
  bool known = false;
  for (const auto& line : lines) {
    if (line.key == key) {
      known = true;
      break;
    }
  }
  if (!known) return fail_with("UNKNOWN_LINE", "没有这条线路");
  ui.selected_key = key;
  return save_ui_state(config.data_dir, ui);
}

CoreResult<void> Client::save_session() {
  // Having no session counts as success, and nothing is written or removed; deleting the file is
  // the job of logout_local().
  if (!session) return {};
  return save_session_file(config.data_dir, *session);
}

void Client::clear_captcha_state() {
  pending_captcha.reset();
  accepted_captcha.reset();
}

CoreResult<json::Value> Client::logout_local() {
  std::string path = fs::join(config.data_dir, kSessionFile);
  // A file that is already gone counts as removed, so signing out twice works. Any other failure
  // returns before memory is cleared, which keeps file and memory in agreement.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail_with("IO", "无法移除本机登录会话：" + text::last_os_error());
  }
  // Nothing of the session may outlive the sign-out, not even a cut-off save.
  sweep_leftovers(config.data_dir);
  session.reset();
  store_account.reset();
  store_window.reset();
  clear_captcha_state();
  access_servers.clear();
  tunnel.profile.reset();
  tunnel.status = tunnel::TunnelStatus::disconnected;
  blocker.reset();
  // While the last system status is between 2 and 5, vpn_status keeps its value, because the
  // sign-out only resets the core's own record of the tunnel. With status 1, or none reported, it
  // becomes "disconnected".
  bool system_busy = system_status && *system_status >= 2 && *system_status <= 5;
  if (!system_busy) vpn_status = "disconnected";
  return snapshot();
}

}  // namespace tvx::client
