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
};

// Whether the variant is built into this program and this CPU can run it.
bool variantSupported(KernelVariant variant);
// The supported variants, narrowest first; portable is always among them.
std::vector<KernelVariant> supportedVariants();
// The kernel of a supported variant.
Kernel kernelOf(KernelVariant variant);
// The kernel the engine uses: the widest supported variant, chosen once.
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
void blockSumsPortable(const double* block, std::size_t rowStride, const int* rows, int rowCount, int width,
                       double* sums);
void blockSumsAvx2(const double* block, std::size_t rowStride, const int* rows, int rowCount, int width,
                       double* sums);
void blockSumsAvx512(const double* block, std::size_t rowStride, const int* rows, int rowCount, int width,
                       double* sums);

}  // namespace qorvex::detail
