// What the tests of the distance kernels and of the pruned k-means share:
// the bits of a double, the variants' names, and a fixed integer recurrence
// for their data.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "kmeans/kernel.h"

namespace qorvex::kerneltest {

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

inline std::string variantName(detail::KernelVariant variant) {
  switch (variant) {
    case detail::KernelVariant::avx2:
      return "avx2";
    case detail::KernelVariant::avx512:
      return "avx512";
    default:
      return "portable";
  }
}

// A fixed integer recurrence (splitmix64) for test data; it does not touch
// the program's generator. `stream` keeps the data of one test file apart
// from another's for the same seeds.
class Recurrence {
 public:
  Recurrence(std::uint64_t seed, std::uint64_t stream) : state_(seed * 0x9E3779B97F4A7C15ULL + stream) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  // A signed integer of fewer than `bitCount` bits.
  std::int64_t integer(int bitCount) {
    const std::int64_t magnitude = static_cast<std::int64_t>(next() >> (64 - bitCount + 1));
    return (next() & 1) != 0 ? -magnitude : magnitude;
  }

 private:
  std::uint64_t state_;
};

}  // namespace qorvex::kerneltest
