/*
 * Joins two sources of metrics, one shared merging registry and a mutex-guarded list of extra
 * collectors, into a single vector of families on each collection.
 */
#include "util/metrics/registry.h"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <mutex>

namespace vantle::util {

prometheus::Registry& DefaultMetricsRegistry() {
  static prometheus::Registry* r = new prometheus::Registry(prometheus::Registry::InsertBehavior::Merge);
  return *r;
}

namespace {

struct Collectables {
  std::mutex mu;
  std::vector<std::shared_ptr<prometheus::Collectable>> list;  // guarded by mu
};
Collectables& Extra() {
  static Collectables* c = new Collectables;
  return *c;
}

}  // namespace

void RegisterDefaultCollectable(std::shared_ptr<prometheus::Collectable> c) {
  auto& e = Extra();
  std::lock_guard lock(e.mu);
  // Pointers are compared, not contents: two separate collectors that report the same families are
  // both kept.
  if (std::find(e.list.begin(), e.list.end(), c) == e.list.end()) e.list.push_back(std::move(c));
}

std::vector<prometheus::MetricFamily> CollectDefaultMetrics() {
  auto out = DefaultMetricsRegistry().Collect();
  // The list is copied under the lock and walked after its release, so a Collect that registers
  // another collector does not deadlock; the newcomer is first gathered by the next call.
  std::vector<std::shared_ptr<prometheus::Collectable>> list;
  {
    auto& e = Extra();
    std::lock_guard lock(e.mu);
    list = e.list;
  }
  for (const auto& c : list) {
    auto more = c->Collect();
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return out;
}

}  // namespace vantle::util
