// Registers the package's native routine with R.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

// Loading the library makes R call R_init_qorvex, which registers both .Call entry points.
extern "C" SEXP qorvex_search(SEXP values, SEXP integers, SEXP reals, SEXP threads, SEXP seed, SEXP roundStreams,
                              SEXP progress);
extern "C" SEXP qorvex_standardize(SEXP values);

namespace {
// Each number must match the function's SEXP parameter count, which R checks on .Call; the null
// row ends the table.
const R_CallMethodDef kCallMethods[] = {
    {"qorvex_search", reinterpret_cast<DL_FUNC>(&qorvex_search), 7},
    {"qorvex_standardize", reinterpret_cast<DL_FUNC>(&qorvex_standardize), 1},
    {nullptr, nullptr, 0},
};
}  // namespace

extern "C" void R_init_qorvex(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, kCallMethods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  // From here .Call needs the registered symbol object; a quoted routine name is refused.
  R_forceSymbols(dll, TRUE);
}
