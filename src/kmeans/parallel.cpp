// A small fixed pool of worker threads, started on first use and kept until
// the process ends.
#include "kmeans/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qorvex {
namespace {

thread_local bool insideParallelWork = false;

class Pool {
 public:
  static Pool& instance() {
    static Pool pool;
    return pool;
  }

  void setThreads(int threads) {
    std::lock_guard<std::mutex> lock(configMutex_);
    wanted_ = threads;
  }

  int threads() {
    std::lock_guard<std::mutex> lock(configMutex_);
    return resolved();
  }

  void run(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body,
           const std::function<void()>& side) {
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t chunks = (count + grain - 1) / grain;
    int threads;
    {
      std::lock_guard<std::mutex> lock(configMutex_);
      threads = resolved();
    }
    if (threads <= 1 || chunks <= 1 || insideParallelWork) {
      if (side) side();
      for (std::size_t begin = 0; begin < count; begin += grain) body(begin, std::min(count, begin + grain));
      return;
    }
    std::lock_guard<std::mutex> exclusive(runMutex_);
    const std::size_t helpers = std::min<std::size_t>(static_cast<std::size_t>(threads - 1), chunks - 1);
    ensureWorkers(helpers);
    if (home_.size() < helpers + 1) home_ = std::vector<Share>(helpers + 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      body_ = &body;
      count_ = count;
      grain_ = grain;
      chunks_ = chunks;
      participants_ = helpers + 1;
      for (std::size_t p = 0; p < participants_; ++p) home_[p].next.store(homeBegin(p));
      active_.store(helpers);
      publish(helpers);
    }
    wake_.notify_all();
    if (side) side();
    insideParallelWork = true;
    work(0);
    insideParallelWork = false;
    // The work of one call is often short: wait a moment actively before
    // going to sleep.
    spinUntil([&] { return active_.load() == 0; });
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return active_.load() == 0; });
    body_ = nullptr;
  }

  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_.store(true);
      publish(0);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

 private:
  int resolved() const { return wanted_ > 0 ? wanted_ : hardware_; }

  // Asking the system costs a file read each time: ask once.
  static int hardwareThreads() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : static_cast<int>(hardware);
  }

  void ensureWorkers(std::size_t count) {
    while (workers_.size() < count) {
      const std::size_t index = workers_.size();
      std::uint64_t seen;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen = published_.load();
      }
      workers_.emplace_back([this, index, seen] { workerLoop(index, seen); });
    }
  }

  // The chunks are dealt out in one contiguous share per participant (the
  // calling thread is participant 0, worker w participant w + 1). Each runs
  // its own share first and then helps with the others' remains, so a
  // thread tends to touch the same data from one call to the next while a
  // delayed thread holds nobody up.
  std::size_t homeBegin(std::size_t participant) const { return chunks_ * participant / participants_; }

  void work(std::size_t participant) {
    for (std::size_t step = 0; step < participants_; ++step) {
      const std::size_t p = (participant + step) % participants_;
      const std::size_t end = homeBegin(p + 1);
      for (;;) {
        const std::size_t chunk = home_[p].next.fetch_add(1);
        if (chunk >= end) break;
        const std::size_t begin = chunk * grain_;
        (*body_)(begin, std::min(count_, begin + grain_));
      }
    }
  }

  // Spins for a short while (about 100 microseconds) until `ready` holds.
  template <class Ready>
  static void spinUntil(Ready ready) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    for (unsigned i = 1; !ready(); ++i) {
      if (i % 64 == 0 && std::chrono::steady_clock::now() > limit) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#else
      std::this_thread::yield();
#endif
    }
  }

  // A new run is announced in one word: its number in the upper half, how
  // many helpers it wants in the lower. A worker reads both at once, so a
  // worker that had no part in one run and sees the next one being set up
  // never joins a run with the helper count of another (it would then
  // finish a run twice and leave another unfinished for ever).
  void publish(std::size_t helpers) {
    const std::uint64_t run = (published_.load() >> 32) + 1;
    published_.store(run << 32 | static_cast<std::uint64_t>(helpers));
  }

  // A worker waits for the next run, actively for a moment and then asleep.
  // The run's parameters are all written before it is published, so a
  // worker that sees the announcement sees them; and they stay as they are
  // until every helper of the run has finished, this one among them.
  void workerLoop(std::size_t index, std::uint64_t seen) {
    insideParallelWork = true;
    for (;;) {
      spinUntil([&] { return published_.load() != seen; });
      if (published_.load() == seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return published_.load() != seen; });
      }
      seen = published_.load();
      if (stopping_.load()) return;
      const std::size_t helpers = static_cast<std::size_t>(seen & 0xFFFFFFFFu);
      if (index >= helpers) continue;  // more workers than this run wants
      work(index + 1);
      if (active_.fetch_sub(1) == 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.notify_all();
      }
    }
  }

  std::mutex configMutex_;
  int wanted_ = 0;
  const int hardware_ = hardwareThreads();

  std::mutex runMutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::vector<std::thread> workers_;
  const std::function<void(std::size_t, std::size_t)>* body_ = nullptr;
  std::size_t count_ = 0;
  std::size_t grain_ = 1;
  std::size_t chunks_ = 0;
  std::size_t participants_ = 1;
  // The next unclaimed chunk of each participant's share, one cache line each.
  struct alignas(64) Share {
    std::atomic<std::size_t> next{0};
  };
  std::vector<Share> home_;
  std::atomic<std::size_t> active_{0};
  std::atomic<std::uint64_t> published_{0};  // see publish
  std::atomic<bool> stopping_{false};
};

}  // namespace

void setThreadCount(int threads) { Pool::instance().setThreads(threads); }
int threadCount() { return Pool::instance().threads(); }

void parallelFor(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body,
                 const std::function<void()>& side) {
  Pool::instance().run(count, grain, body, side);
}

}  // namespace qorvex
