// Thread arenas: each one a small fixed pool of worker threads of its own,
// started on first use and kept until the arena ends. Nothing is shared
// between arenas, so calls on two arenas run side by side.
//
// Each call is one job: its ranges are claimed from counters the job
// holds, so the call ends as soon as every range is done, whoever did it. A
// helper that wakes late finds nothing left and touches nothing of the
// caller's; it only holds the job (shared, so it outlives the call) until
// it has seen that. Idle helpers spin for a moment and then sleep.
//
// One call from outside parallel work runs at a time in an arena. A call made from
// inside one (a nested call) is shared only with threads that have nothing
// left to do: once every range of the outer call has been claimed, the
// threads that finished theirs help the nested calls still running (the
// last rounds of a k, say, while the other threads wait for them);
// otherwise it runs serially on its own thread.
#include "core/parallel.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

// The arena parallelFor on this thread runs on: set by an ArenaScope on the
// thread that owns the work, and for good on each arena's own workers.
thread_local detail::Pool* currentPool = nullptr;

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

  // Whether some range is still to be claimed.
  bool unclaimed() const {
    for (std::size_t p = 0; p < participants; ++p) {
      if (shares[p].next.load(std::memory_order_relaxed) < homeBegin(p + 1)) return true;
    }
    return false;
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

  // The calling thread's part: `side` first (its failure kept as the job's),
  // then its own share and whatever is left of the others'.
  void lead(const std::function<void()>& side) {
    if (side) {
      try {
        side();
      } catch (...) {
        fail(std::current_exception());
      }
    }
    work(0);
  }

  // On the caller, once finished: rethrows the first error, if any, after
  // taking it out of the job. A helper may still hold the job and be the
  // last to let go of it; the error then is no longer the job's to destroy
  // while the caller's handler reads it.
  void rethrowError() {
    std::exception_ptr e;
    {
      std::lock_guard<std::mutex> lock(errorMutex);
      e = std::move(error);
      error = nullptr;
    }
    if (e) std::rethrow_exception(e);
  }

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
  // A nested job's participant numbers handed out so far: the caller is 0,
  // each helper that joins takes the next.
  std::atomic<std::size_t> joined{1};
  // An outer job's number: the count of outer jobs published with it.
  std::uint64_t number = 0;
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  std::exception_ptr error;
};

}  // namespace

namespace detail {

class Pool {
 public:
  explicit Pool(int threads) : threads_(threads > 0 ? threads : usableCores()) {}

  int threads() const { return threads_; }

  // How threads are started; a test may make the starts fail.
  void setStartCheck(std::function<void()> check) {
    std::lock_guard<std::mutex> exclusive(runMutex_);
    startCheck_ = std::move(check);
    startFailed_ = false;
  }

  // What threadsAvailableHere answers, when a test says.
  void setAvailableAnswer(std::function<int()> answer) {
    std::lock_guard<std::mutex> lock(availableOverrideMutex_);
    availableOverridden_.store(answer != nullptr, std::memory_order_release);
    availableOverride_ = std::move(answer);
  }

  // See threadsAvailableHere.
  int availableHere() {
    if (availableOverridden_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(availableOverrideMutex_);
      if (availableOverride_) return availableOverride_();
    }
    const int all = threads();
    if (!insideParallelWork || all <= 1) return insideParallelWork ? 1 : all;
    return 1 + static_cast<int>(std::min(helpersFree(), static_cast<std::size_t>(all - 1)));
  }

  void run(std::size_t count, std::size_t grain, const Body& body, const std::function<void()>& side) {
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t chunks = count / grain + (count % grain != 0);
    const int threads = threads_;
    // A nested call with threads free to help it.
    if (insideParallelWork && threads > 1 && chunks > 1) {
      const std::size_t free = helpersFree();
      if (free > 0) {
        const std::size_t helpers =
            std::min({free, chunks - 1, static_cast<std::size_t>(threads - 1)});
        runNested(std::make_shared<Job>(body, count, grain, chunks, helpers + 1), side);
        return;
      }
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
      job->lead(side);
    }
    outerClaimed(job);
    // Until the others are done this thread has nothing of its own to do:
    // it helps the nested calls still running.
    idle_.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t nestedSeen = nestedPublished_.load(std::memory_order_acquire) - 1;
    for (;;) {
      if (job->finished()) break;
      if (helpNested(nestedSeen)) continue;
      // The work of one call is often short: wait a moment actively before
      // going to sleep.
      auto ready = [&] {
        return job->finished() || nestedPublished_.load(std::memory_order_acquire) != nestedSeen;
      };
      if (spinUntil(ready)) continue;
      std::unique_lock<std::mutex> lock(mutex_);
      ++callerWaiting_;
      finished_.wait(lock, ready);
      --callerWaiting_;
    }
    idle_.fetch_sub(1, std::memory_order_relaxed);
    // Every range is done or abandoned and no helper is inside the body.
    job->rethrowError();
  }

  // Threads that could help a nested call now: those that have nothing left
  // of the outer call, once all of its ranges are claimed.
  std::size_t helpersFree() const {
    if (claimedJob_.load(std::memory_order_acquire) != published_.load(std::memory_order_acquire)) return 0;
    const int idle = idle_.load(std::memory_order_relaxed);
    return idle > 0 ? static_cast<std::size_t>(idle) : 0;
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
  // Starts workers up to `count` and returns how many there are. A thread
  // that cannot be started leaves the pool at the size it has: the results
  // do not depend on it, and trying again on every call would only cost.
  std::size_t ensureWorkers(std::size_t count) {
    while (workers_.size() < count && !startFailed_) {
      const std::size_t index = workers_.size();
      try {
        if (startCheck_) startCheck_();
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
      job->number = published_.load(std::memory_order_relaxed) + 1;
      published_.fetch_add(1, std::memory_order_release);
      sleepers = sleeping_ > 0;
    }
    if (sleepers) wake_.notify_all();
  }

  // A participant of an outer job found nothing more to claim: every range
  // of it is claimed. Kept as the highest such job number, so a late word
  // about an older job changes nothing.
  void outerClaimed(const std::shared_ptr<Job>& job) {
    std::uint64_t known = claimedJob_.load(std::memory_order_relaxed);
    while (known < job->number &&
           !claimedJob_.compare_exchange_weak(known, job->number, std::memory_order_release,
                                              std::memory_order_relaxed)) {
    }
  }

  // A nested call with helpers: offered to the idle threads, run by this
  // one and whoever joins, and withdrawn once done.
  void runNested(const std::shared_ptr<Job>& job, const std::function<void()>& side) {
    bool sleepers;
    bool waiters;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      nested_.push_back(job);
      nestedOpen_.fetch_add(1, std::memory_order_release);
      nestedPublished_.fetch_add(1, std::memory_order_release);
      sleepers = sleeping_ > 0;
      waiters = callerWaiting_ > 0;
    }
    if (sleepers) wake_.notify_all();
    if (waiters) finished_.notify_all();
    job->lead(side);
    if (!spinUntil([&] { return job->finished(); })) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++callerWaiting_;
      finished_.wait(lock, [&] { return job->finished(); });
      --callerWaiting_;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      nested_.erase(std::find(nested_.begin(), nested_.end(), job));
      nestedOpen_.fetch_sub(1, std::memory_order_release);
    }
    job->rethrowError();
  }

  // Joins a nested job that still has ranges to claim and a participant
  // number free, works on it and returns true; false when there is none
  // (then `seen` is the count of nested jobs published that it has looked
  // at).
  bool helpNested(std::uint64_t& seen) {
    // Without the lock when none is open (the count of those offered is
    // read first: one offered after it makes the waits above look again).
    const std::uint64_t offered = nestedPublished_.load(std::memory_order_acquire);
    if (nestedOpen_.load(std::memory_order_acquire) == 0) {
      seen = offered;
      return false;
    }
    std::shared_ptr<Job> job;
    std::size_t participant = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const std::shared_ptr<Job>& candidate : nested_) {
        if (!candidate->unclaimed()) continue;
        const std::size_t p = candidate->joined.fetch_add(1, std::memory_order_relaxed);
        if (p < candidate->participants) {
          job = candidate;
          participant = p;
          break;
        }
      }
      if (!job) {
        seen = nestedPublished_.load(std::memory_order_relaxed);
        return false;
      }
    }
    idle_.fetch_sub(1, std::memory_order_relaxed);
    bool last;
    {
      InsideParallelWork inside;
      last = job->work(participant);
    }
    idle_.fetch_add(1, std::memory_order_relaxed);
    if (last) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (callerWaiting_ > 0) finished_.notify_all();
    }
    return true;
  }

  // A worker waits for the next job, actively for a moment and then asleep,
  // takes its share of it, and lets go of it. Having missed a job entirely
  // costs nothing: it only ever takes the newest one.
  //
  // While it waits, a worker within the thread count also helps nested
  // calls (see helpersFree); it counts as idle meanwhile.
  void workerLoop(std::size_t index, std::uint64_t seen) {
    insideParallelWork = true;
    currentPool = this;
    std::uint64_t nestedSeen = nestedPublished_.load(std::memory_order_acquire) - 1;
    for (;;) {
      std::shared_ptr<Job> job;
      const bool helps = index + 1 < static_cast<std::size_t>(threads_);
      // Counted idle only once it has seen the newest outer job: a worker
      // on its way to an outer job it has not looked at yet is not free.
      bool counted = false;
      auto ready = [&] {
        return published_.load(std::memory_order_acquire) != seen ||
               (helps && nestedPublished_.load(std::memory_order_acquire) != nestedSeen);
      };
      for (;;) {
        // A new outer job comes first.
        if (published_.load(std::memory_order_acquire) != seen) {
          std::lock_guard<std::mutex> lock(mutex_);
          seen = published_.load(std::memory_order_relaxed);
          job = current_;
          if (stopping_) job = nullptr;
          break;
        }
        if (helps && !counted) {
          idle_.fetch_add(1, std::memory_order_relaxed);
          counted = true;
        }
        // Else a nested one to help with, if any still wants help.
        if (helps && nestedPublished_.load(std::memory_order_acquire) != nestedSeen && helpNested(nestedSeen)) continue;
        if (!spinUntil(ready)) {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!ready()) {
            ++sleeping_;
            wake_.wait(lock, ready);
            --sleeping_;
          }
        }
      }
      if (counted) idle_.fetch_sub(1, std::memory_order_relaxed);
      if (!job) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        continue;
      }
      if (index + 1 >= job->participants) continue;  // more workers than this job wants
      const bool last = job->work(index + 1);
      outerClaimed(job);
      if (last) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (callerWaiting_ > 0) finished_.notify_all();
      }
    }
  }

  // How long an idle thread spins before it sleeps: long enough to catch
  // the next call of a k-means iteration, short enough that helpers
  // without work give their core back quickly.
  static constexpr std::chrono::microseconds kSpin{50};

  const int threads_;

  std::mutex runMutex_;  // one job at a time; held by the calling thread
  bool startFailed_ = false;
  std::function<void()> startCheck_;  // guarded by runMutex_

  std::function<int()> availableOverride_;
  std::mutex availableOverrideMutex_;
  std::atomic<bool> availableOverridden_{false};
  std::vector<std::thread> workers_;

  std::mutex mutex_;  // guards current_, the counts of sleepers and stopping_
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::shared_ptr<Job> current_;
  std::atomic<std::uint64_t> published_{0};  // how many jobs were published
  int sleeping_ = 0;
  int callerWaiting_ = 0;
  bool stopping_ = false;
  // Nested jobs that may be helped with (guarded by mutex_) and how many
  // there are, how many were ever offered, the newest outer job all of
  // whose ranges are claimed, and how many threads wait with nothing to do
  // and may help.
  std::vector<std::shared_ptr<Job>> nested_;
  std::atomic<int> nestedOpen_{0};  // nested_.size(), to be read without the lock
  std::atomic<std::uint64_t> nestedPublished_{0};
  std::atomic<std::uint64_t> claimedJob_{0};
  std::atomic<int> idle_{0};
};

}  // namespace detail

namespace {

std::string readSmallFile(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  std::getline(file, text);
  return file || file.eof() ? text : std::string();
}

// The strictest quota of the control group `relative` (a path below the
// hierarchy's root `root`) and every group above it; 0 when none is set.
double strictestQuota(const std::string& root, std::string relative, bool v2) {
  double strictest = 0.0;
  for (;;) {
    const std::string dir = root + relative;
    const double cores = v2 ? coresOfCpuMax(readSmallFile(dir + "/cpu.max"))
                            : coresOfCfsQuota(readSmallFile(dir + "/cpu.cfs_quota_us"),
                                              readSmallFile(dir + "/cpu.cfs_period_us"));
    if (cores > 0.0 && (strictest == 0.0 || cores < strictest)) strictest = cores;
    if (relative.empty() || relative == "/") break;
    const std::size_t slash = relative.rfind('/');
    relative = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  }
  return strictest;
}

// The CPU quota of this process's control group in cores; 0 when none.
double cgroupQuota() {
  std::ifstream file("/proc/self/cgroup");
  double strictest = 0.0;
  for (std::string line; std::getline(file, line);) {
    // "ID:CONTROLLERS:PATH"; v2 has ID 0 and no controllers.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    double cores = 0.0;
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      cores = strictestQuota("/sys/fs/cgroup", path, true);
    } else {
      bool cpu = false;
      for (std::size_t at = 0; at <= controllers.size();) {
        const std::size_t comma = std::min(controllers.find(',', at), controllers.size());
        cpu = cpu || controllers.compare(at, comma - at, "cpu") == 0;
        at = comma + 1;
      }
      if (!cpu) continue;
      for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpuacct,cpu"}) {
        std::ifstream probe(std::string(mount) + "/cpu.cfs_period_us");
        if (!probe) continue;
        cores = strictestQuota(mount, path, false);
        break;
      }
    }
    if (cores > 0.0 && (strictest == 0.0 || cores < strictest)) strictest = cores;
  }
  return strictest;
}

}  // namespace

double coresOfCpuMax(const std::string& text) {
  std::istringstream in(text);
  std::string quota;
  double period = 0.0;
  if (!(in >> quota >> period) || quota == "max" || period <= 0.0) return 0.0;
  char* end = nullptr;
  const double value = std::strtod(quota.c_str(), &end);
  if (end == quota.c_str() || *end != '\0' || !(value > 0.0)) return 0.0;
  return value / period;
}

double coresOfCfsQuota(const std::string& quota, const std::string& period) {
  char* end = nullptr;
  const double q = std::strtod(quota.c_str(), &end);
  if (end == quota.c_str() || !(q > 0.0)) return 0.0;
  const double p = std::strtod(period.c_str(), &end);
  if (end == period.c_str() || !(p > 0.0)) return 0.0;
  return q / p;
}

int usableCores() {
  int cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    cores = CPU_COUNT(&set);
  } else {
    // More CPUs than a cpu_set_t holds: ask with a set of that size.
    const long online = ::sysconf(_SC_NPROCESSORS_CONF);
    const std::size_t count = online > 0 ? static_cast<std::size_t>(online) * 2 : 4096;
    cpu_set_t* big = CPU_ALLOC(count);
    if (big != nullptr) {
      const std::size_t size = CPU_ALLOC_SIZE(count);
      CPU_ZERO_S(size, big);
      if (::sched_getaffinity(0, size, big) == 0) cores = CPU_COUNT_S(size, big);
      CPU_FREE(big);
    }
  }
  if (cores <= 0) {
    const unsigned hardware = std::thread::hardware_concurrency();
    cores = hardware == 0 ? 1 : static_cast<int>(hardware);
  }
  const double quota = cgroupQuota();
  if (quota > 0.0) cores = std::min(cores, std::max(1, static_cast<int>(std::ceil(quota - 1e-9))));
  return std::max(cores, 1);
}

ThreadArena::ThreadArena(int threads) : pool_(std::make_unique<detail::Pool>(threads)) {}
ThreadArena::~ThreadArena() = default;
int ThreadArena::threads() const { return pool_->threads(); }

ArenaScope::ArenaScope(ThreadArena& arena) : previous_(currentPool) { currentPool = &arena.pool(); }
ArenaScope::~ArenaScope() { currentPool = previous_; }

int threadCount() { return currentPool != nullptr ? currentPool->threads() : 1; }

int threadsAvailableHere() { return currentPool != nullptr ? currentPool->availableHere() : 1; }

void parallelFor(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body,
                 const std::function<void()>& side) {
  if (currentPool != nullptr) {
    currentPool->run(count, grain, body, side);
    return;
  }
  if (side) side();
  grain = std::max<std::size_t>(grain, 1);
  for (std::size_t begin = 0; begin < count; begin += grain) body(begin, std::min(count, begin + grain));
}

namespace testhooks {

void setThreadStartCheck(ThreadArena& arena, std::function<void()> check) {
  arena.pool().setStartCheck(std::move(check));
}

void setThreadsAvailableAnswer(ThreadArena& arena, std::function<int()> answer) {
  arena.pool().setAvailableAnswer(std::move(answer));
}

int threadsFreeToHelp(ThreadArena& arena) { return static_cast<int>(arena.pool().helpersFree()); }

}  // namespace testhooks
}  // namespace qorvex
