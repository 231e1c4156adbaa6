// Per-cluster statistics and the standardised, binned values the plots draw.
#include <algorithm>
#include <cmath>
#include <vector>

#include "report/report.h"

namespace qorvex::report {

namespace {

// A power of two that brings the largest magnitude of `values` (where
// `use` says so) to [0.5, 1). Correlations and standard scores do not
// change when a profile is scaled, and scaling by a power of two changes no
// bit of ordinary values, but it keeps sums and squares of values near the
// largest (or smallest) doubles from overflowing (or vanishing).
template <class Use>
double scaleOf(const std::vector<double>& values, Use use) {
  double largest = 0.0;
  for (std::size_t s = 0; s < values.size(); ++s) {
    if (use(s)) largest = std::max(largest, std::fabs(values[s]));
  }
  // An all-zero profile, or one where `use` picks nothing, has no magnitude to bring into range,
  // and an infinite one cannot be scaled down; in these cases the factor 1 leaves the values as
  // they are.
  if (largest == 0.0 || !std::isfinite(largest)) return 1.0;
  int exponent = 0;
  // frexp writes largest as m * 2^exponent with m in [0.5, 1), so the factor is 2^-exponent: 12 is
  // 0.75 * 2^4, the factor is 1/16, and 12 becomes 0.75.
  std::frexp(largest, &exponent);
  // 2^1021 is the largest power of two whose reciprocal is still exact for
  // every normal double; subnormal profiles are scaled by no more.
  return std::ldexp(1.0, std::min(-exponent, 1021));
}

}  // namespace

// Works in two passes over the common samples: the first gathers count, sums and extremes, the
// second sums the centred products around the means. Each gene has its own scale, which cancels in
// r.
Correlation pearsonOverCommon(const Gene& a, const Gene& b) {
  const std::size_t samples = std::min(a.values.size(), b.values.size());
  // scaleOf walks the full length of each gene's values, so the bound is tested first to keep the
  // longer gene from indexing past the shorter one's flags.
  const auto common = [&](std::size_t s) { return s < samples && a.present[s] && b.present[s]; };
  const double scaleA = scaleOf(a.values, common), scaleB = scaleOf(b.values, common);
  std::size_t n = 0;
  double sumA = 0.0, sumB = 0.0;
  double minA = 0.0, maxA = 0.0, minB = 0.0, maxB = 0.0;
  for (std::size_t s = 0; s < samples; ++s) {
    if (!a.present[s] || !b.present[s]) continue;
    const double x = a.values[s] * scaleA, y = b.values[s] * scaleB;
    // The first common sample seeds the extremes; starting from 0 would give a wrong range for a
    // gene whose values are all positive or all negative.
    if (n == 0) {
      minA = maxA = x;
      minB = maxB = y;
    } else {
      minA = std::min(minA, x), maxA = std::max(maxA, x);
      minB = std::min(minB, y), maxB = std::max(maxB, y);
    }
    sumA += x, sumB += y;
    ++n;
  }
  // Flatness is decided on the values themselves: centred sums of equal
  // values need not come out exactly zero.
  if (n < 2 || minA == maxA || minB == maxB) return {};
  const double meanA = sumA / static_cast<double>(n), meanB = sumB / static_cast<double>(n);
  double sab = 0.0, saa = 0.0, sbb = 0.0;
  for (std::size_t s = 0; s < samples; ++s) {
    if (!a.present[s] || !b.present[s]) continue;
    const double dx = a.values[s] * scaleA - meanA, dy = b.values[s] * scaleB - meanB;
    sab += dx * dy, saa += dx * dx, sbb += dy * dy;
  }
  const double r = sab / std::sqrt(saa * sbb);
  // Rounding can carry the quotient slightly past 1 in magnitude, hence the clamp.
  return {std::clamp(r, -1.0, 1.0), true};
}

namespace {

// Number of unordered pairs: 5 genes give 10, and 0 or 1 gene gives none.
std::uint64_t pairCount(std::size_t n) {
  return n < 2 ? 0 : static_cast<std::uint64_t>(n) * (n - 1) / 2;
}

bool isComplete(const Gene& g) {
  return std::all_of(g.present.begin(), g.present.end(), [](std::uint8_t p) { return p != 0; });
}

// Compares present values exactly, without a tolerance. A gene with no present value or just one
// also counts as flat, so callers that skip flat genes do not divide by a zero spread.
bool isFlat(const Gene& g) {
  bool seen = false;
  double first = 0.0;
  for (std::size_t s = 0; s < g.values.size(); ++s) {
    if (!g.present[s]) continue;
    if (!seen) {
      first = g.values[s];
      seen = true;
    } else if (g.values[s] != first) {
      return false;
    }
  }
  return true;
}

// A fixed-seed generator, so that estimates repeat exactly.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  // The state advances by a fixed step and wraps modulo 2^64; the shifts and multiplications
  // scramble only the returned copy, so the sequence depends on the seed alone.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); the bias of the modulo is below n / 2^64.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

// Builds the result for sums over visited pairs. pairsSampled stays 0, which marks the figures as
// exact, and with no defined pair the mean stays 0.
PairwiseCorrelation finish(double sum, std::uint64_t used, std::size_t members) {
  PairwiseCorrelation out;
  out.pairs = pairCount(members);
  out.pairsUsed = used;
  if (used > 0) out.mean = std::clamp(sum / static_cast<double>(used), -1.0, 1.0);
  return out;
}

}  // namespace

PairwiseCorrelation meanPairwiseCorrelationNaive(const ResultFile& file, std::span<const std::size_t> members) {
  double sum = 0.0;
  std::uint64_t used = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = i + 1; j < members.size(); ++j) {
      const Correlation c = pearsonOverCommon(file.genes[members[i]], file.genes[members[j]]);
      if (c.defined) sum += c.r, ++used;
    }
  }
  return finish(sum, used, members.size());
}

// One pass sorts members into complete and incomplete genes and accumulates the complete ones'
// unit profiles. The pairs among complete genes then come from a closed formula, and the remaining
// pairs are either visited or sampled, depending on `work`.
PairwiseCorrelation meanPairwiseCorrelation(const ResultFile& file, std::span<const std::size_t> members,
                                            std::uint64_t work) {
  const std::size_t samples = file.samples.size();
  // Complete, non-flat genes: summed through unit-length centred profiles.
  // Complete flat genes: correlation undefined with everyone; skipped.
  // Incomplete genes: paired one by one with every other member.
  std::vector<double> unitSum(samples, 0.0);
  double squaredNorms = 0.0;
  std::size_t complete = 0;
  std::vector<std::size_t> incomplete, others;
  std::vector<double> u(samples);
  for (std::size_t m : members) {
    const Gene& g = file.genes[m];
    if (!isComplete(g)) {
      incomplete.push_back(m);
      continue;
    }
    // Flat genes are listed here too, before the skip below: their pairs with incomplete genes
    // belong to slowPairs even though pearsonOverCommon finds them undefined.
    others.push_back(m);
    // A flat profile would make ss zero, and its unit length could not be formed.
    if (samples < 2 || isFlat(g)) continue;
    const double unit = scaleOf(g.values, [](std::size_t) { return true; });
    double mean = 0.0;
    for (double v : g.values) mean += v * unit;
    mean /= static_cast<double>(samples);
    double ss = 0.0;
    for (std::size_t s = 0; s < samples; ++s) {
      u[s] = g.values[s] * unit - mean;
      ss += u[s] * u[s];
    }
    const double scale = 1.0 / std::sqrt(ss);
    double norm = 0.0;
    for (std::size_t s = 0; s < samples; ++s) {
      u[s] *= scale;
      // The squared length is summed as it came out after rounding, not taken as 1, so that the
      // subtraction below removes what the gene really put into `total`.
      norm += u[s] * u[s];
      unitSum[s] += u[s];
    }
    squaredNorms += norm;
    ++complete;
  }
  double total = 0.0;
  for (double v : unitSum) total += v * v;
  // Two genes with the same profile give unitSum = 2u, so total is 4, squaredNorms is 2, and (4 -
  // 2) / 2 = 1 is the correlation of their single pair.
  double sum = (total - squaredNorms) / 2.0;
  const std::uint64_t completeUsed = pairCount(complete);

  // Pairs with at least one incomplete gene: with 10 members, 3 of them incomplete, 45 - 21 = 24.
  const std::uint64_t slowPairs = pairCount(members.size()) - pairCount(others.size());
  const std::uint64_t perPair = std::max<std::size_t>(samples, 1);
  // Dividing the budget instead of multiplying the pair count avoids overflow. With 100 samples
  // the default budget allows 500,000 pairs.
  if (slowPairs <= work / perPair) {
    std::uint64_t used = completeUsed;
    for (std::size_t i = 0; i < incomplete.size(); ++i) {
      const Gene& a = file.genes[incomplete[i]];
      // Starting at i + 1 visits each pair of incomplete genes once; with 3 incomplete and 7
      // complete genes that makes 3 + 21 = 24 visits, matching slowPairs.
      for (std::size_t j = i + 1; j < incomplete.size(); ++j) {
        const Correlation c = pearsonOverCommon(a, file.genes[incomplete[j]]);
        if (c.defined) sum += c.r, ++used;
      }
      for (std::size_t m : others) {
        const Correlation c = pearsonOverCommon(a, file.genes[m]);
        if (c.defined) sum += c.r, ++used;
      }
    }
    return finish(sum, used, members.size());
  }

  // Too many: draw pairs uniformly from those with an incomplete gene
  // (positions below incomplete.size() in `order`).
  std::vector<std::size_t> order = incomplete;
  order.insert(order.end(), others.begin(), others.end());
  // At least one draw is made even when the budget is below one pair, because `scale` divides by
  // this count.
  const std::uint64_t draws = std::max<std::uint64_t>(work / perPair, 1);
  const std::size_t n = order.size(), firstComplete = incomplete.size();
  // The generator is created anew in each call, so an estimate does not depend on which clusters
  // were computed before.
  SplitMix64 rng(0x5eed0c0ffee5eedULL);
  double sampledSum = 0.0;
  std::uint64_t sampledUsed = 0;
  for (std::uint64_t k = 0; k < draws; ++k) {
    std::size_t p, q;
    // Rejects a gene paired with itself and pairs of two complete genes, which the formula already
    // covers. The loop can end because slowPairs is above zero here. Each accepted pair can arise
    // in two orders, so all are equally likely.
    do {
      p = rng.below(n), q = rng.below(n);
    } while (p == q || (p >= firstComplete && q >= firstComplete));
    const Correlation c = pearsonOverCommon(file.genes[order[p]], file.genes[order[q]]);
    if (c.defined) sampledSum += c.r, ++sampledUsed;
  }
  // Each draw stands for this many slow pairs: with 1,000,000 slow pairs and 500,000 draws the
  // scale is 2, and 400,000 defined draws count as 800,000.
  const double scale = static_cast<double>(slowPairs) / static_cast<double>(draws);
  const double used = static_cast<double>(completeUsed) + static_cast<double>(sampledUsed) * scale;
  PairwiseCorrelation out;
  out.pairs = pairCount(members.size());
  out.pairsSampled = draws;
  out.pairsUsed = static_cast<std::uint64_t>(std::llround(used));
  // The exact sum over complete genes and the scaled sample are combined, then divided by the
  // unrounded count; only the reported pairsUsed is rounded.
  if (used > 0) out.mean = std::clamp((sum + sampledSum * scale) / used, -1.0, 1.0);
  return out;
}

std::optional<double> meanProfileRange(const ResultFile& file, std::span<const std::size_t> members) {
  double sum = 0.0;
  std::size_t used = 0;
  for (std::size_t m : members) {
    const Gene& g = file.genes[m];
    bool seen = false;
    double lo = 0.0, hi = 0.0;
    for (std::size_t s = 0; s < g.values.size(); ++s) {
      if (!g.present[s]) continue;
      if (!seen) {
        lo = hi = g.values[s];
        seen = true;
      } else {
        lo = std::min(lo, g.values[s]), hi = std::max(hi, g.values[s]);
      }
    }
    // A gene with a single present value adds a range of 0 and still counts in the mean.
    if (seen) sum += hi - lo, ++used;
  }
  if (used == 0) return std::nullopt;
  return sum / static_cast<double>(used);
}

// Fills one row per member, in the order of `members`. Rows start as zeros, so a gene skipped
// halfway keeps z = 0 with its presence flags already copied.
Standardised standardise(const ResultFile& file, std::span<const std::size_t> members) {
  Standardised out;
  out.genes = members.size();
  out.samples = file.samples.size();
  out.z.assign(out.genes * out.samples, 0.0);
  out.present.assign(out.genes * out.samples, 0);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Gene& g = file.genes[members[i]];
    double* z = out.z.data() + i * out.samples;
    std::uint8_t* present = out.present.data() + i * out.samples;
    std::size_t n = 0;
    double sum = 0.0;
    const double unit = scaleOf(g.values, [&](std::size_t s) { return g.present[s] != 0; });
    for (std::size_t s = 0; s < out.samples; ++s) {
      present[s] = g.present[s];
      if (g.present[s]) sum += g.values[s] * unit, ++n;
    }
    if (n == 0 || isFlat(g)) continue;
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (std::size_t s = 0; s < out.samples; ++s) {
      if (g.present[s]) ss += (g.values[s] * unit - mean) * (g.values[s] * unit - mean);
    }
    const double sd = std::sqrt(ss / static_cast<double>(n));
    for (std::size_t s = 0; s < out.samples; ++s) {
      if (!g.present[s]) continue;
      // The scale cancels between numerator and sd: 1, 2, 3 are scaled to 0.25, 0.5, 0.75, with
      // mean 0.5 and sd about 0.204, giving about -1.22, 0 and 1.22.
      z[s] = (g.values[s] * unit - mean) / sd;
      // A score that still cannot be formed is shown as missing.
      if (!std::isfinite(z[s])) z[s] = 0.0, present[s] = 0;
    }
  }
  return out;
}

// Each bin ends where the next begins, so nothing is skipped or shared: 10 items with cap 4 give
// [0,2), [2,5), [5,7), [7,10). A cap of 0 is treated as 1, and no items give no bins.
std::vector<Bin> evenBins(std::size_t count, std::size_t cap) {
  const std::size_t bins = std::min(count, std::max<std::size_t>(cap, 1));
  std::vector<Bin> out(bins);
  for (std::size_t b = 0; b < bins; ++b) {
    out[b].first = b * count / bins;
    out[b].last = (b + 1) * count / bins;
  }
  return out;
}

// Uses the same integer spacing as evenBins, so 10 items with cap 4 pick 0, 2, 5 and 7. Here a cap
// of 0 gives an empty list.
std::vector<std::size_t> evenPicks(std::size_t count, std::size_t cap) {
  const std::size_t picks = std::min(count, cap);
  std::vector<std::size_t> out(picks);
  for (std::size_t p = 0; p < picks; ++p) out[p] = p * count / picks;
  return out;
}

// The bins must lie within z's genes and samples, as they index it unchecked. Present values are
// pooled across a block, so a gene with more present samples there weighs more in its mean.
Grid blockMeans(const Standardised& z, std::vector<Bin> rowBins, std::vector<Bin> columnBins) {
  Grid grid;
  grid.rowBins = std::move(rowBins);
  grid.columnBins = std::move(columnBins);
  grid.values.assign(grid.rows() * grid.columns(), 0.0);
  grid.present.assign(grid.rows() * grid.columns(), 0);
  for (std::size_t r = 0; r < grid.rows(); ++r) {
    for (std::size_t c = 0; c < grid.columns(); ++c) {
      double sum = 0.0;
      std::size_t n = 0;
      for (std::size_t g = grid.rowBins[r].first; g < grid.rowBins[r].last; ++g) {
        for (std::size_t s = grid.columnBins[c].first; s < grid.columnBins[c].last; ++s) {
          const std::size_t k = g * z.samples + s;
          if (z.present[k]) sum += z.z[k], ++n;
        }
      }
      if (n > 0) {
        grid.values[r * grid.columns() + c] = sum / static_cast<double>(n);
        grid.present[r * grid.columns() + c] = 1;
      }
    }
  }
  return grid;
}

// An empty tight cluster still gets an entry, with no mean range and no pairs, so that entry k
// describes groups[k] and the numbering follows the file.
std::vector<ClusterSummary> summariseClusters(const ResultFile& file) {
  std::vector<ClusterSummary> out;
  for (std::size_t k = 0; k < file.clusterCount(); ++k) {
    const std::vector<std::size_t>& members = file.groups[k];
    ClusterSummary summary;
    summary.number = k + 1;
    summary.size = members.size();
    summary.correlation = meanPairwiseCorrelation(file, members);
    summary.meanRange = meanProfileRange(file, members);
    out.push_back(summary);
  }
  return out;
}

}  // namespace qorvex::report
