// Tests of k-means with random restarts: the random start, one pass, and the
// kept solution over several passes. Every test that draws starts from a
// fresh generator.
#include <cstdint>
#include <limits>
#include <numeric>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "kmeans/kmeans.h"
#include "kmeans/passes.h"
#include "random/fatal.h"
#include "matrix_helpers.h"
#include "random/random.h"
#include "random/testing.h"

namespace {

// The tests' generator: each test starts it afresh where it needs a fresh
// stream (a Generator that has never drawn).
qorvex::Generator gen;

using qorvex::testmatrix::Matrix;
using qorvex::FlagTable;
using qorvex::ValueTable;

class KMeansTest : public ::testing::Test {
 protected:
  void SetUp() override { gen = qorvex::Generator{}; }
};
using KMeansFaultTest = KMeansTest;

// The first `count` values of a fresh stream; leaves the generator fresh.
std::vector<std::int32_t> freshStream(int count) {
  gen = qorvex::Generator{};
  std::vector<std::int32_t> values;
  for (int i = 0; i < count; ++i) values.push_back(qorvex::nextCombinedValue(gen));
  gen = qorvex::Generator{};
  return values;
}

Matrix complete(const std::vector<std::vector<double>>& rows) {
  const int r = static_cast<int>(rows.size()), c = static_cast<int>(rows[0].size());
  Matrix m{ValueTable(r, c), FlagTable(r, c, 1)};
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < c; ++j) m.values[i][j] = rows[i][j];
  }
  return m;
}

// The eight complete rows of two well separated groups.
const std::vector<std::vector<double>> kEightRows = {{1, 1},     {9, 9}, {1.5, 2}, {8, 9.5},
                                                     {2, 1},     {9, 8}, {1, 2},   {8.5, 8.5}};
const double kUnitWeights[] = {1.0, 1.0};

// ---- Random start -----------------------------------------------------------

// The shuffle gives the order 3, 8, 0, 7, 5, 9, 4, 2, 6, 1: items 3, 8 and 0
// seed clusters 0, 1 and 2, and items 7, 5, 9, 4, 2, 6, 1 draw 1, 0, 0, 2, 2,
// 1, 2.
TEST_F(KMeansTest, RandomStartTenItemsThreeClusters) {
  std::vector<int> assignment(10, -1);
  qorvex::randomStart(gen, 3, 10, assignment);
  EXPECT_EQ(assignment, (std::vector<int>{2, 2, 2, 0, 2, 0, 1, 1, 1, 0}));
}

// A start of n items into k clusters draws n - 1 values for the shuffle and
// n - k uniform numbers (none with one cluster).
TEST_F(KMeansTest, RandomStartDraws) {
  struct Case {
    int nclusters, itemCount, draws;
  };
  const Case cases[] = {{3, 25, 24 + 22}, {1, 6, 5}, {4, 4, 3}, {2, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.nclusters << " clusters, " << c.itemCount << " items");
    const auto stream = freshStream(c.draws + 1);
    std::vector<int> assignment(c.itemCount, -1);
    if (c.itemCount >= c.nclusters) qorvex::randomStart(gen, c.nclusters, c.itemCount, assignment);
    EXPECT_EQ(qorvex::nextCombinedValue(gen), stream[c.draws]);
    // Every cluster has at least one item.
    if (c.itemCount >= c.nclusters) {
      std::set<int> used(assignment.begin(), assignment.end());
      EXPECT_EQ(static_cast<int>(used.size()), c.nclusters);
    }
  }
}

// ---- The eight-row example ----------------------------------------------

// Each pass starts from its own random partition; the starts of the three
// passes of the example, each found after replaying the passes before it.
TEST_F(KMeansTest, KMeansEightRowPassStarts) {
  const Matrix m = complete(kEightRows);
  const std::vector<std::vector<int>> starts = {
      {1, 1, 1, 0, 0, 1, 1, 0}, {0, 1, 1, 0, 1, 1, 0, 1}, {0, 1, 1, 0, 1, 1, 1, 1}};
  for (std::size_t pass = 0; pass < starts.size(); ++pass) {
    SCOPED_TRACE(pass + 1);
    gen = qorvex::Generator{};
    std::vector<int> assignment(8);
    ValueTable centres(2, 2);
    FlagTable flags(2, 2);
    for (std::size_t before = 0; before < pass; ++before) {
      qorvex::kmeansPass(gen, 2, 8, 2, m.values, m.present, kUnitWeights, assignment, centres, flags);
    }
    qorvex::randomStart(gen, 2, 8, assignment);
    EXPECT_EQ(assignment, starts[pass]);
  }
}

// The three passes in turn: each runs two iterations and draws 7 + 6 for
// its start and 7 for each iteration's shuffle, 27 values in all.
TEST_F(KMeansTest, KMeansEightRowPasses) {
  const Matrix m = complete(kEightRows);
  const auto stream = freshStream(82);
  const std::vector<std::vector<int>> finals = {
      {1, 0, 1, 0, 1, 0, 1, 0}, {0, 1, 0, 1, 0, 1, 0, 1}, {0, 1, 0, 1, 0, 1, 0, 1}};
  std::vector<int> assignment(8);
  ValueTable centres(2, 2);
  FlagTable flags(2, 2);
  for (std::size_t pass = 0; pass < finals.size(); ++pass) {
    SCOPED_TRACE(pass + 1);
    qorvex::kmeansPass(gen, 2, 8, 2, m.values, m.present, kUnitWeights, assignment, centres, flags);
    EXPECT_EQ(assignment, finals[pass]);
    // The next draw, on a copy of the generator.
    qorvex::Generator next = gen;
    EXPECT_EQ(qorvex::nextCombinedValue(next), stream[27 * (pass + 1)]);
  }
}

TEST_F(KMeansTest, KMeansEightRowExample) {
  const Matrix m = complete(kEightRows);
  const auto stream = freshStream(82);
  std::vector<int> assignment(8, -1);
  ValueTable centres(2, 2, -1.0);
  FlagTable flags(2, 2, -1);
  double bestError = -1.0;
  int timesFound = -1;
  qorvex::runKMeans(gen, 2, 8, 2, m.values, m.present, kUnitWeights, 3, assignment, centres, flags, bestError,
                    timesFound);
  EXPECT_EQ(assignment, (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0}));
  EXPECT_EQ(centres[0][0], 8.625);
  EXPECT_EQ(centres[0][1], 8.75);
  EXPECT_EQ(centres[1][0], 1.375);
  EXPECT_EQ(centres[1][1], 1.5);
  EXPECT_EQ(flags, FlagTable(2, 2, 1));
  EXPECT_EQ(bestError, 3.625);
  EXPECT_EQ(timesFound, 3);
  // The call consumed exactly 81 values.
  EXPECT_EQ(qorvex::nextCombinedValue(gen), stream[81]);
}

// ---- Kept solution over several passes -------------------------------------

// The four corners of the unit square, in the order (0,0), (0,1), (1,0),
// (1,1), into two clusters. From a fresh stream the first seven passes end
// at the partitions below: the diagonals (error 2), one corner against three
// (error 4/3, rounded up to 1.3333333333333335), and the two pairs of sides
// (error 1).
const std::vector<std::vector<double>> kSquare = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};

TEST_F(KMeansTest, KMeansSquarePasses) {
  const Matrix m = complete(kSquare);
  const std::vector<std::vector<int>> finals = {{0, 1, 1, 0}, {0, 0, 1, 0}, {0, 0, 1, 0}, {1, 0, 0, 1},
                                                {1, 0, 1, 1}, {0, 0, 1, 1}, {1, 0, 1, 0}};
  std::vector<int> assignment(4);
  ValueTable centres(2, 2);
  FlagTable flags(2, 2);
  for (std::size_t pass = 0; pass < finals.size(); ++pass) {
    qorvex::kmeansPass(gen, 2, 4, 2, m.values, m.present, kUnitWeights, assignment, centres, flags);
    EXPECT_EQ(assignment, finals[pass]) << "pass " << pass + 1;
  }
}

// Given those passes: pass 2 lowers the error and replaces pass 1; pass 3
// is the same partition as the replacement and counts; pass 4 is worse;
// pass 5 has exactly the same error under another partition and changes
// nothing; pass 6 lowers the error again and resets the count; pass 7 ties
// it with another partition and changes nothing.
TEST_F(KMeansTest, KMeansKeepsTheLowestError) {
  struct Case {
    int passCount;
    std::vector<int> assignment;
    double bestError;
    int timesFound;
  };
  const Case cases[] = {
      {1, {0, 1, 1, 0}, 2.0, 1},
      {2, {0, 0, 1, 0}, 1.3333333333333335, 1},
      {3, {0, 0, 1, 0}, 1.3333333333333335, 2},
      {5, {0, 0, 1, 0}, 1.3333333333333335, 2},
      {6, {0, 0, 1, 1}, 1.0, 1},
      {7, {0, 0, 1, 1}, 1.0, 1},
  };
  const Matrix m = complete(kSquare);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.passCount << " passes");
    gen = qorvex::Generator{};
    std::vector<int> assignment(4);
    ValueTable centres(2, 2);
    FlagTable flags(2, 2);
    double bestError = 0.0;
    int timesFound = 0;
    qorvex::runKMeans(gen, 2, 4, 2, m.values, m.present, kUnitWeights, c.passCount, assignment, centres, flags,
                      bestError, timesFound);
    EXPECT_EQ(assignment, c.assignment);
    EXPECT_EQ(bestError, c.bestError);
    EXPECT_EQ(timesFound, c.timesFound);
    // The centres are those of the kept partition.
    ValueTable expected(2, 2);
    FlagTable expectedFlags(2, 2);
    qorvex::clusterMeans(2, 4, 2, m.values, m.present, c.assignment, expected, expectedFlags);
    EXPECT_EQ(centres, expected);
    EXPECT_EQ(flags, expectedFlags);
  }
}

// ---- Edge cases ---------------------------------------------------------------

// As many items as clusters: every item is a cluster of its own, nothing
// moves, and every pass finds the same partition after one iteration. A
// pass draws 3 values for its start and 3 for its one iteration.
TEST_F(KMeansTest, ItemCountEqualsClusterCount) {
  const Matrix m = complete({{0, 5}, {3, 1}, {7, 7}, {2, 9}});
  for (int passCount : {5, 1, 0, -2}) {
    SCOPED_TRACE(passCount);
    const int passes = passCount < 1 ? 1 : passCount;
    const auto stream = freshStream(6 * passes + 1);
    std::vector<int> assignment(4, -1);
    ValueTable centres(4, 2);
    FlagTable flags(4, 2);
    double bestError = -1.0;
    int timesFound = -1;
    qorvex::runKMeans(gen, 4, 4, 2, m.values, m.present, kUnitWeights, passCount, assignment, centres, flags,
                      bestError, timesFound);
    EXPECT_EQ(timesFound, passes);
    EXPECT_EQ(bestError, 0.0);
    EXPECT_EQ(std::set<int>(assignment.begin(), assignment.end()), (std::set<int>{0, 1, 2, 3}));
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(centres[assignment[i]][0], m.values[i][0]);
      EXPECT_EQ(centres[assignment[i]][1], m.values[i][1]);
    }
    EXPECT_EQ(flags, FlagTable(4, 2, 1));
    EXPECT_EQ(qorvex::nextCombinedValue(gen), stream[6 * passes]);
  }
}

// One cluster: everything is in cluster 0, the start draws only its shuffle
// (4 values), each pass runs one iteration (4 more), and every pass counts.
TEST_F(KMeansTest, OneCluster) {
  const Matrix m = complete({{0}, {2}, {4}, {6}, {8}});
  const auto stream = freshStream(33);
  std::vector<int> assignment(5, -1);
  ValueTable centres(1, 1);
  FlagTable flags(1, 1);
  double bestError = -1.0;
  int timesFound = -1;
  qorvex::runKMeans(gen, 1, 5, 1, m.values, m.present, kUnitWeights, 4, assignment, centres, flags, bestError,
                    timesFound);
  EXPECT_EQ(assignment, std::vector<int>(5, 0));
  EXPECT_EQ(centres[0][0], 4.0);
  EXPECT_EQ(bestError, 40.0);
  EXPECT_EQ(timesFound, 4);
  EXPECT_EQ(qorvex::nextCombinedValue(gen), stream[32]);
}

// Fewer items than clusters: only timesFound is written (0), nothing drawn.
TEST_F(KMeansTest, FewerItemsThanClusters) {
  const Matrix m = complete({{1, 2, 3}, {4, 5, 6}});
  std::vector<int> assignment(2, -5);
  ValueTable centres(3, 3, -5.0);
  FlagTable flags(3, 3, -5);
  double bestError = -5.0;
  int timesFound = -5;
  qorvex::runKMeans(gen, 3, 2, 3, m.values, m.present, kUnitWeights, 3, assignment, centres, flags, bestError,
                    timesFound);
  EXPECT_EQ(timesFound, 0);
  EXPECT_EQ(assignment, std::vector<int>(2, -5));
  EXPECT_EQ(centres, ValueTable(3, 3, -5.0));
  EXPECT_EQ(flags, FlagTable(3, 3, -5));
  EXPECT_EQ(bestError, -5.0);
  EXPECT_EQ(qorvex::nextCombinedValue(gen), 695163044);
}

TEST_F(KMeansFaultTest, NoClustersIsFatal) {
  const Matrix m = complete({{1}, {2}, {3}});
  std::vector<int> assignment(3);
  ValueTable centres(1, 1);
  FlagTable flags(1, 1);
  double bestError = 0.0;
  int timesFound = 0;
  try {
    qorvex::runKMeans(gen, 0, 3, 1, m.values, m.present, kUnitWeights, 2, assignment, centres, flags, bestError,
                      timesFound);
    ADD_FAILURE() << "no fault";
  } catch (const qorvex::GeneratorFault& fault) {
    EXPECT_EQ(fault.status(), 1);
    EXPECT_STREQ(fault.what(), " low > high in ignuin - ABORT");
  }
}

// Rows 0-2 have no value in column 1: their cluster's centre is absent
// there (0.0, flag 0), and their distances use column 0 alone.
TEST_F(KMeansTest, ClusterWithoutValuesInADimension) {
  constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();
  Matrix m = complete({{0, kMissing}, {1, kMissing}, {0.5, kMissing}, {10, 10}, {11, 10}, {10, 11}});
  for (int r = 0; r < 3; ++r) m.present[r][1] = 0;
  std::vector<int> assignment(6);
  ValueTable centres(2, 2, -1.0);
  FlagTable flags(2, 2, -1);
  double bestError = 0.0;
  int timesFound = 0;
  qorvex::runKMeans(gen, 2, 6, 2, m.values, m.present, kUnitWeights, 3, assignment, centres, flags, bestError,
                    timesFound);
  const int low = assignment[0], high = 1 - low;
  EXPECT_EQ(assignment, (std::vector<int>{low, low, low, high, high, high}));
  EXPECT_EQ(centres[low][0], 0.5);
  EXPECT_EQ(flags[low][0], 1);
  EXPECT_EQ(centres[low][1], 0.0);
  EXPECT_EQ(flags[low][1], 0);
  EXPECT_EQ(centres[high][1], 31.0 / 3.0);
  EXPECT_EQ(flags[high][1], 1);
  // Rows 0 and 1 lie 0.5 from 0.5 in column 0: 0.25 each, scaled to two
  // columns; rows 3-5 add 2/9 + 5/9 + 5/9 about (31/3, 31/3).
  EXPECT_NEAR(bestError, 1.0 + 4.0 / 3.0, 1e-12);
  EXPECT_EQ(timesFound, 3);
}

// ---- Moves within a pass, with scripted distances -------------------------
//
// These tests run the pass of kmeansPass (kmeansPassWith) with a distance
// that reads a table distance[item][cluster] and centres that only count
// their computations, so the moves depend on the rules alone. Ten items in
// three clusters start, from a fresh stream, at 2, 2, 2, 0, 2, 0, 1, 1, 1, 0
// (see RandomStartTenItemsThreeClusters).

const std::vector<int> kTenItemStart = {2, 2, 2, 0, 2, 0, 1, 1, 1, 0};
std::vector<std::vector<double>> scriptedDistance;
std::vector<int> distanceCalls;
int scriptedIteration = 0;

double tableDistance(int item, int cluster) {
  ++distanceCalls[item];
  return scriptedDistance[item][cluster];
}

class ScriptedPassTest : public KMeansTest {
 protected:
  void SetUp() override {
    KMeansTest::SetUp();
    scriptedIteration = 0;
    distanceCalls.assign(10, 0);
  }
  std::vector<int> runPass(double (*distance)(int item, int cluster) = tableDistance) {
    std::vector<int> assignment(10, -1);
    qorvex::detail::kmeansPassWith(gen, 3, 10, assignment, [] { ++scriptedIteration; }, distance);
    return assignment;
  }
};

// Ties stay with the current cluster, then go to the lowest number; a move
// does not end the scan over the remaining clusters.
TEST_F(ScriptedPassTest, TiesAndMoves) {
  scriptedDistance = {
      {1, 1, 1},  // item 0 in 2: all equal, stays
      {3, 1, 1},  // item 1 in 2: another centre as near as its own, stays
      {1, 1, 5},  // item 2 in 2: two equal nearer centres, goes to 0
      {2, 1, 1},  // item 3 in 0: goes to 1 (ties with 2)
      {0, 0, 0},  // item 4 in 2: stays
      {5, 3, 1},  // item 5 in 0: moves to 1, then on to 2
      {1, 0, 1}, {1, 0, 1}, {1, 0, 1},  // items 6-8 in 1: stay
      {0, 1, 1},  // item 9 in 0: stays
  };
  EXPECT_EQ(runPass(), (std::vector<int>{2, 2, 0, 1, 2, 2, 1, 1, 1, 0}));
  EXPECT_EQ(scriptedIteration, 2);  // the second iteration moves nothing
}

// Items 3, 5 and 9 start in cluster 0 and all prefer another cluster: 5 and
// 9 cluster 1, and 3 cluster 2, which it reaches by way of 1 (two moves in
// one scan, each taking the item from the cluster it is in at that moment). Whatever the visiting order,
// the last of them to be visited finds itself alone and stays: it is
// skipped without a single distance, in both iterations.
TEST_F(ScriptedPassTest, AnItemAloneInItsClusterStays) {
  scriptedDistance = {{1, 1, 0}, {1, 1, 0}, {1, 1, 0}, {3, 1, 0}, {1, 1, 0},
                      {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}};
  const std::vector<int> assignment = runPass();
  std::vector<int> stayed;
  for (int item : {3, 5, 9}) {
    if (assignment[item] == 0) stayed.push_back(item);
  }
  ASSERT_EQ(stayed.size(), 1u);
  EXPECT_EQ(distanceCalls[stayed[0]], 0);
  for (int item : {3, 5, 9}) {
    if (item != stayed[0]) {
      EXPECT_EQ(assignment[item], item == 3 ? 2 : 1) << item;
    }
  }
  for (int item : {6, 7, 8}) EXPECT_EQ(assignment[item], 1) << item;
  for (int item : {0, 1, 2, 4}) EXPECT_EQ(assignment[item], 2) << item;
  EXPECT_EQ(scriptedIteration, 2);
}

// The cycle check. Item 0 (starting in cluster 2) is sent to a cluster that
// depends on the iteration t; all other items are equally near every centre
// and never move. Its cluster after iteration t: 0/1 alternating for t up to
// 20, 0/2 up to 40, 0/1 after that. Snapshots are taken at the start of the
// iterations after 0, 20, 40 and 80 completed iterations (2, 1, 2, 1 for
// item 0), and no earlier snapshot recurs before it is replaced, so the
// first return to a snapshot is after iteration 82. Snapshots after 10
// iterations, or every 10, would stop the pass at iteration 12.
double cyclingDistance(int item, int cluster) {
  if (item != 0) return 0.0;
  const int t = scriptedIteration;
  int target = 0;
  if (t > 300) {
    target = 0;  // a safety stop, never reached by a correct pass
  } else if (t % 2 == 1) {
    target = 0;
  } else {
    target = (t > 20 && t <= 40) ? 2 : 1;
  }
  return cluster == target ? 0.0 : 1.0;
}

TEST_F(ScriptedPassTest, CycleCheckSnapshotSchedule) {
  const std::vector<int> assignment = runPass(cyclingDistance);
  EXPECT_EQ(scriptedIteration, 82);
  std::vector<int> expected = kTenItemStart;
  expected[0] = 1;
  EXPECT_EQ(assignment, expected);
}

// Each iteration shuffles the visiting order left by the one before. In
// iteration 1 only item 0 moves (from 2 to 1); in iteration 2 items 3, 5
// and 9 all prefer cluster 1 over their cluster 0, so the one of them
// visited last in iteration 2 stays behind alone. Which one that is follows
// from replaying the draws: the start, then two shuffles of one array.
double twoStageDistance(int item, int cluster) {
  int home = kTenItemStart[item];
  if (item == 0) home = 1;
  if (scriptedIteration >= 2 && (item == 3 || item == 5 || item == 9)) home = 1;
  return cluster == home ? 0.0 : 1.0;
}

TEST_F(ScriptedPassTest, VisitingOrderCarriesOverBetweenIterations) {
  auto lastOf359 = [](const std::vector<int>& order) {
    int last = -1;
    for (int item : order) {
      if (item == 3 || item == 5 || item == 9) last = item;
    }
    return last;
  };
  // Replay: the start, then the shuffles of iterations 1 and 2 applied to
  // one array. Replayed once more, the second shuffle's draws applied to the
  // identity give the order a pass that reset it would use.
  std::vector<int> start(10);
  qorvex::randomStart(gen, 3, 10, start);
  ASSERT_EQ(start, kTenItemStart);
  std::vector<int> order(10);
  std::iota(order.begin(), order.end(), 0);
  qorvex::permuteInts(gen, order.data(), 10);
  qorvex::permuteInts(gen, order.data(), 10);

  gen = qorvex::Generator{};
  qorvex::randomStart(gen, 3, 10, start);
  std::vector<int> firstOrder(10), resetOrder(10);
  std::iota(firstOrder.begin(), firstOrder.end(), 0);
  std::iota(resetOrder.begin(), resetOrder.end(), 0);
  qorvex::permuteInts(gen, firstOrder.data(), 10);
  qorvex::permuteInts(gen, resetOrder.data(), 10);
  gen = qorvex::Generator{};

  const int stays = lastOf359(order);
  ASSERT_NE(stays, lastOf359(resetOrder)) << "the inputs do not tell the two orders apart";

  const std::vector<int> assignment = runPass(twoStageDistance);
  EXPECT_EQ(scriptedIteration, 3);
  std::vector<int> expected = {1, 2, 2, 1, 2, 1, 1, 1, 1, 1};
  expected[stays] = 0;
  EXPECT_EQ(assignment, expected);
}

}  // namespace
