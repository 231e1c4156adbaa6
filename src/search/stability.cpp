// Stability across k: each candidate of k is matched with its most
// overlapping candidate of k - 1; a chain of matches above matchThreshold
// over stableRunNeeded consecutive k makes a tight cluster.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "search/search.h"

namespace qorvex {

double overlapSimilarity(std::span<const int> a, std::span<const int> b) {
  int intersection = 0;
  int unionSize = static_cast<int>(a.size());
  for (int entry : b) {
    bool inA = false;
    for (int other : a) {
      if (other == entry) {
        inA = true;
        break;
      }
    }
    if (inA) {
      ++intersection;
    } else {
      ++unionSize;
    }
  }
  return static_cast<double>(intersection) / static_cast<double>(unionSize);
}

namespace {

// overlapSimilarity with the entries of A marked in a table over the genes.
double markedOverlap(const std::vector<int>& mark, int stamp, std::size_t sizeA, std::span<const int> b) {
  int intersection = 0;
  for (int entry : b) intersection += mark[static_cast<std::size_t>(entry)] == stamp;
  const int unionSize = static_cast<int>(sizeA) + static_cast<int>(b.size()) - intersection;
  return static_cast<double>(intersection) / static_cast<double>(unionSize);
}

std::string formatLine(const char* format, long long value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

StableCluster findStableCluster(const WorkingData& data, std::int64_t startK, std::int64_t maxK,
                                const RunParameters& parameters, std::int32_t stableRunNeeded,
                                SearchObserver& observer, const SearchEngine& engine) {
  const int n = data.geneCount;
  const int limit = parameters.candidateLimit;
  const int slots = candidateSlots(limit, n);
  // Slots beyond the gene count are always empty; they exist only when the
  // limit exceeds the gene count, and then count as unmatched slots.
  const bool emptyTail = limit > slots;
  const std::int64_t runNeeded = std::int64_t{stableRunNeeded} - 1;
  const int subSampNum = subsampleSize(n, parameters.subSampFraction);

  CandidateList previous, current;
  std::vector<std::int64_t> previousRun(static_cast<std::size_t>(slots), 0);
  std::vector<std::int64_t> currentRun(static_cast<std::size_t>(slots), 0);
  std::vector<int> mark(static_cast<std::size_t>(n), -1);
  StableCluster result;
  bool found = false;

  for (std::int64_t k = startK;; ++k) {
    observer.line(formatLine("nclusters: %lld\n", k));
    const int kk = static_cast<int>(k);
    if (k == startK) {
      engine.extract(kk, data, parameters.kmeansPasses, parameters.resampleRounds, parameters.subSampFraction,
                     limit, parameters.togetherSlack, engine.rounds, observer, previous);
      std::fill(previousRun.begin(), previousRun.end(), 0);
    } else {
      engine.extract(kk, data, parameters.kmeansPasses, parameters.resampleRounds, parameters.subSampFraction,
                     limit, parameters.togetherSlack, engine.rounds, observer, current);
      if (limit >= 1) {
        for (int i = 0; i < slots; ++i) {
          const std::vector<int>& candidate = current.slots[static_cast<std::size_t>(i)];
          double best = 0.0;
          int bestMatch = -1;
          if (!candidate.empty()) {
            for (int member : candidate) mark[static_cast<std::size_t>(member)] = i;
            for (int p = 0; p < slots; ++p) {
              const std::vector<int>& other = previous.slots[static_cast<std::size_t>(p)];
              if (other.empty()) continue;
              const double score = markedOverlap(mark, i, candidate.size(), other);
              if (score > best) {
                best = score;
                bestMatch = p;
              }
            }
          }
          // A slot without a best match is unmatched: run count 0, no members.
          const std::int64_t run =
              bestMatch >= 0 && best > parameters.matchThreshold ? previousRun[static_cast<std::size_t>(bestMatch)] + 1 : 0;
          currentRun[static_cast<std::size_t>(i)] = run;
          if (run == runNeeded) {
            found = true;
            if (bestMatch >= 0) {
              const std::vector<int>& match = previous.slots[static_cast<std::size_t>(bestMatch)];
              if (match.size() > result.members.size()) {
                result.members = match;
                result.k = static_cast<int>(k - 1);
                result.together = previous.together;
              }
            }
          }
        }
        if (emptyTail && runNeeded == 0) found = true;
        std::swap(previous, current);
        std::swap(previousRun, currentRun);
        std::fill(mark.begin(), mark.end(), -1);
      }
    }
    if (found || k >= maxK) break;
    const CandidateList& listOfK = k == startK || limit >= 1 ? previous : current;
    const bool noCandidate =
        std::all_of(listOfK.slots.begin(), listOfK.slots.end(), [](const auto& slot) { return slot.empty(); });
    if (k >= subSampNum && noCandidate) {
      // k-means could not run at this k: every gene was alone in every
      // round and no candidate came out. Each higher k would be the same
      // (the subsample size is fixed for the call), so none of them could
      // find anything.
      observer.warning(
          "warning: k reached the subsample size, so k-means could not run; the higher k up to maxK would be "
          "skipped the same way and are not tried");
      break;
    }
  }
  return result;
}

}  // namespace qorvex
