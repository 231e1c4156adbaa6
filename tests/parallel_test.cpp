// The thread pool: every index is covered exactly once whatever the thread
// count and grain, the side task runs once on the caller, and nested calls
// run serially instead of deadlocking.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <thread>
#include <vector>

#include "kmeans/parallel.h"

namespace qorvex {
namespace {

class Parallel : public ::testing::Test {
 protected:
  void TearDown() override { setThreadCount(0); }
};

TEST_F(Parallel, CoversEveryIndexOnce) {
  for (int threads : {1, 2, 5, 16}) {
    setThreadCount(threads);
    EXPECT_EQ(threadCount(), threads);
    for (std::size_t count : {0u, 1u, 7u, 64u, 1000u, 4099u}) {
      for (std::size_t grain : {1u, 3u, 64u, 5000u}) {
        std::vector<std::atomic<int>> hits(count);
        std::atomic<int> sides{0};
        const std::thread::id caller = std::this_thread::get_id();
        bool sideOnCaller = false;
        parallelFor(
            count, grain,
            [&](std::size_t begin, std::size_t end) {
              // Ranges are the grain-sized pieces of [0, count), whatever the threads.
              EXPECT_EQ(begin % grain, 0u);
              EXPECT_EQ(end, std::min(count, begin + grain));
              EXPECT_LE(end - begin, grain);
              for (std::size_t i = begin; i < end; ++i) ++hits[i];
            },
            [&] {
              ++sides;
              sideOnCaller = std::this_thread::get_id() == caller;
            });
        EXPECT_EQ(sides.load(), 1);
        EXPECT_TRUE(sideOnCaller);
        for (std::size_t i = 0; i < count; ++i) {
          ASSERT_EQ(hits[i].load(), 1) << "threads " << threads << " count " << count << " grain " << grain;
        }
      }
    }
  }
}

TEST_F(Parallel, NestedCallsRunSerially) {
  setThreadCount(4);
  std::atomic<int> total{0};
  parallelFor(8, 1, [&](std::size_t, std::size_t) {
    parallelFor(10, 1, [&](std::size_t begin, std::size_t end) { total += static_cast<int>(end - begin); });
  });
  EXPECT_EQ(total.load(), 80);
}

TEST_F(Parallel, ManyShortCallsInARow) {
  setThreadCount(8);
  std::vector<long> sums(2000, 0);
  for (std::size_t call = 0; call < sums.size(); ++call) {
    std::vector<long> part(16, 0);
    parallelFor(16, 1, [&](std::size_t begin, std::size_t) { part[begin] = static_cast<long>(begin + call); });
    for (long v : part) sums[call] += v;
  }
  for (std::size_t call = 0; call < sums.size(); ++call) ASSERT_EQ(sums[call], 120 + 16 * static_cast<long>(call));
}

// Calls that want few helpers alternate with calls that want them all: a
// worker left out of one call must not take part in the next with the
// parameters of the wrong one (that lost or doubled a completion and hung
// the caller, or let it return while work was still running).
TEST_F(Parallel, CallsOfChangingWidth) {
  setThreadCount(15);
  const std::size_t counts[] = {2, 40, 3, 1, 33, 9, 2, 200};
  for (int call = 0; call < 40000; ++call) {
    const std::size_t count = counts[static_cast<std::size_t>(call) % std::size(counts)];
    std::vector<int> hits(count, 0);
    parallelFor(count, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) ++hits[i];
    });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i], 1) << "call " << call << ", index " << i;
  }
}

}  // namespace
}  // namespace qorvex
