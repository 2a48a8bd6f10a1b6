// The log as tests see it: its entries captured, or sent to a journal socket
// of the test's own.
#pragma once

#include <functional>
#include <string>

#include "platform/log.h"

namespace tvx::platform {

// While a sink is set nothing reaches the journal. Returns the previous sink.
using LogSink = std::function<void(const LogEntry&)>;
LogSink set_log_sink(LogSink sink);

// The journal's native socket ("/run/systemd/journal/socket") by default.
// Returns the previous path.
std::string set_journal_socket_path(std::string path);

}  // namespace tvx::platform
