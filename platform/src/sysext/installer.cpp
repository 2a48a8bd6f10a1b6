// Activation of the tunnel: the app ships it beside its executable; we copy it
// into the user's data directory (where the user can grant it its network
// privilege), record it for the connections, and wait for the privilege.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "common/fs.h"
#include "common/json.h"
#include "platform/log.h"
#include "platform/vpn_system.h"
#include "vpn/layout.h"
#include "vpn/registry.h"

namespace tvx::platform {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

Error extension_error(long code, std::string description) {
  return Error{kSystemExtensionErrorDomain, code, std::move(description)};
}

struct Shipped {
  std::string dir;
  std::string version;
};

// The version an extension directory's Info.json gives, or nullopt when the
// directory is not a tunnel of `id`.
std::optional<std::string> bundle_version(const std::string& dir, const std::string& id) {
  auto text = fs::read_file(fs::join(dir, "Info.json"));
  if (!text) return std::nullopt;
  auto info = json::parse_strict(*text);
  if (!info || !info->is_object()) return std::nullopt;
  const std::string* bundle_id = json::get_string(*info, "CFBundleIdentifier");
  if (!bundle_id || *bundle_id != id) return std::nullopt;
  // The short version wins over the build version: with "1.4" and "87" present the result is
  // "1.4".
  for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"}) {
    if (const std::string* v = json::get_string(*info, key)) return *v;
  }
  // An identifier that matches but has no version yields an empty string, not nullopt, so the
  // directory still counts as a tunnel of this id.
  return std::string();
}

// Compares relative paths and whole contents of regular files. Permissions and empty directories
// play no part, so a copy narrowed by owner_only() still equals the shipped tree. Every file of
// both trees is held in memory at once.
bool same_tree(const stdfs::path& a, const stdfs::path& b) {
  std::error_code ec;
  std::map<std::string, std::string> files_a, files_b;
  for (auto* pair : {&files_a, &files_b}) {
    const stdfs::path& root = pair == &files_a ? a : b;
    for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      auto content = fs::read_file(it->path().string());
      if (!content) return false;
      (*pair)[stdfs::relative(it->path(), root, ec).string()] = std::move(*content);
    }
    // A walk that fails ends the loop with ec set. Without this check two unreadable roots would
    // give two empty maps and compare as equal.
    if (ec) return false;
  }
  return files_a == files_b;
}

// The process id separates concurrent processes and the counter separates calls within one: in
// process 4321 the first two results are "4321-0" and "4321-1".
std::string unique_suffix() {
  static std::atomic<unsigned long> counter{0};
  return std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// The copy serves its owner alone: the privilege granted to it is on the
// file, so no other user may reach or execute it. Folders 0700, files keep
// only their owner's bits; links are left as they are.
Status owner_only(const stdfs::path& root) {
  std::error_code ec;
  auto restrict = [](const stdfs::path& p, const stdfs::file_status& st) -> Status {
    std::error_code e;
    if (stdfs::is_directory(st)) {
      stdfs::permissions(p, stdfs::perms::owner_all, stdfs::perm_options::replace, e);
    } else if (stdfs::is_regular_file(st)) {
      // The mask can only take bits away: 0755 becomes 0700 and 0644 becomes 0600, so a file that
      // was not executable does not become so.
      stdfs::permissions(p, st.permissions() & stdfs::perms::owner_all, stdfs::perm_options::replace, e);
    }
    if (e) return fail("restricting " + p.string() + " failed: " + e.message());
    return {};
  };
  // The root is closed first, which shuts other users out of the tree while the walk below is
  // still going. symlink_status is used because permissions() follows links and would otherwise
  // change a link's target.
  if (auto r = restrict(root, stdfs::symlink_status(root, ec)); !r) return r;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (auto r = restrict(it->path(), it->symlink_status(ec)); !r) return r;
  }
  if (ec) return fail("restricting the tunnel's copy failed: " + ec.message());
  return {};
}

// Copies `from` beside `to`, owner-only, and renames it into place; the old
// copy goes only once the new one is there.
Status install_tree(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::path parent = to.parent_path();
  if (auto dir = vpn::ensure_private_dir(parent.string()); !dir) return dir;
  // The temporary name lies in the same parent as the target, so the later rename stays within one
  // directory and needs no second copy.
  stdfs::path tmp = parent / ("." + to.filename().string() + "." + unique_suffix() + ".tmp");
  stdfs::copy(from, tmp, stdfs::copy_options::recursive, ec);
  if (ec) {
    stdfs::remove_all(tmp, ec);
    return fail("copying the tunnel failed: " + ec.message());
  }
  // Permissions are narrowed before the rename, so the tree never appears under its final name
  // with wider ones.
  if (auto restricted = owner_only(tmp); !restricted) {
    stdfs::remove_all(tmp, ec);
    return restricted;
  }
  stdfs::path old = parent / ("." + to.filename().string() + "." + unique_suffix() + ".old");
  bool had_old = stdfs::exists(to, ec);
  // A directory cannot be renamed over one that has contents, so the old copy has to step aside
  // first.
  if (had_old) {
    stdfs::rename(to, old, ec);
    if (ec) {
      stdfs::remove_all(tmp, ec);
      return fail("moving the installed tunnel aside failed: " + ec.message());
    }
  }
  stdfs::rename(tmp, to, ec);
  if (ec) {
    // The message is taken now because the rollback and the cleanup below both overwrite ec.
    std::string why = ec.message();
    if (had_old) stdfs::rename(old, to, ec);
    stdfs::remove_all(tmp, ec);
    return fail("installing the tunnel failed: " + why);
  }
  // The new copy is already in place, so a failure to delete the old one does not fail the
  // installation.
  if (had_old) stdfs::remove_all(old, ec);
  return {};
}

// A request goes from submit_activation() to activate() and install() on the worker, with a detour
// over the delegate's queue when an installed copy is to be replaced. requests_ has no lock and
// relies on the worker being serial. Instances must be owned by a shared_ptr, since the queued
// steps call shared_from_this().
class Installer : public SystemExtensionManager, public std::enable_shared_from_this<Installer> {
 public:
  explicit Installer(ExtensionInstallerOptions options)
      : options_(std::move(options)), log_(kLogSubsystem, kLogSystemExtension) {
    if (!options_.worker) options_.worker = make_serial_queue("tolvex.extension-installer");
  }

  void submit_activation(const std::string& identifier, std::shared_ptr<ExtensionRequestDelegate> delegate,
                         std::shared_ptr<Queue> delegate_queue) override {
    Request r{identifier, std::move(delegate), std::move(delegate_queue), 0};
    options_.worker->async([self = shared_from_this(), r]() mutable {
      auto& slot = self->requests_[r.identifier];
      // A newer request takes over; the older one is never answered again.
      if (slot.poll) slot.poll->cancel();
      // Numbers start at 1 and are given on the worker, so they follow the order in which requests
      // run there. A later step compares its number with latest to learn whether it was
      // superseded.
      r.number = ++slot.latest;
      self->activate(r);
    });
  }

 private:
  struct Request {
    std::string identifier;
    std::shared_ptr<ExtensionRequestDelegate> delegate;
    std::shared_ptr<Queue> delegate_queue;
    unsigned long number;
  };
  struct PerIdentifier {
    unsigned long latest = 0;
    // Stays set after cancellation; cancelling it again does nothing.
    std::shared_ptr<Scheduled> poll;
  };

  void failed(const Request& r, Error e) {
    log_.error("extension_activation_failed code=" + std::to_string(e.code));
    // The delegate is captured by shared_ptr, so it lives until the answer is delivered, even if
    // the installer is gone by then.
    r.delegate_queue->async([d = r.delegate, e = std::move(e)] { d->request_failed(e); });
  }

  void finished(const Request& r) {
    r.delegate_queue->async([d = r.delegate] { d->request_finished(ExtensionRequestResult::completed); });
  }

  // Worker.
  void activate(const Request& r) {
    if (!vpn::valid_bundle_id(r.identifier))
      return failed(r, extension_error(kSystemExtensionValidationFailed, "not a bundle identifier"));
    std::string shipped = fs::join(fs::join(options_.app_dir, "extensions"), r.identifier);
    std::string shipped_exe = fs::join(shipped, kTunnelExecutableName);
    if (access(shipped_exe.c_str(), X_OK) != 0)
      return failed(r, extension_error(kSystemExtensionUnsupportedParentBundleLocation,
                                       "the app does not run from its installed location"));
    auto version = bundle_version(shipped, r.identifier);
    if (!version) return failed(r, extension_error(kSystemExtensionValidationFailed, "the shipped tunnel is not " + r.identifier));
    std::string installed = fs::join(options_.layout.extensions_dir, r.identifier);
    auto installed_version = bundle_version(installed, r.identifier);
    // An installed directory without a readable, matching Info.json counts as absent: it is
    // replaced without asking the delegate.
    if (!installed_version) return install(r, shipped, *version);
    r.delegate_queue->async([self = shared_from_this(), r, shipped, version = *version, old = *installed_version] {
      auto action = r.delegate->action_for_replacing(old, version);
      // The answer arrives on the delegate's queue, so the work hops back to the worker before it
      // touches requests_ or the disk.
      self->options_.worker->async([self, r, shipped, version, action] {
        if (action != ExtensionReplacementAction::replace)
          return self->failed(r, extension_error(kSystemExtensionRequestCanceled, "the replacement was declined"));
        self->install(r, shipped, version);
      });
    });
  }

  void install(const Request& r, const std::string& shipped, const std::string& version) {
    // While the delegate was deciding, a newer request may have started on the worker. The older
    // one stops here silently, before it changes files or the registry.
    if (r.number != requests_[r.identifier].latest) return;
    stdfs::path installed = stdfs::path(options_.layout.extensions_dir) / r.identifier;
    // The same files again keep the copy the user already granted its privilege.
    std::error_code ec;
    if (!stdfs::exists(installed, ec) || !same_tree(shipped, installed)) {
      if (auto done = install_tree(shipped, installed); !done)
        return failed(r, extension_error(kSystemExtensionUnknown, done.error()));
      log_.notice("extension_installed");
    } else if (auto restricted = owner_only(installed); !restricted) {
      // A copy an earlier build left open to everyone; its grant stays.
      return failed(r, extension_error(kSystemExtensionUnknown, restricted.error()));
    }
    std::string exe = (installed / kTunnelExecutableName).string();
    // Recorded before the privilege is checked, so the entry exists even while approval is
    // pending, and is rewritten when the files were unchanged.
    if (auto rec = vpn::record_extension(options_.layout.registry_path, r.identifier, {exe, version}); !rec)
      return failed(r, extension_error(kSystemExtensionUnknown, rec.error()));
    if (options_.has_privilege(exe)) return finished(r);
    log_.notice("extension_needs_privilege");
    r.delegate_queue->async([d = r.delegate] { d->request_needs_user_approval(); });
    auto& slot = requests_[r.identifier];
    if (slot.poll) slot.poll->cancel();
    // A strong reference would form a cycle: the installer holds the worker, whose pending timer
    // holds this task.
    std::weak_ptr<Installer> weak = shared_from_this();
    // Checks once a second, starting after one second, with no time limit: it goes on until the
    // privilege appears, a newer request cancels it or the installer goes away.
    slot.poll = options_.worker->repeating(1s, 1s, 100ms, [weak, r, exe] {
      auto self = weak.lock();
      if (!self) return;
      auto& s = self->requests_[r.identifier];
      if (r.number != s.latest || !self->options_.has_privilege(exe)) return;
      // Cancelling from inside the timer's own task stops the next tick. The serial queue holds a
      // running task outside its entry, so r is still valid for finished().
      s.poll->cancel();
      self->finished(r);
    });
  }

  ExtensionInstallerOptions options_;
  Logger log_;
  // Worker only.
  std::map<std::string, PerIdentifier> requests_;
};

}  // namespace

std::shared_ptr<SystemExtensionManager> make_extension_installer(ExtensionInstallerOptions options) {
  return std::make_shared<Installer>(std::move(options));
}

}  // namespace tvx::platform
