// The tight-cluster search. For one number of k-means clusters k it counts
// how often every pair of genes lands in the same k-means cluster over many
// random subsamples (co-membership), turns the counts into a short list of
// candidate clusters, follows the candidates across consecutive k until one
// persists, and finds the wanted number of such clusters one after another,
// removing each one found before the next is sought.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/table.h"
#include "kmeans/kmeans.h"
#include "qorvex/types.h"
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

// What the search reports goes to a SearchObserver (qorvex/types.h), the
// one interface of every front end. After every round and before each
// wanted cluster the search asks it whether to stop (throwing Cancelled).
// Reports a round done and stops the search when the observer asks.
void roundFinished(SearchObserver& observer, int k, int roundsDone, int rounds);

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

// The working set: copies of the rows of the genes not yet taken, in
// data-file order, in the engine's tables (0.0 where a value is missing,
// flags 1 = given), with the data-file row of each working position. The
// sequential search owns one and shrinks it cluster by cluster; a process
// that runs rounds for a search elsewhere keeps one and brings it to the
// rows that search holds.
class WorkingSet {
 public:
  WorkingSet() = default;
  // Every gene of the matrix, in its order. The view's layout is read as it
  // lies; the matrix must be valid (finite present values, sizes that fit).
  explicit WorkingSet(const MatrixView& matrix);

  int count() const { return count_; }
  int sampleCount() const { return values_.cols(); }
  const ValueTable& values() const { return values_; }
  const FlagTable& present() const { return present_; }
  std::span<const int> fileRows() const { return {fileRow_.data(), static_cast<std::size_t>(count_)}; }
  WorkingData data() const;

  // Drops the genes at the given working positions (each at most once),
  // keeping the order of the others. Returns whether the count fell by as
  // many as were named (false when a position was named twice).
  bool remove(std::span<const int> positions);

  // Makes this the working set of `rows` (data-file rows of `matrix`, in
  // order); nothing is copied when it already is. Throws std::out_of_range
  // for a row outside the matrix.
  void selectRows(const MatrixView& matrix, std::span<const int> rows);

 private:
  int count_ = 0;
  ValueTable values_;
  FlagTable present_;
  std::vector<int> fileRow_;
  std::vector<double> sampleWeight_;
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

// The engine of a job's k-means and nearest centres.
inline KMeansEngine engineOf(const RoundsJob& job) {
  return job.plainEngine ? KMeansEngine::plain : KMeansEngine::accelerated;
}

// The gene order rounds [0, first) of `job` leave on `n` genes: their
// shuffles, each from its round's own stream, in round order, on the order
// the round before left (the identity before round 0).
std::vector<int> replayShuffles(const RoundsJob& job, int n, int first);

// Rounds [first, last) of `job` on `data` (0 <= first <= last <=
// resampleRounds, and k-means able to run: nclusters < the subsample size).
// The labels of round r go to labels[(r - first) * geneCount ...], one per
// gene. Rounds run in parallel over the threads of the arena when there are
// at least as many rounds as threads, else one after another with the
// engine's own parallelism; the shuffles of rounds first..last-1 are drawn
// as the rounds are started, those of rounds 0..first-1 before. Memory
// beyond the labels and one gene order: per thread running rounds (kept for
// the next call) its round's subsample as a list of rows, its centres and
// the k-means working space. With `roundSeconds`, the wall time of each
// round's k-means and assignment (its shuffle left out) is stored there in
// round order, one entry per round. Throws RoundStreamError when a round
// drew more than one segment of its stream holds.
void runStreamRounds(const RoundsJob& job, const WorkingData& data, int first, int last, std::span<int> labels,
                     KMeansStatistics* statistics = nullptr, std::vector<double>* roundSeconds = nullptr);

// The run's round streams: its seeds, the next round number, and where the
// rounds run (nullptr: in this process).
struct RoundStreamPlan {
  SeedPair seeds;
  std::int64_t nextRound = 0;
  RoundRunner* runner = nullptr;
};

// How often genes were together over the rounds of one k, as an engine
// keeps it (the dense counts, or every round's labels): what the stability
// of a cluster found at that k is measured from.
class RoundTogether {
 public:
  virtual ~RoundTogether() = default;
  virtual int rounds() const = 0;
  // For every working gene g, adds to totals[g] the number of (member,
  // round) pairs in which g and the member were together (a member counts
  // itself in every round).
  virtual void addTogetherWithMembers(std::span<const int> members, std::span<std::int64_t> totals) const = 0;
  // The rounds in which genes a and b were together.
  virtual int together(int a, int b) const = 0;
};

// Candidate clusters of one k: slot t holds the members (working positions)
// of candidate t; an empty slot has no members. `together` holds what the
// k's rounds left, for measuring a candidate that becomes a cluster.
struct CandidateList {
  std::vector<std::vector<int>> slots;
  std::shared_ptr<const RoundTogether> together;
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
// The rounds draw from `generator`, the search's own; with `streams`, every
// round draws from its own round stream instead.
struct RoundEngine {
  KMeansEngine kmeans = KMeansEngine::accelerated;
  SearchStatistics* statistics = nullptr;
  RoundStreamPlan* streams = nullptr;
  Generator* generator = nullptr;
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
// plain k-means and scalar distances. On an arena of one thread the whole
// search runs on the calling thread.
inline constexpr SearchEngine kReferenceEngine{extractCandidatesFromCounts, {KMeansEngine::plain, nullptr}};

// ---- Stability across k ----------------------------------------------

// Overlap |A n B| / |A u B| of two member lists (entries of A distinct).
double overlapSimilarity(std::span<const int> a, std::span<const int> b);

// What the stability search found: the candidate's members (working
// positions, in its order; empty when nothing was found), the k whose
// candidate it is, and what that k's rounds left.
struct StableCluster {
  std::vector<int> members;
  int k = 0;
  std::shared_ptr<const RoundTogether> together;
};

// Raises k from startK towards maxK until a candidate persists over
// stableRunNeeded consecutive k; returns it (the candidate of the k before
// the one where the run completed), or nothing. A k not below the subsample
// size cannot run k-means (every gene is alone in its rounds and there are
// no candidates); every higher k would be skipped the same way and could
// find nothing, so k is raised no further after the first such k (with a
// warning).
StableCluster findStableCluster(const WorkingData& data, std::int64_t startK, std::int64_t maxK,
                                const RunParameters& parameters, std::int32_t stableRunNeeded,
                                SearchObserver& observer, const SearchEngine& engine);

// The stability of a cluster found, for the caller: each member's score and,
// with `comembership`, the nearest outsiders and every pair's share (see
// FoundCluster). `working` is the working set the cluster was found in.
FoundCluster measureCluster(const StableCluster& found, const WorkingSet& working, int search, bool comembership);

// ---- Sequential search -----------------------------------------------

// Finds wantedClusters tight clusters one after another in `working` (the
// whole matrix at first; it shrinks by each cluster found) and fills labels
// (one per gene of the matrix; wantedClusters = in no tight cluster). Once
// no gene is left, or once the first k of the next search would fall below
// 1, the search stops (with a warning): the searches made are at most
// min(wantedClusters, startK). Every cluster found goes to
// observer.clusterFound, measured (with its co-membership when asked).
// Returns the number of searches made: wantedClusters, or fewer when it
// stopped early (0 when none was wanted).
int sequentialClusterSearch(const RunParameters& parameters, WorkingSet working, std::span<int> labels,
                            SearchObserver& observer, const SearchEngine& engine, bool comembership = false);

}  // namespace qorvex
