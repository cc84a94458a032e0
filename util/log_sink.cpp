#include "util/log_sink.h"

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

// A mutex rather than std::atomic<std::shared_ptr>: g++ 12's atomic releases its
// internal lock after a load with relaxed order, so a load and a later store of the
// pointer are not ordered (ThreadSanitizer reports it, and the memory model agrees).
struct SinkSlot {
  std::mutex mu;
  std::shared_ptr<LogSink> sink = DefaultSink();
};

SinkSlot& Slot() {
  static auto* slot = new SinkSlot;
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
  std::shared_ptr<LogSink> next = sink ? std::move(sink) : DefaultSink();
  auto& slot = Slot();
  {
    std::lock_guard<std::mutex> lk(slot.mu);
    next.swap(slot.sink);
  }
  // `next` now holds the old sink; it is released outside the lock.
}

std::shared_ptr<LogSink> GetLogSink() {
  auto& slot = Slot();
  std::lock_guard<std::mutex> lk(slot.mu);
  return slot.sink;
}

void Log(LogLevel level, std::string_view subsystem, std::string_view message,
         std::span<const LogField> fields) {
  auto sink = GetLogSink();
  if (sink->Enabled(level, subsystem)) sink->Write(level, subsystem, message, fields);
}

bool Logger::Enabled(LogLevel l) const { return GetLogSink()->Enabled(l, subsystem_); }

}  // namespace vantle::util
