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
#pragma once

#include <cstdint>

namespace qorvex {

// The next value of the current virtual generator, in 1..2147483562.
std::int32_t nextCombinedValue();

// Stores the generator's constants and clears every antithetic flag.
void setGeneratorConstants();

// The two fixed seeds every run starts from.
inline constexpr std::int32_t kDefaultSeed1 = 1234567890;
inline constexpr std::int32_t kDefaultSeed2 = 123456789;

// Puts the process-wide generator in the state right after seeding with
// (seed1, seed2): constants set, all 32 virtual generators seeded, generator
// 1 current, no antithetic flag. With the default seeds the next draw is the
// first draw of a fresh process.
void restartGenerator(std::int32_t seed1, std::int32_t seed2);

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

}  // namespace qorvex
