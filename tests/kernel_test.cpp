// The accelerated k-means engine against the straightforward code, bit for
// bit: every Euclidean kernel variant this CPU runs against euclideanRows,
// nearestCentres against nearestCentre, and the accelerated runKMeans
// against the reference passes, for several thread counts. Inputs have
// missing values, zero and uneven weights, and magnitudes whose squares
// overflow; values marked missing hold NaN, inf or huge numbers, so a
// missing value that leaked into a sum would show.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_helpers.h"
#include "kmeans/kernel.h"
#include "kmeans/kmeans.h"
#include "kmeans/scan.h"
#include "core/parallel.h"
#include "core/parallel_testing.h"
#include "random/random.h"
#include "random/testing.h"
#include "search/search.h"

namespace qorvex {
namespace {

// The tests' generator: each test starts it afresh where it needs a fresh
// stream (a Generator that has never drawn).
qorvex::Generator gen;

using detail::KernelVariant;
using kerneltest::bits;
using kerneltest::variantName;

// The test data of this file, from the shared recurrence.
class Data : public kerneltest::Recurrence {
 public:
  explicit Data(std::uint64_t seed) : Recurrence(seed, 0x632BE59BD9B4E019ULL) {}
};

// How the values of a table are drawn.
struct Style {
  const char* name;
  double missing;  // share of missing values
  bool huge;       // magnitudes up to 1.7e308: squares and differences overflow
  int weights;     // 0: all 1; 1: uneven in [0, 3) with some exactly 0; 2: all 0
  bool holes;      // a sample no centre has, a centre with no value, a gene with none
  bool coarse;     // values from a few small numbers, signed zeros among them: many exact ties
};

const Style kStyles[] = {
    {"complete", 0.0, false, 0, false, false},       {"sparse", 0.05, false, 1, false, false},
    {"holes", 0.2, false, 1, true, false},           {"mostly missing", 0.85, false, 0, false, false},
    {"huge", 0.1, true, 1, true, false},             {"huge complete", 0.0, true, 0, false, false},
    {"zero weights", 0.1, false, 2, false, false},   {"coarse", 0.1, false, 0, false, true},
    {"coarse uneven", 0.0, false, 1, true, true},
};

double drawValue(Data& data, const Style& style) {
  if (style.coarse) {
    const double choices[] = {-0.0, 0.0, 1.0, -1.0, 2.0, 0.5};
    return choices[data.below(6)];
  }
  if (!style.huge) return 20.0 * (data.uniform() - 0.5);
  switch (data.below(4)) {
    case 0:
      return (data.uniform() - 0.5) * 2.0 * 1.7e308;
    case 1:
      return (data.uniform() - 0.5) * 1e160;
    default:
      return (data.uniform() - 0.5) * 10.0;
  }
}

// What a missing entry holds: never read by a correct distance.
double garbage(Data& data) {
  const double choices[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), 1.7e308, -3.0};
  return choices[data.below(5)];
}

void fillTable(Data& data, const Style& style, ValueTable& values, FlagTable& present) {
  for (int r = 0; r < values.rows(); ++r) {
    for (int j = 0; j < values.cols(); ++j) {
      present[r][j] = data.uniform() < style.missing ? 0 : 1 + data.below(3);  // any nonzero means present
      values[r][j] = present[r][j] != 0 ? drawValue(data, style) : garbage(data);
    }
  }
}

void clearRow(Data& data, ValueTable& values, FlagTable& present, int r) {
  for (int j = 0; j < values.cols(); ++j) {
    present[r][j] = 0;
    values[r][j] = garbage(data);
  }
}

struct Scene {
  ValueTable genes;
  FlagTable genePresent;
  ValueTable centres;
  FlagTable centrePresent;
  std::vector<double> weights;
};

Scene makeScene(std::uint64_t seed, const Style& style, int geneCount, int k, int m) {
  Data data(seed);
  Scene s{ValueTable(geneCount, m), FlagTable(geneCount, m), ValueTable(k, m), FlagTable(k, m),
          std::vector<double>(static_cast<std::size_t>(m), 1.0)};
  fillTable(data, style, s.genes, s.genePresent);
  fillTable(data, style, s.centres, s.centrePresent);
  for (double& w : s.weights) {
    if (style.weights == 1) w = data.below(4) == 0 ? 0.0 : 3.0 * data.uniform();
    if (style.weights == 2) w = 0.0;
  }
  if (style.holes && m > 0) {
    const int hole = data.below(m);
    for (int c = 0; c < k; ++c) {
      s.centrePresent[c][hole] = 0;
      s.centres[c][hole] = garbage(data);
    }
    if (k > 1) clearRow(data, s.centres, s.centrePresent, data.below(k));
    if (geneCount > 1) clearRow(data, s.genes, s.genePresent, data.below(geneCount));
  }
  return s;
}

std::string describe(const Style& style, int k, int m) {
  return std::string(style.name) + ", k " + std::to_string(k) + ", m " + std::to_string(m);
}

// The arena parallel work runs on: useThreads(n) gives the test an
// arena of n threads; every test ends without one.
std::unique_ptr<ThreadArena> gArena;
std::optional<ArenaScope> gScope;
void useThreads(int threads) {
  gScope.reset();
  gArena = std::make_unique<ThreadArena>(threads);
  gScope.emplace(*gArena);
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { gen = qorvex::Generator{}; }
  void TearDown() override {
    gScope.reset();
    gArena.reset();
  }
};

constexpr KMeansEngine kBothEngines[] = {KMeansEngine::plain, KMeansEngine::accelerated};

const char* engineName(KMeansEngine engine) { return engine == KMeansEngine::plain ? "plain" : "accelerated"; }

// ---- The kernel ---------------------------------------------------------

// Each test runs once per variant, skipped where this CPU or build lacks it.
class KernelVariantTest : public ::testing::TestWithParam<KernelVariant> {
 protected:
  void SetUp() override {
    if (!detail::variantSupported(GetParam())) {
      GTEST_SKIP() << "this CPU (or this build) does not run the " << variantName(GetParam()) << " kernel";
    }
  }
};

TEST_P(KernelVariantTest, SameBitsAsEuclideanRows) {
  const detail::Kernel kernel = detail::kernelOf(GetParam());
  ASSERT_EQ(kernel.variant, GetParam());
  const int sampleCounts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 13, 16, 17, 31, 33, 60, 64, 70};
  constexpr int kGenes = 7;
  std::uint64_t seed = 0;
  int infinite = 0, notANumber = 0, zero = 0, pairChecks = 0, sharedBufferChecks = 0;
  for (const Style& style : kStyles) {
    for (int m : sampleCounts) {
      for (int k = 1; k <= 41; ++k) {
        SCOPED_TRACE(describe(style, k, m));
        const Scene s = makeScene(++seed, style, kGenes, k, m);
        detail::CentreLayout layout;
        layout.assign(s.centres, s.centrePresent, k, m, kernel.lanes, s.weights.data());
        ASSERT_EQ(layout.stride() % kernel.lanes, 0);
        ASSERT_GE(layout.stride(), k);
        std::vector<double> out(static_cast<std::size_t>(layout.stride()));
        std::vector<double> unflagged(static_cast<std::size_t>(layout.stride()));
        std::vector<double> pairOut(static_cast<std::size_t>(layout.stride()));
        for (int g = 0; g < kGenes; ++g) {
          kernel.run(layout.columns(), s.genes[g], s.genePresent[g], out.data());
          // A gene with every sample may also go without its flags.
          const bool complete = std::all_of(s.genePresent[g], s.genePresent[g] + m, [](int f) { return f != 0; });
          if (complete) kernel.run(layout.columns(), s.genes[g], nullptr, unflagged.data());
          // And two such genes together, this one first or second.
          const int partner = g % 2 == 0 ? g + 1 : g - 1;
          const bool paired =
              complete && partner < kGenes &&
              std::all_of(s.genePresent[partner], s.genePresent[partner] + m, [](int f) { return f != 0; });
          if (paired) {
            std::vector<double> other(static_cast<std::size_t>(layout.stride()));
            if (g % 2 == 0) {
              kernel.runPair(layout.columns(), s.genes[g], s.genes[partner], pairOut.data(), other.data());
            } else {
              kernel.runPair(layout.columns(), s.genes[partner], s.genes[g], other.data(), pairOut.data());
            }
            // With the pair layout, also into one buffer with the second
            // item's results right after the first's: the same bits.
            if (layout.columns().pairStride != 0) {
              std::vector<double> both(2 * static_cast<std::size_t>(layout.stride()), -1.0);
              const int lower = std::min(g, partner);
              kernel.runPair(layout.columns(), s.genes[lower], s.genes[lower + 1], both.data(), both.data() + k);
              const double* mine = both.data() + (g == lower ? 0 : k);
              for (int c = 0; c < k; ++c) {
                ASSERT_EQ(bits(mine[c]), bits(pairOut[static_cast<std::size_t>(c)]))
                    << "gene " << g << " centre " << c << " in one buffer";
              }
              ++sharedBufferChecks;
            }
          }
          for (int c = 0; c < k; ++c) {
            const double expected =
                euclideanRows(m, s.genes[g], s.genePresent[g], s.centres[c], s.centrePresent[c], s.weights.data());
            ASSERT_EQ(bits(out[static_cast<std::size_t>(c)]), bits(expected))
                << "gene " << g << " centre " << c << ": " << out[static_cast<std::size_t>(c)] << " vs "
                << expected;
            if (complete) {
              ASSERT_EQ(bits(unflagged[static_cast<std::size_t>(c)]), bits(expected)) << "gene " << g << " unflagged";
            }
            if (complete && paired) {
              ASSERT_EQ(bits(pairOut[static_cast<std::size_t>(c)]), bits(expected)) << "gene " << g << " in a pair";
              ++pairChecks;
            }
            infinite += std::isinf(expected);
            notANumber += std::isnan(expected);
            zero += expected == 0.0;
          }
        }
      }
    }
  }
  // The inputs do reach the edges: overflowing sums, inf * 0, no usable
  // element or no weight.
  EXPECT_GT(infinite, 1000);
  EXPECT_GT(notANumber, 1000);
  EXPECT_GT(zero, 1000);
  EXPECT_GT(pairChecks, 10000);
  EXPECT_GT(sharedBufferChecks, 1000);
}

// Complete genes of finite values, huge and subnormal among them, against
// centres that also hold infinities of either sign and NaN (a mean whose
// sum overflowed both ways), unit weights: every kernel path (one gene,
// two, two in one buffer) must give euclideanRows' bits. Data values are
// never infinite or NaN, and every NaN the arithmetic makes is the same
// default NaN, the one used here.
TEST_P(KernelVariantTest, SameBitsWithInfiniteAndNaNCentres) {
  const detail::Kernel kernel = detail::kernelOf(GetParam());
  volatile double infinity = std::numeric_limits<double>::infinity();
  const double kInf = infinity;
  const double kNaN = infinity - infinity;
  const double finite[] = {1.0, -2.5, 0.0, -0.0, 3e200, -3e200, -7e-310, 12.25};
  const double special[] = {kInf, -kInf, kNaN};
  Data data(4242);
  int infinite = 0, notANumber = 0;
  for (const int m : {1, 2, 5, 8, 13}) {
    for (int k = 1; k <= 21; ++k) {
      SCOPED_TRACE(::testing::Message() << "k " << k << ", m " << m);
      constexpr int kGenes = 6;
      ValueTable genes(kGenes, m), centres(k, m);
      FlagTable genePresent(kGenes, m, 1), centrePresent(k, m, 1);
      for (int g = 0; g < kGenes; ++g) {
        for (int j = 0; j < m; ++j) genes[g][j] = finite[data.below(8)];
      }
      for (int c = 0; c < k; ++c) {
        for (int j = 0; j < m; ++j) centres[c][j] = data.below(6) == 0 ? special[data.below(3)] : finite[data.below(8)];
      }
      const std::vector<double> weights(static_cast<std::size_t>(m), 1.0);
      detail::CentreLayout layout;
      layout.assign(centres, centrePresent, k, m, kernel.lanes, weights.data());
      const std::size_t stride = static_cast<std::size_t>(layout.stride());
      for (int g = 0; g + 1 < kGenes; g += 2) {
        std::vector<double> one(stride), first(stride), second(stride), both(2 * stride);
        kernel.runPair(layout.columns(), genes[g], genes[g + 1], first.data(), second.data());
        if (layout.columns().pairStride != 0) {
          kernel.runPair(layout.columns(), genes[g], genes[g + 1], both.data(), both.data() + k);
        }
        for (int t = 0; t < 2; ++t) {
          kernel.run(layout.columns(), genes[g + t], nullptr, one.data());
          const double* paired = t == 0 ? first.data() : second.data();
          for (int c = 0; c < k; ++c) {
            const double expected =
                euclideanRows(m, genes[g + t], genePresent[g + t], centres[c], centrePresent[c], weights.data());
            const std::size_t at = static_cast<std::size_t>(c);
            ASSERT_EQ(bits(one[at]), bits(expected)) << "gene " << g + t << " centre " << c;
            ASSERT_EQ(bits(paired[at]), bits(expected)) << "gene " << g + t << " centre " << c << " in a pair";
            if (layout.columns().pairStride != 0) {
              ASSERT_EQ(bits(both[static_cast<std::size_t>(t * k + c)]), bits(expected))
                  << "gene " << g + t << " centre " << c << " in one buffer";
            }
            infinite += std::isinf(expected);
            notANumber += std::isnan(expected);
          }
        }
      }
    }
  }
  EXPECT_GT(infinite, 100);
  EXPECT_GT(notANumber, 100);
}

// The block sums against the plain loop, over lists of rows in any order
// (repeats too), every width the means use and rows longer than the width,
// with signed zeros, overflow to inf and NaN among the values.
TEST_P(KernelVariantTest, BlockSumsSameBitsAsThePlainLoop) {
  const detail::Kernel kernel = detail::kernelOf(GetParam());
  constexpr int kRows = 50;
  const struct {
    int width;
    int rowStride;
  } shapes[] = {{32, 32}, {32, 40}, {24, 24}, {16, 56}, {8, 8}, {8, 40}};
  std::uint64_t seed = 700;
  for (const auto& shape : shapes) {
    for (const Style& style : kStyles) {
      for (int count : {0, 1, 2, 3, 8, 9, 17, 49, 200}) {
        SCOPED_TRACE(::testing::Message() << style.name << ", " << count << " rows, width " << shape.width
                                          << ", row stride " << shape.rowStride);
        Data data(++seed);
        std::vector<double> table(static_cast<std::size_t>(kRows * shape.rowStride));
        for (double& v : table) v = data.below(20) == 0 ? garbage(data) : drawValue(data, style);
        std::vector<int> rows(static_cast<std::size_t>(count));
        for (int& r : rows) r = data.below(kRows);
        double sums[detail::kSumBlock];
        kernel.sums(table.data(), static_cast<std::size_t>(shape.rowStride), rows.data(), count, shape.width, sums);
        for (int e = 0; e < shape.width; ++e) {
          double expected = 0.0;
          for (int r : rows) expected += table[static_cast<std::size_t>(r * shape.rowStride + e)];
          // A NaN's sign and payload depend on which operand the compiler puts
          // first in an addition, in the plain loop as much as anywhere; a NaN
          // only has to stay a NaN.
          if (std::isnan(expected)) {
            ASSERT_TRUE(std::isnan(sums[e])) << "element " << e;
          } else {
            ASSERT_EQ(bits(sums[e]), bits(expected)) << "element " << e;
          }
        }
      }
    }
  }
}

// Centre rows duplicated from earlier ones: equal distances, where the
// lower number must win.
void duplicateCentres(Scene& s, Data& data);

// The piece of a distance pass against the plain rules written out here:
// every distance by euclideanRows, the target by the scan of the pass (from
// the item's own centre, on to every strictly nearer one), the tallies, and
// the sums of each target's rows added in item order from +0.0. Pieces
// that start at an odd item and hold an odd count, items with and without
// missing values (and complete items passed with their flags), k from 1
// past several lane widths, the pair layout on and off, centres with
// infinities and NaN, duplicated centres (exact ties), and without the sums.
TEST_P(KernelVariantTest, PieceSameAsThePlainRules) {
  const detail::Kernel kernel = detail::kernelOf(GetParam());
  volatile double infinity = std::numeric_limits<double>::infinity();
  const double special[] = {infinity, -infinity, infinity - infinity, 1e300};
  const struct Setup {
    const char* what;
    int style;       // index into kStyles
    bool special;    // centres with inf, -inf, NaN and huge values
    bool duplicate;  // centres copied from earlier ones
  } setups[] = {
      {"complete, unit weights", 0, false, false},
      {"complete, duplicated centres", 0, false, true},
      {"complete, infinite and NaN centres", 0, true, false},
      {"coarse values: exact ties and signed zeros", 7, false, true},
      {"coarse, uneven weights, holes", 8, false, true},
      {"missing values, uneven weights", 1, false, false},
      {"holes", 2, false, true},
      {"zero weights", 6, false, false},
  };
  const int clusterCounts[] = {1, 2, 3, 4, 5, 7, 8, 9, 10, 12, 13, 17};
  const int sampleCounts[] = {0, 1, 3, 8, 38};
  std::uint64_t seed = 31000;
  int paired = 0, unpaired = 0, moved = 0, stayed = 0;
  for (const Setup& setup : setups) {
    for (const int k : clusterCounts) {
      for (const int m : sampleCounts) {
        for (const bool sums : {true, false}) {
          SCOPED_TRACE(::testing::Message() << setup.what << ", k " << k << ", m " << m << (sums ? "" : ", no sums"));
          const int items = 2 * k + 7;
          Scene s = makeScene(++seed, kStyles[setup.style], items, k, m);
          Data data(seed);
          if (setup.special) {
            for (int c = 0; c < k; ++c) {
              for (int j = 0; j < m; ++j) {
                if (data.below(5) == 0) s.centres[c][j] = special[data.below(4)];
              }
            }
          }
          if (setup.duplicate) duplicateCentres(s, data);
          // The rows as the engine lays them out: padded to whole lines,
          // a missing value and the padding +0.0.
          const std::size_t rowStride = static_cast<std::size_t>(std::max(8, (m + 7) / 8 * 8));
          std::vector<double> rows(static_cast<std::size_t>(items) * rowStride, 0.0);
          std::vector<const int*> itemFlags(static_cast<std::size_t>(items));
          for (int i = 0; i < items; ++i) {
            const bool complete =
                std::all_of(s.genePresent[i], s.genePresent[i] + m, [](int f) { return f != 0; });
            // Some complete items come with their flags: the same results.
            itemFlags[static_cast<std::size_t>(i)] = complete && i % 5 != 3 ? nullptr : s.genePresent[i];
            for (int j = 0; j < m; ++j) {
              if (s.genePresent[i][j] != 0) rows[static_cast<std::size_t>(i) * rowStride + j] = s.genes[i][j];
            }
          }
          detail::CentreLayout layout;
          layout.assign(s.centres, s.centrePresent, k, m, kernel.lanes, s.weights.data());
          (layout.columns().pairStride != 0 ? paired : unpaired) += 1;
          std::vector<int> assignment(static_cast<std::size_t>(items)), snapshot(assignment.size());
          for (int& a : assignment) a = data.below(k);
          for (std::size_t i = 0; i < snapshot.size(); ++i) {
            snapshot[i] = data.below(3) == 0 ? data.below(k) : assignment[i];
          }
          // Outputs start from values the piece must add to or overwrite.
          std::vector<int> targets(assignment.size(), -7);
          std::vector<double> own(assignment.size(), -1.0), best(assignment.size(), -1.0);
          std::vector<int> stays(static_cast<std::size_t>(k), 3);
          std::vector<int> landed(static_cast<std::size_t>(k) + 1, 2);
          std::vector<double> targetSums(static_cast<std::size_t>(k) * rowStride, 0.0);
          std::vector<double> scratch(2 * static_cast<std::size_t>(layout.stride()));
          detail::PieceWork work;
          work.centres = &layout.columns();
          work.rows = rows.data();
          work.rowStride = rowStride;
          work.itemFlags = itemFlags.data();
          work.assignment = assignment.data();
          work.snapshot = snapshot.data();
          work.targets = targets.data();
          work.ownDistance = own.data();
          work.targetDistance = best.data();
          work.stayCount = stays.data();
          work.landedCount = sums ? landed.data() : nullptr;
          work.targetSums = sums ? targetSums.data() : nullptr;
          work.scratch = scratch.data();
          const std::size_t begin = 1, end = static_cast<std::size_t>(items);
          const bool differs = kernel.piece(work, begin, end);

          std::vector<int> expectedStays(static_cast<std::size_t>(k), 3);
          std::vector<int> expectedLanded(static_cast<std::size_t>(k) + 1, 2);
          std::vector<double> expectedSums(targetSums.size(), 0.0);
          bool expectedDiffers = false;
          for (std::size_t i = begin; i < end; ++i) {
            const int item = static_cast<int>(i);
            std::vector<double> d(static_cast<std::size_t>(k));
            for (int c = 0; c < k; ++c) {
              d[static_cast<std::size_t>(c)] = euclideanRows(m, s.genes[item], s.genePresent[item], s.centres[c],
                                                             s.centrePresent[c], s.weights.data());
            }
            int target = assignment[i];
            double nearest = d[static_cast<std::size_t>(target)];
            for (int c = 0; c < k; ++c) {
              if (d[static_cast<std::size_t>(c)] < nearest) {
                nearest = d[static_cast<std::size_t>(c)];
                target = c;
              }
            }
            ASSERT_EQ(targets[i], target) << "item " << i;
            ASSERT_EQ(bits(own[i]), bits(d[static_cast<std::size_t>(assignment[i])])) << "item " << i;
            ASSERT_EQ(bits(best[i]), bits(d[static_cast<std::size_t>(target)])) << "item " << i;
            (target == assignment[i] ? stayed : moved) += 1;
            expectedStays[static_cast<std::size_t>(target)] += target == assignment[i] ? 1 : 0;
            expectedLanded[static_cast<std::size_t>(target) + 1] += 1;
            expectedDiffers |= target != snapshot[i];
            for (std::size_t e = 0; e < rowStride; ++e) {
              expectedSums[static_cast<std::size_t>(target) * rowStride + e] += rows[i * rowStride + e];
            }
          }
          // The item before the piece is left alone.
          ASSERT_EQ(targets[0], -7);
          ASSERT_EQ(own[0], -1.0);
          EXPECT_EQ(differs, expectedDiffers);
          EXPECT_EQ(stays, expectedStays);
          if (sums) {
            EXPECT_EQ(landed, expectedLanded);
            for (std::size_t e = 0; e < targetSums.size(); ++e) {
              ASSERT_EQ(bits(targetSums[e]), bits(expectedSums[e])) << "sum entry " << e;
            }
          } else {
            EXPECT_EQ(landed, std::vector<int>(static_cast<std::size_t>(k) + 1, 2));
            EXPECT_EQ(targetSums, std::vector<double>(targetSums.size(), 0.0));
          }
        }
      }
    }
  }
  // Both layouts ran, and many items both moved and stayed.
  EXPECT_GT(paired, 20);
  EXPECT_GT(unpaired, 20);
  EXPECT_GT(moved, 1000);
  EXPECT_GT(stayed, 1000);
}

// Distances that tie though their sums of squares differ: over three
// samples, a * a < b * b for these two neighbouring doubles, and yet
// (S / 3) * 3 is the same for both. The target follows the distances: an
// item stays with its own centre when another one is nearer by its sum
// alone, and moves to the first centre at the smallest distance, not to
// the one with the smallest sum. Two items at the origin, in one pair.
TEST_P(KernelVariantTest, PieceTargetsFollowTheDistancesNotTheSums) {
  const detail::Kernel kernel = detail::kernelOf(GetParam());
  const double a = 1.7405034118331963, b = 1.7405034118331966;
  ASSERT_LT(a * a, b * b);
  ASSERT_EQ((a * a / 3.0) * 3.0, (b * b / 3.0) * 3.0);
  const struct Case {
    const char* what;
    std::vector<double> firsts;  // each centre's first value; the others are 0
    int own;
    int target;
  } cases[] = {
      {"stays when only the sum is smaller", {a, b, 5.0}, 1, 1},
      {"moves to the first at the smallest distance", {b, a, 5.0}, 2, 0},
      {"moves to the first, the smaller sum later", {5.0, b, 7.0, a}, 0, 1},
      {"a strictly nearer centre wins", {b, 5.0, 0.5}, 0, 2},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    const int k = static_cast<int>(t.firsts.size()), m = 3;
    ValueTable centres(k, m, 0.0);
    FlagTable centrePresent(k, m, 1);
    for (int c = 0; c < k; ++c) centres[c][0] = t.firsts[static_cast<std::size_t>(c)];
    const std::vector<double> weights(m, 1.0);
    detail::CentreLayout layout;
    layout.assign(centres, centrePresent, k, m, kernel.lanes, weights.data());
    std::vector<double> rows(16, 0.0), scratch(2 * static_cast<std::size_t>(layout.stride()));
    const std::vector<const int*> itemFlags(2, nullptr);
    const std::vector<int> assignment(2, t.own), snapshot(2, t.own);
    std::vector<int> targets(2, -1), stays(static_cast<std::size_t>(k), 0);
    std::vector<double> own(2), best(2);
    detail::PieceWork work;
    work.centres = &layout.columns();
    work.rows = rows.data();
    work.rowStride = 8;
    work.itemFlags = itemFlags.data();
    work.assignment = assignment.data();
    work.snapshot = snapshot.data();
    work.targets = targets.data();
    work.ownDistance = own.data();
    work.targetDistance = best.data();
    work.stayCount = stays.data();
    work.scratch = scratch.data();
    EXPECT_EQ(kernel.piece(work, 0, 2), t.own != t.target);
    const double* row = rows.data();
    const int* flags = centrePresent[0];
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(targets[static_cast<std::size_t>(i)], t.target) << "item " << i;
      EXPECT_EQ(bits(own[static_cast<std::size_t>(i)]),
                bits(euclideanRows(m, row, flags, centres[t.own], flags, weights.data())));
      EXPECT_EQ(bits(best[static_cast<std::size_t>(i)]),
                bits(euclideanRows(m, row, flags, centres[t.target], flags, weights.data())));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, KernelVariantTest,
                         ::testing::Values(KernelVariant::portable, KernelVariant::avx2, KernelVariant::avx512),
                         [](const ::testing::TestParamInfo<KernelVariant>& info) { return variantName(info.param); });

// ---- Nearest centres ------------------------------------------------------

// Centre rows duplicated from earlier ones: equal distances, where the
// lower number must win.
void duplicateCentres(Scene& s, Data& data) {
  const int k = s.centres.rows();
  for (int c = 1; c < k; ++c) {
    if (data.below(3) != 0) continue;
    const int from = data.below(c);
    std::copy_n(s.centres[from], s.centres.cols(), s.centres[c]);
    std::copy_n(s.centrePresent[from], s.centres.cols(), s.centrePresent[c]);
  }
}

TEST_F(EngineTest, NearestCentresMatchesNearestCentre) {
  struct Case {
    int genes, m, k;
    int style;  // index into kStyles
  };
  const Case cases[] = {
      {1, 5, 1, 0},    {40, 6, 3, 1},   {300, 12, 7, 2},  {300, 1, 9, 3},     {500, 8, 13, 4},
      {500, 3, 5, 5},  {200, 9, 4, 6},  {2600, 20, 17, 1}, {2600, 60, 12, 2}, {1500, 33, 40, 4},
      {1000, 0, 6, 0}, {700, 2, 21, 2},
  };
  std::uint64_t seed = 1000;
  for (const Case& c : cases) {
    const Style& style = kStyles[c.style];
    SCOPED_TRACE(describe(style, c.k, c.m) + ", genes " + std::to_string(c.genes));
    Scene s = makeScene(++seed, style, c.genes, c.k, c.m);
    Data data(seed);
    duplicateCentres(s, data);
    std::vector<int> expected(static_cast<std::size_t>(c.genes));
    for (int g = 0; g < c.genes; ++g) {
      expected[static_cast<std::size_t>(g)] = nearestCentre(c.m, s.genes, s.centres, s.genePresent,
                                                            s.centrePresent, s.weights.data(), g, c.k);
    }
    // With the complete genes found by nearestCentres itself and given by
    // the caller, made once.
    const std::vector<unsigned char> completeGenes = completeRows(s.genePresent, c.genes, c.m);
    for (KMeansEngine engine : kBothEngines) {
      for (int threads : {1, 2, 7}) {
        useThreads(threads);
        for (const bool given : {false, true}) {
          std::vector<int> nearest(static_cast<std::size_t>(c.genes), -1);
          nearestCentres(c.genes, c.m, s.genes, s.genePresent, s.weights.data(), s.centres, s.centrePresent, c.k,
                         nearest, engine, nullptr,
                         given ? std::span<const unsigned char>(completeGenes) : std::span<const unsigned char>());
          EXPECT_EQ(nearest, expected) << engineName(engine) << ", threads " << threads
                                       << (given ? ", complete genes given" : "");
        }
      }
    }
  }
}

// Which rows have every flag: any nonzero flag counts as present, and rows
// of every length around the presence check's 32-flag chunks.
TEST(CompleteRows, MarksRowsWithEveryFlag) {
  const int m = 40;
  FlagTable present(6, m, 1);
  present[1][0] = 0;
  present[2][m - 1] = 0;
  present[3][31] = 0;
  present[4][17] = -3;
  present[5][32] = 2;
  EXPECT_EQ(completeRows(present, 6, m), (std::vector<unsigned char>{1, 0, 0, 0, 1, 1}));
  // Only the first `columns` flags of a row count.
  EXPECT_EQ(completeRows(present, 6, 31), (std::vector<unsigned char>{1, 0, 1, 1, 1, 1}));
  EXPECT_EQ(completeRows(present, 6, 0), (std::vector<unsigned char>{1, 1, 1, 1, 1, 1}));
  EXPECT_TRUE(completeRows(present, 0, m).empty());
}

// The rule at its edges, with distances worked out by hand: a centre that
// shares no sample with the gene is at distance 0 and wins unless an
// earlier centre is at 0 too; inf and NaN never win; with every distance
// inf or NaN the answer is 0; distances above 1e30 (values around 1e16)
// still go to the nearest centre (they all went to centre 0 once).
TEST_F(EngineTest, NearestCentresEdges) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<double> gene;
    std::vector<std::vector<double>> centres;  // NaN marks a missing centre value
    std::vector<double> weights;
    int expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"ties go to the lowest number", {1, 2}, {{5, 5}, {0, 2}, {2, 2}, {0, 2}}, {1, 1}, 1},
      {"a centre sharing no sample is at 0", {1, 2}, {{1, 2.5}, {nan, nan}, {1, 2}}, {1, 1}, 1},
      {"zero weights give 0", {1, 2}, {{3, 3}, {9, 9}}, {0, 0}, 0},
      {"inf distances never win", {1.7e308}, {{-1.7e308}, {-1.7e308}, {1.7e308}}, {1}, 2},
      {"every distance inf", {1.7e308, 1e200}, {{-1.7e308, 0}, {0, -1e200}}, {1, 1}, 0},
      {"every distance NaN or inf", {kInf}, {{kInf}, {0}}, {1}, 0},
      {"values around 1e16 go to the nearest", {3e16}, {{0}, {2e16}}, {1}, 1},
      {"above 1e30 strictly smaller wins", {0, 0}, {{1e16, 1e16}, {3e15, 3e15}, {2e15, 2e15}, {2e15, 2e15}}, {1, 1}, 2},
      {"just below 1e300", {0, 0}, {{1e160, 1e160}, {1e150, 1e150}}, {1, 1}, 1},
      {"NaN distances never win", {1.7e308, 1}, {{-1.7e308, 2}, {kInf, 1}, {0, 5}}, {0, 1}, 2},
      {"just below 1e30", {0, 0}, {{1e15, 1e15}, {7e14, 7e14}}, {1, 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int m = static_cast<int>(c.gene.size()), k = static_cast<int>(c.centres.size());
    ValueTable gene(1, m), centres(k, m);
    FlagTable genePresent(1, m, 1), centrePresent(k, m, 1);
    for (int j = 0; j < m; ++j) gene[0][j] = c.gene[static_cast<std::size_t>(j)];
    for (int r = 0; r < k; ++r) {
      for (int j = 0; j < m; ++j) {
        centres[r][j] = c.centres[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)];
        if (std::isnan(centres[r][j])) centrePresent[r][j] = 0;
      }
    }
    ASSERT_EQ(nearestCentre(m, gene, centres, genePresent, centrePresent, c.weights.data(), 0, k), c.expected);
    for (KMeansEngine engine : kBothEngines) {
      std::vector<int> nearest(1, -1);
      nearestCentres(1, m, gene, genePresent, c.weights.data(), centres, centrePresent, k, nearest, engine);
      EXPECT_EQ(nearest[0], c.expected) << engineName(engine);
    }
  }
}

// ---- K-means ----------------------------------------------------------------

struct KMeansResult {
  std::vector<int> assignment;
  std::vector<std::uint64_t> centreBits;
  FlagTable flags;
  std::uint64_t errorBits = 0;
  int timesFound = 0;
  std::int32_t nextDraw = 0;  // the generator's next value after the call
};

struct KMeansInput {
  ValueTable values;
  FlagTable present;
  std::vector<double> weights;
  int k;
  int passes;
};

KMeansResult runFresh(const KMeansInput& in, KMeansEngine engine, KMeansStatistics* statistics = nullptr) {
  gen = qorvex::Generator{};
  const int n = in.values.rows(), m = in.values.cols();
  KMeansResult r;
  r.assignment.assign(static_cast<std::size_t>(n), -1);
  ValueTable centres(in.k, m, -1.0);
  r.flags = FlagTable(in.k, m, -1);
  double bestError = -1.0;
  runKMeans(gen, in.k, n, m, in.values, in.present, in.weights.data(), in.passes, r.assignment, centres, r.flags,
            bestError, r.timesFound, engine, statistics);
  for (int c = 0; c < in.k; ++c) {
    for (int j = 0; j < m; ++j) r.centreBits.push_back(bits(centres[c][j]));
  }
  r.errorBits = bits(bestError);
  r.nextDraw = nextCombinedValue(gen);
  return r;
}

void expectSameRun(const KMeansResult& got, const KMeansResult& want) {
  EXPECT_EQ(got.assignment, want.assignment);
  EXPECT_EQ(got.centreBits, want.centreBits);
  EXPECT_EQ(got.flags, want.flags);
  EXPECT_EQ(got.errorBits, want.errorBits);
  EXPECT_EQ(got.timesFound, want.timesFound);
  EXPECT_EQ(got.nextDraw, want.nextDraw);
}

// Items drawn around a few planted centres, so that passes converge to
// different partitions and some reach the same one.
KMeansInput makeKMeansInput(std::uint64_t seed, int n, int m, int k, const Style& style) {
  Data data(seed);
  KMeansInput in{ValueTable(n, m), FlagTable(n, m), std::vector<double>(static_cast<std::size_t>(m), 1.0), k, 1};
  const int groups = 1 + data.below(5);
  std::vector<double> planted(static_cast<std::size_t>(groups * m));
  for (double& v : planted) v = drawValue(data, style);
  for (int i = 0; i < n; ++i) {
    const int g = data.below(groups);
    for (int j = 0; j < m; ++j) {
      in.present[i][j] = data.uniform() < style.missing ? 0 : 1;
      const double centre = planted[static_cast<std::size_t>(g * m + j)];
      const double value = style.coarse ? centre : centre + (data.uniform() - 0.5) * 4.0;
      in.values[i][j] = in.present[i][j] != 0 ? value : garbage(data);
    }
  }
  if (style.holes && n > 1) clearRow(data, in.values, in.present, data.below(n));
  for (double& w : in.weights) {
    if (style.weights == 1) w = data.below(4) == 0 ? 0.0 : 3.0 * data.uniform();
    if (style.weights == 2) w = 0.0;
  }
  return in;
}

TEST_F(EngineTest, AcceleratedKMeansMatchesReference) {
  std::vector<KMeansInput> inputs;
  for (std::uint64_t seed = 1; seed <= 110; ++seed) {
    Data data(seed + 5000);
    const int n = 1 + data.below(45);
    const int m = data.below(10);
    const int k = 1 + data.below(n);  // from 1 to itemCount
    // Values that overflow can keep a pass from ever settling (a sum of
    // distances that is inf does not decrease), so the random inputs keep
    // to finite sums; one large input below has them.
    const Style& style = kStyles[seed % std::size(kStyles)];
    if (style.huge) continue;
    KMeansInput in = makeKMeansInput(seed, n, m, k, style);
    in.passes = 1 + static_cast<int>(seed % 4);
    inputs.push_back(std::move(in));
  }
  // Large enough to be split over the threads.
  const struct {
    int n, m, k, style, passes;
  } large[] = {{400, 30, 13, 1, 3}, {600, 17, 5, 2, 2}, {350, 40, 33, 0, 2}, {500, 8, 9, 4, 4},
               // Big enough for the means to be split over the threads too.
               {1500, 40, 12, 1, 2}, {1200, 60, 30, 3, 1}, {2000, 23, 7, 0, 1}, {1000, 50, 9, 7, 1},
               // No missing value and rows of whole cache lines: the values
               // are read in place; k not a multiple of any lane width, so
               // pairs of items share vectors.
               {800, 16, 10, 0, 2}, {900, 32, 6, 0, 1}, {700, 8, 3, 5, 2}};
  std::uint64_t seed = 9000;
  for (const auto& l : large) {
    KMeansInput in = makeKMeansInput(++seed, l.n, l.m, l.k, kStyles[l.style]);
    in.passes = l.passes;
    inputs.push_back(std::move(in));
  }

  int distinctRuns = 0;
  KMeansStatistics plainFigures, figures;
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    const KMeansInput& in = inputs[t];
    SCOPED_TRACE(::testing::Message() << "input " << t << ": " << in.values.rows() << " items, " << in.values.cols()
                                      << " samples, k " << in.k << ", " << in.passes << " passes");
    useThreads(1);
    const KMeansResult reference = runFresh(in, KMeansEngine::plain, &plainFigures);
    distinctRuns += reference.timesFound < in.passes;
    // The documented form is the plain engine.
    expectSameRun(runFresh(in, KMeansEngine::plain), reference);
    for (int threads : {1, 2, 7}) {
      SCOPED_TRACE(::testing::Message() << "threads " << threads);
      useThreads(threads);
      expectSameRun(runFresh(in, KMeansEngine::accelerated, &figures), reference);
    }
    // A round that started alone and is joined by threads that ran out of
    // rounds changes method between iterations: here every other distance
    // pass sums the means as it goes, the others leave them to a pass of
    // their own over two threads.
    {
      SCOPED_TRACE("the method changing from one iteration to the next");
      useThreads(2);
      int asked = 0;
      testhooks::setThreadsAvailableAnswer(*gArena, [&] { return asked++ % 2 == 0 ? 1 : 2; });
      expectSameRun(runFresh(in, KMeansEngine::accelerated), reference);
      testhooks::setThreadsAvailableAnswer(*gArena, nullptr);
    }
  }
  // Some inputs have passes that end at different partitions.
  EXPECT_GT(distinctRuns, 10);
  // The plain engine ran no accelerated pass; the accelerated one took both
  // ways of making the moves, many times.
  EXPECT_EQ(plainFigures.movesTogether + plainFigures.movesOrdered, 0);
  EXPECT_GT(figures.movesTogether, 100);
  EXPECT_GT(figures.movesOrdered, 100);
}

// K-means over a row list against k-means on tables holding those rows in
// that order: the same partition, centres, error and draws, on both engines
// and several thread counts. The lists take rows out of order, repeat rows,
// skip rows full of missing values and garbage, or are every row in order;
// rows of whole cache lines and not, complete and with missing values (the
// accelerated engine reads complete whole-line tables in place, but lays a
// row list out).
KMeansResult runOnRows(const KMeansInput& in, const std::vector<int>& rows, KMeansEngine engine,
                       KMeansStatistics* statistics = nullptr, std::span<const unsigned char> rowComplete = {}) {
  gen = qorvex::Generator{};
  const int n = static_cast<int>(rows.size()), m = in.values.cols();
  KMeansResult r;
  r.assignment.assign(static_cast<std::size_t>(n), -1);
  ValueTable centres(in.k, m, -1.0);
  r.flags = FlagTable(in.k, m, -1);
  double bestError = -1.0;
  runKMeansOnRows(gen, in.k, rows, m, in.values, in.present, in.weights.data(), in.passes, r.assignment, centres,
                  r.flags, bestError, r.timesFound, engine, statistics, rowComplete);
  for (int c = 0; c < in.k; ++c) {
    for (int j = 0; j < m; ++j) r.centreBits.push_back(bits(centres[c][j]));
  }
  r.errorBits = bits(bestError);
  r.nextDraw = nextCombinedValue(gen);
  return r;
}

TEST_F(EngineTest, KMeansOverARowListMatchesCopiedTables) {
  enum class List { everyRowInOrder, sortedSubset, shuffledSubset, withRepeats, fewerThanK };
  const struct {
    int n, m, k, style, passes;
    List list;
  } cases[] = {
      {60, 7, 4, 1, 3, List::shuffledSubset},    {60, 8, 4, 0, 2, List::shuffledSubset},
      {60, 8, 5, 0, 2, List::everyRowInOrder},   {50, 16, 3, 2, 2, List::withRepeats},
      {45, 5, 6, 3, 1, List::sortedSubset},      {40, 9, 3, 7, 2, List::shuffledSubset},
      {40, 6, 2, 1, 2, List::fewerThanK},        {30, 0, 2, 0, 1, List::shuffledSubset},
      {55, 4, 3, 8, 2, List::withRepeats},       {35, 3, 1, 1, 2, List::sortedSubset},
      // Large enough for the layout, the distances and the means to be
      // split over the threads.
      {2500, 40, 12, 1, 2, List::shuffledSubset}, {2000, 32, 9, 0, 1, List::shuffledSubset},
      {1800, 24, 7, 2, 1, List::withRepeats},
  };
  KMeansStatistics figures;
  std::uint64_t seed = 12000;
  for (const auto& c : cases) {
    KMeansInput in = makeKMeansInput(++seed, c.n, c.m, c.k, kStyles[c.style]);
    in.passes = c.passes;
    Data data(seed);
    // Rows no list takes are full of garbage (reading one shows), except in
    // complete tables: those must stay complete.
    const bool complete = kStyles[c.style].missing == 0.0;
    for (int r = 0; r < c.n; r += 5) {
      if (c.list != List::everyRowInOrder && !complete) clearRow(data, in.values, in.present, r);
    }
    std::vector<int> rows;
    for (int r = 0; r < c.n; ++r) {
      if (c.list == List::everyRowInOrder || r % 5 != 0) rows.push_back(r);
    }
    if (c.list == List::shuffledSubset || c.list == List::withRepeats) {
      for (std::size_t i = rows.size(); i > 1; --i) {
        std::swap(rows[i - 1], rows[static_cast<std::size_t>(data.below(static_cast<int>(i)))]);
      }
    }
    if (c.list == List::withRepeats) {
      for (std::size_t i = 0; i < rows.size(); i += 3) rows[i] = rows[(i * 7) % rows.size()];
    }
    if (c.list == List::fewerThanK) rows.resize(static_cast<std::size_t>(c.k - 1));
    const int listed = static_cast<int>(rows.size());
    // Which rows are complete, as the rounds hand it over with the list.
    const std::vector<unsigned char> rowComplete = completeRows(in.present, c.n, c.m);
    KMeansInput copied{ValueTable(listed, c.m), FlagTable(listed, c.m), in.weights, in.k, in.passes};
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::copy_n(in.values[rows[i]], c.m, copied.values[static_cast<int>(i)]);
      std::copy_n(in.present[rows[i]], c.m, copied.present[static_cast<int>(i)]);
    }
    SCOPED_TRACE(::testing::Message() << "input of " << c.n << " rows, " << rows.size() << " listed, m " << c.m
                                      << ", k " << c.k << ", list "
                                      << static_cast<int>(c.list));
    useThreads(1);
    const KMeansResult reference = runFresh(copied, KMeansEngine::plain);
    if (c.list == List::fewerThanK) {
      EXPECT_EQ(reference.timesFound, 0);
    }
    for (KMeansEngine engine : kBothEngines) {
      for (int threads : {1, 2, 7}) {
        SCOPED_TRACE(::testing::Message() << engineName(engine) << ", threads " << threads);
        useThreads(threads);
        expectSameRun(runOnRows(in, rows, engine, engine == KMeansEngine::accelerated ? &figures : nullptr),
                      reference);
        expectSameRun(runOnRows(in, rows, engine, nullptr, rowComplete), reference);
        expectSameRun(runFresh(copied, engine), reference);
      }
    }
  }
  // The accelerated passes did run over the row lists.
  EXPECT_GT(figures.movesTogether + figures.movesOrdered, 100);
}

// The eight complete rows of two well separated groups, into two clusters
// with three passes from a fresh stream: the kept partition, its centres, an
// error of 3.625, three passes that agree, and 81 values drawn; on both
// engines and with several threads.
TEST_F(EngineTest, KMeansEightRowExampleOnBothEngines) {
  const double rows[8][2] = {{1, 1}, {9, 9}, {1.5, 2}, {8, 9.5}, {2, 1}, {9, 8}, {1, 2}, {8.5, 8.5}};
  const double expectedCentres[2][2] = {{8.625, 8.75}, {1.375, 1.5}};
  ValueTable values(8, 2);
  FlagTable present(8, 2, 1);
  for (int i = 0; i < 8; ++i) {
    values[i][0] = rows[i][0];
    values[i][1] = rows[i][1];
  }
  const double weights[] = {1.0, 1.0};
  gen = qorvex::Generator{};
  std::vector<std::int32_t> stream;
  for (int i = 0; i < 82; ++i) stream.push_back(nextCombinedValue(gen));

  for (KMeansEngine engine : kBothEngines) {
    for (int threads : {1, 7}) {
      SCOPED_TRACE(::testing::Message() << engineName(engine) << ", threads " << threads);
      useThreads(threads);
      gen = qorvex::Generator{};
      std::vector<int> assignment(8, -1);
      ValueTable centres(2, 2, -1.0);
      FlagTable flags(2, 2, -1);
      double bestError = -1.0;
      int timesFound = -1;
      runKMeans(gen, 2, 8, 2, values, present, weights, 3, assignment, centres, flags, bestError, timesFound, engine);
      EXPECT_EQ(assignment, (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0}));
      for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(centres[r][0], expectedCentres[r][0]);
        EXPECT_EQ(centres[r][1], expectedCentres[r][1]);
      }
      EXPECT_EQ(flags, FlagTable(2, 2, 1));
      EXPECT_EQ(bestError, 3.625);
      EXPECT_EQ(timesFound, 3);
      EXPECT_EQ(nextCombinedValue(gen), stream[81]);
    }
  }
}

// The target of an item, and the first smallest distance, against the scans
// written out plainly, on distances full of exact ties, infinities and NaNs.
TEST(TargetOf, EndsWhereThePlainScanEnds) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  // -0.0 beside 0.0: equal, so the target is the first of them, and `best`
  // must be that centre's own entry, sign and all.
  const double pool[] = {0.0, 1.0, 1.0, 2.0, 0.5, kInf, kNaN, 3.0, -0.0};
  Data data(77);
  int movedAway = 0;
  for (int k = 1; k <= 13; ++k) {
    for (int trial = 0; trial < 400; ++trial) {
      std::vector<double> d(static_cast<std::size_t>(k));
      for (double& v : d) v = pool[data.below(9)];
      const int own = data.below(k);
      int expected = own;
      double expectedBest = d[own];
      for (int c = 0; c < k; ++c) {
        if (c != own && d[c] < expectedBest) {
          expectedBest = d[c];
          expected = c;
        }
      }
      double best = -1.0;
      const int target = detail::targetOf(d.data(), k, own, best);
      SCOPED_TRACE(::testing::Message() << "k " << k << ", trial " << trial << ", own " << own);
      ASSERT_EQ(target, expected);
      ASSERT_EQ(bits(best), bits(expectedBest));
      movedAway += target != own;
      // The scan from +inf that the nearest-centre assignment makes: -1
      // where nothing is below +inf.
      int first = -1;
      double smallest = kInf;
      for (int c = 0; c < k; ++c) {
        if (d[c] < smallest) {
          smallest = d[c];
          first = c;
        }
      }
      ASSERT_EQ(detail::firstSmallest(d.data(), k), first);
    }
  }
  EXPECT_GT(movedAway, 1000);
}

// The presence check of a row against the plain one, for one missing flag
// at every place of rows whose length falls on either side of the 32-flag
// chunks, and for nonzero flags other than 1.
TEST(EveryPresent, FindsAMissingFlagAnywhere) {
  for (const std::size_t count : {0, 1, 31, 32, 33, 38, 64, 100, 128, 129}) {
    SCOPED_TRACE(count);
    std::vector<int> flags(count + 1, 1);
    flags[count] = 0;  // past the end: never read
    EXPECT_TRUE(detail::everyPresent(flags.data(), count));
    for (std::size_t at = 0; at < count; ++at) {
      flags[at] = 0;
      EXPECT_FALSE(detail::everyPresent(flags.data(), count)) << "missing at " << at;
      flags[at] = at % 2 == 0 ? 2 : -1;
    }
    EXPECT_TRUE(detail::everyPresent(flags.data(), count));
  }
}

}  // namespace
}  // namespace qorvex
