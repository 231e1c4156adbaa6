// The parts of k-means the engines share: the plain pass, and running the
// passes and keeping the best. Internal to the k-means library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <span>
#include <vector>

#include "kmeans/kmeans.h"
#include "random/random.h"

namespace qorvex::detail {

// The pass of kmeansPass over itemCount items, with its centres and
// distances given: computeCentres() computes the centres of the current
// `assignment`, and distance(i, c) is item i's distance to centre c of
// those. kmeansPass runs it with clusterMeans and euclideanRows; the tests
// of the moves give it distances of their own.
template <class ComputeCentres, class Distance>
void kmeansPassWith(RandomStream random, int nclusters, int itemCount, std::span<int> assignment,
                    ComputeCentres&& computeCentres, Distance&& distance) {
  const auto sizeOf = [](int count) { return static_cast<std::size_t>(std::max(count, 0)); };
  std::vector<int> memberCount(sizeOf(nclusters), 0);
  std::vector<int> order(sizeOf(itemCount));
  std::vector<int> snapshot(sizeOf(itemCount));
  int iteration = 0;
  int period = 10;
  // The visiting order starts as the identity once per pass; each iteration
  // shuffles the order the previous one left.
  std::iota(order.begin(), order.end(), 0);

  randomStart(random, nclusters, itemCount, assignment);
  for (int i = 0; i < itemCount; ++i) ++memberCount[assignment[i]];

  for (;;) {
    // Cycle check: snapshots at the start of iterations 0, 20, 40, 80, ...
    if (iteration % period == 0) {
      std::copy_n(assignment.begin(), itemCount, snapshot.begin());
      period *= 2;
    }
    ++iteration;

    // The centres stay fixed while items move during this iteration.
    computeCentres();
    permuteInts(random, order.data(), itemCount);

    bool moved = false;
    for (int p = 0; p < itemCount; ++p) {
      const int i = order[p];
      const int own = assignment[i];
      // An item alone in its cluster stays, so no cluster ever empties.
      if (memberCount[own] <= 1) continue;
      double best = distance(i, own);
      for (int c = 0; c < nclusters; ++c) {
        if (c == own) continue;
        const double d = distance(i, c);
        if (d < best) {
          --memberCount[assignment[i]];
          assignment[i] = c;
          ++memberCount[c];
          best = d;
          moved = true;
        }
      }
    }

    if (!moved) break;
    if (std::equal(snapshot.begin(), snapshot.end(), assignment.begin())) break;
  }
}

// Runs passCount passes (at least one) with runPass(assignment, centres,
// centrePresent) and keeps in assignment / centres / centrePresent the
// partition with the lowest total distance; distance(i, c, centres,
// centrePresent) is item i's distance to centre c of the pass just run.
// timesFound counts the passes that reached the kept partition. The centre
// tables have nclusters rows of dimensionCount entries.
//
// kept(), when given, runs right after the pass whose partition becomes the
// kept one: the first, and each later pass that replaces it.
struct NothingKept {
  void operator()() const {}
};

template <class RunPass, class Distance, class Kept = NothingKept>
void keepBestPass(int nclusters, int itemCount, int dimensionCount, int passCount, std::span<int> assignment,
                  ValueTable& centres, FlagTable& centrePresent, double& bestError, int& timesFound,
                  RunPass&& runPass, Distance&& distance, Kept&& kept = Kept{}) {
  const auto sizeOf = [](int count) { return static_cast<std::size_t>(std::max(count, 0)); };
  timesFound = 1;
  bestError = 0.0;
  runPass(assignment, centres, centrePresent);
  kept();
  for (int i = 0; i < itemCount; ++i) bestError += distance(i, assignment[i], centres, centrePresent);

  // Trial storage for the later passes, in the shape of the outputs.
  std::vector<int> trialAssignment(sizeOf(itemCount));
  ValueTable trialCentres(nclusters, dimensionCount);
  FlagTable trialPresent(nclusters, dimensionCount);
  std::vector<int> labelMap(sizeOf(nclusters));

  for (int pass = 1; pass < passCount; ++pass) {
    double passError = 0.0;
    bool same = true;
    runPass(trialAssignment, trialCentres, trialPresent);

    // Same partition up to numbering: map each trial cluster onto the kept
    // cluster of its first item; any item that disagrees with the map
    // clears the flag. The error is summed over all items regardless.
    std::fill(labelMap.begin(), labelMap.end(), -1);
    for (int i = 0; i < itemCount; ++i) {
      const int t = trialAssignment[i];
      if (labelMap[t] == -1) {
        labelMap[t] = assignment[i];
      } else if (labelMap[t] != assignment[i]) {
        same = false;
      }
      passError += distance(i, t, trialCentres, trialPresent);
    }

    if (same) {
      ++timesFound;
    } else if (passError < bestError) {
      kept();
      timesFound = 1;
      bestError = passError;
      std::copy(trialAssignment.begin(), trialAssignment.end(), assignment.begin());
      for (int c = 0; c < nclusters; ++c) {
        for (int d = 0; d < dimensionCount; ++d) {
          centres[c][d] = trialCentres[c][d];
          centrePresent[c][d] = trialPresent[c][d];
        }
      }
    }
  }
}

// Passes of k-means by the accelerated engine (defined with it): the
// outputs of runKMeans, the same bits and the same draws in the same order
// as kmeansPass gives. Item i is row i of values / present, or, when `rows`
// is not null, row rows[i] (itemCount entries).
//
// `nearest`, when not empty (itemCount entries), receives for each item the
// centre of the kept partition that the nearest-centre assignment
// (nearestCentres) gives it, wherever the passes' bounds prove which one
// that is, and -1 elsewhere.
void runAcceleratedKMeans(RandomStream random, int nclusters, int itemCount, int dimensionCount,
                          const ValueTable& values, const FlagTable& present, const int* rows,
                          const double* elementWeights, int passCount, std::span<int> assignment, ValueTable& centres, FlagTable& centrePresent,
                          double& bestError, int& timesFound, KMeansStatistics* statistics,
                          const unsigned char* rowComplete = nullptr, std::span<int> nearest = {});

}  // namespace qorvex::detail
