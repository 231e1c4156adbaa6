// Benchmarks of the search, one configuration per process.
//
//   search_bench tool ARGS...    the whole tool in this process (ARGS as for
//                                qorvex), then the share of time in its parts
//   search_bench onek GENES THREADS ENGINE [K [SAMPLES]]
//                                one k of the search (100 rounds, subsample
//                                0.7, one pass; k 12 and 60 samples unless
//                                given) on a deterministic synthetic matrix;
//                                ENGINE is fast, dense or streams (the fast
//                                engine with a stream of its own for every
//                                round; QORVEX_BENCH_SEED=N seeds either
//                                stream from N)
//   search_bench onefile PATH THREADS K
//                                the same on the matrix of a data file
//   search_bench write GENES SAMPLES FILE
//                                the synthetic matrix of onek as a data file
//   search_bench addlimit        the measured add throughput of one core
//
// onek and onefile print one line "parts: ..." with the seconds and shares
// of k-means, the nearest-centre assignment and candidate extraction, and
// one line "pairs: ..." with the gene-centre pair-samples the plain engine
// computes (k-means iterations and the assignment) per second, and two lines
// with the gene-centre distances computed and skipped: of the k-means passes
// (every item to every centre in every iteration, and to its final centre),
// and of the assignment of every gene. With the
// streams engine on one thread, one line "rounds: ..." besides: the rounds'
// times, and the share of an even split that eight threads taking the
// rounds in round order could reach at best with these times (each round
// to the thread free first, nothing else costing): how much of the limit
// the rounds' unequal lengths alone leave.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <queue>
#include <string>
#include <vector>

#include "addloop.h"
#include "driver/driver.h"
#include "io/io.h"
#include "kmeans/kmeans.h"
#include "core/parallel.h"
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

// The best eight threads could do with rounds of these lengths taken in
// round order, each by the thread free first: the even split's time over
// the time the last thread ends.
double inOrderShare(const std::vector<double>& rounds, int threads) {
  std::priority_queue<double, std::vector<double>, std::greater<double>> free;
  for (int t = 0; t < threads; ++t) free.push(0.0);
  double total = 0.0;
  double end = 0.0;
  for (double r : rounds) {
    const double start = free.top();
    free.pop();
    free.push(start + r);
    end = std::max(end, start + r);
    total += r;
  }
  return end > 0.0 ? total / threads / end : 1.0;
}

void printParts(double total, const SearchStatistics& s) {
  auto share = [&](double part) { return total > 0 ? 100.0 * part / total : 0.0; };
  std::fprintf(stderr, "parts: total=%.3fs kmeans=%.3fs (%.1f%%) assignment=%.3fs (%.1f%%) extraction=%.3fs (%.1f%%)\n",
              total, s.kmeansSeconds, share(s.kmeansSeconds), s.assignmentSeconds, share(s.assignmentSeconds),
              s.extractionSeconds, share(s.extractionSeconds));
}

// One k of the search on a matrix; prints its figures.
int oneK(const ValueTable& values, const FlagTable& present, const double* weights, int threads, bool dense,
         bool streams,
         int k) {
  const int n = values.rows();
  const int m = values.cols();
  // The search runs on an arena of the threads asked for (the dense
  // reference on one).
  ThreadArena arena(dense ? 1 : threads);
  ArenaScope onArena(arena);
  SearchStatistics statistics;
  SearchEngine engine = dense ? kReferenceEngine : kFastEngine;
  engine.rounds.statistics = &statistics;
  Generator generator;
  engine.rounds.generator = &generator;
  RoundStreamPlan plan;
  if (streams) engine.rounds.streams = &plan;
  // QORVEX_BENCH_SEED=N: both streams seeded from N, to see how much the
  // work varies with the random numbers alone.
  if (const char* seed = std::getenv("QORVEX_BENCH_SEED")) {
    plan.seeds = seedsFromNumber(std::atoll(seed));
    if (!streams) restartGenerator(generator, plan.seeds.seed1, plan.seeds.seed2);
  }
  const WorkingData data{n, m, &values, &present, weights};
  Quiet quiet;
  CandidateList list;
  const int rounds = 100;
  const double fraction = 0.7;
  const auto start = std::chrono::steady_clock::now();
  engine.extract(k, data, 1, rounds, fraction, 5, 0.1, engine.rounds, quiet, list);
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t members = 0;
  for (const auto& slot : list.slots) members += slot.size();
  std::fprintf(stderr, "candidates: %zu slots, %zu members\n", list.slots.size(), members);
  printParts(total, statistics);
  const KMeansStatistics& moves = statistics.kmeans;
  if (moves.movesTogether + moves.movesOrdered > 0) {
    std::fprintf(stderr, "k-means iterations: %ld with the moves made at once, %ld one by one\n",
                 moves.movesTogether, moves.movesOrdered);
    // Every iteration computes the distances of every subsample gene to
    // every centre, and every round those of every gene.
    const double iterations = static_cast<double>(moves.movesTogether + moves.movesOrdered);
    const double pairs = (iterations * subsampleSize(n, fraction) + static_cast<double>(rounds) * n) *
                         static_cast<double>(k) * static_cast<double>(m);
    std::fprintf(stderr, "pairs: %.4g pair-samples, %.3f G/s\n", pairs, pairs / total / 1e9);
    // The item-centre distances of the k-means passes: computed, and
    // settled by the passes' bounds without being computed.
    const long long computed = moves.distancesComputed, skipped = moves.distancesSkipped;
    const double all = static_cast<double>(computed + skipped);
    std::fprintf(stderr, "k-means distances: %lld computed, %lld skipped (%.1f%% computed, %.2fx fewer)\n",
                 computed, skipped, all > 0 ? 100.0 * static_cast<double>(computed) / all : 0.0,
                 computed > 0 ? all / static_cast<double>(computed) : 0.0);
    // The assignment of every gene: the genes of each round's subsample
    // whose nearest centre the bounds proved need none of theirs.
    const double assigned = static_cast<double>(rounds) * n * k;
    const double settled = static_cast<double>(moves.nearestProven) * k;
    std::fprintf(stderr, "assignment distances: %.0f computed, %.0f skipped (%lld of %lld genes' nearest centres "
                 "proven by the bounds)\n", assigned - settled, settled, moves.nearestProven,
                 static_cast<long long>(rounds) * n);
  }
  const std::vector<double>& times = statistics.roundSeconds;
  if (streams && threads == 1 && !times.empty()) {
    double sum = 0.0;
    for (double t : times) sum += t;
    std::fprintf(stderr, "rounds: %zu, %.2f ms each on average (%.2f to %.2f); in round order on 8 threads at best "
                 "%.3f of an even split\n", times.size(), 1e3 * sum / static_cast<double>(times.size()),
                 1e3 * *std::min_element(times.begin(), times.end()),
                 1e3 * *std::max_element(times.begin(), times.end()), inOrderShare(times, 8));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "tool") {
    // The tool's own lines go to standard output; the figures to standard error.
    std::vector<char*> args = {argv[0]};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    SearchFigures figures;
    RunHooks hooks;
    hooks.figures = &figures;
    const auto start = std::chrono::steady_clock::now();
    const int status = runCommandLine(static_cast<int>(args.size()) - 1, args.data(), hooks);
    SearchStatistics statistics;
    statistics.kmeansSeconds = figures.kmeansSeconds;
    statistics.assignmentSeconds = figures.assignmentSeconds;
    statistics.extractionSeconds = figures.extractionSeconds;
    printParts(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), statistics);
    return status;
  }
  if (argc >= 5 && std::string(argv[1]) == "onek") {
    const int n = std::atoi(argv[2]);
    const int threads = std::atoi(argv[3]);
    const bool dense = std::string(argv[4]) == "dense";
    const bool streams = std::string(argv[4]) == "streams";
    const int k = argc >= 6 ? std::atoi(argv[5]) : 12;
    const int m = argc >= 7 ? std::atoi(argv[6]) : 60;
    ValueTable values;
    FlagTable present;
    synthetic(n, m, values, present);
    std::vector<double> weights(static_cast<std::size_t>(m), 1.0);
    return oneK(values, present, weights.data(), threads, dense, streams, k);
  }
  if (argc >= 5 && std::string(argv[1]) == "onefile") {
    std::FILE* file = std::fopen(argv[2], "rb");
    if (file == nullptr) {
      std::fprintf(stderr, "search_bench: cannot open %s\n", argv[2]);
      return 1;
    }
    ExpressionMatrix matrix;
    try {
      DataFileReader reader(file, argv[2]);
      const CountLine counts = readCountLine(reader);
      checkCounts(counts, -1);
      readExpressionBody(reader, counts, matrix);
    } catch (const std::exception& e) {
      std::fclose(file);
      std::fprintf(stderr, "search_bench: %s\n", e.what());
      return 1;
    }
    std::fclose(file);
    return oneK(matrix.values, matrix.present, matrix.sampleWeight.data(), std::atoi(argv[3]), false, false,
                std::atoi(argv[4]));
  }
  if (argc >= 2 && std::string(argv[1]) == "addlimit") {
    const AddThroughput t = measureAddThroughput();
    // A pair-sample costs one subtraction and one addition on the add
    // pipes (the multiplication goes to others).
    std::printf("add throughput: %.3f G lane-adds/s (%d lanes); limit %.3f G pair-samples/s\n", t.laneAddsPerSecond / 1e9,
                t.lanes, t.laneAddsPerSecond / 2e9);
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "write") {
    const int n = std::atoi(argv[2]);
    const int m = std::atoi(argv[3]);
    ValueTable values;
    FlagTable present;
    synthetic(n, m, values, present);
    std::FILE* out = std::fopen(argv[4], "w");
    if (out == nullptr) {
      std::perror(argv[4]);
      return 1;
    }
    std::fprintf(out, "%d\t%d\nid\tannotation", n, m);
    for (int s = 0; s < m; ++s) std::fprintf(out, "\tS%d", s + 1);
    for (int g = 0; g < n; ++g) {
      std::fprintf(out, "\ng%d\tgene %d", g, g);
      for (int s = 0; s < m; ++s) std::fprintf(out, "\t%.17g", values[g][s]);
    }
    std::fputc('\n', out);
    return std::fclose(out) == 0 ? 0 : 1;
  }
  std::fputs("usage: search_bench tool ARGS... | search_bench onek GENES THREADS fast|dense|streams [K [SAMPLES]] | "
             "search_bench onefile PATH THREADS K | search_bench write GENES SAMPLES FILE | "
             "search_bench addlimit\n", stderr);
  return 2;
}
