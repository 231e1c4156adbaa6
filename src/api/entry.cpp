// The library's entry: findTightClusters checks the input, copies the matrix
// into the working set, gives the call a generator and threads of its own,
// and runs the sequential search with the caller's observer; RoundWorker
// runs rounds of a search that runs elsewhere.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api/rules.h"
#include "core/parallel.h"
#include "qorvex/qorvex.h"
#include "random/random.h"
#include "search/search.h"

namespace qorvex {
namespace {

// Hands everything the search says on to the caller's observer (when there
// is one), keeping the lines and the clusters found for the result.
class Collector final : public SearchObserver {
 public:
  Collector(SearchObserver* caller, SearchResult& result) : caller_(caller), result_(result) {}

  void searchStarted() override {
    if (caller_) caller_->searchStarted();
  }
  void line(const std::string& text) override {
    result_.lines.push_back(text);
    if (caller_) caller_->line(text);
  }
  void screenOnly(const std::string& text) override {
    result_.lines.push_back(text);
    if (caller_) caller_->screenOnly(text);
  }
  void pause(int nclusters, int subSampNum) override {
    if (caller_) caller_->pause(nclusters, subSampNum);
  }
  void warning(const std::string& text) override {
    if (caller_) caller_->warning(text);
  }
  void seeking(int wantedCluster) override {
    if (caller_) caller_->seeking(wantedCluster);
  }
  void roundDone(int k, int roundsDone, int rounds) override {
    if (caller_) caller_->roundDone(k, roundsDone, rounds);
  }
  void clusterFound(const FoundCluster& cluster) override {
    result_.found.push_back(cluster);
    if (caller_) caller_->clusterFound(cluster);
  }
  bool stopRequested() override { return caller_ != nullptr && caller_->stopRequested(); }
  void searchFinished() override {
    if (caller_) caller_->searchFinished();
  }

 private:
  SearchObserver* caller_;
  SearchResult& result_;
};

void copyFigures(const SearchStatistics& statistics, SearchFigures& figures) {
  figures.kmeansSeconds = statistics.kmeansSeconds;
  figures.assignmentSeconds = statistics.assignmentSeconds;
  figures.extractionSeconds = statistics.extractionSeconds;
  figures.movesTogether = statistics.kmeans.movesTogether;
  figures.movesOrdered = statistics.kmeans.movesOrdered;
  figures.roundSeconds = statistics.roundSeconds;
}

}  // namespace

SearchResult findTightClusters(const MatrixView& matrix, const SearchParameters& parameters,
                               const SearchOptions& options) {
  checkMatrix(matrix);
  const RunParameters run = checkedParameters(parameters);
  checkParametersForGenes(run, matrix.geneCount, options.reference);
  checkOptions(options);

  SearchResult result;
  Collector observer(options.observer, result);
  // The command line warns of these before it reads the data file; a
  // caller hears of them the same way, before the search runs.
  for (const std::string& text : warningsOf(run)) observer.warning("warning: " + text);

  WorkingSet working(matrix);
  for (const std::string& text : dataWarnings(working.values(), working.present())) {
    observer.warning("warning: " + text);
  }

  // The call's own threads and generator. A seed alone seeds the
  // generator; with round streams it is the pair every round's stream is
  // derived from, and the generator starts from the fixed seeds.
  ThreadArena arena(options.reference ? 1 : options.threads);
  const ArenaScope onArena(arena);
  RoundStreamPlan plan;
  if (options.seed) plan.seeds = seedsFromNumber(*options.seed);
  plan.runner = options.runner;
  const SeedPair classic = options.roundStreams ? SeedPair{} : plan.seeds;
  Generator generator;
  restartGenerator(generator, classic.seed1, classic.seed2);

  SearchStatistics statistics;
  SearchEngine engine = options.reference ? kReferenceEngine : kFastEngine;
  engine.rounds.generator = &generator;
  if (options.figures != nullptr) engine.rounds.statistics = &statistics;
  if (options.roundStreams) engine.rounds.streams = &plan;

  const int genes = matrix.geneCount;
  result.labels.assign(static_cast<std::size_t>(genes), run.wantedClusters);
  result.searchesMade =
      sequentialClusterSearch(run, std::move(working), result.labels, observer, engine, options.comembership);
  if (options.figures != nullptr) copyFigures(statistics, *options.figures);

  // The result file's groups: label L in 0..wantedClusters, data-file order.
  result.clusters.resize(static_cast<std::size_t>(run.wantedClusters));
  for (int gene = 0; gene < genes; ++gene) {
    const int label = result.labels[static_cast<std::size_t>(gene)];
    if (label < run.wantedClusters) {
      result.clusters[static_cast<std::size_t>(label)].push_back(gene);
    } else {
      result.unclustered.push_back(gene);
    }
  }
  result.scores.assign(static_cast<std::size_t>(genes), std::numeric_limits<double>::quiet_NaN());
  for (const FoundCluster& cluster : result.found) {
    for (std::size_t i = 0; i < cluster.rows.size() && i < cluster.scores.size(); ++i) {
      result.scores[static_cast<std::size_t>(cluster.rows[i])] = cluster.scores[i];
    }
  }
  return result;
}

struct RoundWorker::State {
  State(const MatrixView& m, int threads) : matrix(m), arena(threads) {}
  MatrixView matrix;
  ThreadArena arena;
  WorkingSet working;
};

RoundWorker::RoundWorker(const MatrixView& matrix, int threads) {
  checkMatrix(matrix);
  if (threads < 0) throw ArgumentError("threads", "is negative; 0 means the cores this process may use");
  state_ = std::make_unique<State>(matrix, threads);
}

RoundWorker::~RoundWorker() = default;

void RoundWorker::run(const RoundsJob& job, std::span<const int> workingRows, int first, int last,
                      std::span<int> labels) {
  const ArenaScope onArena(state_->arena);
  state_->working.selectRows(state_->matrix, workingRows);
  runStreamRounds(job, state_->working.data(), first, last, labels);
}

}  // namespace qorvex
