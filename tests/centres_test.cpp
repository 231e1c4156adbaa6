// Tests of the mean and median centre methods and of the median selection.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kmeans/kmeans.h"
#include "matrix_helpers.h"

namespace {

using qorvex::testmatrix::Matrix;
using qorvex::testmatrix::transposed;
using qorvex::CentreMethod;
using qorvex::FlagTable;
using qorvex::ValueTable;

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// A matrix from rows of values; NaN marks a missing value (flag 0). The NaN
// stays in the table, so a method that read a missing value would show it.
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

// Runs a method in the row orientation and, on the transposed matrix, in the
// column orientation; checks that both give the same centres (transposed),
// and returns the row-oriented ones. The output tables start with junk to
// show that every entry is written.
Centres centresBoth(CentreMethod method, int nclusters, const Matrix& m, const std::vector<int>& assignment) {
  const int rows = m.values.rows(), cols = m.values.cols();
  Centres byRow{ValueTable(nclusters, cols, -7.0), FlagTable(nclusters, cols, 9)};
  method(nclusters, rows, cols, m.values, m.present, assignment, byRow.values, byRow.present, 0);
  const Matrix t = transposed(m);
  Centres byCol{ValueTable(cols, nclusters, -7.0), FlagTable(cols, nclusters, 9)};
  method(nclusters, cols, rows, t.values, t.present, assignment, byCol.values, byCol.present, 1);
  for (int c = 0; c < nclusters; ++c) {
    for (int d = 0; d < cols; ++d) {
      EXPECT_EQ(byRow.values[c][d], byCol.values[d][c]) << "cluster " << c << " dimension " << d;
      EXPECT_EQ(byRow.present[c][d], byCol.present[d][c]) << "cluster " << c << " dimension " << d;
    }
  }
  return byRow;
}

const CentreMethod kMethods[] = {qorvex::clusterMeans, qorvex::clusterMedians};

TEST(CentresTest, MeansOfPresentValues) {
  const Matrix m = matrixOf({{1.0, 4.0}, {kMissing, 6.0}, {2.0, 11.0}, {10.0, 20.0}});
  const Centres c = centresBoth(qorvex::clusterMeans, 2, m, {0, 0, 0, 1});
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
  EXPECT_EQ(centresBoth(qorvex::clusterMeans, 1, m, {0, 0, 0}).values[0][0], 0.0);
  const Matrix reordered = matrixOf({{1e16}, {-1e16}, {1.0}});
  EXPECT_EQ(centresBoth(qorvex::clusterMeans, 1, reordered, {0, 0, 0}).values[0][0], 1.0 / 3.0);
}

TEST(CentresTest, MediansOfPresentValues) {
  const Matrix m = matrixOf({{5.0, 1.0, 3.0},
                             {kMissing, 2.0, kMissing},
                             {1.0, 8.0, kMissing},
                             {3.0, 4.0, kMissing},
                             {-2.0, 0.5, 6.5}});
  const Centres c = centresBoth(qorvex::clusterMedians, 2, m, {0, 0, 0, 0, 1});
  EXPECT_EQ(c.values[0][0], 3.0);  // 5, 1, 3
  EXPECT_EQ(c.values[0][1], 3.0);  // 1, 2, 8, 4: (2 + 4) / 2
  EXPECT_EQ(c.values[0][2], 3.0);  // one present value
  EXPECT_EQ(c.values[1][0], -2.0);
  EXPECT_EQ(c.values[1][2], 6.5);
  EXPECT_EQ(c.present, FlagTable(2, 3, 1));

  const Matrix two = matrixOf({{1.0}, {kMissing}, {4.0}});
  EXPECT_EQ(centresBoth(qorvex::clusterMedians, 1, two, {0, 0, 0}).values[0][0], 2.5);
}

// A cluster whose members all lack a dimension gets 0.0 and flag 0 there,
// and a cluster with no members gets them everywhere; the rest is unaffected.
TEST(CentresTest, AbsentDimensionsAndEmptyClusters) {
  const Matrix m = matrixOf({{1.0, kMissing}, {3.0, kMissing}, {5.0, 7.0}, {9.0, 8.0}});
  for (CentreMethod method : kMethods) {
    SCOPED_TRACE(method == qorvex::clusterMeans ? "means" : "medians");
    const Centres c = centresBoth(method, 3, m, {0, 0, 2, 2});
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
}

// Both orientations agree on random matrices with missing values
// (centresBoth compares them); medians also match a sort-based median.
TEST(CentresTest, RandomAssignmentsBothOrientations) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> small(0, 5);
  std::bernoulli_distribution missing(0.25);
  for (int trial = 0; trial < 100; ++trial) {
    const int rows = 1 + trial % 13, cols = 1 + trial % 4, k = 1 + trial % 5;
    std::vector<std::vector<double>> data(rows, std::vector<double>(cols));
    std::vector<int> assignment(rows);
    for (int r = 0; r < rows; ++r) {
      assignment[r] = std::uniform_int_distribution<int>(0, k - 1)(rng);
      for (int c = 0; c < cols; ++c) data[r][c] = missing(rng) ? kMissing : small(rng) * 0.25;
    }
    const Matrix m = matrixOf(data);
    centresBoth(qorvex::clusterMeans, k, m, assignment);
    const Centres med = centresBoth(qorvex::clusterMedians, k, m, assignment);
    for (int cl = 0; cl < k; ++cl) {
      for (int c = 0; c < cols; ++c) {
        std::vector<double> v;
        for (int r = 0; r < rows; ++r) {
          if (assignment[r] == cl && !std::isnan(data[r][c])) v.push_back(data[r][c]);
        }
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        const double expected = n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5;
        ASSERT_EQ(med.values[cl][c], expected);
        ASSERT_EQ(med.present[cl][c], n > 0 ? 1 : 0);
      }
    }
  }
}

TEST(CentresTest, MedianOfExamples) {
  struct Case {
    std::vector<double> x;
    double expected;
  };
  const Case cases[] = {
      {{3.0, 1.0, 2.0}, 2.0},
      {{4.0, 1.0, 3.0, 2.0}, 2.5},
      {{5.0, 5.0, 1.0, 5.0}, 5.0},
      {{9.0, 1.0, 8.0, 2.0, 7.0, 3.0}, 5.0},
      {{1.0, 4.0}, 2.5},
      {{7.0}, 7.0},
      {{}, 0.0},
  };
  for (const Case& c : cases) {
    std::vector<double> x = c.x;
    EXPECT_EQ(qorvex::medianOf(static_cast<int>(x.size()), x.data()), c.expected)
        << ::testing::PrintToString(c.x);
  }
  EXPECT_EQ(qorvex::medianOf(-1, nullptr), 0.0);
}

// The selection against a sort-based median, on many random arrays of every
// length 0..20, drawn from few distinct values so that ties abound. The
// array keeps its values (possibly reordered) and is untouched for n <= 2.
TEST(CentresTest, MedianOfMatchesSortedMedian) {
  std::mt19937 rng(2024);
  for (int n = 0; n <= 20; ++n) {
    for (int trial = 0; trial < 3000; ++trial) {
      const int distinct = 1 + trial % 6;
      std::uniform_int_distribution<int> pick(0, distinct - 1);
      std::vector<double> x(n);
      for (double& v : x) v = trial % 7 == 0 ? std::uniform_real_distribution<double>(-1, 1)(rng) : pick(rng) * 1.5;
      std::vector<double> sorted = x;
      std::sort(sorted.begin(), sorted.end());
      const double expected = n == 0       ? 0.0
                              : n % 2 == 1 ? sorted[n / 2]
                              : n == 2     ? (x[1] + x[0]) * 0.5
                                           : (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
      std::vector<double> work = x;
      ASSERT_EQ(qorvex::medianOf(n, work.data()), expected) << ::testing::PrintToString(x);
      if (n <= 2) {
        ASSERT_EQ(work, x);
      } else {
        std::sort(work.begin(), work.end());
        ASSERT_EQ(work, sorted);
      }
    }
  }
}

}  // namespace
