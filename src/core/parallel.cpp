// A small fixed pool of worker threads, started on first use and kept until
// the process ends.
//
// Each call is one job: its ranges are claimed from counters the job
// holds, so the call ends as soon as every range is done, whoever did it. A
// helper that wakes late finds nothing left and touches nothing of the
// caller's; it only holds the job (shared, so it outlives the call) until
// it has seen that. Idle helpers spin for a moment and then sleep.
#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/parallel_testing.h"

namespace qorvex {
namespace {

thread_local bool insideParallelWork = false;

// Marks this thread as running parallel work for its lifetime, so that
// nested calls run serially; restores the previous mark however it ends.
class InsideParallelWork {
 public:
  InsideParallelWork() : previous_(insideParallelWork) { insideParallelWork = true; }
  ~InsideParallelWork() { insideParallelWork = previous_; }
  InsideParallelWork(const InsideParallelWork&) = delete;
  InsideParallelWork& operator=(const InsideParallelWork&) = delete;

 private:
  bool previous_;
};

using Body = std::function<void(std::size_t, std::size_t)>;

// One call of parallelFor. The ranges are dealt out in one contiguous share
// per participant (the calling thread is participant 0, worker w
// participant w + 1). Each runs its own share first and then helps with the
// others' remains, so a thread tends to touch the same data from one call to
// the next while a delayed thread holds nobody up. Every range is claimed
// exactly once and counted in `done` exactly once, run or (after a failure)
// abandoned; the caller returns when `done` reaches `chunks`, and nobody
// reads `body` after claiming nothing.
struct Job {
  Job(const Body& body, std::size_t count, std::size_t grain, std::size_t chunks, std::size_t participants)
      : body(body), count(count), grain(grain), chunks(chunks), participants(participants), shares(participants) {
    for (std::size_t p = 0; p < participants; ++p) shares[p].next.store(homeBegin(p), std::memory_order_relaxed);
  }

  std::size_t homeBegin(std::size_t participant) const { return chunks * participant / participants; }

  // Runs (or, once a range has failed, abandons) every range this
  // participant can still claim. Returns true if this participant counted
  // the last range of the job.
  bool work(std::size_t participant) {
    bool last = false;
    for (std::size_t step = 0; step < participants; ++step) {
      const std::size_t p = (participant + step) % participants;
      const std::size_t end = homeBegin(p + 1);
      for (;;) {
        const std::size_t chunk = shares[p].next.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= end) break;
        if (!failed.load(std::memory_order_relaxed)) {
          const std::size_t begin = chunk * grain;
          try {
            body(begin, std::min(count, begin + grain));
          } catch (...) {
            fail(std::current_exception());
          }
        }
        // Release: the range's results (or its error) are visible to the
        // caller once it sees the count.
        if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) last = true;
      }
    }
    return last;
  }

  // Keeps the first error; the ranges not yet started are abandoned.
  void fail(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(errorMutex);
    if (!error) error = std::move(e);
    failed.store(true, std::memory_order_relaxed);
  }

  bool finished() const { return done.load(std::memory_order_acquire) == chunks; }

  const Body& body;
  const std::size_t count;
  const std::size_t grain;
  const std::size_t chunks;
  const std::size_t participants;
  // The next unclaimed range of each participant's share, one cache line each.
  struct alignas(64) Share {
    std::atomic<std::size_t> next{0};
  };
  std::vector<Share> shares;
  std::atomic<std::size_t> done{0};
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  std::exception_ptr error;
};

// How threads are started; a test may make the starts fail.
std::function<void()> startCheck;
std::mutex startCheckMutex;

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

  void run(std::size_t count, std::size_t grain, const Body& body, const std::function<void()>& side) {
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t chunks = count / grain + (count % grain != 0);
    int threads;
    {
      std::lock_guard<std::mutex> lock(configMutex_);
      threads = resolved();
    }
    // Serially on this thread. A single range leaves the pool free, so the
    // calls the body makes may still use it.
    if (threads <= 1 || chunks <= 1 || insideParallelWork) {
      if (side) side();
      for (std::size_t begin = 0; begin < count; begin += grain) body(begin, std::min(count, begin + grain));
      return;
    }
    std::lock_guard<std::mutex> exclusive(runMutex_);
    std::size_t helpers = std::min<std::size_t>(static_cast<std::size_t>(threads - 1), chunks - 1);
    helpers = std::min(helpers, ensureWorkers(helpers));
    if (helpers == 0) {  // no worker could be started
      InsideParallelWork inside;
      if (side) side();
      for (std::size_t begin = 0; begin < count; begin += grain) body(begin, std::min(count, begin + grain));
      return;
    }
    auto job = std::make_shared<Job>(body, count, grain, chunks, helpers + 1);
    publish(job);
    {
      InsideParallelWork inside;
      if (side) {
        try {
          side();
        } catch (...) {
          job->fail(std::current_exception());
        }
      }
      job->work(0);
    }
    // The work of one call is often short: wait a moment actively before
    // going to sleep.
    if (!spinUntil([&] { return job->finished(); })) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++callerWaiting_;
      finished_.wait(lock, [&] { return job->finished(); });
      --callerWaiting_;
    }
    // Every range is done or abandoned and no helper is inside the body.
    if (job->error) std::rethrow_exception(job->error);
  }

  void allowStarts() {
    std::lock_guard<std::mutex> exclusive(runMutex_);
    startFailed_ = false;
  }

  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      published_.fetch_add(1, std::memory_order_release);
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

  // Starts workers up to `count` and returns how many there are. A thread
  // that cannot be started leaves the pool at the size it has: the results
  // do not depend on it, and trying again on every call would only cost.
  std::size_t ensureWorkers(std::size_t count) {
    while (workers_.size() < count && !startFailed_) {
      const std::size_t index = workers_.size();
      try {
        {
          std::lock_guard<std::mutex> lock(startCheckMutex);
          if (startCheck) startCheck();
        }
        std::uint64_t seen;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          seen = published_.load(std::memory_order_relaxed);
        }
        workers_.emplace_back([this, index, seen] { workerLoop(index, seen); });
      } catch (const std::system_error&) {
        startFailed_ = true;
      }
    }
    return workers_.size();
  }

  // Spins for a short while until `ready` holds; returns whether it does.
  template <class Ready>
  static bool spinUntil(Ready ready) {
    const auto limit = std::chrono::steady_clock::now() + kSpin;
    for (unsigned i = 1; !ready(); ++i) {
      if (i % 64 == 0 && std::chrono::steady_clock::now() > limit) return false;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#else
      std::this_thread::yield();
#endif
    }
    return true;
  }

  // Makes `job` the current one and wakes the workers that sleep.
  void publish(const std::shared_ptr<Job>& job) {
    bool sleepers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current_ = job;
      published_.fetch_add(1, std::memory_order_release);
      sleepers = sleeping_ > 0;
    }
    if (sleepers) wake_.notify_all();
  }

  // A worker waits for the next job, actively for a moment and then asleep,
  // takes its share of it, and lets go of it. Having missed a job entirely
  // costs nothing: it only ever takes the newest one.
  void workerLoop(std::size_t index, std::uint64_t seen) {
    insideParallelWork = true;
    for (;;) {
      std::shared_ptr<Job> job;
      spinUntil([&] { return published_.load(std::memory_order_acquire) != seen; });
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (published_.load(std::memory_order_relaxed) == seen) {
          ++sleeping_;
          wake_.wait(lock, [&] { return published_.load(std::memory_order_relaxed) != seen; });
          --sleeping_;
        }
        seen = published_.load(std::memory_order_relaxed);
        if (stopping_) return;
        job = current_;
      }
      if (!job || index + 1 >= job->participants) continue;  // more workers than this job wants
      if (job->work(index + 1)) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (callerWaiting_ > 0) finished_.notify_all();
      }
    }
  }

  // How long an idle thread spins before it sleeps: long enough to catch
  // the next call of a k-means iteration, short enough that helpers
  // without work give their core back quickly.
  static constexpr std::chrono::microseconds kSpin{50};

  std::mutex configMutex_;
  int wanted_ = 0;
  const int hardware_ = hardwareThreads();

  std::mutex runMutex_;  // one job at a time; held by the calling thread
  bool startFailed_ = false;
  std::vector<std::thread> workers_;

  std::mutex mutex_;  // guards current_, the counts of sleepers and stopping_
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::shared_ptr<Job> current_;
  std::atomic<std::uint64_t> published_{0};  // how many jobs were published
  int sleeping_ = 0;
  int callerWaiting_ = 0;
  bool stopping_ = false;
};

}  // namespace

void setThreadCount(int threads) { Pool::instance().setThreads(threads); }
int threadCount() { return Pool::instance().threads(); }
int threadsAvailableHere() { return insideParallelWork ? 1 : threadCount(); }

void parallelFor(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body,
                 const std::function<void()>& side) {
  Pool::instance().run(count, grain, body, side);
}

namespace testing {

void setThreadStartCheck(std::function<void()> check) {
  {
    std::lock_guard<std::mutex> lock(startCheckMutex);
    startCheck = std::move(check);
  }
  Pool::instance().allowStarts();
}

}  // namespace testing
}  // namespace qorvex
