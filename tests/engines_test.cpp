// The search engines against the reference (the dense table with plain
// k-means on one thread): on many random inputs every candidate engine on
// every k-means engine must give identical candidate lists at every k (and
// consume the same random numbers), for every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "kmeans/kernel.h"
#include "kmeans/kmeans.h"
#include "core/parallel.h"
#include "random/random.h"
#include "random/testing.h"
#include "search/search.h"

namespace qorvex {
namespace {

// The tests' generator: each test starts it afresh where it needs a fresh
// stream (a Generator that has never drawn).
qorvex::Generator gen;

// The arena parallel work runs on: useThreads(n) gives the test n threads,
// useThreads(0) none (the calling thread alone).
std::unique_ptr<ThreadArena> gArena;
std::optional<ArenaScope> gScope;
void useThreads(int threads) {
  gScope.reset();
  gArena.reset();
  if (threads == 0) return;
  gArena = std::make_unique<ThreadArena>(threads);
  gScope.emplace(*gArena);
}

// The engine's rounds draw from the tests' generator.
SearchEngine drawingFromGen(SearchEngine engine) {
  engine.rounds.generator = &gen;
  return engine;
}

// The view of a matrix of the tests, in the tool's layout.
MatrixView viewOf(const ValueTable& values, const FlagTable& present) {
  MatrixView view;
  view.geneCount = values.rows();
  view.sampleCount = values.cols();
  const std::size_t cells = static_cast<std::size_t>(values.rows()) * static_cast<std::size_t>(values.cols());
  view.values = std::span<const double>(values.data(), cells);
  view.presentFlags = std::span<const int>(present.data(), cells);
  return view;
}

class QuietObserver : public SearchObserver {
 public:
  void line(const std::string&) override {}
  void screenOnly(const std::string&) override {}
};

struct Matrix {
  ValueTable values;
  FlagTable present;
  std::vector<double> weights;
};

// Planted groups of near-identical genes among noise genes, with a share of
// missing values; a fixed integer recurrence makes it the same everywhere.
Matrix randomMatrix(std::uint64_t seed, int n, int m, int groups, double missing) {
  std::uint64_t state = seed * 2862933555777941757ULL + 3037000493ULL;
  auto uniform = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  Matrix x{ValueTable(n, m), FlagTable(n, m, 1), std::vector<double>(static_cast<std::size_t>(m), 1.0)};
  std::vector<std::vector<double>> centres(static_cast<std::size_t>(groups));
  for (auto& c : centres) {
    for (int s = 0; s < m; ++s) c.push_back(20.0 * (uniform() - 0.5));
  }
  for (int g = 0; g < n; ++g) {
    const int group = groups > 0 && uniform() < 0.6 ? static_cast<int>(uniform() * groups) : -1;
    for (int s = 0; s < m; ++s) {
      x.values[g][s] = group >= 0 ? centres[static_cast<std::size_t>(group)][static_cast<std::size_t>(s)] +
                                        0.3 * (uniform() - 0.5)
                                  : 6.0 * (uniform() - 0.5);
      if (uniform() < missing) x.present[g][s] = 0;
    }
  }
  return x;
}

struct Case {
  std::uint64_t seed;
  int n, m, groups;
  double missing;
  int k, rounds, limit;
  double slack, fraction;
  int passes;
};

std::string describe(const Case& c) {
  return "seed " + std::to_string(c.seed) + " n " + std::to_string(c.n) + " k " + std::to_string(c.k) +
         " rounds " + std::to_string(c.rounds) + " limit " + std::to_string(c.limit) + " slack " +
         std::to_string(c.slack);
}

CandidateList runEngine(const SearchEngine& engine, const Matrix& x, const Case& c, std::int32_t& nextDraw) {
  gen = qorvex::Generator{};
  const WorkingData data{x.values.rows(), x.values.cols(), &x.values, &x.present, x.weights.data()};
  QuietObserver observer;
  CandidateList list;
  const SearchEngine drawing = drawingFromGen(engine);
  drawing.extract(c.k, data, c.passes, c.rounds, c.fraction, c.limit, c.slack, drawing.rounds, observer, list);
  nextDraw = nextCombinedValue(gen);
  return list;
}

// Every engine but the reference: each candidate engine on each k-means engine.
struct NamedEngine {
  const char* name;
  SearchEngine engine;
};
const NamedEngine kOtherEngines[] = {
    {"fast", kFastEngine},
    {"rows, plain k-means", {extractCandidates, {KMeansEngine::plain, nullptr}}},
    {"dense, accelerated k-means", {extractCandidatesFromCounts, {KMeansEngine::accelerated, nullptr}}},
};

CandidateList runReference(const Matrix& x, const Case& c, std::int32_t& nextDraw) {
  useThreads(1);
  CandidateList list = runEngine(kReferenceEngine, x, c, nextDraw);
  useThreads(0);
  return list;
}

void expectSameCandidates(const Case& c) {
  const Matrix x = randomMatrix(c.seed, c.n, c.m, c.groups, c.missing);
  std::int32_t referenceNext = 0;
  const CandidateList reference = runReference(x, c, referenceNext);
  for (const NamedEngine& other : kOtherEngines) {
    for (int threads : {1, 3, 8}) {
      useThreads(threads);
      std::int32_t otherNext = 0;
      const CandidateList list = runEngine(other.engine, x, c, otherNext);
      EXPECT_EQ(list.slots, reference.slots) << describe(c) << ", " << other.name << ", threads " << threads;
      EXPECT_EQ(otherNext, referenceNext) << describe(c) << ", " << other.name;
    }
  }
  useThreads(0);
}

TEST(Engines, SameCandidatesOnRandomInputs) {
  int nonEmpty = 0;
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    Case c{seed, 40 + static_cast<int>(seed % 5) * 17, 3 + static_cast<int>(seed % 4), static_cast<int>(seed % 5),
           (seed % 3) * 0.1, 2 + static_cast<int>(seed % 6), 5 + static_cast<int>(seed % 4) * 10,
           1 + static_cast<int>(seed % 7), (seed % 4) * 0.05, 0.5 + (seed % 4) * 0.1, 1 + static_cast<int>(seed % 3)};
    expectSameCandidates(c);
    const Matrix x = randomMatrix(c.seed, c.n, c.m, c.groups, c.missing);
    std::int32_t next;
    for (const auto& slot : runReference(x, c, next).slots) nonEmpty += !slot.empty();
  }
  EXPECT_GT(nonEmpty, 20);  // the cases do exercise candidates
}

TEST(Engines, SameCandidatesAtTheEdges) {
  const Case cases[] = {
      {101, 30, 4, 3, 0.0, 3, 10000, 4, 0.1, 0.7, 1},   // 10000 rounds: one missed round still together
      {102, 25, 3, 2, 0.2, 2, 10050, 3, 0.0, 0.6, 1},   // and togetherSlack 0
      {103, 12, 3, 2, 0.0, 6, 20, 3, 0.1, 0.5, 1},      // k >= subsample size: k-means skipped
      {104, 20, 3, 2, 0.1, 2, 30, 500, 0.1, 0.7, 2},    // candidateLimit above n
      {105, 60, 5, 4, 0.05, 4, 40, 6, 0.0, 0.8, 1},     // togetherSlack 0
      {106, 50, 4, 3, 0.0, 3, 25, 5, -0.5, 0.7, 1},     // slack below zero trims everything
      {107, 45, 4, 3, 0.3, 3, 25, 5, 0.6, 0.7, 1},      // large slack: heavy growth and trimming
      {108, 30, 4, 2, 0.0, 1, 15, 2, 0.1, 0.7, 1},      // k = 1: every gene together
      {109, 30, 4, 2, 0.0, 3, 0, 2, 0.1, 0.7, 1},       // no rounds
      {110, 64, 2, 0, 0.0, 5, 12, 8, 0.2, 1.0, 1},      // noise only, whole data each round
      {111, 2600, 6, 8, 0.05, 6, 12, 10, 0.1, 0.7, 1},  // enough genes to spread over threads
      {112, 2600, 6, 3, 0.0, 1, 6, 3, 0.0, 0.7, 1},     // one huge seed group
      {113, 12, 3, 2, 0.0, 2, 33000, 4, 0.1, 0.7, 1},   // more rounds than 16-bit counts hold
  };
  for (const Case& c : cases) expectSameCandidates(c);
}

// The rounds themselves, against the rule written out plainly: shuffle the
// genes, cluster the first subSampNum of them by k-means, label every gene
// with its nearest centre; the same labels each round and the same random
// numbers drawn, on both k-means engines and every thread count (the
// accelerated engine draws a round's shuffle while the previous round's
// labels are computed).
// One round by the plain rule, drawing from `random`: shuffles `order` (as
// the round before left it), clusters the first `sub` genes of it with the
// straightforward k-means and returns every gene's nearest centre.
std::vector<int> plainRound(RandomStream random, const Matrix& x, int n, int m, std::vector<int>& order, int sub,
                            int k, int passes) {
  permuteInts(random, order.data(), n);
  ValueTable values(sub, m);
  FlagTable present(sub, m);
  for (int i = 0; i < sub; ++i) {
    for (int s = 0; s < m; ++s) {
      values[i][s] = x.values[order[static_cast<std::size_t>(i)]][s];
      present[i][s] = x.present[order[static_cast<std::size_t>(i)]][s];
    }
  }
  std::vector<int> assignment(static_cast<std::size_t>(sub));
  ValueTable centres(k, m);
  FlagTable centrePresent(k, m);
  double error = 0.0;
  int found = 0;
  runKMeans(random, k, sub, m, values, present, x.weights.data(), passes, assignment, centres, centrePresent, error,
            found);
  std::vector<int> labels;
  for (int g = 0; g < n; ++g) {
    labels.push_back(nearestCentre(m, x.values, centres, x.present, centrePresent, x.weights.data(), g, k));
  }
  return labels;
}

class RecordingSink : public RoundSink {
 public:
  void round(int, std::span<const int> labels) override { rounds.emplace_back(labels.begin(), labels.end()); }
  std::vector<std::vector<int>> rounds;
};

TEST(Engines, RoundsFollowThePlainRule) {
  const struct {
    std::uint64_t seed;
    int n, m, k, rounds, passes;
    double fraction;
  } cases[] = {{201, 60, 4, 3, 7, 1, 0.7}, {202, 2600, 6, 8, 4, 2, 0.7}, {203, 30, 3, 5, 3, 1, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "seed " << c.seed);
    const Matrix x = randomMatrix(c.seed, c.n, c.m, 3, 0.1);
    const int sub = subsampleSize(c.n, c.fraction);
    // The plain rule, on one thread with the straightforward k-means.
    useThreads(1);
    gen = qorvex::Generator{};
    std::vector<std::vector<int>> expected;
    std::vector<int> order(static_cast<std::size_t>(c.n));
    std::iota(order.begin(), order.end(), 0);
    for (int r = 0; r < c.rounds; ++r) {
      expected.push_back(plainRound(gen, x, c.n, c.m, order, sub, c.k, c.passes));
    }
    const std::int32_t expectedNext = nextCombinedValue(gen);

    const WorkingData data{c.n, c.m, &x.values, &x.present, x.weights.data()};
    for (KMeansEngine engine : {KMeansEngine::plain, KMeansEngine::accelerated}) {
      for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(::testing::Message() << (engine == KMeansEngine::plain ? "plain" : "accelerated")
                                          << ", threads " << threads);
        useThreads(threads);
        gen = qorvex::Generator{};
        QuietObserver observer;
        RecordingSink sink;
        runSubsampleRounds(c.k, data, c.passes, c.rounds, c.fraction, RoundEngine{engine, nullptr, nullptr, &gen},
                           observer, sink);
        EXPECT_EQ(sink.rounds, expected);
        EXPECT_EQ(nextCombinedValue(gen), expectedNext);
      }
    }
    useThreads(0);
  }
}

// The whole search on every engine: the same labels and the same draws, and
// the k-means engine handed down is the one that runs: the reference makes
// no accelerated k-means iteration anywhere, an engine with accelerated
// k-means makes them.
TEST(Engines, WholeSearchRunsTheEngineItIsHanded) {
  const Matrix x = randomMatrix(301, 150, 5, 3, 0.1);
  RunParameters p;
  p.wantedClusters = 3;
  p.startK = 3;
  p.maxK = 8;
  p.togetherSlack = 0.1;
  p.matchThreshold = 0.7;
  p.candidateLimit = 4;
  p.stableRunNeeded = 2;
  p.resampleRounds = 15;
  p.subSampFraction = 0.7;
  p.kmeansPasses = 2;
  auto search = [&](SearchEngine engine, SearchStatistics& statistics, std::int32_t& next) {
    engine.rounds.statistics = &statistics;
    engine.rounds.generator = &gen;
    gen = qorvex::Generator{};
    std::vector<int> labels(static_cast<std::size_t>(x.values.rows()), -1);
    QuietObserver observer;
    sequentialClusterSearch(p, WorkingSet(viewOf(x.values, x.present)), labels, observer, engine);
    next = nextCombinedValue(gen);
    return labels;
  };
  auto iterations = [](const SearchStatistics& s) { return s.kmeans.movesTogether + s.kmeans.movesOrdered; };

  useThreads(1);
  SearchStatistics referenceFigures;
  std::int32_t referenceNext = 0;
  const std::vector<int> reference = search(kReferenceEngine, referenceFigures, referenceNext);
  EXPECT_EQ(iterations(referenceFigures), 0);
  EXPECT_GT(std::count(reference.begin(), reference.end(), 0), 0) << "the search finds a cluster";
  for (const NamedEngine& other : kOtherEngines) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << other.name << ", threads " << threads);
      useThreads(threads);
      SearchStatistics figures;
      std::int32_t next = 0;
      EXPECT_EQ(search(other.engine, figures, next), reference);
      EXPECT_EQ(next, referenceNext);
      if (other.engine.rounds.kmeans == KMeansEngine::accelerated) {
        EXPECT_GT(iterations(figures), 0);
      } else {
        EXPECT_EQ(iterations(figures), 0);
      }
    }
  }
  useThreads(0);
}

// The whole search with the accelerated engine on each kernel variant this
// CPU runs, against the reference: the same labels and draws, also on
// inputs where the pruned passes skip most distances (complete genes of
// tight groups) and where the rounds hand most genes' nearest centres to
// the assignment.
TEST(Engines, WholeSearchIsTheSameOnEveryKernelVariant) {
  RunParameters p;
  p.wantedClusters = 3;
  p.startK = 3;
  p.maxK = 8;
  p.togetherSlack = 0.1;
  p.matchThreshold = 0.7;
  p.candidateLimit = 4;
  p.stableRunNeeded = 2;
  p.resampleRounds = 12;
  p.subSampFraction = 0.7;
  p.kmeansPasses = 2;
  for (const double missing : {0.0, 0.01}) {
    SCOPED_TRACE(::testing::Message() << "missing " << missing);
    const Matrix x = randomMatrix(311, 400, 16, 5, missing);
    auto search = [&](SearchEngine engine, SearchStatistics& statistics, std::int32_t& next) {
      engine.rounds.statistics = &statistics;
      engine.rounds.generator = &gen;
      gen = qorvex::Generator{};
      std::vector<int> labels(static_cast<std::size_t>(x.values.rows()), -1);
      QuietObserver observer;
      sequentialClusterSearch(p, WorkingSet(viewOf(x.values, x.present)), labels, observer, engine);
      next = nextCombinedValue(gen);
      return labels;
    };
    useThreads(1);
    SearchStatistics referenceFigures;
    std::int32_t referenceNext = 0;
    const std::vector<int> reference = search(kReferenceEngine, referenceFigures, referenceNext);
    EXPECT_GT(std::count(reference.begin(), reference.end(), 0), 0) << "the search finds a cluster";
    for (const detail::KernelVariant variant : detail::supportedVariants()) {
      testing::setEngineKernel(variant);
      for (int threads : {1, 3}) {
        SCOPED_TRACE(::testing::Message() << detail::kernelOf(variant).name << ", threads " << threads);
        useThreads(threads);
        SearchStatistics figures;
        std::int32_t next = 0;
        EXPECT_EQ(search(kFastEngine, figures, next), reference);
        EXPECT_EQ(next, referenceNext);
        if (missing == 0.0) {
          // The bounds did settle distances (few: tight groups settle in
          // a few iterations, the first of each pass computing all).
          EXPECT_GT(figures.kmeans.distancesSkipped * 10, figures.kmeans.distancesComputed);
          EXPECT_GT(figures.kmeans.nearestProven, 0);
        }
      }
      testing::clearEngineKernel();
    }
  }
  useThreads(0);
}

// Round streams: round i of a k (run round base + i) shuffles the order the
// round before left, drawing from its own stream, and its k-means draws go
// on in the same stream. Computed here one round after another with the
// straightforward k-means; the engine must give the same labels for every
// thread count and every split of the rounds, and leave the search's own
// generator alone.
TEST(Engines, RoundStreamsFollowThePlainRule) {
  const struct {
    std::uint64_t seed;
    int n, m, k, rounds, passes;
    double fraction;
    std::int64_t base;
    SeedPair seeds;
    double missing;
  } cases[] = {{301, 60, 4, 3, 7, 1, 0.7, 0, SeedPair{}, 0.15},
               {302, 2600, 6, 8, 5, 2, 0.7, 95, seedsFromNumber(11), 0.15},
               {303, 30, 3, 5, 9, 1, 0.5, kRoundStreamCount - 9, seedsFromNumber(0), 0.15},
               {304, 200, 5, 4, 12, 3, 0.8, 31, seedsFromNumber(2147483647), 0.15},
               // Nothing missing, then missing values again, in tables of
               // the same shape: the threads' kept flag tables must follow.
               {305, 200, 5, 4, 12, 1, 0.8, 7, SeedPair{}, 0.0},
               {306, 200, 5, 4, 12, 1, 0.8, 7, SeedPair{}, 0.15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "seed " << c.seed);
    const Matrix x = randomMatrix(c.seed, c.n, c.m, 3, c.missing);
    const int sub = subsampleSize(c.n, c.fraction);
    useThreads(1);
    std::vector<std::vector<int>> expected;
    std::vector<int> order(static_cast<std::size_t>(c.n));
    std::iota(order.begin(), order.end(), 0);
    for (int r = 0; r < c.rounds; ++r) {
      RoundStream stream(c.seeds, c.base + r);
      expected.push_back(plainRound(stream, x, c.n, c.m, order, sub, c.k, c.passes));
    }

    RoundStreamPlan plan{c.seeds, c.base, nullptr};
    const WorkingData data{c.n, c.m, &x.values, &x.present, x.weights.data()};
    for (KMeansEngine engine : {KMeansEngine::plain, KMeansEngine::accelerated}) {
      for (int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(::testing::Message() << (engine == KMeansEngine::plain ? "plain" : "accelerated")
                                          << ", threads " << threads);
        useThreads(threads);
        gen = qorvex::Generator{};
        plan.nextRound = c.base;
        QuietObserver observer;
        RecordingSink sink;
        runSubsampleRounds(c.k, data, c.passes, c.rounds, c.fraction, RoundEngine{engine, nullptr, &plan, &gen},
                           observer, sink);
        EXPECT_EQ(sink.rounds, expected);
        EXPECT_EQ(plan.nextRound, c.base + c.rounds);
        // The search's own generator was never drawn from.
        EXPECT_EQ(nextCombinedValue(gen), 695163044);
      }
    }
    // Any split of the rounds into consecutive pieces gives the same labels.
    RoundsJob job;
    job.nclusters = c.k;
    job.kmeansPasses = c.passes;
    job.resampleRounds = c.rounds;
    job.subSampFraction = c.fraction;
    job.seed1 = c.seeds.seed1;
    job.seed2 = c.seeds.seed2;
    job.firstRunRound = c.base;
    const std::size_t n = static_cast<std::size_t>(c.n);
    for (int cut : {1, c.rounds / 2, c.rounds - 1}) {
      std::vector<int> head(static_cast<std::size_t>(cut) * n), tail(static_cast<std::size_t>(c.rounds - cut) * n);
      // The rounds' times come one per round, appended call after call.
      std::vector<double> seconds;
      runStreamRounds(job, data, 0, cut, head, nullptr, &seconds);
      EXPECT_EQ(seconds.size(), static_cast<std::size_t>(cut));
      runStreamRounds(job, data, cut, c.rounds, tail, nullptr, &seconds);
      EXPECT_EQ(seconds.size(), static_cast<std::size_t>(c.rounds));
      EXPECT_TRUE(std::all_of(seconds.begin(), seconds.end(), [](double t) { return t >= 0.0; }));
      head.insert(head.end(), tail.begin(), tail.end());
      std::vector<int> flat;
      for (const auto& labels : expected) flat.insert(flat.end(), labels.begin(), labels.end());
      EXPECT_EQ(head, flat) << "cut at " << cut;
    }
    useThreads(0);
  }
}

TEST(Engines, RoundStreamsCountSkippedRoundsAndStopBeforeTheStreamsRepeat) {
  const Matrix x = randomMatrix(305, 20, 3, 2, 0.0);
  struct Case {
    int k, rounds;
    std::int64_t start;
    bool refused;
  };
  // 20 genes x 0.5: subsamples of 10, so k = 10 cannot run (rounds skipped).
  const Case cases[] = {{3, 4, 0, false},
                        {10, 4, 7, false},
                        {3, 4, kRoundStreamCount - 4, false},
                        {3, 4, kRoundStreamCount - 3, true},
                        {10, 4, kRoundStreamCount - 3, true},
                        {3, 0, kRoundStreamCount, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "k " << c.k << " start " << c.start);
    RoundStreamPlan plan{SeedPair{}, c.start, nullptr};
    const WorkingData data{20, 3, &x.values, &x.present, x.weights.data()};
    const RoundEngine engine{KMeansEngine::accelerated, nullptr, &plan, &gen};
    QuietObserver observer;
    RecordingSink sink;
    if (c.refused) {
      EXPECT_THROW(runSubsampleRounds(c.k, data, 1, c.rounds, 0.5, engine, observer, sink), RoundStreamError);
      EXPECT_EQ(plan.nextRound, c.start);
      continue;
    }
    runSubsampleRounds(c.k, data, 1, c.rounds, 0.5, engine, observer, sink);
    EXPECT_EQ(plan.nextRound, c.start + c.rounds);
    ASSERT_EQ(sink.rounds.size(), static_cast<std::size_t>(c.rounds));
    for (const auto& labels : sink.rounds) EXPECT_EQ(labels.empty(), c.k == 10);
  }
}

TEST(Engines, CountsStayExactBeyondSixteenBits) {
  // Two tight groups far apart: their genes share a centre in all 33000
  // rounds, a count that wraps around in 16 bits.
  Matrix x{ValueTable(8, 2), FlagTable(8, 2, 1), std::vector<double>(2, 1.0)};
  for (int g = 0; g < 8; ++g) {
    x.values[g][0] = g < 4 ? 0.01 * g : 100.0 + 0.01 * g;
    x.values[g][1] = g < 4 ? 0.0 : 100.0;
  }
  const Case c{0, 8, 2, 2, 0.0, 2, 33000, 2, 0.0, 0.75, 1};
  std::int32_t next;
  const CandidateList dense = runReference(x, c, next);
  EXPECT_EQ(dense.slots, (std::vector<std::vector<int>>{{4, 7, 6, 5}, {0, 3, 2, 1}}));
  EXPECT_EQ(runEngine(kFastEngine, x, c, next).slots, dense.slots);
}

}  // namespace
}  // namespace qorvex
