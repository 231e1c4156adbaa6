// The command line's observer of the search: the lines on standard output
// and in the log, the running cluster file, the pause, the progress line and
// the warnings. Internal to the driver.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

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
class ConsoleObserver final : public SearchObserver {
 public:
  ConsoleObserver(const RunPaths& paths, const ExpressionMatrix& matrix, int wantedClusters, bool progress,
                  Warnings& warnings)
      : paths_(paths),
        matrix_(matrix),
        wantedClusters_(wantedClusters),
        progress_(stderr, progress),
        warnings_(warnings) {}
  ~ConsoleObserver() override { closeLog(); }

  void searchStarted() override;
  void line(const std::string& text) override;
  void screenOnly(const std::string& text) override { toScreen(text); }
  void pause(int nclusters, int subSampNum) override;
  void clusterFound(std::span<const int> fileRows) override;
  void searchFinished() override;
  void warning(const std::string& text) override;
  void seeking(int wantedCluster) override { progress_.setCluster(wantedCluster, wantedClusters_); }
  void roundDone(int k, int roundsDone, int rounds) override { progress_.setRounds(k, roundsDone, rounds); }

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
