// Subsampling rounds: each round shuffles the gene order, clusters the first
// subSampNum genes of it by k-means and assigns every gene to its nearest
// k-means centre. The random draws of a round are the shuffle and then the
// draws of the k-means passes, in that order.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "kmeans/kmeans.h"
#include "kmeans/parallel.h"
#include "random/random.h"
#include "search/candidates_detail.h"
#include "search/search.h"

namespace qorvex {

int subsampleSize(int n, double subSampFraction) {
  const double size = std::trunc(static_cast<double>(n) * subSampFraction);
  return size <= 0.0 ? 0 : static_cast<int>(size);
}

int nearestCentre(int sampleCount, const ValueTable& values, const ValueTable& centres,
                  const FlagTable& present, const FlagTable& centrePresent, const double* sampleWeight,
                  int gene, int nclusters) {
  // Infinity, not a large finite bound: genes of any finite scale go to their
  // nearest centre. Infinite and NaN distances never win.
  double best = std::numeric_limits<double>::infinity();
  int result = 0;
  for (int c = 0; c < nclusters; ++c) {
    const double d = euclideanRows(sampleCount, values[gene], present[gene], centres[c], centrePresent[c],
                                   sampleWeight);
    if (d < best) {
      best = d;
      result = c;
    }
  }
  return result;
}

void runSubsampleRounds(int nclusters, const WorkingData& data, int kmeansPasses, int resampleRounds,
                        double subSampFraction, const RoundEngine& engine, SearchObserver& observer,
                        RoundSink& sink) {
  const int n = data.geneCount;
  const int m = data.sampleCount;
  const int subSampNum = subsampleSize(n, subSampFraction);
  const bool runsKMeans = nclusters < subSampNum;

  std::vector<int> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  ValueTable subValues(subSampNum, m);
  // Whether no value of the data is missing: then every subsample's flags
  // are 1, set once here.
  bool complete = true;
  for (int g = 0; g < n && complete; ++g) {
    const int* flags = (*data.present)[g];
    complete = std::all_of(flags, flags + m, [](int f) { return f != 0; });
  }
  FlagTable subPresent(subSampNum, m, 1);
  ValueTable centres(runsKMeans ? nclusters : 0, m);
  FlagTable centrePresent(runsKMeans ? nclusters : 0, m);
  std::vector<int> subAssignment(static_cast<std::size_t>(subSampNum));
  std::vector<int> labels(runsKMeans ? static_cast<std::size_t>(n) : 0);
  double bestError = 0.0;
  int timesFound = 0;

  bool shuffled = false;  // the round's shuffle already drawn
  for (int round = 0; round < resampleRounds; ++round) {
    if (!shuffled) permuteInts(order.data(), n);
    shuffled = false;
    // The copy draws nothing, so the threads share it. Without a missing
    // value the flags are all 1 already.
    parallelFor(static_cast<std::size_t>(subSampNum), 512, [&](std::size_t first, std::size_t last) {
      for (std::size_t r = first; r < last; ++r) {
        const int gene = order[r];
        const int row = static_cast<int>(r);
        std::copy_n((*data.values)[gene], m, subValues[row]);
        if (!complete) std::copy_n((*data.present)[gene], m, subPresent[row]);
      }
    });
    if (runsKMeans) {
      SearchStatistics* const statistics = engine.statistics;
      timed(statistics, &SearchStatistics::kmeansSeconds, [&] {
        runKMeans(nclusters, subSampNum, m, subValues, subPresent, data.sampleWeight, 0, kmeansPasses, 'a', 'e',
                  subAssignment, centres, centrePresent, bestError, timesFound, engine.kmeans,
                  statistics != nullptr ? &statistics->kmeans : nullptr);
      });
      // The assignment draws nothing, so the next round's shuffle, the next
      // draw of the stream, is drawn meanwhile.
      const bool another = round + 1 < resampleRounds;
      timed(statistics, &SearchStatistics::assignmentSeconds, [&] {
        nearestCentres(n, m, *data.values, *data.present, data.sampleWeight, centres, centrePresent, nclusters,
                       labels, engine.kmeans, [&] {
                         if (another) permuteInts(order.data(), n);
                         shuffled = another;
                       });
      });
      timed(statistics, &SearchStatistics::extractionSeconds, [&] { sink.round(round, labels); });
    } else {
      // Without k-means there are no centres: every gene counts as alone.
      observer.screenOnly("Error: nclusters larger than subSampNum!!");
      observer.pause(nclusters, subSampNum);
      sink.round(round, {});
    }
    observer.roundDone(nclusters, round + 1, resampleRounds);
  }
}

}  // namespace qorvex
