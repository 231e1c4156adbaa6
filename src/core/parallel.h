// Work sharing across the cores. The results depend on nothing of timing
// or threads: each piece of work writes only its own results, so every
// thread count gives the same bits. (How many threads a call takes does
// follow how long the calls of its place took lately, but that only decides
// who runs a piece, never what it computes.) Random draws never happen
// inside parallel work.
#pragma once

#include <cstddef>
#include <functional>

namespace qorvex {

// Threads used by parallelFor, the calling thread included. 0 (the default)
// means every available core.
void setThreadCount(int threads);
int threadCount();

// Calls body(begin, end) once for each range [c * grain, min(count,
// (c + 1) * grain)), c = 0, 1, ..., which together cover [0, count), spread
// over the threads; returns when all are done. Callers may rely on the
// ranges being exactly these (begin / grain numbers a range), whatever the
// thread count. `side`, when given, runs on the calling thread first,
// while the other threads already work. Calls from inside parallel work run
// serially. A call with little work runs on the calling thread alone (and
// leaves the pool free for the calls its body makes); a call with more
// takes a number of threads that grows with its work, up to threadCount().
void parallelFor(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body,
                 const std::function<void()>& side = nullptr);

}  // namespace qorvex
