// Inside the random library: one step of the combined generator, and runs of
// draws that keep the current stream's seeds in registers. A run is for a
// caller that makes many draws with nothing else drawing in between (a whole
// permutation): the set-up checks of nextCombinedValue and the choice
// between a Generator and a round stream are made once for the run instead
// of once per draw, and the draws are the same values in the same order.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qorvex::detail {

// One step of both components on seeds (seed1, seed2), each advanced in
// place; returns the combined value in 1..2147483562 (before any antithetic
// flip). Every product fits in 32-bit signed arithmetic (Schrage's
// decomposition).
inline std::int32_t combinedStep(std::int32_t& seed1, std::int32_t& seed2) {
  // (40014 * x) mod 2147483563 by Schrage's decomposition:
  // 2147483563 = 40014 * 53668 + 12211.
  std::int32_t x = seed1;
  std::int32_t k = x / 53668;
  x = 40014 * (x - k * 53668) - k * 12211;
  if (x < 0) x += 2147483563;
  // (40692 * y) mod 2147483399: 2147483399 = 40692 * 52774 + 3791.
  std::int32_t y = seed2;
  k = y / 52774;
  y = 40692 * (y - k * 52774) - k * 3791;
  if (y < 0) y += 2147483399;
  seed1 = x;
  seed2 = y;
  std::int32_t z = x - y;
  if (z < 1) z += 2147483562;
  return z;
}

// Where a run of draws takes its values from: the seeds of the current
// virtual generator of a Generator (with its antithetic flag), or those of
// a round stream (with its count of values drawn, which the run must
// advance by as many).
struct DrawSource {
  std::int32_t* seed1;
  std::int32_t* seed2;
  std::int64_t* drawn;  // null for a Generator
  bool antithetic;
};

// multiplier^exponent mod modulus.
constexpr std::uint64_t powerModulo(std::uint64_t multiplier, int exponent, std::uint64_t modulus) {
  std::uint64_t r = 1;
  for (int p = 0; p < exponent; ++p) r = r * multiplier % modulus;
  return r;
}

// A run of draws from one source: the seeds are copied in and written back
// by finish(), which must come before any other draw. The values come
// eight at a time: value t + j of a batch (j = 1..8) has as seeds the seeds
// before it times each multiplier to the power j, and each later batch's
// are those of the batch before times the multiplier to the power 8 (mod
// each modulus, in 64-bit arithmetic), so no value waits on the one before
// it and the eight products of a component go two to an SSE2 instruction.
// They are the seeds combinedStep would reach, so the values are its
// values.
class DrawRun {
 public:
  explicit DrawRun(const DrawSource& source)
      : source_(source), antithetic_(source.antithetic), start1_(static_cast<std::uint32_t>(*source.seed1)),
        start2_(static_cast<std::uint32_t>(*source.seed2)) {}

  // The value nextCombinedValue would give now.
  std::int32_t next() {
    if (taken_ == kBatch) refill();
    ++count_;
    return values_[taken_++];
  }

  void finish() {
    // The seeds of the last value taken; with none taken, those given.
    if (started_) {
      *source_.seed1 = static_cast<std::int32_t>(seeds1_[taken_ - 1]);
      *source_.seed2 = static_cast<std::int32_t>(seeds2_[taken_ - 1]);
    }
    if (source_.drawn != nullptr) *source_.drawn += count_;
  }

 private:
  static constexpr int kBatch = 8;
  static constexpr std::uint64_t kModulus1 = 2147483563;
  static constexpr std::uint64_t kModulus2 = 2147483399;

  void refill() {
    if (!started_) {
      // The first batch: from the seeds given, times the powers 1..8.
      for (int j = 0; j < kBatch; ++j) {
        seeds1_[j] = start1_;
        seeds2_[j] = start2_;
      }
      multiply(kPowers1, kPowers2);
      started_ = true;
    } else {
      multiply(kEighth1, kEighth2);
    }
    for (int j = 0; j < kBatch; ++j) {
      std::int32_t z = static_cast<std::int32_t>(seeds1_[j]) - static_cast<std::int32_t>(seeds2_[j]);
      if (z < 1) z += 2147483562;
      values_[j] = antithetic_ ? 2147483563 - z : z;
    }
    taken_ = 0;
  }

  // seeds_[j] = seeds_[j] * factors[j] mod each modulus, for the eight j.
  void multiply(const std::uint64_t* factors1, const std::uint64_t* factors2) {
#if defined(__SSE2__)
    for (int j = 0; j < kBatch; j += 2) {
      store(seeds1_ + j, reduce(product(factors1 + j, seeds1_ + j), 85));
      store(seeds2_ + j, reduce(product(factors2 + j, seeds2_ + j), 249));
    }
#else
    for (int j = 0; j < kBatch; ++j) {
      seeds1_[j] = reduce<85>(factors1[j] * seeds1_[j]);
      seeds2_[j] = reduce<249>(factors2[j] * seeds2_[j]);
    }
#endif
  }

#if defined(__SSE2__)
  // Two lanes of 64 bits: the products of the low 32 bits of each.
  static __m128i product(const std::uint64_t* a, const std::uint64_t* b) {
    return _mm_mul_epu32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  }
  static void store(std::uint64_t* to, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v); }

  // The remainder of reduce() below, lane by lane: the high half of x - m
  // is all ones exactly when x is below m (both are below 2^32 there).
  static __m128i reduce(__m128i x, std::uint32_t gap) {
    const __m128i low = _mm_set1_epi64x((std::int64_t{1} << 31) - 1);
    const __m128i g = _mm_set1_epi64x(gap);
    for (int f = 0; f < 2; ++f) x = _mm_add_epi64(_mm_and_si128(x, low), _mm_mul_epu32(_mm_srli_epi64(x, 31), g));
    const __m128i less = _mm_sub_epi64(x, _mm_set1_epi64x((std::int64_t{1} << 31) - gap));
    const __m128i below = _mm_shuffle_epi32(less, _MM_SHUFFLE(3, 3, 1, 1));
    return _mm_or_si128(_mm_and_si128(below, x), _mm_andnot_si128(below, less));
  }
#endif

  // x mod (2^31 - Gap) for a product of a seed and a factor, both below
  // 2^31 (x < 2^62): 2^31 is Gap modulo 2^31 - Gap, so x = h 2^31 + l has
  // the remainder of h Gap + l. Folded twice that is below twice the
  // modulus (the first fold leaves less than 2^38, the second less than
  // 2^31 + 2^16), and one subtraction finishes it: the remainder of the
  // division, by shifts and products only.
  template <std::uint64_t Gap>
  static std::uint64_t reduce(std::uint64_t x) {
    constexpr std::uint64_t kModulus = (std::uint64_t{1} << 31) - Gap;
    constexpr std::uint64_t kLow = (std::uint64_t{1} << 31) - 1;
    for (int f = 0; f < 2; ++f) x = (x & kLow) + (x >> 31) * Gap;
    return x >= kModulus ? x - kModulus : x;
  }

  // The factors: each multiplier to the powers 1..8, and to the 8th.
  static constexpr std::uint64_t kPowers1[kBatch] = {
      powerModulo(40014, 1, 2147483563), powerModulo(40014, 2, 2147483563), powerModulo(40014, 3, 2147483563), powerModulo(40014, 4, 2147483563),
      powerModulo(40014, 5, 2147483563), powerModulo(40014, 6, 2147483563), powerModulo(40014, 7, 2147483563), powerModulo(40014, 8, 2147483563)};
  static constexpr std::uint64_t kPowers2[kBatch] = {
      powerModulo(40692, 1, 2147483399), powerModulo(40692, 2, 2147483399), powerModulo(40692, 3, 2147483399), powerModulo(40692, 4, 2147483399),
      powerModulo(40692, 5, 2147483399), powerModulo(40692, 6, 2147483399), powerModulo(40692, 7, 2147483399), powerModulo(40692, 8, 2147483399)};
  static constexpr std::uint64_t kEighth1[kBatch] = {kPowers1[7], kPowers1[7], kPowers1[7], kPowers1[7],
                                                    kPowers1[7], kPowers1[7], kPowers1[7], kPowers1[7]};
  static constexpr std::uint64_t kEighth2[kBatch] = {kPowers2[7], kPowers2[7], kPowers2[7], kPowers2[7],
                                                    kPowers2[7], kPowers2[7], kPowers2[7], kPowers2[7]};

  DrawSource source_;
  bool antithetic_;
  bool started_ = false;
  std::uint64_t start1_;  // the seeds given
  std::uint64_t start2_;
  std::uint64_t seeds1_[kBatch] = {};  // the seeds of the batch's values
  std::uint64_t seeds2_[kBatch] = {};
  std::int32_t values_[kBatch] = {};
  int taken_ = kBatch;  // values of the batch taken
  std::int64_t count_ = 0;
};

}  // namespace qorvex::detail
