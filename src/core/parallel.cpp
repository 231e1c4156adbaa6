// A small fixed pool of worker threads, started on first use and kept until
// the process ends.
//
// Each call is one job: its ranges are claimed from counters the job
// holds, so the call ends as soon as every range is done, whoever did it. A
// helper that wakes late finds nothing left and touches nothing of the
// caller's; it only holds the job (shared, so it outlives the call) until
// it has seen that.
//
// The pool shares the machine. A call takes as many threads as its work is
// worth: the pool keeps, for each place in the program that calls it (the
// type of the body), what one index of work has taken lately, and a call
// of work W takes about the square root of W / kShare threads, up to the
// thread count; a call worth less than 2.25 kShare runs on the calling
// thread alone. Only the helpers a call takes are woken, each by its own
// signal, and those woken wake the next ones, so the caller starts on its
// own share after at most two wake-ups. An idle helper spins for the next
// call only when its recent calls came within about the cost of a wake-up;
// otherwise it sleeps at once. How many threads take part never changes
// the ranges or what a range computes.
#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <unordered_map>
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
// A place in the program that calls the pool: the type of its body (each
// lambda has its own), by address, which is cheaper to look up than its name.
using SiteKey = const std::type_info*;

// Nanoseconds of the clock the work is measured with.
std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
std::atomic<testing::WorkClock> workClock{nullptr};
std::int64_t workNow() {
  const testing::WorkClock clock = workClock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : steadyNanoseconds();
}

// One worker's signal: the job handed to it and a count of hand-outs it
// waits on, spinning or asleep.
struct alignas(64) Slot {
  std::mutex mutex;  // guards job, sleeping and stopping; epoch is written under it
  std::condition_variable wake;
  std::shared_ptr<struct Job> job;
  std::atomic<std::uint64_t> epoch{0};
  bool sleeping = false;
  bool stopping = false;
};

// Wakes the worker of `slot` if it sleeps. Its hand-out is already made:
// a worker that has not gone to sleep yet sees it before it would.
void rouse(Slot& slot) {
  bool sleeping;
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    sleeping = slot.sleeping;
  }
  if (sleeping) slot.wake.notify_one();
}

// One call of parallelFor. The ranges are dealt out in one contiguous share
// per participant (the calling thread is participant 0, worker w
// participant w + 1). Each runs its own share first and then helps with the
// others' remains, so a thread tends to touch the same data from one call to
// the next while a delayed thread holds nobody up. Every range is claimed
// exactly once and counted in `done` exactly once, run or (after a failure)
// abandoned; the caller returns when `done` reaches `chunks`, and nobody
// reads `body` after claiming nothing.
struct Job {
  Job(const Body& body, std::size_t count, std::size_t grain, std::size_t chunks, std::vector<Slot*> helpers)
      : body(body),
        count(count),
        grain(grain),
        chunks(chunks),
        participants(helpers.size() + 1),
        helpers(std::move(helpers)),
        shares(participants) {
    for (std::size_t p = 0; p < participants; ++p) shares[p].next.store(homeBegin(p), std::memory_order_relaxed);
    shares[0].next.store(1, std::memory_order_relaxed);  // range 0 is the caller's
  }

  std::size_t homeBegin(std::size_t participant) const { return chunks * participant / participants; }

  // Wakes the helpers that participant `p` is to wake: 2p + 1 and 2p + 2.
  // With the caller waking 1 and 2, the wake-ups spread as a binary tree.
  void wakeFrom(std::size_t p) const {
    for (std::size_t child = 2 * p + 1; child <= 2 * p + 2 && child < participants; ++child) {
      rouse(*helpers[child - 1]);
    }
  }

  // Runs (or, once a range has failed, abandons) every range this
  // participant can still claim; `indices` counts the indices of the
  // ranges it ran. The first range is the caller's own, claimed by nobody
  // else: the caller measures every call it shares by at least one range.
  // Returns true if this participant counted the last range of the job.
  bool work(std::size_t participant, std::size_t& indices) {
    bool last = participant == 0 && settle(0, indices);
    for (std::size_t step = 0; step < participants; ++step) {
      const std::size_t p = (participant + step) % participants;
      const std::size_t end = homeBegin(p + 1);
      for (;;) {
        const std::size_t chunk = shares[p].next.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= end) break;
        last |= settle(chunk, indices);
      }
    }
    return last;
  }

  // Runs range `chunk` (unless a range has failed) and counts it; returns
  // true if it was the last of the job.
  bool settle(std::size_t chunk, std::size_t& indices) {
    if (!failed.load(std::memory_order_relaxed)) {
      const std::size_t begin = chunk * grain;
      const std::size_t stop = std::min(count, begin + grain);
      try {
        body(begin, stop);
      } catch (...) {
        fail(std::current_exception());
      }
      indices += stop - begin;
    }
    // Release: the range's results (or its error) are visible to the
    // caller once it sees the count.
    return done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks;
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
  // The signals of participants 1, 2, ...: a job keeps its own list, so a
  // late helper never reads the pool's, which may grow meanwhile.
  const std::vector<Slot*> helpers;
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
    const SiteKey site = &body.target_type();
    const std::size_t wanted = participantsFor(site, count, chunks, static_cast<std::size_t>(threads));
    // Too little work to share: serially, measuring it. As with a single
    // range the pool stays free for the calls the body makes.
    if (wanted <= 1) {
      if (side) side();
      const std::int64_t start = workNow();
      for (std::size_t begin = 0; begin < count; begin += grain) body(begin, std::min(count, begin + grain));
      record(site, workNow() - start, count);
      return;
    }
    std::lock_guard<std::mutex> exclusive(runMutex_);
    const std::size_t helpers = std::min(wanted - 1, ensureWorkers(wanted - 1));
    if (helpers == 0) {  // no worker could be started
      InsideParallelWork inside;
      if (side) side();
      for (std::size_t begin = 0; begin < count; begin += grain) body(begin, std::min(count, begin + grain));
      return;
    }
    std::vector<Slot*> signals(helpers);
    for (std::size_t w = 0; w < helpers; ++w) signals[w] = slots_[w].get();
    auto job = std::make_shared<Job>(body, count, grain, chunks, std::move(signals));
    handOut(job);
    std::size_t indices = 0;
    std::int64_t spent = 0;
    {
      InsideParallelWork inside;
      if (side) {
        try {
          side();
        } catch (...) {
          job->fail(std::current_exception());
        }
      }
      const std::int64_t start = workNow();
      job->work(0, indices);
      spent = workNow() - start;
    }
    // What is left is at most the ranges the helpers are running: wait for
    // them actively for about as long as a range takes, then asleep.
    if (!spinUntil([&] { return job->finished(); }, callerSpin(site, count, grain))) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++callerWaiting_;
      finished_.wait(lock, [&] { return job->finished(); });
      --callerWaiting_;
    }
    if (indices > 0) record(site, spent, indices);
    // Every range is done or abandoned and no helper is inside the body.
    // The error leaves the job here: a helper may hold the job last, and the
    // exception is this thread's to release.
    std::exception_ptr error = std::move(job->error);
    if (error) std::rethrow_exception(error);
  }

  void allowStarts() {
    std::lock_guard<std::mutex> exclusive(runMutex_);
    startFailed_ = false;
  }

  static std::int64_t shareNanoseconds() { return std::chrono::nanoseconds(kShare).count(); }

  void forgetCosts() {
    std::lock_guard<std::mutex> lock(costMutex_);
    sites_.clear();
  }

  ~Pool() {
    for (const std::unique_ptr<Slot>& slot : slots_) {
      {
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->stopping = true;
        slot->epoch.fetch_add(1, std::memory_order_release);
      }
      slot->wake.notify_one();
    }
    for (std::thread& t : workers_) t.join();
  }

 private:
  int resolved() const { return wanted_ > 0 ? wanted_ : hardware_; }

  // Asking the system costs a file read each time: ask once.
  static int hardwareThreads() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : static_cast<int>(hardware);
  }

  // The threads a call of `count` indices in `chunks` ranges is worth, from
  // its work W as this site's calls took lately: the square root of W /
  // kShare, rounded (at least one, at most one per range and the thread
  // count). Each thread taken costs about the same (its wake-up, its
  // hand-out, the data its share moves between cores) while it shortens the
  // call less and less: this count keeps the call's time and that cost
  // together least. A site keeps the count its last call took while the
  // root stays within a quarter of that count's range, so that calls whose
  // work lies near a boundary do not keep changing it (each participant then
  // keeps the same share of the data from call to call). A site never
  // measured gets them all.
  std::size_t participantsFor(SiteKey site, std::size_t count, std::size_t chunks, std::size_t threads) {
    const std::size_t most = std::min(threads, chunks);
    std::lock_guard<std::mutex> lock(costMutex_);
    const auto known = sites_.find(site);
    if (known == sites_.end()) return most;
    Site& s = known->second;
    const double root = std::sqrt(s.nsPerIndex * static_cast<double>(count) /
                                  static_cast<double>(std::chrono::nanoseconds(kShare).count()));
    const double last = static_cast<double>(s.participants);
    if (s.participants == 0 || root < last - 0.75 || root >= last + 0.75) {
      s.participants =
          root >= static_cast<double>(most) ? most : std::max<std::size_t>(1, static_cast<std::size_t>(root + 0.5));
    }
    return std::min(s.participants, most);
  }

  // Adds one measurement of a site's work: `nanoseconds` for `indices`
  // indices. The estimate moves a quarter of the way to each new one, and
  // up by at most a quarter of itself: a call that the system put aside for
  // a while (it then seems long) moves it little.
  void record(SiteKey site, std::int64_t nanoseconds, std::size_t indices) {
    if (indices == 0) return;
    const double sample = static_cast<double>(std::max<std::int64_t>(nanoseconds, 0)) / static_cast<double>(indices);
    std::lock_guard<std::mutex> lock(costMutex_);
    const auto [entry, fresh] = sites_.try_emplace(site, Site{sample, 0});
    double& estimate = entry->second.nsPerIndex;
    if (!fresh) estimate += (std::min(sample, 2 * estimate) - estimate) / 4;
  }

  // How long the caller spins for the helpers' last ranges: twice a
  // range's usual time, within [kCallerSpinLeast, kCallerSpinMost].
  std::chrono::nanoseconds callerSpin(SiteKey site, std::size_t count, std::size_t grain) {
    double range = 0;
    {
      std::lock_guard<std::mutex> lock(costMutex_);
      const auto known = sites_.find(site);
      range = known != sites_.end() ? known->second.nsPerIndex * static_cast<double>(std::min(count, grain)) : 0.0;
    }
    const auto wanted = std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(2 * range, 1e9)));
    return std::clamp<std::chrono::nanoseconds>(wanted, kCallerSpinLeast, kCallerSpinMost);
  }

  // Starts workers up to `count` and returns how many there are. A thread
  // that cannot be started leaves the pool at the size it has: the results
  // do not depend on it, and trying again on every call would only cost.
  std::size_t ensureWorkers(std::size_t count) {
    while (workers_.size() < count && !startFailed_) {
      try {
        {
          std::lock_guard<std::mutex> lock(startCheckMutex);
          if (startCheck) startCheck();
        }
        auto slot = std::make_unique<Slot>();
        Slot* const signal = slot.get();
        slots_.push_back(std::move(slot));
        try {
          workers_.emplace_back([this, signal] { workerLoop(*signal); });
        } catch (...) {
          slots_.pop_back();
          throw;
        }
      } catch (const std::system_error&) {
        startFailed_ = true;
      }
    }
    return workers_.size();
  }

  // Spins until `ready` holds or `limit` has passed; returns whether it
  // holds.
  template <class Ready>
  static bool spinUntil(Ready ready, std::chrono::nanoseconds limit) {
    if (ready()) return true;
    if (limit <= std::chrono::nanoseconds::zero()) return false;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (unsigned i = 1; !ready(); ++i) {
      if (i % 16 == 0 && std::chrono::steady_clock::now() > until) return false;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#else
      std::this_thread::yield();
#endif
    }
    return true;
  }

  // Hands `job` to each of its helpers and wakes the first two (the others
  // are woken by those).
  static void handOut(const std::shared_ptr<Job>& job) {
    for (Slot* slot : job->helpers) {
      std::lock_guard<std::mutex> lock(slot->mutex);
      slot->job = job;
      slot->epoch.fetch_add(1, std::memory_order_release);
    }
    job->wakeFrom(0);
  }

  // A worker waits for the next job handed to it, actively while its jobs
  // come close together and asleep otherwise, wakes the helpers after it,
  // takes its share, and lets go of the job. Having missed a job entirely
  // costs nothing: it only ever takes the newest one.
  void workerLoop(Slot& slot) {
    insideParallelWork = true;
    std::uint64_t seen = 0;
    auto idleSince = std::chrono::steady_clock::now();
    // How long this worker's recent waits between jobs were.
    std::chrono::nanoseconds usualWait = kSpin;
    for (;;) {
      const bool spin = usualWait < kSpin;
      spinUntil([&] { return slot.epoch.load(std::memory_order_acquire) != seen; }, spin ? kSpin : kNoSpin);
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(slot.mutex);
        if (slot.epoch.load(std::memory_order_relaxed) == seen) {
          slot.sleeping = true;
          slot.wake.wait(lock, [&] { return slot.epoch.load(std::memory_order_relaxed) != seen; });
          slot.sleeping = false;
        }
        seen = slot.epoch.load(std::memory_order_relaxed);
        if (slot.stopping) return;
        job = std::move(slot.job);
      }
      const auto now = std::chrono::steady_clock::now();
      usualWait += (std::chrono::duration_cast<std::chrono::nanoseconds>(now - idleSince) - usualWait) / 4;
      if (job) {
        const auto self = std::find(job->helpers.begin(), job->helpers.end(), &slot);
        const std::size_t participant = static_cast<std::size_t>(self - job->helpers.begin()) + 1;
        job->wakeFrom(participant);
        std::size_t indices = 0;
        if (job->work(participant, indices)) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (callerWaiting_ > 0) finished_.notify_all();
        }
      }
      idleSince = std::chrono::steady_clock::now();
    }
  }

  // The scale of the work a call needs to take more than one thread: with
  // W = n^2 kShare it takes n. About four times what waking a thread and
  // handing it its share costs on a virtual machine.
  static constexpr std::chrono::microseconds kShare{40};
  // An idle thread spins for the next job only while its waits stay under
  // this, about the cost of a wake-up; the caller spins at least this long
  // and at most kCallerSpinMost for the helpers' last ranges.
  static constexpr std::chrono::microseconds kSpin{10};
  static constexpr std::chrono::microseconds kNoSpin{0};
  static constexpr std::chrono::microseconds kCallerSpinLeast{50};
  static constexpr std::chrono::microseconds kCallerSpinMost{200};

  std::mutex configMutex_;
  int wanted_ = 0;
  const int hardware_ = hardwareThreads();

  std::mutex runMutex_;  // one job at a time; held by the calling thread
  bool startFailed_ = false;
  std::vector<std::unique_ptr<Slot>> slots_;  // worker w's signal; grows with workers_
  std::vector<std::thread> workers_;

  // What the pool knows of one place that calls it.
  struct Site {
    double nsPerIndex;  // the work of one index, lately
    std::size_t participants;  // threads its last call took; 0: none yet
  };
  std::mutex costMutex_;  // guards sites_
  std::unordered_map<SiteKey, Site> sites_;

  std::mutex mutex_;  // guards callerWaiting_
  std::condition_variable finished_;
  int callerWaiting_ = 0;
};

}  // namespace

void setThreadCount(int threads) { Pool::instance().setThreads(threads); }
int threadCount() { return Pool::instance().threads(); }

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

std::int64_t shareNanoseconds() { return Pool::shareNanoseconds(); }

void setWorkClock(WorkClock clock) {
  workClock.store(clock, std::memory_order_relaxed);
  Pool::instance().forgetCosts();
}

}  // namespace testing
}  // namespace qorvex
