// The sequential search: wanted clusters one after another, each found one
// labelled, reported with its stability and removed from the working set; a
// search that finds nothing is retried, then reported.
#include <algorithm>
#include <cstdio>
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

// One run of the sequential search: the settings that carry over from one
// wanted cluster to the next (the first and last k, each one lower per
// search, and stableRunNeeded, lowered for good once three calls failed)
// and the working set.
class SequentialSearch {
 public:
  SequentialSearch(const RunParameters& parameters, WorkingSet working, std::span<int> labels,
                   SearchObserver& observer, const SearchEngine& engine, bool comembership)
      : parameters_(parameters), working_(std::move(working)), labels_(labels), observer_(observer),
        engine_(engine), comembership_(comembership), firstK_(parameters.startK), lastK_(parameters.maxK),
        stableRunNeeded_(parameters.stableRunNeeded) {}

  int run() {
    std::fill(labels_.begin(), labels_.end(), parameters_.wantedClusters);
    observer_.searchStarted();
    int searches = 0;
    for (int i = 0; i < parameters_.wantedClusters; ++i, ++searches) {
      if (!worthSeeking(i)) break;
      observer_.seeking(i);
      if (observer_.stopRequested()) throw Cancelled();
      observer_.line(format("Looking for the %lldth tight cluster:\n", i + 1LL));
      const StableCluster found = seek();
      if (found.members.empty()) {
        observer_.line(format("Warning: the %lldth cluster not found!\n", i + 1LL));
      } else {
        take(i, found);
      }
      --firstK_;
      --lastK_;
    }
    observer_.searchFinished();
    return searches;
  }

 private:
  // Whether search i can find anything at all; when not, no later search
  // can either, and the user is told why the searches end here.
  bool worthSeeking(int i) {
    const long long left = static_cast<long long>(parameters_.wantedClusters) - i;
    // With no gene left every further search would find nothing and only
    // repeat its lines.
    if (working_.count() == 0) {
      observer_.warning(format("warning: no gene is left to look for the %lldth tight cluster in; the last %lld "
                               "searches are not made",
                               i + 1LL, left));
      return false;
    }
    // k-means needs at least one cluster, and the first k only falls from
    // one search to the next.
    if (firstK_ < 1) {
      observer_.warning(format("warning: the search for the %lldth tight cluster would start at k = %lld (startK "
                               "less one for each search before it), below 1; the last %lld searches are not made",
                               i + 1LL, static_cast<long long>(firstK_), left));
      return false;
    }
    return true;
  }

  // Up to three calls of the stability search, and three more with
  // stableRunNeeded one lower when it is above 2; the first that finds a
  // cluster ends the tries.
  StableCluster seek() {
    const WorkingData data = working_.data();
    StableCluster found;
    auto tries = [&] {
      for (int call = 0; call < 3 && found.members.empty(); ++call) {
        found = findStableCluster(data, firstK_, lastK_, parameters_, stableRunNeeded_, observer_, engine_);
      }
    };
    tries();
    if (found.members.empty() && stableRunNeeded_ > 2) {
      --stableRunNeeded_;
      tries();
    }
    return found;
  }

  // Labels the cluster found for search i, reports it and removes its genes
  // from the working set.
  void take(int i, const StableCluster& found) {
    const long long size = static_cast<long long>(found.members.size());
    observer_.line(format("The %lldth cluster found!!\nClustSize: %lld. Remaining number of genes: %lld\n\n",
                          i + 1LL, size, working_.count() - size));
    const FoundCluster cluster = measureCluster(found, working_, i, comembership_);
    observer_.clusterFound(cluster);
    for (int row : cluster.rows) labels_[static_cast<std::size_t>(row)] = i;
    if (!working_.remove(found.members)) observer_.screenOnly("Error here!");
  }

  const RunParameters& parameters_;
  WorkingSet working_;
  std::span<int> labels_;
  SearchObserver& observer_;
  const SearchEngine& engine_;
  const bool comembership_;
  std::int64_t firstK_;
  std::int64_t lastK_;
  std::int32_t stableRunNeeded_;
};

}  // namespace

int sequentialClusterSearch(const RunParameters& parameters, WorkingSet working, std::span<int> labels,
                            SearchObserver& observer, const SearchEngine& engine, bool comembership) {
  return SequentialSearch(parameters, std::move(working), labels, observer, engine, comembership).run();
}

}  // namespace qorvex
