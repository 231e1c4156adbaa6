// standardizeGenes: the converter's own standardising step run on a matrix
// view, gene by gene, so that the front ends give the values (and drop the
// genes) that `qorvex-convert --standardize` does.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "api/rules.h"
#include "convert/convert.h"
#include "qorvex/qorvex.h"
#include "search/search.h"

namespace qorvex {

StandardizedGenes standardizeGenes(const MatrixView& matrix) {
  checkMatrix(matrix);
  // The matrix in the engine's tables, read where it lies in any layout.
  const WorkingSet table(matrix);
  const std::size_t genes = static_cast<std::size_t>(matrix.geneCount);
  const std::size_t samples = static_cast<std::size_t>(matrix.sampleCount);

  // One gene at a time through the converter's step: every gene is
  // standardised on its own values alone, so the arithmetic is the same as
  // on the whole matrix, and a refusal is known to be this gene's.
  convert::Matrix one;
  one.sampleNames.assign(samples, std::string());
  StandardizedGenes out;
  out.values.reserve(genes * samples);
  for (std::size_t g = 0; g < genes; ++g) {
    const int row = static_cast<int>(g);
    one.ids.assign(1, std::string());
    one.annotations.assign(1, std::string());
    one.lines.assign(1, g);
    one.values.assign(table.values()[row], table.values()[row] + samples);
    one.present.assign(samples, 0);
    for (std::size_t s = 0; s < samples; ++s) one.present[s] = table.present()[row][s] != 0 ? 1 : 0;
    convert::StandardizeReport report;
    try {
      report = convert::standardizeGenes(one, "values");
    } catch (const convert::InputError&) {
      throw ArgumentError("values", "cannot be standardised at gene " + std::to_string(g) +
                                        " (counting from 0): it gives a value that is not a finite number (the "
                                        "gene's values are too large)");
    }
    if (report.withoutSpread > 0) {
      out.withoutSpread.push_back(row);
    } else if (report.tooFewValues > 0) {
      out.tooFewValues.push_back(row);
    } else {
      out.kept.push_back(row);
      for (std::size_t s = 0; s < samples; ++s) {
        out.values.push_back(one.present[s] ? one.values[s] : std::numeric_limits<double>::quiet_NaN());
      }
    }
  }
  return out;
}

}  // namespace qorvex
