// Random numbers: a combined multiplicative congruential generator (two
// components with prime moduli 2147483563 and 2147483399) split into 32
// virtual generators, and on top of it uniform integers and in-place random
// permutations.
//
// The generator state is process-wide. It sets itself up and seeds all 32
// virtual generators from two fixed seeds on the first draw, and every draw
// comes from virtual generator 1, so every run sees the same stream. All
// randomness of the program passes through ignuin and permuteInts, in the
// order their callers make them.
//
// Round streams: a RoundStream is a stream of its own, one virtual generator
// from the start of one of its segments, kept apart from the process-wide
// state. While a StreamScope is alive on a thread, ignuin and permuteInts on
// that thread draw from its stream; other threads and the process-wide
// stream are untouched.
#pragma once

#include <cstdint>

namespace qorvex {

namespace detail {
struct DrawSource;
DrawSource drawSource();
}  // namespace detail

// The next value of the current virtual generator, in 1..2147483562.
std::int32_t nextCombinedValue();

// Stores the generator's constants and clears every antithetic flag.
void setGeneratorConstants();

// Seeds virtual generator 1 with (seed1, seed2) and derives the seeds of
// generators 2..32, each 2^50 values further along the combined sequence.
void seedAllGenerators(std::int32_t seed1, std::int32_t seed2);

// Resets the current virtual generator: -1 back to its initial seeds, 0 back
// to the start of its current segment, 1 on to the next segment (2^30 values
// further). Any other value, or a call before the constants are set, is
// fatal (message on standard error, exit status 1).
void INITGN(std::int32_t isdtyp);

// mode 0: stores the current generator number into generatorNumber; any
// other mode makes generatorNumber (1..32) the current generator. A number
// out of range is fatal with exit status 0.
void GSCGN(std::int32_t mode, std::int32_t& generatorNumber);

// (a * s) mod m for 0 < a < m and 0 < s < m, in 32-bit arithmetic only.
// Arguments out of that range are fatal (exit status 1).
std::int32_t mltmod(std::int32_t a, std::int32_t s, std::int32_t m);

// Query (mode 0) or set (other modes) the two set-up flags.
void constantsReadyFlag(std::int32_t mode, std::int32_t& flag);
void seedsReadyFlag(std::int32_t mode, std::int32_t& flag);

// A uniform integer in low..high, both ends included. low == high returns
// low without drawing. low > high, or a range wider than 2147483561, is
// fatal (exit status 1).
std::int32_t ignuin(std::int32_t low, std::int32_t high);

// Forward Fisher-Yates shuffle of entries[0..entryCount-1] in place.
void permuteInts(std::int32_t* entries, std::int32_t entryCount);

// ---- Seeds --------------------------------------------------------------

// Puts the process-wide generator in the state right after seeding with
// (seed1, seed2): constants set, all 32 virtual generators seeded from the
// pair, generator 1 current and at the start of its stream, no antithetic
// flag. With the default seeds the next draw is the first draw of a fresh
// process. seed1 must lie in 1..2147483562 and seed2 in 1..2147483398;
// other values are fatal (exit status 1).
void restartGenerator(std::int32_t seed1, std::int32_t seed2);

// The two fixed seeds every run starts from unless told otherwise.
inline constexpr std::int32_t kDefaultSeed1 = 1234567890;
inline constexpr std::int32_t kDefaultSeed2 = 123456789;

struct SeedPair {
  std::int32_t seed1 = kDefaultSeed1;
  std::int32_t seed2 = kDefaultSeed2;
  friend bool operator==(const SeedPair&, const SeedPair&) = default;
};

// The largest seed number seedsFromNumber accepts.
inline constexpr std::int64_t kLargestSeedNumber = 2147483647;

// The seed pair of seed number n (0..kLargestSeedNumber):
//   seed1 = (2082007225 * (1 + n mod 2147483562)) mod 2147483563
//   seed2 = (784306273 * (2147483398 - n mod 2147483398)) mod 2147483399
// Both lie in range. The map is injective over 0..2^31-1: two numbers with
// the same pair would differ by a common multiple of 2147483562 and
// 2147483398, and the smallest one is far above 2^31. The multipliers (the
// generator's own 2^50 jump) spread neighbouring numbers over the stream.
SeedPair seedsFromNumber(std::int64_t n);

// ---- Round streams ------------------------------------------------------

// Values one segment of a virtual generator holds, and the number of rounds
// before the round streams would repeat (32 generators x 2^20 segments).
inline constexpr std::int64_t kSegmentLength = std::int64_t{1} << 30;
inline constexpr std::int64_t kRoundStreamCount = std::int64_t{1} << 25;

// base^exponent mod m by repeated squaring with mltmod (base in 1..m-1).
std::int32_t powerMod(std::int32_t base, std::int64_t exponent, std::int32_t m);

class RoundStream {
 public:
  // Round `round` (0..kRoundStreamCount-1) of a run seeded with `seeds`:
  // virtual generator 1 + (round mod 32) from the start of segment
  // round / 32, that is round / 32 * 2^30 values into that generator's
  // stream.
  RoundStream(SeedPair seeds, std::int64_t round);

  // The next value, in 1..2147483562, exactly as nextCombinedValue would
  // give it from the same seeds.
  std::int32_t next();

  // The current seeds of the two components.
  SeedPair seeds() const { return {seed1_, seed2_}; }
  std::int64_t drawn() const { return drawn_; }
  // True once more values were drawn than one segment holds: the stream
  // has run into the next segment.
  bool overrun() const { return drawn_ > kSegmentLength; }

 private:
  // Runs of draws (see draws.h) advance the seeds and the count in place.
  friend detail::DrawSource detail::drawSource();
  std::int32_t seed1_;
  std::int32_t seed2_;
  std::int64_t drawn_ = 0;
};

// While alive, ignuin and permuteInts on the constructing thread draw from
// `stream` instead of the process-wide generator. Scopes nest.
class StreamScope {
 public:
  explicit StreamScope(RoundStream& stream);
  ~StreamScope();
  StreamScope(const StreamScope&) = delete;
  StreamScope& operator=(const StreamScope&) = delete;

 private:
  RoundStream* previous_;
};

}  // namespace qorvex
