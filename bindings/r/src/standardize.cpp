// The native half of standardizeGenes(): the library's standardizeGenes
// (the arithmetic of qorvex-convert --standardize) on an R matrix, genes as
// rows. Returns the kept genes' values as a matrix, and the kept and dropped
// rows numbered from 1; a refusal comes back as (argument, reason) for R to
// raise.
#include <Rcpp.h>

#include <cstddef>
#include <vector>

#include "qorvex/qorvex.h"

namespace {

Rcpp::IntegerVector fromOne(const std::vector<int>& rows) {
  Rcpp::IntegerVector out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = rows[i] + 1;
  return out;
}

}  // namespace

extern "C" SEXP qorvex_standardize(SEXP values) {
  BEGIN_RCPP
  const Rcpp::NumericMatrix matrix(values);
  const int genes = matrix.nrow();
  const int samples = matrix.ncol();
  // R keeps a matrix column by column; the library reads it gene by gene.
  std::vector<double> rowMajor(static_cast<std::size_t>(genes) * static_cast<std::size_t>(samples));
  for (int s = 0; s < samples; ++s) {
    for (int g = 0; g < genes; ++g) {
      rowMajor[static_cast<std::size_t>(g) * static_cast<std::size_t>(samples) + static_cast<std::size_t>(s)] =
          matrix(g, s);
    }
  }
  qorvex::MatrixView view;
  view.geneCount = genes;
  view.sampleCount = samples;
  view.values = rowMajor;  // NA and NaN are both NaN: missing

  qorvex::StandardizedGenes standardized;
  try {
    standardized = qorvex::standardizeGenes(view);
  } catch (const qorvex::ArgumentError& error) {
    return Rcpp::List::create(Rcpp::Named("argument") = error.argument(), Rcpp::Named("reason") = error.reason());
  }
  const int kept = static_cast<int>(standardized.kept.size());
  Rcpp::NumericMatrix out(kept, samples);
  for (int g = 0; g < kept; ++g) {
    for (int s = 0; s < samples; ++s) {
      // A missing value is NaN in the library's result; R's NA here.
      const double v = standardized.values[static_cast<std::size_t>(g) * static_cast<std::size_t>(samples) +
                                           static_cast<std::size_t>(s)];
      out(g, s) = ISNAN(v) ? NA_REAL : v;
    }
  }
  return Rcpp::List::create(Rcpp::Named("values") = out, Rcpp::Named("kept") = fromOne(standardized.kept),
                            Rcpp::Named("withoutSpread") = fromOne(standardized.withoutSpread),
                            Rcpp::Named("tooFewValues") = fromOne(standardized.tooFewValues));
  END_RCPP
}
