// Inside the library entry: the rules of the parameters and the options on
// the engine's own types, and the warnings about the parameters and the
// data. Reachable only from the sources of qorvex_api.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/table.h"
#include "qorvex/qorvex.h"
#include "search/search.h"

namespace qorvex {

// The parameters in the engine's 32-bit form, every rule that needs no
// matrix checked (ArgumentError naming the parameter).
RunParameters checkedParameters(const SearchParameters& parameters);

// The rules that need the number of genes (see qorvex.h).
void checkParametersForGenes(const RunParameters& parameters, std::int64_t geneCount, bool denseEngine);

// The layout, sizes and values of a matrix view (ArgumentError).
void checkMatrix(const MatrixView& matrix);

// The options (ArgumentError).
void checkOptions(const SearchOptions& options);

// Warnings about the parameters, without "warning: ".
std::vector<std::string> warningsOf(const RunParameters& parameters);

// Warnings about the matrix (no gene with two present values; values whose
// squared differences overflow or lose their digits), without "warning: ".
// They change no result.
std::vector<std::string> dataWarnings(const ValueTable& values, const FlagTable& present);

}  // namespace qorvex
