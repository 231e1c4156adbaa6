// The centre layout of the Euclidean kernel, its portable variant and the
// choice of variant at run time.
#include "kmeans/kernel.h"

#include <algorithm>

#include "kmeans/kernel_lanes.h"
#include "kmeans/kmeans.h"

namespace qorvex {
namespace detail {
namespace {

// Eight lanes in plain C++: the width of the widest variant, so that the
// padding and the blocks it uses are exercised on every machine.
struct PortableLanes {
  // Must divide kSumLine, as addRowAll asserts; at eight, one vector is exactly one line of a row.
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
  // Any nonzero word selects its lane, so the layout's all-ones and 0 words read the same here as
  // in the SIMD variants.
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
  // The operand order matters: a comparison with NaN is false and yields b, so targetIn passes its
  // running minimum as b and a NaN distance leaves it unchanged.
  static Vector min(const Vector& a, const Vector& b) {
    Vector r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = a.lane[i] < b.lane[i] ? a.lane[i] : b.lane[i];
    return r;
  }
  // A lane with no weight never divides here, while the SIMD variants divide first and then blend
  // in 0.0; the results agree.
  static Vector finish(const Vector& s, const Vector& w, const Vector& length) {
    Vector r;
    for (int i = 0; i < kWidth; ++i) r.lane[i] = w.lane[i] == 0.0 ? 0.0 : (s.lane[i] / w.lane[i]) * length.lane[i];
    return r;
  }
};

// A variant that is not compiled in reaches the default and counts as unsupported, whatever the
// CPU can do.
bool cpuRuns(KernelVariant variant) {
  switch (variant) {
    case KernelVariant::portable:
      return true;
#ifdef QORVEX_X86_KERNELS
    case KernelVariant::avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case KernelVariant::avx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f");
#endif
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
  // A count of 70 takes two chunks (flags 0 to 63) and leaves six for the loop below; a count of 0
  // passes both loops and returns true.
  for (; d + kChunk <= count; d += kChunk) {
    int missing = 0;
    for (std::size_t e = 0; e < kChunk; ++e) missing += flags[d + e] == 0 ? 1 : 0;
    if (missing != 0) return false;
  }
  for (; d < count; ++d) {
    if (flags[d] == 0) return false;
  }
  return true;
}

// The layout must have been assigned with eight lanes, since the shared body divides its stride by
// kWidth to find how many vectors to walk.
void euclideanPortable(const CentreColumns& centres, const double* x, const int* present, double* out) {
  euclideanAll<PortableLanes>(centres, x, present, out);
}

void euclideanPairPortable(const CentreColumns& centres, const double* x1, const double* x2, double* out1, double* out2) {
  euclideanPairAll<PortableLanes>(centres, x1, x2, out1, out2);
}

// The body steps a whole kSumLine at a time, so a length of 10 would read and write 16 entries.
void addRowPortable(double* sums, const double* row, std::size_t length) { addRowAll<PortableLanes>(sums, row, length); }

bool piecePortable(const PieceWork& work, std::size_t begin, std::size_t end) {
  return pieceAll<PortableLanes>(work, begin, end);
}

// The quotient width / kSumLine picks the instantiation: a width of 24 sums three lines, one
// vector each.
void blockSumsPortable(const double* block, std::size_t rowStride, const int* rows, int rowCount, int width,
                       double* sums) {
  blockSumsAll<PortableLanes>(block, rowStride, rows, rowCount, width, sums);
}

// Rebuilds everything in the member vectors, which may reallocate, so pointers taken from an
// earlier columns() must not be used after this call.
void CentreLayout::assign(const ValueTable& centres, const FlagTable& centrePresent, int nclusters,
                          int sampleCount, int lanes, const double* weights) {
  const int k = std::max(nclusters, 0);
  const int m = std::max(sampleCount, 0);
  // With k = 5 and four lanes the stride is 8, so three lanes of each sample are padding.
  const int stride = strideFor(k, lanes);
  const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(m);
  // Padding lanes hold 0.0 and an empty mask; no result is read from them.
  values_.assign(size, 0.0);
  masks_.assign(size, 0);
  // Each sample starts complete and is cleared by the first centre that lacks it.
  complete_.assign(static_cast<std::size_t>(m), 1);
  for (int c = 0; c < k; ++c) {
    const double* centre = centres[c];
    const int* flags = centrePresent[c];
    for (int j = 0; j < m; ++j) {
      const std::size_t at = static_cast<std::size_t>(j) * static_cast<std::size_t>(stride) + c;
      // The value is copied even where the flag is 0; the zero mask is what keeps it out of the
      // sums.
      values_[at] = centre[j];
      if (flags[j] != 0) {
        masks_[at] = ~std::uint64_t{0};
      } else {
        complete_[static_cast<std::size_t>(j)] = 0;
      }
    }
  }
  const bool unit = std::all_of(weights, weights + m, [](double w) { return w == 1.0; });
  const bool allComplete = std::all_of(complete_.begin(), complete_.end(), [](unsigned char c) { return c != 0; });
  // The pair layout, where it saves padding lanes.
  const int pairStride = strideFor(2 * k, lanes);
  // For k = 5 and four lanes, two separate items need 2 + 2 vectors but the pair layout 12 / 4 =
  // 3. The remainder test is also a correctness condition: pairSums takes (V - 1) / 2 as the
  // shared vector, which equals k / lanes only when k is not a multiple of lanes. It also rules
  // out k = 0.
  const bool paired = unit && allComplete && k % lanes != 0 && pairStride / lanes <= kMostPairVectors;
  if (paired) {
    pairValues_.assign(static_cast<std::size_t>(pairStride) * static_cast<std::size_t>(m), 0.0);
    for (int j = 0; j < m; ++j) {
      double* row = pairValues_.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(pairStride);
      const double* from = values_.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(stride);
      // With k = 5, lanes 0 to 4 and 5 to 9 repeat the centres and lanes 10 and 11 keep their 0.0.
      std::copy_n(from, k, row);
      std::copy_n(from, k, row + k);
    }
    pairSplit_.assign(static_cast<std::size_t>(lanes), 0);
    // First lane of the vector both items share. For k = 5 and four lanes it is 4: lane 0 there is
    // the first item's centre 4, and lanes 1 to 3 are marked for the second item.
    const int shared = k / lanes * lanes;
    for (int l = 0; l < lanes; ++l) {
      if (shared + l >= k) pairSplit_[static_cast<std::size_t>(l)] = ~std::uint64_t{0};
    }
  }
  // Built last, once the vectors have their final sizes. When unpaired, the zero stride and null
  // pointers hide any pair data left by an earlier assign.
  columns_ = CentreColumns{k, m, stride, values_.data(), masks_.data(), complete_.data(), weights, unit,
                           allComplete, paired ? pairStride : 0, paired ? pairValues_.data() : nullptr,
                           paired ? pairSplit_.data() : nullptr};
}

bool variantSupported(KernelVariant variant) { return cpuRuns(variant); }

std::vector<KernelVariant> supportedVariants() {
  std::vector<KernelVariant> variants;
  // The order is relied on: engineKernel takes the last entry as the widest.
  for (KernelVariant v : {KernelVariant::portable, KernelVariant::avx2, KernelVariant::avx512}) {
    if (variantSupported(v)) variants.push_back(v);
  }
  return variants;
}

// Does not ask the CPU, so callers check variantSupported first. A variant that is not compiled in
// yields the portable kernel, whose variant field says so.
Kernel kernelOf(KernelVariant variant) {
  switch (variant) {
#ifdef QORVEX_X86_KERNELS
    case KernelVariant::avx2:
      return {variant, "avx2", 4, euclideanAvx2, euclideanPairAvx2, blockSumsAvx2, addRowAvx2,
              pieceAvx2};
    case KernelVariant::avx512:
      return {variant, "avx512", 8, euclideanAvx512, euclideanPairAvx512, blockSumsAvx512,
              addRowAvx512, pieceAvx512};
#endif
    default:
      return {KernelVariant::portable, "portable", PortableLanes::kWidth, euclideanPortable, euclideanPairPortable,
              blockSumsPortable, addRowPortable, piecePortable};
  }
}

const Kernel& engineKernel() {
  // The list is never empty, as portable always qualifies, so back() is valid; the local static
  // makes the first call's choice hold for all threads.
  static const Kernel kernel = kernelOf(supportedVariants().back());
  return kernel;
}

}  // namespace detail
}  // namespace qorvex
