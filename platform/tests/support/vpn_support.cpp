/*
 * Gives a test its own directory tree and runs code on a queue while the caller waits.
 */
#include "support/vpn_support.h"

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <stdexcept>

#include "common/fs.h"

namespace tvx::platform::testing {

TempDir::TempDir() {
  // Short: control socket paths must fit a socket address.
  std::string tmpl = fs::join(fs::temporary_dir(), "tvxvpn-XXXXXX");
  // mkdtemp replaces the X characters in place, so the string holds the real name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

// Only names the paths; no directory is created here.
VpnLayout layout_under(const std::string& root) {
  VpnLayout l;
  l.profiles_path = root + "/config/vpn-profiles.json";
  l.runtime_dir = root + "/run";
  l.state_dir = root + "/state";
  l.extensions_dir = root + "/data/extensions";
  l.registry_path = root + "/data/extensions.json";
  return l;
}

// On a serial queue, do not call this from the queue's own thread: the task could not start while
// the caller waits.
void run_on(const std::shared_ptr<Queue>& q, std::function<void()> f) {
  std::promise<void> done;
  q->async([&] {
    f();
    done.set_value();
  });
  if (done.get_future().wait_for(kVpnWait) != std::future_status::ready) throw std::runtime_error("queue hung");
}

}  // namespace tvx::platform::testing
