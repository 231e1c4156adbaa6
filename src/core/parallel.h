// Work sharing across the cores. The program decides nothing by timing or
// by thread: each piece of work writes only its own results, so every thread
// count gives the same bits. Random draws never happen inside parallel work.
#pragma once

#include <cstddef>
#include <functional>

namespace qorvex {

// Threads used by parallelFor, the calling thread included. 0 (the default)
// means every available core.
void setThreadCount(int threads);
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
