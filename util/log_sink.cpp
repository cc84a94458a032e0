#include "util/log_sink.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace vantle::util {
namespace {

class StderrSink final : public LogSink {
 public:
  void Write(LogLevel level, std::string_view subsystem, std::string_view message,
             std::span<const LogField> fields) override {
    std::string line = fmt::format("[{}] {}: {}", LogLevelName(level), subsystem, message);
    for (const auto& f : fields) line += fmt::format(" {}={}", f.key, f.value);
    line += '\n';
    std::lock_guard<std::mutex> lk(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  bool Enabled(LogLevel level, std::string_view) const override { return level >= LogLevel::Info; }

 private:
  std::mutex mu_;
};

// Both are never destroyed: threads that outlive main may log while the process exits.
std::shared_ptr<LogSink> DefaultSink() {
  static const auto* s = new std::shared_ptr<LogSink>(std::make_shared<StderrSink>());
  return *s;
}

std::atomic<std::shared_ptr<LogSink>>& Slot() {
  static auto* slot = new std::atomic<std::shared_ptr<LogSink>>(DefaultSink());
  return *slot;
}

}  // namespace

std::string_view LogLevelName(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Fatal: return "FATAL";
  }
  return "UNKNOWN";
}

void SetLogSink(std::shared_ptr<LogSink> sink) {
  Slot().store(sink ? std::move(sink) : DefaultSink());
}

std::shared_ptr<LogSink> GetLogSink() { return Slot().load(); }

void Log(LogLevel level, std::string_view subsystem, std::string_view message,
         std::span<const LogField> fields) {
  auto sink = GetLogSink();
  if (sink->Enabled(level, subsystem)) sink->Write(level, subsystem, message, fields);
}

bool Logger::Enabled(LogLevel l) const { return GetLogSink()->Enabled(l, subsystem_); }

}  // namespace vantle::util
