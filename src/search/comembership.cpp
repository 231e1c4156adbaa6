// Subsampling rounds: each round shuffles the gene order, clusters the first
// subSampNum genes of it by k-means and assigns every gene to its nearest
// k-means centre. The random draws of a round are the shuffle and then the
// draws of the k-means passes, in that order.
//
// With round streams each round draws from its own stream, so the rounds of
// one k run side by side, each shuffle drawn in round order as its round is
// taken.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "kmeans/kmeans.h"
#include "core/parallel.h"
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

void runStreamRounds(const StreamRoundsJob& job, const WorkingData& data, int first, int last,
                     std::span<int> labels, KMeansStatistics* statistics, std::vector<double>* roundSeconds) {
  const int n = data.geneCount;
  const int m = data.sampleCount;
  const int k = job.nclusters;
  const int subSampNum = subsampleSize(n, job.subSampFraction);
  const std::size_t count = last > first ? static_cast<std::size_t>(last - first) : 0;
  const std::size_t genes = static_cast<std::size_t>(n);

  // The gene order as the shuffles leave it. The rounds before `first` are
  // run elsewhere; only their shuffles are replayed here.
  std::vector<int> order(genes);
  std::iota(order.begin(), order.end(), 0);
  for (int r = 0; r < first; ++r) {
    RoundStream stream(job.seeds, job.firstRunRound + r);
    StreamScope scope(stream);
    permuteInts(order.data(), n);
  }

  // Rounds are taken in round order, one at a time: whoever takes round i
  // draws its shuffle (from round i's own stream, on the order round i - 1
  // left) and keeps its subsample, then runs the round's k-means on its
  // own while the next round is taken. A shuffle is a small part of a
  // round, so every thread starts almost at once, and the threads that
  // finish early take what is left. Which thread runs a round changes
  // nothing in it: its stream, subsample and labels are its own.
  std::mutex taking;
  std::size_t next = 0;
  std::atomic<bool> failed{false};
  std::vector<char> overrun(count, 0);
  // Each round's k-means figures in its own place, added up afterwards.
  std::vector<KMeansStatistics> figures(statistics != nullptr ? count : 0);
  std::vector<double> seconds(roundSeconds != nullptr ? count : 0);

  // Which genes have every sample, for all the rounds' assignments.
  const std::vector<unsigned char> completeGenes = completeRows(*data.present, n, m);

  // Each thread keeps its round's storage from one round to the next. The
  // subsample is a list of rows of the working tables: k-means reads the
  // genes from there, so no thread holds a copy of its subsample.
  struct Workspace {
    std::vector<int> subset;
    ValueTable centres;
    FlagTable centrePresent;
    std::vector<int> subAssignment;
  };
  // Runs rounds until none is left or one has failed.
  auto takeRounds = [&] {
    thread_local Workspace w;
    try {
      for (;;) {
        std::size_t i = 0;
        std::optional<RoundStream> stream;
        {
          std::lock_guard<std::mutex> lock(taking);
          if (next == count || failed.load(std::memory_order_relaxed)) return;
          i = next++;
          stream.emplace(job.seeds, job.firstRunRound + first + static_cast<std::int64_t>(i));
          StreamScope scope(*stream);
          permuteInts(order.data(), n);
          w.subset.assign(order.begin(), order.begin() + subSampNum);
        }
        StreamScope scope(*stream);
        const auto started = std::chrono::steady_clock::now();
        w.centres.reset(k, m);
        w.centrePresent.reset(k, m);
        w.subAssignment.assign(static_cast<std::size_t>(subSampNum), 0);
        double bestError = 0.0;
        int timesFound = 0;
        runKMeansOnRows(k, w.subset, m, *data.values, *data.present, data.sampleWeight, job.kmeansPasses, 'a', 'e',
                        w.subAssignment, w.centres, w.centrePresent, bestError, timesFound, job.engine,
                        statistics != nullptr ? &figures[i] : nullptr, completeGenes);
        nearestCentres(n, m, *data.values, *data.present, data.sampleWeight, w.centres, w.centrePresent, k,
                       labels.subspan(i * genes, genes), job.engine, nullptr, completeGenes);
        overrun[i] = stream->overrun();
        if (roundSeconds != nullptr) {
          seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        }
      }
    } catch (...) {
      // The others stop taking rounds; the error reaches the caller.
      failed.store(true, std::memory_order_relaxed);
      throw;
    }
  };
  // Enough rounds for every thread: each thread takes rounds as above (the
  // engine's own parallel steps then run serially inside each). Fewer: one
  // round after another, each with all threads.
  const int threads = threadCount();
  if (threads > 1 && count >= static_cast<std::size_t>(threads)) {
    parallelFor(static_cast<std::size_t>(threads), 1, [&](std::size_t, std::size_t) { takeRounds(); });
  } else {
    takeRounds();
  }
  for (const KMeansStatistics& f : figures) {
    statistics->movesTogether += f.movesTogether;
    statistics->movesOrdered += f.movesOrdered;
  }
  if (roundSeconds != nullptr) roundSeconds->insert(roundSeconds->end(), seconds.begin(), seconds.end());
  for (std::size_t i = 0; i < count; ++i) {
    if (overrun[i]) {
      throw RoundStreamError("round " + std::to_string(job.firstRunRound + first + static_cast<std::int64_t>(i)) +
                             " of the run drew more than 2^30 random values, more than one segment of its "
                             "stream holds; use fewer genes or k-means passes, or run without --round-streams");
    }
  }
}

namespace {

// The rounds of one k with round streams. The run's round numbers of this
// k are taken whether or not k-means can run.
void runStreamedRounds(int nclusters, const WorkingData& data, int kmeansPasses, int resampleRounds,
                       double subSampFraction, const RoundEngine& engine, SearchObserver& observer,
                       RoundSink& sink) {
  RoundStreamPlan& plan = *engine.streams;
  const int rounds = std::max(resampleRounds, 0);
  if (plan.nextRound + rounds > kRoundStreamCount) {
    throw RoundStreamError("the run would reach round 2^25 (33554432), where the round streams repeat; "
                           "ask for fewer rounds, clusters or k, or run without --round-streams");
  }
  const StreamRoundsJob job{engine.kmeans, nclusters,  kmeansPasses,
                            resampleRounds, subSampFraction, plan.seeds, plan.nextRound};
  plan.nextRound += rounds;
  const int n = data.geneCount;
  const int subSampNum = subsampleSize(n, subSampFraction);
  if (nclusters < subSampNum) {
    const std::size_t genes = static_cast<std::size_t>(n);
    std::vector<int> labels(genes * static_cast<std::size_t>(rounds));
    // Timed on the calling thread only, k-means and assignment together:
    // the rounds' own threads keep no shared figures.
    SearchStatistics* const statistics = engine.statistics;
    timed(statistics, &SearchStatistics::kmeansSeconds, [&] {
      if (plan.runner != nullptr) {
        plan.runner->run(job, data, labels);
      } else {
        runStreamRounds(job, data, 0, rounds, labels, statistics != nullptr ? &statistics->kmeans : nullptr,
                        statistics != nullptr ? &statistics->roundSeconds : nullptr);
      }
    });
    timed(statistics, &SearchStatistics::extractionSeconds, [&] {
      for (int round = 0; round < rounds; ++round) {
        sink.round(round, std::span<const int>(labels).subspan(static_cast<std::size_t>(round) * genes, genes));
      }
    });
    for (int round = 0; round < rounds; ++round) observer.roundDone(nclusters, round + 1, rounds);
    return;
  }
  for (int round = 0; round < rounds; ++round) {
    observer.screenOnly("Error: nclusters larger than subSampNum!!");
    observer.pause(nclusters, subSampNum);
    sink.round(round, {});
    observer.roundDone(nclusters, round + 1, rounds);
  }
}

}  // namespace

void runSubsampleRounds(int nclusters, const WorkingData& data, int kmeansPasses, int resampleRounds,
                        double subSampFraction, const RoundEngine& engine, SearchObserver& observer,
                        RoundSink& sink) {
  if (engine.streams != nullptr) {
    runStreamedRounds(nclusters, data, kmeansPasses, resampleRounds, subSampFraction, engine, observer, sink);
    return;
  }
  const int n = data.geneCount;
  const int m = data.sampleCount;
  const int subSampNum = subsampleSize(n, subSampFraction);
  const bool runsKMeans = nclusters < subSampNum;

  // The subsample of a round is the first subSampNum genes of the order,
  // handed to k-means as a list of rows of the working tables.
  std::vector<int> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  const std::span<const int> subset(order.data(), static_cast<std::size_t>(subSampNum));
  // Which genes have every sample, for the assignments.
  const std::vector<unsigned char> completeGenes = completeRows(*data.present, n, m);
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
    if (runsKMeans) {
      SearchStatistics* const statistics = engine.statistics;
      timed(statistics, &SearchStatistics::kmeansSeconds, [&] {
        runKMeansOnRows(nclusters, subset, m, *data.values, *data.present, data.sampleWeight, kmeansPasses, 'a',
                        'e', subAssignment, centres, centrePresent, bestError, timesFound, engine.kmeans,
                        statistics != nullptr ? &statistics->kmeans : nullptr, completeGenes);
      });
      // The assignment draws nothing, so the next round's shuffle, the next
      // draw of the stream, is drawn meanwhile.
      const bool another = round + 1 < resampleRounds;
      timed(statistics, &SearchStatistics::assignmentSeconds, [&] {
        nearestCentres(n, m, *data.values, *data.present, data.sampleWeight, centres, centrePresent, nclusters,
                       labels, engine.kmeans, [&] {
                         if (another) permuteInts(order.data(), n);
                         shuffled = another;
                       }, completeGenes);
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
