// The native half of tightClusters(): the library entry point on an R
// matrix. The R function checks the arguments' types and shapes and builds
// the result; this file hands the library a view of the matrix where R keeps
// it (column by column), runs the search with R's interrupt check as the
// stop request, and hands back the library's refusals as (argument, reason)
// and its warnings as texts, for R to raise.
#include <Rcpp.h>

#include <cmath>
#include <new>
#include <span>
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

// What the search says, seen from R: on R's own thread, the progress lines
// printed when asked, the warnings kept for the R function to raise once
// the search is over (a warning() here could jump out of the engine's
// frames: options(warn = 2) makes it an error), and R's interrupt check as
// the stop request.
class RObserver final : public qorvex::SearchObserver {
 public:
  explicit RObserver(bool progress) : progress_(progress) {}

  void line(const std::string& text) override { show(text); }
  void screenOnly(const std::string& text) override { show(text); }
  void warning(const std::string& text) override { warnings_.push_back(text); }
  bool stopRequested() override {
    if (!interrupt_) {
      try {
        Rcpp::unwindProtect(&checkInterrupt, nullptr);
      } catch (const Rcpp::LongjumpException& jump) {
        interrupt_ = jump;
      }
    }
    return interrupt_.has_value();
  }

  const std::vector<std::string>& warnings() const { return warnings_; }
  const std::optional<Rcpp::LongjumpException>& interrupt() const { return interrupt_; }

 private:
  void show(const std::string& text) {
    if (!progress_) return;
    Rprintf("%s", text.c_str());
    R_FlushConsole();
  }

  bool progress_;
  std::vector<std::string> warnings_;
  std::optional<Rcpp::LongjumpException> interrupt_;
};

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

  // R keeps a matrix column by column: the library reads it where it lies.
  // NA and NaN are both NaN: missing.
  const int genes = matrix.nrow();
  const int samples = matrix.ncol();
  qorvex::MatrixView view;
  view.geneCount = genes;
  view.sampleCount = samples;
  view.values = std::span<const double>(matrix.begin(), static_cast<std::size_t>(genes) * static_cast<std::size_t>(samples));
  view.geneStride = 1;
  view.sampleStride = genes;

  const qorvex::SearchParameters parameters{
      wholeNumber(whole[0]), wholeNumber(whole[1]), wholeNumber(whole[2]), real[0], real[1],
      wholeNumber(whole[3]), wholeNumber(whole[4]), wholeNumber(whole[5]), real[2], wholeNumber(whole[6])};

  qorvex::SearchOptions options;
  options.threads = static_cast<int>(Rcpp::as<double>(threads));
  if (!Rf_isNull(seed)) options.seed = wholeNumber(Rcpp::as<double>(seed));
  options.roundStreams = Rcpp::as<bool>(roundStreams);
  RObserver observer(Rcpp::as<bool>(progress));
  options.observer = &observer;

  qorvex::SearchResult result;
  try {
    result = qorvex::findTightClusters(view, parameters, options);
  } catch (const qorvex::ArgumentError& error) {
    return Rcpp::List::create(Rcpp::Named("argument") = error.argument(), Rcpp::Named("reason") = error.reason());
  } catch (const qorvex::Cancelled&) {
    // The interrupt's jump goes on from here, where R left it.
    if (observer.interrupt()) throw *observer.interrupt();
    throw;
  } catch (const std::bad_alloc&) {
    Rcpp::stop("the search of " + std::to_string(genes) + " genes with " + std::to_string(parameters.resampleRounds) +
               " rounds for each k ran out of memory; fewer resampleRounds need less");
  }

  Rcpp::List clusters(result.clusters.size());
  for (std::size_t i = 0; i < result.clusters.size(); ++i) clusters[i] = Rcpp::wrap(result.clusters[i]);
  Rcpp::NumericVector scores(result.scores.begin(), result.scores.end());
  for (R_xlen_t g = 0; g < scores.size(); ++g) {
    if (std::isnan(scores[g])) scores[g] = NA_REAL;
  }
  return Rcpp::List::create(Rcpp::Named("labels") = Rcpp::wrap(result.labels), Rcpp::Named("clusters") = clusters,
                            Rcpp::Named("unclustered") = Rcpp::wrap(result.unclustered),
                            Rcpp::Named("scores") = scores, Rcpp::Named("lines") = Rcpp::wrap(result.lines),
                            Rcpp::Named("warnings") = Rcpp::wrap(observer.warnings()));
  END_RCPP
}
