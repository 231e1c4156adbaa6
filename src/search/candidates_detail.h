// Pieces of candidate extraction shared by the engines.
#pragma once

#include <vector>

#include "search/search.h"

namespace qorvex {

// A pair with at least this share of rounds together counts as together in
// (almost) every round.
inline constexpr double kTogether = 0.9999;

// Keeps the candidateLimit largest candidates (by decreasing size, earlier
// first among equals) when there are more, else all in their order; fills
// `list` with candidateSlots(candidateLimit, n) slots, the rest empty.
void selectLargest(std::vector<std::vector<int>>& candidates, int candidateLimit, int n, CandidateList& list);

}  // namespace qorvex
