// Candidate extraction from counts, stability across k and the sequential
// search, driven by scripted candidate lists where the engine is not the
// point of the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "search/candidates_detail.h"
#include "search/search.h"

namespace qorvex {
namespace {

using Members = std::vector<int>;
using Slots = std::vector<Members>;

// Records every line and every found cluster.
class RecordingObserver : public SearchObserver {
 public:
  void line(const std::string& text) override { lines.push_back(text); }
  void screenOnly(const std::string& text) override { screen.push_back(text); }
  void clusterFound(const FoundCluster& cluster) override { found.push_back(cluster.rows); }
  void warning(const std::string& text) override { warnings.push_back(text); }
  std::vector<std::string> lines;
  std::vector<std::string> warnings;
  std::vector<std::string> screen;
  std::vector<Members> found;
};

// ---- Extraction from a count table -----------------------------------

// A symmetric count table over `rounds` rounds, from a list of pair counts;
// the diagonal is `rounds`, unlisted pairs 0.
RowTable<std::int32_t> counts(int n, int rounds, std::map<std::pair<int, int>, int> pairs) {
  RowTable<std::int32_t> table(n, n, 0);
  for (int i = 0; i < n; ++i) table[i][i] = rounds;
  for (const auto& [pair, count] : pairs) {
    table[pair.first][pair.second] = count;
    table[pair.second][pair.first] = count;
  }
  return table;
}

Slots extract(const RowTable<std::int32_t>& table, int rounds, int limit, double slack) {
  CandidateList list;
  extractFromTable(table, rounds, limit, slack, list);
  return list.slots;
}

TEST(CandidateExtraction, SlackThreshold) {
  EXPECT_EQ(slackThreshold(0.1), (1.0 - 0.1) - 0.0001);
  EXPECT_EQ(slackThreshold(0.0), 0.9999);
}

TEST(CandidateExtraction, SeedGroupsComeOutByDecreasingSeed) {
  // Genes 0, 2, 4 always together; 1 and 3 together; 5 alone.
  const auto table = counts(6, 100, {{{0, 2}, 100}, {{0, 4}, 100}, {{2, 4}, 100}, {{1, 3}, 100}});
  EXPECT_EQ(extract(table, 100, 5, 0.0), (Slots{{1, 3}, {0, 4, 2}, {}, {}, {}}));
}

TEST(CandidateExtraction, GrowthAdmitsSharesFromTheSlackThresholdBelowTogether) {
  // Seed group {0, 4}; genes 1, 2, 3 together with the seed in 90, 89 and 99
  // of 100 rounds. Gene 4, together with it in all 100, is a seed-group
  // member and is not grown again.
  const auto table = counts(5, 100,
                            {{{0, 4}, 100}, {{0, 1}, 90}, {{0, 2}, 89}, {{0, 3}, 99}, {{1, 3}, 95},
                             {{1, 4}, 95}, {{3, 4}, 95}});
  EXPECT_EQ(extract(table, 100, 1, 0.1), (Slots{{0, 4, 1, 3}}));
}

TEST(CandidateExtraction, TrimmingRemovesTheFirstWorstMember) {
  // Candidate [s=0, a=4, b=3] (seed group 0 with 4 joined, 3 grown) where only
  // the pair a, b falls below T: bad counts 0, 1, 1 and a goes first.
  const auto table = counts(5, 100, {{{0, 4}, 100}, {{0, 3}, 95}, {{3, 4}, 50}});
  EXPECT_EQ(extract(table, 100, 3, 0.1), (Slots{{0, 3}, {}, {}}));
}

TEST(CandidateExtraction, CandidateWhoseSeedWasTakenDisappears) {
  // Seed groups {3, 4} and then {0, 1}.
  const auto table = counts(5, 100, {{{3, 4}, 100}, {{0, 1}, 100}, {{3, 0}, 95}, {{4, 0}, 95}});
  // Candidate of seed 3 grows gene 0 (95 rounds) and keeps it; the candidate of
  // seed 0 is then dropped because its seed is taken.
  EXPECT_EQ(extract(table, 100, 5, 0.1), (Slots{{3, 4, 0}, {}, {}, {}, {}}));
}

TEST(CandidateExtraction, TakenMembersOtherThanTheSeedStay) {
  // Candidate of seed 3 grows gene 1 (a member of the later group {0, 1}); the
  // later candidate keeps gene 1 since only its seed is tested.
  const auto table = counts(5, 100, {{{3, 4}, 100}, {{0, 1}, 100}, {{3, 1}, 95}, {{4, 1}, 95}});
  EXPECT_EQ(extract(table, 100, 2, 0.1), (Slots{{3, 4, 1}, {0, 1}}));
}

TEST(CandidateExtraction, TenThousandRoundsAdmitOneMissedRound) {
  const auto together = counts(3, 10000, {{{0, 1}, 9999}});
  EXPECT_EQ(extract(together, 10000, 1, 0.0), (Slots{{0, 1}}));
  const auto apart = counts(3, 9999, {{{0, 1}, 9998}});
  EXPECT_EQ(extract(apart, 9999, 1, 0.0), (Slots{{}}));
}

TEST(CandidateExtraction, SlackBelowZeroEmptiesEveryCandidateWithoutReadingOutside) {
  // T above 1: every member is bad even with itself.
  const auto table = counts(6, 10, {{{0, 1}, 10}, {{2, 3}, 10}, {{4, 5}, 10}});
  EXPECT_EQ(extract(table, 10, 2, -0.5), (Slots{{}, {}}));
  EXPECT_EQ(extract(table, 10, 4, -0.5), (Slots{{}, {}, {}, {}}));
}

TEST(CandidateExtraction, NoRoundsGiveNoCandidates) {
  const auto table = counts(4, 0, {});
  EXPECT_EQ(extract(table, 0, 2, 0.1), (Slots{{}, {}}));
}

// ---- Seed groups over many genes ---------------------------------------

// Genes as classes: two genes are together exactly when their classes are
// equal, so the first earlier partner of every gene is known without
// scanning. Stands in for label rows of 10,000 rounds or more, where being
// together allows a missed round and so is not a matter of identical rows.
struct ClassRows {
  std::vector<int> classOf;
  // Only the count of 10,000 rounds less one is expected.
  bool together(int a, int b, int needed) const {
    return needed == 9999 && classOf[static_cast<std::size_t>(a)] == classOf[static_cast<std::size_t>(b)];
  }
};

// A class of 1000 or more spread over the genes of the second span by a
// fixed integer hash, so that first occurrences fall anywhere in it.
int spreadClass(int gene, int classes) {
  const std::uint32_t h = static_cast<std::uint32_t>(gene) * 2654435761u;
  return 1000 + static_cast<int>((h >> 8) % static_cast<std::uint32_t>(classes));
}

TEST(SeedGroups, PartnersBeyondTheFirstSpanOfGenes) {
  // Earlier genes are searched in spans of 32768; these layouts put the
  // first partner of many genes in the second span, at its edges too.
  constexpr int kGenes = 34000;
  constexpr int kSpan = 32768;
  struct Case {
    const char* name;
    int (*classOf)(int gene);
  } cases[] = {
      {"every later gene's partner in the second span",
       [](int g) { return g < kSpan ? g % 64 : spreadClass(g, 1500); }},
      {"partners in either span, some genes alone",
       [](int g) {
         if (g < kSpan) return g % 64;
         if (g % 10 == 0) return 100000 + g;  // alone
         return g % 2 ? g % 64 : spreadClass(g, 700);
       }},
      {"the last gene of the first span and the first of the second",
       [](int g) {
         if (g == kSpan - 1 || g == kSpan + 2000 || g == kGenes - 1) return 7;
         if (g == kSpan || g == kGenes - 2) return 8;
         return g < kSpan ? 10 + g % 64 : spreadClass(g, 300);
       }},
  };
  for (const Case& c : cases) {
    ClassRows rows;
    for (int g = 0; g < kGenes; ++g) rows.classOf.push_back(c.classOf(g));
    std::map<int, int> firstOfClass;
    std::vector<int> expected(kGenes);
    for (int g = 0; g < kGenes; ++g) {
      const auto [at, isNew] = firstOfClass.emplace(rows.classOf[static_cast<std::size_t>(g)], g);
      expected[static_cast<std::size_t>(g)] = isNew ? -1 : at->second;
    }
    for (int threads : {1, 4}) {
      ThreadArena arena(threads);
      const ArenaScope scope(arena);
      std::vector<int> found(kGenes);
      for (int g = 0; g < kGenes; ++g) found[static_cast<std::size_t>(g)] = firstTogether(rows, g, 9999);
      int wrong = 0;
      for (int g = 0; g < kGenes && wrong < 5; ++g) {
        if (found[static_cast<std::size_t>(g)] != expected[static_cast<std::size_t>(g)]) {
          ADD_FAILURE() << c.name << ", " << threads << " threads: gene " << g << " joins "
                        << found[static_cast<std::size_t>(g)] << ", not " << expected[static_cast<std::size_t>(g)];
          ++wrong;
        }
      }
      const auto partnerIn = [](const std::vector<int>& partner) {
        return [&partner](int i) { return partner[static_cast<std::size_t>(i)]; };
      };
      EXPECT_EQ(formSeedGroups(kGenes, partnerIn(found)), formSeedGroups(kGenes, partnerIn(expected)))
          << c.name << ", " << threads << " threads";
    }
  }
}

TEST(SelectLargest, KeepsOrderWhenFewAndTheLargestWhenMany) {
  struct Case {
    Slots candidates;
    int limit;
    int n;
    Slots expected;
  } cases[] = {
      {{{1, 2}, {3, 4, 5}, {6}}, 5, 10, {{1, 2}, {3, 4, 5}, {6}, {}, {}}},
      {{{1}, {2, 3}, {4}, {5, 6}, {7, 8, 9}, {10}, {11, 12}}, 5, 20, {{7, 8, 9}, {2, 3}, {5, 6}, {11, 12}, {1}}},
      {{{1, 2}}, 1, 4, {{1, 2}}},
      {{{1, 2}}, 0, 4, {}},
      {{{1, 2}}, -3, 4, {}},
      {{{1, 2}}, 1000000, 4, {{1, 2}, {}, {}, {}}},  // slots beyond the genes are all empty
      // More than 16 candidates of few sizes: equal sizes keep their order.
      {{{0}, {1}, {2, 3}, {4}, {5}, {6}, {7, 8}, {9}, {10}, {11}, {12}, {13}, {14}, {15}, {16, 17},
        {18}, {19}, {20}, {21}, {22}, {23}, {24}, {}, {25}},
       20,
       30,
       {{2, 3}, {7, 8}, {16, 17}, {0}, {1}, {4}, {5}, {6}, {9}, {10}, {11}, {12}, {13}, {14}, {15}, {18},
        {19}, {20}, {21}, {22}}},
  };
  for (Case& c : cases) {
    CandidateList list;
    selectLargest(c.candidates, c.limit, c.n, list);
    EXPECT_EQ(list.slots, c.expected) << c.limit;
  }
}

// ---- Stability across k -----------------------------------------------

// Scripted candidate lists: by k, or (when `sequence` is not empty) one per
// call in order; and a record of the k asked for.
std::map<int, Slots> script;
std::vector<Slots> sequence;
std::vector<int> asked;

void scriptedExtract(int k, const WorkingData& data, int, int, double, int candidateLimit, double,
                     const RoundEngine&, SearchObserver&, CandidateList& list) {
  asked.push_back(k);
  Slots slots;
  if (!sequence.empty()) {
    slots = sequence.front();
    sequence.erase(sequence.begin());
  } else if (script.count(k)) {
    slots = script[k];
  }
  slots.resize(static_cast<std::size_t>(candidateSlots(candidateLimit, data.geneCount)));
  list.slots = slots;
}

class Stability : public ::testing::Test {
 protected:
  void SetUp() override {
    script.clear();
    sequence.clear();
    asked.clear();
    parameters.candidateLimit = 3;
    parameters.matchThreshold = 0.5;
    parameters.subSampFraction = 1.0;  // every k of the scripts can run k-means
    data.geneCount = 100;
  }
  Members find(std::int64_t startK, std::int64_t maxK, int runNeeded) {
    return findStableCluster(data, startK, maxK, parameters, runNeeded, observer, SearchEngine{scriptedExtract, {}})
        .members;
  }
  RunParameters parameters;
  WorkingData data;
  RecordingObserver observer;
};

TEST_F(Stability, OverlapSimilarity) {
  EXPECT_EQ(overlapSimilarity(Members{1, 2, 3}, Members{2, 3, 4}), 0.5);
  EXPECT_EQ(overlapSimilarity(Members{5}, Members{5}), 1.0);
  EXPECT_EQ(overlapSimilarity(Members{1, 2}, Members{3}), 0.0);
}

TEST_F(Stability, ReturnsTheCandidateOfThePreviousK) {
  script[2] = {{1, 2, 3, 4}};
  script[3] = {{9}, {1, 2, 3, 4, 5}};
  EXPECT_EQ(find(2, 10, 2), (Members{1, 2, 3, 4}));
  EXPECT_EQ(observer.lines, (std::vector<std::string>{"nclusters: 2\n", "nclusters: 3\n"}));
}

TEST_F(Stability, OverlapEqualToTheThresholdIsNoMatch) {
  script[2] = {{1, 2, 3, 4}};
  script[3] = {{1, 2}};  // overlap exactly 0.5
  EXPECT_EQ(find(2, 4, 2), Members{});
  EXPECT_EQ(asked, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(observer.lines.size(), 3u);
}

TEST_F(Stability, EarlierPreviousSlotWinsATie) {
  parameters.matchThreshold = 0.1;
  script[2] = {{1, 2, 7}, {1, 2, 8}};
  script[3] = {{1, 2}};
  EXPECT_EQ(find(2, 5, 2), (Members{1, 2, 7}));
}

TEST_F(Stability, LargestBestMatchWinsAmongSlotsCompletingTogether) {
  parameters.matchThreshold = 0.1;
  Members twelve, fifteen;
  for (int g = 0; g < 12; ++g) twelve.push_back(g);
  for (int g = 50; g < 65; ++g) fifteen.push_back(g);
  script[4] = {twelve, fifteen};
  script[5] = {twelve, fifteen};
  EXPECT_EQ(find(4, 9, 2), fifteen);
  script[5] = {fifteen, twelve};
  EXPECT_EQ(find(4, 9, 2), fifteen);
  script[4] = {twelve, Members(twelve.begin(), twelve.end())};
  for (int& g : script[4][1]) g += 40;
  script[5] = script[4];
  EXPECT_EQ(find(4, 9, 2), twelve);  // equal sizes: the lower current slot
}

TEST_F(Stability, ChainOverThreeKAndABrokenChainRestarts) {
  script[2] = {{1, 2, 3}};
  script[3] = {{7, 8}};        // breaks the chain
  script[4] = {{7, 8}};        // run count 1
  script[5] = {{7, 8, 9}};     // overlap 2/3: run count 2 = needed - 1
  script[6] = {{1, 2, 3}};
  EXPECT_EQ(find(2, 9, 3), (Members{7, 8}));
  EXPECT_EQ(asked, (std::vector<int>{2, 3, 4, 5}));
}

TEST_F(Stability, EdgesOfTheParameters) {
  script[2] = {{1, 2}};
  script[3] = {{1, 2}};
  EXPECT_EQ(find(2, 2, 2), Members{});  // maxK == startK: one k only
  EXPECT_EQ(asked, (std::vector<int>{2}));
  asked.clear();
  EXPECT_EQ(find(5, 1, 2), Members{});  // maxK < startK: the first k still runs
  EXPECT_EQ(asked, (std::vector<int>{5}));
  asked.clear();
  EXPECT_EQ(find(2, 4, 0), Members{});  // no run count can reach -1
  EXPECT_EQ(asked, (std::vector<int>{2, 3, 4}));
  parameters.candidateLimit = 0;
  asked.clear();
  EXPECT_EQ(find(2, 4, 2), Members{});
  EXPECT_EQ(asked, (std::vector<int>{2, 3, 4}));
  parameters.candidateLimit = 3;
  parameters.matchThreshold = 1.0;
  EXPECT_EQ(find(2, 4, 2), Members{});
}

TEST_F(Stability, KIsRaisedNoFurtherOnceKMeansCannotRun) {
  data.geneCount = 10;
  parameters.subSampFraction = 0.4;  // subsamples of 4 genes: from k = 4 on k-means cannot run
  struct Case {
    std::map<int, Slots> script;
    std::int64_t startK;
    std::vector<int> asked;
    std::size_t warnings;
  };
  const Case cases[] = {
      // No candidate at k = 4, as the engines give there: no higher k is tried.
      {{{2, {{1, 2}}}, {3, {{7, 8}}}}, 2, {2, 3, 4}, 1},
      // Already the first k cannot run.
      {{}, 6, {6}, 1},
      // Candidates at a k at or above the subsample size (only a scripted
      // engine gives them) and below it: k goes on up to maxK.
      {{{4, {{1, 2}}}, {5, {{3}}}, {6, {{7}}}, {7, {{8}}}}, 4, {4, 5, 6, 7, 8}, 1},
      {{}, 1, {1, 2, 3, 4}, 1},
  };
  for (const Case& c : cases) {
    script = c.script;
    asked.clear();
    observer.warnings.clear();
    EXPECT_EQ(find(c.startK, 12, 3), Members{});
    EXPECT_EQ(asked, c.asked) << c.startK;
    EXPECT_EQ(observer.warnings.size(), c.warnings) << c.startK;
  }
}

TEST_F(Stability, RunOfOneStopsAtTheSecondK) {
  // With stableRunNeeded 1 any slot with run count 0 completes: a slot with a
  // best match below the threshold supplies that match, an unmatched one
  // supplies nothing.
  parameters.matchThreshold = 0.9;
  script[2] = {{1, 2, 3}};
  script[3] = {{1, 2}};
  EXPECT_EQ(find(2, 9, 1), (Members{1, 2, 3}));
  EXPECT_EQ(asked, (std::vector<int>{2, 3}));
  asked.clear();
  script[3] = {{8, 9}};
  EXPECT_EQ(find(2, 9, 1), Members{});
  EXPECT_EQ(asked, (std::vector<int>{2, 3}));
}

TEST_F(Stability, LimitAboveTheGeneCountHasEmptyTailSlots) {
  data.geneCount = 2;
  parameters.candidateLimit = 2000000000;
  script[2] = {{0, 1}};
  script[3] = {{0, 1}};
  EXPECT_EQ(find(2, 9, 2), (Members{0, 1}));
}

// ---- Sequential search ----------------------------------------------

class Sequential : public ::testing::Test {
 protected:
  void SetUp() override {
    script.clear();
    sequence.clear();
    asked.clear();
    parameters.candidateLimit = 3;
    parameters.matchThreshold = 0.5;
    parameters.stableRunNeeded = 2;
    values = ValueTable(6, 2, 0.0);
    present = FlagTable(6, 2, 1);
    for (int g = 0; g < 6; ++g) values[g][0] = g;
  }
  std::vector<int> run() {
    std::vector<int> labels(6, -7);
    sequentialClusterSearch(parameters, WorkingSet(view()), labels, observer, SearchEngine{scriptedExtract, {}});
    return labels;
  }
  MatrixView view() const {
    MatrixView m;
    m.geneCount = values.rows();
    m.sampleCount = values.cols();
    m.values = std::span<const double>(values.data(), 12);
    m.presentFlags = std::span<const int>(present.data(), 12);
    return m;
  }
  RunParameters parameters;
  ValueTable values;
  FlagTable present;
  std::vector<double> weights{1.0, 1.0};
  RecordingObserver observer;
};

TEST_F(Sequential, FoundClustersAreLabelledAndRemoved) {
  parameters.wantedClusters = 2;
  parameters.startK = 3;
  parameters.maxK = 5;
  // Members are working positions. The second search runs on the 4 genes
  // left (rows 0, 2, 3, 5), where positions 3 and 1 are rows 5 and 2.
  sequence = {{{4, 1}}, {{4, 1}}, {{3, 1}}, {{3, 1}}};
  EXPECT_EQ(run(), (std::vector<int>{2, 0, 1, 2, 0, 1}));
  EXPECT_EQ(observer.found, (std::vector<Members>{{4, 1}, {5, 2}}));
  EXPECT_EQ(asked, (std::vector<int>{3, 4, 2, 3}));
  EXPECT_EQ(observer.lines,
            (std::vector<std::string>{"Looking for the 1th tight cluster:\n", "nclusters: 3\n", "nclusters: 4\n",
                                      "The 1th cluster found!!\nClustSize: 2. Remaining number of genes: 4\n\n",
                                      "Looking for the 2th tight cluster:\n", "nclusters: 2\n", "nclusters: 3\n",
                                      "The 2th cluster found!!\nClustSize: 2. Remaining number of genes: 2\n\n"}));
}

TEST_F(Sequential, RetriesThenLowersTheRunNeededOnce) {
  parameters.wantedClusters = 2;
  parameters.startK = 2;
  parameters.maxK = 2;  // one k per call: nothing can be found
  parameters.stableRunNeeded = 4;
  run();
  // 3 calls, then 3 more with the run lowered to 3; the next cluster lowers
  // it once more, to 2, and starts one k lower.
  EXPECT_EQ(asked, (std::vector<int>{2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(observer.lines.back(), "Warning: the 2th cluster not found!\n");
}

TEST_F(Sequential, RunNeededOfTwoIsNeverLowered) {
  parameters.wantedClusters = 1;
  parameters.startK = 2;
  parameters.maxK = 2;
  run();
  EXPECT_EQ(asked.size(), 3u);
}

// Each search starts one k lower: once the next would start below 1 no
// search is made any more (k-means needs a cluster), with a warning.
TEST_F(Sequential, FirstKBelowOneEndsTheSearches) {
  parameters.wantedClusters = 3;
  parameters.startK = 1;
  parameters.maxK = 1;
  const std::vector<int> labels = run();
  EXPECT_EQ(asked, (std::vector<int>{1, 1, 1}));  // only the first cluster searches
  EXPECT_EQ(labels, std::vector<int>(6, 3));
  EXPECT_EQ(observer.lines.back(), "Warning: the 1th cluster not found!\n");
  ASSERT_EQ(observer.warnings.size(), 1u);
  EXPECT_EQ(observer.warnings[0], "warning: the search for the 2th tight cluster would start at k = 0 (startK less "
                                  "one for each search before it), below 1; the last 2 searches are not made");
}

TEST_F(Sequential, StopsOnceNoGeneIsLeft) {
  parameters.wantedClusters = 50;
  parameters.startK = 3;
  parameters.maxK = 4;
  parameters.subSampFraction = 1.0;
  // Two searches take all six genes.
  sequence = {{{0, 1, 2}}, {{0, 1, 2}}, {{0, 1, 2}}, {{0, 1, 2}}};
  std::vector<int> labels(6, -7);
  const SearchEngine engine{scriptedExtract, {}};
  EXPECT_EQ(sequentialClusterSearch(parameters, WorkingSet(view()), labels, observer, engine), 2);
  EXPECT_EQ(labels, (std::vector<int>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(observer.lines.back(), "The 2th cluster found!!\nClustSize: 3. Remaining number of genes: 0\n\n");
  ASSERT_EQ(observer.warnings.size(), 1u);
  EXPECT_EQ(observer.warnings[0],
            "warning: no gene is left to look for the 3th tight cluster in; the last 48 searches are not made");
}

TEST_F(Sequential, NoClusterWanted) {
  parameters.wantedClusters = -2;
  EXPECT_EQ(run(), std::vector<int>(6, -2));
  EXPECT_TRUE(observer.lines.empty());
}

}  // namespace
}  // namespace qorvex
