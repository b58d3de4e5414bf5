#include "infrastructure/shared/ids/ids.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/shared/ids/entropy.hpp"

namespace tovu::ids {
namespace {

TEST(IdsEncode, KnownValuesAndOrder) {
  EXPECT_EQ(detail::Encode(0, {}), "00000000000000000000000000");
  EXPECT_EQ(detail::Encode((std::uint64_t{1} << 48) - 1, {0xFFFF, ~std::uint64_t{0}}),
            "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(detail::Encode(0, {0, 1}), "00000000000000000000000001");
  // 1469918176385 ms is 01ARYZ6S41 in the time field.
  EXPECT_EQ(detail::Encode(1469918176385, {}).substr(0, 10), "01ARYZ6S41");
  // The time occupies the first 10 characters; entropy never leaks into them.
  EXPECT_EQ(detail::Encode(1, {0xFFFF, ~std::uint64_t{0}}).substr(0, 10), "0000000001");
}

TEST(IdsEntropy, IncrementCarriesAndStopsAt80Bits) {
  detail::Entropy e{0, ~std::uint64_t{0}};
  ASSERT_TRUE(detail::Increment(e, 1));
  EXPECT_EQ(e, (detail::Entropy{1, 0}));
  detail::Entropy top{0xFFFF, ~std::uint64_t{0} - 4};
  EXPECT_TRUE(detail::Increment(top, 4));
  EXPECT_FALSE(detail::Increment(top, 1));
  EXPECT_EQ(top, (detail::Entropy{0xFFFF, ~std::uint64_t{0}}));
}

TEST(IdsMonotonic, SameMillisecondSortsInCreationOrder) {
  detail::Monotonic m(42);
  std::vector<std::string> made;
  for (int i = 0; i < 1000; ++i) made.push_back(detail::Encode(7, *m.Next(7)));
  EXPECT_TRUE(std::is_sorted(made.begin(), made.end()));
  EXPECT_EQ(std::set<std::string>(made.begin(), made.end()).size(), made.size());

  // The end of a millisecond's entropy is reported; the next one starts afresh.
  m.Restore(9, {0xFFFF, ~std::uint64_t{0}});
  EXPECT_FALSE(m.Next(9).has_value());
  EXPECT_TRUE(m.Next(10).has_value());
}

TEST(IdsGenerator, IdsAreStrictAndSortInCreationOrder) {
  const Generator gen;
  std::vector<std::string> made;
  for (int i = 0; i < 5000; ++i) made.push_back(gen.NewID());
  for (std::size_t i = 0; i < made.size(); ++i) {
    ASSERT_EQ(made[i].size(), kLen);
    ASSERT_TRUE(ParseStrict(made[i]).has_value()) << made[i];
    ASSERT_LE(made[i][0], '7');
    // Within one millisecond (same time field) later means greater; across
    // milliseconds a wall-clock step back may reorder, so only check within.
    if (i > 0 && made[i].compare(0, 10, made[i - 1], 0, 10) == 0) {
      ASSERT_LT(made[i - 1], made[i]);
    }
  }
}

TEST(IdsGenerator, UniqueAcrossThreads) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::string>> per(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const Generator gen;
        for (int i = 0; i < kEach; ++i) per[t].push_back(gen.NewID());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& v : per) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace tovu::ids
