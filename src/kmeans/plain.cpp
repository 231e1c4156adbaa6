// K-means with random restarts: each pass starts from a random partition and
// moves items one at a time, in a shuffled order, to the nearest of centres
// computed once per iteration; the call keeps the partition with the lowest
// total distance and counts how many passes reached it.
//
// The random draws, in order: per pass, one shuffle of all items and
// itemCount - nclusters uniform cluster numbers for the start, then one
// shuffle of the visiting order per iteration.
//
// kmeansPass, here, is the straightforward pass. On the accelerated engine
// runKMeans uses the accelerated passes (accelerated.cpp) instead, which
// give the same bits and draw the same numbers in the same order.

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <span>
#include <vector>

#include "kmeans/kmeans.h"
#include "kmeans/passes.h"
#include "random/random.h"

namespace qorvex {
namespace {

std::size_t sizeOf(int count) { return static_cast<std::size_t>(std::max(count, 0)); }

}  // namespace

void randomStart(RandomStream random, int nclusters, int itemCount, std::span<int> assignment) {
  std::vector<int> order(sizeOf(itemCount));
  std::iota(order.begin(), order.end(), 0);
  permuteInts(random, order.data(), itemCount);
  // The first nclusters items of the shuffled order seed one cluster each,
  // so no cluster starts empty.
  for (int p = 0; p < nclusters; ++p) assignment[order[p]] = p;
  for (int p = nclusters; p < itemCount; ++p) {
    const int cluster = ignuin(random, 0, nclusters - 1);
    assignment[order[p]] = cluster;
  }
}

void kmeansPass(RandomStream random, int nclusters, int rowCount, int columnCount, const ValueTable& values,
                const FlagTable& present, const double* elementWeights, std::span<int> assignment,
                ValueTable& centres, FlagTable& centrePresent) {
  detail::kmeansPassWith(
      random, nclusters, rowCount, assignment,
      [&] { clusterMeans(nclusters, rowCount, columnCount, values, present, assignment, centres, centrePresent); },
      [&](int i, int c) {
        return euclideanRows(columnCount, values[i], present[i], centres[c], centrePresent[c], elementWeights);
      });
}

void runKMeans(RandomStream random, int nclusters, int rowCount, int columnCount, const ValueTable& values,
               const FlagTable& present, const double* elementWeights, int passCount, std::span<int> assignment,
               ValueTable& centres, FlagTable& centrePresent, double& bestError, int& timesFound) {
  runKMeans(random, nclusters, rowCount, columnCount, values, present, elementWeights, passCount, assignment, centres,
            centrePresent, bestError, timesFound, KMeansEngine::plain);
}

void runKMeans(RandomStream random, int nclusters, int rowCount, int columnCount, const ValueTable& values,
               const FlagTable& present, const double* elementWeights, int passCount, std::span<int> assignment,
               ValueTable& centres, FlagTable& centrePresent, double& bestError, int& timesFound,
               KMeansEngine engine, KMeansStatistics* statistics) {
  if (rowCount < nclusters) {
    timesFound = 0;
    return;
  }
  // The accelerated passes keep the distances the error sums need. Without
  // a cluster the plain pass reports the fault of its start.
  if (engine == KMeansEngine::accelerated && nclusters >= 1) {
    detail::runAcceleratedKMeans(random, nclusters, rowCount, columnCount, values, present, nullptr, elementWeights,
                                 passCount, assignment, centres, centrePresent, bestError, timesFound, statistics);
    return;
  }
  auto runPass = [&](std::span<int> passAssignment, ValueTable& passCentres, FlagTable& passPresent) {
    kmeansPass(random, nclusters, rowCount, columnCount, values, present, elementWeights, passAssignment, passCentres,
               passPresent);
  };
  // Distance of item i to centre c of the pass just run, whose centres are
  // passCentres / passPresent.
  auto distance = [&](int i, int c, const ValueTable& passCentres, const FlagTable& passPresent) {
    return euclideanRows(columnCount, values[i], present[i], passCentres[c], passPresent[c], elementWeights);
  };
  detail::keepBestPass(nclusters, rowCount, columnCount, passCount, assignment, centres, centrePresent, bestError,
                       timesFound, runPass, distance);
}

void runKMeansOnRows(RandomStream random, int nclusters, std::span<const int> rows, int columnCount, const ValueTable& values,
                     const FlagTable& present, const double* elementWeights, int passCount, std::span<int> assignment,
                     ValueTable& centres, FlagTable& centrePresent, double& bestError, int& timesFound,
                     KMeansEngine engine, KMeansStatistics* statistics, std::span<const unsigned char> rowComplete,
                     std::span<int> nearest) {
  const int itemCount = static_cast<int>(rows.size());
  std::fill(nearest.begin(), nearest.end(), -1);
  if (itemCount < nclusters) {
    timesFound = 0;
    return;
  }
  // The accelerated passes lay the items out from the rows themselves.
  if (engine == KMeansEngine::accelerated && nclusters >= 1) {
    detail::runAcceleratedKMeans(random, nclusters, itemCount, columnCount, values, present, rows.data(), elementWeights,
                                 passCount, assignment, centres, centrePresent, bestError, timesFound, statistics,
                                 rowComplete.empty() ? nullptr : rowComplete.data(), nearest);
    if (statistics != nullptr) {
      for (const int c : nearest) statistics->nearestProven += c >= 0 ? 1 : 0;
    }
    return;
  }
  // The plain engine runs on tables of the items. They are kept from call
  // to call on each thread: a round of the search makes one call, and fresh
  // tables would cost their page faults every time. Every entry is written.
  thread_local ValueTable itemValues;
  thread_local FlagTable itemPresent;
  if (itemValues.rows() != itemCount || itemValues.cols() != columnCount) itemValues.reset(itemCount, columnCount);
  if (itemPresent.rows() != itemCount || itemPresent.cols() != columnCount) {
    itemPresent.reset(itemCount, columnCount);
  }
  const std::size_t width = sizeOf(columnCount);
  for (int i = 0; i < itemCount; ++i) {
    const int row = rows[static_cast<std::size_t>(i)];
    std::copy_n(values[row], width, itemValues[i]);
    std::copy_n(present[row], width, itemPresent[i]);
  }
  runKMeans(random, nclusters, itemCount, columnCount, itemValues, itemPresent, elementWeights, passCount, assignment,
            centres, centrePresent, bestError, timesFound, engine, statistics);
}

}  // namespace qorvex
