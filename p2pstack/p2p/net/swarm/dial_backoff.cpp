#include "p2pstack/p2p/net/swarm/dial_backoff.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace p2p::swarm {

using vantle::util::ContextPtr;
using vantle::util::Duration;
using vantle::util::MonoTime;

namespace {

struct backoffAddr {
  int tries = 0;
  MonoTime until;
};

// Beyond this count base + n² × coef exceeds the ceiling (5 + 18² > 300), so larger
// counts need not be squared, which also keeps the product from overflowing.
constexpr int kTriesAtCeiling = 18;

}  // namespace

Duration BackoffFor(int tries) {
  if (tries >= kTriesAtCeiling) return BackoffMax;
  const int64_t n = tries < 0 ? 0 : tries;
  return std::min(BackoffBase + BackoffCoef * (n * n), BackoffMax);
}

struct DialBackoff::Table {
  explicit Table(vantle::util::Clock& c) : clock(c) {}
  vantle::util::Clock& clock;
  mutable std::shared_mutex lock;
  // Keyed by the address's binary form.
  std::unordered_map<peer::ID, std::unordered_map<std::string, backoffAddr>> entries;

  void cleanup() {
    std::unique_lock lk(lock);
    const MonoTime now = clock.Now();
    for (auto it = entries.begin(); it != entries.end();) {
      bool keep = false;
      for (const auto& [key, ba] : it->second) {
        if (now < ba.until + BackoffFor(ba.tries)) {
          keep = true;
          break;
        }
      }
      it = keep ? std::next(it) : entries.erase(it);
    }
  }
};

DialBackoff::DialBackoff(vantle::util::TimerService& timers)
    : table_(std::make_shared<Table>(timers.clock())), timers_(timers) {}

DialBackoff::~DialBackoff() = default;

void DialBackoff::init(const ContextPtr& ctx) {
  if (ticker_) return;
  if (ctx && ctx->Done()) return;
  // Inline on the timer thread: a pass is one short walk under the lock. The callback
  // holds the table, which may outlive this object by a pass that is running.
  ticker_ = vantle::util::Timer(timers_, [table = table_, ctx] {
    if (ctx && ctx->Done()) return;
    table->cleanup();
  });
  ticker_.ResetPeriodic(timers_.clock().Now() + BackoffMax, BackoffMax);
  if (ctx) stop_ = ctx->AfterDone([this] { ticker_.Stop(); });
}

bool DialBackoff::Backoff(const peer::ID& p, const multiaddr::Multiaddr& addr) const {
  std::shared_lock lk(table_->lock);
  auto peerIt = table_->entries.find(p);
  if (peerIt == table_->entries.end()) return false;
  auto it = peerIt->second.find(std::string(AsString(addr.bytes())));
  if (it == peerIt->second.end()) return false;
  return table_->clock.Now() < it->second.until;
}

void DialBackoff::AddBackoff(const peer::ID& p, const multiaddr::Multiaddr& addr) {
  std::unique_lock lk(table_->lock);
  auto& peerMap = table_->entries[p];
  const MonoTime now = table_->clock.Now();
  auto [it, added] = peerMap.try_emplace(std::string(AsString(addr.bytes())));
  backoffAddr& ba = it->second;
  if (added) {
    ba.tries = 1;
    ba.until = now + BackoffBase;
    return;
  }
  ba.until = now + BackoffFor(ba.tries);
  ++ba.tries;
}

void DialBackoff::Clear(const peer::ID& p) {
  std::unique_lock lk(table_->lock);
  table_->entries.erase(p);
}

void DialBackoff::cleanup() { table_->cleanup(); }

}  // namespace p2p::swarm
