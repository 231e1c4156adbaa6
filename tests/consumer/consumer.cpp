// Two planted groups of four genes and two loners, searched twice with two
// seeds: once from two std::threads at the same time, once one after the
// other. Prints each gene's label for both seeds, and whether the calls at
// the same time gave exactly what the calls in a row gave.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <qorvex/qorvex.h>

namespace {

std::string labelsOf(const qorvex::SearchResult& result) {
  std::string text;
  for (int label : result.labels) text += std::to_string(label) + " ";
  return text;
}

}  // namespace

int main() {
  std::vector<double> values;
  for (int g = 0; g < 10; ++g) {
    for (int s = 0; s < 4; ++s) {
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
  auto search = [&](std::int64_t seed) {
    qorvex::SearchOptions options;
    options.threads = 2;
    options.seed = seed;
    return qorvex::findTightClusters(matrix, p, options);
  };
  qorvex::SearchResult together[2];
  std::thread first([&] { together[0] = search(1); });
  std::thread second([&] { together[1] = search(2); });
  first.join();
  second.join();
  const qorvex::SearchResult inARow[2] = {search(1), search(2)};
  const bool same = labelsOf(together[0]) == labelsOf(inARow[0]) && labelsOf(together[1]) == labelsOf(inARow[1]) &&
                    together[0].lines == inARow[0].lines && together[1].lines == inARow[1].lines;
  std::printf("%s| %s| %s\n", labelsOf(together[0]).c_str(), labelsOf(together[1]).c_str(),
              same ? "the same as in a row" : "NOT the same as in a row");
  return same ? 0 : 1;
}
