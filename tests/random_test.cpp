// Tests of the combined generator, uniform integers and permutations. The
// expected numbers are the generator's fixed stream from its default seeds.
#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "random/fatal.h"
#include "random/random.h"
#include "random/testing.h"

namespace {

// The tests' generator: each test starts it afresh where it needs a fresh
// stream (a Generator that has never drawn).
qorvex::Generator gen;

using qorvex::ignuin;
using qorvex::INITGN;
using qorvex::mltmod;
using qorvex::nextCombinedValue;
using qorvex::permuteInts;

constexpr std::int32_t kModulus1 = 2147483563;
constexpr std::int32_t kModulus2 = 2147483399;

// Every test starts from a generator that has never drawn.
class RandomTest : public ::testing::Test {
 protected:
  void SetUp() override { gen = qorvex::Generator{}; }
};
using RandomFaultTest = RandomTest;

// A fault of the random library: a GeneratorFault with the routine's own
// message (matching `pattern`) and the exit status a program ends with.
template <class Call>
void expectFault(Call call, int status, const std::string& pattern) {
  try {
    call();
    ADD_FAILURE() << "no fault";
  } catch (const qorvex::GeneratorFault& fault) {
    EXPECT_EQ(fault.status(), status) << fault.what();
    EXPECT_TRUE(std::regex_search(fault.what(), std::regex(pattern))) << fault.what();
  }
}

// The first `count` values of a fresh stream; leaves the generator fresh.
std::vector<std::int32_t> freshStream(int count) {
  gen = qorvex::Generator{};
  std::vector<std::int32_t> values;
  for (int i = 0; i < count; ++i) values.push_back(nextCombinedValue(gen));
  gen = qorvex::Generator{};
  return values;
}

// Sets up and seeds the generator without drawing from it.
void seedWithoutDrawing() {
  qorvex::setGeneratorConstants(gen);
  qorvex::seedAllGenerators(gen, 1234567890, 123456789);
}

// ---- Combined generator --------------------------------------------------

TEST_F(RandomTest, GeneratorFirstFiveValues) {
  const std::int32_t expected[] = {695163044, 696626468, 1059541850, 620042603, 758075822};
  for (std::int32_t value : expected) EXPECT_EQ(nextCombinedValue(gen), value);
}

TEST_F(RandomTest, FirstDrawSetsUpAndSeeds) {
  std::int32_t flag = -1;
  qorvex::constantsReadyFlag(gen, 0, flag);
  EXPECT_EQ(flag, 0);
  qorvex::seedsReadyFlag(gen, 0, flag);
  EXPECT_EQ(flag, 0);
  nextCombinedValue(gen);
  qorvex::constantsReadyFlag(gen, 0, flag);
  EXPECT_EQ(flag, 1);
  qorvex::seedsReadyFlag(gen, 0, flag);
  EXPECT_EQ(flag, 1);
}

TEST_F(RandomTest, SeedsReadyFlagCannotBeCleared) {
  std::int32_t zero = 0;
  qorvex::seedsReadyFlag(gen, 1, zero);
  std::int32_t flag = -1;
  qorvex::seedsReadyFlag(gen, 0, flag);
  EXPECT_EQ(flag, 1);
}

TEST_F(RandomTest, DerivedSeedsOfGenerators2And32) {
  nextCombinedValue(gen);
  const auto g2 = qorvex::testhooks::generatorSeeds(gen, 2);
  EXPECT_EQ(g2.initial1, 1270879355);
  EXPECT_EQ(g2.initial2, 1392541422);
  const auto g32 = qorvex::testhooks::generatorSeeds(gen, 32);
  EXPECT_EQ(g32.initial1, 1844176911);
  EXPECT_EQ(g32.initial2, 1084490152);
}

TEST_F(RandomTest, SeedingStartsEveryGeneratorAtItsInitialSeeds) {
  seedWithoutDrawing();
  std::int32_t current = 0;
  qorvex::GSCGN(gen, 0, current);
  EXPECT_EQ(current, 1);  // seeding leaves generator 1 current
  for (int g = 1; g <= 32; ++g) {
    SCOPED_TRACE(g);
    const auto s = qorvex::testhooks::generatorSeeds(gen, g);
    EXPECT_EQ(s.segment1, s.initial1);
    EXPECT_EQ(s.segment2, s.initial2);
    EXPECT_EQ(s.current1, s.initial1);
    EXPECT_EQ(s.current2, s.initial2);
    if (g > 1) {
      // Each generator starts 2^50 values after the previous one.
      const auto previous = qorvex::testhooks::generatorSeeds(gen, g - 1);
      EXPECT_EQ(s.initial1, mltmod(2082007225, previous.initial1, kModulus1));
      EXPECT_EQ(s.initial2, mltmod(784306273, previous.initial2, kModulus2));
    }
  }
}

TEST_F(RandomTest, MltmodValues) {
  struct Case {
    std::int32_t a, s, m, expected;
  };
  const Case cases[] = {
      {40014, 1234567890, kModulus1, 1435150771},
      {2082007225, 1234567890, kModulus1, 1270879355},  // a >= 2^30
      {1033780774, 1234567890, kModulus1, 1267896677},
      {1494757890, 123456789, kModulus2, 2132533026},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mltmod(c.a, c.s, c.m), c.expected) << c.a << " * " << c.s << " mod " << c.m;
  }
}

// The base-32768 scheme must give the exact modular product for every digit
// pattern of a: below 2^15, below 2^30, from 2^30 up, and at the edges.
TEST_F(RandomTest, MltmodEqualsWideProduct) {
  const std::int32_t moduli[] = {kModulus1, kModulus2, 32771, 1073741827, 2147483647};
  for (std::int32_t m : moduli) {
    std::vector<std::int32_t> operands = {1,          2,          32767,      32768,     32769,
                                          65535,      1073741823, 1073741824, 1073741825, m / 2,
                                          m - 32768,  m - 2,      m - 1};
    // Plus a spread of values from the generator itself.
    for (int i = 0; i < 40; ++i) operands.push_back(1 + nextCombinedValue(gen) % (m - 1));
    for (std::int32_t a : operands) {
      for (std::int32_t s : operands) {
        if (a <= 0 || a >= m || s <= 0 || s >= m) continue;
        const std::int64_t wide = static_cast<std::int64_t>(a) * s % m;
        ASSERT_EQ(mltmod(a, s, m), wide) << a << " * " << s << " mod " << m;
      }
    }
  }
}

TEST_F(RandomTest, InitgnRestartsTheStream) {
  for (std::int32_t isdtyp : {0, -1}) {
    SCOPED_TRACE(isdtyp);
    gen = qorvex::Generator{};
    for (int i = 0; i < 3; ++i) nextCombinedValue(gen);
    INITGN(gen, isdtyp);
    EXPECT_EQ(nextCombinedValue(gen), 695163044);
    EXPECT_EQ(nextCombinedValue(gen), 696626468);
  }
}

TEST_F(RandomTest, InitgnNextSegment) {
  seedWithoutDrawing();
  INITGN(gen, 1);
  const auto s = qorvex::testhooks::generatorSeeds(gen, 1);
  EXPECT_EQ(s.segment1, 1267896677);
  EXPECT_EQ(s.segment2, 2132533026);
  EXPECT_EQ(s.current1, 1267896677);
  EXPECT_EQ(s.current2, 2132533026);
  EXPECT_EQ(s.initial1, 1234567890);  // the stream start is kept
  EXPECT_EQ(nextCombinedValue(gen), 2088717528);
  EXPECT_EQ(nextCombinedValue(gen), 1361274651);
  // Restarting the segment now returns to the new segment start.
  INITGN(gen, 0);
  EXPECT_EQ(nextCombinedValue(gen), 2088717528);
}

TEST_F(RandomTest, Generator2Draws) {
  seedWithoutDrawing();
  std::int32_t two = 2;
  qorvex::GSCGN(gen, 1, two);
  std::int32_t current = 0;
  qorvex::GSCGN(gen, 0, current);
  EXPECT_EQ(current, 2);
  EXPECT_EQ(nextCombinedValue(gen), 904644682);
  EXPECT_EQ(nextCombinedValue(gen), 798591517);
  // Generator 1 has not moved meanwhile.
  std::int32_t one = 1;
  qorvex::GSCGN(gen, 1, one);
  EXPECT_EQ(nextCombinedValue(gen), 695163044);
}

TEST_F(RandomTest, AntitheticGeneratorReturnsComplements) {
  seedWithoutDrawing();
  qorvex::testhooks::setAntithetic(gen, 1, 1);
  EXPECT_EQ(nextCombinedValue(gen), kModulus1 - 695163044);
  EXPECT_EQ(nextCombinedValue(gen), kModulus1 - 696626468);
}

// With seeds (40692, 40014) both components step to 40014 * 40692 =
// 1628249688, so x - y = 0 and the combination lifts it to the top value.
TEST_F(RandomTest, ZeroDifferenceIsLiftedToTopValue) {
  qorvex::setGeneratorConstants(gen);
  qorvex::seedAllGenerators(gen, 40692, 40014);
  EXPECT_EQ(nextCombinedValue(gen), 2147483562);
  // Seeds (1, 2): x = 40014 < y = 81384, lifted by 2147483562.
  gen = qorvex::Generator{};
  qorvex::setGeneratorConstants(gen);
  qorvex::seedAllGenerators(gen, 1, 2);
  EXPECT_EQ(nextCombinedValue(gen), 40014 - 81384 + 2147483562);
}

TEST_F(RandomTest, CombinedValuesStayInRange) {
  for (int i = 0; i < 1000000; ++i) {
    const std::int32_t v = nextCombinedValue(gen);
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 2147483562);
  }
}

TEST_F(RandomFaultTest, InitgnBeforeConstantsIsFatal) {
  expectFault([&] { INITGN(gen, 0); }, 1, "^ INITGN called before random number generator  initialized -- abort!\n$");
}

TEST_F(RandomFaultTest, InitgnTypeOutOfRangeIsFatal) {
  nextCombinedValue(gen);
  for (std::int32_t isdtyp : {2, -2}) {
    expectFault([&] { INITGN(gen, isdtyp); }, 1, "^isdtyp not in range in INITGN\n$");
  }
}

TEST_F(RandomFaultTest, GeneratorNumberOutOfRangeExitsWithZero) {
  nextCombinedValue(gen);
  for (std::int32_t number : {0, 33, -1}) {
    expectFault([&] { qorvex::GSCGN(gen, 1, number); }, 0, "^ Generator number out of range in GSCGN$");
  }
}

TEST_F(RandomFaultTest, MltmodOutOfOrderIsFatal) {
  expectFault([&] { mltmod(40014, 0, kModulus1); }, 1, "^ a, m, s out of order in mltmod - ABORT! a =        40014 s =            0 m =   2147483563\n"
              " mltmod requires: 0 < a < m; 0 < s < m$");
  expectFault([&] { mltmod(kModulus1, 5, kModulus1); }, 1, "^ a, m, s out of order in mltmod - ABORT! a =   2147483563 s =            5 m =   2147483563\n"
              " mltmod requires: 0 < a < m; 0 < s < m$");
  expectFault([&] { mltmod(-7, 5, 11); }, 1, "^ a, m, s out of order in mltmod - ABORT! a =           -7 s =            5 m =           11\n"
              " mltmod requires: 0 < a < m; 0 < s < m$");
}

TEST_F(RandomFaultTest, SeedZeroIsCaughtWhenGenerator2IsDerived) {
  qorvex::setGeneratorConstants(gen);
  expectFault([&] { qorvex::seedAllGenerators(gen, 0, 5); }, 1, "^ a, m, s out of order in mltmod - ABORT! a =   2082007225 s =            0 m =   2147483563\n"
              " mltmod requires: 0 < a < m; 0 < s < m$");
}

// ---- Uniform integers and permutations -----------------------------------

TEST_F(RandomTest, IgnuinSequences) {
  struct Case {
    std::int32_t low, high;
    std::vector<std::int32_t> expected;
  };
  const Case cases[] = {
      {0, 9, {3, 7, 9, 2, 1, 4, 9, 1, 7, 3}},
      {1, 6, {2, 2, 2, 5, 2, 5, 4, 4, 6, 2}},
      {-5, 5, {-2, 4, -2, -2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ignuin(gen, " << c.low << ", " << c.high << ")");
    gen = qorvex::Generator{};
    std::vector<std::int32_t> drawn;
    for (std::size_t i = 0; i < c.expected.size(); ++i) drawn.push_back(ignuin(gen, c.low, c.high));
    EXPECT_EQ(drawn, c.expected);
  }
}

TEST_F(RandomTest, IgnuinEqualEndsDrawsNothing) {
  EXPECT_EQ(ignuin(gen, 7, 7), 7);
  EXPECT_EQ(ignuin(gen, -3, -3), -3);
  EXPECT_EQ(nextCombinedValue(gen), 695163044);
}

// Draws above the bound are rejected and the bound itself is accepted. The
// 7th to 9th values of the stream are 1215929140, 1762482382 and 698994348,
// i.e. draws v = 1215929139, 1762482381 and 698994347. With a width of
// 1215929139 the bound is that width (1 * width), so the first v equals the
// bound, is accepted and gives low + 0; one less in width and it lies above
// the bound. With width 2^30 + 1 both the 7th and the 8th are rejected.
TEST_F(RandomTest, IgnuinRejectionBound) {
  const auto stream = freshStream(10);
  ASSERT_EQ(stream[6], 1215929140);
  ASSERT_EQ(stream[7], 1762482382);
  ASSERT_EQ(stream[8], 698994348);
  struct Case {
    std::int32_t width;
    std::int32_t expected;      // ignuin(gen, 10, 10 + width - 1)
    std::int32_t nextValue;     // the value drawn after it
  };
  const Case cases[] = {
      {1215929139, 10, stream[7]},                    // v == bound: accepted
      {1215929138, 10 + 698994347, stream[9]},        // v == bound + 1: rejected twice
      {1073741825, 10 + 698994347, stream[9]},        // 2^30 + 1: rejected twice
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    gen = qorvex::Generator{};
    for (int i = 0; i < 6; ++i) nextCombinedValue(gen);
    EXPECT_EQ(ignuin(gen, 10, 10 + c.width - 1), c.expected);
    EXPECT_EQ(nextCombinedValue(gen), c.nextValue);
  }
}

// ignuin against the plain rule on the same stream: a draw v = value - 1 is
// rejected while above (2147483561 / width) * width, and the result is
// low + v % width. The widths cover small ranges, powers of two and their
// neighbours, and ranges so wide that many draws come near or above the
// rejection bound, where the bound is checked.
TEST_F(RandomTest, IgnuinMatchesThePlainRule) {
  constexpr std::int32_t kSpanLimit = 2147483561;
  constexpr int kDraws = 300;
  const std::int32_t widths[] = {2,       3,          7,          10,         64,        65,
                                 1000,    3051,       65535,      65536,      1048575,   1048576,
                                 1048577, 5,          123456789,  1073741823, 1073741824, 1073741825,
                                 1431655765, 1431655766, 2147483561};
  for (const std::int32_t width : widths) {
    SCOPED_TRACE(width);
    const auto stream = freshStream(4 * kDraws);
    const std::int32_t low = -7;
    const std::int32_t bound = (kSpanLimit / width) * width;
    std::size_t next = 0;
    std::vector<std::int32_t> expected;
    for (int i = 0; i < kDraws && next < stream.size(); ++i) {
      std::int32_t v = stream[next++] - 1;
      while (v > bound && next < stream.size()) v = stream[next++] - 1;
      if (v > bound) break;
      expected.push_back(static_cast<std::int32_t>(low + static_cast<std::int64_t>(v) % width));
    }
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kDraws));
    std::vector<std::int32_t> drawn;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      drawn.push_back(ignuin(gen, low, static_cast<std::int32_t>(low + static_cast<std::int64_t>(width) - 1)));
    }
    EXPECT_EQ(drawn, expected);
    EXPECT_EQ(nextCombinedValue(gen), stream[next]);
  }
}

TEST_F(RandomTest, PermuteIntsExample) {
  std::vector<std::int32_t> entries = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  permuteInts(gen, entries.data(), 10);
  EXPECT_EQ(entries, (std::vector<std::int32_t>{3, 8, 0, 7, 5, 9, 4, 2, 6, 1}));
}

// A permutation of n entries draws n - 1 values (its last step draws none).
TEST_F(RandomTest, PermuteIntsConsumesCountMinusOneValues) {
  const auto stream = freshStream(10);
  std::vector<std::int32_t> entries = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  permuteInts(gen, entries.data(), 10);
  EXPECT_EQ(nextCombinedValue(gen), stream[9]);
}

TEST_F(RandomTest, PermuteIntsWithAtMostOneEntryDrawsNothing) {
  for (std::int32_t count : {1, 0, -4}) {
    SCOPED_TRACE(count);
    gen = qorvex::Generator{};
    std::int32_t entries[] = {42, 43};
    permuteInts(gen, entries, count);
    EXPECT_EQ(entries[0], 42);
    EXPECT_EQ(entries[1], 43);
    EXPECT_EQ(nextCombinedValue(gen), 695163044);
  }
}

// A permutation against its plain rule, ignuin(gen, i, n) for i = 1..n, on
// the same stream (which takes ignuin's remainder and rejections): a
// Generator (plain and antithetic, on generator 1 and on another generator)
// and a round stream, for counts with an odd and an
// even number of draws. Afterwards both streams must stand at the same place:
// the same next value, and a round stream the same count of values drawn.
TEST_F(RandomTest, PermuteIntsMatchesThePlainRule) {
  struct Case {
    const char* stream;
    std::int32_t generator;  // current virtual generator of the Generator
    int antithetic;
    bool round;  // a round stream instead
  };
  const Case cases[] = {{"generator 1", 1, 0, false},
                        {"generator 1, antithetic", 1, 1, false},
                        {"generator 7", 7, 0, false},
                        {"round stream", 1, 0, true}};
  auto plainRule = [](qorvex::RandomStream from, std::vector<std::int32_t>& entries) {
    const auto n = static_cast<std::int32_t>(entries.size());
    for (std::int32_t i = 1; i <= n; ++i) std::swap(entries[i - 1], entries[ignuin(from, i, n) - 1]);
  };
  for (const Case& c : cases) {
    // The largest counts draw values that drawBelow must reject (some
    // hundreds of them), in either place of a pair of draws, with and
    // without the table of inverses.
    for (const std::int32_t count : {2, 3, 4, 5, 6, 97, 1000, 3051, 1 << 20, (1 << 20) + 1}) {
      SCOPED_TRACE(::testing::Message() << c.stream << ", " << count << " entries");
      std::vector<std::int32_t> expected(static_cast<std::size_t>(count));
      for (std::int32_t i = 0; i < count; ++i) expected[static_cast<std::size_t>(i)] = 3 * i + 1;
      std::vector<std::int32_t> permuted = expected;
      std::int32_t expectedNext = 0;
      std::int32_t next = 0;
      if (c.round) {
        qorvex::RoundStream plainStream(qorvex::SeedPair{}, 40);
        qorvex::RoundStream stream = plainStream;
        plainRule(plainStream, expected);
        expectedNext = plainStream.next();
        permuteInts(stream, permuted.data(), count);
        next = stream.next();
        EXPECT_EQ(stream.drawn(), plainStream.drawn());
      } else {
        for (std::vector<std::int32_t>* entries : {&expected, &permuted}) {
          gen = qorvex::Generator{};
          seedWithoutDrawing();
          std::int32_t generator = c.generator;
          qorvex::GSCGN(gen, 1, generator);
          qorvex::testhooks::setAntithetic(gen, c.generator, c.antithetic);
          if (entries == &expected) {
            plainRule(gen, *entries);
            expectedNext = nextCombinedValue(gen);
          } else {
            permuteInts(gen, entries->data(), count);
            next = nextCombinedValue(gen);
          }
        }
      }
      EXPECT_EQ(permuted, expected);
      EXPECT_EQ(next, expectedNext);
    }
  }
}

// Only the first step of a permutation can be too wide; it fails before any
// entry is touched.
TEST_F(RandomFaultTest, PermuteIntsOfTooManyEntriesIsFatal) {
  std::int32_t entries[2] = {0, 1};
  expectFault([&] { permuteInts(gen, entries, 2147483563); }, 1, "^ high - low too large in ignuin - ABORT$");
}

TEST_F(RandomFaultTest, IgnuinLowAboveHighIsFatal) {
  expectFault([&] { ignuin(gen, 3, 2); }, 1, "^ low > high in ignuin - ABORT$");
}

TEST_F(RandomFaultTest, IgnuinRangeTooWideIsFatal) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  // The last two have differences that only fit in 64 bits.
  const std::int32_t ranges[][2] = {{0, 2147483562}, {-1, 2147483561}, {-2, kMax}, {kMin, kMax}};
  for (const auto& range : ranges) {
    SCOPED_TRACE(::testing::Message() << range[0] << ".." << range[1]);
    expectFault([&] { ignuin(gen, range[0], range[1]); }, 1, "^ high - low too large in ignuin - ABORT$");
  }
}

}  // namespace
