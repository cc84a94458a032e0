// For tests: routes the daemon logger into memory (at debug level) while in scope,
// so a test can check which lines were written. Restores the previous logger.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/logger/logger.h"

namespace vantle::logger {

class LogLines {
 public:
  LogLines() : prev_(DaemonLogger()), out_(std::make_shared<Out>()) {
    SetDaemonLogger(newLogger(out_, Level::Debug));
  }
  ~LogLines() { SetDaemonLogger(prev_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  bool Find(std::string_view text) const {
    std::lock_guard<std::mutex> lk(out_->mu);
    return out_->text.find(text) != std::string::npos;
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lk(out_->mu);
    return out_->text;
  }

 private:
  struct Out final : Writer {
    util::Result<size_t> Write(std::string_view p) override {
      std::lock_guard<std::mutex> lk(mu);
      text.append(p);
      return p.size();
    }
    util::Status Close() override { return {}; }
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Logger> prev_;
  std::shared_ptr<Out> out_;
};

}  // namespace vantle::logger
