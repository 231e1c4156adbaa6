// The part of k-means both engines share: run the passes and keep the best.
// Internal to the k-means library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "kmeans/kmeans.h"

namespace qorvex::detail {

// Runs passCount passes (at least one) with runPass(assignment, centres,
// centrePresent) and keeps in assignment / centres / centrePresent the
// partition with the lowest total distance; distance(i, c, centres,
// centrePresent) is item i's distance to centre c of the pass just run.
// timesFound counts the passes that reached the kept partition. The centre
// tables have centreRows x centreColumns entries.
//
// kept(), when given, runs right after the pass whose partition becomes the
// kept one: the first, and each later pass that replaces it.
struct NothingKept {
  void operator()() const {}
};

template <class RunPass, class Distance, class Kept = NothingKept>
void keepBestPass(int nclusters, int itemCount, int centreRows, int centreColumns, int passCount,
                  std::span<int> assignment, ValueTable& centres, FlagTable& centrePresent, double& bestError,
                  int& timesFound, RunPass&& runPass, Distance&& distance, Kept&& kept = Kept{}) {
  const auto sizeOf = [](int count) { return static_cast<std::size_t>(std::max(count, 0)); };
  timesFound = 1;
  bestError = 0.0;
  runPass(assignment, centres, centrePresent);
  kept();
  for (int i = 0; i < itemCount; ++i) bestError += distance(i, assignment[i], centres, centrePresent);

  // Trial storage for the later passes, in the shape of the outputs.
  std::vector<int> trialAssignment(sizeOf(itemCount));
  ValueTable trialCentres(centreRows, centreColumns);
  FlagTable trialPresent(centreRows, centreColumns);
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
      for (int r = 0; r < centreRows; ++r) {
        for (int c = 0; c < centreColumns; ++c) {
          centres[r][c] = trialCentres[r][c];
          centrePresent[r][c] = trialPresent[r][c];
        }
      }
    }
  }
}

// Passes of k-means with the Euclidean measure on rows by the accelerated
// engine (defined with it): the outputs of runKMeans for that case, the same
// bits and the same draws in the same order as kmeansPass gives. Item i is
// row i of values / present, or, when `rows` is not null, row rows[i]
// (itemCount entries); a row list needs the means (clusterMeans).
//
// `nearest`, when not empty (itemCount entries), receives for each item the
// centre of the kept partition that the nearest-centre assignment
// (nearestCentres) gives it, wherever the passes' bounds prove which one
// that is, and -1 elsewhere.
void runAcceleratedKMeans(RandomStream random, int nclusters, int itemCount, int dimensionCount,
                          const ValueTable& values, const FlagTable& present, const int* rows,
                          const double* elementWeights, int passCount, CentreMethod method,
                          std::span<int> assignment, ValueTable& centres, FlagTable& centrePresent,
                          double& bestError, int& timesFound, KMeansStatistics* statistics,
                          const unsigned char* rowComplete = nullptr, std::span<int> nearest = {});

}  // namespace qorvex::detail
