// The sequential search: wanted clusters one after another, each found one
// labelled, written to the running cluster file and removed from the working
// set; a search that finds nothing is retried, then reported.
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "search/search.h"

namespace qorvex {
namespace {

std::string format(const char* pattern, long long a, long long b = 0, long long c = 0) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, pattern, a, b, c);
  return buffer;
}

}  // namespace

int sequentialClusterSearch(const RunParameters& parameters, const ValueTable& values,
                             const FlagTable& present, const std::vector<double>& sampleWeight,
                             std::span<int> labels, SearchObserver& observer, const SearchEngine& engine) {
  std::fill(labels.begin(), labels.end(), parameters.wantedClusters);

  // The working set: copies of the rows of the genes not yet taken, in
  // data-file order, with the data-file row of each working position.
  ValueTable workValues = values;
  FlagTable workPresent = present;
  int count = values.rows();
  const int m = values.cols();
  std::vector<int> fileRow(static_cast<std::size_t>(count));
  std::iota(fileRow.begin(), fileRow.end(), 0);

  observer.searchStarted();

  std::int64_t firstK = parameters.startK;
  std::int64_t lastK = parameters.maxK;
  std::int32_t stableRunNeeded = parameters.stableRunNeeded;
  std::vector<char> drop;

  int searches = 0;
  for (int i = 0; i < parameters.wantedClusters; ++i, ++searches) {
    // With no gene left every further search would find nothing and only
    // repeat its lines.
    if (count == 0) {
      observer.warning(format("warning: no gene is left to look for the %lldth tight cluster in; the last %lld "
                              "searches are not made",
                              i + 1LL, static_cast<long long>(parameters.wantedClusters) - i));
      break;
    }
    observer.seeking(i);
    observer.line(format("Looking for the %lldth tight cluster:\n", i + 1LL));

    std::vector<int> members;
    // With a first k below 1 k-means cannot run: the cluster is not found.
    if (firstK >= 1) {
      const WorkingData data{count, m, &workValues, &workPresent, sampleWeight.data()};
      auto tries = [&] {
        for (int call = 0; call < 3 && members.empty(); ++call) {
          members = findStableCluster(data, firstK, lastK, parameters, stableRunNeeded, observer, engine);
        }
      };
      tries();
      if (members.empty() && stableRunNeeded > 2) {
        --stableRunNeeded;
        tries();
      }
    }

    if (members.empty()) {
      observer.line(format("Warning: the %lldth cluster not found!\n", i + 1LL));
    } else {
      const long long size = static_cast<long long>(members.size());
      observer.line(format("The %lldth cluster found!!\nClustSize: %lld. Remaining number of genes: %lld\n\n",
                           i + 1LL, size, count - size));
      std::vector<int> rows;
      rows.reserve(members.size());
      for (int member : members) rows.push_back(fileRow[static_cast<std::size_t>(member)]);
      observer.clusterFound(rows);
      for (int row : rows) labels[static_cast<std::size_t>(row)] = i;

      drop.assign(static_cast<std::size_t>(count), 0);
      for (int member : members) drop[static_cast<std::size_t>(member)] = 1;
      int kept = 0;
      for (int w = 0; w < count; ++w) {
        if (drop[static_cast<std::size_t>(w)]) continue;
        if (kept != w) {
          std::copy_n(workValues[w], m, workValues[kept]);
          std::copy_n(workPresent[w], m, workPresent[kept]);
          fileRow[static_cast<std::size_t>(kept)] = fileRow[static_cast<std::size_t>(w)];
        }
        ++kept;
      }
      if (count != kept + size) observer.screenOnly("Error here!");
      count = kept;
    }
    --firstK;
    --lastK;
  }
  observer.searchFinished();
  return searches;
}

}  // namespace qorvex
