// The command line's observer of the search: the lines on standard output
// and in the log, the running cluster file, the pause, the progress line and
// the warnings, behind the hooks of the library call that runs the search.
// Internal to the driver.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/progress.h"
#include "driver/warnings.h"
#include "io/io.h"
#include "qorvex/qorvex.h"

namespace qorvex {

// Sets what programName() gives, for the rest of the process.
void setProgramName(const std::string& name);

// Every message on standard error has one form: "qorvex: " and the text,
// with control bytes shown escaped.
void warn(const std::string& text);

// The command line's observer of the search: lines reach standard output
// first and then the log; found clusters are appended to the running
// cluster file; the pause reads a number from standard input; progress
// redraws a line on a terminal's standard error; warnings go to standard
// error, each text once. A file that fails is reported once on standard
// error and written no more.
class ConsoleObserver final : public SearchObserver {
 public:
  // `log`: the run's log as the driver made it, holding the counts line
  // (the observer takes it over and closes it), or nullptr when it could
  // not be made.
  ConsoleObserver(const RunPaths& paths, const ExpressionMatrix& matrix, int wantedClusters, bool progress,
                  Warnings& warnings, std::FILE* log)
      : paths_(paths),
        matrix_(matrix),
        wantedClusters_(wantedClusters),
        progress_(stderr, progress),
        warnings_(warnings),
        log_(log),
        logMissing_(log == nullptr) {}
  ~ConsoleObserver() override { closeFiles(); }
  ConsoleObserver(const ConsoleObserver&) = delete;
  ConsoleObserver& operator=(const ConsoleObserver&) = delete;

  void searchStarted() override;
  void line(const std::string& text) override;
  void screenOnly(const std::string& text) override { toScreen(text); }
  void pause(int nclusters, int subSampNum) override;
  void clusterFound(const FoundCluster& cluster) override;
  void searchFinished() override;
  void warning(const std::string& text) override;
  void seeking(int wantedCluster) override { progress_.setCluster(wantedCluster, wantedClusters_); }
  void roundDone(int k, int roundsDone, int rounds) override { progress_.setRounds(k, roundsDone, rounds); }

 private:
  // Standard output, with the progress line out of the way first.
  void toScreen(const std::string& text);
  void flushRunning();
  void closeFiles();

  const RunPaths& paths_;
  const ExpressionMatrix& matrix_;
  int wantedClusters_;
  ProgressLine progress_;
  Warnings& warnings_;
  // The log and the running cluster file stay open for appending from
  // their creation to the end of the search: every line goes to the file
  // this run made, whatever is done to the name meanwhile.
  std::FILE* log_ = nullptr;
  bool logMissing_ = false;      // the log could not be made at all
  std::FILE* running_ = nullptr;
  bool runningMissing_ = false;  // the running cluster file could not be made
};

}  // namespace qorvex
