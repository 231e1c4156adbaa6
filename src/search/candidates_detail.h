// Pieces of candidate extraction shared by the engines.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kmeans/parallel.h"
#include "search/search.h"

namespace qorvex {

// Runs body() and, when `statistics` is given, adds the seconds it took to
// the figure `part` of it; without one no clock is read.
template <class Body>
void timed(SearchStatistics* statistics, double SearchStatistics::*part, Body&& body) {
  if (statistics == nullptr) {
    body();
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  body();
  statistics->*part += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A pair with at least this share of rounds together counts as together in
// (almost) every round.
inline constexpr double kTogether = 0.9999;

// Keeps the candidateLimit largest candidates (by decreasing size, earlier
// first among equals) when there are more, else all in their order; fills
// `list` with candidateSlots(candidateLimit, n) slots, the rest empty.
void selectLargest(std::vector<std::vector<int>>& candidates, int candidateLimit, int n, CandidateList& list);

// Seed groups, from the last gene to the first: a gene that no later gene
// joined joins partner(i), the first earlier gene it was together with in
// (almost) every round, or stays alone when that is -1; a gene that others
// joined becomes a candidate, itself (the seed) first and then the genes
// that joined it, in the order they joined (by decreasing position). So the
// candidates come out by decreasing seed.
template <class Partner>
std::vector<std::vector<int>> formSeedGroups(int n, Partner partner) {
  std::vector<std::vector<int>> joined(static_cast<std::size_t>(n));
  std::vector<std::vector<int>> candidates;
  for (int i = n - 1; i >= 0; --i) {
    std::vector<int>& own = joined[static_cast<std::size_t>(i)];
    if (own.empty()) {
      const int j = partner(i);
      if (j >= 0) joined[static_cast<std::size_t>(j)].push_back(i);
    } else {
      std::vector<int> candidate;
      candidate.reserve(own.size() + 1);
      candidate.push_back(i);
      candidate.insert(candidate.end(), own.begin(), own.end());
      candidates.push_back(std::move(candidate));
      std::vector<int>().swap(own);
    }
  }
  return candidates;
}

// The first gene j < i together with gene i in at least `needed` rounds, or
// -1, as rows.together(i, j, needed) decides. Earlier genes are tried in
// spans of 32768, in order, each span's genes in parallel: once a span finds
// one, later spans cannot matter.
template <class Rows>
int firstTogether(const Rows& rows, int i, int needed) {
  std::size_t best = static_cast<std::size_t>(i);
  constexpr std::size_t kGrain = 512;
  for (std::size_t base = 0; base < static_cast<std::size_t>(i) && best == static_cast<std::size_t>(i);
       base += kGrain * 64) {
    const std::size_t span = std::min<std::size_t>(kGrain * 64, static_cast<std::size_t>(i) - base);
    std::vector<std::size_t> chunkBest((span + kGrain - 1) / kGrain, static_cast<std::size_t>(i));
    parallelFor(span, kGrain, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end; ++j) {
        if (rows.together(i, static_cast<int>(base + j), needed)) {
          chunkBest[begin / kGrain] = base + j;
          return;
        }
      }
    });
    for (std::size_t c : chunkBest) {
      if (c < best) {
        best = c;
        break;
      }
    }
  }
  return best == static_cast<std::size_t>(i) ? -1 : static_cast<int>(best);
}

// Candidates of one k from a table of co-membership counts over
// resampleRounds rounds (the dense engine, and the reference for any other).
template <class Count>
void extractFromTable(const RowTable<Count>& table, int resampleRounds, int candidateLimit,
                      double togetherSlack, CandidateList& list) {
  const int n = table.rows();
  const double rounds = static_cast<double>(resampleRounds);
  // With no rounds every share is 0 / 0, NaN, which reaches no threshold;
  // written out so that no division by zero is made.
  auto p = [&](int i, int j) {
    return resampleRounds != 0 ? static_cast<double>(table[i][j]) / rounds
                               : std::numeric_limits<double>::quiet_NaN();
  };
  const double T = slackThreshold(togetherSlack);

  std::vector<std::vector<int>> candidates = formSeedGroups(n, [&](int i) {
    for (int j = 0; j < i; ++j) {
      if (p(i, j) >= kTogether) return j;
    }
    return -1;
  });

  // Pruning: drop a candidate whose seed an earlier kept candidate took;
  // grow the others by the genes together with the seed in at least a share
  // T of the rounds, then trim until every member pair reaches T.
  std::vector<char> taken(static_cast<std::size_t>(n), 0);
  std::vector<std::vector<int>> kept;
  for (std::vector<int>& candidate : candidates) {
    const int seed = candidate[0];
    if (taken[static_cast<std::size_t>(seed)]) continue;
    for (int g = 0; g < n; ++g) {
      if (taken[static_cast<std::size_t>(g)]) continue;
      const double share = p(g, seed);
      if (T <= share && share < kTogether) candidate.push_back(g);
    }
    for (;;) {
      const int z = static_cast<int>(candidate.size());
      if (z <= 0) break;
      int worst = 0;
      int worstBad = -1;
      for (int x = 0; x < z; ++x) {
        int count = 0;
        for (int y = 0; y < z; ++y) count += p(candidate[x], candidate[y]) < T;
        if (count > worstBad) {
          worstBad = count;
          worst = x;
        }
      }
      if (worstBad == 0) break;
      candidate.erase(candidate.begin() + worst);
    }
    for (int member : candidate) taken[static_cast<std::size_t>(member)] = 1;
    kept.push_back(std::move(candidate));
  }

  selectLargest(kept, candidateLimit, n, list);
}

}  // namespace qorvex
