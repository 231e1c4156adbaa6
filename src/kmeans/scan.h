// Inside the k-means library: scans of a row of distances that the
// assignment makes once per item, inline where they are used, and the
// target rule of the k-means passes, which the piece kernels follow (their
// copy, targetIn in kernel_lanes.h, is compiled for each instruction set).
// Not for the SIMD kernels' translation units: these are compiled for the
// baseline instruction set only, and an inline function compiled for two
// sets could be merged into the wrong one.
#pragma once

#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qorvex::detail {

// The smallest of d[0..k) below +inf, or +inf. It is taken in several
// running minima at once, which need no order: each starts at +inf and
// takes only strictly smaller values, so a NaN never enters (as it never
// wins a comparison of a scan) and +inf never counts.
inline double smallestOf(const double* d, int k) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
#if defined(__SSE2__)
  // Two lanes per running minimum: min_pd(a, m) is a < m ? a : m, lane by
  // lane, the scan's own comparison.
  __m128d m0 = _mm_set1_pd(kInf);
  __m128d m1 = m0;
  int c = 0;
  for (; c + 4 <= k; c += 4) {
    m0 = _mm_min_pd(_mm_loadu_pd(d + c), m0);
    m1 = _mm_min_pd(_mm_loadu_pd(d + c + 2), m1);
  }
  if (c + 2 <= k) {
    m0 = _mm_min_pd(_mm_loadu_pd(d + c), m0);
    c += 2;
  }
  if (c < k) m1 = _mm_min_pd(_mm_loadl_pd(_mm_set1_pd(kInf), d + c), m1);
  m0 = _mm_min_pd(m1, m0);
  return _mm_cvtsd_f64(_mm_min_sd(_mm_unpackhi_pd(m0, m0), m0));
#else
  double m0 = kInf, m1 = kInf, m2 = kInf, m3 = kInf;
  int c = 0;
  for (; c + 4 <= k; c += 4) {
    m0 = d[c] < m0 ? d[c] : m0;
    m1 = d[c + 1] < m1 ? d[c + 1] : m1;
    m2 = d[c + 2] < m2 ? d[c + 2] : m2;
    m3 = d[c + 3] < m3 ? d[c + 3] : m3;
  }
  for (; c < k; ++c) m0 = d[c] < m0 ? d[c] : m0;
  m0 = m1 < m0 ? m1 : m0;
  m2 = m3 < m2 ? m3 : m2;
  return m2 < m0 ? m2 : m0;
#endif
}

// The first index c < k with d[c] == value, which some entry holds. Ties
// between equal values (0.0 and -0.0 among them) so go to the lowest index.
inline int firstAt(const double* d, int k, double value) {
#if defined(__SSE2__)
  const __m128d at = _mm_set1_pd(value);
  int c = 0;
  for (; c + 2 <= k; c += 2) {
    const int found = _mm_movemask_pd(_mm_cmpeq_pd(_mm_loadu_pd(d + c), at));
    if (found != 0) return c + ((found & 1) != 0 ? 0 : 1);
  }
  // None of the pairs holds it: the last entry (k odd) does.
  return c;
#else
  int c = 0;
  while (!(d[c] == value)) ++c;
  return c;
#endif
}

// The first index c < k at the smallest of d[0..k) below +inf, NaNs never
// counting: where a scan from +inf that takes every strictly smaller value
// ends. -1 when no entry is below +inf.
inline int firstSmallest(const double* d, int k) {
  const double smallest = smallestOf(d, k);
  if (!(smallest < std::numeric_limits<double>::infinity())) return -1;
  return firstAt(d, k, smallest);
}

// Where the scan of kmeansPass ends for an item in cluster `own` with
// distances d[0..k): it starts at its own centre and moves on to every
// centre strictly nearer than the nearest seen so far. That is its own
// centre unless some centre is strictly nearer, and otherwise the
// lowest-numbered centre at the smallest distance (the scan reaches that
// one first and nothing beats it). `best` receives the distance to the
// returned centre, that centre's own entry. Most items stay, so the centre
// at the smallest distance is looked for only when it beats their own.
inline int targetOf(const double* d, int k, int own, double& best) {
  const double smallest = smallestOf(d, k);
  if (!(smallest < d[own])) {
    best = d[own];
    return own;
  }
  const int c = firstAt(d, k, smallest);
  best = d[c];
  return c;
}

}  // namespace qorvex::detail
