// The library's entry for the programs built in this tree (the command line,
// qorvex-mpi through it): the search on the engine's own tables, taken by
// reference without a copy, with what only those programs hand it. The
// public findTightClusters copies its matrix view into such tables and comes
// here too, so the generator restart, the thread count, the engine, the
// round streams and the observer are set up in one place for every caller.
//
// Not installed. Reachable as "api/internal.h" from targets that link
// qorvex_api; it declares the search's own types, so such a target links
// qorvex_search as well.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/table.h"
#include "qorvex/qorvex.h"
#include "search/search.h"

namespace qorvex {

// What only the programs of this tree add to a call.
struct TableSearchExtras {
  // The figures of the search are added here when given (benchmarks).
  SearchStatistics* statistics = nullptr;
  // Where the rounds of round streams run; nullptr: in this process.
  RoundRunner* runner = nullptr;
  // The search begins (after the working copies are made, before its first
  // line) and is over (after its last line; not called when it throws). On
  // the calling thread; may be empty.
  std::function<void()> onSearchStarted;
  std::function<void()> onSearchFinished;
  // When given, every line (screen-only ones included) is appended here,
  // as SearchResult::lines holds them.
  std::vector<std::string>* lines = nullptr;
};

// Runs the search on `values` / `present` / `sampleWeight` (the engine's
// tables: 0.0 where a value is missing, flags 1 = given) and fills `labels`
// (one per row of `values`). Checks nothing: the parameters are taken as
// they are, and options.seed must lie in 0..kLargestSeedNumber and
// options.threads be at least 0 (the caller has checked them). The hooks of
// `options` are called as findTightClusters documents; stopRequested and
// Cancelled too. Blocks while another call runs, so neither a hook nor the
// runner may call the library again. Returns the number of searches made.
int searchTables(const RunParameters& parameters, const ValueTable& values, const FlagTable& present,
                 const std::vector<double>& sampleWeight, std::span<int> labels, const SearchOptions& options,
                 const TableSearchExtras& extras = {});

// What the command line shows on standard error (after "qorvex: warning: ")
// when maxK is below startK, and findTightClusters hands to onWarning (after
// "warning: ", as the search's own warnings begin).
std::string maxKBelowStartKText(const RunParameters& parameters);

}  // namespace qorvex
