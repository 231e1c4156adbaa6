// Uniform integers over a closed range and in-place random permutations,
// drawn from the combined generator.
#include <cstdint>
#include <cstdio>
#include <vector>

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

// v % width for 0 <= v < 2^31 and 2 <= width < 2^31 by two products, with
// `inverse` = floor((2^64 - 1) / width) + 1: the remainder the division
// gives, for every such v and width (Lemire, Kaser and Kurz, "Faster
// remainder by direct computation", 2019, for 32-bit operands and 64-bit
// products).
inline std::int32_t remainderBy(std::int32_t v, std::uint64_t inverse, std::int32_t width) {
  const std::uint64_t low = inverse * static_cast<std::uint64_t>(v);
  return static_cast<std::int32_t>((static_cast<unsigned __int128>(low) * static_cast<std::uint32_t>(width)) >> 64);
}

// The inverses of the widths 2..entryCount that a permutation of
// entryCount entries reduces its draws by, kept on each thread for the
// count it last permuted (k-means shuffles the same count every
// iteration); null for counts too large to be worth a table.
const std::uint64_t* inversesFor(std::int32_t entryCount) {
  constexpr std::int32_t kLargestTable = 1 << 20;
  if (entryCount > kLargestTable) return nullptr;
  thread_local std::vector<std::uint64_t> table;
  thread_local std::int32_t tableFor = 0;
  if (tableFor != entryCount) {
    table.assign(static_cast<std::size_t>(entryCount) + 1, 0);
    for (std::int32_t w = 2; w <= entryCount; ++w) {
      table[static_cast<std::size_t>(w)] = ~std::uint64_t{0} / static_cast<std::uint64_t>(w) + 1;
    }
    tableFor = entryCount;
  }
  return table.data();
}

}  // namespace

std::int32_t ignuin(RandomStream from, std::int32_t low, std::int32_t high) {
  if (low > high) fatal(" low > high in ignuin - ABORT");
  // The difference is formed in 64 bits: with a negative low end it need not
  // fit in 32, and such a range is too wide anyway.
  const std::int64_t span = static_cast<std::int64_t>(high) - static_cast<std::int64_t>(low);
  if (span > kSpanLimit) fatal(" high - low too large in ignuin - ABORT");
  if (low == high) return low;

  const std::int32_t width = static_cast<std::int32_t>(span) + 1;
  const detail::DrawSource source = from.source();
  return low + drawBelow(width, [&source] {
    if (source.drawn != nullptr) ++*source.drawn;
    const std::int32_t z = detail::combinedStep(*source.seed1, *source.seed2);
    return source.antithetic ? 2147483563 - z : z;
  });
}

void permuteInts(RandomStream from, std::int32_t* entries, std::int32_t entryCount) {
  // Forward Fisher-Yates with positions counted from 1: position i is filled
  // from the still unfixed positions i..entryCount by ignuin(i, entryCount).
  // The last step, ignuin(entryCount, entryCount), draws nothing. The steps
  // are ignuin's, drawn in one run (see draws.h): the same values in the
  // same order, without ignuin's checks and set-up on every draw. Only the
  // first step's range can be too wide, and it fails before any draw.
  if (entryCount <= 1) return;
  if (entryCount - 1 > kSpanLimit) fatal(" high - low too large in ignuin - ABORT");
  detail::DrawRun run(from.source());
  auto swap = [entries](std::int32_t i, std::int32_t j) {
    const std::int32_t kept = entries[i - 1];
    entries[i - 1] = entries[j - 1];
    entries[j - 1] = kept;
  };
  std::int32_t i = 1;
  if (const std::uint64_t* inverse = inversesFor(entryCount)) {
    // A value that drawBelow accepts without computing the bound (all but
    // about one in a million) is reduced by its remainder at once; any
    // other is handed to drawBelow as the step's first draw.
    for (; i < entryCount; ++i) {
      const std::int32_t width = entryCount - i + 1;
      const std::int32_t first = run.next();
      if (first - 1 <= kSpanLimit - width) {
        swap(i, i + remainderBy(first - 1, inverse[width], width));
        continue;
      }
      bool given = false;
      swap(i, i + drawBelow(width, [&] {
             if (given) return run.next();
             given = true;
             return first;
           }));
    }
  }
  for (; i < entryCount; ++i) {
    const std::int32_t j = i + drawBelow(entryCount - i + 1, [&run] { return run.next(); });
    swap(i, j);
  }
  run.finish();
}

}  // namespace qorvex
