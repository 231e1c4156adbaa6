// Many independent chains of vector additions: no chain waits on another,
// so the loop runs as fast as the add pipes allow.
#include "addloop.h"

#include <algorithm>
#include <chrono>

#include "kmeans/kernel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Guards both the intrinsic loops and their selection in measureAddThroughput, so other processors
// compile the portable loop alone.
#define QORVEX_BENCH_X86 1
#endif

namespace {

// The vector loops write their twelve chains out by hand while the rate multiplies by this
// constant, so the two must change together.
constexpr int kChains = 12;  // independent chains of additions

#ifdef QORVEX_BENCH_X86
// Twelve named accumulators, each kept in a register.
__attribute__((target("avx2"))) double addsAvx2(long rounds, double step) {
  // The starts 0 to 11 add up to 66 per lane. With 20,000,000 rounds of 1e-9 each chain gains
  // about 0.02, so the function returns about 4 * 66.24 = 264.96.
  __m256d a0 = _mm256_set1_pd(0);
  __m256d a1 = _mm256_set1_pd(1);
  __m256d a2 = _mm256_set1_pd(2);
  __m256d a3 = _mm256_set1_pd(3);
  __m256d a4 = _mm256_set1_pd(4);
  __m256d a5 = _mm256_set1_pd(5);
  __m256d a6 = _mm256_set1_pd(6);
  __m256d a7 = _mm256_set1_pd(7);
  __m256d a8 = _mm256_set1_pd(8);
  __m256d a9 = _mm256_set1_pd(9);
  __m256d a10 = _mm256_set1_pd(10);
  __m256d a11 = _mm256_set1_pd(11);
  const __m256d d = _mm256_set1_pd(step);
  for (long r = 0; r < rounds; ++r) {
    a0 = _mm256_add_pd(a0, d);
    a1 = _mm256_add_pd(a1, d);
    a2 = _mm256_add_pd(a2, d);
    a3 = _mm256_add_pd(a3, d);
    a4 = _mm256_add_pd(a4, d);
    a5 = _mm256_add_pd(a5, d);
    a6 = _mm256_add_pd(a6, d);
    a7 = _mm256_add_pd(a7, d);
    a8 = _mm256_add_pd(a8, d);
    a9 = _mm256_add_pd(a9, d);
    a10 = _mm256_add_pd(a10, d);
    a11 = _mm256_add_pd(a11, d);
    // Emits no instruction, but tells the compiler that each register is read and changed here.
    // Without it, the rounds could be merged or reordered into fewer additions than are counted.
    __asm__ volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5));
    __asm__ volatile("" : "+x"(a6), "+x"(a7), "+x"(a8), "+x"(a9), "+x"(a10), "+x"(a11));
  }
  // Folding every chain into the result keeps all twelve live. These few additions run once, after
  // the loop, and are not counted.
  a0 = _mm256_add_pd(a0, a1);
  a0 = _mm256_add_pd(a0, a2);
  a0 = _mm256_add_pd(a0, a3);
  a0 = _mm256_add_pd(a0, a4);
  a0 = _mm256_add_pd(a0, a5);
  a0 = _mm256_add_pd(a0, a6);
  a0 = _mm256_add_pd(a0, a7);
  a0 = _mm256_add_pd(a0, a8);
  a0 = _mm256_add_pd(a0, a9);
  a0 = _mm256_add_pd(a0, a10);
  a0 = _mm256_add_pd(a0, a11);
  double out[4];
  _mm256_storeu_pd(out, a0);
  return out[0] + out[1] + out[2] + out[3];
}

// The target attribute allows these instructions whatever the build flags, so the caller must
// choose this loop only where the processor has them.
__attribute__((target("avx512f"))) double addsAvx512(long rounds, double step) {
  __m512d a0 = _mm512_set1_pd(0);
  __m512d a1 = _mm512_set1_pd(1);
  __m512d a2 = _mm512_set1_pd(2);
  __m512d a3 = _mm512_set1_pd(3);
  __m512d a4 = _mm512_set1_pd(4);
  __m512d a5 = _mm512_set1_pd(5);
  __m512d a6 = _mm512_set1_pd(6);
  __m512d a7 = _mm512_set1_pd(7);
  __m512d a8 = _mm512_set1_pd(8);
  __m512d a9 = _mm512_set1_pd(9);
  __m512d a10 = _mm512_set1_pd(10);
  __m512d a11 = _mm512_set1_pd(11);
  const __m512d d = _mm512_set1_pd(step);
  for (long r = 0; r < rounds; ++r) {
    a0 = _mm512_add_pd(a0, d);
    a1 = _mm512_add_pd(a1, d);
    a2 = _mm512_add_pd(a2, d);
    a3 = _mm512_add_pd(a3, d);
    a4 = _mm512_add_pd(a4, d);
    a5 = _mm512_add_pd(a5, d);
    a6 = _mm512_add_pd(a6, d);
    a7 = _mm512_add_pd(a7, d);
    a8 = _mm512_add_pd(a8, d);
    a9 = _mm512_add_pd(a9, d);
    a10 = _mm512_add_pd(a10, d);
    a11 = _mm512_add_pd(a11, d);
    // The "v" constraint admits all the AVX-512 vector registers, where "x" admits only the first
    // sixteen.
    __asm__ volatile("" : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3), "+v"(a4), "+v"(a5));
    __asm__ volatile("" : "+v"(a6), "+v"(a7), "+v"(a8), "+v"(a9), "+v"(a10), "+v"(a11));
  }
  a0 = _mm512_add_pd(a0, a1);
  a0 = _mm512_add_pd(a0, a2);
  a0 = _mm512_add_pd(a0, a3);
  a0 = _mm512_add_pd(a0, a4);
  a0 = _mm512_add_pd(a0, a5);
  a0 = _mm512_add_pd(a0, a6);
  a0 = _mm512_add_pd(a0, a7);
  a0 = _mm512_add_pd(a0, a8);
  a0 = _mm512_add_pd(a0, a9);
  a0 = _mm512_add_pd(a0, a10);
  a0 = _mm512_add_pd(a0, a11);
  double out[8];
  _mm512_storeu_pd(out, a0);
  return out[0] + out[1] + out[2] + out[3] + out[4] + out[5] + out[6] + out[7];
}
#endif

// Eight doubles per chain, as the portable kernel's lanes; the compiler
// vectorises it as far as the build allows.
double addsPortable(long rounds, double step) {
  double acc[kChains][8];
  for (int c = 0; c < kChains; ++c) std::fill_n(acc[c], 8, static_cast<double>(c));
  for (long r = 0; r < rounds; ++r) {
    for (int c = 0; c < kChains; ++c) {
      for (int l = 0; l < 8; ++l) acc[c][l] += step;
    }
    // The array's address and the memory clobber force each round's sums to be stored before the
    // next begins, so rounds cannot be collapsed.
    __asm__ volatile("" : : "r"(&acc[0][0]) : "memory");
  }
  double sum = 0.0;
  for (int c = 0; c < kChains; ++c) {
    for (int l = 0; l < 8; ++l) sum += acc[c][l];
  }
  return sum;
}

}  // namespace

AddThroughput measureAddThroughput() {
  namespace detail = qorvex::detail;
  const detail::Kernel& kernel = detail::engineKernel();
  // Stays in place for every kernel variant other than the two tested below.
  double (*loop)(long, double) = addsPortable;
#ifdef QORVEX_BENCH_X86
  if (kernel.variant == detail::KernelVariant::avx2) loop = addsAvx2;
  if (kernel.variant == detail::KernelVariant::avx512) loop = addsAvx512;
#endif
  // Must match the doubles per chain in the chosen loop: 4 for AVX2, 8 for both AVX-512 and the
  // portable array, whatever the register width there.
  const int lanes = kernel.variant == detail::KernelVariant::avx2 ? 4 : 8;
  constexpr long kRounds = 20'000'000;
  double best = 0.0;
  // The volatile write uses each trial's result, so the call cannot be dropped as dead.
  volatile double sink = 0.0;
  for (int trial = 0; trial < 7; ++trial) {
    const auto start = std::chrono::steady_clock::now();
    sink = sink + loop(kRounds, 1e-9);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Interruptions only lengthen a trial, so the highest rate is the closest to the limit. With 4
    // lanes a trial counts 20,000,000 * 12 * 4 = 960 million additions; in 0.1 s that gives 9.6e9
    // per second.
    best = std::max(best, static_cast<double>(kRounds) * kChains * lanes / seconds);
  }
  return {best, lanes};
}
