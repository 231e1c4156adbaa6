// The Euclidean kernel on four lanes of 256-bit AVX. This file alone is
// compiled with -mavx2; call it only where the CPU supports AVX2.
#include <immintrin.h>

#include "kmeans/kernel_lanes.h"

namespace qorvex::detail {
namespace {

// The type has no state: the entry points at the end pass it to the shared bodies as a template
// argument. A Mask is an ordinary vector here, and select and bits read the sign bit of each lane
// alone.
struct Avx2Lanes {
  static constexpr int kWidth = 4;
  using Vector = __m256d;
  using Mask = __m256d;  // all bits of a lane set where it is selected

  static Vector zero() { return _mm256_setzero_pd(); }
  static Vector broadcast(double v) { return _mm256_set1_pd(v); }
  static Vector load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, Vector v) { _mm256_storeu_pd(p, v); }
  // The words become the mask unchanged, so they have to be 0 or all ones, as pieceWith builds
  // them: a word of 1 has a clear sign bit and would select nothing.
  static Mask loadMask(const std::uint64_t* p) {
    return _mm256_castsi256_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static Vector sub(Vector a, Vector b) { return _mm256_sub_pd(a, b); }
  static Vector mul(Vector a, Vector b) { return _mm256_mul_pd(a, b); }
  static Vector add(Vector a, Vector b) { return _mm256_add_pd(a, b); }
  // blendv takes its second operand where the mask's sign bit is set.
  static Vector select(Mask m, Vector a, Vector b) { return _mm256_blendv_pd(b, a, m); }
  static Vector div(Vector a, Vector b) { return _mm256_div_pd(a, b); }
  // vminpd returns its second operand when either is NaN, so callers pass the running minimum
  // second: a NaN distance against a minimum of 3 leaves 3.
  static Vector min(Vector a, Vector b) { return _mm256_min_pd(a, b); }
  // Every lane divides first, and where s and w are both 0 the blend then replaces the NaN by 0.
  // With s = 6, w = 3 and length = 4 the result is 8.
  static Vector finish(Vector s, Vector w, Vector length) {
    const Vector q = _mm256_mul_pd(_mm256_div_pd(s, w), length);
    const Vector noWeight = _mm256_cmp_pd(w, _mm256_setzero_pd(), _CMP_EQ_OQ);
    return _mm256_blendv_pd(q, _mm256_setzero_pd(), noWeight);
  }
  static Vector max(Vector a, Vector b) { return _mm256_max_pd(a, b); }
  static Vector sqrt(Vector a) { return _mm256_sqrt_pd(a); }
  static Mask less(Vector a, Vector b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  static Mask lessEqual(Vector a, Vector b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
  static Mask equal(Vector a, Vector b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
  static unsigned bits(Mask m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
  // The bits of nonnegative doubles, read as integers, rise with their values, so adding 1 gives
  // the next double: 0.0 becomes the smallest subnormal. A negative input would move away from
  // zero instead.
  static Vector nextUp(Vector a) {
    return _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(a), _mm256_set1_epi64x(1)));
  }
  // The correctly rounded root moved one double outwards.
  static Vector sqrtAbove(Vector a) { return nextUp(sqrt(a)); }
  static Vector sqrtBelow(Vector a) { return nextDown(sqrt(a)); }
  static Vector nextDown(Vector a) {
    const Vector above = _mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_GT_OQ);
    const Vector down = _mm256_castsi256_pd(_mm256_sub_epi64(_mm256_castpd_si256(a), _mm256_set1_epi64x(1)));
    // The subtraction ran in all lanes, and the bits of 0.0 less one are a NaN pattern; the blend
    // puts 0.0 there and in negative and NaN lanes.
    return _mm256_blendv_pd(_mm256_setzero_pd(), down, above);
  }
  // The lanes' indices as pairs of 32-bit halves for permutevar8x32 (which
  // reads the low three bits of each), whether each is in the second four,
  // and as they are for a gather.
  struct Lookup {
    __m256i pairs;
    Vector high;
    __m128i index;
  };
  static Lookup lookupOf(const int* c) {
    const __m128i index = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
    const __m256i wide = _mm256_cvtepi32_epi64(index);
    // Index 5 gives the halves 10 and 11, whose low three bits are 2 and 3: the second double of a
    // group of four. As 5 > 3, high then picks the second group, which makes it row[5].
    const __m256i low = _mm256_slli_epi64(wide, 1);
    const __m256i pairs = _mm256_or_si256(low, _mm256_slli_epi64(_mm256_add_epi64(low, _mm256_set1_epi64x(1)), 32));
    return {pairs, _mm256_castsi256_pd(_mm256_cmpgt_epi64(wide, _mm256_set1_epi64x(3))), index};
  }
  static Vector fromInts(const int* c) { return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c))); }
  // Four ints are read from each array, so a caller near the end of one passes a padded copy, as
  // intLanes makes.
  static unsigned sameInts(const int* a, const int* b) {
    const __m128i same = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(same)));
  }
  static void storeInts(int* p, Vector v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvttpd_epi32(v));
  }
  static Mask laneMask(unsigned bits) {
    // set_epi64x takes the highest lane first, so lane 0 tests the value 1. For bits = 5, lanes 0
    // and 2 find their bit and compare equal.
    const __m256i bit = _mm256_set_epi64x(8, 4, 2, 1);
    const __m256i set = _mm256_and_si256(_mm256_set1_epi64x(static_cast<long long>(bits)), bit);
    return _mm256_castsi256_pd(_mm256_cmpeq_epi64(set, bit));
  }
  template <int V>
  static Vector lookup(const double* row, const Lookup& at) {
    auto from = [&](const double* four) {
      return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(_mm256_loadu_pd(four)), at.pairs));
    };
    if constexpr (V == 1) {
      return from(row);
    } else if constexpr (V == 2) {
      return _mm256_blendv_pd(from(row), from(row + 4), at.high);
    } else {
      // The mask form: GCC 12 warns about the undefined pass-through
      // operand inside the plain one.
      const Vector all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
      return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), row, at.index, all, 8);
    }
  }
};

}  // namespace

void euclideanAvx2(const CentreColumns& centres, const double* x, const int* present, double* out) {
  euclideanAll<Avx2Lanes>(centres, x, present, out);
}

// Neither item may lack a sample, since no flags are passed. Unless the pair layout is used and
// out2 is out1 + nclusters, each output receives whole vectors and needs centres.stride entries.
void euclideanPairAvx2(const CentreColumns& centres, const double* x1, const double* x2, double* out1, double* out2) {
  euclideanPairAll<Avx2Lanes>(centres, x1, x2, out1, out2);
}

bool pieceAvx2(const PieceWork& work, std::size_t begin, std::size_t end) {
  return pieceAll<Avx2Lanes>(work, begin, end);
}

// The loop steps by kSumLine doubles, so both arrays must reach the next multiple of it when
// length is not one.
void addRowAvx2(double* sums, const double* row, std::size_t length) { addRowAll<Avx2Lanes>(sums, row, length); }

// Items are taken in blocks of four, so begin belongs on a multiple of 4: the range 4 to 10 covers
// blocks 1 and 2.
bool blockPieceAvx2(const BlockPieceWork& work, std::size_t begin, std::size_t end) {
  return blockPieceAll<Avx2Lanes>(work, begin, end);
}

// Only items whose bit in known is clear get a new value in out; the other entries keep what they
// held.
void blockOwnAvx2(const CentreColumns& centres, const double* blocks, std::size_t blockSize, std::size_t itemCount,
                  const int* assignment, const unsigned char* known, double weightSum, double* out) {
  blockOwnAll<Avx2Lanes>(centres, blocks, blockSize, itemCount, assignment, known, weightSum, out);
}

void blockListAvx2(const CentreColumns& centres, const double* block, const int* list, int count, double weightSum,
                   double* out) {
  blockListAll<Avx2Lanes>(centres, block, list, count, weightSum, out);
}

bool allFiniteAvx2(const double* v, std::size_t count) { return allFiniteAll<Avx2Lanes>(v, count); }

void laneBoundsAvx2(const double* d, std::size_t count, const BoundConstants& k, double* lower, double* upper) {
  laneBoundsAll<Avx2Lanes>(d, count, k, lower, upper);
}

void blockLanesAvx2(const CentreColumns& centres, const double* block, const int* centreOfLane, double weightSum,
                    double* out) {
  blockLanesAll<Avx2Lanes>(centres, block, centreOfLane, weightSum, out);
}

// An empty list writes zeros to sums, which is overwritten and not added to.
void blockSumsAvx2(const double* block, std::size_t rowStride, const int* rows, int rowCount, int width,
                       double* sums) {
  blockSumsAll<Avx2Lanes>(block, rowStride, rows, rowCount, width, sums);
}

}  // namespace qorvex::detail
