// The working set of the search, and the stability of a cluster found in it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "search/search.h"

namespace qorvex {
namespace {

// Where value (g, s) of the view lies.
std::size_t placeOf(const MatrixView& m, int g, int s) {
  // Both strides at 0 stand for a dense table stored gene by gene: with 4 samples, gene 2, sample
  // 1 lies at 2 * 4 + 1 = 9. If only one stride is 0, both are used as given.
  const std::ptrdiff_t geneStride = m.geneStride == 0 && m.sampleStride == 0 ? m.sampleCount : m.geneStride;
  const std::ptrdiff_t sampleStride = m.geneStride == 0 && m.sampleStride == 0 ? 1 : m.sampleStride;
  return static_cast<std::size_t>(g * geneStride + s * sampleStride);
}

// The first non-empty flag table decides alone, so a flagged value is not tested for NaN. Flags
// are read at the same offset as the values and so must share their layout.
bool given(const MatrixView& m, std::size_t at) {
  if (!m.present.empty()) return m.present[at] != 0;
  if (!m.presentFlags.empty()) return m.presentFlags[at] != 0;
  return !std::isnan(m.values[at]);
}

// Copies gene `row` of the view into working position w of the tables.
void copyGene(const MatrixView& m, int row, ValueTable& values, FlagTable& present, int w) {
  for (int s = 0; s < m.sampleCount; ++s) {
    const std::size_t at = placeOf(m, row, s);
    const bool here = given(m, at);
    // A missing value is stored as 0.0, so only the present table tells it from a real zero.
    values[w][s] = here ? m.values[at] : 0.0;
    present[w][s] = here ? 1 : 0;
  }
}

}  // namespace

// At the start working position and matrix row are the same number. The max calls keep a negative
// count from turning into a huge unsigned size.
WorkingSet::WorkingSet(const MatrixView& matrix)
    : count_(matrix.geneCount),
      values_(matrix.geneCount, matrix.sampleCount),
      present_(matrix.geneCount, matrix.sampleCount),
      fileRow_(static_cast<std::size_t>(std::max(matrix.geneCount, 0))),
      sampleWeight_(static_cast<std::size_t>(std::max(matrix.sampleCount, 0)), 1.0) {
  std::iota(fileRow_.begin(), fileRow_.end(), 0);
  for (int g = 0; g < count_; ++g) copyGene(matrix, g, values_, present_, g);
}

// The pointers lead into this object's own tables, so the result must not be used after the set is
// destroyed, shrunk or refilled.
WorkingData WorkingSet::data() const {
  return WorkingData{count_, values_.cols(), &values_, &present_, sampleWeight_.data(), fileRow_.data()};
}

// Closes the gaps in place and keeps the order: removing 1 and 3 from five genes moves 2 to 1 and
// 4 to 2. Positions must lie below count_, as they index unchecked.
bool WorkingSet::remove(std::span<const int> positions) {
  const int m = values_.cols();
  std::vector<char> drop(static_cast<std::size_t>(count_), 0);
  for (int position : positions) drop[static_cast<std::size_t>(position)] = 1;
  int kept = 0;
  for (int w = 0; w < count_; ++w) {
    if (drop[static_cast<std::size_t>(w)]) continue;
    // kept never exceeds w, so a copy overwrites only rows already handled.
    if (kept != w) {
      std::copy_n(values_[w], m, values_[kept]);
      std::copy_n(present_[w], m, present_[kept]);
      fileRow_[static_cast<std::size_t>(kept)] = fileRow_[static_cast<std::size_t>(w)];
    }
    ++kept;
  }
  // A position given twice makes this false, though the gene is still removed: {1, 1} out of 5
  // leaves 4, and 4 + 2 is not 5.
  const bool consistent = count_ == kept + static_cast<int>(positions.size());
  count_ = kept;
  return consistent;
}

void WorkingSet::selectRows(const MatrixView& matrix, std::span<const int> rows) {
  // Only the sample count and the row list are compared, not the values, so the shortcut relies on
  // the matrix still holding the same data.
  if (values_.cols() == matrix.sampleCount && std::equal(rows.begin(), rows.end(), fileRows().begin(), fileRows().end())) {
    return;
  }
  const int n = static_cast<int>(rows.size());
  values_.reset(n, matrix.sampleCount);
  present_.reset(n, matrix.sampleCount);
  fileRow_.assign(rows.begin(), rows.end());
  sampleWeight_.assign(static_cast<std::size_t>(std::max(matrix.sampleCount, 0)), 1.0);
  count_ = n;
  for (int w = 0; w < n; ++w) {
    const int row = rows[static_cast<std::size_t>(w)];
    if (row < 0 || row >= matrix.geneCount) {
      // The tables are only partly filled here, so the set is emptied before the throw; a retry
      // with the same rows then cannot take the shortcut above.
      count_ = 0;
      fileRow_.clear();
      throw std::out_of_range("working gene " + std::to_string(row) + " outside the matrix of " +
                              std::to_string(matrix.geneCount) + " genes");
    }
    copyGene(matrix, row, values_, present_, w);
  }
}

// Members are working positions, so this must run before they are removed from the set, which
// renumbers the genes.
FoundCluster measureCluster(const StableCluster& found, const WorkingSet& working, int search, bool comembership) {
  FoundCluster cluster;
  cluster.search = search;
  cluster.k = found.k;
  const std::span<const int> fileRows = working.fileRows();
  for (int member : found.members) cluster.rows.push_back(fileRows[static_cast<std::size_t>(member)]);
  const std::size_t size = found.members.size();
  if (found.together == nullptr) return cluster;
  const RoundTogether& together = *found.together;
  const int rounds = together.rounds();
  cluster.rounds = rounds;

  // Each member's rounds together with every member, itself included (in
  // every round): the sum over the others is that less the rounds.
  std::vector<std::int64_t> totals(static_cast<std::size_t>(working.count()), 0);
  together.addTogetherWithMembers(found.members, totals);
  for (int member : found.members) {
    // A lone member has no others to be compared with; 1.0 avoids a division by zero.
    if (size <= 1 || rounds <= 0) {
      cluster.scores.push_back(1.0);
      continue;
    }
    // With 3 members and 10 rounds, a total of 28 leaves 18 shared with the others, and 18 / (10 *
    // 2) gives 0.9.
    const std::int64_t withOthers = totals[static_cast<std::size_t>(member)] - rounds;
    cluster.scores.push_back(static_cast<double>(withOthers) /
                             (static_cast<double>(rounds) * static_cast<double>(size - 1)));
  }
  if (!comembership) return cluster;

  // The outsiders with the most rounds together with the members, nearest
  // first, the earlier working position (data-file order) first among
  // equals.
  std::vector<char> member(static_cast<std::size_t>(working.count()), 0);
  for (int m : found.members) member[static_cast<std::size_t>(m)] = 1;
  std::vector<int> outside;
  for (int g = 0; g < working.count(); ++g) {
    if (!member[static_cast<std::size_t>(g)]) outside.push_back(g);
  }
  constexpr std::size_t kOutsiders = 10;
  const std::size_t shownOutside = std::min(kOutsiders, outside.size());
  std::partial_sort(outside.begin(), outside.begin() + static_cast<std::ptrdiff_t>(shownOutside), outside.end(),
                    [&](int a, int b) {
                      const std::int64_t ta = totals[static_cast<std::size_t>(a)];
                      const std::int64_t tb = totals[static_cast<std::size_t>(b)];
                      return ta != tb ? ta > tb : a < b;
                    });
  outside.resize(shownOutside);
  // Only the reported rows are translated; outside keeps working positions, which the pair lookup
  // below needs.
  for (int g : outside) cluster.outsiders.push_back(fileRows[static_cast<std::size_t>(g)]);

  std::vector<int> shown(found.members.begin(), found.members.end());
  shown.insert(shown.end(), outside.begin(), outside.end());
  const double r = static_cast<double>(rounds);
  // Each pair is stored once, row by row above the diagonal, members before outsiders: three shown
  // genes give (0,1), (0,2), (1,2).
  for (std::size_t a = 0; a < shown.size(); ++a) {
    for (std::size_t b = a + 1; b < shown.size(); ++b) {
      cluster.pairShares.push_back(rounds > 0 ? static_cast<double>(together.together(shown[a], shown[b])) / r : 0.0);
    }
  }
  return cluster;
}

}  // namespace qorvex
