// Cluster centres by the arithmetic mean of the members' present values.
#include "kmeans/kmeans.h"

namespace qorvex {

// Adds each row's present values into its cluster's centre, then divides by a count kept per
// cluster and column, so that a missing value does not dilute the mean. Every assignment[r] must
// lie in 0..nclusters-1, as it is used as an index unchecked.
void clusterMeans(int nclusters, int rowCount, int columnCount, const ValueTable& values,
                  const FlagTable& present, std::span<const int> assignment, ValueTable& centres,
                  FlagTable& centrePresent) {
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
        // With no present member the centre stays 0.0, without a 0/0.
        centrePresent[c][d] = 0;
      }
    }
  }
}

}  // namespace qorvex
