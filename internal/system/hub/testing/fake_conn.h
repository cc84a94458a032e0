// Test support: a scripted hub client that records every message written to it and,
// when built failing, refuses each write as a broken connection would.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/system/hub/hub.h"

namespace vantle::system::testing {

class FakeConn final : public WebSocketConn {
 public:
  explicit FakeConn(bool fail = false) : fail_(fail) {}
  util::Status WriteText(std::string_view msg, util::MonoTime) override {
    std::lock_guard<std::mutex> lk(mu_);
    writes_.emplace_back(msg);
    return fail_ ? util::Status(util::Error::New("broken pipe")) : util::Status();
  }
  void Close() override { closed_ = true; }
  std::vector<std::string> writes() const {
    std::lock_guard<std::mutex> lk(mu_);
    return writes_;
  }
  bool closed() const { return closed_; }

 private:
  const bool fail_;
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  std::atomic<bool> closed_{false};
};

}  // namespace vantle::system::testing
