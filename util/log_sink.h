// The log sink: how internal/util, quic/ and p2pstack/ log without depending on the
// daemon's logger. Until the daemon installs its logger (SetLogSink), entries go to
// standard error. SetLogSink and Log may be called from any thread; the sink is
// swapped under a lock and a writer keeps the sink it loaded until its call returns.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vantle::util {

enum class LogLevel { Trace = 0, Debug, Info, Warn, Error, Fatal };

std::string_view LogLevelName(LogLevel l);  // "TRACE", "DEBUG", "INFO", ...

struct LogField {
  std::string key;
  std::string value;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // `subsystem` names the logger ("quic", "swarm", "daemon", ...).
  virtual void Write(LogLevel level, std::string_view subsystem, std::string_view message,
                     std::span<const LogField> fields) = 0;
  // Cheap check made before formatting a message.
  virtual bool Enabled(LogLevel level, std::string_view subsystem) const = 0;
};

// Replaces the process-wide sink; nullptr restores the standard-error sink.
void SetLogSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> GetLogSink();

void Log(LogLevel level, std::string_view subsystem, std::string_view message,
         std::span<const LogField> fields = {});

// A named subsystem logger: Logger("quic").Infof("listening on {}", addr).
class Logger {
 public:
  explicit Logger(std::string subsystem) : subsystem_(std::move(subsystem)) {}
  const std::string& subsystem() const { return subsystem_; }
  bool Enabled(LogLevel l) const;

  template <class... Args>
  void Logf(LogLevel l, fmt::format_string<Args...> f, Args&&... args) const {
    if (!Enabled(l)) return;
    Log(l, subsystem_, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... a) const { Logf(LogLevel::Debug, f, std::forward<Args>(a)...); }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... a) const { Logf(LogLevel::Info, f, std::forward<Args>(a)...); }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... a) const { Logf(LogLevel::Warn, f, std::forward<Args>(a)...); }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... a) const { Logf(LogLevel::Error, f, std::forward<Args>(a)...); }

 private:
  std::string subsystem_;
};

}  // namespace vantle::util
