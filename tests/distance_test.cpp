// Tests of the Euclidean distance between rows. Missing values are written
// as NaN in the case tables; the rows handed to euclideanRows carry NaN
// there too, with flag 0, so a distance that read a missing value would
// show it.
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kmeans/kmeans.h"

namespace {

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

std::vector<int> flagsOf(const std::vector<double>& v) {
  std::vector<int> flags(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) flags[i] = std::isnan(v[i]) ? 0 : 1;
  return flags;
}

// euclideanRows of two rows, NaN marking a missing value; unit weights when
// none are given, and the rows' length unless told otherwise.
double distanceOf(const std::vector<double>& x, const std::vector<double>& y, std::vector<double> weights,
                  std::optional<int> lengthOverride = std::nullopt) {
  if (weights.empty()) weights.assign(x.size(), 1.0);
  const int length = lengthOverride.value_or(static_cast<int>(x.size()));
  const std::vector<int> px = flagsOf(x), py = flagsOf(y);
  return qorvex::euclideanRows(length, x.data(), px.data(), y.data(), py.data(), weights.data());
}

TEST(DistanceTest, WorkedExamples) {
  struct Case {
    std::vector<double> x, y, w;
    double expected;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, {2, 4, 5, 9}, {}, 34.0},
      // A missing element counts as the mean squared difference of the rest.
      {{1, kMissing, 3}, {2, 2, 5}, {}, 7.5},
      {{1, 2, 3}, {2, kMissing, 5}, {}, 7.5},
      {{1, 2, 3}, {2, 2, 5}, {}, 5.0},
      {{1, 2, 3}, {2, 2, 5}, {2, 1, 1}, 4.5},
      // Weights summing to zero.
      {{1, 2}, {3, 5}, {0, 0}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "x=" << ::testing::PrintToString(c.x)
                                      << " y=" << ::testing::PrintToString(c.y));
    EXPECT_EQ(distanceOf(c.x, c.y, c.w), c.expected);
  }
}

TEST(DistanceTest, NoUsableElementOrNoLengthGivesZero) {
  EXPECT_EQ(distanceOf({1, kMissing, 3}, {kMissing, 2, kMissing}, {}), 0.0);
  EXPECT_EQ(distanceOf({1, 2, 3}, {4, 6, 9}, {}, 0), 0.0);
  EXPECT_EQ(distanceOf({1, 2, 3}, {4, 6, 9}, {}, -2), 0.0);
}

// The Euclidean sums are S = sum (d*w)*d and W = sum w, and the result is
// (S / W) * length. With these inputs the groupings (d*d)*w and S*length/W
// round differently: only that order gives 5.333232432432433.
TEST(DistanceTest, EuclideanOperationOrder) {
  const std::vector<double> x = {1.54, 1.4, 2.34}, y = {2.34, 3.62, 2.73}, w = {3.7, 3.4, 4.0};
  double s = 0.0, sw = 0.0, squaredFirst = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double d = x[i] - y[i];
    s += (d * w[i]) * d;
    squaredFirst += (d * d) * w[i];
    sw += w[i];
  }
  const double expected = 5.333232432432433;
  ASSERT_EQ((s / sw) * 3, expected);
  ASSERT_NE((squaredFirst / sw) * 3, expected);
  ASSERT_NE(s * 3 / sw, expected);
  EXPECT_EQ(distanceOf(x, y, w), expected);
}

// The row kernel and a plain reference agree bit for bit on random rows
// with missing values; the missing values hold NaN.
TEST(DistanceTest, EuclideanRowsMatchesReference) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> value(-5.0, 5.0);
  std::uniform_real_distribution<double> weight(0.0, 2.0);
  std::bernoulli_distribution missing(0.2);
  for (int trial = 0; trial < 2000; ++trial) {
    const int n = 1 + trial % 37;
    std::vector<double> x(n), y(n), w(n);
    std::vector<int> px(n), py(n);
    double s = 0.0, sw = 0.0;
    for (int i = 0; i < n; ++i) {
      x[i] = value(rng);
      y[i] = value(rng);
      w[i] = trial % 2 ? 1.0 : weight(rng);
      px[i] = missing(rng) ? 0 : 1;
      py[i] = missing(rng) ? 0 : 1;
      if (px[i] && py[i]) {
        const double d = x[i] - y[i];
        s += (d * w[i]) * d;
        sw += w[i];
      }
    }
    const double reference = sw == 0.0 ? 0.0 : (s / sw) * n;
    ASSERT_EQ(qorvex::euclideanRows(n, x.data(), px.data(), y.data(), py.data(), w.data()), reference);
    std::vector<double> xm = x, ym = y;
    for (int i = 0; i < n; ++i) {
      if (!px[i]) xm[i] = kMissing;
      if (!py[i]) ym[i] = kMissing;
    }
    ASSERT_EQ(distanceOf(xm, ym, w), reference);
  }
}

}  // namespace
