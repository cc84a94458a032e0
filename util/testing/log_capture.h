// ScopedLogCapture: a test helper that installs a recording log sink for its lifetime
// (restoring the previous sink after) and lets a test wait for a line instead of
// sleeping. Records every level. Safe from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/log_sink.h"

namespace vantle::util {

class ScopedLogCapture {
 public:
  struct Entry {
    LogLevel level;
    std::string subsystem;
    std::string message;
    std::vector<LogField> fields;
  };

  ScopedLogCapture() : prev_(GetLogSink()), sink_(std::make_shared<Sink>()) {
    SetLogSink(sink_);
  }
  ~ScopedLogCapture() { SetLogSink(prev_); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<Entry> Entries() const {
    std::lock_guard<std::mutex> lk(sink_->mu);
    return sink_->entries;
  }
  // The first entry whose message contains `text`, if any.
  bool Find(std::string_view text, Entry* out = nullptr) const {
    std::lock_guard<std::mutex> lk(sink_->mu);
    return FindLocked(text, out);
  }
  // Waits (steady clock) until an entry containing `text` arrives.
  bool WaitFor(std::string_view text, MonoTime deadline, Entry* out = nullptr) const {
    std::unique_lock<std::mutex> lk(sink_->mu);
    return sink_->cv.wait_until(lk, deadline, [&] { return FindLocked(text, out); });
  }

 private:
  struct Sink final : LogSink {
    void Write(LogLevel level, std::string_view subsystem, std::string_view message,
               std::span<const LogField> fields) override {
      std::lock_guard<std::mutex> lk(mu);
      entries.push_back(Entry{level, std::string(subsystem), std::string(message),
                              std::vector<LogField>(fields.begin(), fields.end())});
      cv.notify_all();
    }
    bool Enabled(LogLevel, std::string_view) const override { return true; }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Entry> entries;
  };

  bool FindLocked(std::string_view text, Entry* out) const {
    for (const auto& e : sink_->entries) {
      if (e.message.find(text) != std::string::npos) {
        if (out) *out = e;
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<LogSink> prev_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace vantle::util
