// "refresh_lines": the app-config document of the interface language, or the
// default one, becomes the line list, the captcha app id and "lines.json".
#include "captcha/app_id.h"
#include "client/app_config.h"
#include "client/client.h"
#include "client/web.h"

namespace tvx::client {

CoreResult<json::Value> Client::refresh_lines() {
  AppConfigUrls urls = app_config_urls(config.language);
  auto doc = get_json(*transports.web, urls.language);
  if (!doc) doc = get_json(*transports.web, urls.fallback);
  if (!doc) return fail(std::move(doc).error());

  auto parsed = domain::lines_from_app_config(*doc);
  if (!parsed) return fail_with("CONFIG", std::move(parsed).error());
  if (parsed->empty()) return fail_with("CONFIG", "线路配置里没有 citys");

  lines = std::move(*parsed);
  captcha_app_id = captcha::configured_app_id(&*doc);
  // The cache only speeds up the next start; the new list stands without it.
  (void)domain::write_lines_cache(config.data_dir, *doc);
  return snapshot();
}

}  // namespace tvx::client
