// Two planted groups of four genes and two loners; prints each gene's label.
#include <cstdio>
#include <vector>

#include <qorvex/qorvex.h>

int main() {
  std::vector<double> values;
  for (int g = 0; g < 10; ++g) {
    for (int s = 0; s < 4; ++s) {
      // Genes 0 to 3 alternate between -50 and 50, genes 4 to 7 drop from 90 to -90 after two
      // samples, and the loners fall slowly, gene 8 as 24, 23, 22, 21. The 0.01 * g added below
      // keeps members of a group from being equal rows.
      const double base = g < 4 ? (s % 2 ? 50.0 : -50.0) : g < 8 ? (s < 2 ? 90.0 : -90.0) : g * 3.0 - s;
      values.push_back(base + 0.01 * g);
    }
  }
  qorvex::MatrixView matrix;
  matrix.geneCount = 10;
  matrix.sampleCount = 4;
  matrix.values = values;
  qorvex::SearchParameters p;
  p.wantedClusters = 2;
  p.startK = 2;
  p.maxK = 5;
  p.togetherSlack = 0.1;
  p.matchThreshold = 0.7;
  p.candidateLimit = 5;
  p.stableRunNeeded = 2;
  p.resampleRounds = 10;
  p.subSampFraction = 0.8;
  p.kmeansPasses = 2;
  const qorvex::SearchResult result = qorvex::findTightClusters(matrix, p);
  for (int label : result.labels) std::printf("%d ", label);
  std::printf("\n");
  return 0;
}
