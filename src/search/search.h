// The tight-cluster search. For one number of k-means clusters k it counts
// how often every pair of genes lands in the same k-means cluster over many
// random subsamples (co-membership), turns the counts into a short list of
// candidate clusters, follows the candidates across consecutive k until one
// persists, and finds the wanted number of such clusters one after another,
// removing each one found before the next is sought.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kmeans/kmeans.h"
#include "core/table.h"
#include "random/random.h"

namespace qorvex {

// The ten numeric arguments of a run.
struct RunParameters {
  std::int32_t wantedClusters = 0;
  std::int32_t startK = 0;
  std::int32_t maxK = 0;
  double togetherSlack = 0.0;
  double matchThreshold = 0.0;
  std::int32_t candidateLimit = 0;
  std::int32_t stableRunNeeded = 0;
  std::int32_t resampleRounds = 0;
  double subSampFraction = 0.0;
  std::int32_t kmeansPasses = 0;
};

// What the search reports, and where: the driver decides how lines reach
// the screen and the log and how found clusters reach the running file.
class SearchObserver {
 public:
  virtual ~SearchObserver() = default;
  // The search begins: open the log, create the running cluster file.
  virtual void searchStarted() {}
  // A progress line: to standard output, then to the log.
  virtual void line(const std::string& text) = 0;
  // A message for standard output only.
  virtual void screenOnly(const std::string& text) = 0;
  // Pause until the user types a number (standard input): k-means cannot
  // run for `nclusters` on subsamples of `subSampNum` genes.
  virtual void pause(int nclusters, int subSampNum) { (void)nclusters, (void)subSampNum; }
  // A cluster was found: its genes as data-file rows, in member order.
  virtual void clusterFound(std::span<const int> fileRows) { (void)fileRows; }
  // The search is over: nothing more goes to the log.
  virtual void searchFinished() {}
  // Something the user should know that changes no result: for standard
  // error. The same text may come more than once.
  virtual void warning(const std::string& text) { (void)text; }
  // Progress: the search for wanted cluster `wantedCluster` (from 0) begins.
  virtual void seeking(int wantedCluster) { (void)wantedCluster; }
  // Progress: `roundsDone` of `rounds` subsampling rounds of k are done.
  virtual void roundDone(int k, int roundsDone, int rounds) { (void)k, (void)roundsDone, (void)rounds; }
};

struct RoundStreamPlan;

// The genes still to be clustered, as the search sees them.
struct WorkingData {
  int geneCount = 0;
  int sampleCount = 0;
  const ValueTable* values = nullptr;
  const FlagTable* present = nullptr;
  const double* sampleWeight = nullptr;
  // The data-file row of each working position (geneCount entries), when known.
  const int* fileRow = nullptr;
};

// ---- Round streams ----------------------------------------------------
//
// With round streams the run's round r (counted over the whole run, in the
// order the search starts its rounds, skipped rounds included) draws from
// RoundStream(seeds, r). The gene order still carries over from round to
// round within one k: round i shuffles the order round i - 1 left. So the
// shuffles are replayed first, in round order, each from its round's own
// stream, and then the rounds' k-means run independently, each writing its
// labels to its own place: the labels are the same for every thread count
// and every split of the rounds. Each round's k-means figures are added to
// `statistics` (when given) on the calling thread, after the rounds.

// One k's rounds under round streams.
struct StreamRoundsJob {
  KMeansEngine engine = KMeansEngine::accelerated;  // of the rounds' k-means and nearest centres
  int nclusters = 0;
  int kmeansPasses = 0;
  int resampleRounds = 0;
  double subSampFraction = 0.0;
  SeedPair seeds;
  std::int64_t firstRunRound = 0;  // the run's number of round 0 of this k
};

// Thrown when a round draws more values than one segment holds, or a run
// would reach round kRoundStreamCount.
class RoundStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Rounds [first, last) of `job` on `data` (0 <= first <= last <=
// resampleRounds, and k-means able to run: nclusters < the subsample size).
// The labels of round r go to labels[(r - first) * geneCount ...], one per
// gene. Rounds run in parallel over the threads when there are at least as
// many rounds as threads, else one after another with the engine's own
// parallelism; the shuffles of rounds first..last-1 are drawn as the rounds
// are started, those of rounds 0..first-1 before. Memory beyond the labels
// and one gene order: per thread running rounds (kept for the next call) its
// round's subsample as a list of rows, its centres and the k-means working
// space. With `roundSeconds`, the wall time of each round's k-means and
// assignment (its shuffle left out) is stored there in round order, one
// entry per round.
void runStreamRounds(const StreamRoundsJob& job, const WorkingData& data, int first, int last,
                     std::span<int> labels, KMeansStatistics* statistics = nullptr,
                     std::vector<double>* roundSeconds = nullptr);

// Where the rounds of one k run: in this process by default, or spread
// over many (the MPI program).
class RoundRunner {
 public:
  virtual ~RoundRunner() = default;
  // All resampleRounds rounds of `job`: labels as runStreamRounds gives them
  // for first = 0, last = resampleRounds.
  virtual void run(const StreamRoundsJob& job, const WorkingData& data, std::span<int> labels) = 0;
};

// The run's round streams: its seeds, the next round number, and where the
// rounds run (nullptr: in this process).
struct RoundStreamPlan {
  SeedPair seeds;
  std::int64_t nextRound = 0;
  RoundRunner* runner = nullptr;
};

// Candidate clusters of one k: slot t holds the members (working positions)
// of candidate t; an empty slot has no members.
struct CandidateList {
  std::vector<std::vector<int>> slots;
};

// ---- Engines ------------------------------------------------------------

// Figures of a search for benchmarks and profiles: seconds spent in the
// parts of candidate extraction and the figures of the k-means passes,
// added up over every call that was handed the object. Results never
// depend on them; nothing is measured where no object is given. Not for
// concurrent calls.
struct SearchStatistics {
  double kmeansSeconds = 0.0;      // k-means on the subsamples
  double assignmentSeconds = 0.0;  // nearest centre of every gene
  double extractionSeconds = 0.0;  // from the round labels or counts to the candidate list
  KMeansStatistics kmeans;
  // With round streams in this process: each round's seconds of k-means and
  // assignment, in round order over the run.
  std::vector<double> roundSeconds;
};

// How the subsampling rounds compute: the engine of their k-means runs and
// nearest-centre assignments, and where their figures go (when anywhere).
// With `streams`, every round draws from its own round stream.
struct RoundEngine {
  KMeansEngine kmeans = KMeansEngine::accelerated;
  SearchStatistics* statistics = nullptr;
  RoundStreamPlan* streams = nullptr;
};

// ---- Co-membership ----------------------------------------------------

// Receives each round's nearest-centre label of every gene. A round in
// which k-means could not run (k >= the subsample size) has no centres and
// comes as an empty span: every gene counts as alone in it.
class RoundSink {
 public:
  virtual ~RoundSink() = default;
  virtual void round(int roundIndex, std::span<const int> geneLabels) = 0;
};

// Runs resampleRounds subsampling rounds for k clusters on `engine` and
// hands each round's labels to `sink`. A round in which k-means cannot run
// shows the message and pauses.
void runSubsampleRounds(int nclusters, const WorkingData& data, int kmeansPasses, int resampleRounds,
                        double subSampFraction, const RoundEngine& engine, SearchObserver& observer,
                        RoundSink& sink);

// Number of genes in each subsample: trunc(n * subSampFraction), at least 0.
int subsampleSize(int n, double subSampFraction);

// The nearest centre of gene `gene` (Euclidean), starting from infinity
// with strictly smaller winning; 0 when every distance is infinite or NaN.
int nearestCentre(int sampleCount, const ValueTable& values, const ValueTable& centres,
                  const FlagTable& present, const FlagTable& centrePresent, const double* sampleWeight,
                  int gene, int nclusters);

// ---- Candidate extraction --------------------------------------------

// The threshold every member pair of a grown candidate must reach.
double slackThreshold(double togetherSlack);

// An engine that fills `list` with the candidates of k, its rounds run on
// `rounds`: exactly max(candidateLimit, 0) slots when that is at most the
// gene count, else as many slots as genes (every slot beyond that would be
// empty).
using ExtractCandidates = void (*)(int nclusters, const WorkingData& data, int kmeansPasses,
                                   int resampleRounds, double subSampFraction, int candidateLimit,
                                   double togetherSlack, const RoundEngine& rounds, SearchObserver& observer,
                                   CandidateList& list);

// The engine for genome-size data: each round's label of every gene, with
// pair counts derived where they are read. Same candidates as the dense one.
void extractCandidates(int nclusters, const WorkingData& data, int kmeansPasses, int resampleRounds,
                       double subSampFraction, int candidateLimit, double togetherSlack, const RoundEngine& rounds,
                       SearchObserver& observer, CandidateList& list);
// The same engine by what it is: candidates from every round's labels.
inline constexpr ExtractCandidates extractCandidatesFromLabels = extractCandidates;

// The reference engine: candidates from a dense n x n table of
// co-membership counts.
void extractCandidatesFromCounts(int nclusters, const WorkingData& data, int kmeansPasses, int resampleRounds,
                                 double subSampFraction, int candidateLimit, double togetherSlack,
                                 const RoundEngine& rounds, SearchObserver& observer, CandidateList& list);

// Physical slot count of a candidate list for `candidateLimit` over n genes.
int candidateSlots(int candidateLimit, int n);

// Everything the search hands down about how to compute: the candidate
// engine and the engine of its rounds. Every choice gives the same results,
// bit for bit, at every thread count.
struct SearchEngine {
  ExtractCandidates extract = extractCandidates;
  RoundEngine rounds;
};

// The engine for any size: candidates from the round labels, accelerated
// k-means and nearest centres over all threads.
inline constexpr SearchEngine kFastEngine{extractCandidatesFromLabels, {KMeansEngine::accelerated, nullptr}};
// The straightforward engine end to end, for checking: the dense table,
// plain k-means and scalar distances. With one thread (setThreadCount(1))
// the whole search runs on the calling thread.
inline constexpr SearchEngine kReferenceEngine{extractCandidatesFromCounts, {KMeansEngine::plain, nullptr}};

// ---- Stability across k ----------------------------------------------

// Overlap |A n B| / |A u B| of two member lists (entries of A distinct).
double overlapSimilarity(std::span<const int> a, std::span<const int> b);

// Raises k from startK towards maxK until a candidate persists over
// stableRunNeeded consecutive k; returns its members (working positions,
// in the candidate's order), or nothing. A k not below the subsample size
// cannot run k-means (every gene is alone in its rounds and there are no
// candidates); every higher k would be skipped the same way and could find
// nothing, so k is raised no further after the first such k (with a
// warning).
std::vector<int> findStableCluster(const WorkingData& data, std::int64_t startK, std::int64_t maxK,
                                   const RunParameters& parameters, std::int32_t stableRunNeeded,
                                   SearchObserver& observer, const SearchEngine& engine);

// ---- Sequential search -----------------------------------------------

// Finds wantedClusters tight clusters one after another in the matrix
// (values, present, sampleWeight of geneCount x sampleCount) and fills
// labels (one per gene; wantedClusters = in no tight cluster). Once no gene
// is left the search stops (with a warning). Returns the number of
// searches made: wantedClusters, or fewer when it stopped early (0 when
// none was wanted).
int sequentialClusterSearch(const RunParameters& parameters, const ValueTable& values,
                             const FlagTable& present, const std::vector<double>& sampleWeight,
                             std::span<int> labels, SearchObserver& observer, const SearchEngine& engine);

}  // namespace qorvex
