// Internal: a shared_ptr replaced whole and read by many threads. A mutex instead of
// std::atomic<std::shared_ptr>, whose libstdc++ 12 lock ThreadSanitizer cannot see.
#pragma once

#include <memory>
#include <mutex>

namespace vantle::logger::detail {

template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> p) : p_(std::move(p)) {}
  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> lk(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    std::lock_guard<std::mutex> lk(mu_);
    p_.swap(p);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

}  // namespace vantle::logger::detail
