// Benchmarks of the search, one configuration per process.
//
//   search_bench tool ARGS...    the whole tool in this process (ARGS as for
//                                qorvex), then the share of time in its parts
//   search_bench onek GENES THREADS ENGINE [K]
//                                one k of the search (100 rounds, 60 samples,
//                                subsample 0.7, one pass) on a deterministic
//                                synthetic matrix; ENGINE is fast or dense
//
// Each prints one line "parts: ..." with the seconds and shares of k-means,
// the nearest-centre assignment and candidate extraction.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "kmeans/kmeans.h"
#include "kmeans/parallel.h"
#include "search/search.h"

namespace {

using namespace qorvex;

class Quiet : public SearchObserver {
 public:
  void line(const std::string&) override {}
  void screenOnly(const std::string&) override {}
};

// Modules of co-expressed genes (2% of the genes each, a shared profile plus
// small noise) among noise genes; a fixed integer recurrence.
void synthetic(int n, int m, ValueTable& values, FlagTable& present) {
  values.reset(n, m);
  present.reset(n, m, 1);
  std::uint64_t state = 20261222;
  auto uniform = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  const int modules = 25;
  std::vector<double> profiles(static_cast<std::size_t>(modules) * m);
  for (double& p : profiles) p = 4.0 * (uniform() - 0.5);
  for (int g = 0; g < n; ++g) {
    const int module = g % 2 == 0 ? (g / 2) % modules : -1;
    for (int s = 0; s < m; ++s) {
      values[g][s] = module >= 0 ? profiles[static_cast<std::size_t>(module) * m + s] + 0.2 * (uniform() - 0.5)
                                 : 3.0 * (uniform() - 0.5);
    }
  }
}

void printParts(double total, const SearchStatistics& s) {
  auto share = [&](double part) { return total > 0 ? 100.0 * part / total : 0.0; };
  std::fprintf(stderr, "parts: total=%.3fs kmeans=%.3fs (%.1f%%) assignment=%.3fs (%.1f%%) extraction=%.3fs (%.1f%%)\n",
              total, s.kmeansSeconds, share(s.kmeansSeconds), s.assignmentSeconds, share(s.assignmentSeconds),
              s.extractionSeconds, share(s.extractionSeconds));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "tool") {
    // The tool's own lines go to standard output; the figures to standard error.
    std::vector<char*> args = {argv[0]};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    SearchStatistics statistics;
    const auto start = std::chrono::steady_clock::now();
    const int status = runCommandLine(static_cast<int>(args.size()) - 1, args.data(), &statistics);
    printParts(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), statistics);
    return status;
  }
  if (argc >= 5 && std::string(argv[1]) == "onek") {
    const int n = std::atoi(argv[2]);
    const int threads = std::atoi(argv[3]);
    const bool dense = std::string(argv[4]) == "dense";
    const int k = argc >= 6 ? std::atoi(argv[5]) : 12;
    const int m = 60;
    ValueTable values;
    FlagTable present;
    synthetic(n, m, values, present);
    std::vector<double> weights(static_cast<std::size_t>(m), 1.0);
    setThreadCount(dense ? 1 : threads);
    SearchStatistics statistics;
    SearchEngine engine = dense ? kReferenceEngine : kFastEngine;
    engine.rounds.statistics = &statistics;
    const WorkingData data{n, m, &values, &present, weights.data()};
    Quiet quiet;
    CandidateList list;
    const auto start = std::chrono::steady_clock::now();
    engine.extract(k, data, 1, 100, 0.7, 5, 0.1, engine.rounds, quiet, list);
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t members = 0;
    for (const auto& slot : list.slots) members += slot.size();
    std::fprintf(stderr, "candidates: %zu slots, %zu members\n", list.slots.size(), members);
    printParts(total, statistics);
    const KMeansStatistics& moves = statistics.kmeans;
    if (moves.movesTogether + moves.movesOrdered > 0) {
      std::fprintf(stderr, "k-means iterations: %ld with the moves made at once, %ld one by one\n",
                   moves.movesTogether, moves.movesOrdered);
    }
    return 0;
  }
  std::fputs("usage: search_bench tool ARGS... | search_bench onek GENES THREADS fast|dense [K]\n", stderr);
  return 2;
}
