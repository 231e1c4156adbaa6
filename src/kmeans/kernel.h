// The Euclidean kernel of the k-means engine: the distances of one item to
// every centre at once, for k-means and the nearest-centre assignment.
//
// Each SIMD lane carries one centre and accumulates that centre's two sums
// in element order, exactly as euclideanRows does for one pair: for every
// element present on both sides, d = x - y, S += (d * w) * d, W += w; then
// 0.0 when W == 0, else (S / W) * length. So every variant gives the same
// bits as euclideanRows; the speed comes from doing several centres per
// instruction, never from reordering a sum. A lane whose centre lacks an
// element keeps its sums exactly (a select, not an added zero), so an inf or
// NaN computed there cannot leak into them.
//
// For tests and benchmarks; the engine itself goes through kmeans.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/table.h"

namespace qorvex::detail {

// Centres laid out for the kernel (a read-only view): for each sample s the
// values of all centres side by side, `stride` entries of which the first
// nclusters are real and the rest padding, a presence mask of the same shape
// (all bits set where the centre has a value, 0 where not and in the
// padding), and whether every real centre has a value in that sample; and
// the sample weights the distances use.
struct CentreColumns {
  int nclusters = 0;
  int sampleCount = 0;
  int stride = 0;                           // nclusters rounded up to the lane width
  const double* values = nullptr;           // [sample * stride + centre]
  const std::uint64_t* masks = nullptr;     // [sample * stride + centre]
  const unsigned char* complete = nullptr;  // [sample]: 1 when no centre lacks it
  const double* weights = nullptr;          // [sample]
  // Every weight is exactly 1.0. Then (d * w) * d is d * d and the weight
  // sum is a count, whatever order it is taken in, so the kernel can skip
  // the multiplication and count the samples every centre has once per
  // item instead of once per lane.
  bool unitWeights = false;
  // Every real centre has a value in every sample.
  bool allComplete = false;
  // The layout for two items at once without padding lanes in between,
  // present only where it saves lanes (unit weights, every centre complete,
  // nclusters not a multiple of the lane width, at most kMostPairVectors
  // vectors): for each sample, lane l < nclusters holds centre l and lane
  // nclusters + l centre l again, padded to pairStride (0 when absent).
  // The lanes of the vector that holds lane nclusters belong to the second
  // item from that lane on; pairSplit marks them (all bits set) among that
  // vector's lanes.
  int pairStride = 0;
  const double* pairValues = nullptr;       // [sample * pairStride + lane]
  const std::uint64_t* pairSplit = nullptr;  // [lane of the shared vector]
};

// The most vectors of the pair layout: their sums stay in registers.
inline constexpr int kMostPairVectors = 8;

// Owns the storage of a CentreColumns layout; assign() reuses it.
class CentreLayout {
 public:
  // Lays out centres 0..nclusters-1 (rows of `centres`) over sampleCount
  // samples, padded to a multiple of `lanes`, with the sample weights
  // (which must outlive the layout's use).
  void assign(const ValueTable& centres, const FlagTable& centrePresent, int nclusters, int sampleCount,
              int lanes, const double* weights);
  const CentreColumns& columns() const { return columns_; }
  int stride() const { return columns_.stride; }
  // The stride of a layout of nclusters centres padded to `lanes`.
  static int strideFor(int nclusters, int lanes) { return (std::max(nclusters, 0) + lanes - 1) / lanes * lanes; }

 private:
  std::vector<double> values_;
  std::vector<std::uint64_t> masks_;
  std::vector<unsigned char> complete_;
  std::vector<double> pairValues_;
  std::vector<std::uint64_t> pairSplit_;
  CentreColumns columns_;
};

// out[c] = euclideanRows(sampleCount, x, present, centre c, its flags,
// centres.weights) for c < nclusters. `out` must hold `stride` doubles; the
// entries from nclusters on are scratch. `present` may be null for an item
// that has every element, which saves reading its flags.
using EuclideanKernel = void (*)(const CentreColumns& centres, const double* x, const int* present, double* out);

// The same for two items that both have every element, into out1 and out2
// (each `stride` doubles): the bits of two EuclideanKernel calls, in less
// time, since the two items' sums interleave. With the pair layout
// (pairStride != 0), out2 may also be out1 + nclusters in one buffer of
// 2 * stride doubles, which saves copying the results apart.
using EuclideanPairKernel = void (*)(const CentreColumns& centres, const double* x1, const double* x2, double* out1,
                                     double* out2);

// The most elements BlockSums adds at once, and the multiple of which it
// adds: the rows of the table the centre means read are padded to a
// multiple of kSumLine (one cache line).
inline constexpr int kSumBlock = 32;
inline constexpr int kSumLine = 8;

// sums[e] = the sum of block[r * rowStride + e] over r = rows[0], rows[1],
// ... rows[rowCount - 1], added in that order starting from +0.0, for
// e < width, where width is a multiple of kSumLine up to kSumBlock. The
// vectorised variants carry one element per lane, so each sum runs in the
// same order and the bits are those of the plain loop.
using BlockSums = void (*)(const double* block, std::size_t rowStride, const int* rows, int rowCount, int width,
                           double* sums);

// sums[e] += row[e] for e < length, a multiple of kSumLine: one addition
// per element, so the bits are those of the plain loop.
using RowAdd = void (*)(double* sums, const double* row, std::size_t length);

// One piece of the k-means distance pass: items begin..end-1 (begin even
// or odd alike) with their rows and flags as the engine lays them out.
struct PieceWork {
  const CentreColumns* centres = nullptr;
  const double* rows = nullptr;              // item i's values at rows + i * rowStride
  std::size_t rowStride = 0;                 // a multiple of kSumLine
  const int* const* itemFlags = nullptr;     // [item]: its presence flags, null when it has every element
  const int* assignment = nullptr;           // [item]: its cluster
  const int* snapshot = nullptr;             // [item]: the labels it is compared with
  int* targets = nullptr;                    // [item], written
  double* ownDistance = nullptr;             // [item], written: to its own cluster's centre
  double* targetDistance = nullptr;          // [item], written: to its target's centre
  int* stayCount = nullptr;                  // [cluster], added to: items whose target is their own cluster
  int* landedCount = nullptr;                // [cluster + 1], added to: items whose target is cluster; or null
  double* targetSums = nullptr;              // [cluster * rowStride + e], added to; or null
  double* scratch = nullptr;                 // 2 * stride doubles
};

// For each item i of the piece, in increasing order, with d its distances
// to every centre as EuclideanKernel gives them (EuclideanPairKernel gives
// the same bits): its target as targetOf (scan.h) finds it from d, d[own]
// and d[target] stored, the stay tally, and, when landedCount and
// targetSums are given, the count of its target and its row added into its
// target's sums (each element one addition, as RowAdd). Returns whether
// some target differs from the snapshot. One call per piece: the kernel,
// the target rule and the row addition run inline; the scratch is left
// holding nothing in particular.
using PieceKernel = bool (*)(const PieceWork& work, std::size_t begin, std::size_t end);

// ---- Blocks of items ------------------------------------------------------
//
// The k-means passes also lay the items out in blocks: `lanes` items side
// by side (the kernel's lane width), block b holding items b * lanes ..
// b * lanes + lanes - 1, sample j of lane l at
// blocks[b * blockSize + j * lanes + l] with blockSize = sampleCount *
// lanes. Lanes past the last item and missing values hold +0.0. Each lane
// then carries one item against one centre and sums in sample order, as a
// lane of the centre layout does: d = x - y, S += d * d (unit weights) or
// S += (d * w) * d, then 0.0 when the weight sum W is 0, else
// (S / W) * sampleCount. So a block kernel gives the bits of the other
// kernels for every pair it computes, and it computes only the pairs it
// is asked for: that is what lets the passes skip the distances their
// bounds settle (see accelerated.cpp).

// The margins of the bounds the passes keep, for sampleCount samples (the
// derivation is in accelerated.cpp). A computed distance d of an item with
// every sample to a centre with every sample, unit weights, and the exact
// Euclidean distance D of the two (the square root of the exact sum of
// squared differences) satisfy, whenever d is finite,
//   (1 - g) D^2 - tau <= d <= (1 + g) D^2 + tau,  g = (m + 5) u / (1 - (m + 5) u),
// with u = 2^-53; `up` >= 1 / (1 - g) and `down` <= 1 / (1 + g).
struct BoundConstants {
  double tau = 0.0;    // 2 m 2^-1074: the rounding of results below the normal range
  double up = 1.0;     // 1 + (m + 8) 2^-51
  double down = 1.0;   // 1 - (m + 8) 2^-51
  double sigma = 0.0;  // at least sqrt(4 tau): see thresholdOf
};
BoundConstants boundConstantsFor(int sampleCount);

// An upper bound on D from a computed distance d (+inf when d is not
// finite), and a lower bound (0 when d is not finite): each operation's
// result moved one double outwards, so the bounds hold whatever the
// rounding. The same for the drift of a centre from its sum of squared
// differences, which has fewer roundings than a distance.
double upperDistanceOf(double d, const BoundConstants& k);
double lowerDistanceOf(double d, const BoundConstants& k);
// T(U) = U * up + sigma, rounded up: a centre whose lower bound L is at
// least T(U), where U bounds the distance to the item's own centre from
// above, has a computed distance no smaller than the own centre's; with L
// strictly above T(U), strictly larger.
double thresholdOf(double upper, const BoundConstants& k);
// The next double above a (+inf for +inf or NaN; the smallest positive one
// for a <= 0), and below (0.0 for a <= 0 or NaN): a result rounded to
// nearest, moved one double outwards, bounds the exact one.
double nextUpOf(double a);
double nextDownOf(double a);

// The work of one piece of a distance pass on the blocks: items begin ..
// end - 1, begin a multiple of the lane width. As PieceWork (without the
// sums: the means take a pass of their own), plus the blocks and the
// bounds (accelerated.cpp derives them):
//  - lower[(b * nclusters + c) * lanes + l]: for lane l of block b and
//    centre c, a lower bound on the exact distance of the item to the
//    centre when it was written, plus driftDown[c] of that iteration,
//    rounded down; +inf at the cluster ownAt[i] the item had then. Less
//    driftUp[c] it bounds the distance to centre c now.
//  - upper[i] - upperBase[i] + driftUp[own] bounds item i's exact distance
//    to the centre of its cluster from above (the base is driftDown of the
//    iteration the bound is from).
//  - driftUp[c] >= the sum of the drifts (distances moved) of centre c
//    since the bounds were made >= driftDown[c]; driftDownBefore[c] is
//    driftDown of the last iteration.
//  - full (prune false): every distance of every item is computed, and,
//    when `lower` is given, the lower bounds are made from them.
//  - pruned: a block whose every item's bounds show that no centre's
//    computed distance can be below its own centre's keeps each item's own
//    cluster as its target, and no distance of it is computed; for the
//    other blocks the distance of each item to its own centre is computed,
//    and then those to the centres that some item's tightened bounds leave
//    open.
// Bit l of known[b] tells whether ownDistance[i] and targetDistance[i]
// hold the distances of this iteration of item i = b * lanes + l (always
// for a full piece). In a pruned
// piece the last iteration's targets and distances give the upper bound of
// the items that had them (the distance to the centre of the cluster each
// ended in), and move the lower bounds of the items that changed cluster.
// An item that lacks a sample (itemFlags not null) gets every distance
// computed by the centre-layout kernel and no bounds.
struct BlockPieceWork {
  const CentreColumns* centres = nullptr;
  const double* blocks = nullptr;
  std::size_t blockSize = 0;
  const double* rows = nullptr;              // as in PieceWork: the flagged items' values
  std::size_t rowStride = 0;
  const int* const* itemFlags = nullptr;
  const unsigned char* blockLive = nullptr;  // [block]: bit l set where lane l holds an item with every sample
  std::size_t itemCount = 0;                 // all items of the pass
  const int* assignment = nullptr;
  const int* snapshot = nullptr;
  const int* lastTargets = nullptr;          // pruned: the targets of the last iteration
  int* targets = nullptr;
  double* ownDistance = nullptr;
  double* targetDistance = nullptr;
  unsigned char* known = nullptr;            // [block], read (pruned) and written
  int* stayCount = nullptr;
  double* lower = nullptr;                   // null: no bounds
  double* upper = nullptr;                   // [item]
  double* upperBase = nullptr;               // [item]
  int* ownAt = nullptr;                      // [item]
  const double* driftUp = nullptr;           // [stride entries]
  const double* driftDown = nullptr;
  const double* driftDownBefore = nullptr;
  BoundConstants bounds;
  double weightSum = 0.0;                    // the sum of the weights in sample order, from +0.0
  bool prune = false;
  long long* computed = nullptr;             // added to: the item-centre distances computed
  double* scratch = nullptr;                 // blockScratchDoubles(...)
  int* intScratch = nullptr;                 // blockScratchInts(...)
};
std::size_t blockScratchDoubles(int nclusters, int stride, int lanes, std::size_t pieceItems);
std::size_t blockScratchInts(int nclusters, int lanes, std::size_t pieceItems);

// One piece on the blocks (see BlockPieceWork); returns whether some
// target differs from the snapshot. The centres must all have every
// sample (CentreColumns::allComplete).
using BlockPieceKernel = bool (*)(const BlockPieceWork& work, std::size_t begin, std::size_t end);

// out[i] = the distance of item i to centre assignment[i], for every item
// i < itemCount whose bit of known (as in BlockPieceWork) is clear, by the
// block kernel (complete items only; flagged items are known).
using BlockOwnKernel = void (*)(const CentreColumns& centres, const double* blocks, std::size_t blockSize,
                                std::size_t itemCount, const int* assignment, const unsigned char* known,
                                double weightSum, double* out);

// For tests: the distances of block `block` (all lanes) to centres
// list[0..count), out[t * lanes + l]; and of each lane l to centre
// centreOfLane[l], out[l].
using BlockListKernel = void (*)(const CentreColumns& centres, const double* block, const int* list, int count,
                                 double weightSum, double* out);
using BlockLaneKernel = void (*)(const CentreColumns& centres, const double* block, const int* centreOfLane,
                                 double weightSum, double* out);
// For tests: the bounds the block kernels make from the distances d[0..count)
// (count a multiple of the lane width), as lowerDistanceOf and
// upperDistanceOf do, but by the lanes' own arithmetic.
using LaneBoundsKernel = void (*)(const double* d, std::size_t count, const BoundConstants& k, double* lower,
                                  double* upper);
// Whether every one of v[0..count) is finite.
using AllFinite = bool (*)(const double* v, std::size_t count);

enum class KernelVariant {
  portable,  // plain C++, eight lanes (the widest width), for any CPU
  avx2,      // four lanes of 256-bit AVX
  avx512,    // eight lanes of 512-bit AVX-512F
};

struct Kernel {
  KernelVariant variant;
  const char* name;
  int lanes;  // the padding the kernel's CentreLayout needs
  EuclideanKernel run;
  EuclideanPairKernel runPair;
  BlockSums sums;
  RowAdd addRow;
  PieceKernel piece;
  BlockPieceKernel blockPiece;
  BlockOwnKernel blockOwn;
  BlockListKernel blockList;
  BlockLaneKernel blockLanes;
  LaneBoundsKernel laneBounds;
  AllFinite allFinite;
};

// Whether the variant is built into this program and this CPU can run it.
bool variantSupported(KernelVariant variant);
// The supported variants, narrowest first; portable is always among them.
std::vector<KernelVariant> supportedVariants();
// The kernel of a supported variant.
Kernel kernelOf(KernelVariant variant);
// The kernel the engine uses: the widest supported variant, chosen once,
// or the one a test asked for (see testing::setEngineKernel).
const Kernel& engineKernel();

// Whether every one of the `count` presence flags is nonzero (see
// kernel.cpp).
bool everyPresent(const int* flags, std::size_t count);

// The variants, each defined in its own translation unit (the SIMD ones
// are compiled for their instruction set only and must be called only
// where the CPU supports it).
void euclideanPortable(const CentreColumns& centres, const double* x, const int* present, double* out);
void euclideanAvx2(const CentreColumns& centres, const double* x, const int* present, double* out);
void euclideanAvx512(const CentreColumns& centres, const double* x, const int* present, double* out);
void euclideanPairPortable(const CentreColumns& centres, const double* x1, const double* x2, double* out1,
                           double* out2);
void euclideanPairAvx2(const CentreColumns& centres, const double* x1, const double* x2, double* out1, double* out2);
void euclideanPairAvx512(const CentreColumns& centres, const double* x1, const double* x2, double* out1,
                         double* out2);
void addRowPortable(double* sums, const double* row, std::size_t length);
void addRowAvx2(double* sums, const double* row, std::size_t length);
void addRowAvx512(double* sums, const double* row, std::size_t length);
bool piecePortable(const PieceWork& work, std::size_t begin, std::size_t end);
bool pieceAvx2(const PieceWork& work, std::size_t begin, std::size_t end);
bool pieceAvx512(const PieceWork& work, std::size_t begin, std::size_t end);
bool blockPiecePortable(const BlockPieceWork& work, std::size_t begin, std::size_t end);
bool blockPieceAvx2(const BlockPieceWork& work, std::size_t begin, std::size_t end);
bool blockPieceAvx512(const BlockPieceWork& work, std::size_t begin, std::size_t end);
void blockOwnPortable(const CentreColumns& centres, const double* blocks, std::size_t blockSize,
                      std::size_t itemCount, const int* assignment, const unsigned char* known, double weightSum,
                      double* out);
void blockOwnAvx2(const CentreColumns& centres, const double* blocks, std::size_t blockSize, std::size_t itemCount,
                  const int* assignment, const unsigned char* known, double weightSum, double* out);
void blockOwnAvx512(const CentreColumns& centres, const double* blocks, std::size_t blockSize,
                    std::size_t itemCount, const int* assignment, const unsigned char* known, double weightSum,
                    double* out);
void blockListPortable(const CentreColumns& centres, const double* block, const int* list, int count,
                       double weightSum, double* out);
void blockListAvx2(const CentreColumns& centres, const double* block, const int* list, int count, double weightSum,
                   double* out);
void blockListAvx512(const CentreColumns& centres, const double* block, const int* list, int count,
                     double weightSum, double* out);
void blockLanesPortable(const CentreColumns& centres, const double* block, const int* centreOfLane,
                        double weightSum, double* out);
void blockLanesAvx2(const CentreColumns& centres, const double* block, const int* centreOfLane, double weightSum,
                    double* out);
void blockLanesAvx512(const CentreColumns& centres, const double* block, const int* centreOfLane,
                      double weightSum, double* out);
void laneBoundsPortable(const double* d, std::size_t count, const BoundConstants& k, double* lower, double* upper);
bool allFinitePortable(const double* v, std::size_t count);
bool allFiniteAvx2(const double* v, std::size_t count);
bool allFiniteAvx512(const double* v, std::size_t count);
void laneBoundsAvx2(const double* d, std::size_t count, const BoundConstants& k, double* lower, double* upper);
void laneBoundsAvx512(const double* d, std::size_t count, const BoundConstants& k, double* lower, double* upper);
void blockSumsPortable(const double* block, std::size_t rowStride, const int* rows, int rowCount, int width,
                       double* sums);
void blockSumsAvx2(const double* block, std::size_t rowStride, const int* rows, int rowCount, int width,
                       double* sums);
void blockSumsAvx512(const double* block, std::size_t rowStride, const int* rows, int rowCount, int width,
                       double* sums);

}  // namespace qorvex::detail

namespace qorvex::testing {

// For tests only: the k-means passes and the assignment use the given
// variant (which must be supported) until clearEngineKernel. Not to be
// called while k-means runs.
void setEngineKernel(detail::KernelVariant variant);
void clearEngineKernel();

}  // namespace qorvex::testing
