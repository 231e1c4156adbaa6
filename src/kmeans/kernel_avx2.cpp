// The Euclidean kernel on four lanes of 256-bit AVX. This file alone is
// compiled with -mavx2; call it only where the CPU supports AVX2.
#include <immintrin.h>

#include "kmeans/kernel_lanes.h"

namespace qorvex::detail {
namespace {

struct Avx2Lanes {
  static constexpr int kWidth = 4;
  using Vector = __m256d;
  using Mask = __m256d;  // all bits of a lane set where it is selected

  static Vector zero() { return _mm256_setzero_pd(); }
  static Vector broadcast(double v) { return _mm256_set1_pd(v); }
  static Vector load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, Vector v) { _mm256_storeu_pd(p, v); }
  static Mask loadMask(const std::uint64_t* p) {
    return _mm256_castsi256_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static Vector sub(Vector a, Vector b) { return _mm256_sub_pd(a, b); }
  static Vector mul(Vector a, Vector b) { return _mm256_mul_pd(a, b); }
  static Vector add(Vector a, Vector b) { return _mm256_add_pd(a, b); }
  // blendv takes its second operand where the mask's sign bit is set.
  static Vector select(Mask m, Vector a, Vector b) { return _mm256_blendv_pd(b, a, m); }
  static Vector div(Vector a, Vector b) { return _mm256_div_pd(a, b); }
  static Vector min(Vector a, Vector b) { return _mm256_min_pd(a, b); }
  static Vector finish(Vector s, Vector w, Vector length) {
    const Vector q = _mm256_mul_pd(_mm256_div_pd(s, w), length);
    const Vector noWeight = _mm256_cmp_pd(w, _mm256_setzero_pd(), _CMP_EQ_OQ);
    return _mm256_blendv_pd(q, _mm256_setzero_pd(), noWeight);
  }
};

}  // namespace

void euclideanAvx2(const CentreColumns& centres, const double* x, const int* present, double* out) {
  euclideanAll<Avx2Lanes>(centres, x, present, out);
}

void euclideanPairAvx2(const CentreColumns& centres, const double* x1, const double* x2, double* out1, double* out2) {
  euclideanPairAll<Avx2Lanes>(centres, x1, x2, out1, out2);
}

bool pieceAvx2(const PieceWork& work, std::size_t begin, std::size_t end) {
  return pieceAll<Avx2Lanes>(work, begin, end);
}

void addRowAvx2(double* sums, const double* row, std::size_t length) { addRowAll<Avx2Lanes>(sums, row, length); }

void blockSumsAvx2(const double* block, std::size_t rowStride, const int* rows, int rowCount, int width,
                       double* sums) {
  blockSumsAll<Avx2Lanes>(block, rowStride, rows, rowCount, width, sums);
}

}  // namespace qorvex::detail
