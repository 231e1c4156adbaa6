// Cluster centres by arithmetic mean or by median of the members' present
// values, in either orientation, and the median selection they use.
#include <algorithm>
#include <utility>
#include <vector>

#include "kmeans/kmeans.h"

namespace qorvex {

void clusterMeans(int nclusters, int rowCount, int columnCount, const ValueTable& values,
                  const FlagTable& present, std::span<const int> assignment, ValueTable& centres,
                  FlagTable& centrePresent, int byColumn) {
  if (byColumn == 0) {
    FlagTable counts(nclusters, columnCount, 0);
    for (int c = 0; c < nclusters; ++c) {
      for (int d = 0; d < columnCount; ++d) centres[c][d] = 0.0;
    }
    for (int r = 0; r < rowCount; ++r) {
      const int c = assignment[r];
      const double* row = values[r];
      const int* flags = present[r];
      double* centre = centres[c];
      int* count = counts[c];
      for (int d = 0; d < columnCount; ++d) {
        if (flags[d] != 0) {
          centre[d] += row[d];
          count[d] += 1;
        }
      }
    }
    for (int c = 0; c < nclusters; ++c) {
      for (int d = 0; d < columnCount; ++d) {
        if (counts[c][d] > 0) {
          centres[c][d] /= counts[c][d];
          centrePresent[c][d] = 1;
        } else {
          centrePresent[c][d] = 0;
        }
      }
    }
    return;
  }

  // Items are columns, dimensions rows; centre c is column c.
  FlagTable counts(rowCount, nclusters, 0);
  for (int d = 0; d < rowCount; ++d) {
    for (int c = 0; c < nclusters; ++c) centres[d][c] = 0.0;
  }
  for (int i = 0; i < columnCount; ++i) {
    const int c = assignment[i];
    for (int d = 0; d < rowCount; ++d) {
      if (present[d][i] != 0) {
        centres[d][c] += values[d][i];
        counts[d][c] += 1;
      }
    }
  }
  for (int d = 0; d < rowCount; ++d) {
    for (int c = 0; c < nclusters; ++c) {
      if (counts[d][c] > 0) {
        centres[d][c] /= counts[d][c];
        centrePresent[d][c] = 1;
      } else {
        centrePresent[d][c] = 0;
      }
    }
  }
}

void clusterMedians(int nclusters, int rowCount, int columnCount, const ValueTable& values,
                    const FlagTable& present, std::span<const int> assignment, ValueTable& centres,
                    FlagTable& centrePresent, int byColumn) {
  const int itemCount = byColumn == 0 ? rowCount : columnCount;
  const int dimensionCount = byColumn == 0 ? columnCount : rowCount;
  // One scratch array for the whole call, with room for every item.
  std::vector<double> scratch(static_cast<std::size_t>(std::max(itemCount, 0)));
  for (int c = 0; c < nclusters; ++c) {
    for (int d = 0; d < dimensionCount; ++d) {
      int m = 0;
      for (int i = 0; i < itemCount; ++i) {
        if (assignment[i] != c) continue;
        if (byColumn == 0) {
          if (present[i][d] != 0) scratch[m++] = values[i][d];
        } else {
          if (present[d][i] != 0) scratch[m++] = values[d][i];
        }
      }
      double& centre = byColumn == 0 ? centres[c][d] : centres[d][c];
      int& flag = byColumn == 0 ? centrePresent[c][d] : centrePresent[d][c];
      if (m > 0) {
        centre = medianOf(m, scratch.data());
        flag = 1;
      } else {
        centre = 0.0;
        flag = 0;
      }
    }
  }
}

double medianOf(int n, double* x) {
  if (n <= 0) return 0.0;
  if (n == 1) return x[0];
  if (n == 2) return (x[1] + x[0]) * 0.5;

  // Hoare's selection: narrow the bracket [lo, hi] around the wanted rank
  // (odd n: half; even n: half-1 and half) by partitioning around a
  // median-of-three pivot until the bracket holds one or two places.
  const bool even = n % 2 == 0;
  const int half = n / 2;
  int lo = 0;
  int hi = n - 1;
  do {
    double small = x[lo];
    double large = x[hi];
    if (x[hi] < x[lo]) std::swap(small, large);
    const double mid = x[(lo + hi) / 2];
    const double pivot = mid > large ? large : (mid < small ? small : mid);

    // Afterwards x[lo..i-1] <= pivot and x[j+1..hi] >= pivot.
    int i = lo;
    int j = hi;
    for (;;) {
      while (x[i] < pivot) ++i;
      while (x[j] > pivot) --j;
      if (i >= j) break;
      std::swap(x[i], x[j]);
      ++i;
      --j;
      if (i > j) break;
    }

    if (!even) {
      if (j < half) lo = i;
      if (i > half) hi = j;
      if (i == half && j == half) return pivot;
    } else {
      if (j == half - 1 && i == half) {
        // The partition splits exactly between the two middle ranks.
        double below = x[lo];
        for (int k = lo + 1; k <= j; ++k) below = std::max(below, x[k]);
        double above = x[i];
        for (int k = i + 1; k <= hi; ++k) above = std::min(above, x[k]);
        return (below + above) * 0.5;
      }
      if (j < half - 1) lo = i;
      if (i > half) hi = j;
      if (i == j) {
        if (i == half - 1) lo = half - 1;
        if (j == half) hi = half;
      }
    }
  } while (lo < hi - 1);

  if (even) return (x[half - 1] + x[half]) * 0.5;
  if (x[lo] > x[hi]) std::swap(x[lo], x[hi]);
  return x[half];
}

}  // namespace qorvex
