// The system log: short event names under a subsystem and a category, sent to
// journald (stderr when there is no journal).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tvx::platform {

// The subsystem every entry of the app and the tunnel is written under, and
// its two categories.
inline constexpr const char kLogSubsystem[] = "com.tolvex.mac.kelm";
inline constexpr const char kLogTunnelAcceptance[] = "TunnelAcceptance";
inline constexpr const char kLogSystemExtension[] = "SystemExtension";

enum class LogLevel { debug, info, notice, error, fault };

struct LogEntry {
  std::string subsystem;
  std::string category;
  LogLevel level;
  std::string message;
};

class Logger {
 public:
  Logger(std::string subsystem, std::string category);
  void log(LogLevel level, std::string_view message) const;
  void notice(std::string_view message) const { log(LogLevel::notice, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }
  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace tvx::platform
