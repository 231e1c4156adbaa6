// The accelerated k-means passes skip the distances their bounds settle.
// Here: the bounds against exact arithmetic (every computed distance, also
// where its squares fall below the normal range, lies inside them), the
// block kernels bit for bit against euclideanRows, and the pruned engine
// against the plain one, for every kernel variant this CPU runs, on inputs
// made to stress the margins: exact ties, duplicate and constant rows,
// values near 1e150 and 1e-150, more clusters than distinct rows, missing
// values.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/parallel.h"
#include "kernel_helpers.h"
#include "kmeans/kernel.h"
#include "kmeans/kmeans.h"
#include "random/random.h"

namespace qorvex {
namespace {

using detail::KernelVariant;
using kerneltest::bits;
using kerneltest::variantName;

// The test data of this file, from the shared recurrence.
class Data : public kerneltest::Recurrence {
 public:
  explicit Data(std::uint64_t seed) : Recurrence(seed, 0x2545F4914F6CDD1DULL) {}
};

// ---- The bounds against exact arithmetic -------------------------------------

// Values a * 2^e with |a| < 2^50: their differences, squares and a sum of
// up to 128 squares are exact in a 128-bit integer, scaled by 2^(2e), and
// exact in binary128; so is the square of any double.
using Exact = __float128;

Exact exactSquare(double v) { return static_cast<Exact>(v) * static_cast<Exact>(v); }

struct ExactPair {
  std::vector<double> x, y;
  Exact squared;  // the exact sum of squared differences
};

ExactPair exactPair(Data& data, int m, int exponent, bool close) {
  ExactPair p;
  unsigned __int128 sum = 0;
  for (int j = 0; j < m; ++j) {
    const std::int64_t a = data.integer(50);
    // Close pairs differ in few bits: their squares are tiny next to the
    // values, and, at the small exponents, below the normal range.
    const std::int64_t b = close ? a + data.integer(4) : data.integer(50);
    p.x.push_back(std::ldexp(static_cast<double>(a), exponent));
    p.y.push_back(std::ldexp(static_cast<double>(b), exponent));
    const std::int64_t d = a - b;
    sum += static_cast<unsigned __int128>(static_cast<__int128>(d) * d);
  }
  // 2^(2 exponent) as a binary128 power of two, made by halving or doubling.
  Exact scale = 1;
  for (int e = 0; e < 2 * std::abs(exponent); ++e) scale = exponent < 0 ? scale / 2 : scale * 2;
  p.squared = static_cast<Exact>(sum) * scale;
  return p;
}

TEST(PruningBounds, HoldForEveryComputedDistanceAgainstExactArithmetic) {
  Data data(4242);
  // From values whose squares underflow to those near the top of the range.
  const int exponents[] = {-1074, -1060, -600, -560, -300, -52, 0, 60, 400, 440};
  int checked = 0, roundedAway = 0, belowNormal = 0;
  for (const int m : {1, 2, 3, 8, 38, 128}) {
    const detail::BoundConstants k = detail::boundConstantsFor(m);
    const std::vector<double> weights(static_cast<std::size_t>(m), 1.0);
    const std::vector<int> present(static_cast<std::size_t>(m), 1);
    for (const int exponent : exponents) {
      for (int trial = 0; trial < 300; ++trial) {
        const ExactPair p = exactPair(data, m, exponent, trial % 2 == 0);
        const double d = euclideanRows(m, p.x.data(), present.data(), p.y.data(), present.data(), weights.data());
        if (!std::isfinite(d)) {
          EXPECT_EQ(detail::lowerDistanceOf(d, k), 0.0);
          EXPECT_FALSE(detail::upperDistanceOf(d, k) < std::numeric_limits<double>::infinity());
          continue;
        }
        SCOPED_TRACE(::testing::Message() << "m " << m << ", exponent " << exponent << ", trial " << trial);
        const double lower = detail::lowerDistanceOf(d, k);
        const double upper = detail::upperDistanceOf(d, k);
        ASSERT_LE(exactSquare(lower), p.squared) << "distance " << d;
        ASSERT_GE(exactSquare(upper), p.squared) << "distance " << d;
        // The drift of a centre: the same bound from the plain sum of the
        // squared differences.
        double sum = 0.0;
        for (int j = 0; j < m; ++j) sum += (p.x[j] - p.y[j]) * (p.x[j] - p.y[j]);
        ASSERT_GE(exactSquare(detail::upperDistanceOf(sum, k)), p.squared);
        ++checked;
        roundedAway += static_cast<Exact>(d) != p.squared;
        belowNormal += d < std::numeric_limits<double>::min() && p.squared != 0;
      }
    }
  }
  // Most distances were rounded, and some came out below the normal range.
  EXPECT_GT(checked, 10000);
  EXPECT_GT(roundedAway, checked / 2);
  EXPECT_GT(belowNormal, 100);
}

// The same bounds by each kernel variant's own lane arithmetic (which may
// take a root some other way than the correctly rounded one).
class LaneBoundsTest : public ::testing::TestWithParam<KernelVariant> {
 protected:
  void SetUp() override {
    if (!detail::variantSupported(GetParam())) {
      GTEST_SKIP() << "this CPU (or this build) does not run the " << variantName(GetParam()) << " kernel";
    }
  }
};

TEST_P(LaneBoundsTest, HoldAgainstExactArithmetic) {
  const detail::Kernel kernel = detail::kernelOf(GetParam());
  Data data(4343);
  const int exponents[] = {-1074, -1060, -600, -560, -520, -300, -52, 0, 60, 400, 440, 480};
  int checked = 0;
  for (const int m : {1, 3, 38, 128}) {
    const detail::BoundConstants k = detail::boundConstantsFor(m);
    const std::vector<double> weights(static_cast<std::size_t>(m), 1.0);
    const std::vector<int> present(static_cast<std::size_t>(m), 1);
    for (const int exponent : exponents) {
      std::vector<ExactPair> pairs;
      std::vector<double> d;
      for (int trial = 0; trial < 64; ++trial) {
        pairs.push_back(exactPair(data, m, exponent, trial % 2 == 0));
        d.push_back(euclideanRows(m, pairs.back().x.data(), present.data(), pairs.back().y.data(), present.data(),
                                  weights.data()));
      }
      std::vector<double> lower(d.size()), upper(d.size());
      kernel.laneBounds(d.data(), d.size(), k, lower.data(), upper.data());
      for (std::size_t t = 0; t < d.size(); ++t) {
        SCOPED_TRACE(::testing::Message() << "m " << m << ", exponent " << exponent << ", distance " << d[t]);
        if (!std::isfinite(d[t])) {
          EXPECT_EQ(lower[t], 0.0);
          EXPECT_FALSE(upper[t] < std::numeric_limits<double>::infinity());
          continue;
        }
        ASSERT_LE(exactSquare(lower[t]), pairs[t].squared);
        // A NaN bound from above settles nothing; any other must hold.
        if (!std::isnan(upper[t])) {
          ASSERT_GE(exactSquare(upper[t]), pairs[t].squared);
        }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 2000);
}

INSTANTIATE_TEST_SUITE_P(Variants, LaneBoundsTest,
                         ::testing::Values(KernelVariant::portable, KernelVariant::avx2, KernelVariant::avx512),
                         [](const ::testing::TestParamInfo<KernelVariant>& info) { return variantName(info.param); });

// The threshold: a centre whose lower bound reaches T(U) has a computed
// distance no smaller than the own centre's, strictly where it is above;
// here on centres whose exact distance is within a few parts in 10^12 of
// the own centre's, on either side, where the computed distances tie or
// cross over.
TEST(PruningBounds, ThresholdSettlesOnlyCentresNoNearer) {
  Data data(99);
  int settled = 0, open = 0;
  for (const int m : {1, 3, 38}) {
    const detail::BoundConstants k = detail::boundConstantsFor(m);
    const std::vector<double> weights(static_cast<std::size_t>(m), 1.0);
    const std::vector<int> present(static_cast<std::size_t>(m), 1);
    for (int trial = 0; trial < 20000; ++trial) {
      std::vector<double> x(static_cast<std::size_t>(m)), a(x.size()), c(x.size());
      const double scale = trial % 3 == 0 ? 1e-150 : (trial % 3 == 1 ? 1.0 : 1e150);
      // c lies on the ray from x through a, 1 + e times as far.
      const double e = (data.below(2) == 0 ? -1.0 : 1.0) * std::pow(10.0, -17.0 + 6.0 * data.uniform());
      for (std::size_t j = 0; j < x.size(); ++j) {
        x[j] = scale * (data.uniform() - 0.5);
        a[j] = scale * (data.uniform() - 0.5);
        c[j] = x[j] + (a[j] - x[j]) * (1.0 + e);
      }
      const double da = euclideanRows(m, x.data(), present.data(), a.data(), present.data(), weights.data());
      const double dc = euclideanRows(m, x.data(), present.data(), c.data(), present.data(), weights.data());
      const double lower = detail::lowerDistanceOf(dc, k);
      const double upper = detail::upperDistanceOf(da, k);
      const double threshold = detail::thresholdOf(upper, k);
      SCOPED_TRACE(::testing::Message() << "m " << m << ", trial " << trial << ", e " << e);
      // The bound from a computed distance is itself an upper bound: T of
      // it must hold as T of any other.
      if (lower >= threshold) {
        ASSERT_GE(dc, da);
      }
      if (lower > threshold) {
        ASSERT_GT(dc, da);
      }
      if (lower >= upper) {
        ASSERT_GE(dc, da);
      }
      if (lower > upper) {
        ASSERT_GT(dc, da);
      }
      (lower >= threshold ? settled : open) += 1;
    }
  }
  // Both sides of the margin were reached.
  EXPECT_GT(settled, 5000);
  EXPECT_GT(open, 5000);
}

// ---- The block kernels ---------------------------------------------------------

class BlockKernelTest : public ::testing::TestWithParam<KernelVariant> {
 protected:
  void SetUp() override {
    if (!detail::variantSupported(GetParam())) {
      GTEST_SKIP() << "this CPU (or this build) does not run the " << variantName(GetParam()) << " kernel";
    }
  }
};

double stressValue(Data& data, int style) {
  switch (style) {
    case 0:
      return 20.0 * (data.uniform() - 0.5);
    case 1:  // exact ties and signed zeros
      return std::array<double, 6>{-0.0, 0.0, 1.0, -1.0, 2.0, 0.5}[static_cast<std::size_t>(data.below(6))];
    case 2:
      return 1e150 * (data.uniform() - 0.5);
    case 3:
      return 1e-150 * (1.0 + 1e-8 * data.uniform());
    default: {
      const double special[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(), 1e300, 3.0};
      return special[data.below(5)];
    }
  }
}

// The same bits; for a NaN only that it is one (which operand's sign and
// payload an addition passes on is the compiler's choice; the passes run
// the blocks only where no NaN can arise).
bool same(double got, double want) { return std::isnan(want) ? std::isnan(got) : bits(got) == bits(want); }

// Every distance of a block to a list of centres, and of each lane to a
// centre of its own, against euclideanRows; unit and uneven weights, k up
// to past two vectors of centres (where the lanes' own centres are looked
// up one by one), infinite and NaN centres.
TEST_P(BlockKernelTest, SameBitsAsEuclideanRows) {
  const detail::Kernel kernel = detail::kernelOf(GetParam());
  const int lanes = kernel.lanes;
  Data data(515);
  int compared = 0;
  for (const int style : {0, 1, 2, 3, 4}) {
    for (const int k : {1, 2, 3, 4, 5, 8, 9, 12, 16, 17, 33}) {
      for (const int m : {0, 1, 3, 8, 38}) {
        for (const bool unit : {true, false}) {
          SCOPED_TRACE(::testing::Message() << "style " << style << ", k " << k << ", m " << m
                                            << (unit ? ", unit weights" : ", uneven weights"));
          ValueTable centres(k, m);
          FlagTable centrePresent(k, m, 1);
          for (int c = 0; c < k; ++c) {
            for (int j = 0; j < m; ++j) centres[c][j] = stressValue(data, style == 4 && data.below(4) != 0 ? 0 : style);
          }
          std::vector<double> weights(static_cast<std::size_t>(m), 1.0);
          double weightSum = unit ? static_cast<double>(m) : 0.0;
          if (!unit) {
            for (double& w : weights) {
              w = data.below(4) == 0 ? 0.0 : 3.0 * data.uniform();
              weightSum += w;
            }
          }
          detail::CentreLayout layout;
          layout.assign(centres, centrePresent, k, m, lanes, weights.data());
          // One block of `lanes` items, sample-major.
          ValueTable items(lanes, m);
          std::vector<double> block(static_cast<std::size_t>(m * lanes));
          for (int l = 0; l < lanes; ++l) {
            for (int j = 0; j < m; ++j) {
              items[l][j] = stressValue(data, style == 4 ? 0 : style);
              block[static_cast<std::size_t>(j * lanes + l)] = items[l][j];
            }
          }
          std::vector<int> list;
          for (int c = 0; c < k; ++c) {
            if (data.below(3) != 0 || c == k - 1) list.push_back(c);
          }
          std::vector<double> out(list.size() * static_cast<std::size_t>(lanes), -1.0);
          kernel.blockList(layout.columns(), block.data(), list.data(), static_cast<int>(list.size()), weightSum,
                           out.data());
          std::vector<int> own(static_cast<std::size_t>(lanes));
          for (int& o : own) o = data.below(k);
          std::vector<double> ownOut(static_cast<std::size_t>(lanes), -1.0);
          kernel.blockLanes(layout.columns(), block.data(), own.data(), weightSum, ownOut.data());
          const FlagTable itemPresent(lanes, m, 1);
          for (int l = 0; l < lanes; ++l) {
            for (std::size_t t = 0; t < list.size(); ++t) {
              const double expected =
                  euclideanRows(m, items[l], itemPresent[l], centres[list[t]], centrePresent[list[t]], weights.data());
              ASSERT_TRUE(same(out[t * static_cast<std::size_t>(lanes) + static_cast<std::size_t>(l)], expected))
                  << "lane " << l << ", centre " << list[t];
              ++compared;
            }
            const double expected = euclideanRows(m, items[l], itemPresent[l], centres[own[static_cast<std::size_t>(l)]],
                                                  centrePresent[own[static_cast<std::size_t>(l)]], weights.data());
            ASSERT_TRUE(same(ownOut[static_cast<std::size_t>(l)], expected)) << "lane " << l;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 10000);
}

INSTANTIATE_TEST_SUITE_P(Variants, BlockKernelTest,
                         ::testing::Values(KernelVariant::portable, KernelVariant::avx2, KernelVariant::avx512),
                         [](const ::testing::TestParamInfo<KernelVariant>& info) { return variantName(info.param); });

// ---- The pruned engine against the plain one -------------------------------------

struct KMeansResult {
  std::vector<int> assignment;
  std::vector<std::uint64_t> centreBits;
  FlagTable flags;
  std::uint64_t errorBits = 0;
  int timesFound = 0;
  std::int32_t nextDraw = 0;
};

bool operator==(const KMeansResult& a, const KMeansResult& b) {
  return a.assignment == b.assignment && a.centreBits == b.centreBits && a.flags == b.flags &&
         a.errorBits == b.errorBits && a.timesFound == b.timesFound && a.nextDraw == b.nextDraw;
}

struct Input {
  std::string what;
  ValueTable values;
  FlagTable present;
  int k;
  int passes;
};

KMeansResult run(const Input& in, KMeansEngine engine, KMeansStatistics* statistics,
                 const std::vector<int>* rows = nullptr) {
  // A fresh stream: a Generator that has never drawn.
  Generator gen;
  const int n = rows != nullptr ? static_cast<int>(rows->size()) : in.values.rows();
  const int m = in.values.cols();
  const std::vector<double> weights(static_cast<std::size_t>(m), 1.0);
  KMeansResult r;
  r.assignment.assign(static_cast<std::size_t>(n), -1);
  ValueTable centres(in.k, m, -1.0);
  r.flags = FlagTable(in.k, m, -1);
  double error = -1.0;
  if (rows != nullptr) {
    runKMeansOnRows(gen, in.k, *rows, m, in.values, in.present, weights.data(), in.passes, r.assignment, centres,
                    r.flags, error, r.timesFound, engine, statistics);
  } else {
    runKMeans(gen, in.k, n, m, in.values, in.present, weights.data(), in.passes, r.assignment, centres, r.flags, error,
              r.timesFound, engine, statistics);
  }
  for (int c = 0; c < in.k; ++c) {
    for (int j = 0; j < m; ++j) r.centreBits.push_back(bits(centres[c][j]));
  }
  r.errorBits = bits(error);
  r.nextDraw = nextCombinedValue(gen);
  return r;
}

// Groups around planted profiles in one of several styles.
Input makeInput(std::uint64_t seed, const std::string& style, int n, int m, int k) {
  Data data(seed);
  Input in{style, ValueTable(n, m), FlagTable(n, m, 1), k, 1 + static_cast<int>(seed % 3)};
  const int groups = 2 + data.below(6);
  std::vector<std::vector<double>> profiles(static_cast<std::size_t>(groups));
  for (auto& p : profiles) {
    for (int j = 0; j < m; ++j) p.push_back(20.0 * (data.uniform() - 0.5));
  }
  for (int i = 0; i < n; ++i) {
    const auto& p = profiles[static_cast<std::size_t>(data.below(groups))];
    const double noise = data.uniform();
    for (int j = 0; j < m; ++j) {
      double v = p[static_cast<std::size_t>(j)] + 2.0 * noise * (data.uniform() - 0.5);
      if (style == "ties") v = std::round(p[static_cast<std::size_t>(j)] / 8.0) + data.below(2);
      if (style == "huge") v *= 1e149;
      if (style == "tiny") v = 1e-150 * (1.0 + 1e-9 * v);
      if (style == "mixed scales") v *= i % 3 == 0 ? 1e-150 : 1.0;
      // Sums of these overflow: centres and distances that are not finite,
      // where every distance is computed without the blocks.
      if (style == "overflow") v = (i % 5 == 0 ? 1.7e307 : 1.0) * v;
      in.values[i][j] = v;
    }
    if (style == "duplicate and constant rows") {
      if (i % 4 == 1) {
        for (int j = 0; j < m; ++j) in.values[i][j] = in.values[i - 1][j];
      }
      if (i % 4 == 2) {
        for (int j = 0; j < m; ++j) in.values[i][j] = in.values[i][0];
      }
    }
  }
  if (style == "few distinct rows") {
    // More clusters than distinct rows: every row one of three.
    for (int i = 3; i < n; ++i) {
      for (int j = 0; j < m; ++j) in.values[i][j] = in.values[i % 3][j];
    }
  }
  if (style == "midpoints") {
    // Every other row exactly between two others: ties between centres
    // that the kernel's roundings may or may not break.
    for (int i = 2; i < n; i += 2) {
      for (int j = 0; j < m; ++j) in.values[i][j] = 0.5 * in.values[i - 1][j] + 0.5 * in.values[(i + 3) % n][j];
    }
  }
  if (style == "missing values") {
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < m; ++j) {
        if (data.below(10) == 0) {
          in.present[i][j] = 0;
          in.values[i][j] = std::numeric_limits<double>::quiet_NaN();
        }
      }
    }
  }
  return in;
}

// The arena parallel work runs on: useThreads(n) gives the test an arena of
// n threads; every test ends without one.
std::unique_ptr<ThreadArena> gArena;
std::optional<ArenaScope> gScope;
void useThreads(int threads) {
  gScope.reset();
  gArena = std::make_unique<ThreadArena>(threads);
  gScope.emplace(*gArena);
}

class PrunedEngineTest : public ::testing::TestWithParam<KernelVariant> {
 protected:
  void SetUp() override {
    if (!detail::variantSupported(GetParam())) {
      GTEST_SKIP() << "this CPU (or this build) does not run the " << variantName(GetParam()) << " kernel";
    }
  }
  void TearDown() override {
    testing::clearEngineKernel();
    gScope.reset();
    gArena.reset();
  }
};

TEST_P(PrunedEngineTest, SameRunsAsThePlainEngine) {
  const char* styles[] = {"spread",      "ties",         "duplicate and constant rows", "huge",
                          "tiny",        "mixed scales", "few distinct rows",           "midpoints",
                          "missing values", "overflow"};
  std::vector<Input> inputs;
  std::uint64_t seed = 700;
  for (const char* style : styles) {
    // With more clusters than distinct rows a pass can run long before it
    // comes back to a partition it had: those inputs stay small.
    const bool few = std::string(style) == "few distinct rows";
    // Rows of whole cache lines (16 samples): complete ones are read in
    // place, through the row list too.
    const std::array<int, 3> shapes[] = {{60, 5, 4}, {few ? 24 : 300, 12, few ? 5 : 9}, {few ? 30 : 700, 38, 10},
                                         {few ? 20 : 90, 3, few ? 7 : 12}, {few ? 24 : 200, 16, 6}};
    for (const auto& shape : shapes) inputs.push_back(makeInput(++seed, style, shape[0], shape[1], shape[2]));
  }
  long long skipped = 0;
  for (const Input& in : inputs) {
    SCOPED_TRACE(::testing::Message() << in.what << ": " << in.values.rows() << " items, " << in.values.cols()
                                      << " samples, k " << in.k << ", " << in.passes << " passes");
    useThreads(1);
    const KMeansResult reference = run(in, KMeansEngine::plain, nullptr);
    testing::setEngineKernel(GetParam());
    KMeansStatistics first;
    for (int threads : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << "threads " << threads);
      useThreads(threads);
      KMeansStatistics figures;
      EXPECT_TRUE(run(in, KMeansEngine::accelerated, &figures) == reference);
      // The work does not depend on the threads either.
      if (threads == 1) {
        first = figures;
      } else {
        EXPECT_EQ(figures.distancesComputed, first.distancesComputed);
        EXPECT_EQ(figures.distancesSkipped, first.distancesSkipped);
      }
    }
    skipped += first.distancesSkipped;
    // Over a row list with repeats, laid out from the tables themselves.
    std::vector<int> rows;
    for (int i = 0; i < in.values.rows(); ++i) rows.push_back((i * 7) % in.values.rows());
    useThreads(1);
    testing::clearEngineKernel();
    const KMeansResult listed = run(in, KMeansEngine::plain, nullptr, &rows);
    testing::setEngineKernel(GetParam());
    EXPECT_TRUE(run(in, KMeansEngine::accelerated, nullptr, &rows) == listed);
    testing::clearEngineKernel();
  }
  // The bounds did settle distances.
  EXPECT_GT(skipped, 100000);
}

// The nearest centres the bounds prove for the assignment of every gene
// are those nearestCentres computes with the kept centres (ties to the
// lowest number); the rest are -1. Subsamples of the stress inputs, for
// every variant.
TEST_P(PrunedEngineTest, ProvenNearestCentresAreTheAssignmentsOwn) {
  const char* styles[] = {"spread", "ties", "duplicate and constant rows", "huge", "tiny", "mixed scales",
                          "midpoints", "missing values"};
  std::uint64_t seed = 900;
  long long proven = 0, items = 0;
  testing::setEngineKernel(GetParam());
  for (const char* style : styles) {
    for (const auto& shape : {std::array<int, 3>{400, 6, 5}, std::array<int, 3>{900, 38, 10}}) {
      const Input in = makeInput(++seed, style, shape[0], shape[1], shape[2]);
      SCOPED_TRACE(::testing::Message() << style << ", k " << in.k);
      const int n = in.values.rows(), m = in.values.cols();
      std::vector<int> rows;
      for (int g = 0; g < n; g += 3) rows.push_back(g);
      for (int g = 1; g < n; g += 3) rows.push_back(g);
      const std::vector<double> weights(static_cast<std::size_t>(m), 1.0);
      std::vector<int> assignment(rows.size()), nearest(rows.size(), -7);
      ValueTable centres(in.k, m);
      FlagTable centrePresent(in.k, m);
      double error = 0.0;
      int found = 0;
      Generator gen;
      runKMeansOnRows(gen, in.k, rows, m, in.values, in.present, weights.data(), in.passes, assignment, centres,
                      centrePresent, error, found, KMeansEngine::accelerated, nullptr, {}, nearest);
      std::vector<int> all(static_cast<std::size_t>(n));
      nearestCentres(n, m, in.values, in.present, weights.data(), centres, centrePresent, in.k, all,
                     KMeansEngine::plain);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_GE(nearest[i], -1);
        if (nearest[i] >= 0) {
          ASSERT_EQ(nearest[i], all[static_cast<std::size_t>(rows[i])]) << "item " << i;
          ++proven;
        }
      }
      items += static_cast<long long>(rows.size());
      // Handed to the assignment, the proofs change nothing.
      std::vector<int> known(static_cast<std::size_t>(n), -1), withKnown(static_cast<std::size_t>(n));
      for (std::size_t i = 0; i < rows.size(); ++i) known[static_cast<std::size_t>(rows[i])] = nearest[i];
      for (KMeansEngine engine : {KMeansEngine::plain, KMeansEngine::accelerated}) {
        nearestCentres(n, m, in.values, in.present, weights.data(), centres, centrePresent, in.k, withKnown, engine,
                       nullptr, {}, known);
        EXPECT_EQ(withKnown, all);
      }
    }
  }
  // Most items' nearest centres were proven.
  EXPECT_GT(proven, items / 3);
}

INSTANTIATE_TEST_SUITE_P(Variants, PrunedEngineTest,
                         ::testing::Values(KernelVariant::portable, KernelVariant::avx2, KernelVariant::avx512),
                         [](const ::testing::TestParamInfo<KernelVariant>& info) { return variantName(info.param); });

}  // namespace
}  // namespace qorvex
