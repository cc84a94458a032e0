// The QUIC implementation's levelled logger.
//
// Lines go to the process's log sink (util/log_sink.h) under the subsystem
// "quic"; the level is this logger's own, read once from CORVANE_LOG_LEVEL for the
// default logger, and it alone decides which lines are written. A Logger is a small
// value: configure it (SetLogLevel, SetLogTimeFormat) before sharing it; after that
// its const methods may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quic::utils {

enum class LogLevel : uint8_t { Nothing = 0, Error = 1, Info = 2, Debug = 3 };

class Logger {
 public:
  Logger() = default;

  // Whether debug lines are written; callers test it before building costly text.
  bool Debug() const { return logLevel_ == LogLevel::Debug; }

  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
    if (logLevel_ >= LogLevel::Debug) Write(LogLevel::Debug, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    if (logLevel_ >= LogLevel::Info) Write(LogLevel::Info, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    if (logLevel_ >= LogLevel::Error) Write(LogLevel::Error, fmt::format(f, std::forward<Args>(args)...));
  }

  void SetLogLevel(LogLevel l) { logLevel_ = l; }
  LogLevel Level() const { return logLevel_; }
  // A strftime layout; when set, each line starts with the local time in it.
  void SetLogTimeFormat(std::string layout) { timeFormat_ = std::move(layout); }
  // Same level and time format; prefix p, or "old p" when one was set.
  Logger WithPrefix(std::string_view p) const;

  // Writes msg at level l (no level check); for callers that built the text already.
  void Write(LogLevel l, std::string_view msg) const;

 private:
  std::string prefix_;
  LogLevel logLevel_ = LogLevel::Nothing;
  std::string timeFormat_;
};

// The process-wide logger: no prefix, level from CORVANE_LOG_LEVEL ("debug", "info",
// "error", any case; empty or unset is nothing; any other value prints "invalid
// corvane log level" to standard error and leaves nothing).
Logger& DefaultLogger();

// The level for a CORVANE_LOG_LEVEL value, and whether the value was valid.
LogLevel ParseLogLevel(std::string_view env, bool* valid);

}  // namespace quic::utils
