// The engine as a library: the tight-cluster search on a matrix held in
// memory. It is the one entry of every front end (the command line, the MPI
// program, the Python module and the R package): a call takes a view of the
// matrix, the ten numeric parameters of the command line and a few options,
// and returns the clusters; what the search says while it runs goes to the
// caller's observer. It reads and writes no file and never touches standard
// input or output.
//
// What a caller may rely on:
// - The same answers as the command line: a call starts its own generator
//   from the fixed seeds (or those of the seed option), so the clusters equal
//   those of the command line's result file for the same values,
//   parameters and options, and two calls with the same input give the same
//   clusters, whatever the thread count.
// - Calls share nothing: each owns its generator and runs on threads of its
//   own (as many as `threads` says), so calls made from several threads at
//   once run side by side, and each gives what it gives alone. An observer
//   may call the library again.
// - Every failure is an exception: ArgumentError for a bad matrix,
//   parameter or option (before anything runs), Cancelled when the observer
//   asked to stop, RoundStreamError when a round stream runs out, and
//   std::bad_alloc. Nothing here ends the process.
//
// Installed as <qorvex/qorvex.h> (with <qorvex/types.h>, which it includes);
// CMake users write find_package(qorvex) and link the imported target
// qorvex::qorvex. These headers need only the standard library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "qorvex/types.h"

namespace qorvex {

// Version of this interface; raised when a declaration below changes.
inline constexpr int kLibraryInterfaceVersion = 3;

// The largest seed number (the command line's --seed N takes 0 to this).
inline constexpr std::int64_t kLargestSeedNumber = 2147483647;

// The ten numeric arguments of the command line, in its order and with its
// names. They are wider than the engine's 32-bit integers so that a value
// out of range is refused by name instead of wrapping. Nothing has a
// default, as on the command line.
struct SearchParameters {
  std::int64_t wantedClusters = 0;
  std::int64_t startK = 0;
  std::int64_t maxK = 0;
  double togetherSlack = 0.0;
  double matchThreshold = 0.0;
  std::int64_t candidateLimit = 0;
  std::int64_t stableRunNeeded = 0;
  std::int64_t resampleRounds = 0;
  double subSampFraction = 0.0;
  std::int64_t kmeansPasses = 0;
};

// Where a search's time went, for benchmarks and profiles; filled only when
// asked for, and nothing else depends on it.
struct SearchFigures {
  double kmeansSeconds = 0.0;      // k-means on the subsamples
  double assignmentSeconds = 0.0;  // nearest centre of every gene
  double extractionSeconds = 0.0;  // from the round labels or counts to the candidate lists
  long movesTogether = 0;          // k-means iterations whose moves were made all at once
  long movesOrdered = 0;           // k-means iterations whose moves were made one by one
  std::vector<double> roundSeconds;  // with round streams in this process: each round's k-means and assignment
};

struct SearchOptions {
  // Threads for the call, the calling one included; 0: the cores this
  // process may use (its CPU affinity and cgroup quota). The clusters are
  // the same for every thread count.
  int threads = 0;
  // The command line's --seed N (0..kLargestSeedNumber): the generator
  // starts from the seed pair derived from N instead of the fixed seeds.
  // Other seeds give other subsamples, so comparing seeds shows how stable
  // the clusters are.
  std::optional<std::int64_t> seed;
  // The command line's --round-streams: every subsampling round draws from
  // its own segment of the generator (from the seed pair of `seed`, or the
  // fixed one), so the rounds of a k run side by side over the threads.
  // Other clusters than the one stream gives, equally reproducible.
  bool roundStreams = false;
  // The straightforward engine (dense pair counts, one thread): slower, same
  // clusters; the command line's --reference.
  bool reference = false;
  // Measure every cluster found also by its nearest outsiders and the shares
  // of every pair (FoundCluster::outsiders, pairShares).
  bool comembership = false;
  // What the search says while it runs; may be null.
  SearchObserver* observer = nullptr;
  // With roundStreams: where the rounds of each k run; null: here.
  RoundRunner* runner = nullptr;
  // Filled with where the time went, when given.
  SearchFigures* figures = nullptr;
};

struct SearchResult {
  // One entry per wanted cluster, in search order (entry i is the search
  // numbered i, from 0): its members as 0-based gene rows in data-file order,
  // the order of its group in the result file. A cluster not found is empty.
  std::vector<std::vector<int>> clusters;
  // The genes in no tight cluster, in data-file order: the result file's
  // last group.
  std::vector<int> unclustered;
  // One per gene: its group in the result file, i for clusters[i] and
  // wantedClusters for a gene in no tight cluster (the command line's
  // labels; with wantedClusters 0 every label is 0).
  std::vector<int> labels;
  // One per gene: its membership score (FoundCluster::scores) in the
  // cluster it belongs to, NaN for a gene in no tight cluster.
  std::vector<double> scores;
  // Every cluster found, in the order found, as the search measured it.
  std::vector<FoundCluster> found;
  // What the command line prints after its counts line, text by text in
  // order; joined, they are its standard output from there on. Every text
  // except the screen-only messages ("Error: nclusters larger than
  // subSampNum!!", "Error here!") also goes to its log.
  std::vector<std::string> lines;
  // The searches made: wantedClusters, or fewer when no gene was left or the
  // first k would fall below 1 (their entries in `clusters` are empty).
  int searchesMade = 0;
};

// A bad matrix, parameter or option. argument() is the name of the field at
// fault (the command line's name for the ten numbers, e.g. "subSampFraction";
// "values", "present", "geneIDs", "sampleNames", "threads", "seed",
// "roundStreams" otherwise); reason() says what is wrong with it, and what()
// is the two joined by a space.
class ArgumentError : public std::invalid_argument {
 public:
  ArgumentError(std::string argument, std::string reason);
  const std::string& argument() const { return argument_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string argument_;
  std::string reason_;
};

// ---- The rules of the parameters --------------------------------------------
//
// Integers within the 32-bit range; reals finite; wantedClusters not
// negative and at most the number of genes (a tight cluster holds at least
// one gene); startK and resampleRounds at least 1; subSampFraction above 0
// and at most 1; and, unless the dense engine runs, round labels of every
// gene and round (a byte each at least) that fit in this machine's memory.

// The rules that need no matrix; throws ArgumentError.
void checkParameters(const SearchParameters& parameters);

// The rules that need only the number of genes, as they would hold for a
// matrix of `geneCount` genes searched with `options` (a caller reading a
// matrix from a file can check them before it reads the values).
void checkParametersForGenes(const SearchParameters& parameters, std::int64_t geneCount,
                             const SearchOptions& options = {});

// What findTightClusters refuses before it searches: the matrix, the
// parameters (with the rules that need the number of genes) and the
// options; throws ArgumentError.
void checkSearchInput(const MatrixView& matrix, const SearchParameters& parameters,
                      const SearchOptions& options = {});

// What the rules let through but the search can make nothing or little of
// (maxK below startK, no cluster wanted, no candidate kept, ...): the texts
// of the warnings findTightClusters gives for them, without "warning: ".
std::vector<std::string> parameterWarnings(const SearchParameters& parameters);

// ---- The search ---------------------------------------------------------------

// Checks the input (ArgumentError), then runs the search on a copy of the
// matrix. Warnings about the parameters and the data go to the observer
// first (each text beginning "warning: "), then everything the search says.
SearchResult findTightClusters(const MatrixView& matrix, const SearchParameters& parameters,
                               const SearchOptions& options = {});

// ---- Rounds for a search that runs elsewhere -------------------------------------

// Runs rounds of the jobs a RoundRunner of another process is handed (the
// serving ranks of qorvex-mpi): the same labels as the search would compute
// for them itself. Keeps a view of the matrix (the caller keeps its memory
// alive) and the working set of the last job, rebuilt only when the working
// genes change; runs on threads of its own.
class RoundWorker {
 public:
  // threads: as SearchOptions::threads. Throws ArgumentError for a matrix
  // findTightClusters would refuse.
  RoundWorker(const MatrixView& matrix, int threads);
  ~RoundWorker();
  RoundWorker(const RoundWorker&) = delete;
  RoundWorker& operator=(const RoundWorker&) = delete;

  // Rounds [first, last) of `job` on the working genes `workingRows`
  // (data-file rows, in order): labels holds (last - first) x
  // workingRows.size() ints, round by round. Throws std::out_of_range for a
  // row outside the matrix, RoundStreamError as the search would.
  void run(const RoundsJob& job, std::span<const int> workingRows, int first, int last, std::span<int> labels);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- Standardising genes -------------------------------------------------
//
// The arithmetic of `qorvex-convert --standardize`, for front ends that take
// a matrix in memory: the same values, bit for bit, as the data file the
// converter writes from the same values, so that a search on them gives the
// converter's clusters.

struct StandardizedGenes {
  // The genes kept, as rows of the matrix given (from 0, ascending).
  std::vector<int> kept;
  // kept.size() rows of sampleCount values, gene by gene (row-major): each
  // kept gene's present values v as (v - mean) / sd over its present values
  // (sd the sample standard deviation, n - 1), summed in sample order; a
  // missing value is NaN.
  std::vector<double> values;
  // The genes dropped, as rows of the matrix given: without spread (a
  // variance of 0: every present value equal, or deviations too small for
  // their squares to be told from 0), or with fewer than 2 present values.
  // Neither has a standard deviation; the converter drops both.
  std::vector<int> withoutSpread;
  std::vector<int> tooFewValues;
};

// Standardises every gene of `matrix` (its identifiers and sample names are
// only checked for their count). Throws ArgumentError ("values") for a
// matrix findTightClusters would refuse, or when standardising a gene gives
// a value that is not finite (values near the largest double).
StandardizedGenes standardizeGenes(const MatrixView& matrix);

}  // namespace qorvex
