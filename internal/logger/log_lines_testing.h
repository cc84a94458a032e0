// For tests: a Writer that keeps in memory what a logger writes to it, one line per
// write; LogLines, which routes the daemon logger into such a writer (at debug level)
// while in scope so a test can check which lines were written, restoring the previous
// logger after; and a matcher for the variable digits of a line. Safe from any thread.
#pragma once

#include <cctype>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logger/logger.h"

namespace vantle::logger {

// '#' in `pattern` matches one digit; every other character matches itself.
inline bool MatchesDigits(std::string_view s, std::string_view pattern) {
  if (s.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != pattern[i]) {
      return false;
    }
  }
  return true;
}

class CaptureWriter final : public Writer {
 public:
  util::Result<size_t> Write(std::string_view p) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.emplace_back(p);
    return p.size();
  }
  util::Status Close() override { return {}; }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class LogLines {
 public:
  LogLines() : prev_(DaemonLogger()), out_(std::make_shared<CaptureWriter>()) {
    SetDaemonLogger(newLogger(out_, Level::Debug));
  }
  ~LogLines() { SetDaemonLogger(prev_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  bool Find(std::string_view text) const { return Text().find(text) != std::string::npos; }
  // Everything written, in order.
  std::string Text() const {
    std::string text;
    for (const auto& line : out_->lines()) text += line;
    return text;
  }
  // The lines that contain `needle`.
  std::vector<std::string> Matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& line : out_->lines()) {
      if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }

 private:
  std::shared_ptr<Logger> prev_;
  std::shared_ptr<CaptureWriter> out_;
};

}  // namespace vantle::logger
