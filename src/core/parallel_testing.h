// For tests only: the program itself never calls these. They let a test see
// how an arena copes when the system refuses to start threads, and steer or
// watch how work is shared.
#pragma once

#include <functional>

#include "core/parallel.h"

namespace qorvex::testhooks {

// `check` runs before the arena starts each new worker thread; when it
// throws std::system_error the start fails as if the system had refused it.
// The arena then keeps the workers it has and, until this is called again,
// tries no more. nullptr restores normal starts.
void setThreadStartCheck(ThreadArena& arena, std::function<void()> check);

// threadsAvailableHere, on this arena, answers `answer()` until this is
// called with nullptr: work that picks its method by that answer can be
// made to change method from one step to the next.
void setThreadsAvailableAnswer(ThreadArena& arena, std::function<int()> answer);

// How many threads of the arena could now join a nested call: those that
// have nothing left to do once every range of the running call is claimed.
int threadsFreeToHelp(ThreadArena& arena);

}  // namespace qorvex::testhooks
