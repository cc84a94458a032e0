// Test support: a service-status hub that keeps what it was told (its last status
// starts as "online", as the daemon's does after a report).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/system/hub/service_status.h"

namespace vantle::system::testing {

class RecordingHub final : public ServiceStatusHub {
 public:
  std::string LastStatus() const override {
    std::lock_guard lk(mu_);
    return sent_.empty() ? "online" : sent_.back();
  }
  void Send(const std::string& s) override {
    std::lock_guard lk(mu_);
    sent_.push_back(s);
  }
  std::vector<std::string> Sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

}  // namespace vantle::system::testing
