#include "util/metrics/registry.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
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
  auto& b = prometheus::BuildCounter().Name("registry_test_total").Help("h").Register(DefaultMetricsRegistry());
  EXPECT_EQ(&a, &b);
  a.Add({{"k", "v"}}).Increment();
  EXPECT_EQ(b.Add({{"k", "v"}}).Value(), 1.0);
}

}  // namespace
}  // namespace vantle::util
