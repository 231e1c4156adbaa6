// The thread pool: every index is covered exactly once whatever the thread
// count and grain, the side task runs once on the caller, nested calls run
// serially while every thread is busy and are helped by the threads that
// ran out of work, a failure in the work comes back to the
// caller only after every thread has left it, and threads the system will
// not start leave the pool working with fewer.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/parallel.h"
#include "core/parallel_testing.h"

namespace qorvex {
namespace {

// Each test runs its parallel work on an arena of the width it asks for.
class Parallel : public ::testing::Test {
 protected:
  void useThreads(int threads) {
    scope_.reset();
    arena_ = std::make_unique<ThreadArena>(threads);
    scope_.emplace(*arena_);
  }
  ThreadArena& arena() { return *arena_; }
  void TearDown() override {
    scope_.reset();
    arena_.reset();
  }

 private:
  std::unique_ptr<ThreadArena> arena_;
  std::optional<ArenaScope> scope_;
};

TEST_F(Parallel, CoversEveryIndexOnce) {
  for (int threads : {1, 2, 5, 16}) {
    useThreads(threads);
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

// Waits until `ready` holds; false after half a minute (the test then
// fails instead of hanging).
template <class Ready>
bool waitFor(Ready ready) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// While every thread still has work of the outer call, a nested call runs
// serially on its own thread, and work that picks its method by the
// threads it would get (the k-means passes do) is told it gets one. The
// ranges of the outer call wait for each other before and after their
// nested calls, so no thread runs out of work meanwhile.
TEST_F(Parallel, NestedCallsRunSeriallyWhileEveryThreadIsBusy) {
  useThreads(4);
  EXPECT_EQ(threadsAvailableHere(), 4);
  std::atomic<int> before{0}, after{0}, total{0}, saidSerial{0}, elsewhere{0};
  bool together = true;
  parallelFor(4, 1, [&](std::size_t, std::size_t) {
    ++before;
    if (!waitFor([&] { return before.load() == 4; })) together = false;
    if (threadsAvailableHere() == 1) ++saidSerial;
    const std::thread::id self = std::this_thread::get_id();
    parallelFor(10, 1, [&](std::size_t begin, std::size_t end) {
      total += static_cast<int>(end - begin);
      if (std::this_thread::get_id() != self) ++elsewhere;
    });
    ++after;
    if (!waitFor([&] { return after.load() == 4; })) together = false;
  });
  ASSERT_TRUE(together) << "the four ranges did not run at once on four threads";
  EXPECT_EQ(total.load(), 40);
  EXPECT_EQ(saidSerial.load(), 4);
  EXPECT_EQ(elsewhere.load(), 0);
  EXPECT_EQ(threadsAvailableHere(), 4);
}

// Once every range of the outer call is claimed, a thread that has
// finished its own helps a nested call still running: here the nested
// call's first range waits until its second has been run by someone else,
// which only a helper can do (the caller is inside the first). What
// threadsAvailableHere answers meanwhile stays within the thread count (the
// number of idle threads can change at any moment, so no more is asked).
TEST_F(Parallel, NestedCallsGetTheThreadsThatRanOutOfWork) {
  for (int threads : {2, 5}) {
    SCOPED_TRACE(threads);
    useThreads(threads);
    std::atomic<int> finished{0};
    std::atomic<bool> secondDone{false};
    bool helped = true;
    int available = 0;
    std::vector<int> hits(2, 0);
    parallelFor(static_cast<std::size_t>(threads), 1, [&](std::size_t begin, std::size_t) {
      if (begin != 0) {
        ++finished;
        return;
      }
      // Range 0 goes on once the others are done and a thread waits idle.
      if (!waitFor([&] { return finished.load() == threads - 1 && testhooks::threadsFreeToHelp(arena()) > 0; })) {
        helped = false;
        return;
      }
      available = threadsAvailableHere();
      const std::thread::id self = std::this_thread::get_id();
      parallelFor(2, 1, [&](std::size_t at, std::size_t) {
        ++hits[at];
        if (at == 0) {
          if (!waitFor([&] { return secondDone.load(); })) helped = false;
        } else {
          if (std::this_thread::get_id() == self) helped = false;
          secondDone = true;
        }
      });
    });
    EXPECT_TRUE(helped) << "no idle thread took the nested call's second range";
    EXPECT_GE(available, 1);
    EXPECT_LE(available, threads);
    EXPECT_EQ(hits, (std::vector<int>{1, 1}));
  }
}

// Failures in nested calls that are helped come back to their caller, and
// from there to the outer caller, as they do everywhere else.
TEST_F(Parallel, FailuresOfHelpedNestedCallsComeBack) {
  useThreads(4);
  for (int repeat = 0; repeat < 50; ++repeat) {
    std::atomic<int> inside{0};
    bool threw = false;
    try {
      parallelFor(4, 1, [&](std::size_t begin, std::size_t) {
        if (begin != 3) return;  // three threads run out of work at once
        waitFor([&] { return testhooks::threadsFreeToHelp(arena()) > 0; });
        parallelFor(64, 1, [&](std::size_t at, std::size_t) {
          ++inside;
          volatile double sink = 0;
          for (int i = 0; i < 20000; ++i) sink = sink + i;
          --inside;
          if (at == 40) throw std::runtime_error("nested range 40");
        });
      });
    } catch (const std::runtime_error& e) {
      threw = true;
      EXPECT_STREQ(e.what(), "nested range 40");
    }
    ASSERT_TRUE(threw);
    EXPECT_EQ(inside.load(), 0) << "a thread was still in the nested body when the call returned";
  }
}

// A call of a single range leaves the pool free: the calls its body makes
// still spread over the threads (a caller running one large piece of work
// through parallelFor keeps the parallelism inside it). Calls from a side
// task run serially, as the pool is busy then.
TEST_F(Parallel, OneRangeLeavesThePoolToItsBody) {
  useThreads(4);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  parallelFor(1, 1, [&](std::size_t, std::size_t) {
    // Long enough ranges that the helpers, once awake, take some.
    parallelFor(64, 1, [&](std::size_t, std::size_t) {
      volatile double sink = 0;
      for (int i = 0; i < 1000000; ++i) sink = sink + i;
      if (std::this_thread::get_id() != caller) ++elsewhere;
    });
  });
  EXPECT_GT(elsewhere.load(), 0);
  std::atomic<int> total{0};
  parallelFor(
      8, 1, [&](std::size_t, std::size_t) {},
      [&] { parallelFor(10, 1, [&](std::size_t begin, std::size_t end) { total += static_cast<int>(end - begin); }); });
  EXPECT_EQ(total.load(), 10);
}

TEST_F(Parallel, ManyShortCallsInARow) {
  useThreads(8);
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
  useThreads(15);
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

// A body or side task that throws: the call rethrows the first error on the
// caller, only after no thread is inside the body any more (the body's
// captures die when the caller unwinds), every range is run at most once,
// the ranges not yet started are abandoned, and the pool serves the next
// call in full. Without this a worker's exception ended the process and a
// caller's left helpers running in a body that no longer existed.
TEST_F(Parallel, FailuresComeBackToTheCaller) {
  struct Case {
    const char* name;
    int threads;
    std::size_t count;
    std::size_t throwAt;  // the range (begin) that throws; count: none
    bool sideThrows;
    bool allThrow;  // every range throws
  };
  const Case cases[] = {
      {"first range, 2 threads", 2, 64, 0, false, false},
      {"last range, 8 threads", 8, 64, 63, false, false},
      {"middle range, 16 threads", 16, 500, 250, false, false},
      {"every range, 8 threads", 8, 200, 0, false, true},
      {"side task, 8 threads", 8, 64, 64, true, false},
      {"side task and a range, 4 threads", 4, 64, 10, true, false},
      {"one thread", 1, 64, 5, false, false},
      {"one thread, side task", 1, 64, 64, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useThreads(c.threads);
    std::atomic<int> inside{0};
    std::vector<std::atomic<int>> hits(c.count);
    bool threw = false;
    try {
      parallelFor(
          c.count, 1,
          [&](std::size_t begin, std::size_t) {
            ++inside;
            ++hits[begin];
            // Slow ranges keep the other threads busy while the error travels.
            volatile double sink = 0;
            for (int i = 0; i < 20000; ++i) sink = sink + i;
            --inside;
            if (c.allThrow || begin == c.throwAt) {
              if (begin % 2 == 0) throw std::bad_alloc();
              throw std::runtime_error("range " + std::to_string(begin));
            }
          },
          [&] {
            if (c.sideThrows) throw std::runtime_error("side");
          });
    } catch (const std::bad_alloc&) {
      threw = true;
    } catch (const std::runtime_error& e) {
      threw = true;
      if (!c.allThrow) {
        const std::string expected = c.sideThrows ? "side" : "range " + std::to_string(c.throwAt);
        EXPECT_EQ(e.what(), expected);
      }
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(inside.load(), 0) << "a thread was still in the body when the call returned";
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_LE(hits[i].load(), 1) << "range " << i;
    // The pool is not left busy: the next call runs every range once.
    std::vector<std::atomic<int>> again(1000);
    parallelFor(again.size(), 7, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) ++again[i];
    });
    for (std::size_t i = 0; i < again.size(); ++i) ASSERT_EQ(again[i].load(), 1) << "index " << i;
  }
}

// Threads the system refuses to start: the pool goes on with those it has
// (possibly none but the caller), and every call still covers every index
// once.
TEST_F(Parallel, GoesOnWithTheThreadsItCouldStart) {
  for (int allowed : {0, 2}) {
    SCOPED_TRACE(allowed);
    std::atomic<int> starts{0};
    useThreads(40 + allowed);
    testhooks::setThreadStartCheck(arena(), [&, allowed] {
      if (starts++ >= allowed) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    for (std::size_t count : {3u, 100u, 5000u}) {
      std::vector<std::atomic<int>> hits(count);
      parallelFor(count, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) ++hits[i];
      });
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << "count " << count << " index " << i;
    }
    EXPECT_LE(starts.load(), allowed + 1) << "the pool kept trying after a refused start";
  }
}

// Arenas share nothing: calls on two arenas from two threads run at once,
// each with its own workers, and neither waits for the other. Each call
// here waits until the other is inside its work too, so a pool that ran
// one call at a time would never let both finish.
TEST_F(Parallel, TwoArenasOnTwoThreadsRunAtOnce) {
  std::atomic<int> inside{0};
  auto call = [&] {
    ThreadArena own(3);
    const ArenaScope scope(own);
    EXPECT_EQ(threadCount(), 3);
    std::vector<std::atomic<int>> hits(6);
    parallelFor(6, 1, [&](std::size_t begin, std::size_t end) {
      if (begin == 0) {
        ++inside;
        EXPECT_TRUE(waitFor([&] { return inside.load() == 2; })) << "the other arena's call never ran meanwhile";
      }
      for (std::size_t i = begin; i < end; ++i) ++hits[i];
    });
    for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
  };
  std::thread a(call), b(call);
  a.join();
  b.join();
  EXPECT_EQ(inside.load(), 2);
}

// Without an arena parallel work runs on the calling thread, in order.
TEST(NoArena, RangesRunInOrderOnTheCallingThread) {
  EXPECT_EQ(threadCount(), 1);
  EXPECT_EQ(threadsAvailableHere(), 1);
  std::vector<std::size_t> begins;
  const auto caller = std::this_thread::get_id();
  bool sideFirst = false;
  parallelFor(10, 3, [&](std::size_t begin, std::size_t) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    begins.push_back(begin);
  }, [&] { sideFirst = begins.empty(); });
  EXPECT_TRUE(sideFirst);
  EXPECT_EQ(begins, (std::vector<std::size_t>{0, 3, 6, 9}));
}

}  // namespace
}  // namespace qorvex

namespace qorvex {
namespace {

// The default thread count follows what the process may use: a narrower
// affinity mask (taskset, a batch allocation) lowers it.
TEST(UsableCores, FollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_LE(usableCores(), CPU_COUNT(&all));
  EXPECT_GE(usableCores(), 1);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &all)) ++first;
  ASSERT_LT(first, CPU_SETSIZE);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const int narrowed = usableCores();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(narrowed, 1);
}

TEST(UsableCores, CgroupQuotasReadAsCores) {
  struct Case {
    const char* text;
    double cores;
  };
  for (const Case& c : {Case{"max 100000", 0.0}, Case{"150000 100000", 1.5}, Case{"400000 100000", 4.0},
                        Case{"", 0.0}, Case{"garbage", 0.0}, Case{"50000 0", 0.0}, Case{"-1 100000", 0.0}}) {
    EXPECT_DOUBLE_EQ(coresOfCpuMax(c.text), c.cores) << c.text;
  }
  EXPECT_DOUBLE_EQ(coresOfCfsQuota("-1", "100000"), 0.0);
  EXPECT_DOUBLE_EQ(coresOfCfsQuota("250000", "100000"), 2.5);
  EXPECT_DOUBLE_EQ(coresOfCfsQuota("", "100000"), 0.0);
}

}  // namespace
}  // namespace qorvex
