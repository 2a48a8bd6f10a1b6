// Where the log's entries go: the journal at its socket. The log is the only
// writer in what ships; the platform's test support (tvx_platform_testing)
// changes it for tests.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/log.h"

namespace tvx::platform::log_internal {

inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

struct LogState {
  std::mutex mu;
  // While set, entries go here instead of the journal.
  std::function<void(const LogEntry&)> capture;
  std::string socket_path = kJournalSocket;
};

LogState& state();

}  // namespace tvx::platform::log_internal
