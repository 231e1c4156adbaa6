// Tests of the seeds of --seed and of the round streams: where each round's
// stream starts in the generator, that it draws exactly what a Generator
// draws from the same place, and that ignuin and permuteInts draw from the
// stream they are handed and nothing else.
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "random/fatal.h"
#include "random/random.h"
#include "random/testing.h"

namespace {

// The tests' generator: each test starts it afresh where it needs a fresh
// stream (a Generator that has never drawn).
qorvex::Generator gen;

using qorvex::RoundStream;
using qorvex::SeedPair;

constexpr std::int32_t kModulus1 = 2147483563;
constexpr std::int32_t kModulus2 = 2147483399;

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { gen = qorvex::Generator{}; }
  void TearDown() override { gen = qorvex::Generator{}; }
};
using StreamFaultTest = StreamTest;

// base^e mod m in 64-bit arithmetic, one multiplication at a time for small
// e: an independent check of the jumps.
std::int64_t wideProductPower(std::int64_t base, std::int64_t e, std::int64_t m) {
  std::int64_t result = 1;
  base %= m;
  while (e > 0) {
    if (e & 1) result = result * base % m;
    base = base * base % m;
    e >>= 1;
  }
  return result;
}

// Makes generator g current at the start of its stream.
void selectGenerator(std::int32_t g) {
  qorvex::GSCGN(gen, 1, g);
  qorvex::INITGN(gen, -1);
}

// ---- Seeds of --seed ----------------------------------------------------

TEST_F(StreamTest, SeedNumbersPinned) {
  struct Case {
    std::int64_t n;
    std::int32_t seed1;
    std::int32_t seed2;
  };
  // seed1 = 2082007225 * (1 + n mod 2147483562) mod 2147483563,
  // seed2 = 784306273 * (2147483398 - n mod 2147483398) mod 2147483399.
  const Case cases[] = {
      {0, 2082007225, static_cast<std::int32_t>(kModulus2 - 784306273)},
      {1, static_cast<std::int32_t>(2LL * 2082007225 % kModulus1),
       static_cast<std::int32_t>((kModulus2 - 2) * 784306273LL % kModulus2)},
      {12345, static_cast<std::int32_t>(12346LL * 2082007225 % kModulus1),
       static_cast<std::int32_t>((2147483398LL - 12345) * 784306273LL % kModulus2)},
      {2147483647, static_cast<std::int32_t>((1 + 2147483647LL % 2147483562) * 2082007225 % kModulus1),
       static_cast<std::int32_t>((2147483398LL - 2147483647LL % 2147483398) * 784306273LL % kModulus2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const SeedPair seeds = qorvex::seedsFromNumber(c.n);
    EXPECT_EQ(seeds.seed1, c.seed1);
    EXPECT_EQ(seeds.seed2, c.seed2);
  }
}

TEST_F(StreamTest, SeedNumbersGiveDistinctPairsInRange) {
  // Numbers whose first or second component wraps: a pair may share one
  // component with another number, never both.
  const std::int64_t numbers[] = {0,          1,          2,          85,         164,        2147483397,
                                  2147483398, 2147483399, 2147483561, 2147483562, 2147483563, 2147483647};
  std::vector<SeedPair> seen;
  for (std::int64_t n : numbers) {
    const SeedPair s = qorvex::seedsFromNumber(n);
    EXPECT_GE(s.seed1, 1);
    EXPECT_LE(s.seed1, kModulus1 - 1);
    EXPECT_GE(s.seed2, 1);
    EXPECT_LE(s.seed2, kModulus2 - 1);
    for (const SeedPair& other : seen) EXPECT_FALSE(other == s) << "seed number " << n;
    seen.push_back(s);
  }
  // One component alone repeats where it wraps.
  EXPECT_EQ(qorvex::seedsFromNumber(0).seed1, qorvex::seedsFromNumber(2147483562).seed1);
  EXPECT_EQ(qorvex::seedsFromNumber(0).seed2, qorvex::seedsFromNumber(2147483398).seed2);
}

TEST_F(StreamTest, RestartGeneratorEqualsAFreshSeeding) {
  const SeedPair seeds = qorvex::seedsFromNumber(7);
  // Reference: a generator that never drew, seeded by hand.
  qorvex::setGeneratorConstants(gen);
  qorvex::seedAllGenerators(gen, seeds.seed1, seeds.seed2);
  std::vector<qorvex::testhooks::GeneratorSeeds> expected;
  for (int g = 1; g <= 32; ++g) expected.push_back(qorvex::testhooks::generatorSeeds(gen, g));
  std::vector<std::int32_t> firstValues;
  for (int i = 0; i < 5; ++i) firstValues.push_back(qorvex::nextCombinedValue(gen));

  // Disturb everything a run can touch, then restart.
  gen = qorvex::Generator{};
  for (int i = 0; i < 100; ++i) qorvex::nextCombinedValue(gen);
  selectGenerator(9);
  qorvex::INITGN(gen, 1);
  qorvex::nextCombinedValue(gen);
  qorvex::testhooks::setAntithetic(gen, 1, 1);
  qorvex::restartGenerator(gen, seeds.seed1, seeds.seed2);

  std::int32_t current = 0;
  qorvex::GSCGN(gen, 0, current);
  EXPECT_EQ(current, 1);
  for (int g = 1; g <= 32; ++g) {
    const auto s = qorvex::testhooks::generatorSeeds(gen, g);
    const auto& e = expected[static_cast<std::size_t>(g - 1)];
    EXPECT_EQ(s.initial1, e.initial1) << g;
    EXPECT_EQ(s.initial2, e.initial2) << g;
    EXPECT_EQ(s.current1, e.initial1) << g;
    EXPECT_EQ(s.current2, e.initial2) << g;
    EXPECT_EQ(s.segment1, e.initial1) << g;
  }
  for (std::int32_t value : firstValues) EXPECT_EQ(qorvex::nextCombinedValue(gen), value);
}

TEST_F(StreamTest, RestartWithTheDefaultSeedsGivesTheDefaultStream) {
  std::vector<std::int32_t> fresh;
  for (int i = 0; i < 5; ++i) fresh.push_back(qorvex::nextCombinedValue(gen));
  qorvex::restartGenerator(gen, qorvex::kDefaultSeed1, qorvex::kDefaultSeed2);
  for (std::int32_t value : fresh) EXPECT_EQ(qorvex::nextCombinedValue(gen), value);
}

TEST_F(StreamFaultTest, RestartWithSeedsOutOfRangeIsFatal) {
  const std::int32_t pairs[][2] = {{0, 1}, {1, 0}, {kModulus1, 1}, {1, kModulus2}, {-5, 7}};
  for (const auto& p : pairs) {
    EXPECT_THROW(qorvex::restartGenerator(gen, p[0], p[1]), qorvex::GeneratorFault);
  }
}

// ---- Where a round's stream starts ---------------------------------------

TEST_F(StreamTest, PowerModEqualsWideArithmetic) {
  const std::int64_t exponents[] = {0, 1, 2, 3, 31, 32, 1000, 65535, (1 << 20) - 1, 1 << 20};
  for (std::int64_t e : exponents) {
    EXPECT_EQ(qorvex::powerMod(1033780774, e, kModulus1), wideProductPower(1033780774, e, kModulus1)) << e;
    EXPECT_EQ(qorvex::powerMod(1494757890, e, kModulus2), wideProductPower(1494757890, e, kModulus2)) << e;
  }
  // The segment jump is the multiplier raised to 2^30.
  EXPECT_EQ(wideProductPower(40014, std::int64_t{1} << 30, kModulus1), 1033780774);
  EXPECT_EQ(wideProductPower(40692, std::int64_t{1} << 30, kModulus2), 1494757890);
}

TEST_F(StreamTest, RoundsOfTheFirstSegmentStartAtEachGeneratorsInitialSeeds) {
  const SeedPair seeds = qorvex::seedsFromNumber(3);
  qorvex::restartGenerator(gen, seeds.seed1, seeds.seed2);
  for (int r = 0; r < 32; ++r) {
    SCOPED_TRACE(r);
    RoundStream stream(seeds, r);
    const auto s = qorvex::testhooks::generatorSeeds(gen, r + 1);
    EXPECT_EQ(stream.seeds().seed1, s.initial1);
    EXPECT_EQ(stream.seeds().seed2, s.initial2);
    // And it draws what virtual generator r + 1 of a Generator draws.
    selectGenerator(r + 1);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(stream.next(), qorvex::nextCombinedValue(gen)) << "draw " << i;
  }
}

TEST_F(StreamTest, LaterSegmentsEqualRepeatedSegmentSteps) {
  const SeedPair seeds;  // the default seeds
  const std::int64_t rounds[] = {32, 33, 63, 64 + 17, 32 * 1000 + 5, 32 * 77777 + 31,
                                 qorvex::kRoundStreamCount - 32, qorvex::kRoundStreamCount - 1};
  qorvex::restartGenerator(gen, seeds.seed1, seeds.seed2);
  for (std::int64_t r : rounds) {
    SCOPED_TRACE(r);
    selectGenerator(static_cast<std::int32_t>(r % 32) + 1);
    for (std::int64_t segment = 0; segment < r / 32; ++segment) qorvex::INITGN(gen, 1);
    const auto s = qorvex::testhooks::generatorSeeds(gen, static_cast<int>(r % 32) + 1);
    RoundStream stream(seeds, r);
    EXPECT_EQ(stream.seeds().seed1, s.current1);
    EXPECT_EQ(stream.seeds().seed2, s.current2);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(stream.next(), qorvex::nextCombinedValue(gen)) << "draw " << i;
  }
}

TEST_F(StreamTest, Round32StartsWhereGenerator1Is2To30DrawsOn) {
#ifndef NDEBUG
  GTEST_SKIP() << "2^30 draws take minutes without optimisation; the optimised build runs this";
#endif
  // Round 32 is generator 1 from segment 1: exactly one segment of plain
  // draws after round 0's start. Round 0's stream is a Generator's
  // generator 1, so drawing 2^30 values from it must land on round 32.
  RoundStream round0(SeedPair{}, 0);
  const RoundStream round32(SeedPair{}, 32);
  for (std::int64_t i = 0; i < qorvex::kSegmentLength; ++i) round0.next();
  EXPECT_FALSE(round0.overrun());
  EXPECT_EQ(round0.seeds(), round32.seeds());
  round0.next();
  EXPECT_TRUE(round0.overrun());
}

TEST_F(StreamTest, FirstValuesOfRoundsPinned) {
  struct Case {
    std::int64_t round;
    std::int32_t first[3];
  };
  // Default seeds. Round 0 is the start of a Generator's stream.
  const Case cases[] = {
      {0, {695163044, 696626468, 1059541850}},
      {1, {904644682, 798591517, 1881298304}},
      {31, {1775309377, 1356131015, 2055396576}},
      {32, {2088717528, 1361274651, 1900834927}},
      {1000, {734374549, 1218776140, 411133151}},
      {qorvex::kRoundStreamCount - 1, {1736061324, 790655669, 1738392594}},
  };
  for (const Case& c : cases) {
    RoundStream stream(SeedPair{}, c.round);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(stream.next(), c.first[i]) << "round " << c.round << " draw " << i;
  }
}

// ---- Drawing from a stream ---------------------------------------------

// ignuin and permuteInts draw from the stream they are handed and from
// nothing else: a round stream, or a generator, each advanced alone, so two
// generators on two threads each give the values they give alone.
TEST_F(StreamTest, DrawsComeFromTheStreamHandedDownAndAdvanceNothingElse) {
  // What a fresh generator gives.
  std::vector<std::int32_t> plain;
  for (int i = 0; i < 4; ++i) plain.push_back(qorvex::ignuin(gen, 1, 1000));
  gen = qorvex::Generator{};

  // The draws of round 5's stream, made through a copy of it.
  RoundStream reference(SeedPair{}, 5);
  RoundStream copy = reference;
  std::vector<std::int32_t> fromReference;
  for (int i = 0; i < 3; ++i) fromReference.push_back(qorvex::ignuin(copy, 1, 1000));

  RoundStream stream(SeedPair{}, 5);
  EXPECT_EQ(qorvex::ignuin(gen, 1, 1000), plain[0]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(qorvex::ignuin(stream, 1, 1000), fromReference[static_cast<std::size_t>(i)]);
  RoundStream other(SeedPair{}, 6);
  std::int32_t entries[5] = {1, 2, 3, 4, 5};
  qorvex::permuteInts(other, entries, 5);
  EXPECT_EQ(other.drawn(), 4);  // five entries, four draws (no rejection near so small a range)
  EXPECT_EQ(stream.drawn(), 3);
  // Another generator on another thread, meanwhile, gives a fresh stream's
  // values and leaves this one where it was.
  std::vector<std::int32_t> onThread;
  std::thread([&] {
    qorvex::Generator mine;
    for (int i = 0; i < 4; ++i) onThread.push_back(qorvex::ignuin(mine, 1, 1000));
  }).join();
  EXPECT_EQ(onThread, plain);
  EXPECT_EQ(qorvex::ignuin(gen, 1, 1000), plain[1]);
  EXPECT_EQ(qorvex::ignuin(gen, 1, 1000), plain[2]);
}

}  // namespace
