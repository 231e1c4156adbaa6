// The matrix dump and the cluster file layout shared by the running cluster
// file and the result file.
#include <algorithm>
#include <cstdio>
#include <numeric>

#include "io/io.h"

namespace qorvex {

// Writes a matrix as tab-separated text to a stream the caller has opened. writeResultBody
// composes the three smaller writers: header block first, then the gene lines of each group with a
// separator after it. The dump stands apart, with counts and values but no names.
void writeDumpBody(std::FILE* out, const ExpressionMatrix& matrix) {
  std::fprintf(out, "%d\t%d\n", matrix.geneCount, matrix.sampleCount);
  for (int g = 0; g < matrix.geneCount; ++g) {
    const double* values = matrix.values[g];
    const int* present = matrix.present[g];
    for (int s = 0; s < matrix.sampleCount; ++s) {
      if (present[s]) std::fprintf(out, "%f", values[s]);
      // The tab ends a value, so each row closes with one: 1.5, missing, 2 gives "1.500000", tab,
      // tab, "2.000000", tab.
      std::fputc('\t', out);
    }
    std::fputc('\n', out);
  }
}

// sampleName needs at least sampleCount entries; with no samples the title line ends in the tab
// after "annotation".
void writeClusterHeader(std::FILE* out, int geneCount, int sampleCount,
                        const std::vector<std::string>& sampleName) {
  std::fprintf(out, "%d\t%d\n", geneCount, sampleCount);
  std::fputs("geneID\tannotation\t", out);
  for (int s = 0; s < sampleCount; ++s) {
    if (s > 0) std::fputc('\t', out);
    std::fputs(sampleName[static_cast<std::size_t>(s)].c_str(), out);
  }
  std::fputc('\n', out);
}

void writeGeneLine(std::FILE* out, const ExpressionMatrix& matrix, int gene) {
  std::fputs(matrix.geneID[static_cast<std::size_t>(gene)].c_str(), out);
  std::fputc('\t', out);
  std::fputs(matrix.annotation[static_cast<std::size_t>(gene)].c_str(), out);
  std::fputc('\t', out);
  const double* values = matrix.values[gene];
  const int* present = matrix.present[gene];
  for (int s = 0; s < matrix.sampleCount; ++s) {
    // Tabs only between values keep the line at 2 + sampleCount fields; a closing tab would add an
    // empty one.
    if (s > 0) std::fputc('\t', out);
    if (present[s]) std::fprintf(out, "%f", values[s]);
  }
  std::fputc('\n', out);
}

// A count of zero or less writes nothing.
void writeGroupSeparator(std::FILE* out, int separatorLines) {
  for (int i = 0; i < separatorLines; ++i) std::fputs("NONE\n", out);
}

// labels[g] is the label of matrix row g, so labels may not be longer than the matrix has genes.
void writeResultBody(std::FILE* out, const ExpressionMatrix& matrix, std::int64_t groupCount,
                     std::span<const int> labels, int separatorLines) {
  writeClusterHeader(out, matrix.geneCount, matrix.sampleCount, matrix.sampleName);
  // Genes ordered by label, data-file order within a label: one sweep then
  // serves every group.
  std::vector<int> order(labels.size());
  std::iota(order.begin(), order.end(), 0);
  // Labels {1, 0, 1, -1} give the order 3, 1, 0, 2.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return labels[a] < labels[b]; });
  std::size_t next = 0;
  while (next < order.size() && labels[order[next]] < 0) ++next;
  // An empty label still gets its separator. Labels of groupCount or more sort last, so the sweep
  // stops before them.
  for (std::int64_t label = 0; label < groupCount; ++label) {
    while (next < order.size() && labels[order[next]] == label) writeGeneLine(out, matrix, order[next++]);
    writeGroupSeparator(out, separatorLines);
  }
}

}  // namespace qorvex
