// Inside the random library: one step of the combined generator, and runs of
// draws that keep the current stream's seeds in registers. A run is for a
// caller that makes many draws with nothing else drawing in between (a whole
// permutation): the set-up checks of nextCombinedValue and the choice
// between the process-wide stream and a round stream are made once for the
// run instead of once per draw, and the draws are the same values in the
// same order.
#pragma once

#include <cstdint>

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

// Where a run of draws on this thread takes its values from: the seeds of
// the current virtual generator of the process-wide stream (with its
// antithetic flag), or those of the thread's round stream (with its count
// of values drawn, which the run must advance by as many).
struct DrawSource {
  std::int32_t* seed1;
  std::int32_t* seed2;
  std::int64_t* drawn;  // null for the process-wide stream
  bool antithetic;
};

// The source of the next draw on this thread. For the process-wide stream
// it first sets the generator up as the next draw would (constants, then the
// default seeds), so it must be called only where a draw follows.
DrawSource drawSource();

// A run of draws from one source: the seeds are copied in and written back
// by finish(), which must come before any other draw. The values come two
// at a time: each component's next two seeds are its seed times its
// multiplier and times the multiplier's square (mod its modulus, in 64-bit
// arithmetic), both from the seed before, so a pair waits on one product
// instead of two steps one after the other. They are the seeds
// combinedStep would reach, so the values are its values.
class DrawRun {
 public:
  explicit DrawRun(const DrawSource& source)
      : source_(source), antithetic_(source.antithetic), seed1_(static_cast<std::uint32_t>(*source.seed1)),
        seed2_(static_cast<std::uint32_t>(*source.seed2)) {}

  // The value nextCombinedValue would give now.
  std::int32_t next() {
    ++count_;
    if (pending_) {
      pending_ = false;
      return second_;
    }
    constexpr std::uint64_t kModulus1 = 2147483563;
    constexpr std::uint64_t kModulus2 = 2147483399;
    // 40014^2 mod 2147483563 and 40692^2 mod 2147483399.
    constexpr std::uint64_t kSquare1 = 1601120196;
    constexpr std::uint64_t kSquare2 = 1655838864;
    half1_ = 40014 * seed1_ % kModulus1;
    half2_ = 40692 * seed2_ % kModulus2;
    seed1_ = kSquare1 * seed1_ % kModulus1;
    seed2_ = kSquare2 * seed2_ % kModulus2;
    second_ = combine(seed1_, seed2_);
    pending_ = true;
    return combine(half1_, half2_);
  }

  void finish() {
    // With the second value of a pair not taken, the seeds are those of
    // the first.
    *source_.seed1 = static_cast<std::int32_t>(pending_ ? half1_ : seed1_);
    *source_.seed2 = static_cast<std::int32_t>(pending_ ? half2_ : seed2_);
    if (source_.drawn != nullptr) *source_.drawn += count_;
  }

 private:
  std::int32_t combine(std::uint64_t x, std::uint64_t y) const {
    std::int32_t z = static_cast<std::int32_t>(x) - static_cast<std::int32_t>(y);
    if (z < 1) z += 2147483562;
    return antithetic_ ? 2147483563 - z : z;
  }

  DrawSource source_;
  bool antithetic_;
  bool pending_ = false;
  std::uint64_t seed1_;  // the seeds of the last value computed
  std::uint64_t seed2_;
  std::uint64_t half1_ = 0;  // the seeds of the first value of the last pair
  std::uint64_t half2_ = 0;
  std::int32_t second_ = 0;  // the second value of the last pair
  std::int64_t count_ = 0;
};

}  // namespace qorvex::detail
