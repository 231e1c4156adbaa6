// Tests of the nine distance measures, the letter selector and the ranking
// helpers. Missing values are written as NaN in the case tables; the tables
// handed to the measures carry NaN there too, with flag 0, so a measure that
// read a missing value would show it.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kmeans/kmeans.h"

namespace {

using qorvex::DistanceMeasure;
using qorvex::FlagTable;
using qorvex::ValueTable;

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// Two vectors laid out for a measure in both orientations. Side A is item 1
// of a two-item table whose item 0 is a decoy; side B is item 0 of a
// one-item table.
struct Layout {
  ValueTable a, b;
  FlagTable pa, pb;
};

Layout layout(const std::vector<double>& x, const std::vector<double>& y, bool byColumn) {
  const int n = static_cast<int>(x.size());
  Layout l;
  if (!byColumn) {
    l.a.reset(2, n, -99.0);
    l.pa.reset(2, n, 1);
    l.b.reset(1, n);
    l.pb.reset(1, n);
  } else {
    l.a.reset(n, 2, -99.0);
    l.pa.reset(n, 2, 1);
    l.b.reset(n, 1);
    l.pb.reset(n, 1);
  }
  for (int i = 0; i < n; ++i) {
    double& va = byColumn ? l.a[i][1] : l.a[1][i];
    int& fa = byColumn ? l.pa[i][1] : l.pa[1][i];
    double& vb = byColumn ? l.b[i][0] : l.b[0][i];
    int& fb = byColumn ? l.pb[i][0] : l.pb[0][i];
    va = x[i];
    fa = std::isnan(x[i]) ? 0 : 1;
    vb = y[i];
    fb = std::isnan(y[i]) ? 0 : 1;
  }
  return l;
}

double measureBoth(DistanceMeasure measure, const std::vector<double>& x, const std::vector<double>& y,
                   std::vector<double> weights, std::optional<int> lengthOverride = std::nullopt) {
  if (weights.empty()) weights.assign(x.size(), 1.0);
  const int length = lengthOverride.value_or(static_cast<int>(x.size()));
  const Layout rows = layout(x, y, false);
  const Layout cols = layout(x, y, true);
  const double byRow = measure(length, rows.a, rows.b, rows.pa, rows.pb, weights.data(), 1, 0, 0);
  const double byCol = measure(length, cols.a, cols.b, cols.pa, cols.pb, weights.data(), 1, 0, 1);
  // Both orientations visit the same elements in the same order.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(byRow), std::bit_cast<std::uint64_t>(byCol));
  return byRow;
}

DistanceMeasure measureOf(char letter) {
  DistanceMeasure m = nullptr;
  qorvex::selectDistance(letter, m);
  return m;
}

const char kLetters[] = {'e', 'b', 'h', 'c', 'a', 'u', 'x', 's', 'k'};

TEST(DistanceTest, WorkedExamples) {
  struct Case {
    char letter;
    std::vector<double> x, y, w;
    double expected;
    double tolerance;  // 0: the value is exact
  };
  const std::vector<double> x4 = {1, 2, 3, 4}, y4 = {2, 4, 5, 9};
  const Case cases[] = {
      {'e', x4, y4, {}, 34.0, 0},
      {'b', x4, y4, {}, 10.0, 0},
      {'h', x4, y4, {}, 1.0 / 1.54, 1e-15},  // 0.649350649350...
      {'c', x4, y4, {}, 0.0352361787622, 1e-12},
      {'a', x4, y4, {}, 0.0352361787622, 1e-12},
      {'u', x4, y4, {}, 0.00783492583565, 1e-13},
      {'x', x4, y4, {}, 0.00783492583565, 1e-13},
      {'s', x4, y4, {}, 0.0, 0},
      {'k', x4, y4, {}, 0.0, 0},
      // A missing element counts as the mean squared difference of the rest.
      {'e', {1, kMissing, 3}, {2, 2, 5}, {}, 7.5, 0},
      {'e', {1, 2, 3}, {2, kMissing, 5}, {}, 7.5, 0},
      {'e', {1, 2, 3}, {2, 2, 5}, {}, 5.0, 0},
      {'e', {1, 2, 3}, {2, 2, 5}, {2, 1, 1}, 4.5, 0},
      {'b', {1, kMissing, 3}, {2, 2, 5}, {}, 4.5, 0},
      // Reversed order.
      {'c', {1, 2, 3}, {3, 2, 1}, {}, 2.0, 0},
      {'a', {1, 2, 3}, {3, 2, 1}, {}, 0.0, 0},
      {'s', {1, 2, 3}, {3, 2, 1}, {}, 2.0, 1e-15},
      {'k', {1, 2, 3}, {3, 2, 1}, {}, 2.0, 0},
      // Ties.
      {'s', {1, 2, 2, 3}, {1, 3, 2, 4}, {}, 0.0513167019495, 1e-12},
      {'k', {1, 2, 2, 3}, {1, 3, 2, 4}, {}, 0.0871290708247, 1e-12},
      // Kendall: a pair tied on both sides counts nowhere (C = 2 here), a
      // pair tied on one side only counts on that side (C = 2, Ty = 1).
      {'k', {1, 1, 2}, {3, 3, 4}, {}, 0.0, 0},
      {'k', {1, 2, 3}, {1, 1, 2}, {}, 1.0 - 2.0 / std::sqrt(6.0), 1e-15},
      // A side without spread.
      {'c', {1, 1, 1}, {1, 2, 3}, {}, 1.0, 0},
      {'a', {1, 1, 1}, {1, 2, 3}, {}, 1.0, 0},
      {'k', {1, 1, 1}, {1, 2, 3}, {}, 1.0, 0},
      {'k', {1, 2, 3}, {4, 4, 4}, {}, 1.0, 0},
      {'u', {0, 0, 0}, {1, 2, 3}, {}, 1.0, 0},
      {'x', {1, 2, 3}, {0, 0, 0}, {}, 1.0, 0},
      // Spearman with a flat side, one usable element included: 1.0.
      {'s', {1, 1, 1}, {1, 2, 3}, {}, 1.0, 0},
      {'s', {1, 2, 3}, {5, 5, 5}, {}, 1.0, 0},
      {'s', {7, 7}, {7, 7}, {}, 1.0, 0},
      {'s', {1, kMissing, 3}, {2, 2, kMissing}, {}, 1.0, 0},
      // Harmonic: a zero difference anywhere ends the measure with 0.
      {'h', {1, 3}, {1, 1}, {}, 0.0, 0},
      {'h', {1, 3}, {2, 1}, {}, 0.8, 0},
      {'h', {1, 3, 5}, {2, 1, 5}, {}, 0.0, 0},
      {'h', {1, 3, 5}, {2, 1, kMissing}, {}, 1.0 / (1.25 / 2 * 3), 0},
      // Weights summing to zero.
      {'e', {1, 2}, {3, 5}, {0, 0}, 0.0, 0},
      {'b', {1, 2}, {3, 5}, {0, 0}, 0.0, 0},
      {'h', {1, 2}, {3, 5}, {0, 0}, 0.0, 0},
      {'c', {1, 2}, {3, 5}, {0, 0}, 0.0, 0},
      // Spearman and Kendall ignore the weights.
      {'s', {1, 2, 2, 3}, {1, 3, 2, 4}, {5, 0, 2, 9}, 0.0513167019495, 1e-12},
      {'k', {1, 2, 2, 3}, {1, 3, 2, 4}, {5, 0, 2, 9}, 0.0871290708247, 1e-12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "measure '" << c.letter << "' x=" << ::testing::PrintToString(c.x)
                                      << " y=" << ::testing::PrintToString(c.y));
    const double d = measureBoth(measureOf(c.letter), c.x, c.y, c.w);
    if (c.tolerance == 0) {
      EXPECT_EQ(d, c.expected);
    } else {
      EXPECT_NEAR(d, c.expected, c.tolerance);
    }
  }
}

TEST(DistanceTest, NoUsableElementOrNoLengthGivesZero) {
  for (char letter : kLetters) {
    SCOPED_TRACE(letter);
    const DistanceMeasure m = measureOf(letter);
    EXPECT_EQ(measureBoth(m, {1, kMissing, 3}, {kMissing, 2, kMissing}, {}), 0.0);
    EXPECT_EQ(measureBoth(m, {1, 2, 3}, {4, 6, 9}, {}, 0), 0.0);
    EXPECT_EQ(measureBoth(m, {1, 2, 3}, {4, 6, 9}, {}, -2), 0.0);
  }
  // Kendall needs a pair: one usable element is no pair.
  EXPECT_EQ(measureBoth(measureOf('k'), {1, kMissing, 3}, {2, 2, kMissing}, {}), 0.0);
}

TEST(DistanceTest, SelectDistanceByLetter) {
  struct Case {
    char letter;
    DistanceMeasure expected;
  };
  const Case cases[] = {
      {'e', qorvex::distEuclidean},  {'b', qorvex::distCityBlock},    {'h', qorvex::distHarmonic},
      {'c', qorvex::distPearson},    {'a', qorvex::distAbsPearson},   {'u', qorvex::distUncentred},
      {'x', qorvex::distAbsUncentred}, {'s', qorvex::distSpearman},   {'k', qorvex::distKendall},
      {'z', qorvex::distEuclidean},  {'E', qorvex::distEuclidean},    {'B', qorvex::distEuclidean},
      {'\0', qorvex::distEuclidean}, {'m', qorvex::distEuclidean},
  };
  for (const Case& c : cases) EXPECT_EQ(measureOf(c.letter), c.expected) << "letter " << int(c.letter);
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
  EXPECT_EQ(measureBoth(qorvex::distEuclidean, x, y, w), expected);
}

// The row kernel, the table measure in both orientations and a plain
// reference agree bit for bit on random rows with missing values.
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
    ASSERT_EQ(measureBoth(qorvex::distEuclidean, xm, ym, w), reference);
  }
}

// Every measure gives the same value in both orientations on random inputs
// with missing values and ties (measureBoth checks the two agree).
TEST(DistanceTest, OrientationsAgreeForEveryMeasure) {
  std::mt19937 rng(777);
  std::uniform_int_distribution<int> value(0, 6);
  std::bernoulli_distribution missing(0.15);
  for (char letter : kLetters) {
    SCOPED_TRACE(letter);
    for (int trial = 0; trial < 200; ++trial) {
      const int n = 1 + trial % 12;
      std::vector<double> x(n), y(n), w(n);
      for (int i = 0; i < n; ++i) {
        x[i] = missing(rng) ? kMissing : value(rng) * 0.5;
        y[i] = missing(rng) ? kMissing : value(rng) * 0.5;
        w[i] = 0.5 + value(rng);
      }
      const double d = measureBoth(measureOf(letter), x, y, w);
      EXPECT_FALSE(std::isnan(d));
    }
  }
}

TEST(DistanceTest, RankWithTies) {
  struct Case {
    std::vector<double> values, ranks;
  };
  const Case cases[] = {
      {{3, 1, 3, 3, 0.5}, {3, 1, 3, 3, 0}},
      {{1, 2, 2, 3}, {0, 1.5, 1.5, 3}},
      {{5}, {0}},
      {{2, 2}, {0.5, 0.5}},
      {{4, 3, 2, 1}, {3, 2, 1, 0}},
      {{-1, 7, -1, 7, 0}, {0.5, 3.5, 0.5, 3.5, 2}},
  };
  for (const Case& c : cases) {
    std::vector<double> ranks(c.values.size(), -1.0);
    qorvex::rankWithTies(static_cast<int>(c.values.size()), c.values.data(), ranks.data());
    EXPECT_EQ(ranks, c.ranks) << ::testing::PrintToString(c.values);
  }
}

TEST(DistanceTest, SortOrderAndCompareDoubles) {
  EXPECT_EQ(qorvex::compareDoubles(1.0, 2.0), -1);
  EXPECT_EQ(qorvex::compareDoubles(2.0, 2.0), 0);
  EXPECT_EQ(qorvex::compareDoubles(3.0, 2.0), 1);
  const std::vector<double> values = {0.5, -2.0, 9.0, 0.25, 3.0};
  std::vector<int> order(values.size(), -1);
  qorvex::sortOrder(static_cast<int>(values.size()), values.data(), order.data());
  EXPECT_EQ(order, (std::vector<int>{1, 3, 0, 4, 2}));
}

}  // namespace
