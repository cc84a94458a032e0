/*
 * Checks that callers share one registry that merges equal families, and that a collector
 * registered beside it is gathered once. Both tests work on process-wide state, so what they
 * register stays for later tests in the same process.
 */
#include "util/metrics/registry.h"

#include <gtest/gtest.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <thread>

namespace vantle::util {
namespace {

TEST(DefaultMetricsRegistry, OneRegistryWhoseFamiliesMerge) {
  prometheus::Registry* seen = nullptr;
  std::thread t([&] { seen = &DefaultMetricsRegistry(); });
  t.join();
  EXPECT_EQ(seen, &DefaultMetricsRegistry());

  auto& a = prometheus::BuildCounter().Name("registry_test_total").Help("h").Register(DefaultMetricsRegistry());
  // Merging by name, help and labels makes b the same family as a, so the increment through a
  // reads as 1 through b.
  auto& b = prometheus::BuildCounter().Name("registry_test_total").Help("h").Register(DefaultMetricsRegistry());
  EXPECT_EQ(&a, &b);
  a.Add({{"k", "v"}}).Increment();
  EXPECT_EQ(b.Add({{"k", "v"}}).Value(), 1.0);
}

TEST(DefaultMetricsRegistry, ComputedCollectorsAreGatheredOnceBesideIt) {
  struct Computed final : prometheus::Collectable {
    std::vector<prometheus::MetricFamily> Collect() const override {
      prometheus::MetricFamily f;
      f.name = "registry_test_computed";
      return {f};
    }
  };
  auto c = std::make_shared<Computed>();
  RegisterDefaultCollectable(c);
  // The second registration finds the same pointer in the list; if it were appended, seen would be
  // 2.
  RegisterDefaultCollectable(c);
  int seen = 0;
  for (const auto& f : CollectDefaultMetrics()) seen += f.name == "registry_test_computed";
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace vantle::util
