// For tests only: the program itself never calls this. It lets a test see
// how the pool copes when the system refuses to start threads, and how it
// sizes calls by their work.
#pragma once

#include <cstdint>
#include <functional>

namespace qorvex::testing {

// `check` runs before the pool starts each new worker thread; when it throws
// std::system_error the start fails as if the system had refused it. The
// pool then keeps the workers it has and, until this is called again, tries
// no more. nullptr restores normal starts.
void setThreadStartCheck(std::function<void()> check);

// The clock, in nanoseconds, the pool measures the work of calls with (to
// choose how many threads a call takes). Setting it also forgets what was
// measured so far. nullptr restores the steady clock.
using WorkClock = std::int64_t (*)();
void setWorkClock(WorkClock clock);

// The work, in nanoseconds of that clock, worth one more thread.
std::int64_t shareNanoseconds();

}  // namespace qorvex::testing
