// One run at a time in a directory: the lock on the directory of a run's
// files, and the sweep of temporaries that runs which ended left there.
#include <string>

#include "driver/driver.h"
#include "io/io.h"

namespace qorvex {

void lockRunDirectory(DirectoryLock& lock, const RunPaths& paths, bool wait) {
  const std::string directory = directoryOf(paths.running);
  auto holderText = [&] {
    const pid_t pid = lock.holder();
    return pid > 0 ? "another run (process " + std::to_string(pid) + ")" : std::string("another run");
  };
  const DirectoryLock::Outcome outcome = lock.acquire(directory, wait, [&] {
    std::fprintf(stderr, "%s: %s\n", programName(),
                 printable("waiting for " + holderText() + " to finish with the directory '" + directory + "'")
                     .c_str());
  });
  if (outcome == DirectoryLock::Outcome::busy) {
    throw RunError(holderText() + " is writing its files in the directory '" + directory +
                       "'; two runs there would mix them. Run again when it has ended, or give --wait",
                   kExitFailure);
  }
  if (outcome == DirectoryLock::Outcome::locked) sweepStaleTemporaries(directory);
}

}  // namespace qorvex
