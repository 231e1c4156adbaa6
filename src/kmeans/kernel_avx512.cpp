// The Euclidean kernel on eight lanes of 512-bit AVX-512F. This file alone
// is compiled with -mavx512f; call it only where the CPU supports it.
#include <immintrin.h>

#include "kmeans/kernel_lanes.h"

namespace qorvex::detail {
namespace {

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
    return _mm512_test_epi64_mask(words, words);
  }
  static Vector sub(Vector a, Vector b) { return _mm512_sub_pd(a, b); }
  static Vector mul(Vector a, Vector b) { return _mm512_mul_pd(a, b); }
  static Vector add(Vector a, Vector b) { return _mm512_add_pd(a, b); }
  // mask_blend takes its third operand where the mask bit is set.
  static Vector select(Mask m, Vector a, Vector b) { return _mm512_mask_blend_pd(m, b, a); }
  static Vector div(Vector a, Vector b) { return _mm512_div_pd(a, b); }
  // a < b ? a : b as a compare and a blend (GCC 12 warns about the
  // undefined pass-through operand inside _mm512_min_pd).
  static Vector min(Vector a, Vector b) { return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(a, b, _CMP_LT_OQ), b, a); }
  static Vector finish(Vector s, Vector w, Vector length) {
    const Vector q = _mm512_mul_pd(_mm512_div_pd(s, w), length);
    const Mask noWeight = _mm512_cmp_pd_mask(w, _mm512_setzero_pd(), _CMP_EQ_OQ);
    return _mm512_mask_blend_pd(noWeight, q, _mm512_setzero_pd());
  }
};

}  // namespace

void euclideanAvx512(const CentreColumns& centres, const double* x, const int* present, double* out) {
  euclideanAll<Avx512Lanes>(centres, x, present, out);
}

void euclideanPairAvx512(const CentreColumns& centres, const double* x1, const double* x2, double* out1, double* out2) {
  euclideanPairAll<Avx512Lanes>(centres, x1, x2, out1, out2);
}

bool pieceAvx512(const PieceWork& work, std::size_t begin, std::size_t end) {
  return pieceAll<Avx512Lanes>(work, begin, end);
}

void addRowAvx512(double* sums, const double* row, std::size_t length) { addRowAll<Avx512Lanes>(sums, row, length); }

void blockSumsAvx512(const double* block, std::size_t rowStride, const int* rows, int rowCount, int width,
                       double* sums) {
  blockSumsAll<Avx512Lanes>(block, rowStride, rows, rowCount, width, sums);
}

}  // namespace qorvex::detail
