/*
 * Exercises the sharded map's single-key operations, a visit that changes the map while it runs,
 * and concurrent writers. The last two end in exact totals, so a lost update or a skipped entry
 * shows up as a wrong number.
 */
#include "util/sharded_map.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vantle::util {
namespace {

TEST(ShardedMap, StoreLoadUpdateDelete) {
  ShardedMap<std::string, int> m;
  EXPECT_FALSE(m.Load("a").has_value());
  m.Store("a", 1);
  m.Store("a", 2);
  EXPECT_EQ(m.Load("a").value_or(0), 2);
  // The second member tells whether the key was already there: "a" keeps 2 and the 9 is dropped,
  // while "b" is new and gets 3.
  EXPECT_EQ(m.LoadOrStore("a", 9), std::make_pair(2, true));
  EXPECT_EQ(m.LoadOrStore("b", 3), std::make_pair(3, false));
  EXPECT_TRUE(m.Update("b", [](int& v) { v += 10; }));
  EXPECT_FALSE(m.Update("c", [](int& v) { v = 0; }));
  EXPECT_EQ(m.Load("b").value_or(0), 13);
  EXPECT_EQ(m.Size(), 2u);
  EXPECT_EQ(m.LoadAndDelete("a").value_or(0), 2);
  EXPECT_FALSE(m.LoadAndDelete("a").has_value());
  EXPECT_EQ(m.Size(), 1u);
}

TEST(ShardedMap, RangeMayChangeTheMapAndStopsWhenAsked) {
  ShardedMap<int, int> m;
  for (int i = 0; i < 100; ++i) m.Store(i, i);
  int seen = 0;
  // Deleting from inside the visit: no lock is held while the function runs.
  m.Range([&](const int& k, const int&) {
    m.Delete(k);
    // The delete comes before the count is tested, so the 40th visit also removes its key before
    // stopping: 100 - 40 leaves 60.
    return ++seen < 40;
  });
  EXPECT_EQ(seen, 40);
  EXPECT_EQ(m.Size(), 60u);
}

TEST(ShardedMap, WritersOnManyThreads) {
  ShardedMap<int, int> m;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // Only the first thread to reach a key inserts the 0; later ones leave the running count
        // alone. Four threads then add 1 to each of 1000 keys, giving 4000.
        m.LoadOrStore(i, 0);
        m.Update(i, [](int& v) { ++v; });
        if (t == 0) m.Range([](const int&, const int&) { return true; });
      }
    });
  }
  for (auto& t : ts) t.join();
  int total = 0;
  m.Range([&](const int&, const int& v) {
    total += v;
    return true;
  });
  EXPECT_EQ(m.Size(), 1000u);
  EXPECT_EQ(total, 4000);
}

}  // namespace
}  // namespace vantle::util
