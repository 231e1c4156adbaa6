// Tests of the centre means.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "kmeans/kmeans.h"
#include "matrix_helpers.h"

namespace {

using qorvex::testmatrix::Matrix;
using qorvex::FlagTable;
using qorvex::ValueTable;

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// A matrix from rows of values; NaN marks a missing value (flag 0). The NaN
// stays in the table, so a mean that read a missing value would show it.
Matrix matrixOf(const std::vector<std::vector<double>>& rows) {
  const int r = static_cast<int>(rows.size());
  const int c = r == 0 ? 0 : static_cast<int>(rows[0].size());
  Matrix m{ValueTable(r, c), FlagTable(r, c)};
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < c; ++j) {
      m.values[i][j] = rows[i][j];
      m.present[i][j] = std::isnan(rows[i][j]) ? 0 : 1;
    }
  }
  return m;
}

struct Centres {
  ValueTable values;
  FlagTable present;
};

// The centre means of the rows of m under `assignment`. The output tables
// start with junk to show that every entry is written.
Centres meansOf(int nclusters, const Matrix& m, const std::vector<int>& assignment) {
  const int rows = m.values.rows(), cols = m.values.cols();
  Centres c{ValueTable(nclusters, cols, -7.0), FlagTable(nclusters, cols, 9)};
  qorvex::clusterMeans(nclusters, rows, cols, m.values, m.present, assignment, c.values, c.present);
  return c;
}

TEST(CentresTest, MeansOfPresentValues) {
  const Matrix m = matrixOf({{1.0, 4.0}, {kMissing, 6.0}, {2.0, 11.0}, {10.0, 20.0}});
  const Centres c = meansOf(2, m, {0, 0, 0, 1});
  EXPECT_EQ(c.values[0][0], 1.5);  // 1 and 2 next to one missing value
  EXPECT_EQ(c.values[0][1], 7.0);
  EXPECT_EQ(c.values[1][0], 10.0);
  EXPECT_EQ(c.values[1][1], 20.0);
  EXPECT_EQ(c.present, FlagTable(2, 2, 1));
}

// The mean is the plain sum in increasing item order, then one division:
// 1e16 + 1 rounds back to 1e16, so the third value cancels everything.
TEST(CentresTest, MeanSumsInItemOrder) {
  const Matrix m = matrixOf({{1e16}, {1.0}, {-1e16}});
  EXPECT_EQ(meansOf(1, m, {0, 0, 0}).values[0][0], 0.0);
  const Matrix reordered = matrixOf({{1e16}, {-1e16}, {1.0}});
  EXPECT_EQ(meansOf(1, reordered, {0, 0, 0}).values[0][0], 1.0 / 3.0);
}

// A cluster whose members all lack a dimension gets 0.0 and flag 0 there,
// and a cluster with no members gets them everywhere; the rest is unaffected.
TEST(CentresTest, AbsentDimensionsAndEmptyClusters) {
  const Matrix m = matrixOf({{1.0, kMissing}, {3.0, kMissing}, {5.0, 7.0}, {9.0, 8.0}});
  const Centres c = meansOf(3, m, {0, 0, 2, 2});
  EXPECT_EQ(c.values[0][0], 2.0);
  EXPECT_EQ(c.present[0][0], 1);
  EXPECT_EQ(c.values[0][1], 0.0);
  EXPECT_EQ(c.present[0][1], 0);
  EXPECT_EQ(c.values[1][0], 0.0);
  EXPECT_EQ(c.values[1][1], 0.0);
  EXPECT_EQ(c.present[1][0], 0);
  EXPECT_EQ(c.present[1][1], 0);
  EXPECT_EQ(c.values[2][0], 7.0);
  EXPECT_EQ(c.values[2][1], 7.5);
  EXPECT_EQ(c.present[2][0], 1);
  EXPECT_EQ(c.present[2][1], 1);
}

}  // namespace
