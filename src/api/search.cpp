// The library entry points: findTightClusters checks the input like the
// command line does and copies the matrix into the engine's tables;
// searchTables, which every caller ends in, restarts the generator, sets the
// thread count and runs the sequential search with an observer that hands
// everything to the caller's hooks.
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "api/internal.h"
#include "core/parallel.h"
#include "qorvex/qorvex.h"
#include "random/random.h"
#include "search/search.h"

namespace qorvex {

ArgumentError::ArgumentError(std::string argument, std::string reason)
    : std::invalid_argument(argument + " " + reason), argument_(std::move(argument)), reason_(std::move(reason)) {}

namespace {

// Calls run one at a time: the generator and the thread count are
// process-wide.
std::mutex& callMutex() {
  static std::mutex mutex;
  return mutex;
}

std::int32_t checkedInteger(const char* name, std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    throw ArgumentError(name, "is " + std::to_string(value) + ", outside the 32-bit integer range");
  }
  return static_cast<std::int32_t>(value);
}

double checkedReal(const char* name, double value) {
  if (!std::isfinite(value)) throw ArgumentError(name, "is not a finite number");
  return value;
}

RunParameters convert(const SearchParameters& p) {
  RunParameters r;
  r.wantedClusters = checkedInteger("wantedClusters", p.wantedClusters);
  r.startK = checkedInteger("startK", p.startK);
  r.maxK = checkedInteger("maxK", p.maxK);
  r.togetherSlack = checkedReal("togetherSlack", p.togetherSlack);
  r.matchThreshold = checkedReal("matchThreshold", p.matchThreshold);
  r.candidateLimit = checkedInteger("candidateLimit", p.candidateLimit);
  r.stableRunNeeded = checkedInteger("stableRunNeeded", p.stableRunNeeded);
  r.resampleRounds = checkedInteger("resampleRounds", p.resampleRounds);
  r.subSampFraction = checkedReal("subSampFraction", p.subSampFraction);
  r.kmeansPasses = checkedInteger("kmeansPasses", p.kmeansPasses);
  if (r.subSampFraction > 1.0) {
    throw ArgumentError("subSampFraction", "is above 1; a subsample cannot hold more genes than there are");
  }
  return r;
}

bool isPresent(const MatrixView& m, std::size_t at) {
  return m.present.empty() ? !std::isnan(m.values[at]) : m.present[at] != 0;
}

void checkMatrix(const MatrixView& m) {
  if (m.geneCount < 0) throw ArgumentError("geneCount", "is negative");
  if (m.sampleCount < 0) throw ArgumentError("sampleCount", "is negative");
  const std::size_t cells = static_cast<std::size_t>(m.geneCount) * static_cast<std::size_t>(m.sampleCount);
  const std::string shape = std::to_string(m.geneCount) + " genes x " + std::to_string(m.sampleCount) + " samples";
  if (m.values.size() != cells) {
    throw ArgumentError("values", "holds " + std::to_string(m.values.size()) + " values; " + shape + " need " +
                                      std::to_string(cells));
  }
  if (!m.present.empty() && m.present.size() != cells) {
    throw ArgumentError("present", "holds " + std::to_string(m.present.size()) + " flags; " + shape + " need " +
                                       std::to_string(cells));
  }
  if (!m.geneIDs.empty() && m.geneIDs.size() != static_cast<std::size_t>(m.geneCount)) {
    throw ArgumentError("geneIDs", "holds " + std::to_string(m.geneIDs.size()) + " identifiers for " +
                                       std::to_string(m.geneCount) + " genes");
  }
  if (!m.sampleNames.empty() && m.sampleNames.size() != static_cast<std::size_t>(m.sampleCount)) {
    throw ArgumentError("sampleNames", "holds " + std::to_string(m.sampleNames.size()) + " names for " +
                                           std::to_string(m.sampleCount) + " samples");
  }
  // A data file cannot hold an infinite value; neither can the matrix.
  for (std::size_t at = 0; at < cells; ++at) {
    if (isPresent(m, at) && !std::isfinite(m.values[at])) {
      const std::size_t columns = static_cast<std::size_t>(m.sampleCount);
      throw ArgumentError("values", "holds a value that is not finite at gene " + std::to_string(at / columns) +
                                        ", sample " + std::to_string(at % columns) + " (counting from 0)");
    }
  }
}

void checkOptions(const SearchOptions& o) {
  if (o.threads < 0) throw ArgumentError("threads", "is negative; 0 means every available core");
  if (o.seed && (*o.seed < 0 || *o.seed > kLargestSeedNumber)) {
    throw ArgumentError("seed", "is " + std::to_string(*o.seed) + "; a seed is a whole number from 0 to " +
                                    std::to_string(kLargestSeedNumber));
  }
}

// Forwards what the search reports to the caller's hooks, collects the
// lines when asked to, and asks the stop hook once per round and before each
// wanted cluster.
class HookObserver final : public SearchObserver {
 public:
  HookObserver(const SearchOptions& options, const TableSearchExtras& extras)
      : options_(options), extras_(extras) {}

  void searchStarted() override {
    if (extras_.onSearchStarted) extras_.onSearchStarted();
  }
  void line(const std::string& text) override {
    if (extras_.lines != nullptr) extras_.lines->push_back(text);
    if (options_.onLine) options_.onLine(text);
  }
  void screenOnly(const std::string& text) override {
    if (extras_.lines != nullptr) extras_.lines->push_back(text);
    if (options_.onScreenOnly) {
      options_.onScreenOnly(text);
    } else if (options_.onLine) {
      options_.onLine(text);
    }
  }
  // Without a hook there is no standard input to wait on: the search goes
  // on at once, as the command line does at the end of its input.
  void pause(int nclusters, int subSampNum) override {
    if (options_.onPause) options_.onPause(nclusters, subSampNum);
  }
  void clusterFound(std::span<const int> fileRows) override {
    if (options_.onClusterFound) options_.onClusterFound(fileRows);
  }
  void searchFinished() override {
    if (extras_.onSearchFinished) extras_.onSearchFinished();
  }
  void warning(const std::string& text) override {
    if (options_.onWarning) options_.onWarning(text);
  }
  void seeking(int wantedCluster) override {
    cluster_ = wantedCluster;
    if (options_.onProgress) options_.onProgress(wantedCluster, 0, 0, 0);
    checkStop();
  }
  void roundDone(int k, int roundsDone, int rounds) override {
    if (options_.onProgress) options_.onProgress(cluster_, k, roundsDone, rounds);
    checkStop();
  }

 private:
  void checkStop() {
    if (options_.stopRequested && options_.stopRequested()) throw Cancelled();
  }

  const SearchOptions& options_;
  const TableSearchExtras& extras_;
  int cluster_ = 0;
};

// Restores the thread count of the process when the call ends, however.
class ThreadCountScope {
 public:
  explicit ThreadCountScope(int threads) : previous_(threadCount()) { setThreadCount(threads); }
  ~ThreadCountScope() { setThreadCount(previous_); }
  ThreadCountScope(const ThreadCountScope&) = delete;
  ThreadCountScope& operator=(const ThreadCountScope&) = delete;

 private:
  int previous_;
};

}  // namespace

int searchTables(const RunParameters& parameters, const ValueTable& values, const FlagTable& present,
                 const std::vector<double>& sampleWeight, std::span<int> labels, const SearchOptions& options,
                 const TableSearchExtras& extras) {
  const std::lock_guard<std::mutex> lock(callMutex());
  const ThreadCountScope threads(options.reference ? 1 : options.threads);
  // A seed alone seeds the one process-wide stream; with round streams it
  // is the pair every round's stream is derived from, and the process-wide
  // stream starts from the fixed seeds. Either way the generator is
  // restarted, so no earlier draw of the process changes the result.
  RoundStreamPlan plan;
  if (options.seed) plan.seeds = seedsFromNumber(*options.seed);
  plan.runner = extras.runner;
  const SeedPair classic = options.roundStreams ? SeedPair{} : plan.seeds;
  restartGenerator(classic.seed1, classic.seed2);
  SearchEngine engine = options.reference ? kReferenceEngine : kFastEngine;
  engine.rounds.statistics = extras.statistics;
  if (options.roundStreams) engine.rounds.streams = &plan;
  HookObserver observer(options, extras);
  return sequentialClusterSearch(parameters, values, present, sampleWeight, labels, observer, engine);
}

std::string maxKBelowStartKText(const RunParameters& parameters) {
  return "maxK (" + std::to_string(parameters.maxK) + ") is below startK (" + std::to_string(parameters.startK) +
         "): the search for the first tight cluster has no k from startK up to maxK to try";
}

void checkSearchInput(const MatrixView& matrix, const SearchParameters& parameters, const SearchOptions& options) {
  checkMatrix(matrix);
  (void)convert(parameters);
  checkOptions(options);
}

SearchResult findTightClusters(const MatrixView& matrix, const SearchParameters& parameters,
                               const SearchOptions& options) {
  checkMatrix(matrix);
  const RunParameters run = convert(parameters);
  checkOptions(options);
  // The command line warns of this before it reads the data file; a caller
  // hears of it the same way, before the search runs.
  if (run.maxK < run.startK && options.onWarning) options.onWarning("warning: " + maxKBelowStartKText(run));

  // The engine's tables, as the data file reader fills them: 0.0 where a
  // value is missing.
  const int genes = matrix.geneCount;
  const int samples = matrix.sampleCount;
  const std::size_t cells = static_cast<std::size_t>(genes) * static_cast<std::size_t>(samples);
  std::vector<double> values(cells, 0.0);
  std::vector<int> present(cells, 0);
  for (std::size_t at = 0; at < cells; ++at) {
    if (isPresent(matrix, at)) {
      values[at] = matrix.values[at];
      present[at] = 1;
    }
  }
  const ValueTable valueTable(genes, samples, std::move(values));
  const FlagTable presentTable(genes, samples, std::move(present));
  const std::vector<double> sampleWeight(static_cast<std::size_t>(samples), 1.0);

  SearchResult result;
  result.labels.assign(static_cast<std::size_t>(genes), run.wantedClusters);
  TableSearchExtras extras;
  extras.lines = &result.lines;
  result.searchesMade =
      searchTables(run, valueTable, presentTable, sampleWeight, result.labels, options, extras);

  // The result file's groups: label L in 0..wantedClusters, data-file order.
  result.clusters.resize(run.wantedClusters > 0 ? static_cast<std::size_t>(run.wantedClusters) : 0);
  for (int gene = 0; gene < genes; ++gene) {
    const int label = result.labels[static_cast<std::size_t>(gene)];
    if (label >= 0 && label < run.wantedClusters) {
      result.clusters[static_cast<std::size_t>(label)].push_back(gene);
    } else if (label == run.wantedClusters && run.wantedClusters >= 0) {
      result.unclustered.push_back(gene);
    }
  }
  return result;
}

}  // namespace qorvex
