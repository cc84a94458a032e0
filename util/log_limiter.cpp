/*
 * Rations log lines per key: a map finds a key's window, and a list in order of admission picks
 * which to evict.
 */
#include "util/log_limiter.h"

#include <fmt/format.h>

namespace vantle::util {

// Zero becomes 1, or the eviction loop would reach front() on an empty list.
LogLimiter::LogLimiter(Duration window, std::size_t max_keys, Clock& clock)
    : window_(window), max_keys_(max_keys == 0 ? 1 : max_keys), clock_(clock) {}

LogLimiter::Verdict LogLimiter::Admit(const std::string& key) {
  const MonoTime now = clock_.Now();
  std::lock_guard<std::mutex> lk(mu_);
  auto it = entries_.find(key);
  // Held-back calls don't extend the window: at 119 ms apart and one minute, the 506th call logs
  // with 504 suppressed.
  if (it != entries_.end() && now - it->second.start < window_) {
    ++it->second.suppressed;
    return {};
  }
  Verdict v{true, 0};
  if (it != entries_.end()) {
    v.suppressed = it->second.suppressed;
    order_.erase(it->second.age);
    entries_.erase(it);
  }
  while (entries_.size() >= max_keys_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  entries_.emplace(key, Entry{now, 0, std::prev(order_.end())});
  return v;
}

std::string SuppressedSuffix(const LogLimiter::Verdict& v) {
  if (v.suppressed == 0) return {};
  return fmt::format(" ({} more since)", v.suppressed);
}

}  // namespace vantle::util
