// The preparation steps: log transform, minimum present share, most variable
// genes, centring and standardising. Every sum runs over a gene's present
// values in ascending sample order.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "convert/convert.h"

namespace qorvex::convert {

namespace {

// Changes a Matrix in place, one gene (row) at a time: `values` and `present` are flat arrays with
// the samples of a gene side by side, and `ids`, `annotations` and `lines` run parallel with one
// entry per gene. prepareMatrix drives the steps in a fixed order, each working on what the one
// before left. Ranking, centring and standardising each compute fresh moments from the current
// values. Steps that drop genes flag them first and let keepGenes compact the arrays together. A
// result that is not finite throws, leaving the matrix partly changed.
struct Moments {
  std::size_t count = 0;
  double mean = 0.0;
  double variance = 0.0;  // sample variance (n - 1); 0 when count < 2
};

// Two passes: the mean, then the squared deviations from it. A gene whose
// present values are all equal gets that value as its mean and variance 0
// exactly: rounding in the sum must not give it a spread of 1e-17.
Moments moments(const Matrix& m, std::size_t gene) {
  const std::size_t n = m.sampleCount();
  const double* v = m.values.data() + gene * n;
  const std::uint8_t* p = m.present.data() + gene * n;
  Moments r;
  double sum = 0.0;
  bool allEqual = true;
  double first = 0.0;
  for (std::size_t s = 0; s < n; ++s) {
    if (p[s]) {
      if (r.count == 0) first = v[s];
      allEqual = allEqual && v[s] == first;
      sum += v[s];
      ++r.count;
    }
  }
  if (r.count == 0) return r;
  // Three values of 0.1 sum to 0.30000000000000004, whose third is not 0.1, hence the shortcut. A
  // lone value also leaves here with variance 0, so callers tell it from a flat gene by `count`.
  if (allEqual) {
    r.mean = first;
    return r;
  }
  r.mean = sum / static_cast<double>(r.count);
  if (r.count < 2) return r;
  double squares = 0.0;
  for (std::size_t s = 0; s < n; ++s) {
    if (p[s]) {
      const double d = v[s] - r.mean;
      squares += d * d;
    }
  }
  // Values 1, 2 and 6 have mean 3 and squares 4 + 1 + 9 = 14, so the variance is 14 / 2 = 7.
  r.variance = squares / static_cast<double>(r.count - 1);
  return r;
}

[[noreturn]] void notFinite(const Matrix& m, std::size_t gene, const std::string& name, const char* step) {
  throw InputError("'" + name + "' line " + std::to_string(m.lines[gene]) + ": " + step + " of gene '" + m.ids[gene] +
                   "' gives a value that is not a finite number (its values are too large)");
}

// Keeps the genes whose flag is set, in order.
void keepGenes(Matrix& m, const std::vector<bool>& keep) {
  const std::size_t n = m.sampleCount();
  std::size_t to = 0;
  for (std::size_t g = 0; g < m.geneCount(); ++g) {
    if (!keep[g]) continue;
    // `to` never passes `g`, so a row is overwritten only after it was read. With flags 1, 0, 1
    // row 2 moves to row 1 and the arrays shrink to two rows. Rows already in place are skipped,
    // which also avoids moving a string onto itself.
    if (to != g) {
      std::copy_n(m.values.begin() + static_cast<std::ptrdiff_t>(g * n), n,
                  m.values.begin() + static_cast<std::ptrdiff_t>(to * n));
      std::copy_n(m.present.begin() + static_cast<std::ptrdiff_t>(g * n), n,
                  m.present.begin() + static_cast<std::ptrdiff_t>(to * n));
      m.ids[to] = std::move(m.ids[g]);
      m.annotations[to] = std::move(m.annotations[g]);
      m.lines[to] = m.lines[g];
    }
    ++to;
  }
  m.values.resize(to * n);
  m.present.resize(to * n);
  m.ids.resize(to);
  m.annotations.resize(to);
  m.lines.resize(to);
}

}  // namespace

std::size_t applyLog2(Matrix& m, double pseudocount, const std::string& name) {
  std::size_t madeMissing = 0;
  const std::size_t n = m.sampleCount();
  for (std::size_t g = 0; g < m.geneCount(); ++g) {
    for (std::size_t s = 0; s < n; ++s) {
      const std::size_t i = g * n + s;
      if (!m.present[i]) continue;
      const double shifted = m.values[i] + pseudocount;
      // Negated so that NaN is caught along with zero and negatives. With a pseudocount of 1, a
      // value of 0 becomes log2(1) = 0 and stays present, while -1 becomes missing.
      if (!(shifted > 0.0)) {
        m.present[i] = 0;
        m.values[i] = 0.0;
        ++madeMissing;
        continue;
      }
      m.values[i] = std::log2(shifted);
      if (!std::isfinite(m.values[i])) notFinite(m, g, name, "the log2");
    }
  }
  return madeMissing;
}

std::size_t dropSparseGenes(Matrix& m, double fraction) {
  const std::size_t n = m.sampleCount();
  // The least count of present values that reaches the share; the small
  // allowance keeps 0.7 x 10 at 7 whatever its last bit.
  const double needed = std::ceil(fraction * static_cast<double>(n) - 1e-9);
  std::vector<bool> keep(m.geneCount());
  std::size_t dropped = 0;
  for (std::size_t g = 0; g < m.geneCount(); ++g) {
    const auto first = m.present.begin() + static_cast<std::ptrdiff_t>(g * n);
    const auto count = static_cast<double>(std::count(first, first + static_cast<std::ptrdiff_t>(n), std::uint8_t{1}));
    // A share of 0.5 over 5 samples needs ceil(2.5) = 3 present values; a share of 0 keeps even a
    // gene with none.
    keep[g] = count >= needed;
    if (!keep[g]) ++dropped;
  }
  keepGenes(m, keep);
  return dropped;
}

std::size_t keepMostVariable(Matrix& m, std::size_t keepCount, const std::string& name) {
  const std::size_t genes = m.geneCount();
  if (keepCount >= genes) return 0;
  std::vector<double> variance(genes);
  for (std::size_t g = 0; g < genes; ++g) {
    const Moments r = moments(m, g);
    // Checked before ranking: a NaN among the variances would break the strict ordering the sort
    // relies on.
    if (!std::isfinite(r.mean) || !std::isfinite(r.variance)) notFinite(m, g, name, "the variance");
    // No variance ranks below every variance (which is never negative).
    variance[g] = r.count < 2 ? -1.0 : r.variance;
  }
  std::vector<std::size_t> order(genes);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so ties go to the earlier gene: variances 2, 5, 2 with two to keep select genes 1 and
  // 0.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return variance[a] > variance[b]; });
  std::vector<bool> keep(genes, false);
  for (std::size_t i = 0; i < keepCount; ++i) keep[order[i]] = true;
  keepGenes(m, keep);
  return genes - keepCount;
}

void centerGenes(Matrix& m, const std::string& name) {
  const std::size_t n = m.sampleCount();
  for (std::size_t g = 0; g < m.geneCount(); ++g) {
    const Moments r = moments(m, g);
    if (r.count == 0) continue;
    if (!std::isfinite(r.mean)) notFinite(m, g, name, "centring");
    for (std::size_t s = 0; s < n; ++s) {
      const std::size_t i = g * n + s;
      if (!m.present[i]) continue;
      m.values[i] -= r.mean;
      // A finite mean is not enough: subtracting a large negative mean from a large positive value
      // can still overflow.
      if (!std::isfinite(m.values[i])) notFinite(m, g, name, "centring");
    }
  }
}

StandardizeReport standardizeGenes(Matrix& m, const std::string& name) {
  StandardizeReport report;
  const std::size_t n = m.sampleCount();
  std::vector<bool> keep(m.geneCount(), true);
  for (std::size_t g = 0; g < m.geneCount(); ++g) {
    const Moments r = moments(m, g);
    if (r.count < 2) {
      keep[g] = false;
      ++report.tooFewValues;
      continue;
    }
    if (!std::isfinite(r.mean) || !std::isfinite(r.variance)) notFinite(m, g, name, "standardising");
    const double sd = std::sqrt(r.variance);
    // Tested before the division by `sd`, which would be zero.
    if (r.variance == 0.0) {
      keep[g] = false;
      ++report.withoutSpread;
      continue;
    }
    for (std::size_t s = 0; s < n; ++s) {
      const std::size_t i = g * n + s;
      if (!m.present[i]) continue;
      // Values 1, 2 and 6 become about -0.756, -0.378 and 1.134.
      m.values[i] = (m.values[i] - r.mean) / sd;
      if (!std::isfinite(m.values[i])) notFinite(m, g, name, "standardising");
    }
  }
  // Compacting waits until the loop ends, since `g` indexes the uncompacted rows.
  keepGenes(m, keep);
  return report;
}

PrepareReport prepareMatrix(Matrix& m, const PrepareOptions& options, const std::string& name, Matrix* unscaled) {
  PrepareReport report;
  auto checkLeft = [&](const char* step) {
    if (m.geneCount() == 0) throw InputError("'" + name + "': no genes are left after " + step);
  };
  // Runs first because it can turn values missing, which the present share must count, and because
  // variances are then ranked on the log scale.
  if (options.log2) report.log2Missing = applyLog2(m, options.pseudocount, name);
  if (options.minPresent) {
    report.droppedSparse = dropSparseGenes(m, *options.minPresent);
    checkLeft("--min-present");
  }
  if (options.topVariance) report.droppedVariance = keepMostVariable(m, *options.topVariance, name);
  // Copied after the filters and before scaling, so it holds the same genes with their unscaled
  // values.
  if (unscaled) *unscaled = m;
  if (options.scaling == Scaling::center) centerGenes(m, name);
  if (options.scaling == Scaling::standardize) {
    report.standardize = standardizeGenes(m, name);
    checkLeft("--standardize");
  }
  if (unscaled) {
    // The genes standardising dropped: each gene starts on a line of its own,
    // and both matrices keep the file's order.
    std::vector<bool> keep(unscaled->geneCount(), false);
    std::size_t kept = 0;
    for (std::size_t g = 0; g < unscaled->geneCount() && kept < m.geneCount(); ++g) {
      if (unscaled->lines[g] == m.lines[kept]) keep[g] = true, ++kept;
    }
    keepGenes(*unscaled, keep);
  }
  return report;
}

}  // namespace qorvex::convert
