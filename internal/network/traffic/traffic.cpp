/*
 * Turns interface byte counters, or the rates of a registered provider, into samples in a fixed
 * ring that other threads can read while it fills. RecordTrafficData runs one
 * TrafficRecorder::Tick per tick; that settles on an interface through WorkingName, subtracts the
 * previous baseline from the counters and passes the difference to TrafficSeries::Add, which wakes
 * WaitAdded. The data plane's name and the provider map are process-wide, each behind its own
 * mutex. A provider has to be registered before the recorder is built, because only the
 * constructor looks it up.
 */
#include "internal/network/traffic/traffic.h"

#include <charconv>
#include <exception>

#include "internal/logger/logger.h"
#include "internal/network/wan/wan.h"
#include "util/chan.h"
#include "util/ticker.h"

namespace vantle::network {
namespace {

logger::Entry Log() { return logger::With({{"module", "network"}, {"fn", "record traffic data"}}); }

// The name starts as the series' own placeholder, and WorkingName takes any other value as a real
// device.
struct DataPlaneName {
  std::mutex mu;
  std::string name{kDataPlaneSeriesIface};
};
// Never deleted, so a thread still running while the process exits cannot meet a destroyed mutex.
DataPlaneName& DPName() {
  static DataPlaneName* n = new DataPlaneName();
  return *n;
}

// The pointer refers into `all` and is good only while that vector lives unchanged; nullptr means
// the interface is not listed.
const platform::InterfaceCounters* Find(const std::vector<platform::InterfaceCounters>& all,
                                       const std::string& name) {
  for (const auto& c : all) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

// ---- TrafficSeries ----------------------------------------------------------------

TrafficSeries::TrafficSeries() : time_(kTrafficWindow), tx_(kTrafficWindow), rx_(kTrafficWindow) {}

// Only the indexes go back to zero. Old values stay in their slots but cannot be read, since
// Newest copies at most size_ samples.
void TrafficSeries::Reset() {
  std::lock_guard<std::mutex> lk(mu_);
  head_ = 0;
  size_ = 0;
}

void TrafficSeries::Add(int64_t unix_ms, double tx, double rx) {
  // The time's text is made here, once per sample, rather than by every reader.
  std::string text;
  if (unix_ms != kNoSampleTime) {
    // Room for any int64_t, whose longest text has 20 characters. to_chars writes no terminating
    // zero, so the end comes from the returned pointer.
    char digits[24];
    text.assign(digits, std::to_chars(digits, digits + sizeof digits, unix_ms).ptr);
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    // With head_ 0 and size_ 3 the slot is 3. On a full ring with head_ 5 it is (5 + 6000) % 6000
    // = 5, the oldest sample's own slot, so head_ has to move on to 6.
    size_t slot = (head_ + size_) % kTrafficWindow;
    if (size_ == kTrafficWindow) {
      head_ = (head_ + 1) % kTrafficWindow;  // the oldest goes
    } else {
      ++size_;
    }
    time_[slot] = std::move(text);
    tx_[slot] = tx;
    rx_[slot] = rx;
    ++added_;
  }
  // Notified after the lock is released, so a woken waiter need not block on it at once. added_
  // changed under the lock, so no waiter misses the change.
  cv_.notify_all();
}

size_t TrafficSeries::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return size_;
}

uint64_t TrafficSeries::Added() const {
  std::lock_guard<std::mutex> lk(mu_);
  return added_;
}

bool TrafficSeries::WaitAdded(uint64_t count, util::MonoTime deadline) const {
  std::unique_lock<std::mutex> lk(mu_);
  // Returns at once when the count is already reached. At the deadline the result is the
  // condition's value then, so false means too few samples came.
  return cv_.wait_until(lk, deadline, [&] { return added_ >= count; });
}

model::network::Traffic TrafficSeries::Newest(size_t n) const {
  // Room is made before the lock is taken; under it the samples are only copied.
  n = std::min(n, kTrafficWindow);
  model::network::Traffic out;
  // The lists are set even when the series is empty, so callers may dereference them without a
  // check.
  out.Time.emplace().reserve(n);
  out.Tx.emplace().reserve(n);
  out.Rx.emplace().reserve(n);
  std::lock_guard<std::mutex> lk(mu_);
  // size_ may be read only under the lock, hence this second limit. It also keeps size_ - n below
  // from going under zero.
  n = std::min(n, size_);
  // Example after 6001 samples: head_ is 1, and for n = 3 start is (1 + 6000 - 3) % 6000 = 5998.
  // Two samples lie before the end (toEnd = 2) and the third is taken from index 0.
  const size_t start = (head_ + size_ - n) % kTrafficWindow;
  const size_t toEnd = std::min(n, kTrafficWindow - start);  // the part before the ring wraps
  const auto copy = [&](const auto& ring, auto& list) {
    list.insert(list.end(), ring.begin() + static_cast<std::ptrdiff_t>(start),
                ring.begin() + static_cast<std::ptrdiff_t>(start + toEnd));
    list.insert(list.end(), ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(n - toEnd));
  };
  copy(time_, *out.Time);
  copy(tx_, *out.Tx);
  copy(rx_, *out.Rx);
  return out;
}

// ---- process-wide names and providers --------------------------------------------

std::string DataPlaneInterfaceName() {
  auto& n = DPName();
  std::lock_guard<std::mutex> lk(n.mu);
  return n.name;
}

void SetDataPlaneInterfaceName(std::string name) {
  auto& n = DPName();
  std::lock_guard<std::mutex> lk(n.mu);
  n.name = std::move(name);
}

void TrafficProviderMap::Set(std::string iface, TrafficProvider p) {
  std::lock_guard<std::mutex> lk(mu_);
  if (p) {
    providers_[std::move(iface)] = std::move(p);
  } else {
    providers_.erase(iface);
  }
}

TrafficProvider TrafficProviderMap::Get(std::string_view iface) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = providers_.find(iface);
  // Hands out a copy, so the caller runs the provider without holding the map's lock.
  return it == providers_.end() ? TrafficProvider() : it->second;
}

TrafficProviderMap& TrafficProviders() {
  static TrafficProviderMap* m = new TrafficProviderMap();
  return *m;
}

TrafficSources DefaultTrafficSources() {
  TrafficSources s;
  s.counters = platform::ReadInterfaceCounters;
  s.wan = GetHighestPriorityWAN;
  s.dataplane_name = DataPlaneInterfaceName;
  return s;
}

// ---- TrafficRecorder --------------------------------------------------------------

TrafficRecorder::TrafficRecorder(TrafficSeries& series, std::string iface, TrafficSources sources)
    : series_(series), iface_(std::move(iface)), src_(std::move(sources)) {
  // The recorder keeps its own copy, so removing the entry later does not stop it. Without a
  // provider the name is treated like any other interface and read from the counters.
  if (iface_ == kControlPlaneSeriesIface) provider_ = TrafficProviders().Get(iface_);
  series_.Reset();
}

int64_t TrafficRecorder::NowMillis() const {
  util::Clock& c = src_.clock ? *src_.clock : util::SystemClock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.WallNow().time_since_epoch())
      .count();
}

// Chooses the interface for this pass. An empty result is possible only for the WAN series before
// its first successful look-up, or if a source itself gives an empty name.
std::string TrafficRecorder::WorkingName() {
  if (iface_.empty()) {
    auto wan = src_.wan();
    if (wan.ok()) return *wan;
    // A failed look-up keeps the interface already followed (the cache of the WAN
    // choice expires every 10 s, and a short gap must not restart the graph).
    if (current_.empty()) Log().Debug("Unable to detect primary WAN interface for traffic monitoring");
    return current_;
  }
  if (iface_ == kDataPlaneSeriesIface) {
    // The data plane's device name, once it has one, stays this series' interface.
    if (!dp_name_.empty()) return dp_name_;
    std::string name = src_.dataplane_name();
    if (name != kDataPlaneSeriesIface) dp_name_ = name;
    return name;
  }
  return iface_;
}

// Adds at most one sample per pass. Failed reads return false, so they are tried again at the next
// tick without the long pause.
bool TrafficRecorder::Tick() {
  if (provider_) {
    std::pair<double, double> rates{0, 0};
    try {
      rates = provider_();
    } catch (const std::exception& e) {
      Log().Debugf("Traffic provider failed: {}", e.what());
      return false;
    }
    series_.Add(NowMillis(), rates.first, rates.second);
    return false;
  }

  const std::string working = WorkingName();
  // The test for an empty name also takes this branch on each pass while no interface is known.
  if (current_.empty() || working != current_) {
    Log().Debug("WAN interface changed - resetting traffic statistics counters");
    auto counters = src_.counters();
    if (!counters.ok()) {
      Log().Debugf("Cannot get network IO counters: {}", counters.error());
      current_ = working;
      return false;
    }
    if (const auto* c = Find(*counters, working)) {
      base_sent_ = c->bytes_sent;
      base_recv_ = c->bytes_recv;
    }
    series_.Reset();
    current_ = working;
  }

  if (current_.empty()) {
    Log().Debug("No WAN interface available - skipping traffic data collection");
    return true;
  }

  // On a pass that has just changed interface this is a second read, moments after the baseline,
  // so the new series starts close to zero.
  auto counters = src_.counters();
  if (!counters.ok()) {
    Log().Debugf("Cannot get network IO counters: {}", counters.error());
    return false;
  }
  const platform::InterfaceCounters* c = Find(*counters, current_);
  // A missing interface counts as zero and so sets the baseline to zero. When it comes back with 7
  // and 9 bytes, its first sample is 7 and 9.
  const uint64_t sent = c ? c->bytes_sent : 0, recv = c ? c->bytes_recv : 0;
  if (!c) {
    series_.Add(kNoSampleTime, 0, 0);
  } else if (sent < base_sent_ || recv < base_recv_) {
    // The counters are unsigned, so 40 - 1100 would wrap to a huge rate. One lower counter drops
    // the sample for both directions.
    Log().Debug("Detected counter reset or overflow, resetting baseline");
  } else {
    series_.Add(NowMillis(), static_cast<double>(sent - base_sent_),
                static_cast<double>(recv - base_recv_));
  }
  // Moved on in all three cases; after a counter reset this is what lets the next pass measure
  // again.
  base_sent_ = sent;
  base_recv_ = recv;
  return false;
}

void RecordTrafficData(TrafficSeries& series, std::string iface, util::ContextPtr ctx,
                       util::Duration period) {
  // The background context is never done, so without a context of the caller's the loop has no
  // end.
  if (!ctx) ctx = util::Background();
  TrafficRecorder rec(series, std::move(iface));
  util::Ticker ticker(period);
  util::RecvCase<util::MonoTime> tick(ticker.C());
  while (util::Select(ctx, tick).ok()) {
    if (rec.Tick()) {
      // Ticks that fall into the pause are not made up: the channel holds one.
      ctx->Wait(std::chrono::steady_clock::now() + kNoInterfacePause);
    }
  }
}

}  // namespace vantle::network
