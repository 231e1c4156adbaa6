// The centre layout of the Euclidean kernel, its portable variant and the
// choice of variant at run time.
#include "kmeans/kernel.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kmeans/kernel_lanes.h"
#include "kmeans/kmeans.h"

namespace qorvex {
namespace detail {
namespace {

// The next double above a nonnegative value (+inf stays +inf, NaN gives
// +inf), and the next below (0.0 for a value at or below 0, or NaN). Each
// bounds the exact result of the operation that rounded to `a` to nearest:
// that result lies within half a spacing of `a` on its side.
double nextUp(double a) {
  // The negated comparison is also true for NaN, so NaN leaves here and never reaches the bit
  // arithmetic.
  if (!(a < std::numeric_limits<double>::infinity())) return std::numeric_limits<double>::infinity();
  // Neighbouring nonnegative doubles have consecutive bit patterns, so adding 1 moves one step up:
  // 1.0 becomes 1 + 2^-52. The ternary replaces -0.0 by +0.0, because the pattern of -0.0 plus 1
  // would be a negative number.
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(a > 0.0 ? a : 0.0) + 1);
}
double nextDown(double a) {
  // Keeps pattern 0 away from the subtraction below, where it would wrap to all ones, which is a
  // NaN.
  if (!(a > 0.0)) return 0.0;
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(a) - 1);
}

// Eight lanes in plain C++: the width of the widest variant, so that the
// padding and the blocks it uses are exercised on every machine.
struct PortableLanes {
  static constexpr int kWidth = 8;
  struct Vector {
    double lane[kWidth];
  };
  struct Mask {
    bool lane[kWidth];
  };

  static Vector zero() { return broadcast(0.0); }
  static Vector broadcast(double v) {
    Vector r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = v;
    return r;
  }
  static Vector load(const double* p) {
    Vector r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = p[i];
    return r;
  }
  static void store(double* p, const Vector& v) {
    for (int i = 0; i < kWidth; ++i) p[i] = v.lane[i];
  }
  // Any nonzero word selects its lane, not only the all-ones word that CentreLayout::assign
  // writes.
  static Mask loadMask(const std::uint64_t* p) {
    Mask r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = p[i] != 0;
    return r;
  }
  static Vector sub(const Vector& a, const Vector& b) {
    Vector r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = a.lane[i] - b.lane[i];
    return r;
  }
  static Vector mul(const Vector& a, const Vector& b) {
    Vector r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = a.lane[i] * b.lane[i];
    return r;
  }
  static Vector add(const Vector& a, const Vector& b) {
    Vector r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = a.lane[i] + b.lane[i];
    return r;
  }
  static Vector select(const Mask& m, const Vector& a, const Vector& b) {
    Vector r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = m.lane[i] ? a.lane[i] : b.lane[i];
    return r;
  }
  static Vector div(const Vector& a, const Vector& b) {
    Vector r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = a.lane[i] / b.lane[i];
    return r;
  }
  // Gives b when the lanes are equal or either is NaN, so swapping the arguments can change the
  // result. max follows the same rule.
  static Vector min(const Vector& a, const Vector& b) {
    Vector r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = a.lane[i] < b.lane[i] ? a.lane[i] : b.lane[i];
    return r;
  }
  // Ends a weighted sum as euclideanRows does: a lane without weight gives 0.0 instead of 0/0, and
  // the division comes before the multiplication because another order could round differently.
  static Vector finish(const Vector& s, const Vector& w, const Vector& length) {
    Vector r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = w.lane[i] == 0.0 ? 0.0 : (s.lane[i] / w.lane[i]) * length.lane[i];
    return r;
  }
  static Vector max(const Vector& a, const Vector& b) {
    Vector r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = a.lane[i] > b.lane[i] ? a.lane[i] : b.lane[i];
    return r;
  }
  static Vector sqrt(const Vector& a) {
    Vector r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = std::sqrt(a.lane[i]);
    return r;
  }
  static Mask less(const Vector& a, const Vector& b) {
    Mask r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = a.lane[i] < b.lane[i];
    return r;
  }
  static Mask lessEqual(const Vector& a, const Vector& b) {
    Mask r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = a.lane[i] <= b.lane[i];
    return r;
  }
  static Mask equal(const Vector& a, const Vector& b) {
    Mask r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = a.lane[i] == b.lane[i];
    return r;
  }
  // Lane i becomes bit i, so lanes 0 and 3 alone give 9. laneMask is the inverse.
  static unsigned bits(const Mask& m) {
    unsigned r = 0;
    for (int i = 0; i < kWidth; ++i) r |= m.lane[i] ? 1u << i : 0u;
    return r;
  }
  // The square root is rounded to nearest, so one step up is at or above the exact root; sqrtBelow
  // steps the other way and stops at 0.0.
  static Vector sqrtAbove(const Vector& a) { return nextUp(sqrt(a)); }
  static Vector sqrtBelow(const Vector& a) { return nextDown(sqrt(a)); }
  // Steps the raw pattern without the tests of the scalar nextUp, so each lane must be finite and
  // at or above +0.0.
  static Vector nextUp(const Vector& a) {
    Vector r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(a.lane[i]) + 1);
    return r;
  }
  static Vector nextDown(const Vector& a) {
    Vector r;
    // The qualification is needed: inside the struct the plain name finds only the Vector version,
    // which hides the scalar one.
    for (int i = 0; i < kWidth; ++i) r.lane[i] = detail::nextDown(a.lane[i]);
    return r;
  }
  struct Lookup {
    int index[kWidth];
  };
  static Lookup lookupOf(const int* c) {
    Lookup r;
    for (int i = 0; i < kWidth; ++i) r.index[i] = c[i];
    return r;
  }
  // Reads one element per lane at an arbitrary position, so every index must lie inside row. V has
  // no influence on the result here.
  template <int V>
  static Vector lookup(const double* row, const Lookup& at) {
    Vector r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = row[at.index[i]];
    return r;
  }
  static Vector fromInts(const int* c) {
    Vector r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = static_cast<double>(c[i]);
    return r;
  }
  static unsigned sameInts(const int* a, const int* b) {
    unsigned r = 0;
    for (int i = 0; i < kWidth; ++i) r |= a[i] == b[i] ? 1u << i : 0u;
    return r;
  }
  // The cast drops any fraction, and each lane must fit an int. Values that came from fromInts
  // return unchanged, since a double holds every 32-bit int exactly.
  static void storeInts(int* p, const Vector& v) {
    for (int i = 0; i < kWidth; ++i) p[i] = static_cast<int>(v.lane[i]);
  }
  static Mask laneMask(unsigned bits) {
    Mask r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = (bits >> i & 1u) != 0;
    return r;
  }
};

bool cpuRuns(KernelVariant variant) {
  switch (variant) {
    case KernelVariant::portable:
      return true;
#ifdef QORVEX_X86_KERNELS
    case KernelVariant::avx2:
      // Fills the CPU feature data that the next call reads; the explicit call keeps the query
      // valid even before static constructors have run.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case KernelVariant::avx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f");
#endif
    // Without QORVEX_X86_KERNELS the AVX variants land here too, so they are never reported as
    // runnable.
    default:
      return false;
  }
}

}  // namespace

// In chunks of 32 flags without a branch inside one, so that the compiler
// checks a chunk with a few vector instructions: the test runs once per
// gene and round, and a flag-by-flag loop costs about a third of the
// distances themselves at 128 samples.
bool everyPresent(const int* flags, std::size_t count) {
  constexpr std::size_t kChunk = 32;
  std::size_t d = 0;
  for (; d + kChunk <= count; d += kChunk) {
    int missing = 0;
    for (std::size_t e = 0; e < kChunk; ++e) missing += flags[d + e] == 0 ? 1 : 0;
    // The only exit of the chunk loop, taken after a whole chunk is counted. With 70 flags, two
    // chunks cover 64 and the loop below tests the last 6; a count of 0 gives true.
    if (missing != 0) return false;
  }
  for (; d < count; ++d) {
    if (flags[d] == 0) return false;
  }
  return true;
}

// This and the other Portable functions bind the shared lane templates to PortableLanes under
// plain signatures, so that kernelOf can list them in the same table as the AVX functions.
void euclideanPortable(const CentreColumns& centres, const double* x, const int* present, double* out) {
  euclideanAll<PortableLanes>(centres, x, present, out);
}

void euclideanPairPortable(const CentreColumns& centres, const double* x1, const double* x2, double* out1, double* out2) {
  euclideanPairAll<PortableLanes>(centres, x1, x2, out1, out2);
}

void addRowPortable(double* sums, const double* row, std::size_t length) { addRowAll<PortableLanes>(sums, row, length); }

bool piecePortable(const PieceWork& work, std::size_t begin, std::size_t end) {
  return pieceAll<PortableLanes>(work, begin, end);
}

void blockSumsPortable(const double* block, std::size_t rowStride, const int* rows, int rowCount, int width,
                       double* sums) {
  blockSumsAll<PortableLanes>(block, rowStride, rows, rowCount, width, sums);
}

bool blockPiecePortable(const BlockPieceWork& work, std::size_t begin, std::size_t end) {
  return blockPieceAll<PortableLanes>(work, begin, end);
}

void blockOwnPortable(const CentreColumns& centres, const double* blocks, std::size_t blockSize,
                      std::size_t itemCount, const int* assignment, const unsigned char* known, double weightSum,
                      double* out) {
  blockOwnAll<PortableLanes>(centres, blocks, blockSize, itemCount, assignment, known, weightSum, out);
}

void blockListPortable(const CentreColumns& centres, const double* block, const int* list, int count,
                       double weightSum, double* out) {
  blockListAll<PortableLanes>(centres, block, list, count, weightSum, out);
}

bool allFinitePortable(const double* v, std::size_t count) { return allFiniteAll<PortableLanes>(v, count); }

void laneBoundsPortable(const double* d, std::size_t count, const BoundConstants& k, double* lower, double* upper) {
  laneBoundsAll<PortableLanes>(d, count, k, lower, upper);
}

void blockLanesPortable(const CentreColumns& centres, const double* block, const int* centreOfLane,
                        double weightSum, double* out) {
  blockLanesAll<PortableLanes>(centres, block, centreOfLane, weightSum, out);
}

// Derives the error allowances used by the bound functions below. tau is an absolute allowance on
// the squared scale, up and down are relative factors, and sigma is an absolute allowance on the
// scale of the distance itself.
BoundConstants boundConstantsFor(int sampleCount) {
  const double m = static_cast<double>(std::max(sampleCount, 0));
  BoundConstants k;
  // 2 m 2^-1074, exact: a multiple of the smallest subnormal.
  k.tau = 2.0 * m * std::numeric_limits<double>::denorm_min();
  // For 128 samples this is 136 * 2^-51, about 6.04e-14. It is a whole multiple of 2^-51, so
  // adding it to 1 and subtracting it from 1 are both exact and need no step outward.
  const double relative = (m + 8.0) * 0x1p-51;
  k.up = 1.0 + relative;
  k.down = 1.0 - relative;
  // Multiplying tau by 4 is exact short of overflow; the steps up before and after the root keep
  // sigma at or above the exact root of 4 tau.
  k.sigma = nextUp(std::sqrt(nextUp(4.0 * k.tau)));
  return k;
}

// Turns a computed squared distance into an upper bound on the distance. Each operation is
// followed by a step up, so rounding cannot pull the bound below its exact value. Even d = 0 gives
// a small positive result, and NaN or +inf gives +inf.
double upperDistanceOf(double d, const BoundConstants& k) {
  const double a = nextUp(d + k.tau);
  const double b = nextUp(a * k.up);
  return nextUp(std::sqrt(b));
}

double lowerDistanceOf(double d, const BoundConstants& k) {
  // For +inf or NaN nothing is known about the size, and 0.0 is a lower bound of any distance.
  if (!(d < std::numeric_limits<double>::infinity())) return 0.0;
  // When d is at most tau the difference is zero or negative and nextDown returns 0.0, so the root
  // below never receives a negative number.
  const double a = nextDown(d - k.tau);
  const double b = nextDown(a * k.down);
  return nextDown(std::sqrt(b));
}

// Takes an upper bound that is already a distance, not a square, and widens it by the relative
// factor and then by sigma, stepping up after each operation.
double thresholdOf(double upper, const BoundConstants& k) { return nextUp(nextUp(upper * k.up) + k.sigma); }

// nextUp and nextDown have internal linkage in this source file; these two wrappers make them
// callable from others.
double nextUpOf(double a) { return nextUp(a); }
double nextDownOf(double a) { return nextDown(a); }

std::size_t blockScratchDoubles(int nclusters, int stride, int lanes, std::size_t pieceItems) {
  const std::size_t k = static_cast<std::size_t>(std::max(nclusters, 1));
  const std::size_t w = static_cast<std::size_t>(lanes);
  // Rounds up to whole blocks of lanes and adds one more. With 20 items and 8 lanes this is 3 + 1
  // = 4; with 5 clusters and a stride of 8 the sum below is then 32 + 160 + 16 + 32 = 240.
  const std::size_t blocks = (pieceItems + w - 1) / w + 1;
  return blocks * w + blocks * k * w + 2 * static_cast<std::size_t>(std::max(stride, 0)) + blocks * w;
}

std::size_t blockScratchInts(int nclusters, int lanes, std::size_t pieceItems) {
  const std::size_t k = static_cast<std::size_t>(std::max(nclusters, 1));
  const std::size_t w = static_cast<std::size_t>(lanes);
  // Must be the same block count as in blockScratchDoubles. For the same 20 items, 5 clusters and
  // 8 lanes the total is 4 + 20 + 5 + 32 = 61.
  const std::size_t blocks = (pieceItems + w - 1) / w + 1;
  return blocks + blocks * k + blocks + 1 + blocks * w;
}

// Transposes the centres: sample j of centre c moves to j * stride + c, so that one vector load
// reads the same sample of neighbouring centres.
void CentreLayout::assign(const ValueTable& centres, const FlagTable& centrePresent, int nclusters,
                          int sampleCount, int lanes, const double* weights) {
  const int k = std::max(nclusters, 0);
  const int m = std::max(sampleCount, 0);
  const int stride = strideFor(k, lanes);
  const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(m);
  // Padding lanes hold 0.0 and an empty mask; no result is read from them.
  values_.assign(size, 0.0);
  masks_.assign(size, 0);
  // Each sample starts as complete and is cleared by the first centre that lacks it.
  complete_.assign(static_cast<std::size_t>(m), 1);
  for (int c = 0; c < k; ++c) {
    const double* centre = centres[c];
    const int* flags = centrePresent[c];
    for (int j = 0; j < m; ++j) {
      const std::size_t at = static_cast<std::size_t>(j) * static_cast<std::size_t>(stride) + c;
      // Copied even when the flag is 0; the mask, not the value, tells whether the element counts.
      values_[at] = centre[j];
      if (flags[j] != 0) {
        masks_[at] = ~std::uint64_t{0};
      } else {
        complete_[static_cast<std::size_t>(j)] = 0;
      }
    }
  }
  // Weights are compared with exactly 1.0, and the array must hold m entries. With no samples both
  // this test and the next are true.
  const bool unit = std::all_of(weights, weights + m, [](double w) { return w == 1.0; });
  const bool allComplete = std::all_of(complete_.begin(), complete_.end(), [](unsigned char c) { return c != 0; });
  // The pair layout, where it saves padding lanes.
  const int pairStride = strideFor(2 * k, lanes);
  // The pair function receives neither masks nor presence flags, so every centre must be complete.
  // If k is a multiple of lanes there is no padding to save.
  const bool paired = unit && allComplete && k % lanes != 0 && pairStride / lanes <= kMostPairVectors;
  if (paired) {
    pairValues_.assign(static_cast<std::size_t>(pairStride) * static_cast<std::size_t>(m), 0.0);
    for (int j = 0; j < m; ++j) {
      double* row = pairValues_.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(pairStride);
      const double* from = values_.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(stride);
      // Each sample's k centre values are stored twice in a row, the first copy for one data row
      // and the second for the other.
      std::copy_n(from, k, row);
      std::copy_n(from, k, row + k);
    }
    pairSplit_.assign(static_cast<std::size_t>(lanes), 0);
    // Marks, in the vector where the two copies meet, the lanes past the first copy. With k = 5
    // and 4 lanes, shared is 4: lane 0 holds centre 4 of the first copy and stays 0, while lanes 1
    // to 3 hold centres 0 to 2 of the second and are set.
    const int shared = k / lanes * lanes;
    for (int l = 0; l < lanes; ++l) {
      if (shared + l >= k) pairSplit_[static_cast<std::size_t>(l)] = ~std::uint64_t{0};
    }
  }
  // The columns point into this object's vectors and at the caller's weights, so the weights must
  // outlive their use and a new assign can invalidate older copies. Null pair pointers hide any
  // pair data left from an earlier call.
  columns_ = CentreColumns{k, m, stride, values_.data(), masks_.data(), complete_.data(), weights, unit,
                           allComplete, paired ? pairStride : 0, paired ? pairValues_.data() : nullptr,
                           paired ? pairSplit_.data() : nullptr};
}

bool variantSupported(KernelVariant variant) { return cpuRuns(variant); }

std::vector<KernelVariant> supportedVariants() {
  std::vector<KernelVariant> variants;
  // Ordered from narrowest to widest, because engineKernel takes the last entry. The portable
  // variant is always supported, so the list is never empty.
  for (KernelVariant v : {KernelVariant::portable, KernelVariant::avx2, KernelVariant::avx512}) {
    if (variantSupported(v)) variants.push_back(v);
  }
  return variants;
}

// Does not ask whether the CPU can run the variant; callers check that first. The initialisers are
// positional and must follow the field order of Kernel, and the number is the lane count of the
// functions beside it.
Kernel kernelOf(KernelVariant variant) {
  switch (variant) {
#ifdef QORVEX_X86_KERNELS
    case KernelVariant::avx2:
      return {variant,        "avx2",       4,           euclideanAvx2, euclideanPairAvx2, blockSumsAvx2,
              addRowAvx2,     pieceAvx2,    blockPieceAvx2, blockOwnAvx2, blockListAvx2,  blockLanesAvx2,
              laneBoundsAvx2, allFiniteAvx2};
    case KernelVariant::avx512:
      return {variant,          "avx512",        8,               euclideanAvx512, euclideanPairAvx512,
              blockSumsAvx512,  addRowAvx512,    pieceAvx512,     blockPieceAvx512, blockOwnAvx512,
              blockListAvx512,  blockLanesAvx512, laneBoundsAvx512, allFiniteAvx512};
#endif
    default:
      // Names the portable variant rather than echoing the argument, so a request for a variant
      // not compiled in reports what it really got.
      return {KernelVariant::portable, "portable",       PortableLanes::kWidth, euclideanPortable,
              euclideanPairPortable,   blockSumsPortable, addRowPortable,        piecePortable,
              blockPiecePortable,      blockOwnPortable,  blockListPortable,     blockLanesPortable,
              laneBoundsPortable,      allFinitePortable};
  }
}

namespace {
// The kernel a test asked the engine to use, or null.
std::atomic<const Kernel*> chosenKernel{nullptr};
}  // namespace

const Kernel& engineKernel() {
  // Detection runs once, on the first call, and the language makes that initialisation
  // thread-safe.
  static const Kernel kernel = kernelOf(supportedVariants().back());
  // Acquire pairs with the release in setEngineKernel: a thread that sees the pointer also sees
  // the filled table behind it.
  const Kernel* chosen = chosenKernel.load(std::memory_order_acquire);
  return chosen != nullptr ? *chosen : kernel;
}

}  // namespace detail

namespace testing {

void setEngineKernel(detail::KernelVariant variant) {
  // Static storage with a slot per variant keeps the published pointer valid after return, and
  // choosing another variant leaves the previous table intact. The enum value is the index, so it
  // must lie in 0..2.
  static detail::Kernel kernels[3];
  const int at = static_cast<int>(variant);
  kernels[at] = detail::kernelOf(variant);
  detail::chosenKernel.store(&kernels[at], std::memory_order_release);
}

// Later calls of engineKernel return the detected kernel again; references handed out earlier
// still point at the static slots.
void clearEngineKernel() { detail::chosenKernel.store(nullptr, std::memory_order_release); }

}  // namespace testing
}  // namespace qorvex
