// Work sharing across the cores. The program decides nothing by timing or
// by thread: each piece of work writes only its own results, so every thread
// count gives the same bits. Random draws never happen inside parallel work.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qorvex {

// The cores this process may use: the CPUs of its affinity mask (what
// taskset, numactl or a batch system's allocation leave it), lowered to the
// CPU quota of its control group where one is set (cgroup v2 cpu.max, or v1
// cpu.cfs_quota_us over cpu.cfs_period_us, at its own level and every level
// above), rounded up; at least 1. Read from the system on every call.
int usableCores();

// The cores a cgroup v2 cpu.max text ("QUOTA PERIOD" or "max PERIOD")
// allows: QUOTA / PERIOD, or 0 for no limit (and for text it cannot read).
double coresOfCpuMax(const std::string& text);
// The same for cgroup v1's two files (a quota of -1: no limit).
double coresOfCfsQuota(const std::string& quota, const std::string& period);

namespace detail {
class Pool;
}  // namespace detail

// A set of worker threads of its own, for one call's parallel work: every
// search runs on an arena of the width it was given, so that two searches
// share no thread and no state. The workers start on the first parallel
// call and end with the arena.
class ThreadArena {
 public:
  // `threads`: the threads parallel work spreads over, the calling thread
  // included; 0 means usableCores().
  explicit ThreadArena(int threads);
  ~ThreadArena();
  ThreadArena(const ThreadArena&) = delete;
  ThreadArena& operator=(const ThreadArena&) = delete;

  int threads() const;
  // The workers themselves, for the pool's own code and its tests.
  detail::Pool& pool() { return *pool_; }

 private:
  std::unique_ptr<detail::Pool> pool_;
};

// While alive, parallelFor called on the constructing thread (and inside
// the work it hands out) runs on `arena`. Without one, parallelFor runs its
// ranges one after another on the calling thread. Scopes nest.
class ArenaScope {
 public:
  explicit ArenaScope(ThreadArena& arena);
  ~ArenaScope();
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  detail::Pool* previous_;
};

// The threads of the arena this thread runs on (1 without one).
int threadCount();

// The threads a parallelFor called on this thread now would spread over at
// most: threadCount(); inside parallel work 1, unless every range of the
// running call has been claimed and threads that have finished theirs wait
// with nothing to do: then 1 and those (up to threadCount()). The answer
// can change at any moment; it never changes what a call computes.
int threadsAvailableHere();

// Calls body(begin, end) once for each range [c * grain, min(count,
// (c + 1) * grain)), c = 0, 1, ..., which together cover [0, count), spread
// over the threads; returns when all are done. Callers may rely on the
// ranges being exactly these (begin / grain numbers a range), whatever the
// thread count. `side`, when given, runs on the calling thread first,
// while the other threads already work. Calls from inside parallel work run
// serially, or, once every range of the outer call is claimed, spread over
// the threads that have nothing left to do.
void parallelFor(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body,
                 const std::function<void()>& side = nullptr);

}  // namespace qorvex
