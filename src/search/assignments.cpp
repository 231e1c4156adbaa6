// The genome-scale engine for candidate extraction. Instead of an n x n
// table it keeps each round's nearest-centre label of every gene (n x rounds
// small integers, one row per gene) and derives a pair's count, the number
// of rounds in which the two genes got the same centre, only where it is
// read. Every share is still the integer count divided by the number of
// rounds in double precision, so every comparison comes out as with the
// table; a comparison is decided as soon as the mismatches seen settle it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "core/parallel.h"
#include "search/candidates_detail.h"
#include "search/search.h"

namespace qorvex {
namespace {

// The smallest count c in 0..rounds with threshold <= c / rounds (in double
// precision), or rounds + 1 when there is none. c / rounds grows with c, so
// a binary search finds it.
int smallestCountReaching(double threshold, int rounds) {
  const double r = static_cast<double>(rounds);
  int low = 0, high = rounds + 1;
  while (low < high) {
    const int mid = low + (high - low) / 2;
    if (threshold <= static_cast<double>(mid) / r) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

template <class Label>
class AssignmentRows final : public RoundSink, public RoundTogether {
 public:
  AssignmentRows(int n, int rounds)
      : n_(n), rounds_(rounds), labels_(static_cast<std::size_t>(n) * static_cast<std::size_t>(rounds)) {}

  void round(int roundIndex, std::span<const int> geneLabels) override {
    if (geneLabels.empty()) {
      ++skipped_;
      return;
    }
    Label* column = labels_.data() + roundIndex;
    for (int g = 0; g < n_; ++g) column[static_cast<std::size_t>(g) * rounds_] = static_cast<Label>(geneLabels[g]);
  }

  int geneCount() const { return n_; }
  int rounds() const override { return rounds_; }
  int skippedRounds() const { return skipped_; }
  const Label* row(int g) const { return labels_.data() + static_cast<std::size_t>(g) * rounds_; }

  bool sameRow(int a, int b) const { return std::memcmp(row(a), row(b), sizeof(Label) * rounds_) == 0; }

  // True when genes a and b share a centre in at least `needed` rounds.
  bool together(int a, int b, int needed) const {
    const int allowed = rounds_ - needed;  // mismatches that still reach it
    if (allowed < 0) return false;
    const Label* x = row(a);
    const Label* y = row(b);
    int mismatches = 0;
    constexpr int kBlock = 32;
    for (int start = 0; start < rounds_; start += kBlock) {
      const int end = std::min(rounds_, start + kBlock);
      for (int r = start; r < end; ++r) mismatches += x[r] != y[r];
      if (mismatches > allowed) return false;
    }
    return true;
  }

  // A round without k-means leaves every gene alone; so does every round
  // of a k that had one (the subsample size is fixed for the k).
  void addTogetherWithMembers(std::span<const int> members, std::span<std::int64_t> totals) const override {
    if (skipped_ > 0) {
      for (int member : members) totals[static_cast<std::size_t>(member)] += rounds_;
      return;
    }
    std::vector<std::int64_t> perLabel;
    for (int r = 0; r < rounds_; ++r) {
      for (int member : members) {
        const std::size_t label = row(member)[r];
        if (label >= perLabel.size()) perLabel.resize(label + 1, 0);
        ++perLabel[label];
      }
      for (int g = 0; g < n_; ++g) {
        const std::size_t label = row(g)[r];
        if (label < perLabel.size()) totals[static_cast<std::size_t>(g)] += perLabel[label];
      }
      for (int member : members) perLabel[row(member)[r]] = 0;
    }
  }
  int together(int a, int b) const override {
    if (skipped_ > 0) return a == b ? rounds_ : 0;
    const Label* x = row(a);
    const Label* y = row(b);
    int same = 0;
    for (int r = 0; r < rounds_; ++r) same += x[r] == y[r];
    return same;
  }

  std::uint64_t rowHash(int g) const {
    std::uint64_t h = 1469598103934665603ULL;
    const Label* x = row(g);
    for (int r = 0; r < rounds_; ++r) h = (h ^ static_cast<std::uint64_t>(x[r])) * 1099511628211ULL;
    return h;
  }

 private:
  int n_;
  int rounds_;
  int skipped_ = 0;
  std::vector<Label> labels_;
};

// For every gene, the smallest gene with an identical label row, found
// through the rows' hashes.
template <class Label>
std::vector<int> firstIdenticalRow(const AssignmentRows<Label>& rows, const std::vector<std::uint64_t>& hashes) {
  const int n = rows.geneCount();
  std::vector<std::pair<std::uint64_t, int>> keyed(static_cast<std::size_t>(n));
  for (int g = 0; g < n; ++g) keyed[static_cast<std::size_t>(g)] = {hashes[static_cast<std::size_t>(g)], g};
  std::sort(keyed.begin(), keyed.end());
  std::vector<int> first(static_cast<std::size_t>(n));
  std::vector<int> representatives;
  for (std::size_t run = 0; run < keyed.size();) {
    std::size_t end = run;
    while (end < keyed.size() && keyed[end].first == keyed[run].first) ++end;
    representatives.clear();
    for (std::size_t i = run; i < end; ++i) {
      const int g = keyed[i].second;
      int found = -1;
      for (int rep : representatives) {
        if (rows.sameRow(rep, g)) {
          found = rep;
          break;
        }
      }
      if (found < 0) {
        representatives.push_back(g);
        found = g;
      }
      first[static_cast<std::size_t>(g)] = found;
    }
    run = end;
  }
  return first;
}

// Bad counts of the members of one candidate during trimming, kept per class
// of members with identical label rows (such members have the same count
// with every gene). Removing a member updates them instead of recounting.
template <class Label>
void trim(const AssignmentRows<Label>& rows, const std::vector<std::uint64_t>& hashes, int slackCount,
          std::vector<int>& candidate) {
  if (candidate.empty()) return;
  std::vector<int> classOf(candidate.size());
  std::vector<int> representative;
  {
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed(candidate.size());
    for (std::size_t x = 0; x < candidate.size(); ++x) keyed[x] = {hashes[static_cast<std::size_t>(candidate[x])], x};
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t run = 0; run < keyed.size();) {
      std::size_t end = run;
      while (end < keyed.size() && keyed[end].first == keyed[run].first) ++end;
      const std::size_t firstClass = representative.size();
      for (std::size_t i = run; i < end; ++i) {
        const int gene = candidate[keyed[i].second];
        int found = -1;
        for (std::size_t c = firstClass; c < representative.size(); ++c) {
          if (rows.sameRow(representative[c], gene)) {
            found = static_cast<int>(c);
            break;
          }
        }
        if (found < 0) {
          found = static_cast<int>(representative.size());
          representative.push_back(gene);
        }
        classOf[keyed[i].second] = found;
      }
      run = end;
    }
  }
  const std::size_t classes = representative.size();
  // bad[a][b]: a member of class a and one of class b fall below T. The
  // relation is symmetric: each pair is compared once and both entries set.
  std::vector<char> bad(classes * classes, 0);
  parallelFor(classes, 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t a = begin; a < end; ++a) {
      for (std::size_t b = a; b < classes; ++b) {
        const char apart = !rows.together(representative[a], representative[b], slackCount);
        bad[a * classes + b] = apart;
        bad[b * classes + a] = apart;
      }
    }
  });
  std::vector<int> members(classes, 0);
  for (int c : classOf) ++members[static_cast<std::size_t>(c)];
  std::vector<std::int64_t> badOf(classes, 0);
  for (std::size_t a = 0; a < classes; ++a) {
    for (std::size_t b = 0; b < classes; ++b) badOf[a] += bad[a * classes + b] ? members[b] : 0;
  }
  for (;;) {
    if (candidate.empty()) break;
    std::size_t worst = 0;
    std::int64_t worstBad = -1;
    for (std::size_t x = 0; x < candidate.size(); ++x) {
      const std::int64_t count = badOf[static_cast<std::size_t>(classOf[x])];
      if (count > worstBad) {
        worstBad = count;
        worst = x;
      }
    }
    if (worstBad == 0) break;
    const std::size_t gone = static_cast<std::size_t>(classOf[worst]);
    --members[gone];
    for (std::size_t a = 0; a < classes; ++a) badOf[a] -= bad[a * classes + gone];
    candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(worst));
    classOf.erase(classOf.begin() + static_cast<std::ptrdiff_t>(worst));
  }
}

template <class Label>
void extractFromRows(const AssignmentRows<Label>& rows, int candidateLimit, double togetherSlack,
                     CandidateList& list) {
  const int n = rows.geneCount();
  const int rounds = rows.rounds();
  // No rounds, or rounds without k-means (every gene alone): no pair is ever
  // together, so no seed group forms.
  if (rounds <= 0 || rows.skippedRounds() > 0) {
    std::vector<std::vector<int>> none;
    selectLargest(none, candidateLimit, n, list);
    return;
  }
  const double T = slackThreshold(togetherSlack);
  const int togetherCount = smallestCountReaching(kTogether, rounds);
  const int slackCount = smallestCountReaching(T, rounds);

  std::vector<std::uint64_t> hashes(static_cast<std::size_t>(n));
  parallelFor(static_cast<std::size_t>(n), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) hashes[g] = rows.rowHash(static_cast<int>(g));
  });

  // Seed groups. Below 10000 rounds "together" means the same centre in
  // every round, so a gene joins the first gene with an identical row.
  const bool identicalRows = togetherCount == rounds;
  std::vector<int> first;
  if (identicalRows) first = firstIdenticalRow(rows, hashes);
  std::vector<std::vector<int>> candidates = formSeedGroups(n, [&](int i) {
    if (!identicalRows) return firstTogether(rows, i, togetherCount);
    const int j = first[static_cast<std::size_t>(i)];
    return j < i ? j : -1;
  });

  // Pruning: growth against the seed's row, then trimming.
  std::vector<char> taken(static_cast<std::size_t>(n), 0);
  std::vector<std::vector<int>> kept;
  constexpr std::size_t kGrain = 1024;
  std::vector<std::vector<int>> grownByChunk((static_cast<std::size_t>(n) + kGrain - 1) / kGrain);
  for (std::vector<int>& candidate : candidates) {
    const int seed = candidate[0];
    if (taken[static_cast<std::size_t>(seed)]) continue;
    parallelFor(static_cast<std::size_t>(n), kGrain, [&](std::size_t begin, std::size_t end) {
      std::vector<int>& grown = grownByChunk[begin / kGrain];
      grown.clear();
      for (std::size_t g = begin; g < end; ++g) {
        if (taken[g]) continue;
        if (rows.together(static_cast<int>(g), seed, slackCount) &&
            !rows.together(static_cast<int>(g), seed, togetherCount)) {
          grown.push_back(static_cast<int>(g));
        }
      }
    });
    for (const std::vector<int>& grown : grownByChunk) candidate.insert(candidate.end(), grown.begin(), grown.end());
    trim(rows, hashes, slackCount, candidate);
    for (int member : candidate) taken[static_cast<std::size_t>(member)] = 1;
    kept.push_back(std::move(candidate));
  }
  selectLargest(kept, candidateLimit, n, list);
}

template <class Label>
void extractWithRows(int nclusters, const WorkingData& data, int kmeansPasses, int resampleRounds,
                     double subSampFraction, int candidateLimit, double togetherSlack, const RoundEngine& rounds,
                     SearchObserver& observer, CandidateList& list) {
  auto rows = std::make_shared<AssignmentRows<Label>>(data.geneCount, std::max(resampleRounds, 0));
  runSubsampleRounds(nclusters, data, kmeansPasses, resampleRounds, subSampFraction, rounds, observer, *rows);
  timed(rounds.statistics, &SearchStatistics::extractionSeconds,
        [&] { extractFromRows(*rows, candidateLimit, togetherSlack, list); });
  list.together = std::move(rows);
}

}  // namespace

void extractCandidates(int nclusters, const WorkingData& data, int kmeansPasses, int resampleRounds,
                       double subSampFraction, int candidateLimit, double togetherSlack, const RoundEngine& rounds,
                       SearchObserver& observer, CandidateList& list) {
  // Labels are centre numbers below k; 16 bits hold them for any k up to 65536.
  if (nclusters <= 65536) {
    extractWithRows<std::uint16_t>(nclusters, data, kmeansPasses, resampleRounds, subSampFraction, candidateLimit,
                                   togetherSlack, rounds, observer, list);
  } else {
    extractWithRows<std::uint32_t>(nclusters, data, kmeansPasses, resampleRounds, subSampFraction, candidateLimit,
                                   togetherSlack, rounds, observer, list);
  }
}

}  // namespace qorvex
