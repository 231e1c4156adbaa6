// The Euclidean kernel on eight lanes of 512-bit AVX-512F. This file alone
// is compiled with -mavx512f; call it only where the CPU supports it.
#include <immintrin.h>

#include "kmeans/kernel_lanes.h"

namespace qorvex::detail {
namespace {

// A Mask is a byte with one bit per lane, so bits and laneMask are plain casts. The width also
// fixes the data layout: the block kernels find item i in lane i % 8 of block i / 8, so blocks
// laid out for another width do not fit.
struct Avx512Lanes {
  static constexpr int kWidth = 8;
  using Vector = __m512d;
  using Mask = __mmask8;

  static Vector zero() { return _mm512_setzero_pd(); }
  static Vector broadcast(double v) { return _mm512_set1_pd(v); }
  static Vector load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, Vector v) { _mm512_storeu_pd(p, v); }
  static Mask loadMask(const std::uint64_t* p) {
    const __m512i words = _mm512_loadu_si512(p);
    // Any nonzero word selects its lane, not only one with all bits set.
    return _mm512_test_epi64_mask(words, words);
  }
  static Vector sub(Vector a, Vector b) { return _mm512_sub_pd(a, b); }
  static Vector mul(Vector a, Vector b) { return _mm512_mul_pd(a, b); }
  static Vector add(Vector a, Vector b) { return _mm512_add_pd(a, b); }
  // mask_blend takes its third operand where the mask bit is set.
  static Vector select(Mask m, Vector a, Vector b) { return _mm512_mask_blend_pd(m, b, a); }
  static Vector div(Vector a, Vector b) { return _mm512_div_pd(a, b); }
  // vminpd is a < b ? a : b, lane by lane; the maskz form because GCC 12
  // warns about the undefined pass-through operand inside _mm512_min_pd.
  static Vector min(Vector a, Vector b) { return _mm512_maskz_min_pd(0xFF, a, b); }
  static Vector finish(Vector s, Vector w, Vector length) {
    const Vector q = _mm512_mul_pd(_mm512_div_pd(s, w), length);
    const Mask noWeight = _mm512_cmp_pd_mask(w, _mm512_setzero_pd(), _CMP_EQ_OQ);
    return _mm512_mask_blend_pd(noWeight, q, _mm512_setzero_pd());
  }
  static Vector max(Vector a, Vector b) { return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(a, b, _CMP_GT_OQ), b, a); }
  // The maskz and mask forms here and below: GCC 12 warns about the
  // undefined pass-through operand inside the plain ones.
  static Vector sqrt(Vector a) { return _mm512_maskz_sqrt_pd(0xFF, a); }
  static Mask less(Vector a, Vector b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  static Mask lessEqual(Vector a, Vector b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
  static Mask equal(Vector a, Vector b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
  static unsigned bits(Mask m) { return static_cast<unsigned>(m); }
  static Vector nextUp(Vector a) {
    return _mm512_castsi512_pd(_mm512_add_epi64(_mm512_castpd_si512(a), _mm512_set1_epi64(1)));
  }
  // From the 14-bit reciprocal root (relative error below 2^-14, the
  // instruction's documented bound): a r is within (1 +- 2^-14) of the root,
  // and a factor of 1 +- 2^-13 covers that and both roundings. Outside
  // 2^-1000 .. 2^1000 (where a r could leave the normal range) and for 0,
  // inf or NaN the correctly rounded root, moved one double outwards.
  static Vector sqrtAbove(Vector a) {
    // One lane out of range sends all eight to the correctly rounded root. For a = 0 the
    // reciprocal would be infinite, and 0 times it a NaN.
    if (inRange(a)) {
      const Vector root = _mm512_mul_pd(a, _mm512_maskz_rsqrt14_pd(0xFF, a));
      // For a = 4 the root is within 2 (1 +- 2^-14); times 1 + 2^-13 even the lowest case comes to
      // about 2 (1 + 2^-14), still above 2.
      return _mm512_mul_pd(root, _mm512_set1_pd(1.0 + 0x1p-13));
    }
    return nextUp(sqrt(a));
  }
  static Vector sqrtBelow(Vector a) {
    if (inRange(a)) {
      const Vector root = _mm512_mul_pd(a, _mm512_maskz_rsqrt14_pd(0xFF, a));
      // Here the highest case for a = 4, 2 (1 + 2^-14), falls to about 2 (1 - 2^-14), below the
      // exact 2.
      return _mm512_mul_pd(root, _mm512_set1_pd(1.0 - 0x1p-13));
    }
    return nextDown(sqrt(a));
  }
  static bool inRange(Vector a) {
    const Mask low = _mm512_cmp_pd_mask(a, _mm512_set1_pd(0x1p-1000), _CMP_GE_OQ);
    const Mask high = _mm512_cmp_pd_mask(a, _mm512_set1_pd(0x1p1000), _CMP_LE_OQ);
    return (low & high) == 0xFF;
  }
  static Vector nextDown(Vector a) {
    const Mask above = _mm512_cmp_pd_mask(a, _mm512_setzero_pd(), _CMP_GT_OQ);
    const Vector down = _mm512_castsi512_pd(_mm512_sub_epi64(_mm512_castpd_si512(a), _mm512_set1_epi64(1)));
    return _mm512_mask_blend_pd(above, _mm512_setzero_pd(), down);
  }
  // The permutes take 64-bit indices and the gather 32-bit ones; with both kept, the lookups made
  // for each sample convert nothing.
  struct Lookup {
    __m512i index;
    __m256i index32;
  };
  static Lookup lookupOf(const int* c) {
    const __m256i index32 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
    return {_mm512_maskz_cvtepi32_epi64(0xFF, index32), index32};
  }
  static Vector fromInts(const int* c) {
    return _mm512_maskz_cvtepi32_pd(0xFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)));
  }
  static unsigned sameInts(const int* a, const int* b) {
    // Eight ints fit in 256 bits and are compared the AVX2 way: the compare that yields a mask at
    // this width needs AVX-512VL, which -mavx512f alone does not enable.
    const __m256i same = _mm256_cmpeq_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)));
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(same)));
  }
  static Mask laneMask(unsigned bits) { return static_cast<Mask>(bits); }
  static void storeInts(int* p, Vector v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_maskz_cvttpd_epi32(0xFF, v));
  }
  template <int V>
  static Vector lookup(const double* row, const Lookup& at) {
    if constexpr (V == 1) {
      const Vector eight = _mm512_loadu_pd(row);
      return _mm512_permutex2var_pd(eight, at.index, eight);
    } else if constexpr (V == 2) {
      // Index 11 is 8 + 3: bit 3 picks the second vector and the low three bits its element 3,
      // which is row[11].
      return _mm512_permutex2var_pd(_mm512_loadu_pd(row), at.index, _mm512_loadu_pd(row + 8));
    } else {
      return _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xFF, at.index32, row, 8);
    }
  }
};

}  // namespace

void euclideanAvx512(const CentreColumns& centres, const double* x, const int* present, double* out) {
  euclideanAll<Avx512Lanes>(centres, x, present, out);
}

// A nonzero pairStride has to make 1 to kMostPairVectors vectors of eight; for another count
// euclideanPairFlatOf returns with nothing written.
void euclideanPairAvx512(const CentreColumns& centres, const double* x1, const double* x2, double* out1, double* out2) {
  euclideanPairAll<Avx512Lanes>(centres, x1, x2, out1, out2);
}

// The scratch, the tallies and targetSums are written without locks, so pieces that run at the
// same time each need their own.
bool pieceAvx512(const PieceWork& work, std::size_t begin, std::size_t end) {
  return pieceAll<Avx512Lanes>(work, begin, end);
}

void addRowAvx512(double* sums, const double* row, std::size_t length) { addRowAll<Avx512Lanes>(sums, row, length); }

// A pass with prune set can build on an earlier one without it that was given lower: that one
// fills lower and ownAt and marks the items known, and the pruning pass renews the upper bounds of
// known items from their stored distances.
bool blockPieceAvx512(const BlockPieceWork& work, std::size_t begin, std::size_t end) {
  return blockPieceAll<Avx512Lanes>(work, begin, end);
}

// Lanes past itemCount look up centre 0 to stay within the row, and their results are dropped: 10
// items make two blocks, the second with two valid lanes.
void blockOwnAvx512(const CentreColumns& centres, const double* blocks, std::size_t blockSize,
                    std::size_t itemCount, const int* assignment, const unsigned char* known, double weightSum,
                    double* out) {
  blockOwnAll<Avx512Lanes>(centres, blocks, blockSize, itemCount, assignment, known, weightSum, out);
}

// Centres go in batches of up to eight, so ten run as 8 and 2. The eight distances for list[t]
// start at out[8 * t].
void blockListAvx512(const CentreColumns& centres, const double* block, const int* list, int count,
                     double weightSum, double* out) {
  blockListAll<Avx512Lanes>(centres, block, list, count, weightSum, out);
}

bool allFiniteAvx512(const double* v, std::size_t count) { return allFiniteAll<Avx512Lanes>(v, count); }

// Only whole vectors are bounded: with count = 20, entries 16 to 19 stay unwritten. An infinite or
// NaN distance gives a lower bound of 0 and an upper bound of NaN.
void laneBoundsAvx512(const double* d, std::size_t count, const BoundConstants& k, double* lower, double* upper) {
  laneBoundsAll<Avx512Lanes>(d, count, k, lower, upper);
}

void blockLanesAvx512(const CentreColumns& centres, const double* block, const int* centreOfLane,
                      double weightSum, double* out) {
  blockLanesAll<Avx512Lanes>(centres, block, centreOfLane, weightSum, out);
}

// A row listed twice is added twice. The totals stay in registers and reach sums only after the
// last row.
void blockSumsAvx512(const double* block, std::size_t rowStride, const int* rows, int rowCount, int width,
                       double* sums) {
  blockSumsAll<Avx512Lanes>(block, rowStride, rows, rowCount, width, sums);
}

}  // namespace qorvex::detail
