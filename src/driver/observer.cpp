// The command line's observer of the search (see observer.h).
#include "driver/observer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

namespace qorvex {

namespace {
std::string gProgramName = "qorvex";
}  // namespace

const char* programName() { return gProgramName.c_str(); }
void setProgramName(const std::string& name) { gProgramName = name.empty() ? "qorvex" : name; }

void warn(const std::string& text) { std::fprintf(stderr, "%s: %s\n", programName(), printable(text).c_str()); }

void ConsoleObserver::searchStarted() {
  // As a search that opens the log for appending finds it missing.
  if (logMissing_) std::fputs("The log file was not opened\n", stdout);
  std::string reason;
  running_ = createFresh(paths_.running, reason);
  if (running_ == nullptr) {
    runningMissing_ = true;
    std::fputs("The temp clust file was not opened\n", stdout);
    warn("cannot create the running cluster file '" + paths_.running + "': " + reason);
    return;
  }
  writeClusterHeader(running_, matrix_.geneCount, matrix_.sampleCount, matrix_.sampleName);
  flushRunning();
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

void ConsoleObserver::clusterFound(const FoundCluster& cluster) {
  // As a search that opens the missing file for appending for each cluster.
  if (runningMissing_) std::fputs("The temp clust file was not opened\n", stdout);
  if (running_ == nullptr) return;
  for (int row : cluster.rows) writeGeneLine(running_, matrix_, row);
  writeGroupSeparator(running_, 3);
  flushRunning();
}

void ConsoleObserver::searchFinished() {
  progress_.clear();
  closeFiles();
}

void ConsoleObserver::warning(const std::string& text) {
  // The texts begin "warning: "; the command line shows each once, after
  // the program's name, as every warning of the run.
  constexpr std::string_view kPrefix = "warning: ";
  const std::string shown = text.starts_with(kPrefix) ? text.substr(kPrefix.size()) : text;
  progress_.clear();
  warnings_.warnText(shown);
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

void ConsoleObserver::flushRunning() {
  if (std::fflush(running_) != 0 || std::ferror(running_)) {
    warn("writing the running cluster file '" + paths_.running + "' failed: " + systemReason(errno) +
         "; the run goes on without it");
    std::fclose(running_);
    running_ = nullptr;
  }
}

void ConsoleObserver::closeFiles() {
  if (log_ != nullptr && std::fclose(log_) != 0) {
    warn("writing the log '" + paths_.log + "' failed: " + systemReason(errno));
  }
  log_ = nullptr;
  if (running_ != nullptr && std::fclose(running_) != 0) {
    warn("writing the running cluster file '" + paths_.running + "' failed: " + systemReason(errno));
  }
  running_ = nullptr;
}

}  // namespace qorvex
