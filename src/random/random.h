// Random numbers: a combined multiplicative congruential generator (two
// components with prime moduli 2147483563 and 2147483399) split into 32
// virtual generators, and on top of it uniform integers and in-place random
// permutations.
//
// The generator's state is an object, a Generator, that its owner hands to
// whatever draws from it (a search owns one for its whole run): nothing of
// it is shared by the process, so searches that run side by side each see
// their own stream. A Generator sets itself up and seeds all 32 virtual
// generators from two fixed seeds on its first draw, and every draw comes
// from virtual generator 1, so every run sees the same stream. All
// randomness of the program passes through ignuin and permuteInts, in the
// order their callers make them.
//
// Round streams: a RoundStream is a stream of its own, one virtual generator
// from the start of one of its segments, derived from a seed pair alone.
// ignuin and permuteInts draw from a RandomStream: a Generator or a
// RoundStream, as the caller says.
//
// A fault of these routines (a generator used before it was set up,
// arguments out of range) is thrown as a GeneratorFault (fatal.h) carrying
// the routine's own message; nothing here ends the process.
#pragma once

#include <cstdint>

namespace qorvex {

namespace detail {
struct DrawSource;
}  // namespace detail

class RandomStream;

// The state of one generator: the set-up flags, the constants, the seeds of
// the 32 virtual generators (initial, segment start, current), their
// antithetic flags and the current generator. Tables are indexed by
// generator number 1..32; entry 0 is unused. A default-constructed state is
// the one before the first draw: nothing set up, generator 1 current.
class Generator {
 public:
  static constexpr int kGeneratorCount = 32;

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

// The next value of the current virtual generator, in 1..2147483562. Sets
// the generator up first when it is not (constants, then the default seeds).
std::int32_t nextCombinedValue(Generator& g);

// Stores the generator's constants and clears every antithetic flag.
void setGeneratorConstants(Generator& g);

// Seeds virtual generator 1 with (seed1, seed2) and derives the seeds of
// generators 2..32, each 2^50 values further along the combined sequence.
void seedAllGenerators(Generator& g, std::int32_t seed1, std::int32_t seed2);

// Resets the current virtual generator: -1 back to its initial seeds, 0 back
// to the start of its current segment, 1 on to the next segment (2^30 values
// further). Any other value, or a call before the constants are set, is a
// fault (status 1).
void INITGN(Generator& g, std::int32_t isdtyp);

// mode 0: stores the current generator number into generatorNumber; any
// other mode makes generatorNumber (1..32) the current generator. A number
// out of range is a fault with status 0.
void GSCGN(Generator& g, std::int32_t mode, std::int32_t& generatorNumber);

// (a * s) mod m for 0 < a < m and 0 < s < m, in 32-bit arithmetic only.
// Arguments out of that range are a fault (status 1).
std::int32_t mltmod(std::int32_t a, std::int32_t s, std::int32_t m);

// Query (mode 0) or set (other modes) the two set-up flags.
void constantsReadyFlag(Generator& g, std::int32_t mode, std::int32_t& flag);
void seedsReadyFlag(Generator& g, std::int32_t mode, std::int32_t& flag);

// A uniform integer in low..high, both ends included, drawn from `from`.
// low == high returns low without drawing. low > high, or a range wider
// than 2147483561, is a fault (status 1).
std::int32_t ignuin(RandomStream from, std::int32_t low, std::int32_t high);

// Forward Fisher-Yates shuffle of entries[0..entryCount-1] in place, drawn
// from `from`.
void permuteInts(RandomStream from, std::int32_t* entries, std::int32_t entryCount);

// ---- Seeds --------------------------------------------------------------

// Puts `g` in the state right after seeding with (seed1, seed2): constants
// set, all 32 virtual generators seeded from the pair, generator 1 current
// and at the start of its stream, no antithetic flag. With the default seeds
// the next draw is the first draw of a fresh generator. seed1 must lie in
// 1..2147483562 and seed2 in 1..2147483398; other values are a fault
// (status 1).
void restartGenerator(Generator& g, std::int32_t seed1, std::int32_t seed2);

// The two fixed seeds every run starts from unless told otherwise.
inline constexpr std::int32_t kDefaultSeed1 = 1234567890;
inline constexpr std::int32_t kDefaultSeed2 = 123456789;

struct SeedPair {
  std::int32_t seed1 = kDefaultSeed1;
  std::int32_t seed2 = kDefaultSeed2;
  friend bool operator==(const SeedPair&, const SeedPair&) = default;
};

// The seed pair of seed number n (0..2147483647):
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
  friend class RandomStream;
  std::int32_t seed1_;
  std::int32_t seed2_;
  std::int64_t drawn_ = 0;
};

// What ignuin and permuteInts draw from: a Generator (its current virtual
// generator) or a RoundStream, neither owned. Cheap to copy.
class RandomStream {
 public:
  RandomStream(Generator& generator) : generator_(&generator) {}  // NOLINT: a stream of the generator
  RandomStream(RoundStream& stream) : round_(&stream) {}          // NOLINT: the round's stream

  // The seeds the next draws advance. For a generator it first sets the
  // generator up as its next draw would (constants, then the default
  // seeds), so it must be called only where a draw follows.
  detail::DrawSource source();

 private:
  Generator* generator_ = nullptr;
  RoundStream* round_ = nullptr;
};

}  // namespace qorvex
