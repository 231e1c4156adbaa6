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

void roundFinished(SearchObserver& observer, int k, int roundsDone, int rounds) {
  observer.roundDone(k, roundsDone, rounds);
  if (observer.stopRequested()) throw Cancelled();
}

std::vector<int> replayShuffles(const RoundsJob& job, int n, int first) {
  std::vector<int> order(static_cast<std::size_t>(std::max(n, 0)));
  std::iota(order.begin(), order.end(), 0);
  const SeedPair seeds{job.seed1, job.seed2};
  for (int r = 0; r < first; ++r) {
    RoundStream stream(seeds, job.firstRunRound + r);
    permuteInts(stream, order.data(), n);
  }
  return order;
}

namespace {

// What one thread keeps from one round to the next: the round's subsample
// as a list of rows of the working tables (k-means reads the genes from
// there, so no thread holds a copy of its subsample), its centres and its
// k-means assignment.
struct RoundWorkspace {
  std::vector<int> subset;
  ValueTable centres;
  FlagTable centrePresent;
  std::vector<int> subAssignment;
  std::vector<int> proven;  // [subsample item]: its nearest centre, where k-means proved it, else -1
  std::vector<int> known;   // [gene]: the same by gene, -1 outside the subsample
};

// known[g] = the nearest centre k-means proved for gene g of the subsample
// (proven[i] for g = subset[i]), -1 for every other gene.
void knownByGene(std::span<const int> subset, const std::vector<int>& proven, int n, std::vector<int>& known) {
  known.assign(static_cast<std::size_t>(n), -1);
  for (std::size_t i = 0; i < subset.size(); ++i) known[static_cast<std::size_t>(subset[i])] = proven[i];
}

// One round's k-means on the subsample in `w.subset`, drawing from
// `stream`, and the nearest centre of every gene into `labels`.
void runOneRound(const RoundsJob& job, const WorkingData& data, std::span<const unsigned char> completeGenes,
                 RoundStream& stream, RoundWorkspace& w, std::span<int> labels, KMeansStatistics* statistics) {
  const int k = job.nclusters;
  const int m = data.sampleCount;
  const KMeansEngine engine = engineOf(job);
  w.centres.reset(k, m);
  w.centrePresent.reset(k, m);
  w.subAssignment.assign(w.subset.size(), 0);
  double bestError = 0.0;
  int timesFound = 0;
  w.proven.resize(w.subset.size());
  runKMeansOnRows(stream, k, w.subset, m, *data.values, *data.present, data.sampleWeight, job.kmeansPasses,
                  w.subAssignment, w.centres, w.centrePresent, bestError, timesFound, engine, statistics, completeGenes,
                  w.proven);
  // The genes whose nearest centre k-means proved are taken as they are.
  knownByGene(w.subset, w.proven, data.geneCount, w.known);
  nearestCentres(data.geneCount, m, *data.values, *data.present, data.sampleWeight, w.centres, w.centrePresent, k,
                 labels, engine, nullptr, completeGenes, w.known);
}

// The rounds of a block, handed out in round order, one at a time: whoever
// takes round i draws its shuffle (from round i's own stream, on the order
// round i - 1 left) and its subsample under the lock, then runs the round
// on its own. Which thread runs a round changes nothing in it: its stream,
// subsample and labels are its own.
class RoundQueue {
 public:
  RoundQueue(const RoundsJob& job, int n, int first, int last)
      : job_(job), n_(n), first_(first), count_(last > first ? static_cast<std::size_t>(last - first) : 0),
        subSampNum_(subsampleSize(n, job.subSampFraction)), order_(replayShuffles(job, n, first)) {}

  std::size_t count() const { return count_; }

  // The next round (its index in the block), its stream and subsample, or
  // false when none is left or one has failed.
  bool take(std::size_t& index, std::optional<RoundStream>& stream, std::vector<int>& subset) {
    std::lock_guard<std::mutex> lock(taking_);
    if (next_ == count_ || failed_.load(std::memory_order_relaxed)) return false;
    index = next_++;
    stream.emplace(SeedPair{job_.seed1, job_.seed2}, roundNumber(index));
    permuteInts(*stream, order_.data(), n_);
    subset.assign(order_.begin(), order_.begin() + subSampNum_);
    return true;
  }

  void fail() { failed_.store(true, std::memory_order_relaxed); }
  std::int64_t roundNumber(std::size_t index) const {
    return job_.firstRunRound + first_ + static_cast<std::int64_t>(index);
  }

 private:
  const RoundsJob& job_;
  const int n_;
  const int first_;
  const std::size_t count_;
  const int subSampNum_;
  std::vector<int> order_;
  std::mutex taking_;
  std::size_t next_ = 0;
  std::atomic<bool> failed_{false};
};

// A round that drew more values than a segment holds has run into the
// stream of another round: its labels cannot be trusted.
void checkOverruns(const RoundQueue& queue, const std::vector<char>& overrun) {
  for (std::size_t i = 0; i < overrun.size(); ++i) {
    if (overrun[i]) {
      throw RoundStreamError("round " + std::to_string(queue.roundNumber(i)) +
                             " of the run drew more than 2^30 random values, more than one segment of its "
                             "stream holds; use fewer genes or k-means passes, or run without --round-streams");
    }
  }
}

}  // namespace

void runStreamRounds(const RoundsJob& job, const WorkingData& data, int first, int last, std::span<int> labels,
                     KMeansStatistics* statistics, std::vector<double>* roundSeconds) {
  const std::size_t genes = static_cast<std::size_t>(data.geneCount);
  RoundQueue queue(job, data.geneCount, first, last);
  const std::size_t count = queue.count();
  std::vector<char> overrun(count, 0);
  // Each round's k-means figures in its own place, added up afterwards.
  std::vector<KMeansStatistics> figures(statistics != nullptr ? count : 0);
  std::vector<double> seconds(roundSeconds != nullptr ? count : 0);
  // Which genes have every sample, for all the rounds' assignments.
  const std::vector<unsigned char> completeGenes = completeRows(*data.present, data.geneCount, data.sampleCount);

  // Runs rounds until none is left or one has failed.
  auto takeRounds = [&] {
    thread_local RoundWorkspace w;
    try {
      std::size_t i = 0;
      std::optional<RoundStream> stream;
      while (queue.take(i, stream, w.subset)) {
        const auto started = std::chrono::steady_clock::now();
        runOneRound(job, data, completeGenes, *stream, w, labels.subspan(i * genes, genes),
                    statistics != nullptr ? &figures[i] : nullptr);
        overrun[i] = stream->overrun();
        if (roundSeconds != nullptr) {
          seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        }
      }
    } catch (...) {
      // The others stop taking rounds; the error reaches the caller.
      queue.fail();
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
    statistics->distancesComputed += f.distancesComputed;
    statistics->distancesSkipped += f.distancesSkipped;
    statistics->nearestProven += f.nearestProven;
  }
  if (roundSeconds != nullptr) roundSeconds->insert(roundSeconds->end(), seconds.begin(), seconds.end());
  checkOverruns(queue, overrun);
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
  RoundsJob job;
  job.nclusters = nclusters;
  job.kmeansPasses = kmeansPasses;
  job.resampleRounds = resampleRounds;
  job.subSampFraction = subSampFraction;
  job.seed1 = plan.seeds.seed1;
  job.seed2 = plan.seeds.seed2;
  job.firstRunRound = plan.nextRound;
  job.plainEngine = engine.kmeans == KMeansEngine::plain;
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
        // The runner may run any block of the rounds here, on this search's
        // own working genes.
        struct Here final : LocalRounds {
          const RoundsJob& job;
          const WorkingData& data;
          Here(const RoundsJob& j, const WorkingData& d) : job(j), data(d) {}
          void run(int first, int last, std::span<int> block) override {
            runStreamRounds(job, data, first, last, block);
          }
        } here(job, data);
        plan.runner->run(job, std::span<const int>(data.fileRow, static_cast<std::size_t>(n)), here, labels);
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
    for (int round = 0; round < rounds; ++round) roundFinished(observer, nclusters, round + 1, rounds);
    return;
  }
  for (int round = 0; round < rounds; ++round) {
    observer.screenOnly("Error: nclusters larger than subSampNum!!");
    observer.pause(nclusters, subSampNum);
    sink.round(round, {});
    roundFinished(observer, nclusters, round + 1, rounds);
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
  std::vector<int> proven(static_cast<std::size_t>(subSampNum));
  std::vector<int> known;
  std::vector<int> labels(runsKMeans ? static_cast<std::size_t>(n) : 0);
  double bestError = 0.0;
  int timesFound = 0;

  Generator& generator = *engine.generator;
  bool shuffled = false;  // the round's shuffle already drawn
  for (int round = 0; round < resampleRounds; ++round) {
    if (!shuffled) permuteInts(generator, order.data(), n);
    shuffled = false;
    if (runsKMeans) {
      SearchStatistics* const statistics = engine.statistics;
      timed(statistics, &SearchStatistics::kmeansSeconds, [&] {
        runKMeansOnRows(generator, nclusters, subset, m, *data.values, *data.present, data.sampleWeight, kmeansPasses,
                        subAssignment, centres, centrePresent, bestError, timesFound, engine.kmeans,
                        statistics != nullptr ? &statistics->kmeans : nullptr, completeGenes, proven);
      });
      knownByGene(subset, proven, n, known);
      // The assignment draws nothing, so the next round's shuffle, the next
      // draw of the stream, is drawn meanwhile.
      const bool another = round + 1 < resampleRounds;
      timed(statistics, &SearchStatistics::assignmentSeconds, [&] {
        nearestCentres(n, m, *data.values, *data.present, data.sampleWeight, centres, centrePresent, nclusters,
                       labels, engine.kmeans, [&] {
                         if (another) permuteInts(generator, order.data(), n);
                         shuffled = another;
                       }, completeGenes, known);
      });
      timed(statistics, &SearchStatistics::extractionSeconds, [&] { sink.round(round, labels); });
    } else {
      // Without k-means there are no centres: every gene counts as alone.
      observer.screenOnly("Error: nclusters larger than subSampNum!!");
      observer.pause(nclusters, subSampNum);
      sink.round(round, {});
    }
    roundFinished(observer, nclusters, round + 1, resampleRounds);
  }
}

}  // namespace qorvex
