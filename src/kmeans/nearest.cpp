// The nearest centre of every gene: on the accelerated engine by the
// Euclidean kernel over all threads, on the plain one by the loop over genes
// and centres with euclideanRows.
#include <algorithm>
#include <limits>
#include <vector>

#include "kmeans/kernel.h"
#include "kmeans/scan.h"
#include "kmeans/kmeans.h"
#include "core/parallel.h"

namespace qorvex {
namespace {

// The first centre whose distance is below every earlier one, starting
// from infinity: an infinite or NaN distance never wins, so a gene whose
// every distance is one of those gets 0. Genes of any finite scale go to
// their nearest centre. The plain engine scans; the accelerated one takes
// the same centre without a branch per centre.
int nearestOf(const double* distances, int nclusters) {
  double best = std::numeric_limits<double>::infinity();
  int result = 0;
  for (int c = 0; c < nclusters; ++c) {
    if (distances[c] < best) {
      best = distances[c];
      result = c;
    }
  }
  return result;
}

int nearestOfFast(const double* distances, int nclusters) {
  return std::max(detail::firstSmallest(distances, nclusters), 0);
}

}  // namespace

void nearestCentres(int geneCount, int sampleCount, const ValueTable& values, const FlagTable& present,
                    const double* weights, const ValueTable& centres, const FlagTable& centrePresent,
                    int nclusters, std::span<int> nearest, KMeansEngine engine,
                    const std::function<void()>& side, std::span<const unsigned char> completeGenes,
                    std::span<const int> known) {
  const bool plain = engine == KMeansEngine::plain;
  if (side && (geneCount <= 0 || nclusters <= 0 || plain)) side();
  if (geneCount <= 0) return;
  if (nclusters <= 0) {
    std::fill_n(nearest.begin(), geneCount, 0);
    return;
  }

  // Genes whose nearest centre is given.
  auto given = [&](std::size_t g) { return !known.empty() && known[g] >= 0; };
  if (plain) {
    std::vector<double> distances(static_cast<std::size_t>(nclusters));
    for (int g = 0; g < geneCount; ++g) {
      if (given(static_cast<std::size_t>(g))) {
        nearest[static_cast<std::size_t>(g)] = known[static_cast<std::size_t>(g)];
        continue;
      }
      for (int c = 0; c < nclusters; ++c) {
        distances[static_cast<std::size_t>(c)] =
            euclideanRows(sampleCount, values[g], present[g], centres[c], centrePresent[c], weights);
      }
      nearest[static_cast<std::size_t>(g)] = nearestOf(distances.data(), nclusters);
    }
    return;
  }

  const detail::Kernel& kernel = detail::engineKernel();
  detail::CentreLayout layout;
  layout.assign(centres, centrePresent, nclusters, sampleCount, kernel.lanes, weights);
  const detail::CentreColumns& columns = layout.columns();
  const std::size_t stride = static_cast<std::size_t>(layout.stride());
  // About 16k lane-elements of work per piece.
  const std::size_t grain = std::max<std::size_t>(8, 16384 / std::max<std::size_t>(1, stride * sampleCount));
  parallelFor(static_cast<std::size_t>(geneCount), grain, [&](std::size_t begin, std::size_t end) {
    // Scratch of this thread, kept from piece to piece: the pieces are
    // small, and an allocation each would cost a good share of one.
    thread_local std::vector<double> distances;
    distances.resize(2 * stride);
    double* first = distances.data();
    double* second = distances.data() + (columns.pairStride != 0 ? static_cast<std::size_t>(nclusters) : stride);
    // A gene with every sample goes without its flags, and two such genes
    // in a row go through the kernel together. Which genes those are is
    // read from completeGenes where the caller made it once.
    auto complete = [&](std::size_t g) {
      if (!completeGenes.empty()) return completeGenes[g] != 0;
      return detail::everyPresent(present[static_cast<int>(g)], static_cast<std::size_t>(sampleCount));
    };
    if (!known.empty()) {
      // The genes not given, two complete ones at a time where they come.
      std::size_t pending = end;  // a complete gene waiting for a second
      for (std::size_t g = begin; g < end; ++g) {
        if (given(g)) {
          nearest[g] = known[g];
          continue;
        }
        const int gene = static_cast<int>(g);
        if (!complete(g)) {
          kernel.run(columns, values[gene], present[gene], first);
          nearest[g] = nearestOfFast(first, nclusters);
        } else if (pending == end) {
          pending = g;
        } else {
          kernel.runPair(columns, values[static_cast<int>(pending)], values[gene], first, second);
          nearest[pending] = nearestOfFast(first, nclusters);
          nearest[g] = nearestOfFast(second, nclusters);
          pending = end;
        }
      }
      if (pending != end) {
        kernel.run(columns, values[static_cast<int>(pending)], nullptr, first);
        nearest[pending] = nearestOfFast(first, nclusters);
      }
      return;
    }
    bool nextComplete = begin < end && complete(begin);
    for (std::size_t g = begin; g < end;) {
      const int gene = static_cast<int>(g);
      const bool thisComplete = nextComplete;
      nextComplete = g + 1 < end && complete(g + 1);
      if (thisComplete && nextComplete) {
        kernel.runPair(columns, values[gene], values[gene + 1], first, second);
        nearest[g] = nearestOfFast(first, nclusters);
        nearest[g + 1] = nearestOfFast(second, nclusters);
        nextComplete = g + 2 < end && complete(g + 2);
        g += 2;
      } else {
        kernel.run(columns, values[gene], thisComplete ? nullptr : present[gene], first);
        nearest[g] = nearestOfFast(first, nclusters);
        g += 1;
      }
    }
  }, side);
}

std::vector<unsigned char> completeRows(const FlagTable& present, int rowCount, int columnCount) {
  std::vector<unsigned char> complete(static_cast<std::size_t>(std::max(rowCount, 0)));
  const std::size_t columns = static_cast<std::size_t>(std::max(columnCount, 0));
  for (int r = 0; r < rowCount; ++r) {
    complete[static_cast<std::size_t>(r)] = detail::everyPresent(present[r], columns) ? 1 : 0;
  }
  return complete;
}

}  // namespace qorvex
