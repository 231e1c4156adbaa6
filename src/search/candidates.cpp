// Candidate extraction from co-membership counts, with the dense n x n count
// table as the engine. p(i, j) is the count of genes i and j divided by the
// number of rounds, in double precision; every threshold test below reads it.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "search/candidates_detail.h"
#include "search/search.h"

namespace qorvex {

double slackThreshold(double togetherSlack) { return (1.0 - togetherSlack) - 0.0001; }

int candidateSlots(int candidateLimit, int n) {
  if (candidateLimit <= 0) return 0;
  return std::min(candidateLimit, n);
}

void selectLargest(std::vector<std::vector<int>>& candidates, int candidateLimit, int n, CandidateList& list) {
  const int slots = candidateSlots(candidateLimit, n);
  const std::size_t count = candidates.size();
  list.slots.resize(static_cast<std::size_t>(slots));
  if (count > static_cast<std::size_t>(slots)) {
    // The `slots` largest, by decreasing size, earlier first among equals. A
    // candidate trimmed to nothing sorts last and leaves its slot empty.
    std::vector<std::size_t> order(count);
    for (std::size_t c = 0; c < count; ++c) order[c] = c;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return candidates[a].size() > candidates[b].size(); });
    for (int t = 0; t < slots; ++t) list.slots[static_cast<std::size_t>(t)] = std::move(candidates[order[t]]);
  } else {
    for (std::size_t c = 0; c < count; ++c) list.slots[c] = std::move(candidates[c]);
    for (std::size_t t = count; t < static_cast<std::size_t>(slots); ++t) list.slots[t].clear();
  }
}

namespace {

// Co-membership counts of every pair of genes, incremented round by round.
template <class Count>
class DenseCounts final : public RoundSink, public RoundTogether {
 public:
  explicit DenseCounts(int n) : table_(n, n, Count{0}) {}
  void round(int, std::span<const int> labels) override {
    ++rounds_;
    const int n = table_.rows();
    if (labels.empty()) {  // every gene alone: only the diagonal counts
      for (int i = 0; i < n; ++i) table_[i][i] = static_cast<Count>(table_[i][i] + 1);
      return;
    }
    for (int i = 0; i < n; ++i) {
      Count* row = table_[i];
      const int own = labels[static_cast<std::size_t>(i)];
      for (int j = 0; j < n; ++j) row[j] = static_cast<Count>(row[j] + (labels[static_cast<std::size_t>(j)] == own));
    }
  }
  const RowTable<Count>& table() const { return table_; }

  int rounds() const override { return rounds_; }
  void addTogetherWithMembers(std::span<const int> members, std::span<std::int64_t> totals) const override {
    const int n = table_.rows();
    for (int g = 0; g < n; ++g) {
      std::int64_t sum = 0;
      for (int member : members) sum += table_[g][member];
      totals[static_cast<std::size_t>(g)] += sum;
    }
  }
  int together(int a, int b) const override { return table_[a][b]; }

 private:
  RowTable<Count> table_;
  int rounds_ = 0;
};

template <class Count>
void extractDense(int nclusters, const WorkingData& data, int kmeansPasses, int resampleRounds,
                  double subSampFraction, int candidateLimit, double togetherSlack, const RoundEngine& rounds,
                  SearchObserver& observer, CandidateList& list) {
  auto counts = std::make_shared<DenseCounts<Count>>(data.geneCount);
  runSubsampleRounds(nclusters, data, kmeansPasses, resampleRounds, subSampFraction, rounds, observer, *counts);
  timed(rounds.statistics, &SearchStatistics::extractionSeconds,
        [&] { extractFromTable(counts->table(), resampleRounds, candidateLimit, togetherSlack, list); });
  list.together = std::move(counts);
}

}  // namespace

void extractCandidatesFromCounts(int nclusters, const WorkingData& data, int kmeansPasses, int resampleRounds,
                                 double subSampFraction, int candidateLimit, double togetherSlack,
                                 const RoundEngine& rounds, SearchObserver& observer, CandidateList& list) {
  // 16-bit counts hold up to 32767 rounds; more rounds get exact wider counts.
  if (resampleRounds <= 32767) {
    extractDense<std::int16_t>(nclusters, data, kmeansPasses, resampleRounds, subSampFraction, candidateLimit,
                               togetherSlack, rounds, observer, list);
  } else {
    extractDense<std::int32_t>(nclusters, data, kmeansPasses, resampleRounds, subSampFraction, candidateLimit,
                               togetherSlack, rounds, observer, list);
  }
}

}  // namespace qorvex
