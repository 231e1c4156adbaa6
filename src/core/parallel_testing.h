// For tests only: the program itself never calls this. It lets a test see
// how the pool copes when the system refuses to start threads.
#pragma once

#include <functional>

namespace qorvex::testing {

// `check` runs before the pool starts each new worker thread; when it throws
// std::system_error the start fails as if the system had refused it. The
// pool then keeps the workers it has and, until this is called again, tries
// no more. nullptr restores normal starts.
void setThreadStartCheck(std::function<void()> check);

}  // namespace qorvex::testing
