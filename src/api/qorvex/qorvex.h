// The engine as a library: the tight-cluster search on a matrix held in
// memory, for C++ programs and for the Python and R front ends. A call takes
// the matrix, the ten numeric parameters of the command line and a few
// options, and returns the clusters and the lines the command line would have
// printed. It reads and writes no file and never touches standard input or
// output.
//
// Same answers as the command line: a call restarts the process-wide random
// generator first (from the fixed seeds, or those of the seed option), so the
// clusters equal those of the command line's result file for the same values,
// parameters and options, and two calls with the same input give the same
// clusters.
//
// Concurrent calls: the generator and the thread pool are process-wide, so
// calls are serialised. A call made while another one runs (from any thread)
// waits until that one has finished and then runs on its own; its results
// are the same as if it had run alone. So a hook (below) must not call the
// library: that call would wait for the one it was called from.
//
// Installed as <qorvex/qorvex.h>; CMake users write find_package(qorvex) and
// link the imported target qorvex::qorvex. This header needs only the
// standard library.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qorvex {

// Version of this interface; raised when a declaration below changes.
inline constexpr int kLibraryInterfaceVersion = 2;

// The expression matrix, viewed in the caller's memory (the call copies it
// before searching): geneCount rows of sampleCount values, gene by gene
// (row-major).
struct MatrixView {
  int geneCount = 0;
  int sampleCount = 0;
  // geneCount * sampleCount values. A present value must be finite, as in a
  // data file; a missing one may hold anything.
  std::span<const double> values;
  // Empty: a value is missing exactly when it is NaN. Otherwise geneCount *
  // sampleCount flags in the layout of `values`, nonzero = value given.
  std::span<const std::uint8_t> present;
  // Empty, or geneCount identifiers / sampleCount names. The search never
  // looks at them: they are only checked for their count, so that a front
  // end that passes them learns of a mismatch before the search runs.
  std::span<const std::string> geneIDs;
  std::span<const std::string> sampleNames;
};

// The ten numeric arguments of the command line, in its order and with its
// names. They are wider than the engine's 32-bit integers so that a value
// out of range is refused by name instead of wrapping; the rules are those
// of the command line: integers within the 32-bit range, reals finite, and
// subSampFraction at most 1. Nothing has a default, as on the command line.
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

struct SearchOptions {
  // Threads for the call, the calling one included; 0: every available core.
  // The clusters are the same for every thread count.
  int threads = 0;
  // The command line's --seed N (0..2147483647): the generator starts from
  // the seed pair derived from N instead of the fixed seeds. Other seeds give
  // other subsamples, so comparing seeds shows how stable the clusters are.
  std::optional<std::int64_t> seed;
  // The command line's --round-streams: every subsampling round draws from
  // its own segment of the generator (from the seed pair of `seed`, or the
  // fixed one), so the rounds of a k run side by side over the threads.
  // Other clusters than the one stream gives, equally reproducible.
  bool roundStreams = false;
  // The straightforward engine (dense pair counts, one thread): slower, same
  // clusters; the command line's --reference.
  bool reference = false;
  // Called with each line as it is produced (the texts of
  // SearchResult::lines), on the calling thread. May be empty.
  std::function<void(const std::string&)> onLine;
  // Called on the calling thread at least once per subsampling round (with
  // roundStreams once per k, as the rounds run side by side) and before
  // each wanted cluster. Returning true stops the call, which then
  // throws Cancelled. An exception thrown by the hook itself leaves the call
  // unchanged. May be empty.
  std::function<bool()> stopRequested;

  // Hooks for a front end that shows or writes what the command line does;
  // each may be empty, and each runs on the calling thread. An exception
  // thrown by one leaves the call unchanged.
  //
  // When set, the screen-only messages (those the command line prints but
  // does not log) go here instead of to onLine.
  std::function<void(const std::string&)> onScreenOnly;
  // A cluster was found: its genes as 0-based data-file rows in the order
  // the search lists them (the order of the running cluster file).
  std::function<void(std::span<const int>)> onClusterFound;
  // Where the command line waits for a number on standard input (after
  // "Error: nclusters larger than subSampNum!!"): k-means cannot run for
  // `nclusters` clusters on subsamples of `subSampNum` genes. Empty: go on
  // at once.
  std::function<void(int nclusters, int subSampNum)> onPause;
  // Progress: the search for wanted cluster `wantedCluster` (from 0) begins
  // (k and the round counts are 0 then; roundsDone is 0 only then), or
  // `roundsDone` (at least 1) of `rounds` subsampling rounds of k are done.
  std::function<void(int wantedCluster, int k, int roundsDone, int rounds)> onProgress;
  // Something the user should know that changes no result (the command
  // line shows it on standard error after "qorvex: ", once per text), e.g.
  // that maxK is below startK (before the search), that k was raised no
  // further or that no gene was left for the remaining searches. Each text
  // begins "warning: ". The same text may come more than once. Never part
  // of SearchResult::lines.
  std::function<void(const std::string&)> onWarning;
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
  // labels; with wantedClusters <= 0 every label is wantedClusters).
  std::vector<int> labels;
  // What the command line prints after its counts line, text by text in
  // order; joined, they are its standard output from there on. Every text
  // except the screen-only messages ("Error: nclusters larger than
  // subSampNum!!", "Error here!") also goes to its log.
  std::vector<std::string> lines;
  // The searches made: wantedClusters (0 when it is not above 0), or fewer
  // when no gene was left for the remaining ones (their entries in
  // `clusters` are empty). When more clusters were wanted than there are
  // genes and fewer searches were made, the command line's result file has
  // one group per search made and the last group, not wantedClusters + 1.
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

// Thrown when stopRequested returned true. The call has returned no result;
// the next call starts afresh.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("the search was stopped") {}
};

// Checks the matrix, the parameters and the options (ArgumentError), then
// runs the search. Blocks while another call runs.
SearchResult findTightClusters(const MatrixView& matrix, const SearchParameters& parameters,
                               const SearchOptions& options = {});

// Checks only: throws what findTightClusters would throw before searching.
void checkSearchInput(const MatrixView& matrix, const SearchParameters& parameters,
                      const SearchOptions& options = {});

}  // namespace qorvex
