// K-means with random restarts: each pass starts from a random partition and
// moves items one at a time, in a shuffled order, to the nearest of centres
// computed once per iteration; the call keeps the partition with the lowest
// total distance and counts how many passes reached it.
//
// The random draws, in order: per pass, one shuffle of all items and
// itemCount - nclusters uniform cluster numbers for the start, then one
// shuffle of the visiting order per iteration.
//
// kmeansPass, here, is the straightforward pass for every measure and
// orientation. On the accelerated engine, runKMeans with the Euclidean
// measure on rows uses the accelerated passes (accelerated.cpp) instead,
// which give the same bits and draw the same numbers in the same order.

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

struct Shape {
  int itemCount;
  int dimensionCount;
};

Shape shapeOf(int rowCount, int columnCount, int byColumn) {
  return byColumn == 0 ? Shape{rowCount, columnCount} : Shape{columnCount, rowCount};
}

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
                const FlagTable& present, const double* elementWeights, int byColumn, CentreMethod method,
                DistanceMeasure measure, std::span<int> assignment, ValueTable& centres,
                FlagTable& centrePresent) {
  const Shape shape = shapeOf(rowCount, columnCount, byColumn);
  const int itemCount = shape.itemCount;
  const int dimensionCount = shape.dimensionCount;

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
    method(nclusters, rowCount, columnCount, values, present, assignment, centres, centrePresent, byColumn);
    permuteInts(random, order.data(), itemCount);

    bool moved = false;
    for (int p = 0; p < itemCount; ++p) {
      const int i = order[p];
      const int own = assignment[i];
      // An item alone in its cluster stays, so no cluster ever empties.
      if (memberCount[own] <= 1) continue;
      double best = measure(dimensionCount, values, centres, present, centrePresent, elementWeights, i, own,
                            byColumn);
      for (int c = 0; c < nclusters; ++c) {
        if (c == own) continue;
        const double d =
            measure(dimensionCount, values, centres, present, centrePresent, elementWeights, i, c, byColumn);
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

void runKMeans(RandomStream random, int nclusters, int rowCount, int columnCount, const ValueTable& values,
               const FlagTable& present, const double* elementWeights, int byColumn, int passCount,
               char centreLetter, char distanceLetter, std::span<int> assignment, ValueTable& centres,
               FlagTable& centrePresent, double& bestError, int& timesFound) {
  runKMeans(random, nclusters, rowCount, columnCount, values, present, elementWeights, byColumn, passCount, centreLetter,
            distanceLetter, assignment, centres, centrePresent, bestError, timesFound, KMeansEngine::plain);
}

void runKMeans(RandomStream random, int nclusters, int rowCount, int columnCount, const ValueTable& values,
               const FlagTable& present, const double* elementWeights, int byColumn, int passCount,
               char centreLetter, char distanceLetter, std::span<int> assignment, ValueTable& centres,
               FlagTable& centrePresent, double& bestError, int& timesFound, KMeansEngine engine,
               KMeansStatistics* statistics) {
  const Shape shape = shapeOf(rowCount, columnCount, byColumn);
  const int itemCount = shape.itemCount;
  const int dimensionCount = shape.dimensionCount;
  if (itemCount < nclusters) {
    timesFound = 0;
    return;
  }

  const CentreMethod method = centreLetter == 'm' ? clusterMedians : clusterMeans;
  DistanceMeasure measure = distEuclidean;
  selectDistance(distanceLetter, measure);

  // The Euclidean measure on rows has the accelerated passes, which keep
  // the distances the error sums need.
  if (engine == KMeansEngine::accelerated && byColumn == 0 && measure == distEuclidean && nclusters >= 1) {
    detail::runAcceleratedKMeans(random, nclusters, itemCount, dimensionCount, values, present, nullptr, elementWeights,
                                 passCount, method, assignment, centres, centrePresent, bestError, timesFound,
                                 statistics);
    return;
  }
  auto runPass = [&](std::span<int> passAssignment, ValueTable& passCentres, FlagTable& passPresent) {
    kmeansPass(random, nclusters, rowCount, columnCount, values, present, elementWeights, byColumn, method, measure,
               passAssignment, passCentres, passPresent);
  };
  // Distance of item i to centre c of the pass just run, whose centres are
  // passCentres / passPresent.
  auto distance = [&](int i, int c, const ValueTable& passCentres, const FlagTable& passPresent) {
    return measure(dimensionCount, values, passCentres, present, passPresent, elementWeights, i, c, byColumn);
  };
  const int centreRows = byColumn == 0 ? nclusters : rowCount;
  const int centreColumns = byColumn == 0 ? columnCount : nclusters;
  detail::keepBestPass(nclusters, itemCount, centreRows, centreColumns, passCount, assignment, centres,
                       centrePresent, bestError, timesFound, runPass, distance);
}

void runKMeansOnRows(RandomStream random, int nclusters, std::span<const int> rows, int columnCount, const ValueTable& values,
                     const FlagTable& present, const double* elementWeights, int passCount, char centreLetter,
                     char distanceLetter, std::span<int> assignment, ValueTable& centres, FlagTable& centrePresent,
                     double& bestError, int& timesFound, KMeansEngine engine, KMeansStatistics* statistics,
                     std::span<const unsigned char> rowComplete, std::span<int> nearest) {
  const int itemCount = static_cast<int>(rows.size());
  std::fill(nearest.begin(), nearest.end(), -1);
  if (itemCount < nclusters) {
    timesFound = 0;
    return;
  }
  DistanceMeasure measure = distEuclidean;
  selectDistance(distanceLetter, measure);
  // The accelerated passes with the means lay the items out from the rows
  // themselves.
  if (engine == KMeansEngine::accelerated && measure == distEuclidean && centreLetter != 'm' && nclusters >= 1) {
    detail::runAcceleratedKMeans(random, nclusters, itemCount, columnCount, values, present, rows.data(), elementWeights,
                                 passCount, clusterMeans, assignment, centres, centrePresent, bestError, timesFound,
                                 statistics, rowComplete.empty() ? nullptr : rowComplete.data(), nearest);
    if (statistics != nullptr) {
      for (const int c : nearest) statistics->nearestProven += c >= 0 ? 1 : 0;
    }
    return;
  }
  // Every other case runs on tables of the items. They are kept from call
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
  runKMeans(random, nclusters, itemCount, columnCount, itemValues, itemPresent, elementWeights, 0, passCount, centreLetter,
            distanceLetter, assignment, centres, centrePresent, bestError, timesFound, engine, statistics);
}

}  // namespace qorvex
