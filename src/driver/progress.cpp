/*
 * Keeps one terminal line up to date in place: setCluster and setRounds store the counts and pass
 * on to draw, which rewrites the line, and clear erases it. Other output to the same terminal
 * needs a clear first, or it lands behind the drawn text. The drawn_ flag links the two, so clear
 * writes nothing when no line stands.
 */
#include "driver/progress.h"

#include "driver/driver.h"

#include <unistd.h>

namespace qorvex {

// lastDraw_ starts one second back so that the 100 ms limit does not hold up the first unforced
// draw.
ProgressLine::ProgressLine(std::FILE* stream, bool enabled)
    : stream_(stream),
      active_(enabled && ::isatty(::fileno(stream)) == 1),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_ - std::chrono::seconds(1)) {}

void ProgressLine::setCluster(int wantedCluster, int wantedClusters) {
  cluster_ = wantedCluster;
  clusters_ = wantedClusters;
  // Zero rounds make draw choose the short form without k.
  k_ = 0;
  done_ = 0;
  rounds_ = 0;
  draw(true);
}

void ProgressLine::setRounds(int k, int roundsDone, int rounds) {
  k_ = k;
  done_ = roundsDone;
  rounds_ = rounds;
  // The last round is drawn regardless of the time limit.
  draw(roundsDone == rounds);
}

void ProgressLine::clear() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stream_);
  std::fflush(stream_);
  drawn_ = false;
}

void ProgressLine::draw(bool force) {
  if (!active_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
  char text[160];
  if (rounds_ > 0) {
    std::snprintf(text, sizeof text, "%s: cluster %d of %d, k = %d, round %d of %d, %ld:%02ld elapsed", programName(),
                  cluster_ + 1, clusters_, k_, done_, rounds_, seconds / 60, seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%s: cluster %d of %d, %ld:%02ld elapsed", programName(), cluster_ + 1, clusters_,
                  seconds / 60, seconds % 60);
  }
  std::fprintf(stream_, "\r\033[K%s", text);
  std::fflush(stream_);
  drawn_ = true;
}

}  // namespace qorvex
