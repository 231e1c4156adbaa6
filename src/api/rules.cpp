// The rules of the parameters, the matrix and the options, and the warnings
// about what the rules let through: written once, for every front end.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "api/rules.h"

namespace qorvex {

// Turns a caller's wide parameters, matrix view and options into either an ArgumentError naming
// the field at fault or values the search can use. The parameters pass through checkedParameters
// first, which narrows them into the RunParameters that the gene-count rules and warningsOf work
// on; the matrix and the options are checked on their own. Checks stop at the first fault, so
// their order decides which one a caller hears of. Warnings throw nothing: they come back as texts
// for the caller to prefix and hand on, and dataWarnings needs the search's tables to exist
// already. No state is kept between calls.
ArgumentError::ArgumentError(std::string argument, std::string reason)
    : std::invalid_argument(argument + " " + reason), argument_(std::move(argument)), reason_(std::move(reason)) {}

namespace {

// The comparison is made in 64 bits before the cast, so 2147483648 is refused by name instead of
// wrapping to -2147483648.
std::int32_t checkedInteger(const char* name, std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    throw ArgumentError(name, "is " + std::to_string(value) + ", outside the 32-bit integer range");
  }
  return static_cast<std::int32_t>(value);
}

double checkedReal(const char* name, double value) {
  if (!std::isfinite(value)) throw ArgumentError(name, "is not a finite number");
  return value;
}

// Works on the narrowed values and puts the finiteness tests first, so that the comparisons after
// them see ordinary numbers. maxK, candidateLimit, stableRunNeeded and kmeansPasses have no rule
// here; warningsOf speaks about their unhelpful values instead.
void checkRules(const RunParameters& p) {
  if (!std::isfinite(p.togetherSlack)) throw ArgumentError("togetherSlack", "is not a finite number");
  if (!std::isfinite(p.matchThreshold)) throw ArgumentError("matchThreshold", "is not a finite number");
  if (!std::isfinite(p.subSampFraction)) throw ArgumentError("subSampFraction", "is not a finite number");
  if (p.wantedClusters < 0) {
    throw ArgumentError("wantedClusters", "is negative; it is the number of tight clusters to look for");
  }
  if (p.startK < 1) throw ArgumentError("startK", "is below 1; k-means needs at least one cluster");
  if (p.resampleRounds < 1) throw ArgumentError("resampleRounds", "is below 1; every k needs at least one subsample");
  if (p.subSampFraction > 1.0) {
    throw ArgumentError("subSampFraction", "is above 1; a subsample cannot hold more genes than there are");
  }
  // The negated form would hold for a NaN too, though the finiteness test above has already
  // refused one.
  if (!(p.subSampFraction > 0.0)) {
    throw ArgumentError("subSampFraction", "is not above 0; a subsample must hold genes");
  }
}

// Where value (g, s) of the view lies, and the strides the view stands for.
std::ptrdiff_t geneStrideOf(const MatrixView& m) {
  // Both strides at 0 stand for packed rows; with 5 samples, value (2, 3) then lies at 2 * 5 + 3 *
  // 1 = 13. A single zero stride is taken literally.
  return m.geneStride == 0 && m.sampleStride == 0 ? m.sampleCount : m.geneStride;
}
std::ptrdiff_t sampleStrideOf(const MatrixView& m) {
  // Tests both strides exactly as geneStrideOf does, so the two functions agree on whether the
  // view is packed.
  return m.geneStride == 0 && m.sampleStride == 0 ? 1 : m.sampleStride;
}

}  // namespace

// The order matters: counts, strides and span sizes are settled before the loop at the end reads a
// single value, because that loop indexes the spans with no bounds test of its own.
void checkMatrix(const MatrixView& m) {
  if (m.geneCount < 0) throw ArgumentError("geneCount", "is negative");
  if (m.sampleCount < 0) throw ArgumentError("sampleCount", "is negative");
  const std::ptrdiff_t geneStride = geneStrideOf(m);
  const std::ptrdiff_t sampleStride = sampleStrideOf(m);
  // With strides of at least 0 the offset never falls as gene or sample grows, which is what lets
  // the last value alone stand for the furthest place reached.
  if (geneStride < 0 || sampleStride < 0) throw ArgumentError("values", "has a negative stride");
  const std::string shape = std::to_string(m.geneCount) + " genes x " + std::to_string(m.sampleCount) + " samples";
  // Every place the strides reach must lie in the spans: the last one is
  // (geneCount - 1, sampleCount - 1).
  std::size_t reach = 0;
  if (m.geneCount > 0 && m.sampleCount > 0) {
    // Computed in floating point because the products could overflow an integer. For 3 genes x 4
    // packed samples this gives 2 * 4 + 3 * 1 = 11, hence a reach of 12.
    const long double last = static_cast<long double>(m.geneCount - 1) * geneStride +
                             static_cast<long double>(m.sampleCount - 1) * sampleStride;
    // Must come before the cast below: converting a floating value that the integer type cannot
    // hold is undefined behaviour.
    if (last >= static_cast<long double>(std::numeric_limits<std::ptrdiff_t>::max())) {
      throw ArgumentError("values", "has strides that reach beyond any memory");
    }
    reach = static_cast<std::size_t>(last) + 1;
  }
  // A packed matrix must match its shape exactly, so 13 values for 3 x 4 are refused. Any other
  // layout may have spare room after its last value: with strides 1 and 3 the same shape also
  // reaches 12, and a span of 15 passes. An empty matrix has a reach of 0.
  const bool rowMajor = geneStride == m.sampleCount && sampleStride == 1;
  if (rowMajor ? m.values.size() != reach : m.values.size() < reach) {
    throw ArgumentError("values", "holds " + std::to_string(m.values.size()) + " values; " + shape + " need " +
                                      std::to_string(reach) + (rowMajor ? "" : " in this layout"));
  }
  if (!m.present.empty() && !m.presentFlags.empty()) {
    throw ArgumentError("present", "and presentFlags are both given; give at most one");
  }
  // At most one of the two spans is filled by now, so this is the size of whichever was given; 0
  // means there are no flags and a NaN marks a missing value.
  const std::size_t flags = !m.present.empty() ? m.present.size() : m.presentFlags.size();
  if (flags != 0 && (rowMajor ? flags != reach : flags < reach)) {
    throw ArgumentError("present", "holds " + std::to_string(flags) + " flags; " + shape + " need " +
                                       std::to_string(reach));
  }
  // Identifiers, like the sample names below, may be left out altogether; only a list of the wrong
  // length is refused.
  if (!m.geneIDs.empty() && m.geneIDs.size() != static_cast<std::size_t>(m.geneCount)) {
    throw ArgumentError("geneIDs", "holds " + std::to_string(m.geneIDs.size()) + " identifiers for " +
                                       std::to_string(m.geneCount) + " genes");
  }
  if (!m.sampleNames.empty() && m.sampleNames.size() != static_cast<std::size_t>(m.sampleCount)) {
    throw ArgumentError("sampleNames", "holds " + std::to_string(m.sampleNames.size()) + " names for " +
                                           std::to_string(m.sampleCount) + " samples");
  }
  // A data file cannot hold an infinite value; neither can the matrix.
  for (int g = 0; g < m.geneCount; ++g) {
    for (int s = 0; s < m.sampleCount; ++s) {
      // The flags share the strides of the values, so one index serves both, and the size checks
      // above keep it inside each span.
      const std::size_t at = static_cast<std::size_t>(g * geneStride + s * sampleStride);
      // A value flagged missing may hold anything, as it is not tested. A NaN flagged as given is
      // refused, while without flags a NaN counts as missing and only an infinity is refused.
      const bool given = !m.present.empty()        ? m.present[at] != 0
                         : !m.presentFlags.empty() ? m.presentFlags[at] != 0
                                                   : !std::isnan(m.values[at]);
      if (given && !std::isfinite(m.values[at])) {
        throw ArgumentError("values", "holds a value that is not finite at gene " + std::to_string(g) +
                                          ", sample " + std::to_string(s) + " (counting from 0)");
      }
    }
  }
}

// Every field is converted before checkRules runs, so a kmeansPasses outside 32 bits is reported
// ahead of a startK of 0.
RunParameters checkedParameters(const SearchParameters& p) {
  RunParameters r;
  r.wantedClusters = checkedInteger("wantedClusters", p.wantedClusters);
  r.startK = checkedInteger("startK", p.startK);
  r.maxK = checkedInteger("maxK", p.maxK);
  r.togetherSlack = checkedReal("togetherSlack", p.togetherSlack);
  r.matchThreshold = checkedReal("matchThreshold", p.matchThreshold);
  r.candidateLimit = checkedInteger("candidateLimit", p.candidateLimit);
  r.stableRunNeeded = checkedInteger("stableRunNeeded", p.stableRunNeeded);
  r.resampleRounds = checkedInteger("resampleRounds", p.resampleRounds);
  r.subSampFraction = checkedReal("subSampFraction", p.subSampFraction);
  r.kmeansPasses = checkedInteger("kmeansPasses", p.kmeansPasses);
  checkRules(r);
  return r;
}

void checkParametersForGenes(const RunParameters& p, std::int64_t geneCount, bool denseEngine) {
  if (p.wantedClusters > geneCount) {
    throw ArgumentError("wantedClusters", "is above the number of genes (" + std::to_string(geneCount) +
                                              "); every tight cluster holds at least one gene");
  }
  // The dense engine works from pair counts, so the size of the round labels does not apply to it;
  // without genes there are no labels to hold.
  if (denseEngine || geneCount <= 0) return;
  // At least one byte per gene and round: the label of each gene in each
  // round is kept until the candidates of the k are drawn from them.
  const long double needed = static_cast<long double>(geneCount) * p.resampleRounds;
  // sysconf gives -1 when it cannot tell. The memory rule is then skipped, so a search is not
  // refused on an unknown figure.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return;
  // This is the machine's whole physical memory, not what is free. For example, 20000 genes x
  // 1000000 rounds need 20000000000 bytes, which a machine with 17179869184 bytes refuses.
  const long double memory = static_cast<long double>(pages) * pageSize;
  if (needed <= memory) return;
  char text[256];
  std::snprintf(text, sizeof text,
                "is too many: %lld genes x %d rounds need at least %.0Lf bytes of round labels for each k, more "
                "than the %.0Lf bytes of memory this machine has",
                static_cast<long long>(geneCount), p.resampleRounds, needed, memory);
  throw ArgumentError("resampleRounds", text);
}

// Expects parameters that have passed the rules. The tests are independent apart from the
// stableRunNeeded pair, so one call can return several texts.
std::vector<std::string> warningsOf(const RunParameters& p) {
  std::vector<std::string> texts;
  if (p.maxK < p.startK) {
    texts.push_back("maxK (" + std::to_string(p.maxK) + ") is below startK (" + std::to_string(p.startK) +
                    "): the search for the first tight cluster has no k from startK up to maxK to try");
  }
  if (p.wantedClusters == 0) {
    texts.push_back("wantedClusters is 0: no tight cluster is looked for, and the result lists every gene in its "
                    "last group");
  }
  if (p.candidateLimit < 1) {
    texts.push_back("candidateLimit (" + std::to_string(p.candidateLimit) +
                    ") is below 1: no candidate is kept at any k, so no tight cluster can be found");
  }
  // The threshold text is an alternative to this one and needs a run of at least 2, since a run of
  // one k has no consecutive pair to compare. With stableRunNeeded 0 and matchThreshold 1.0 only
  // this first text appears.
  if (p.stableRunNeeded < 1) {
    texts.push_back("stableRunNeeded (" + std::to_string(p.stableRunNeeded) +
                    ") is below 1: no candidate can persist over it, so no tight cluster can be found");
  } else if (p.stableRunNeeded >= 2 && p.matchThreshold >= 1.0) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "matchThreshold (%g) is not below 1: no overlap of candidates of consecutive k can exceed it, so "
                  "no tight cluster can be found",
                  p.matchThreshold);
    texts.push_back(text);
  }
  if (p.kmeansPasses < 1) {
    texts.push_back("kmeansPasses (" + std::to_string(p.kmeansPasses) +
                    ") is below 1: k-means makes one pass from a random start, as with 1");
  }
  return texts;
}

// A seed that is not set passes, and both ends of the range, 0 and kLargestSeedNumber, are
// accepted.
void checkOptions(const SearchOptions& o) {
  if (o.threads < 0) throw ArgumentError("threads", "is negative; 0 means the cores this process may use");
  if (o.seed && (*o.seed < 0 || *o.seed > kLargestSeedNumber)) {
    throw ArgumentError("seed", "is " + std::to_string(*o.seed) + "; a seed is a whole number from 0 to " +
                                    std::to_string(kLargestSeedNumber));
  }
}

// Returns at most one text, testing in turn for too few present values, values too large and
// spreads too small.
std::vector<std::string> dataWarnings(const ValueTable& values, const FlagTable& present) {
  const int genes = values.rows();
  const int samples = values.cols();
  std::vector<std::string> texts;
  // Distances add up squared differences between a gene and a centre (a
  // mean of genes) sample by sample, and centres add up values, so what
  // matters is the spread of each sample's values and their size.
  double widest = 0.0;
  double largest = 0.0;
  bool anyPair = false;
  // Samples form the outer loop because the spread is taken within one sample, across genes;
  // values of different samples are not compared with each other.
  for (int s = 0; s < samples; ++s) {
    double low = 0.0;
    double high = 0.0;
    bool seen = false;
    for (int g = 0; g < genes; ++g) {
      // The table holds 0.0 for a missing value, which would otherwise widen the spread as if it
      // had been measured.
      if (!present[g][s]) continue;
      const double v = values[g][s];
      // The first present value sets both ends. Starting from 0.0 would give the values 5 and 7 a
      // spread of 7 instead of 2.
      if (!seen) {
        low = high = v;
        seen = true;
      } else {
        low = std::min(low, v);
        high = std::max(high, v);
      }
      largest = std::max(largest, std::fabs(v));
    }
    if (seen) widest = std::max(widest, high - low);  // infinite when it overflows
  }
  // With one sample a single value is a whole profile; otherwise a gene
  // needs two present values to have a shape.
  const int needed = samples == 1 ? 1 : 2;
  // One gene with enough present values settles the question, so both loops stop as soon as they
  // can.
  for (int g = 0; g < genes && !anyPair; ++g) {
    int given = 0;
    for (int s = 0; s < samples && given < needed; ++s) given += present[g][s] != 0;
    anyPair = given >= needed;
  }
  // With no genes this is skipped, and since widest and largest are still 0 the tests below add
  // nothing either: the list comes back empty.
  if (genes > 0 && !anyPair) {
    texts.push_back(samples == 1 ? "no gene has a present value, so every distance between genes is 0 and the "
                                   "search cannot tell genes apart: any tight cluster it finds is arbitrary"
                                 : "no gene has two present values, so the distances between genes rest on one "
                                   "sample at most (0 where none is present) and the search cannot tell genes "
                                   "apart: any tight cluster it finds is arbitrary");
    return texts;
  }
  char text[400];
  // For 100 samples the limit on the spread is about 1.34e153, since 100 times its square reaches
  // the largest double, about 1.8e308. Taking at least 1 sample and 1 gene avoids a division by 0.
  const double max = std::numeric_limits<double>::max();
  // A squared difference of `widest` summed over every sample, or a sum of
  // every gene's value, beyond the largest double.
  if (widest > std::sqrt(max / std::max(samples, 1)) || largest > max / std::max(genes, 1)) {
    std::snprintf(text, sizeof text,
                  "the values reach %g, and one sample spans %g: squared distances between genes, or sums of "
                  "values, can overflow to infinity, and the search then cannot tell genes apart; rescale the "
                  "values (a logarithm, or qorvex-convert --standardize)",
                  largest, widest);
    texts.push_back(text);
  } else if (widest > 0.0 && widest < std::sqrt(std::numeric_limits<double>::min())) {
    // Below that every squared difference lies under the smallest normal
    // double and keeps fewer digits, down to none.
    std::snprintf(text, sizeof text,
                  "the widest spread of one sample's values is %g: squared distances between genes fall below the "
                  "smallest normal double and lose their digits, so the search cannot tell genes apart; rescale "
                  "the values (qorvex-convert --standardize)",
                  widest);
    // The limit here is the square root of about 2.2e-308, near 1.5e-154. A widest spread of
    // exactly 0 gives no warning.
    texts.push_back(text);
  }
  return texts;
}

// The converted values are dropped; the exception is the only outcome a caller can see.
void checkParameters(const SearchParameters& parameters) { (void)checkedParameters(parameters); }

// Keeps the same order as findTightClusters, so both report the same fault first. The matrix comes
// first so that its gene count is known not to be negative when the parameters are held against
// it.
void checkSearchInput(const MatrixView& matrix, const SearchParameters& parameters, const SearchOptions& options) {
  checkMatrix(matrix);
  checkParametersForGenes(checkedParameters(parameters), matrix.geneCount, options.reference);
  checkOptions(options);
}

// Of the options only reference matters here, and the rules that need no matrix are applied first.
void checkParametersForGenes(const SearchParameters& parameters, std::int64_t geneCount,
                             const SearchOptions& options) {
  checkParametersForGenes(checkedParameters(parameters), geneCount, options.reference);
}

// Converts and checks first, so parameters the rules refuse give an ArgumentError and not a list
// of warnings.
std::vector<std::string> parameterWarnings(const SearchParameters& parameters) {
  return warningsOf(checkedParameters(parameters));
}

}  // namespace qorvex
