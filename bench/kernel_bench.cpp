// Speed of the Euclidean kernel and of what it accelerates.
//
//   Kernel/<variant>/...     every kernel variant this CPU runs: all genes
//                            against k centres (items = element pairs)
//   PlainLoop/...            the same genes and pairs by the unmasked loop
//                            s += (x - y) * (x - y), one pair at a time
//   EuclideanRows/...        the same by euclideanRows, one pair at a time
//   NearestCentres/...       the assignment of all genes, both engines
//   KMeans/...               runKMeans on one subsample, both engines
//
// Shapes: 17,500 genes x 60 samples (a genome-size data set); "complete"
// has no missing value, "genes5" 5% missing gene values, "both5" 5% missing
// gene and centre values (the kernel's masked path). KMeans clusters a
// subsample of 7,000 genes into 12 clusters with one pass. "threads:1" runs
// on one thread, "threads:all" on every core.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kmeans/kernel.h"
#include "kmeans/kmeans.h"
#include "core/parallel.h"
#include "random/random.h"

namespace {

using qorvex::FlagTable;
using qorvex::ValueTable;
namespace detail = qorvex::detail;

constexpr int kGenes = 17500;
constexpr int kSamples = 60;

class Data {
 public:
  explicit Data(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  double uniform() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state_ >> 11) / 9007199254740992.0;
  }

 private:
  std::uint64_t state_;
};

struct Genes {
  ValueTable values;
  FlagTable present;
  std::vector<double> weights;
};

// Genes around 20 planted profiles, with a share of missing values.
Genes makeGenes(int n, int m, double missing, std::uint64_t seed) {
  Data data(seed);
  constexpr int kProfiles = 20;
  std::vector<double> profiles(static_cast<std::size_t>(kProfiles * m));
  for (double& v : profiles) v = 4.0 * (data.uniform() - 0.5);
  Genes g{ValueTable(n, m), FlagTable(n, m, 1), std::vector<double>(static_cast<std::size_t>(m), 1.0)};
  for (int i = 0; i < n; ++i) {
    const int p = static_cast<int>(data.uniform() * kProfiles);
    for (int j = 0; j < m; ++j) {
      g.values[i][j] = profiles[static_cast<std::size_t>(p * m + j)] + (data.uniform() - 0.5);
      if (data.uniform() < missing) g.present[i][j] = 0;
    }
  }
  return g;
}

struct Scene {
  Genes genes;
  ValueTable centres;
  FlagTable centrePresent;
};

// Centres: k genes of the set (with their missing values when asked).
Scene makeScene(int k, double geneMissing, double centreMissing) {
  Scene s{makeGenes(kGenes, kSamples, geneMissing, 1), ValueTable(k, kSamples), FlagTable(k, kSamples, 1)};
  const Genes source = makeGenes(k, kSamples, centreMissing, 2);
  s.centres = source.values;
  s.centrePresent = source.present;
  return s;
}

struct Missing {
  const char* name;
  double genes;
  double centres;
};
const Missing kMissing[] = {{"complete", 0.0, 0.0}, {"genes5", 0.05, 0.0}, {"both5", 0.05, 0.05}};
const int kCentreCounts[] = {10, 12, 20};

void setPairCounters(benchmark::State& state, int k) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kGenes * k * kSamples);
}

void kernelBench(benchmark::State& state, detail::KernelVariant variant, Missing missing, int k) {
  const Scene s = makeScene(k, missing.genes, missing.centres);
  const detail::Kernel kernel = detail::kernelOf(variant);
  detail::CentreLayout layout;
  layout.assign(s.centres, s.centrePresent, k, kSamples, kernel.lanes, s.genes.weights.data());
  std::vector<double> out(static_cast<std::size_t>(layout.stride()));
  for (auto _ : state) {
    for (int g = 0; g < kGenes; ++g) {
      kernel.run(layout.columns(), s.genes.values[g], s.genes.present[g], out.data());
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  setPairCounters(state, k);
}

// Genes that have every sample, two at a time, as the k-means passes run them.
void kernelPairsBench(benchmark::State& state, detail::KernelVariant variant, Missing missing, int k) {
  const Scene s = makeScene(k, missing.genes, missing.centres);
  const detail::Kernel kernel = detail::kernelOf(variant);
  detail::CentreLayout layout;
  layout.assign(s.centres, s.centrePresent, k, kSamples, kernel.lanes, s.genes.weights.data());
  std::vector<double> out(2 * static_cast<std::size_t>(layout.stride()));
  // The second gene's results where the passes put them: right after the
  // first's with the pair layout.
  const std::size_t second = layout.columns().pairStride != 0 ? static_cast<std::size_t>(k)
                                                              : static_cast<std::size_t>(layout.stride());
  for (auto _ : state) {
    for (int g = 0; g + 1 < kGenes; g += 2) {
      kernel.runPair(layout.columns(), s.genes.values[g], s.genes.values[g + 1], out.data(), out.data() + second);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  setPairCounters(state, k);
}

// The yardstick: no weights, no presence, one pair at a time.
void plainLoopBench(benchmark::State& state, Missing missing, int k) {
  const Scene s = makeScene(k, missing.genes, missing.centres);
  std::vector<double> out(static_cast<std::size_t>(k));
  for (auto _ : state) {
    for (int g = 0; g < kGenes; ++g) {
      const double* x = s.genes.values[g];
      for (int c = 0; c < k; ++c) {
        const double* y = s.centres[c];
        double sum = 0.0;
        for (int i = 0; i < kSamples; ++i) sum += (x[i] - y[i]) * (x[i] - y[i]);
        out[static_cast<std::size_t>(c)] = sum;
      }
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  setPairCounters(state, k);
}

void euclideanRowsBench(benchmark::State& state, Missing missing, int k) {
  const Scene s = makeScene(k, missing.genes, missing.centres);
  std::vector<double> out(static_cast<std::size_t>(k));
  for (auto _ : state) {
    for (int g = 0; g < kGenes; ++g) {
      for (int c = 0; c < k; ++c) {
        out[static_cast<std::size_t>(c)] = qorvex::euclideanRows(kSamples, s.genes.values[g], s.genes.present[g],
                                                                 s.centres[c], s.centrePresent[c],
                                                                 s.genes.weights.data());
      }
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  setPairCounters(state, k);
}

qorvex::KMeansEngine engineOf(bool accelerated) {
  return accelerated ? qorvex::KMeansEngine::accelerated : qorvex::KMeansEngine::plain;
}

// The arena of the threads asked for (0: every core) for the benchmark's
// parallel work; one thread runs without one.
struct Threads {
  explicit Threads(int threads)
      : arena(threads == 1 ? nullptr : std::make_unique<qorvex::ThreadArena>(threads)),
        scope(arena != nullptr ? std::make_optional<qorvex::ArenaScope>(*arena) : std::nullopt) {}
  std::unique_ptr<qorvex::ThreadArena> arena;
  std::optional<qorvex::ArenaScope> scope;
};

void nearestCentresBench(benchmark::State& state, bool accelerated, int threads, int k) {
  const Scene s = makeScene(k, 0.05, 0.0);
  const Threads onThreads(threads);
  std::vector<int> nearest(kGenes);
  for (auto _ : state) {
    qorvex::nearestCentres(kGenes, kSamples, s.genes.values, s.genes.present, s.genes.weights.data(), s.centres,
                           s.centrePresent, k, nearest, engineOf(accelerated));
    benchmark::DoNotOptimize(nearest.data());
  }
  setPairCounters(state, k);
}

void kmeansBench(benchmark::State& state, bool accelerated, int threads) {
  constexpr int kItems = 7000;
  constexpr int kClusters = 12;
  const Genes g = makeGenes(kItems, kSamples, 0.05, 3);
  const Threads onThreads(threads);
  std::vector<int> assignment(kItems);
  ValueTable centres(kClusters, kSamples);
  FlagTable centrePresent(kClusters, kSamples);
  double bestError = 0.0;
  int timesFound = 0;
  for (auto _ : state) {
    qorvex::Generator generator;  // the same work every time
    qorvex::runKMeans(generator, kClusters, kItems, kSamples, g.values, g.present, g.weights.data(), 1, assignment,
                      centres, centrePresent, bestError, timesFound, engineOf(accelerated));
    benchmark::DoNotOptimize(bestError);
  }
  state.counters["error"] = bestError;
}

std::string threadsName(int threads) { return threads == 0 ? "threads:all" : "threads:" + std::to_string(threads); }

}  // namespace

int main(int argc, char** argv) {
  for (int k : kCentreCounts) {
    for (const Missing& missing : kMissing) {
      const std::string shape = std::string(missing.name) + "/k:" + std::to_string(k);
      for (detail::KernelVariant variant : detail::supportedVariants()) {
        benchmark::RegisterBenchmark(("Kernel/" + std::string(detail::kernelOf(variant).name) + "/" + shape).c_str(),
                                     kernelBench, variant, missing, k)
            ->Unit(benchmark::kMillisecond);
      }
      if (missing.genes == 0.0) {
        for (detail::KernelVariant variant : detail::supportedVariants()) {
          benchmark::RegisterBenchmark(
              ("KernelPairs/" + std::string(detail::kernelOf(variant).name) + "/" + shape).c_str(), kernelPairsBench,
              variant, missing, k)
              ->Unit(benchmark::kMillisecond);
        }
      }
      benchmark::RegisterBenchmark(("PlainLoop/" + shape).c_str(), plainLoopBench, missing, k)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("EuclideanRows/" + shape).c_str(), euclideanRowsBench, missing, k)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (bool accelerated : {false, true}) {
    // The reference engine runs on the calling thread alone.
    for (int threads : accelerated ? std::vector<int>{1, 0} : std::vector<int>{1}) {
      const std::string name = std::string(accelerated ? "accelerated/" : "reference/") + threadsName(threads);
      benchmark::RegisterBenchmark(("NearestCentres/" + name + "/k:12").c_str(), nearestCentresBench, accelerated,
                                   threads, 12)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("KMeans/" + name).c_str(), kmeansBench, accelerated, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
