// A progress line on standard error for long runs: drawn in place on a
// terminal, never elsewhere. It is cleared before the tool prints anything,
// so standard output and the log are the same with and without it.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace qorvex {

class ProgressLine {
 public:
  // Draws on `stream` only when `enabled` and the stream is a terminal.
  ProgressLine(std::FILE* stream, bool enabled);
  ~ProgressLine() { clear(); }

  bool active() const { return active_; }

  void setCluster(int wantedCluster, int wantedClusters);
  // Rounds done of the current k; redrawn at most a few times a second.
  void setRounds(int k, int roundsDone, int rounds);
  // Removes the line, if one is drawn, leaving the cursor at the line start.
  void clear();

 private:
  void draw(bool force);

  std::FILE* stream_;
  bool active_;
  bool drawn_ = false;
  int cluster_ = 0;
  int clusters_ = 0;
  int k_ = 0;
  int done_ = 0;
  int rounds_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace qorvex
