// The Euclidean distance between two rows with missing values.
//
// Only the elements present on both sides count. The sums start at 0.0 and
// run in element order; the order of the operations inside each term is
// part of the result and must not be rearranged.
#include "kmeans/kmeans.h"

namespace qorvex {

// Returns a squared distance, with no root taken: the weighted mean of the squared differences,
// scaled up to the full length so that items with gaps stay comparable. With length 4, unit
// weights and three usable differences 1, 2, 2, the sum is 9, the mean 3 and the result 12.
double euclideanRows(int length, const double* x, const int* presentX, const double* y,
                     const int* presentY, const double* weights) {
  if (length <= 0) return 0.0;
  double s = 0.0;
  double w = 0.0;
  for (int i = 0; i < length; ++i) {
    if (presentX[i] != 0 && presentY[i] != 0) {
      const double d = x[i] - y[i];
      s += (d * weights[i]) * d;
      w += weights[i];
    }
  }
  if (w == 0.0) return 0.0;
  return (s / w) * length;
}

}  // namespace qorvex
