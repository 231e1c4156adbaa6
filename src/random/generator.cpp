// The combined multiplicative congruential generator (L'Ecuyer's): two
// components with prime moduli 2147483563 and 2147483399, split into 32
// virtual generators whose initial seeds lie 2^50 values apart in the
// combined sequence, each stream divided into segments of 2^30 values.
//
// Every product is formed in 32-bit signed arithmetic without overflow:
// Schrage's decomposition in nextCombinedValue and a base-32768 Horner scheme
// in mltmod. The state is process-wide and sets itself up on the first draw.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "random/draws.h"
#include "random/fatal.h"
#include "random/random.h"
#include "random/testing.h"

namespace qorvex {
namespace {

constexpr int kGeneratorCount = 32;

// The process-wide state. Tables are indexed by generator number 1..32;
// entry 0 is unused.
struct GeneratorState {
  std::int32_t constantsReady = 0;
  std::int32_t seedsReady = 0;
  std::int32_t currentGenerator = 1;

  std::int32_t modulus1 = 0;
  std::int32_t modulus2 = 0;
  std::int32_t multiplier1 = 0;
  std::int32_t multiplier2 = 0;
  std::int32_t segmentJump1 = 0;
  std::int32_t segmentJump2 = 0;
  std::int32_t generatorJump1 = 0;
  std::int32_t generatorJump2 = 0;
  std::int32_t generatorCount = 0;

  std::int32_t initialSeed1[kGeneratorCount + 1] = {};
  std::int32_t initialSeed2[kGeneratorCount + 1] = {};
  std::int32_t segmentSeed1[kGeneratorCount + 1] = {};
  std::int32_t segmentSeed2[kGeneratorCount + 1] = {};
  std::int32_t currentSeed1[kGeneratorCount + 1] = {};
  std::int32_t currentSeed2[kGeneratorCount + 1] = {};
  std::int32_t antithetic[kGeneratorCount + 1] = {};
};

GeneratorState state;

// The stream ignuin and permuteInts draw from on this thread, when set.
thread_local RoundStream* activeStream = nullptr;

[[noreturn]] void fatal(const char* message, int status) { detail::endWithFault(message, status); }

}  // namespace

void constantsReadyFlag(std::int32_t mode, std::int32_t& flag) {
  if (mode == 0) {
    flag = state.constantsReady;
  } else {
    state.constantsReady = flag;
  }
}

void seedsReadyFlag(std::int32_t mode, std::int32_t& flag) {
  if (mode == 0) {
    flag = state.seedsReady;
  } else {
    // Once seeded, always seeded: the flag is set whatever flag holds.
    state.seedsReady = 1;
  }
}

void setGeneratorConstants() {
  for (int g = 1; g <= kGeneratorCount; ++g) state.antithetic[g] = 0;
  state.modulus1 = 2147483563;
  state.modulus2 = 2147483399;
  state.multiplier1 = 40014;
  state.multiplier2 = 40692;
  state.segmentJump1 = 1033780774;    // 40014^(2^30) mod 2147483563
  state.segmentJump2 = 1494757890;    // 40692^(2^30) mod 2147483399
  state.generatorJump1 = 2082007225;  // 40014^(2^50) mod 2147483563
  state.generatorJump2 = 784306273;   // 40692^(2^50) mod 2147483399
  state.generatorCount = kGeneratorCount;
  std::int32_t ready = 1;
  constantsReadyFlag(1, ready);
}

void seedAllGenerators(std::int32_t seed1, std::int32_t seed2) {
  std::int32_t ready = 1;
  seedsReadyFlag(1, ready);
  std::int32_t remembered = 0;
  GSCGN(0, remembered);
  constantsReadyFlag(0, ready);
  if (ready == 0) setGeneratorConstants();
  state.initialSeed1[1] = seed1;
  state.initialSeed2[1] = seed2;
  // The current generator is generator 1 here: nothing selects another one
  // before the first draw.
  INITGN(-1);
  for (std::int32_t g = 2; g <= kGeneratorCount; ++g) {
    state.initialSeed1[g] = mltmod(state.generatorJump1, state.initialSeed1[g - 1], state.modulus1);
    state.initialSeed2[g] = mltmod(state.generatorJump2, state.initialSeed2[g - 1], state.modulus2);
    GSCGN(1, g);
    INITGN(-1);
  }
  GSCGN(1, remembered);
}

void INITGN(std::int32_t isdtyp) {
  std::int32_t ready = 0;
  constantsReadyFlag(0, ready);
  if (ready == 0) {
    fatal(" INITGN called before random number generator  initialized -- abort!\n", 1);
  }
  const std::int32_t g = state.currentGenerator;
  switch (isdtyp) {
    case -1:  // back to the start of the stream
      state.segmentSeed1[g] = state.initialSeed1[g];
      state.segmentSeed2[g] = state.initialSeed2[g];
      break;
    case 0:  // back to the start of the current segment
      break;
    case 1:  // on to the next segment, 2^30 values further
      state.segmentSeed1[g] = mltmod(state.segmentJump1, state.segmentSeed1[g], state.modulus1);
      state.segmentSeed2[g] = mltmod(state.segmentJump2, state.segmentSeed2[g], state.modulus2);
      break;
    default:
      fatal("isdtyp not in range in INITGN\n", 1);
  }
  state.currentSeed1[g] = state.segmentSeed1[g];
  state.currentSeed2[g] = state.segmentSeed2[g];
}

void GSCGN(std::int32_t mode, std::int32_t& generatorNumber) {
  if (mode == 0) {
    generatorNumber = state.currentGenerator;
    return;
  }
  if (generatorNumber < 1 || generatorNumber > kGeneratorCount) {
    fatal(" Generator number out of range in GSCGN", 0);
  }
  state.currentGenerator = generatorNumber;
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

std::int32_t nextCombinedValue() {
  if (activeStream != nullptr) return activeStream->next();
  const detail::DrawSource source = detail::drawSource();
  const std::int32_t z = detail::combinedStep(*source.seed1, *source.seed2);
  return source.antithetic ? 2147483563 - z : z;
}

namespace detail {

DrawSource drawSource() {
  if (activeStream != nullptr) {
    return {&activeStream->seed1_, &activeStream->seed2_, &activeStream->drawn_, false};
  }
  // The set-up of the first draw, read from the flags directly (what
  // constantsReadyFlag and seedsReadyFlag report).
  if (state.constantsReady == 0) setGeneratorConstants();
  if (state.seedsReady == 0) seedAllGenerators(kDefaultSeed1, kDefaultSeed2);
  const std::int32_t g = state.currentGenerator;
  return {&state.currentSeed1[g], &state.currentSeed2[g], nullptr, state.antithetic[g] != 0};
}

}  // namespace detail

void restartGenerator(std::int32_t seed1, std::int32_t seed2) {
  if (seed1 < 1 || seed1 > 2147483562 || seed2 < 1 || seed2 > 2147483398) {
    char message[96];
    std::snprintf(message, sizeof message, " seeds out of range in restartGenerator: %ld %ld\n",
                  static_cast<long>(seed1), static_cast<long>(seed2));
    detail::endWithFault(message, 1);
  }
  // Everything back to the state before the first draw (generator 1
  // current), then set up and seeded.
  state = GeneratorState{};
  setGeneratorConstants();
  seedAllGenerators(seed1, seed2);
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

StreamScope::StreamScope(RoundStream& stream) : previous_(activeStream) { activeStream = &stream; }
StreamScope::~StreamScope() { activeStream = previous_; }

namespace testing {

void resetGeneratorState() { state = GeneratorState{}; }

GeneratorSeeds generatorSeeds(int generatorNumber) {
  const int g = generatorNumber;
  return {state.initialSeed1[g], state.initialSeed2[g], state.segmentSeed1[g],
          state.segmentSeed2[g], state.currentSeed1[g], state.currentSeed2[g]};
}

void setAntithetic(int generatorNumber, int flag) { state.antithetic[generatorNumber] = flag; }

}  // namespace testing
namespace detail {

void endWithFault(const std::string& message, int status) {
#ifdef QORVEX_FATAL_THROWS
  throw GeneratorFault(message, status);
#else
  std::fputs(message.c_str(), stderr);
  std::exit(status);
#endif
}

}  // namespace detail

}  // namespace qorvex
