// The combined multiplicative congruential generator (L'Ecuyer's): two
// components with prime moduli 2147483563 and 2147483399, split into 32
// virtual generators whose initial seeds lie 2^50 values apart in the
// combined sequence, each stream divided into segments of 2^30 values.
//
// Every product is formed in 32-bit signed arithmetic without overflow:
// Schrage's decomposition in nextCombinedValue and a base-32768 Horner scheme
// in mltmod. The state is the caller's Generator, which sets itself up on
// its first draw.
#include <cstdint>
#include <cstdio>

#include "random/draws.h"
#include "random/fatal.h"
#include "random/random.h"
#include "random/testing.h"

namespace qorvex {
namespace {

constexpr int kGeneratorCount = Generator::kGeneratorCount;

[[noreturn]] void fatal(const char* message, int status) { detail::endWithFault(message, status); }

}  // namespace

void constantsReadyFlag(Generator& g, std::int32_t mode, std::int32_t& flag) {
  if (mode == 0) {
    flag = g.constantsReady;
  } else {
    g.constantsReady = flag;
  }
}

void seedsReadyFlag(Generator& g, std::int32_t mode, std::int32_t& flag) {
  if (mode == 0) {
    flag = g.seedsReady;
  } else {
    // Once seeded, always seeded: the flag is set whatever flag holds.
    g.seedsReady = 1;
  }
}

void setGeneratorConstants(Generator& g) {
  for (int h = 1; h <= kGeneratorCount; ++h) g.antithetic[h] = 0;
  g.modulus1 = 2147483563;
  g.modulus2 = 2147483399;
  g.multiplier1 = 40014;
  g.multiplier2 = 40692;
  g.segmentJump1 = 1033780774;    // 40014^(2^30) mod 2147483563
  g.segmentJump2 = 1494757890;    // 40692^(2^30) mod 2147483399
  g.generatorJump1 = 2082007225;  // 40014^(2^50) mod 2147483563
  g.generatorJump2 = 784306273;   // 40692^(2^50) mod 2147483399
  g.generatorCount = kGeneratorCount;
  std::int32_t ready = 1;
  constantsReadyFlag(g, 1, ready);
}

void seedAllGenerators(Generator& g, std::int32_t seed1, std::int32_t seed2) {
  std::int32_t ready = 1;
  seedsReadyFlag(g, 1, ready);
  std::int32_t remembered = 0;
  GSCGN(g, 0, remembered);
  constantsReadyFlag(g, 0, ready);
  if (ready == 0) setGeneratorConstants(g);
  g.initialSeed1[1] = seed1;
  g.initialSeed2[1] = seed2;
  // The current generator is generator 1 here: nothing selects another one
  // before the first draw.
  INITGN(g, -1);
  for (std::int32_t h = 2; h <= kGeneratorCount; ++h) {
    g.initialSeed1[h] = mltmod(g.generatorJump1, g.initialSeed1[h - 1], g.modulus1);
    g.initialSeed2[h] = mltmod(g.generatorJump2, g.initialSeed2[h - 1], g.modulus2);
    GSCGN(g, 1, h);
    INITGN(g, -1);
  }
  GSCGN(g, 1, remembered);
}

void INITGN(Generator& g, std::int32_t isdtyp) {
  std::int32_t ready = 0;
  constantsReadyFlag(g, 0, ready);
  if (ready == 0) {
    fatal(" INITGN called before random number generator  initialized -- abort!\n", 1);
  }
  const std::int32_t c = g.currentGenerator;
  switch (isdtyp) {
    case -1:  // back to the start of the stream
      g.segmentSeed1[c] = g.initialSeed1[c];
      g.segmentSeed2[c] = g.initialSeed2[c];
      break;
    case 0:  // back to the start of the current segment
      break;
    case 1:  // on to the next segment, 2^30 values further
      g.segmentSeed1[c] = mltmod(g.segmentJump1, g.segmentSeed1[c], g.modulus1);
      g.segmentSeed2[c] = mltmod(g.segmentJump2, g.segmentSeed2[c], g.modulus2);
      break;
    default:
      fatal("isdtyp not in range in INITGN\n", 1);
  }
  g.currentSeed1[c] = g.segmentSeed1[c];
  g.currentSeed2[c] = g.segmentSeed2[c];
}

void GSCGN(Generator& g, std::int32_t mode, std::int32_t& generatorNumber) {
  if (mode == 0) {
    generatorNumber = g.currentGenerator;
    return;
  }
  if (generatorNumber < 1 || generatorNumber > kGeneratorCount) {
    fatal(" Generator number out of range in GSCGN", 0);
  }
  g.currentGenerator = generatorNumber;
}

std::int32_t mltmod(std::int32_t a, std::int32_t s, std::int32_t m) {
  constexpr std::int32_t h = 32768;
  if (a <= 0 || a >= m || s <= 0 || s >= m) {
    char values[64];
    std::snprintf(values, sizeof values, " a = %12ld s = %12ld m = %12ld\n", static_cast<long>(a),
                  static_cast<long>(s), static_cast<long>(m));
    detail::endWithFault(std::string(" a, m, s out of order in mltmod - ABORT!") + values +
                             " mltmod requires: 0 < a < m; 0 < s < m",
                         1);
  }
  const std::int32_t mHigh = m / h;
  const std::int32_t mLow = m - mHigh * h;
  std::int32_t acc = 0;
  std::int32_t aLow = a;
  std::int32_t k = 0;
  std::int32_t q = 0;

  if (a >= h) {
    std::int32_t aHigh = a / h;
    aLow = a - aHigh * h;
    if (aHigh >= h) {
      // a >= 2^30: the top digit is 1, so acc starts as h * s mod m.
      aHigh = aHigh - h;
      k = s / mHigh;
      acc = h * (s - k * mHigh) - k * mLow;
      while (acc < 0) acc += m;
    } else {
      acc = 0;
    }
    if (aHigh != 0) {
      q = m / aHigh;
      k = s / q;
      acc = acc - k * (m - aHigh * q);
      if (acc > 0) acc -= m;
      acc = acc + aHigh * (s - k * q);
      while (acc < 0) acc += m;
    }
    // Shift acc one base-h digit up: acc = h * acc mod m.
    k = acc / mHigh;
    acc = h * (acc - k * mHigh) - k * mLow;
    while (acc < 0) acc += m;
  }

  if (aLow != 0) {
    q = m / aLow;
    k = s / q;
    acc = acc - k * (m - aLow * q);
    if (acc > 0) acc -= m;
    acc = acc + aLow * (s - k * q);
    while (acc < 0) acc += m;
  }
  return acc;
}

std::int32_t nextCombinedValue(Generator& g) {
  const detail::DrawSource source = RandomStream(g).source();
  const std::int32_t z = detail::combinedStep(*source.seed1, *source.seed2);
  return source.antithetic ? 2147483563 - z : z;
}

detail::DrawSource RandomStream::source() {
  if (round_ != nullptr) return {&round_->seed1_, &round_->seed2_, &round_->drawn_, false};
  Generator& g = *generator_;
  // The set-up of the first draw, read from the flags directly (what
  // constantsReadyFlag and seedsReadyFlag report).
  if (g.constantsReady == 0) setGeneratorConstants(g);
  if (g.seedsReady == 0) seedAllGenerators(g, kDefaultSeed1, kDefaultSeed2);
  const std::int32_t c = g.currentGenerator;
  return {&g.currentSeed1[c], &g.currentSeed2[c], nullptr, g.antithetic[c] != 0};
}

void restartGenerator(Generator& g, std::int32_t seed1, std::int32_t seed2) {
  if (seed1 < 1 || seed1 > 2147483562 || seed2 < 1 || seed2 > 2147483398) {
    char message[96];
    std::snprintf(message, sizeof message, " seeds out of range in restartGenerator: %ld %ld\n",
                  static_cast<long>(seed1), static_cast<long>(seed2));
    detail::endWithFault(message, 1);
  }
  // Everything back to the state before the first draw (generator 1
  // current), then set up and seeded.
  g = Generator{};
  setGeneratorConstants(g);
  seedAllGenerators(g, seed1, seed2);
}

SeedPair seedsFromNumber(std::int64_t n) {
  const std::int32_t base1 = static_cast<std::int32_t>(1 + n % 2147483562);
  const std::int32_t base2 = static_cast<std::int32_t>(2147483398 - n % 2147483398);
  return {mltmod(2082007225, base1, 2147483563), mltmod(784306273, base2, 2147483399)};
}

std::int32_t powerMod(std::int32_t base, std::int64_t exponent, std::int32_t m) {
  std::int32_t result = 1;
  while (exponent > 0) {
    if (exponent & 1) result = mltmod(base, result, m);
    exponent >>= 1;
    if (exponent > 0) base = mltmod(base, base, m);
  }
  return result;
}

RoundStream::RoundStream(SeedPair seeds, std::int64_t round) {
  // The initial seeds of generator g as seedAllGenerators derives them:
  // each 2^50 values after the one before.
  std::int32_t s1 = seeds.seed1;
  std::int32_t s2 = seeds.seed2;
  const int g = static_cast<int>(round % kGeneratorCount) + 1;
  for (int h = 2; h <= g; ++h) {
    s1 = mltmod(2082007225, s1, 2147483563);
    s2 = mltmod(784306273, s2, 2147483399);
  }
  // Segment round / 32: the segment jump 40014^(2^30) (and 40692^(2^30))
  // raised to that power at once.
  const std::int64_t segment = round / kGeneratorCount;
  seed1_ = mltmod(powerMod(1033780774, segment, 2147483563), s1, 2147483563);
  seed2_ = mltmod(powerMod(1494757890, segment, 2147483399), s2, 2147483399);
}

std::int32_t RoundStream::next() {
  ++drawn_;
  return detail::combinedStep(seed1_, seed2_);
}

namespace testhooks {

GeneratorSeeds generatorSeeds(const Generator& g, int generatorNumber) {
  const int n = generatorNumber;
  return {g.initialSeed1[n], g.initialSeed2[n], g.segmentSeed1[n],
          g.segmentSeed2[n], g.currentSeed1[n], g.currentSeed2[n]};
}

void setAntithetic(Generator& g, int generatorNumber, int flag) { g.antithetic[generatorNumber] = flag; }

}  // namespace testhooks

namespace detail {

void endWithFault(const std::string& message, int status) { throw GeneratorFault(message, status); }

}  // namespace detail

}  // namespace qorvex
