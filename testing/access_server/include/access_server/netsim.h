// Seeded loss and reordering on one direction of the path.
#pragma once

#include <optional>
#include <random>
#include <vector>

namespace tvx::access {

template <typename T>
class LossyPath {
 public:
  LossyPath(double loss, double reorder, uint64_t seed) : loss_(loss), reorder_(reorder), rng_(seed) {}

  // What to deliver now, in order. A held item goes out behind the next one,
  // or by itself once it has waited hold_ms.
  std::vector<T> pass(T item, uint64_t now, bool subject = true) {
    std::vector<T> out;
    if (subject && loss_ > 0 && coin() < loss_) {
      ++dropped_;
      return flush(now, out);
    }
    if (subject && !held_ && reorder_ > 0 && coin() < reorder_) {
      held_ = std::move(item);
      held_at_ = now;
      ++reordered_;
      return out;
    }
    out.push_back(std::move(item));
    if (held_) {
      out.push_back(std::move(*held_));
      held_.reset();
    }
    return out;
  }
  std::vector<T> flush(uint64_t now, std::vector<T> out = {}) {
    if (held_ && now >= held_at_ + kHoldMs) {
      out.push_back(std::move(*held_));
      held_.reset();
    }
    return out;
  }
  uint64_t dropped() const { return dropped_; }
  uint64_t reordered() const { return reordered_; }

 private:
  static constexpr uint64_t kHoldMs = 30;
  double coin() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  double loss_, reorder_;
  std::mt19937_64 rng_;
  std::optional<T> held_;
  uint64_t held_at_ = 0;
  uint64_t dropped_ = 0, reordered_ = 0;
};

}  // namespace tvx::access
