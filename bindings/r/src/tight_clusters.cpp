// The native half of tightClusters(): the library entry point on an R
// matrix. The R function checks the arguments' types and shapes and builds
// the result; this file converts the matrix to the library's gene-by-gene
// layout, runs the search with R's interrupt check as the stop hook, and
// hands back the library's refusals as (argument, reason) and its warnings
// as texts, for R to raise.
#include <Rcpp.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qorvex/qorvex.h"

namespace {

// R's interrupt check. Run under R's unwind protection: a pending Ctrl-C
// signals the interrupt condition (R's handlers see it as usual) and the
// jump that follows is stopped at the protection, to be resumed once the
// engine's frames have unwound.
SEXP checkInterrupt(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

std::int64_t wholeNumber(double value) { return static_cast<std::int64_t>(value); }

}  // namespace

// values: a double matrix, genes as rows; integers: wanted, startK, maxK,
// candidateLimit, stableRunNeeded, resampleRounds, kmeansPasses (whole
// doubles); reals: togetherSlack, matchThreshold, subSampFraction; threads:
// a whole double, 0 for every core; seed: NULL or a whole double;
// roundStreams, progress: TRUE or FALSE.
extern "C" SEXP qorvex_search(SEXP values, SEXP integers, SEXP reals, SEXP threads, SEXP seed, SEXP roundStreams,
                              SEXP progress) {
  BEGIN_RCPP
  const Rcpp::NumericMatrix matrix(values);
  const Rcpp::NumericVector whole(integers);
  const Rcpp::NumericVector real(reals);
  if (whole.size() != 7 || real.size() != 3) Rcpp::stop("qorvex_search: wrong number of parameters");

  // R keeps a matrix column by column; the library reads it gene by gene.
  const int genes = matrix.nrow();
  const int samples = matrix.ncol();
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

  const qorvex::SearchParameters parameters{
      wholeNumber(whole[0]), wholeNumber(whole[1]), wholeNumber(whole[2]), real[0], real[1],
      wholeNumber(whole[3]), wholeNumber(whole[4]), wholeNumber(whole[5]), real[2], wholeNumber(whole[6])};

  qorvex::SearchOptions options;
  options.threads = static_cast<int>(Rcpp::as<double>(threads));
  if (!Rf_isNull(seed)) options.seed = wholeNumber(Rcpp::as<double>(seed));
  options.roundStreams = Rcpp::as<bool>(roundStreams);
  if (Rcpp::as<bool>(progress)) {
    options.onLine = [](const std::string& text) {
      Rprintf("%s", text.c_str());
      R_FlushConsole();
    };
  }
  // The hooks run on this (R's) thread. The warnings are raised by the R
  // function once the search is over: a warning() here could jump out of
  // the engine's frames (options(warn = 2) makes it an error).
  std::vector<std::string> warnings;
  options.onWarning = [&warnings](const std::string& text) { warnings.push_back(text); };
  std::optional<Rcpp::LongjumpException> interrupt;
  options.stopRequested = [&interrupt] {
    if (!interrupt) {
      try {
        Rcpp::unwindProtect(&checkInterrupt, nullptr);
      } catch (const Rcpp::LongjumpException& jump) {
        interrupt = jump;
      }
    }
    return interrupt.has_value();
  };

  qorvex::SearchResult result;
  try {
    result = qorvex::findTightClusters(view, parameters, options);
  } catch (const qorvex::ArgumentError& error) {
    return Rcpp::List::create(Rcpp::Named("argument") = error.argument(), Rcpp::Named("reason") = error.reason());
  } catch (const qorvex::Cancelled&) {
    // The interrupt's jump goes on from here, where R left it.
    if (interrupt) throw *interrupt;
    throw;
  }

  Rcpp::List clusters(result.clusters.size());
  for (std::size_t i = 0; i < result.clusters.size(); ++i) clusters[i] = Rcpp::wrap(result.clusters[i]);
  return Rcpp::List::create(Rcpp::Named("labels") = Rcpp::wrap(result.labels), Rcpp::Named("clusters") = clusters,
                            Rcpp::Named("unclustered") = Rcpp::wrap(result.unclustered),
                            Rcpp::Named("lines") = Rcpp::wrap(result.lines),
                            Rcpp::Named("warnings") = Rcpp::wrap(warnings));
  END_RCPP
}
