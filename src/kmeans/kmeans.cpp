// K-means with random restarts: each pass starts from a random partition and
// moves items one at a time, in a shuffled order, to the nearest of centres
// computed once per iteration; the call keeps the partition with the lowest
// total distance and counts how many passes reached it.
//
// The random draws, in order: per pass, one shuffle of all items and
// itemCount - nclusters uniform cluster numbers for the start, then one
// shuffle of the visiting order per iteration.
//
// kmeansPass is the straightforward pass for every measure and orientation.
// With the Euclidean measure on rows, runKMeans uses accelerated passes
// instead (unless acceleration is off), which give the same bits and draw
// the same numbers in the same order.
#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

#include "kmeans/kernel.h"
#include "kmeans/kmeans.h"
#include "kmeans/parallel.h"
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

// Passes of k-means with the Euclidean measure on rows, accelerated. Each
// iteration computes the distances of every item to every centre at once
// with the vectorised kernel, in parallel over the items, and then makes the
// moves one by one in the visiting order, exactly as kmeansPass does, on
// those distances. The centres are fixed during an iteration, so the
// distances kmeansPass would compute are the same numbers; the draws are the
// same and come at the same points of the stream.
class EuclideanPasses {
 public:
  EuclideanPasses(int nclusters, int itemCount, int dimensionCount, const ValueTable& values,
                  const FlagTable& present, const double* elementWeights, CentreMethod method)
      : nclusters_(nclusters), itemCount_(itemCount), dimensionCount_(dimensionCount), values_(values),
        present_(present), weights_(elementWeights), method_(method), kernel_(detail::engineKernel()) {}

  // One pass, with the outputs of kmeansPass.
  void run(std::span<int> assignment, ValueTable& centres, FlagTable& centrePresent) {
    std::vector<int> memberCount(sizeOf(nclusters_), 0);
    std::vector<int> order(sizeOf(itemCount_));
    std::vector<int> snapshot(sizeOf(itemCount_));
    int iteration = 0;
    int period = 10;
    std::iota(order.begin(), order.end(), 0);

    randomStart(nclusters_, itemCount_, assignment);
    for (int i = 0; i < itemCount_; ++i) ++memberCount[assignment[i]];

    for (;;) {
      if (iteration % period == 0) {
        std::copy_n(assignment.begin(), itemCount_, snapshot.begin());
        period *= 2;
      }
      ++iteration;

      computeCentres(assignment, centres, centrePresent);
      // The iteration's shuffle is drawn on this thread while the others
      // compute distances and targets: it is the next draw either way.
      computeDistances(centres, centrePresent, assignment, [&] { permuteInts(order.data(), itemCount_); });

      // An item not alone in its cluster at its turn ends where its scan of
      // the centres would take it: its target. Only the item itself changes
      // its own cluster, so the target is known before the turns begin; the
      // turns decide only who may move, by the member counts.
      bool moved = false;
      for (int p = 0; p < itemCount_; ++p) {
        const int i = order[p];
        const int own = assignment[i];
        if (memberCount[own] <= 1) continue;
        const int target = target_[static_cast<std::size_t>(i)];
        if (target != own) {
          --memberCount[own];
          assignment[i] = target;
          ++memberCount[target];
          moved = true;
        }
      }

      if (!moved) break;
      if (std::equal(snapshot.begin(), snapshot.end(), assignment.begin())) break;
    }
  }

  // The distance of `item` to centre `cluster` of the last iteration of the
  // last pass: the centres that pass left in its outputs.
  double distance(int item, int cluster) const {
    return distances_[static_cast<std::size_t>(item) * stride_ + static_cast<std::size_t>(cluster)];
  }

 private:
  // The centres of the iteration. Means are summed per cluster and block of
  // dimensions, spread over the threads; each sum still runs over the
  // cluster's items in increasing order, so the bits are those of
  // clusterMeans.
  void computeCentres(std::span<const int> assignment, ValueTable& centres, FlagTable& centrePresent) {
    if (method_ != clusterMeans) {
      method_(nclusters_, itemCount_, dimensionCount_, values_, present_, assignment, centres, centrePresent, 0);
      return;
    }
    // The items of each cluster, in increasing order.
    const std::size_t k = sizeOf(nclusters_);
    memberStart_.assign(k + 1, 0);
    for (int i = 0; i < itemCount_; ++i) ++memberStart_[static_cast<std::size_t>(assignment[i]) + 1];
    for (std::size_t c = 0; c < k; ++c) memberStart_[c + 1] += memberStart_[c];
    members_.resize(sizeOf(itemCount_));
    std::vector<int> next(memberStart_.begin(), memberStart_.end() - 1);
    for (int i = 0; i < itemCount_; ++i) members_[static_cast<std::size_t>(next[static_cast<std::size_t>(assignment[i])]++)] = i;

    const std::size_t dims = sizeOf(dimensionCount_);
    const std::size_t blocks = (dims + kMeansBlock - 1) / kMeansBlock;
    // Small subsamples are not worth waking the other threads for.
    const std::size_t grain = sizeOf(itemCount_) * dims < 32768 ? k * blocks : 1;
    parallelFor(k * blocks, grain, [&](std::size_t first, std::size_t last) {
      for (std::size_t task = first; task < last; ++task) meansOfTask(task, blocks, centres, centrePresent);
    });
  }

  // The means of one cluster over one block of dimensions.
  void meansOfTask(std::size_t task, std::size_t blocks, ValueTable& centres, FlagTable& centrePresent) const {
    const std::size_t dims = sizeOf(dimensionCount_);
    const int c = static_cast<int>(task / blocks);
    const std::size_t begin = (task % blocks) * kMeansBlock;
    const std::size_t width = std::min(kMeansBlock, dims - begin);
    double sums[kMeansBlock] = {};
    int counts[kMeansBlock] = {};
    const std::size_t cluster = static_cast<std::size_t>(c);
    for (int at = memberStart_[cluster]; at < memberStart_[cluster + 1]; ++at) {
      const int r = members_[static_cast<std::size_t>(at)];
      const double* row = values_[r] + begin;
      const int* flags = present_[r] + begin;
      // Adding +0.0 for a missing value leaves a sum that started at +0.0
      // exactly as it is, so this is the sum of the present values.
      for (std::size_t d = 0; d < width; ++d) {
        sums[d] += flags[d] != 0 ? row[d] : 0.0;
        counts[d] += flags[d] != 0;
      }
    }
    for (std::size_t d = 0; d < width; ++d) {
      const bool any = counts[d] > 0;
      centres[c][begin + d] = any ? sums[d] / counts[d] : 0.0;
      centrePresent[c][begin + d] = any ? 1 : 0;
    }
  }

  static constexpr std::size_t kMeansBlock = 64;

  // Distances of every item to every centre, and each item's target: the
  // centre its scan would end on (its own on ties, then the lowest number).
  template <class Side>
  void computeDistances(const ValueTable& centres, const FlagTable& centrePresent, std::span<const int> assignment,
                        Side&& side) {
    layout_.assign(centres, centrePresent, nclusters_, dimensionCount_, kernel_.lanes);
    stride_ = static_cast<std::size_t>(layout_.stride());
    distances_.resize(sizeOf(itemCount_) * stride_);
    target_.resize(sizeOf(itemCount_));
    const detail::CentreColumns& columns = layout_.columns();
    // About 16k lane-elements of work per piece.
    const std::size_t grain =
        std::max<std::size_t>(8, 16384 / std::max<std::size_t>(1, stride_ * sizeOf(dimensionCount_)));
    parallelFor(
        sizeOf(itemCount_), grain,
        [&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) {
            const int item = static_cast<int>(i);
            const double* d = distances_.data() + i * stride_;
            kernel_.run(columns, values_[item], present_[item], weights_, distances_.data() + i * stride_);
            const int own = assignment[i];
            int target = own;
            double best = d[own];
            for (int c = 0; c < nclusters_; ++c) {
              if (c != own && d[c] < best) {
                best = d[c];
                target = c;
              }
            }
            target_[i] = target;
          }
        },
        side);
  }

  const int nclusters_;
  const int itemCount_;
  const int dimensionCount_;
  const ValueTable& values_;
  const FlagTable& present_;
  const double* const weights_;
  const CentreMethod method_;
  const detail::Kernel kernel_;
  detail::CentreLayout layout_;
  std::size_t stride_ = 0;
  std::vector<double> distances_;  // [item * stride_ + centre]
  std::vector<int> target_;        // [item]
  std::vector<int> memberStart_;   // [cluster]: first place of its items in members_
  std::vector<int> members_;       // items ordered by cluster, increasing within one
};

}  // namespace

void randomStart(int nclusters, int itemCount, std::span<int> assignment) {
  std::vector<int> order(sizeOf(itemCount));
  std::iota(order.begin(), order.end(), 0);
  permuteInts(order.data(), itemCount);
  // The first nclusters items of the shuffled order seed one cluster each,
  // so no cluster starts empty.
  for (int p = 0; p < nclusters; ++p) assignment[order[p]] = p;
  for (int p = nclusters; p < itemCount; ++p) {
    const int cluster = ignuin(0, nclusters - 1);
    assignment[order[p]] = cluster;
  }
}

void kmeansPass(int nclusters, int rowCount, int columnCount, const ValueTable& values,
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

  randomStart(nclusters, itemCount, assignment);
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
    permuteInts(order.data(), itemCount);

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

void runKMeans(int nclusters, int rowCount, int columnCount, const ValueTable& values,
               const FlagTable& present, const double* elementWeights, int byColumn, int passCount,
               char centreLetter, char distanceLetter, std::span<int> assignment, ValueTable& centres,
               FlagTable& centrePresent, double& bestError, int& timesFound) {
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

  // The Euclidean measure on rows has the accelerated passes; their last
  // iteration's distances are the ones the error sums need.
  std::optional<EuclideanPasses> fast;
  if (accelerationEnabled() && byColumn == 0 && measure == distEuclidean && nclusters >= 1) {
    fast.emplace(nclusters, itemCount, dimensionCount, values, present, elementWeights, method);
  }
  auto runPass = [&](std::span<int> passAssignment, ValueTable& passCentres, FlagTable& passPresent) {
    if (fast) {
      fast->run(passAssignment, passCentres, passPresent);
    } else {
      kmeansPass(nclusters, rowCount, columnCount, values, present, elementWeights, byColumn, method, measure,
                 passAssignment, passCentres, passPresent);
    }
  };
  // Distance of item i to centre c of the pass just run, whose centres are
  // passCentres / passPresent.
  auto distance = [&](int i, int c, const ValueTable& passCentres, const FlagTable& passPresent) {
    if (fast) return fast->distance(i, c);
    return measure(dimensionCount, values, passCentres, present, passPresent, elementWeights, i, c, byColumn);
  };

  timesFound = 1;
  bestError = 0.0;
  runPass(assignment, centres, centrePresent);
  for (int i = 0; i < itemCount; ++i) bestError += distance(i, assignment[i], centres, centrePresent);

  // Trial storage for the later passes, in the shape of the outputs.
  const int centreRows = byColumn == 0 ? nclusters : rowCount;
  const int centreColumns = byColumn == 0 ? columnCount : nclusters;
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

}  // namespace qorvex
