// The accelerated k-means engine: passes that give the bits of kmeansPass
// (plain.cpp) and draw the same numbers in the same order, faster.
//
// ---- The bounds ------------------------------------------------------------
//
// Late in a pass few items move and the centres move little, so most
// distances cannot change a target. The passes keep, for every item, a
// lower bound on its exact distance to each centre and an upper bound on
// the one to its own centre (Elkan's bounds), and compute a distance only
// where these leave a move open. The bounds must hold for the distances as
// the kernels compute them, whatever their roundings:
//
// The measure. For an item x and a centre y that have every one of the m
// dimensions, with unit weights, let S be the exact sum of (x_j - y_j)^2
// over the doubles as they are and D = sqrt(S): their Euclidean distance, a
// metric. The kernels compute d = fl(fl(S^ / m) * m), S^ the sum of
// fl(fl(x_j - y_j)^2) in sample order from +0.0. With u = 2^-53 and each
// operation rounded to nearest:
//  - fl(x - y) = (x - y)(1 + a), |a| <= u, with no absolute error (a
//    difference below the normal range is exact);
//  - fl(t * t) = t^2 (1 + b) + e, |b| <= u, |e| <= 2^-1075 (half the
//    smallest subnormal: the rounding below the normal range);
//  - fl(s + t) = (s + t)(1 + c), |c| <= u (a sum is exact below it).
// Every term is at least 0, so the relative errors of the m terms and of
// the m additions each term passes through multiply without cancelling:
//   (1 - u)^(m+3) S - m 2^-1075 <= S^ <= (1 + u)^(m+3) S + m 2^-1075 (1 + u)^m.
// The division and the product by m add a factor (1 + u) each and at most
// 2^-1075 each below the normal range (the first one m-fold). So whenever d
// is finite (so that nothing overflowed on the way),
//   (1 - g) S - tau <= d <= (1 + g) S + tau,
//   g = (m + 5) u / (1 - (m + 5) u),   tau = 2 m 2^-1074 (3 m 2^-1075 would do).
// boundConstantsFor (kernel.cpp) gives up = 1 + (m + 8) 2^-51 >= 1 / (1 - g)
// and down = 1 - (m + 8) 2^-51 <= 1 / (1 + g). From a computed d then
//   D <= sqrt((d + tau) up)                 (upperDistanceOf),
//   D >= sqrt((d - tau) down), or 0         (lowerDistanceOf; 0 also for d not finite),
// each operation's result moved one double outwards: a result rounded to
// nearest lies within half a spacing of its double, so the next double
// outwards bounds the exact one. The block kernels take the same steps in
// their lanes, and on AVX-512 the root from the reciprocal root (relative
// error below 2^-14) times 1 +- 2^-13, which covers it and both roundings.
//
// The decision. A pass moves an item from its own centre a to a centre c
// only where d_c < d_a, strictly. With L_c <= D_c and U >= D_a,
//   d_c >= (1 - g) L_c^2 - tau   and   d_a <= (1 + g) U^2 + tau,
// so d_c >= d_a where L_c^2 >= U^2 (1 + g) / (1 - g) + 2 tau / (1 - g). As
// (1 + g) / (1 - g) <= up^2 and 2 tau / (1 - g) <= 4 tau, L_c >= T(U) =
// U up + sigma with sigma >= sqrt(4 tau) is enough (thresholdOf, rounded up),
// and L_c > T(U) gives d_c > d_a. Where d_a itself was computed, L_c >=
// upperDistanceOf(d_a) is enough: then L_c^2 >= (d_a + tau) up >= (d_a + tau)
// / (1 - g), so (1 - g) L_c^2 - tau >= d_a. A centre settled so has d_c >=
// d_a, and the scan of a pass, which starts at d_a and takes only strictly
// smaller distances, never stops at it: the scan over the centres left
// open ends where the scan over all of them ends, ties to the own cluster
// and then to the lowest number as before.
//
// The drift. When centre c moves from y to y', the triangle inequality gives
// D(x, y') >= D(x, y) - |y - y'| and D(x, y') <= D(x, y) + |y - y'|. Each
// iteration bounds |y - y'| from above by upperDistanceOf of the plain sum
// of the squared differences (the same terms, one rounding fewer each), and
// adds it into the centre's drift sums since the bounds were made, rounded
// down (driftDown) and up (driftUp). A lower bound is kept as L + driftDown
// of its iteration, rounded down, and bounds D now from below less driftUp
// now: D(t) >= L(t0) - (the drifts after t0) >= (L + driftDown(t0)) -
// driftUp(t). The upper bound to the own centre the same way, the other
// way round. Such a difference is rounded to some r; the exact one is at
// least the double before r, and that is at least a threshold exactly when
// r is strictly above it: the comparisons of kept bounds are strict and
// need no step of their own. The own centre's lower bound is kept at +inf,
// so that the smallest bound over every centre is that over the others.
//
// Where the margin cannot be established every distance is computed, as
// without the bounds: items without every dimension (their distance scales
// the present ones' mean, not this metric), iterations whose centres lack a
// dimension, weights other than 1, values or centres that are not finite,
// and a bound that is NaN (every comparison with it is false, so it settles
// nothing). The blocks' kernels run only where no NaN can arise at all (see
// layOutBlocks).
//
// The work (kernel.h, the block piece): a block of items whose every item's
// bounds settle every other centre keeps each item's own cluster as its
// target and computes nothing; in any other block each item's distance to
// its own centre is computed, and then, for the whole block, those to the
// centres that some item's tightened bounds leave open, and the bounds are
// made anew from what was computed. The targets are those the full scan
// gives, so the moves, the rule that keeps a cluster from emptying, the
// "moves made together" path and the cycle check see what they saw before.
//
// The bounds also serve the assignment of every gene to the kept centres
// (provenNearest): a subsample item whose lower bounds to the centres before
// its own are strictly above, and to those after it at least, its own
// distance's upper bound has its own cluster's centre as its nearest under
// the assignment's rule (the first centre at the smallest distance).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "kmeans/kernel.h"
#include "kmeans/kmeans.h"
#include "kmeans/passes.h"
#include "core/parallel.h"
#include "random/random.h"

namespace qorvex {
namespace {

std::size_t sizeOf(int count) { return static_cast<std::size_t>(std::max(count, 0)); }

// Passes of k-means, accelerated. Each iteration computes the distances of
// the items to the centres with the vectorised kernels, in parallel over the
// items (all of them, or those the bounds above leave open), and each item's
// target: the centre its scan of the centres would end on. The centres are
// fixed during an iteration, so these are the numbers kmeansPass computes,
// and the draws are the same and come at the same points of the stream.
//
// The moves: in kmeansPass an item moves to its target at its turn unless
// it is alone in its cluster then. An item whose cluster keeps at least one
// member that stays (its target is its own cluster) is never alone at its
// turn: that member and the item itself are both there. So when every
// cluster that loses members keeps one, every item ends at its target
// whatever the visiting order: the targets become the assignment as they
// stand. Otherwise the moves are made one by one in the visiting order,
// exactly as kmeansPass makes them.
class EuclideanPasses {
 public:
  // Item i is row rows[i] of values / present, or row i when rows is null
  // (see runAcceleratedKMeans).
  EuclideanPasses(RandomStream random, int nclusters, int itemCount, int dimensionCount, const ValueTable& values,
                  const FlagTable& present, const int* rows, const double* elementWeights, KMeansStatistics* statistics,
                  const unsigned char* rowComplete)
      : random_(random), nclusters_(nclusters), itemCount_(itemCount), dimensionCount_(dimensionCount), values_(values),
        present_(present), rowList_(rows), rowComplete_(rowComplete), weights_(elementWeights),
        kernel_(detail::engineKernel()), statistics_(statistics), store_(storage()) {}

  // One pass, with the outputs of kmeansPass.
  void run(std::span<int> assignment, ValueTable& centres, FlagTable& centrePresent) {
    const std::size_t k = sizeOf(nclusters_);
    const std::size_t items = sizeOf(itemCount_);
    std::vector<int>& memberCount = store_.memberCount;
    std::vector<int>& order = store_.order;
    std::vector<int>& snapshot = store_.snapshot;
    memberCount.assign(k, 0);
    // Which clusters changed members since their centre was computed:
    // every one before the first.
    store_.changed.assign(k, 1);
    order.resize(items);
    snapshot.resize(items);
    int iteration = 0;
    int period = 10;
    std::iota(order.begin(), order.end(), 0);

    // The layout draws nothing: the first pass's random start is drawn on
    // this thread while the others lay the values out.
    auto start = [&] { randomStart(random_, nclusters_, itemCount_, assignment); };
    if (laidOut_) {
      start();
    } else {
      layOut(start);
      layOutBlocks();
      laidOut_ = true;
    }
    for (int i = 0; i < itemCount_; ++i) ++memberCount[assignment[i]];
    // The assignment and the targets trade places whenever the targets
    // become the assignment; the pass ends with its assignment copied into
    // `assignment`.
    store_.spare.resize(items);
    int* current = assignment.data();
    int* next = store_.spare.data();
    const int* lastTargets = next;
    sortPieces(current);
    // Whether targetSums holds the sums of the current assignment's
    // clusters (see computeDistances).
    bool sumsReady = false;

    // Whether the targets of the last iteration are the assignment (the
    // moves were made together) or still in `next`.
    bool targetsAreCurrent = false;
    bool boundsReady = false;
    for (;;) {
      if (iteration % period == 0) {
        std::copy_n(current, itemCount_, snapshot.begin());
        period *= 2;
      }
      ++iteration;

      computeCentres(current, centres, centrePresent, sumsReady);
      // The iteration's shuffle is drawn on this thread while the others
      // compute distances and targets: it is the next draw either way.
      boundsReady = computeDistances(centres, centrePresent, current, next, targetsAreCurrent ? current : next,
                                     boundsReady, [&] { permuteInts(random_, order.data(), itemCount_); });
      lastTargets = next;

      bool moved = false;
      bool same = false;
      if (movesAreIndependent(moved, same)) {
        if (statistics_ != nullptr) ++statistics_->movesTogether;
        std::swap(current, next);
        sumsReady = passFused_;
        targetsAreCurrent = true;
      } else {
        if (statistics_ != nullptr) ++statistics_->movesOrdered;
        sumsReady = false;
        targetsAreCurrent = false;
        for (int p = 0; p < itemCount_; ++p) {
          const int i = order[p];
          const int own = current[i];
          if (memberCount[own] <= 1) continue;
          const int target = next[i];
          if (target != own) {
            --memberCount[own];
            current[i] = target;
            ++memberCount[target];
            store_.changed[static_cast<std::size_t>(own)] = 1;
            store_.changed[static_cast<std::size_t>(target)] = 1;
            moved = true;
          }
        }
        sortPieces(current);
        same = std::equal(snapshot.begin(), snapshot.end(), current);
      }

      if (!moved) break;
      if (same) break;
    }
    // Every item ended its last iteration in its own cluster or at its
    // target; the distances to both were kept where they were computed,
    // and the rest (items whose bounds kept them in place) are computed
    // now, to the centres of that iteration.
    store_.finalDistance.resize(items);
    for (std::size_t i = 0; i < items; ++i) {
      store_.finalDistance[i] = current[i] == lastTargets[i] ? store_.targetDistance[i] : store_.ownDistance[i];
    }
    if (lastPassOnBlocks_) {
      kernel_.blockOwn(layout_.columns(), blocks_, blockSize_, items, current, store_.known.data(), weightSum_,
                       store_.finalDistance.data());
    }
    // The figures count, besides every iteration's distances, the distance
    // of each item to its final centre that the pass's error needs: here
    // taken from the last iteration where it was computed there.
    if (statistics_ != nullptr) {
      long long computedNow = 0;
      if (lastPassOnBlocks_) {
        const std::size_t lanes = static_cast<std::size_t>(kernel_.lanes);
        for (std::size_t i = 0; i < items; ++i) computedNow += (store_.known[i / lanes] >> (i % lanes) & 1u) == 0 ? 1 : 0;
      }
      statistics_->distancesComputed += computedNow;
      statistics_->distancesSkipped += static_cast<long long>(items) - computedNow;
    }
    if (current != assignment.data()) std::copy_n(current, itemCount_, assignment.data());
  }

  // The distance of `item` to the centre of its cluster at the end of the
  // last pass (the centres that pass left in its outputs).
  double finalDistance(int item) const { return store_.finalDistance[static_cast<std::size_t>(item)]; }

  // For every item, the centre of the last pass that the nearest-centre
  // assignment gives it (the first centre at the smallest distance), where
  // the bounds prove it: its own cluster's, when every lower centre's
  // distance is strictly above its own and every higher one's no smaller;
  // else -1. `assignment` is the pass's final assignment. The own distance
  // is the final one (computed to these centres); a lower bound is the
  // kept one less the drift since (for the cluster an item left in the
  // last iteration, the one from its distance there): the tests of the
  // blocks (kernel_lanes.h), the strict one a double further up.
  void provenNearest(const int* assignment, std::span<int> nearest) const {
    const std::size_t items = sizeOf(itemCount_);
    std::fill(nearest.begin(), nearest.begin() + static_cast<std::ptrdiff_t>(items), -1);
    if (!lastPassOnBlocks_ || !boundsKept_) return;
    const std::size_t k = sizeOf(nclusters_);
    const std::size_t lanes = static_cast<std::size_t>(kernel_.lanes);
    for (std::size_t i = 0; i < items; ++i) {
      if (store_.itemFlags[i] != nullptr) continue;
      const int own = assignment[i];
      const double threshold = detail::upperDistanceOf(store_.finalDistance[i], boundConstants_);
      if (!(threshold < std::numeric_limits<double>::infinity())) continue;
      const double strictly = detail::nextUpOf(threshold);
      const std::size_t b = i / lanes, l = i % lanes;
      const int left = store_.ownAt[i] != own ? store_.ownAt[i] : -1;
      bool proven = true;
      for (std::size_t c = 0; c < k && proven; ++c) {
        const int centre = static_cast<int>(c);
        if (centre == own) continue;
        if (centre == left) {
          // Compared as a bound itself: no rounding in between.
          const double bound = detail::lowerDistanceOf(store_.ownDistance[i], boundConstants_);
          proven = centre < own ? bound > threshold : bound >= threshold;
          continue;
        }
        const double difference = store_.lower[(b * k + c) * lanes + l] - store_.driftUp[c];
        proven = difference > (centre < own ? strictly : threshold);
      }
      if (proven) nearest[i] = own;
    }
  }

 private:
  // Working storage, kept from call to call on each thread: a round of the
  // search makes one call, and fresh storage would cost its page faults
  // every time.
  struct Storage {
    std::vector<const int*> itemFlags;  // [item]: its presence flags, or null when it has every dimension
    std::vector<double> rows;           // the values as the distances and the means read them, see layOut
    std::vector<double> ownDistance;    // [item]: to the centre of its cluster, this iteration
    std::vector<double> targetDistance; // [item]: to the centre of its target
    std::vector<double> finalDistance;  // [item]: to the centre of its cluster at the end of the pass
    std::vector<int> spare;             // [item]: the targets, or the assignment
    std::vector<int> pieceMembers;      // the items of each piece by cluster (see PieceMembers), and padding
    std::vector<int> bounds;            // [piece * (k + 1) + c]: where the piece's items of c begin
    std::vector<int> memberCount;       // [cluster]
    std::vector<char> changed;          // [cluster]: its members changed since its centre was computed
    std::vector<int> stayers;           // [cluster]: members whose target is the cluster
    std::vector<int> changedList;       // the clusters whose centre is computed anew
    std::vector<int> order;             // the visiting order
    std::vector<int> snapshot;          // the assignment of the last cycle check
    std::vector<int> stayTally;         // [piece * k + c]: items of the piece in c whose target is c
    std::vector<char> differs;          // [piece]: a target of the piece differs from the snapshot
    std::vector<int> missingCount;      // [cluster * dims + d]: members lacking dimension d
    std::vector<std::pair<int, int>> missing;  // (item, dimension) of every missing value
    std::vector<double> targetSums;     // [target * rowStride_ + d], see computeDistances
    std::vector<double> blocks;         // the items in blocks (kernel.h), see layOutBlocks
    std::vector<unsigned char> blockLive;  // [block]: its lanes that hold an item with every dimension
    std::vector<unsigned char> known;   // [block]: which of its items' ownDistance and targetDistance hold this iteration's
    std::vector<long long> pieceComputed;  // [piece]: the distances it computed
    std::vector<double> lower;          // [(block * k + c) * lanes + lane]: see the bounds at the top
    std::vector<double> upper;          // [item]
    std::vector<double> upperBase;      // [item]
    std::vector<int> ownAt;             // [item]
    std::vector<double> driftUp;        // [cluster, padded to the centre stride]
    std::vector<double> driftDown;
    std::vector<double> driftDownBefore;
    std::vector<double> oldCentres;     // [cluster * dims + d]: the centres the bounds are for
  };
  static Storage& storage() {
    thread_local Storage store;
    return store;
  }

  // Which items have every dimension, and the values as the distances and
  // the means read them: item i's at rows_[i * rowStride_]. When the items
  // are the rows of the values in order (no row list), every item has every
  // dimension and a row is a whole number of cache lines long, those are
  // the rows of the values themselves. Otherwise they are a copy, taken
  // straight from the item's row of the values (rowList_[i] with a row
  // list), each row starting on a cache line and padded to a whole number
  // of lines. A missing value and the padding are +0.0: adding +0.0 leaves
  // every sum as it is (a sum that starts at +0.0 is never -0.0), so sums over these rows
  // are the sums of the present values, and the distances never read a
  // missing value (they skip it by its flag). The missing values are listed
  // apart, to take them off the counts. Spread over the threads; no draws.
  template <class Side>
  void layOut(Side&& side) {
    const std::size_t items = sizeOf(itemCount_);
    const std::size_t dims = sizeOf(dimensionCount_);
    constexpr std::size_t kWidth = detail::kSumBlock;
    constexpr std::size_t kLine = detail::kSumLine;
    static_assert(kLine * sizeof(double) == 64);
    blockCount_ = (dims + kWidth - 1) / kWidth;
    store_.itemFlags.resize(items);
    // Items with every dimension, and rows of whole lines, one after
    // another: the values are read where they are, no copy needed.
    // With a row list, the same holds for the blocks' kernel and the means,
    // which then read the listed rows where they are (see sourceRows_).
    bool allComplete = dims % kLine == 0 && dims > 0 && items > 0;
    sourceRows_ = false;
    if (allComplete) {
      parallelFor(items, 256, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
          const int source = rowList_ != nullptr ? rowList_[i] : static_cast<int>(i);
          const int* flags = present_[source];
          const bool complete =
              rowComplete_ != nullptr ? rowComplete_[source] != 0 : detail::everyPresent(flags, dims);
          store_.itemFlags[i] = complete ? nullptr : flags;
        }
      });
      allComplete = std::all_of(store_.itemFlags.begin(), store_.itemFlags.end(),
                                [](const int* flags) { return flags == nullptr; });
    }
    store_.missing.clear();
    if (allComplete) {
      side();
      rowStride_ = dims;
      rows_ = values_.data();
      sourceRows_ = rowList_ != nullptr;
      return;
    }
    copyRows(side);
  }

  // The rows in item order, copied (see layOut).
  template <class Side>
  void copyRows(Side&& side) {
    const std::size_t items = sizeOf(itemCount_);
    const std::size_t dims = sizeOf(dimensionCount_);
    constexpr std::size_t kLine = detail::kSumLine;
    sourceRows_ = false;
    rowStride_ = std::max<std::size_t>((dims + kLine - 1) / kLine * kLine, kLine);
    store_.rows.resize(items * rowStride_ + kLine);
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(store_.rows.data()) % 64 / sizeof(double);
    double* rows = store_.rows.data() + (kLine - misalignment) % kLine;
    rows_ = rows;
    parallelFor(items, 256, [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) {
        // The rows of a row list come from anywhere in the tables: the
        // lines of a row a few items on are asked for while this one is
        // copied, so the copy does not wait on each row in turn.
        if (rowList_ != nullptr && i + kRowsAhead < last) {
          const double* ahead = values_[rowList_[i + kRowsAhead]];
          for (std::size_t d = 0; d < dims; d += kLine) __builtin_prefetch(ahead + d);
        }
        const int source = rowList_ != nullptr ? rowList_[i] : static_cast<int>(i);
        const int* flags = present_[source];
        const bool complete =
            rowComplete_ != nullptr ? rowComplete_[source] != 0 : detail::everyPresent(flags, dims);
        store_.itemFlags[i] = complete ? nullptr : flags;
        const double* row = values_[source];
        double* out = rows + i * rowStride_;
        if (complete) {
          std::copy_n(row, dims, out);
        } else {
          for (std::size_t d = 0; d < dims; ++d) out[d] = flags[d] != 0 ? row[d] : 0.0;
        }
        std::fill(out + dims, out + rowStride_, 0.0);
      }
    }, side);
    for (std::size_t i = 0; i < items; ++i) {
      const int* flags = store_.itemFlags[i];
      if (flags == nullptr) continue;
      for (std::size_t d = 0; d < dims; ++d) {
        if (flags[d] == 0) store_.missing.push_back({static_cast<int>(i), static_cast<int>(d)});
      }
    }
  }

  // The items in blocks of the kernel's lane width (kernel.h), from the
  // rows as the distances read them (a missing value is +0.0 there too),
  // and the storage of the bounds. Spread over the threads; no draws.
  void layOutBlocks() {
    const std::size_t items = sizeOf(itemCount_);
    const std::size_t dims = sizeOf(dimensionCount_);
    const std::size_t lanes = static_cast<std::size_t>(kernel_.lanes);
    const std::size_t blockCount = (items + lanes - 1) / lanes;
    blockSize_ = dims * lanes;
    // One line of room: the blocks start on a cache line.
    store_.blocks.resize(blockCount * blockSize_ + detail::kSumLine);
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(store_.blocks.data()) % 64 / sizeof(double);
    double* const blocks = store_.blocks.data() + (detail::kSumLine - misalignment) % detail::kSumLine;
    blocks_ = blocks;
    store_.blockLive.assign(blockCount, 0);
    std::atomic<bool> finite{true};
    const std::vector<double> zeros(dims, 0.0);
    parallelFor(blockCount, 16, [&](std::size_t first, std::size_t last) {
      bool allFinite = true;
      for (std::size_t b = first; b < last; ++b) {
        for (std::size_t l = 0; l < lanes; ++l) {
          const std::size_t i = b * lanes + l;
          if (i < items && store_.itemFlags[i] == nullptr) store_.blockLive[b] |= static_cast<unsigned char>(1u << l);
        }
        double* block = blocks + b * blockSize_;
        // Sample by sample, the lanes side by side: each store fills the
        // next entries of one line. Lanes past the last item read a row of
        // zeros.
        const double* row[8];
        for (std::size_t l = 0; l < lanes; ++l) {
          const std::size_t i = b * lanes + l;
          row[l] = i < items ? rowOf(i) : zeros.data();
        }
        // The rows of a row list come from anywhere in the table: those of
        // the block two on are asked for while this one is laid out.
        if (sourceRows_) {
          for (std::size_t l = 0; l < lanes; ++l) {
            const std::size_t ahead = (b + 2) * lanes + l;
            if (b + 2 >= last || ahead >= items) break;
            const double* next = rowOf(ahead);
            for (std::size_t d = 0; d < dims; d += detail::kSumLine) __builtin_prefetch(next + d);
          }
        }
        for (std::size_t d = 0; d < dims; ++d) {
          for (std::size_t l = 0; l < lanes; ++l) block[d * lanes + l] = row[l][d];
        }
        allFinite &= kernel_.allFinite(block, blockSize_);
      }
      if (!allFinite) finite.store(false, std::memory_order_relaxed);
    });
    // The blocks' kernels run only where no NaN can arise in a sum (values
    // and weights finite, weights not negative): the sign and payload of a
    // NaN depend on which operand an addition takes them from, which the
    // compiler is free to choose, so only then are their bits sure to be
    // the other kernels' bits.
    const bool weightsFit =
        std::all_of(weights_, weights_ + dims, [](double w) { return std::isfinite(w) && w >= 0.0; });
    blocksUsable_ = finite.load() && weightsFit;
    // The bounds are kept only where they can be established: unit
    // weights (the measure is then the squared Euclidean distance of the
    // bounds' derivation), some dimension, and more than one cluster.
    const bool unit = std::all_of(weights_, weights_ + dims, [](double w) { return w == 1.0; });
    boundsKept_ = unit && dims > 0 && nclusters_ > 1;
    weightSum_ = 0.0;
    if (unit) {
      weightSum_ = static_cast<double>(dims);
    } else {
      for (std::size_t d = 0; d < dims; ++d) weightSum_ += weights_[d];
    }
    boundConstants_ = detail::boundConstantsFor(dimensionCount_);
    const std::size_t k = sizeOf(nclusters_);
    if (boundsKept_) {
      store_.lower.resize(blockCount * k * lanes);
      store_.upper.resize(blockCount * lanes);
      store_.upperBase.resize(blockCount * lanes);
      store_.ownAt.resize(blockCount * lanes);
      // Padded to the centre layout's stride: the kernels look the drift up
      // as they look up a centre's values.
      const std::size_t stride = sizeOf(detail::CentreLayout::strideFor(nclusters_, kernel_.lanes));
      store_.driftUp.assign(stride, 0.0);
      store_.driftDown.assign(stride, 0.0);
      store_.driftDownBefore.assign(stride, 0.0);
      store_.oldCentres.resize(k * dims);
    }
  }

  // How many items ahead the layout asks for a listed row's lines.
  static constexpr std::size_t kRowsAhead = 4;

  const double* rowOf(std::size_t item) const {
    return sourceRows_ ? values_[rowList_[item]] : rows_ + item * rowStride_;
  }

  // The rows in item order where a kernel needs them so (the centre-layout
  // kernel): copied now if they were read from the table through the list.
  void ensureItemRows() {
    if (!sourceRows_) return;
    copyRows([] {});
  }

  // The centres of the iteration. The means are summed in tasks of one
  // cluster and a few blocks of dimensions, spread over the threads; each
  // sum still runs over the cluster's items in increasing order, so the
  // bits are those of clusterMeans. With `fromTargetSums` the sums are
  // already made (see computeDistances) and only divided here.
  void computeCentres(const int* assignment, ValueTable& centres, FlagTable& centrePresent, bool fromTargetSums) {
    const std::size_t k = sizeOf(nclusters_);
    const std::size_t dims = sizeOf(dimensionCount_);
    // How many members lack each dimension.
    store_.missingCount.assign(k * dims, 0);
    for (const auto& [item, d] : store_.missing) {
      ++store_.missingCount[static_cast<std::size_t>(assignment[item]) * dims + static_cast<std::size_t>(d)];
    }
    // A cluster with the members its centre was computed from keeps that
    // centre: the same sums in the same order, the same counts.
    store_.changedList.clear();
    for (std::size_t c = 0; c < k; ++c) {
      if (store_.changed[c] != 0) store_.changedList.push_back(static_cast<int>(c));
      store_.changed[c] = 0;
    }
    if (fromTargetSums) {
      for (const int changedCluster : store_.changedList) {
        const std::size_t c = static_cast<std::size_t>(changedCluster);
        const double* sums = store_.targetSums.data() + c * rowStride_;
        for (std::size_t d = 0; d < dims; ++d) {
          const int count = store_.memberCount[c] - store_.missingCount[c * dims + d];
          centres[static_cast<int>(c)][d] = count > 0 ? sums[d] / count : 0.0;
          centrePresent[static_cast<int>(c)][d] = count > 0 ? 1 : 0;
        }
      }
      return;
    }

    const std::size_t groups = (blockCount_ + kBlocksPerTask - 1) / kBlocksPerTask;
    const std::size_t changedCount = store_.changedList.size();
    const std::size_t tasks = changedCount * groups;
    if (tasks == 0) return;
    // Small subsamples are not worth waking the other threads for.
    const std::size_t grain = sizeOf(itemCount_) * dims < 32768 ? tasks : 1;
    parallelFor(tasks, grain, [&](std::size_t first, std::size_t last) {
      for (std::size_t task = first; task < last; ++task) {
        meansOfTask(store_.changedList[task % changedCount], task / changedCount, centres, centrePresent);
      }
    });
  }

  // The means of one cluster over one group of blocks of dimensions. Its
  // items come first into one list, piece after piece: a fixed 16 entries
  // are copied for each piece (the lists have room for it) and the list
  // advances by the piece's true count, so short pieces cost no branches.
  void meansOfTask(int c, std::size_t group, ValueTable& centres, FlagTable& centrePresent) const {
    const std::size_t k = sizeOf(nclusters_);
    const std::size_t dims = sizeOf(dimensionCount_);
    const std::size_t cluster = static_cast<std::size_t>(c);
    const std::size_t pieces = piecesOf(sizeOf(itemCount_));
    const std::size_t grain = pieceSize();
    thread_local std::vector<int> list;
    list.resize(sizeOf(store_.memberCount[cluster]) + kCopy);
    int members = 0;
    for (std::size_t piece = 0; piece < pieces; ++piece) {
      const int* bounds = store_.bounds.data() + piece * (k + 1);
      const int* from = store_.pieceMembers.data() + piece * grain + static_cast<std::size_t>(bounds[cluster]);
      const int count = bounds[cluster + 1] - bounds[cluster];
      int* to = list.data() + members;
      std::memcpy(to, from, kCopy * sizeof(int));
      if (sizeOf(count) > kCopy) std::memcpy(to + kCopy, from + kCopy, (sizeOf(count) - kCopy) * sizeof(int));
      members += count;
    }
    const std::size_t firstBlock = group * kBlocksPerTask;
    const std::size_t lastBlock = std::min(blockCount_, firstBlock + kBlocksPerTask);
    for (std::size_t block = firstBlock; block < lastBlock; ++block) {
      const std::size_t begin = block * detail::kSumBlock;
      const std::size_t width = std::min<std::size_t>(detail::kSumBlock, dims - begin);
      double sums[detail::kSumBlock];
      // Read through the list, the items' rows are the table's.
      if (sourceRows_ && block == firstBlock) {
        for (int at = 0; at < members; ++at) list[static_cast<std::size_t>(at)] = rowList_[list[static_cast<std::size_t>(at)]];
      }
      kernel_.sums(rows_ + begin, rowStride_, list.data(), members,
                   static_cast<int>(std::min<std::size_t>(detail::kSumBlock, rowStride_ - begin)), sums);
      for (std::size_t d = 0; d < width; ++d) {
        const int count = members - store_.missingCount[cluster * dims + begin + d];
        centres[c][begin + d] = count > 0 ? sums[d] / count : 0.0;
        centrePresent[c][begin + d] = count > 0 ? 1 : 0;
      }
    }
  }

  // Blocks of dimensions per task of the means, and the entries copied per
  // piece into a cluster's list.
  static constexpr std::size_t kBlocksPerTask = 2;
  static constexpr std::size_t kCopy = 16;

  // The items of piece `piece` grouped by their label, each group in
  // increasing order: the member lists the means read.
  void sortPiece(std::size_t piece, const int* labels) {
    const std::size_t k = sizeOf(nclusters_);
    const std::size_t grain = pieceSize();
    const std::size_t begin = piece * grain;
    const std::size_t end = std::min(sizeOf(itemCount_), begin + grain);
    // Counted on this thread's own array: the bounds of neighbouring pieces
    // share cache lines, and other threads are writing theirs.
    thread_local std::vector<int> cursor;
    cursor.assign(k + 1, 0);
    for (std::size_t i = begin; i < end; ++i) ++cursor[static_cast<std::size_t>(labels[i]) + 1];
    for (std::size_t c = 0; c < k; ++c) cursor[c + 1] += cursor[c];
    std::copy_n(cursor.begin(), k + 1, store_.bounds.data() + piece * (k + 1));
    int* members = store_.pieceMembers.data() + begin;
    for (std::size_t i = begin; i < end; ++i) {
      members[cursor[static_cast<std::size_t>(labels[i])]++] = static_cast<int>(i);
    }
  }

  void sizePieces() {
    store_.pieceMembers.resize(sizeOf(itemCount_) + kCopy);
    store_.bounds.resize(piecesOf(sizeOf(itemCount_)) * (sizeOf(nclusters_) + 1));
  }

  void sortPieces(const int* labels) {
    listsSorted_ = true;
    sizePieces();
    const std::size_t pieces = piecesOf(sizeOf(itemCount_));
    parallelFor(pieces, 16, [&](std::size_t first, std::size_t last) {
      for (std::size_t piece = first; piece < last; ++piece) sortPiece(piece, labels);
    });
  }

  // Whether every cluster that loses members keeps one that stays, from the
  // tallies of the distance pieces; if so, also the member counts of the
  // targets, whether any item moves, and whether the targets are the
  // snapshot.
  bool movesAreIndependent(bool& moved, bool& same) {
    const std::size_t k = sizeOf(nclusters_);
    const std::size_t pieces = piecesOf(sizeOf(itemCount_));
    int stayersInAll = 0;
    store_.stayers.resize(k);
    for (std::size_t c = 0; c < k; ++c) {
      int stayers = 0;
      for (std::size_t piece = 0; piece < pieces; ++piece) stayers += store_.stayTally[piece * k + c];
      if (stayers == 0 && store_.memberCount[c] > 0) return false;
      store_.stayers[c] = stayers;
      stayersInAll += stayers;
    }
    for (std::size_t c = 0; c < k; ++c) {
      int count = 0;
      for (std::size_t piece = 0; piece < pieces; ++piece) {
        const int* bounds = store_.bounds.data() + piece * (k + 1);
        count += bounds[c + 1] - bounds[c];
      }
      // A cluster that every member stays in and no item joins keeps its
      // members, and so its centre.
      if (store_.stayers[c] != store_.memberCount[c] || count != store_.stayers[c]) store_.changed[c] = 1;
      store_.memberCount[c] = count;
    }
    moved = stayersInAll < itemCount_;
    same = std::none_of(store_.differs.begin(), store_.differs.begin() + static_cast<std::ptrdiff_t>(pieces),
                        [](char d) { return d != 0; });
    return true;
  }

  // The items of the distance pass come in pieces of this many (the last
  // may be shorter): about 16k lane-elements of work each, and at least 64
  // items, so that the tallies per piece stay few.
  // A multiple of every lane width, so that the pieces hold whole blocks.
  std::size_t pieceSize() const {
    const std::size_t size = std::max<std::size_t>(64, 16384 / std::max<std::size_t>(1, stride_ * sizeOf(dimensionCount_)));
    return (size + 7) / 8 * 8;
  }
  std::size_t piecesOf(std::size_t items) const { return (items + pieceSize() - 1) / pieceSize(); }

  // Distances of the items to the centres, and each item's target: the
  // centre its scan would end on (its own on ties, then the lowest number),
  // written to `targets`; per piece, the tally of items that stay, whether a
  // target differs from the snapshot, and the piece's items grouped by
  // target. Returns whether the bounds hold for these centres and the
  // assignment once the targets are taken (see the bounds at the top).
  //
  // When every centre has every dimension the blocks' kernel runs: with
  // the bounds of the last iteration (`boundsReady`) it computes only the
  // distances they leave open, else every one, making the bounds anew.
  // Otherwise the centre-layout kernel computes every distance.
  //
  // When fused (one thread) the pieces run in order on this thread, and
  // each item's row is added to the sums of its target's cluster. Those
  // sums then run over each target's items in increasing order from +0.0:
  // when the targets become the assignment they are the sums the means
  // need, in the order that gives their bits, and the means need no pass
  // of their own. Nor do they need the targets' member lists: the pieces
  // keep only their bounds (how many items each target gets, which the
  // member counts are taken from), and the lists are sorted anew whenever
  // the moves are made one by one.
  template <class Side>
  bool computeDistances(const ValueTable& centres, const FlagTable& centrePresent, const int* assignment,
                        int* targets, const int* lastTargets, bool boundsReady, Side&& side) {
    layout_.assign(centres, centrePresent, nclusters_, dimensionCount_, kernel_.lanes, weights_);
    const std::size_t items = sizeOf(itemCount_);
    store_.ownDistance.resize(items);
    store_.targetDistance.resize(items);
    store_.known.resize((items + static_cast<std::size_t>(kernel_.lanes) - 1) / static_cast<std::size_t>(kernel_.lanes));
    const detail::CentreColumns& columns = layout_.columns();
    const std::size_t k = sizeOf(nclusters_);
    const std::size_t grain = pieceSize();
    const std::size_t pieces = piecesOf(items);
    // Whether this pass runs its pieces in order on this thread and sums
    // the means as it goes: asked anew in every pass, since a round that
    // started alone may be joined by threads that have run out of rounds.
    // The blocks' kernel, and whether it keeps bounds and uses them.
    const bool onBlocks = columns.allComplete && blocksUsable_ && centresFinite(centres);
    // The blocks' kernel reads the items from the blocks, not the rows: no
    // row is at hand to add, and the means take a pass of their own (only
    // over the clusters whose members change).
    const bool fused = !onBlocks && threadsAvailableHere() == 1;
    passFused_ = fused;
    if (!onBlocks) ensureItemRows();
    const bool keepBounds = onBlocks && boundsKept_;
    const bool prune = keepBounds && boundsReady && !skipPruning_;
    lastPassOnBlocks_ = onBlocks;
    if (keepBounds) {
      if (prune) {
        driftOf(centres);
      } else {
        // The bounds are made anew here: no drift since.
        std::fill(store_.driftUp.begin(), store_.driftUp.end(), 0.0);
        std::fill(store_.driftDown.begin(), store_.driftDown.end(), 0.0);
        std::fill(store_.driftDownBefore.begin(), store_.driftDownBefore.end(), 0.0);
      }
      rememberCentres(centres);
    }
    sizePieces();
    store_.stayTally.assign(pieces * k, 0);
    store_.differs.assign(pieces, 0);
    store_.pieceComputed.assign(pieces, 0);
    if (fused) store_.targetSums.assign(k * rowStride_, 0.0);
    double* const targetSums = store_.targetSums.data();
    // Held apart from the storage: the stores below through int and double
    // pointers could otherwise be taken to change the vectors' own pointers.
    double* const ownDistance = store_.ownDistance.data();
    double* const targetDistance = store_.targetDistance.data();
    unsigned char* const known = store_.known.data();
    long long* const pieceComputed = store_.pieceComputed.data();
    const int* const snapshot = store_.snapshot.data();
    const double* const itemRows = rows_;
    const std::size_t rowStride = rowStride_;
    const int* const* const itemFlags = store_.itemFlags.data();
    double* const lower = keepBounds ? store_.lower.data() : nullptr;
    double* const upper = store_.upper.data();
    double* const upperBase = store_.upperBase.data();
    int* const ownAt = store_.ownAt.data();
    const double* const driftUp = store_.driftUp.data();
    const double* const driftDown = store_.driftDown.data();
    const double* const driftDownBefore = store_.driftDownBefore.data();
    const detail::Kernel kernel = kernel_;
    auto body = [&](std::size_t begin, std::size_t end) {
      const std::size_t piece = begin / grain;
      // Tallied on this thread's own array and written out once: the
      // tallies of neighbouring pieces share cache lines.
      thread_local std::vector<int> stays;
      stays.assign(k, 0);
      // With the means summed here, the targets' member lists are never
      // read: the piece keeps only how many items each target gets.
      thread_local std::vector<int> landed;
      if (fused) landed.assign(k + 1, 0);
      bool differs = false;
      if (onBlocks) {
        thread_local std::vector<double> scratch;
        thread_local std::vector<int> intScratch;
        scratch.resize(detail::blockScratchDoubles(nclusters_, columns.stride, kernel.lanes, grain));
        intScratch.resize(detail::blockScratchInts(nclusters_, kernel.lanes, grain));
        detail::BlockPieceWork work;
        work.centres = &columns;
        work.blocks = blocks_;
        work.blockSize = blockSize_;
        work.rows = itemRows;
        work.rowStride = rowStride;
        work.itemFlags = itemFlags;
        work.blockLive = store_.blockLive.data();
        work.itemCount = items;
        work.assignment = assignment;
        work.snapshot = snapshot;
        work.lastTargets = lastTargets;
        work.targets = targets;
        work.ownDistance = ownDistance;
        work.targetDistance = targetDistance;
        work.known = known;
        work.stayCount = stays.data();
        work.lower = lower;
        work.upper = upper;
        work.upperBase = upperBase;
        work.ownAt = ownAt;
        work.driftUp = driftUp;
        work.driftDown = driftDown;
        work.driftDownBefore = driftDownBefore;
        work.bounds = boundConstants_;
        work.weightSum = weightSum_;
        work.prune = prune;
        work.computed = pieceComputed + piece;
        work.scratch = scratch.data();
        work.intScratch = intScratch.data();
        differs = kernel.blockPiece(work, begin, end);
      } else {
        thread_local std::vector<double> scratch;
        scratch.resize(2 * stride_);
        detail::PieceWork work;
        work.centres = &columns;
        work.rows = itemRows;
        work.rowStride = rowStride;
        work.itemFlags = itemFlags;
        work.assignment = assignment;
        work.snapshot = snapshot;
        work.targets = targets;
        work.ownDistance = ownDistance;
        work.targetDistance = targetDistance;
        work.stayCount = stays.data();
        work.landedCount = fused ? landed.data() : nullptr;
        work.targetSums = fused ? targetSums : nullptr;
        work.scratch = scratch.data();
        differs = kernel.piece(work, begin, end);
        const std::size_t lanes = static_cast<std::size_t>(kernel.lanes);
        std::fill(known + begin / lanes, known + (end + lanes - 1) / lanes, static_cast<unsigned char>((1u << lanes) - 1));
        pieceComputed[piece] = static_cast<long long>(end - begin) * static_cast<long long>(k);
      }
      std::copy_n(stays.begin(), k, store_.stayTally.data() + piece * k);
      store_.differs[piece] = differs ? 1 : 0;
      if (fused) {
        for (std::size_t c = 0; c < k; ++c) landed[c + 1] += landed[c];
        std::copy_n(landed.begin(), k + 1, store_.bounds.data() + piece * (k + 1));
      } else {
        // The member lists hold the current assignment's (sorted after the
        // last moves, or by the last targets that became it): a piece whose
        // every item stays keeps its lists.
        int stayed = 0;
        for (std::size_t c = 0; c < k; ++c) stayed += stays[c];
        if (!listsSorted_ || static_cast<std::size_t>(stayed) != end - begin) sortPiece(piece, targets);
      }
    };
    if (!fused) {
      parallelFor(items, grain, body, side);
    } else {
      side();
      for (std::size_t begin = 0; begin < items; begin += grain) body(begin, std::min(items, begin + grain));
    }
    // A fused pass keeps only how many items each target gets, not which.
    listsSorted_ = !fused;
    long long computed = 0;
    for (std::size_t piece = 0; piece < pieces; ++piece) computed += store_.pieceComputed[piece];
    const long long all = static_cast<long long>(items) * static_cast<long long>(k);
    if (statistics_ != nullptr) {
      statistics_->distancesComputed += computed;
      statistics_->distancesSkipped += all - computed;
    }
    // A pruned pass that had to compute most distances costs more than a
    // full one; the next pass then computes every distance (and makes the
    // bounds anew from them).
    skipPruning_ = prune && computed * 10 > all * 7;
    return keepBounds;
  }

  // An upper bound on how far each centre moved since the last iteration
  // (the bound of a distance, kernel.h, applied to the sum of the squared
  // differences, which has fewer roundings than a distance), added into the
  // sums of the drifts since the bounds were made: rounded up in driftUp,
  // down in driftDown.
  void driftOf(const ValueTable& centres) {
    const std::size_t dims = sizeOf(dimensionCount_);
    for (int c = 0; c < nclusters_; ++c) {
      const double* before = store_.oldCentres.data() + static_cast<std::size_t>(c) * dims;
      const double* now = centres[c];
      double sum = 0.0;
      for (std::size_t d = 0; d < dims; ++d) {
        const double difference = now[d] - before[d];
        sum += difference * difference;
      }
      const double drift = detail::upperDistanceOf(sum, boundConstants_);
      const std::size_t at = static_cast<std::size_t>(c);
      store_.driftDownBefore[at] = store_.driftDown[at];
      store_.driftUp[at] = detail::nextUpOf(store_.driftUp[at] + drift);
      store_.driftDown[at] = detail::nextDownOf(store_.driftDown[at] + drift);
    }
  }

  bool centresFinite(const ValueTable& centres) const {
    const std::size_t dims = sizeOf(dimensionCount_);
    for (int c = 0; c < nclusters_; ++c) {
      if (!std::all_of(centres[c], centres[c] + dims, [](double v) { return std::isfinite(v); })) return false;
    }
    return true;
  }

  void rememberCentres(const ValueTable& centres) {
    const std::size_t dims = sizeOf(dimensionCount_);
    for (int c = 0; c < nclusters_; ++c) std::copy_n(centres[c], dims, store_.oldCentres.data() + c * dims);
  }

  RandomStream random_;
  const int nclusters_;
  const int itemCount_;
  const int dimensionCount_;
  const ValueTable& values_;
  const FlagTable& present_;
  const int* const rowList_;
  // [row of the tables]: whether it has every dimension, when the caller
  // knows; null: read from the flags.
  const unsigned char* const rowComplete_;
  const double* const weights_;
  const detail::Kernel kernel_;
  KMeansStatistics* const statistics_;
  detail::CentreLayout layout_;
  // The stride of every centre layout of the passes, known before the first
  // one: the pieces of the distance pass depend on it.
  const std::size_t stride_ = sizeOf(detail::CentreLayout::strideFor(nclusters_, kernel_.lanes));
  Storage& store_;
  // Whether the last distance pass summed the means (its pieces ran in
  // order on this thread: one thread, or a round of its own on each thread
  // with no thread free to help it).
  bool passFused_ = false;
  // Whether the pieces' member lists are those of the labels their bounds
  // count (sortPieces, or a distance pass that sorts its pieces).
  bool listsSorted_ = false;
  bool laidOut_ = false;
  // The blocks (layOutBlocks), the weight sum their kernels finish with,
  // whether the passes keep bounds, and their margins.
  const double* blocks_ = nullptr;
  std::size_t blockSize_ = 0;
  double weightSum_ = 0.0;
  bool blocksUsable_ = false;
  bool boundsKept_ = false;
  detail::BoundConstants boundConstants_;
  // Whether the last distance pass ran on the blocks (it computed only
  // some distances, or made bounds), and whether the next one computes
  // every distance (the last pruned one computed most).
  bool lastPassOnBlocks_ = false;
  bool skipPruning_ = false;
  const double* rows_ = nullptr;
  // Whether item i's row is row rowList_[i] of the table itself (rows_ is
  // then the table's start and rowStride_ its row length), not a copy.
  bool sourceRows_ = false;
  std::size_t rowStride_ = 0;
  std::size_t blockCount_ = 0;
};

}  // namespace

namespace detail {
void runAcceleratedKMeans(RandomStream random, int nclusters, int itemCount, int dimensionCount,
                          const ValueTable& values, const FlagTable& present, const int* rows,
                          const double* elementWeights, int passCount, std::span<int> assignment,
                          ValueTable& centres, FlagTable& centrePresent, double& bestError, int& timesFound,
                          KMeansStatistics* statistics, const unsigned char* rowComplete, std::span<int> nearest) {
  EuclideanPasses passes(random, nclusters, itemCount, dimensionCount, values, present, rows, elementWeights, statistics,
                         rowComplete);
  const int* passAt = nullptr;
  auto runPass = [&](std::span<int> passAssignment, ValueTable& passCentres, FlagTable& passPresent) {
    passes.run(passAssignment, passCentres, passPresent);
    passAt = passAssignment.data();
  };
  auto distance = [&](int i, int, const ValueTable&, const FlagTable&) { return passes.finalDistance(i); };
  // The nearest centres the bounds prove, of each pass whose partition is
  // kept (its final assignment is where the pass left it).
  auto kept = [&] {
    if (!nearest.empty()) passes.provenNearest(passAt, nearest);
  };
  keepBestPass(nclusters, itemCount, dimensionCount, passCount, assignment, centres, centrePresent, bestError,
               timesFound, runPass, distance, kept);
}
}  // namespace detail

}  // namespace qorvex
