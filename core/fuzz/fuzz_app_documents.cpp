// Documents of the web host and access-server entries are outside input: the
// parsers must hold their invariants on anything.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "domain/lines.h"
#include "domain/prices.h"
#include "tunnel_profile/profile.h"

namespace {

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tvx;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Runs on the raw bytes before the JSON parse, so input that isn't JSON still reaches it.
  if (auto hp = tunnel::split_host_port(input)) check(!hp->host.empty() && hp->port != 0);

  auto doc = json::parse_strict(input);
  if (!doc) return 0;

  if (auto lines = domain::lines_from_app_config(*doc)) {
    for (std::size_t i = 0; i < lines->size(); ++i) {
      const auto& l = (*lines)[i];
      check(!l.key.empty() && !l.ping_is_measured && !l.quality.empty());
      if (i > 0) {
        const auto& prev = (*lines)[i - 1];
        // Lines are ordered by synthetic ping, then key. Pings 60, 60 with keys "a", "b" pass,
        // while "b", "a" abort; equal keys are allowed.
        check(prev.synthetic_ping_ms < l.synthetic_ping_ms ||
              (prev.synthetic_ping_ms == l.synthetic_ping_ms && prev.key <= l.key));
      }
      (void)client::line_record(l);
    }
    // Takes the query from the input's own first 0 to 7 bytes: a size of 21 gives 5. The cut may
    // split a UTF-8 character.
    const std::string_view query = input.substr(0, input.size() % 8);
    check(domain::filter_lines(*lines, query).size() <= lines->size());
  }

  if (auto plans = domain::parse_price_document(*doc)) {
    // A document without plans must give no value, not an empty list.
    check(!plans->empty());
    for (const auto& p : *plans) {
      check(!p.plan_id.empty() && !p.title.empty() && !p.sale_price.empty() && !p.purchase_enabled);
      (void)json::write_compact(client::plan_record(p));
    }
  }
  return 0;
}
