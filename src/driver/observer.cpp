// The command line's observer of the search (see observer.h).
#include "driver/observer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace qorvex {

void warn(const std::string& text) { std::fprintf(stderr, "qorvex: %s\n", printable(text).c_str()); }

// The hooks capture this observer by pointer, so they must not be called after it is destroyed.
// The progress hook serves two events, told apart by roundsDone.
void ConsoleObserver::attach(SearchOptions& options, TableSearchExtras& extras) {
  extras.onSearchStarted = [this] { searchStarted(); };
  extras.onSearchFinished = [this] { searchFinished(); };
  options.onLine = [this](const std::string& text) { line(text); };
  options.onScreenOnly = [this](const std::string& text) { screenOnly(text); };
  options.onPause = [this](int nclusters, int subSampNum) { pause(nclusters, subSampNum); };
  options.onClusterFound = [this](std::span<const int> fileRows) { clusterFound(fileRows); };
  options.onWarning = [this](const std::string& text) { warning(text); };
  // roundsDone is 0 exactly when a wanted cluster's search begins.
  options.onProgress = [this](int wantedCluster, int k, int roundsDone, int rounds) {
    if (roundsDone == 0) {
      seeking(wantedCluster);
    } else {
      roundDone(k, roundsDone, rounds);
    }
  };
}

// Opens the log for appending, because the run has already written its counts line there, and
// keeps it open. The running cluster file is started afresh with its header and closed again.
// Failing to open either one costs only that file; the search continues.
void ConsoleObserver::searchStarted() {
  std::string reason;
  log_ = openRegularForWriting(paths_.log, true, reason);
  if (log_ == nullptr) {
    std::fputs("The log file was not opened\n", stdout);
    warn("cannot open the log '" + paths_.log + "' for appending: " + reason);
  }
  std::FILE* running = openRegularForWriting(paths_.running, false, reason);
  if (running == nullptr) {
    std::fputs("The temp clust file was not opened\n", stdout);
    warn("cannot create the running cluster file '" + paths_.running + "': " + reason);
    return;
  }
  writeClusterHeader(running, matrix_.geneCount, matrix_.sampleCount, matrix_.sampleName);
  finishRunning(running);
}

void ConsoleObserver::line(const std::string& text) {
  toScreen(text);
  if (log_ == nullptr) return;
  // Flushing after each line keeps the log current while a long search runs, and shows a write
  // error at the line that met it. Clearing log_ below then limits later lines to the screen and
  // makes closeLog do nothing.
  if (std::fputs(text.c_str(), log_) < 0 || std::fflush(log_) != 0) {
    warn("writing the log '" + paths_.log + "' failed: " + systemReason(errno) + "; the run goes on without it");
    std::fclose(log_);
    log_ = nullptr;
  }
}

void ConsoleObserver::pause(int nclusters, int subSampNum) {
  progress_.clear();
  // Standard output may be buffered, so the text printed before the pause is pushed out before
  // scanf blocks.
  std::fflush(stdout);
  // Someone at a terminal is told what the wait is for; the message on
  // standard output has no line end, so the warning starts a fresh line.
  if (!warnings_.shown(Warning::Pause) && ::isatty(STDIN_FILENO) == 1) {
    if (::isatty(STDOUT_FILENO) == 1) std::fputc('\n', stderr);
    warnings_.warnOnce(Warning::Pause, pauseText(nclusters, subSampNum));
  }
  int ignored = 0;
  if (std::scanf("%d", &ignored) != 1) { /* end of input or no number: go on at once */ }
}

// Reopens the file for each cluster and closes it through finishRunning, so a found cluster is
// handed to the system at once and not held in a buffer until the search ends. After a failed
// write, later clusters are skipped.
void ConsoleObserver::clusterFound(std::span<const int> fileRows) {
  if (runningFailed_) return;
  std::string reason;
  std::FILE* running = openRegularForWriting(paths_.running, true, reason);
  if (running == nullptr) {
    std::fputs("The temp clust file was not opened\n", stdout);
    warn("cannot open the running cluster file '" + paths_.running + "' for appending: " + reason);
    return;
  }
  for (int row : fileRows) writeGeneLine(running, matrix_, row);
  writeGroupSeparator(running, 3);
  finishRunning(running);
}

void ConsoleObserver::searchFinished() {
  progress_.clear();
  closeLog();
}

void ConsoleObserver::warning(const std::string& text) {
  // Compares whole texts, so two warnings that differ in a single number are both shown.
  for (const std::string& shown : warned_) {
    if (shown == text) return;
  }
  warned_.push_back(text);
  progress_.clear();
  warn(text);
}

void ConsoleObserver::toScreen(const std::string& text) {
  // active() tells whether a progress line may be drawn at all, not whether one is there now. The
  // flush puts the text on the terminal before the next redraw on standard error; without it, the
  // two streams could appear out of order.
  if (progress_.active()) {
    progress_.clear();
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  } else {
    std::fputs(text.c_str(), stdout);
  }
}

// Takes over the stream and closes it on every path.
void ConsoleObserver::finishRunning(std::FILE* running) {
  const bool failed = std::fflush(running) != 0 || std::ferror(running);
  // Saved before fclose, which can overwrite errno. The message uses this value when the flush or
  // an earlier write failed, and the later errno when only the close did.
  const int reason = errno;
  if (std::fclose(running) != 0 || failed) {
    warn("writing the running cluster file '" + paths_.running + "' failed: " +
         systemReason(failed ? reason : errno) + "; the run goes on without it");
    runningFailed_ = true;
  }
}

// Reached from both searchFinished and the destructor; the null pointer makes the second call
// harmless. It is cleared even when fclose fails, as the stream may not be used after that either.
void ConsoleObserver::closeLog() {
  if (log_ != nullptr && std::fclose(log_) != 0) {
    warn("writing the log '" + paths_.log + "' failed: " + systemReason(errno));
  }
  log_ = nullptr;
}

}  // namespace qorvex
