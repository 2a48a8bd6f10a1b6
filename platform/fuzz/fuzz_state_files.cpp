// The platform's state files as anything may have left them. The first byte
// picks the file, the rest is its content:
//   0 "vpn-profiles.json": what reads back writes back the same records;
//   1 "extensions.json": a readable registry keeps its entries when one is added;
//   2 "last-error-<id>.json": the app's connection reads it as its last error;
//   3 "defaults.json": a stored key is set beside the others, never losing them;
//   4 "Info.json": a bundle reads it or holds no key;
//   5 "routes-<id>.json": a tunnel's route record that reads writes back the
//     same routes, as this boot's and namespace's.
// A file that does not read is left as it was.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/fs.h"
#include "common/json.h"
#include "fuzz_dir.h"
#include "platform/bundle.h"
#include "platform/manual_queue.h"
#include "platform/user_defaults.h"
#include "vpn/connection.h"
#include "vpn/control.h"
#include "vpn/layout.h"
#include "vpn/profile_store.h"
#include "vpn/registry.h"
#include "net/route_ledger.h"

using namespace tvx;
using namespace tvx::platform;

namespace {

namespace stdfs = std::filesystem;

// Aborting is what makes the fuzzer record the input as a failure, and unlike assert() it still
// works in a build with NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

const std::string& root() { return fuzzing::run_dir(); }

// Replaces whatever an earlier input left under the same name, so a case starts from its own
// content. A failed write aborts, since the checks after it would then judge the wrong bytes.
std::string put(const std::string& name, std::string_view content) {
  const std::string path = root() + "/" + name;
  check(fs::write_atomic(path, content, 0600).ok());
  return path;
}

// Compares the whole file byte for byte; a file that has vanished or can't be read fails too.
void unchanged(const std::string& path, std::string_view content) {
  auto now = fs::read_file(path);
  check(now && *now == content);
}

// Names both the error file and the profile record in case 2; the two must agree for the
// connection to find the file.
constexpr const char* kProfileId = "0b7e8a54-3f1c-4c2e-9d3a-6a1f5e2b7c90";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no case to pick, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  // The remainder maps every byte to a case: 0x08 gives 8 % 6 = 2, the last-error file.
  switch (data[0] % 6) {
    case 0: {
      const std::string path = put("vpn-profiles.json", content);
      auto profiles = vpn::read_profiles(path);
      // unchanged() returns nothing, so the comma runs it first and then returns 0.
      if (!profiles) return unchanged(path, content), 0;
      check(vpn::write_profiles(path, *profiles).ok());
      auto again = vpn::read_profiles(path);
      // Equal sizes are settled first because the loop indexes both lists with the same i.
      check(again && again->size() == profiles->size());
      for (std::size_t i = 0; i < profiles->size(); ++i) {
        const auto &a = (*profiles)[i], &b = (*again)[i];
        // Protocols are compared through their JSON form. The has_value() comparison comes earlier
        // in the chain, so b.protocol is dereferenced only when it holds a value.
        check(a.id == b.id && a.localized_description == b.localized_description && a.enabled == b.enabled &&
              a.on_demand_enabled == b.on_demand_enabled && a.protocol.has_value() == b.protocol.has_value() &&
              (!a.protocol || vpn::protocol_to_json(*a.protocol) == vpn::protocol_to_json(*b.protocol)));
      }
      break;
    }
    case 1: {
      const std::string path = put("extensions.json", content);
      auto registry = vpn::read_registry(path);
      if (!registry) return unchanged(path, content), 0;
      if (!vpn::record_extension(path, "com.tolvex.fuzz", {"/x/tolvex-tunnel", "1"})) return 0;
      auto after = vpn::read_registry(path);
      check(after.ok());
      for (const auto& [id, entry] : *registry) {
        // The input may already hold an entry under the fuzz id. Recording replaces that one, so
        // it is left out here and checked against the new value below.
        if (id != "com.tolvex.fuzz") check(after->count(id) && after->at(id) == entry);
      }
      check(after->at("com.tolvex.fuzz") == (vpn::InstalledExtension{"/x/tolvex-tunnel", "1"}));
      break;
    }
    case 2: {
      VpnLayout layout;
      layout.state_dir = root() + "/state";
      layout.runtime_dir = root() + "/run";
      layout.profiles_path = root() + "/vpn-profiles.json";
      stdfs::create_directories(layout.state_dir);
      const std::string path = vpn::last_error_path(layout, kProfileId);
      check(fs::write_atomic(path, content, 0600).ok());
      auto profile = std::make_shared<vpn::StoredProfile>();
      profile->stored = true;
      profile->record.id = kProfileId;
      auto main = ManualQueue::create();
      auto worker = ManualQueue::create();
      auto conn = std::make_shared<vpn::Connection>(profile, layout, main, worker);
      bool answered = false;
      // The callback may get an error or none, and both are accepted; an error must survive a
      // round trip through JSON.
      conn->fetch_last_disconnect_error([&](std::optional<Error> e) {
        answered = true;
        if (e) check(vpn::error_from_json(vpn::error_to_json(*e)) == e);
      });
      // Queued work runs only when asked to, worker first and then main in each round. The limit
      // of four rounds turns an answer that never comes into a failed check instead of a hang.
      for (int i = 0; i < 4 && !answered; ++i) {
        worker->run_ready();
        main->run_ready();
      }
      check(answered);
      unchanged(path, content);
      break;
    }
    case 3: {
      const std::string path = put("defaults.json", content);
      UserDefaults defaults(path);
      // Taken before set(), as the baseline for the keys that must survive it.
      auto domain = defaults.persistent_domain();
      if (domain) check(domain->is_object());
      if (!defaults.set("AppleLanguages", json::Value::array({"zh-Hans"}))) return 0;
      auto after = defaults.persistent_domain();
      check(after && (*after)["AppleLanguages"] == json::Value::array({"zh-Hans"}));
      if (domain) {
        for (auto it = domain->begin(); it != domain->end(); ++it) {
          // The key just set is skipped because its old value is meant to be gone.
          if (it.key() != "AppleLanguages") check(after->contains(it.key()) && (*after)[it.key()] == it.value());
        }
      }
      break;
    }
    case 4: {
      stdfs::create_directories(root() + "/bundle");
      const std::string path = root() + "/bundle/Info.json";
      check(fs::write_atomic(path, content, 0600).ok());
      const Bundle b = Bundle::load(root() + "/bundle");
      for (const char* key : {"CFBundleIdentifier", "CFBundleShortVersionString", "TolvexShuffleKeyHex",
                              "TolvexTunnelProviderBundleIdentifier"}) {
        auto v = b.info_value(key);
        auto s = b.info_string(key);
        // Text is reported only where the raw value is text: {"CFBundleIdentifier": 5} may give a
        // value but no string.
        check(!s || (v && v->is_string()));
      }
      unchanged(path, content);
      break;
    }
    case 5: {
      auto record = net::decode_route_ledger(std::string(content));
      if (!record) return 0;
      auto again = net::decode_route_ledger(net::encode_route_ledger(record->routes));
      // Only the second record must belong to this boot and namespace, since the input may claim
      // others and just its routes are passed on to the encoder.
      check(again && again->this_boot && again->this_namespace && again->routes.size() == record->routes.size());
      for (std::size_t i = 0; i < record->routes.size(); ++i) {
        check(net::same_route(record->routes[i], again->routes[i]));
      }
      break;
    }
  }
  return 0;
}
