// The command line's observer of the search: the lines on standard output
// and in the log, the running cluster file, the pause, the progress line and
// the warnings, behind the hooks of the library call that runs the search.
// Internal to the driver.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "api/internal.h"
#include "driver/driver.h"
#include "driver/progress.h"
#include "driver/warnings.h"
#include "io/io.h"
#include "search/search.h"

namespace qorvex {

// Every message on standard error has one form: "qorvex: " and the text,
// with control bytes shown escaped.
void warn(const std::string& text);

// Lines reach standard output first and then the log; found clusters are
// appended to the running cluster file. A file that fails is reported once
// on standard error and written no more.
class ConsoleObserver {
 public:
  ConsoleObserver(const RunPaths& paths, const ExpressionMatrix& matrix, int wantedClusters, bool progress,
                  Warnings& warnings)
      : paths_(paths),
        matrix_(matrix),
        wantedClusters_(wantedClusters),
        progress_(stderr, progress),
        warnings_(warnings) {}
  ~ConsoleObserver() { closeLog(); }
  ConsoleObserver(const ConsoleObserver&) = delete;
  ConsoleObserver& operator=(const ConsoleObserver&) = delete;

  // Sets every hook of the call to this observer, which must outlive it.
  void attach(SearchOptions& options, TableSearchExtras& extras);

  void searchStarted();
  void line(const std::string& text);
  void screenOnly(const std::string& text) { toScreen(text); }
  void pause(int nclusters, int subSampNum);
  void clusterFound(std::span<const int> fileRows);
  void searchFinished();
  void warning(const std::string& text);
  void seeking(int wantedCluster) { progress_.setCluster(wantedCluster, wantedClusters_); }
  void roundDone(int k, int roundsDone, int rounds) { progress_.setRounds(k, roundsDone, rounds); }

 private:
  // Standard output, with the progress line out of the way first.
  void toScreen(const std::string& text);
  void finishRunning(std::FILE* running);
  void closeLog();

  const RunPaths& paths_;
  const ExpressionMatrix& matrix_;
  int wantedClusters_;
  ProgressLine progress_;
  Warnings& warnings_;
  std::FILE* log_ = nullptr;
  bool runningFailed_ = false;
  std::vector<std::string> warned_;  // each warning is shown once
};

}  // namespace qorvex
