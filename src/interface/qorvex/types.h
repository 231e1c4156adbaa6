// The types a search and its caller share: the view of the caller's matrix,
// what a search tells its caller while it runs (one observer interface), a
// cluster found with its stability, and the seam where the rounds of a k can
// run in other processes. Installed as <qorvex/types.h> with <qorvex/qorvex.h>,
// which includes it; it needs only the standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qorvex {

// ---- The matrix ------------------------------------------------------------

// The expression matrix in the caller's memory, read where it lies: value
// (gene g, sample s) is values[g * geneStride + s * sampleStride]. With both
// strides 0 the layout is row by row (gene by gene: geneStride =
// sampleCount, sampleStride = 1); R's column-major matrices have
// geneStride 1 and sampleStride geneCount. The search copies the matrix
// once, into the working set it needs anyway.
struct MatrixView {
  int geneCount = 0;
  int sampleCount = 0;
  // Every value the strides reach. A present value must be finite, as in a
  // data file; a missing one may hold anything.
  std::span<const double> values;
  std::ptrdiff_t geneStride = 0;
  std::ptrdiff_t sampleStride = 0;
  // Which values are given, in the layout of `values` (nonzero = given): in
  // bytes or in ints, at most one of the two. Both empty: a value is
  // missing exactly when it is NaN.
  std::span<const std::uint8_t> present;
  std::span<const int> presentFlags;
  // Empty, or geneCount identifiers / sampleCount names. The search never
  // looks at them: they are only checked for their count, so that a front
  // end that passes them learns of a mismatch before the search runs.
  std::span<const std::string> geneIDs;
  std::span<const std::string> sampleNames;
};

// ---- A cluster found ---------------------------------------------------------

// A tight cluster as the search found it, with how firmly its genes held
// together at the k whose candidate became the cluster.
struct FoundCluster {
  int search = 0;  // the wanted cluster it was found for, from 0
  int k = 0;       // the k whose candidate became the cluster
  int rounds = 0;  // the subsampling rounds of that k
  // Its genes as 0-based data-file rows, in the order the search lists them
  // (the order of the running cluster file).
  std::vector<int> rows;
  // One per gene of `rows`, in that order: the mean share of the rounds of
  // that k in which the gene shared a k-means cluster with each other
  // member (1 for a cluster of one gene). By the way clusters are grown, at
  // least 1 - togetherSlack - 0.0001.
  std::vector<double> scores;
  // Only when SearchOptions::comembership asks for them: the nearest
  // outsiders, up to 10 genes still unclustered when the cluster was found
  // that share the most rounds with its members (data-file rows, nearest
  // first, ties by row), and the share of rounds together of every pair of
  // the shown genes (rows, then outsiders), pair (a, b) with a < b in the
  // order (0, 1), (0, 2), ..., (1, 2), ...
  std::vector<int> outsiders;
  std::vector<double> pairShares;
};

// ---- What a search tells its caller -----------------------------------------

// Thrown out of a search when the observer asked it to stop. The call has
// returned no result; the next call starts afresh.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("the search was stopped") {}
};

// Everything a search reports, in the order it happens, on the thread that
// called it. Every method has a default that does nothing, so an observer
// implements only what it needs. An exception thrown by a method ends the
// search and comes out of the call.
class SearchObserver {
 public:
  virtual ~SearchObserver() = default;
  // The search begins (its working copies made, before its first line).
  virtual void searchStarted() {}
  // A progress line, as the command line prints it (and logs it).
  virtual void line(const std::string& text) { (void)text; }
  // A message the command line prints but does not log ("Error:
  // nclusters larger than subSampNum!!", "Error here!").
  virtual void screenOnly(const std::string& text) { (void)text; }
  // Where the command line waits for a number on standard input (after
  // "Error: nclusters larger than subSampNum!!"): k-means cannot run for
  // `nclusters` clusters on subsamples of `subSampNum` genes.
  virtual void pause(int nclusters, int subSampNum) { (void)nclusters, (void)subSampNum; }
  // Something the user should know that changes no result: probably wrong
  // input, or a search cut short. Each text begins "warning: " (the command
  // line shows it after "qorvex: "); the same text may come more than once.
  virtual void warning(const std::string& text) { (void)text; }
  // The search for wanted cluster `wantedCluster` (from 0) begins.
  virtual void seeking(int wantedCluster) { (void)wantedCluster; }
  // `roundsDone` (at least 1) of the `rounds` subsampling rounds of k are
  // done.
  virtual void roundDone(int k, int roundsDone, int rounds) { (void)k, (void)roundsDone, (void)rounds; }
  // A tight cluster was found.
  virtual void clusterFound(const FoundCluster& cluster) { (void)cluster; }
  // Asked after every subsampling round (with round streams, as the rounds
  // of a k finish on the calling thread, and at least once per k) and before
  // each wanted cluster: true stops the search, which then throws Cancelled.
  virtual bool stopRequested() { return false; }
  // The search is over (after its last line; not called when it throws).
  virtual void searchFinished() {}
};

// ---- Rounds run elsewhere -----------------------------------------------------

// Thrown when a round of round streams draws more values than one segment
// of its stream holds, or a run would reach round 2^25, where the round
// streams repeat.
class RoundStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The rounds of one k under round streams, described completely, so that
// any process holding the matrix can run any of them and give the same
// labels: round r draws from the round stream of run round firstRunRound + r
// of the seed pair.
struct RoundsJob {
  int nclusters = 0;
  int kmeansPasses = 0;
  int resampleRounds = 0;
  double subSampFraction = 0.0;
  std::int32_t seed1 = 0;
  std::int32_t seed2 = 0;
  std::int64_t firstRunRound = 0;
  bool plainEngine = false;  // the straightforward k-means and distances (the reference engine)
};

// Runs rounds [first, last) of the job in this process, on the search's own
// working genes.
class LocalRounds {
 public:
  virtual ~LocalRounds() = default;
  // labels: (last - first) x the working genes, round by round.
  virtual void run(int first, int last, std::span<int> labels) = 0;
};

// Where the rounds of each k run under round streams (the default: in the
// calling process). qorvex-mpi spreads them over the ranks of a job.
class RoundRunner {
 public:
  virtual ~RoundRunner() = default;
  // Every round of `job`, on the working genes: `workingRows` are their
  // data-file rows, in order. Fills `labels` (resampleRounds x
  // workingRows.size(), round by round) with each round's nearest centre of
  // every working gene; `here` runs any block of the rounds in this process.
  virtual void run(const RoundsJob& job, std::span<const int> workingRows, LocalRounds& here,
                   std::span<int> labels) = 0;
};

}  // namespace qorvex
