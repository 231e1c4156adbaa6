// The accelerated k-means engine: passes with the Euclidean measure on rows
// that give the bits of kmeansPass (plain.cpp) and draw the same numbers in
// the same order, faster.

#include <algorithm>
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

// Passes of k-means with the Euclidean measure on rows, accelerated. Each
// iteration computes the distances of every item to every centre at once
// with the vectorised kernel, in parallel over the items, and each item's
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
  EuclideanPasses(int nclusters, int itemCount, int dimensionCount, const ValueTable& values,
                  const FlagTable& present, const int* rows, const double* elementWeights, CentreMethod method,
                  KMeansStatistics* statistics, const unsigned char* rowComplete)
      : nclusters_(nclusters), itemCount_(itemCount), dimensionCount_(dimensionCount), values_(values),
        present_(present), rowList_(rows), rowComplete_(rowComplete), weights_(elementWeights), method_(method),
        kernel_(detail::engineKernel()), statistics_(statistics), store_(storage()) {}

  // One pass, with the outputs of kmeansPass.
  void run(std::span<int> assignment, ValueTable& centres, FlagTable& centrePresent) {
    const std::size_t k = sizeOf(nclusters_);
    const std::size_t items = sizeOf(itemCount_);
    std::vector<int>& memberCount = store_.memberCount;
    std::vector<int>& order = store_.order;
    std::vector<int>& snapshot = store_.snapshot;
    memberCount.assign(k, 0);
    order.resize(items);
    snapshot.resize(items);
    int iteration = 0;
    int period = 10;
    std::iota(order.begin(), order.end(), 0);

    // The layout draws nothing: the first pass's random start is drawn on
    // this thread while the others lay the values out.
    auto start = [&] { randomStart(nclusters_, itemCount_, assignment); };
    if (laidOut_) {
      start();
    } else {
      layOut(start);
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

    for (;;) {
      if (iteration % period == 0) {
        std::copy_n(current, itemCount_, snapshot.begin());
        period *= 2;
      }
      ++iteration;

      computeCentres(current, centres, centrePresent, sumsReady);
      // The iteration's shuffle is drawn on this thread while the others
      // compute distances and targets: it is the next draw either way.
      computeDistances(centres, centrePresent, current, next, [&] { permuteInts(order.data(), itemCount_); });
      lastTargets = next;

      bool moved = false;
      bool same = false;
      if (movesAreIndependent(moved, same)) {
        if (statistics_ != nullptr) ++statistics_->movesTogether;
        std::swap(current, next);
        sumsReady = passFused_;
      } else {
        if (statistics_ != nullptr) ++statistics_->movesOrdered;
        sumsReady = false;
        for (int p = 0; p < itemCount_; ++p) {
          const int i = order[p];
          const int own = current[i];
          if (memberCount[own] <= 1) continue;
          const int target = next[i];
          if (target != own) {
            --memberCount[own];
            current[i] = target;
            ++memberCount[target];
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
    // target, and the distances to both were kept.
    store_.finalDistance.resize(items);
    for (std::size_t i = 0; i < items; ++i) {
      store_.finalDistance[i] = current[i] == lastTargets[i] ? store_.targetDistance[i] : store_.ownDistance[i];
    }
    if (current != assignment.data()) std::copy_n(current, itemCount_, assignment.data());
  }

  // The distance of `item` to the centre of its cluster at the end of the
  // last pass (the centres that pass left in its outputs).
  double finalDistance(int item) const { return store_.finalDistance[static_cast<std::size_t>(item)]; }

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
    std::vector<int> order;             // the visiting order
    std::vector<int> snapshot;          // the assignment of the last cycle check
    std::vector<int> stayTally;         // [piece * k + c]: items of the piece in c whose target is c
    std::vector<char> differs;          // [piece]: a target of the piece differs from the snapshot
    std::vector<int> missingCount;      // [cluster * dims + d]: members lacking dimension d
    std::vector<std::pair<int, int>> missing;  // (item, dimension) of every missing value
    std::vector<double> targetSums;     // [target * rowStride_ + d], see computeDistances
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
    bool allComplete = rowList_ == nullptr && dims % kLine == 0 && dims > 0 && items > 0;
    if (allComplete) {
      parallelFor(items, 256, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
          const int* flags = present_[static_cast<int>(i)];
          const bool complete = detail::everyPresent(flags, dims);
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
      return;
    }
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

  // How many items ahead the layout asks for a listed row's lines.
  static constexpr std::size_t kRowsAhead = 4;

  const double* rowOf(std::size_t item) const { return rows_ + item * rowStride_; }

  // The centres of the iteration. The means are summed in tasks of one
  // cluster and a few blocks of dimensions, spread over the threads; each
  // sum still runs over the cluster's items in increasing order, so the
  // bits are those of clusterMeans. With `fromTargetSums` the sums are
  // already made (see computeDistances) and only divided here.
  void computeCentres(const int* assignment, ValueTable& centres, FlagTable& centrePresent, bool fromTargetSums) {
    if (method_ != clusterMeans) {
      // Only without a row list (see runAcceleratedKMeans): the other
      // methods read the items from the tables.
      method_(nclusters_, itemCount_, dimensionCount_, values_, present_,
              std::span<const int>(assignment, sizeOf(itemCount_)), centres, centrePresent, 0);
      return;
    }
    const std::size_t k = sizeOf(nclusters_);
    const std::size_t dims = sizeOf(dimensionCount_);
    // How many members lack each dimension.
    store_.missingCount.assign(k * dims, 0);
    for (const auto& [item, d] : store_.missing) {
      ++store_.missingCount[static_cast<std::size_t>(assignment[item]) * dims + static_cast<std::size_t>(d)];
    }
    if (fromTargetSums) {
      for (std::size_t c = 0; c < k; ++c) {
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
    const std::size_t tasks = k * groups;
    // Small subsamples are not worth waking the other threads for.
    const std::size_t grain = sizeOf(itemCount_) * dims < 32768 ? tasks : 1;
    parallelFor(tasks, grain, [&](std::size_t first, std::size_t last) {
      for (std::size_t task = first; task < last; ++task) {
        meansOfTask(static_cast<int>(task % k), task / k, centres, centrePresent);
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
    for (std::size_t c = 0; c < k; ++c) {
      int stayers = 0;
      for (std::size_t piece = 0; piece < pieces; ++piece) stayers += store_.stayTally[piece * k + c];
      if (stayers == 0 && store_.memberCount[c] > 0) return false;
      stayersInAll += stayers;
    }
    for (std::size_t c = 0; c < k; ++c) {
      int count = 0;
      for (std::size_t piece = 0; piece < pieces; ++piece) {
        const int* bounds = store_.bounds.data() + piece * (k + 1);
        count += bounds[c + 1] - bounds[c];
      }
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
  std::size_t pieceSize() const {
    return std::max<std::size_t>(64, 16384 / std::max<std::size_t>(1, stride_ * sizeOf(dimensionCount_)));
  }
  std::size_t piecesOf(std::size_t items) const { return (items + pieceSize() - 1) / pieceSize(); }

  // Distances of every item to every centre, and each item's target: the
  // centre its scan would end on (its own on ties, then the lowest number),
  // written to `targets`; per piece, the tally of items that stay, whether a
  // target differs from the snapshot, and the piece's items grouped by
  // target.
  //
  // When fused (one thread) the pieces run in order on this thread, and
  // each item's row, just read by the kernel, is added to the sums of its
  // target's cluster. Those sums then run over each target's items in
  // increasing order from +0.0: when the targets become the assignment
  // they are the sums the means need, in the order that gives their bits,
  // and the means need no pass of their own. Nor do they need the
  // targets' member lists: the pieces keep only their bounds (how many
  // items each target gets, which the member counts are taken from), and
  // the lists are sorted anew whenever the moves are made one by one.
  template <class Side>
  void computeDistances(const ValueTable& centres, const FlagTable& centrePresent, const int* assignment,
                        int* targets, Side&& side) {
    layout_.assign(centres, centrePresent, nclusters_, dimensionCount_, kernel_.lanes, weights_);
    store_.ownDistance.resize(sizeOf(itemCount_));
    store_.targetDistance.resize(sizeOf(itemCount_));
    const detail::CentreColumns& columns = layout_.columns();
    const std::size_t k = sizeOf(nclusters_);
    const std::size_t grain = pieceSize();
    const std::size_t pieces = piecesOf(sizeOf(itemCount_));
    // Whether this pass runs its pieces in order on this thread and sums
    // the means as it goes: asked anew in every pass, since a round that
    // started alone may be joined by threads that have run out of rounds.
    const bool fused = method_ == clusterMeans && threadsAvailableHere() == 1;
    passFused_ = fused;
    sizePieces();
    store_.stayTally.assign(pieces * k, 0);
    store_.differs.assign(pieces, 0);
    if (fused) store_.targetSums.assign(k * rowStride_, 0.0);
    double* const targetSums = store_.targetSums.data();
    // Held apart from the storage: the stores below through int and double
    // pointers could otherwise be taken to change the vectors' own pointers.
    double* const ownDistance = store_.ownDistance.data();
    double* const targetDistance = store_.targetDistance.data();
    const int* const snapshot = store_.snapshot.data();
    const double* const itemRows = rows_;
    const std::size_t rowStride = rowStride_;
    const int* const* const itemFlags = store_.itemFlags.data();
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
      const bool differs = kernel.piece(work, begin, end);
      std::copy_n(stays.begin(), k, store_.stayTally.data() + piece * k);
      store_.differs[piece] = differs ? 1 : 0;
      if (fused) {
        for (std::size_t c = 0; c < k; ++c) landed[c + 1] += landed[c];
        std::copy_n(landed.begin(), k + 1, store_.bounds.data() + piece * (k + 1));
      } else {
        sortPiece(piece, targets);
      }
    };
    if (!fused) {
      parallelFor(sizeOf(itemCount_), grain, body, side);
      return;
    }
    side();
    for (std::size_t begin = 0; begin < sizeOf(itemCount_); begin += grain) {
      body(begin, std::min(sizeOf(itemCount_), begin + grain));
    }
  }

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
  const CentreMethod method_;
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
  bool laidOut_ = false;
  const double* rows_ = nullptr;
  std::size_t rowStride_ = 0;
  std::size_t blockCount_ = 0;
};

}  // namespace

namespace detail {
void runAcceleratedKMeans(int nclusters, int itemCount, int dimensionCount, const ValueTable& values,
                          const FlagTable& present, const int* rows, const double* elementWeights, int passCount,
                          CentreMethod method, std::span<int> assignment, ValueTable& centres,
                          FlagTable& centrePresent, double& bestError, int& timesFound,
                          KMeansStatistics* statistics, const unsigned char* rowComplete) {
  EuclideanPasses passes(nclusters, itemCount, dimensionCount, values, present, rows, elementWeights, method,
                         statistics, rowComplete);
  auto runPass = [&](std::span<int> passAssignment, ValueTable& passCentres, FlagTable& passPresent) {
    passes.run(passAssignment, passCentres, passPresent);
  };
  auto distance = [&](int i, int, const ValueTable&, const FlagTable&) { return passes.finalDistance(i); };
  keepBestPass(nclusters, itemCount, nclusters, dimensionCount, passCount, assignment, centres, centrePresent,
               bestError, timesFound, runPass, distance);
}
}  // namespace detail

}  // namespace qorvex
