// Uniform integers over a closed range and in-place random permutations,
// drawn from the combined generator.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "random/draws.h"
#include "random/fatal.h"
#include "random/random.h"

namespace qorvex {
namespace {

// The largest value nextCombinedValue() - 1 can take, and so the widest
// range high - low that ignuin accepts.
constexpr std::int32_t kSpanLimit = 2147483561;

[[noreturn]] void fatal(const char* message) { detail::endWithFault(message, 1); }

// A draw reduced to 0..width-1 (width in 2..kSpanLimit + 1), `draw` giving
// the values of nextCombinedValue. Draws above the largest multiple of width
// not above kSpanLimit are rejected; the bound itself is accepted. That
// multiple is at least kSpanLimit - width + 1, so a draw up to
// kSpanLimit - width is accepted without computing it.
template <class Draw>
inline std::int32_t drawBelow(std::int32_t width, Draw&& draw) {
  std::int32_t v = draw() - 1;
  if (v > kSpanLimit - width) {
    const std::int32_t bound = (kSpanLimit / width) * width;
    while (v > bound) v = draw() - 1;
  }
  // v and width are positive: the unsigned remainder is the same, and
  // cheaper.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) % static_cast<std::uint32_t>(width));
}

}  // namespace

std::int32_t ignuin(std::int32_t low, std::int32_t high) {
  if (low > high) fatal(" low > high in ignuin - ABORT");
  // The difference is formed in 64 bits: with a negative low end it need not
  // fit in 32, and such a range is too wide anyway.
  const std::int64_t span = static_cast<std::int64_t>(high) - static_cast<std::int64_t>(low);
  if (span > kSpanLimit) fatal(" high - low too large in ignuin - ABORT");
  if (low == high) return low;

  const std::int32_t width = static_cast<std::int32_t>(span) + 1;
  return low + drawBelow(width, [] { return nextCombinedValue(); });
}

void permuteInts(std::int32_t* entries, std::int32_t entryCount) {
  // Forward Fisher-Yates with positions counted from 1: position i is filled
  // from the still unfixed positions i..entryCount by ignuin(i, entryCount).
  // The last step, ignuin(entryCount, entryCount), draws nothing. The steps
  // are ignuin's, drawn in one run (see draws.h): the same values in the
  // same order, without ignuin's checks and set-up on every draw. Only the
  // first step's range can be too wide, and it fails before any draw.
  if (entryCount <= 1) return;
  if (entryCount - 1 > kSpanLimit) fatal(" high - low too large in ignuin - ABORT");
  detail::DrawRun run(detail::drawSource());
  for (std::int32_t i = 1; i < entryCount; ++i) {
    const std::int32_t j = i + drawBelow(entryCount - i + 1, [&run] { return run.next(); });
    const std::int32_t kept = entries[i - 1];
    entries[i - 1] = entries[j - 1];
    entries[j - 1] = kept;
  }
  run.finish();
}

}  // namespace qorvex
