// Helpers for the VPN tests: a private temporary layout and waiting for what
// other threads deliver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vpn_system.h"

namespace tvx::platform::testing {

// Generous: these waits only guard against a hang, they never measure speed.
inline constexpr std::chrono::seconds kVpnWait{30};

// A fresh directory under the temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Every file of the VPN under `root`.
VpnLayout layout_under(const std::string& root);

// Collects values from any thread; waits until a condition holds.
template <class T>
class Collector {
 public:
  void add(T v) {
    std::lock_guard lock(mu_);
    values_.push_back(std::move(v));
    cv_.notify_all();
  }
  bool wait_until(const std::function<bool(const std::vector<T>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kVpnWait, [&] { return pred(values_); });
  }
  bool wait_count(std::size_t n) {
    return wait_until([n](const std::vector<T>& v) { return v.size() >= n; });
  }
  std::vector<T> values() {
    std::lock_guard lock(mu_);
    return values_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

// Runs `f` on `q` and waits for it.
void run_on(const std::shared_ptr<Queue>& q, std::function<void()> f);

}  // namespace tvx::platform::testing
