/*
 * Swaps the log's capture sink or journal socket path under the shared state's mutex and hands
 * back the old value, so tests can restore it.
 */
#include "platform/log_testing.h"

#include <mutex>
#include <utility>

#include "log_state.h"

namespace tvx::platform {

LogSink set_log_sink(LogSink sink) {
  auto& s = log_internal::state();
  std::lock_guard lock(s.mu);
  return std::exchange(s.capture, std::move(sink));
}

std::string set_journal_socket_path(std::string path) {
  auto& s = log_internal::state();
  std::lock_guard lock(s.mu);
  return std::exchange(s.socket_path, std::move(path));
}

}  // namespace tvx::platform
