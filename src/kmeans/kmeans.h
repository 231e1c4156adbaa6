// The k-means engine: the Euclidean distance between rows of tables with
// missing values, cluster centres by mean, and k-means with random restarts.
// The items are the rows of a table and the dimensions its columns.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "core/table.h"
#include "random/random.h"

namespace qorvex {

// ---- Engines -----------------------------------------------------------

// How k-means and the nearest-centre assignment compute. Both engines give
// the same bits and draw the same numbers in the same order, for every
// thread count and CPU; the caller chooses one and hands it down.
enum class KMeansEngine {
  // The straightforward code: kmeansPass, and euclideanRows for the
  // nearest centres, on the calling thread.
  plain,
  // Each iteration's centre means and the distances of every item to every
  // centre by vectorised kernels over all threads, with the moves made all
  // at once whenever no cluster can be left empty by them; the nearest
  // centres by the distance kernel over all threads.
  accelerated,
};

// Figures of the accelerated passes, for benchmarks and for tests that must
// reach both ways of making the moves; results never depend on them. Filled
// only where a caller passes one; not for concurrent calls.
struct KMeansStatistics {
  long movesTogether = 0;  // iterations whose moves were made all at once
  long movesOrdered = 0;   // iterations whose moves were made one by one
  // Item-centre distances of the passes computed, and those the passes'
  // bounds settled without computing them: of every item to every centre in
  // every iteration, and of every item to its final centre, which the
  // pass's error needs (the plain engine computes that one again).
  long long distancesComputed = 0;
  long long distancesSkipped = 0;
  // Items of the kept partitions whose nearest centre the bounds proved
  // for the assignment of every gene (runKMeansOnRows' `nearest`).
  long long nearestProven = 0;
};

// ---- Distance ----------------------------------------------------------

// The Euclidean distance between two rows of `length` elements, weighted,
// over the elements present in both: S = sum (d*w)*d and W = sum w in
// element order; 0.0 when length <= 0 or W == 0, else (S / W) * length. A
// smaller value means closer.
double euclideanRows(int length, const double* x, const int* presentX, const double* y,
                     const int* presentY, const double* weights);

// ---- Cluster centres ---------------------------------------------------

// Fills centres and centrePresent (nclusters rows x columnCount) with the
// means of the present values of each cluster's members, row r of values /
// present being a member of cluster assignment[r]: summed in increasing row
// order, then divided once. A centre with no value in a column gets 0.0 and
// flag 0 there.
void clusterMeans(int nclusters, int rowCount, int columnCount, const ValueTable& values,
                  const FlagTable& present, std::span<const int> assignment, ValueTable& centres,
                  FlagTable& centrePresent);

// ---- K-means -----------------------------------------------------------
//
// Every k-means call draws from the RandomStream it is handed (a search's
// generator, or one round's stream), and from nothing else.

// passCount passes from random starts (at least one); keeps the partition
// with the smallest total distance of items to their centres. Outputs: the
// kept assignment, its centres and flags (nclusters rows x columnCount), its
// total distance and how many passes reached it. With fewer rows than
// clusters only timesFound (0) is written. This form runs the plain engine.
void runKMeans(RandomStream random, int nclusters, int rowCount, int columnCount, const ValueTable& values,
               const FlagTable& present, const double* elementWeights, int passCount, std::span<int> assignment,
               ValueTable& centres, FlagTable& centrePresent, double& bestError, int& timesFound);

// The same on the given engine, with the same results and the same draws;
// the accelerated engine adds its figures to `statistics` when given.
void runKMeans(RandomStream random, int nclusters, int rowCount, int columnCount, const ValueTable& values,
               const FlagTable& present, const double* elementWeights, int passCount, std::span<int> assignment,
               ValueTable& centres, FlagTable& centrePresent, double& bestError, int& timesFound,
               KMeansEngine engine, KMeansStatistics* statistics = nullptr);

// K-means over a row list: the items are rows of the given tables, item i
// being row rows[i] of values / present (columnCount columns each), and
// every other argument as above. The rows may come in any order and repeat;
// each must be a row of both tables. Results and draws are those of
// runKMeans on tables holding those rows in that order. The accelerated
// engine lays the items out straight from the tables given (one copy); the
// plain one copies the rows into tables of its own and runs as runKMeans.
// `rowComplete`, when given, holds for every row of the tables whether it
// has every column (as completeRows finds it); the layout then takes that
// instead of reading each item's flags again, which a caller clustering
// many subsamples of one matrix finds once for all of them.
// `nearest`, when not empty (one entry per item), receives for each item
// the centre that nearestCentres would give its row with the returned
// centres, wherever the accelerated passes' bounds prove which one that is
// without computing it, and -1 elsewhere (everywhere on the plain engine);
// the results and draws are the same either way.
void runKMeansOnRows(RandomStream random, int nclusters, std::span<const int> rows, int columnCount, const ValueTable& values,
                     const FlagTable& present, const double* elementWeights, int passCount, std::span<int> assignment,
                     ValueTable& centres, FlagTable& centrePresent, double& bestError, int& timesFound,
                     KMeansEngine engine, KMeansStatistics* statistics = nullptr,
                     std::span<const unsigned char> rowComplete = {}, std::span<int> nearest = {});

// One pass: random start, then iterations of centre means and moves to the
// nearest centre by euclideanRows, in a random visiting order, until
// nothing moves or a cycle is detected.
void kmeansPass(RandomStream random, int nclusters, int rowCount, int columnCount, const ValueTable& values,
                const FlagTable& present, const double* elementWeights, std::span<int> assignment,
                ValueTable& centres, FlagTable& centrePresent);

// A random partition of itemCount items into nclusters non-empty clusters.
void randomStart(RandomStream random, int nclusters, int itemCount, std::span<int> assignment);

// ---- Nearest centres ---------------------------------------------------

// For every gene g < geneCount: nearest[g] = the centre c < nclusters with
// the smallest euclideanRows distance between row g of values/present and
// row c of centres/centrePresent, starting from infinity with strictly
// smaller winning, so ties go to the lowest centre number and infinite or
// NaN distances never win; 0 when every distance is infinite or NaN (or
// nclusters <= 0). The plain engine takes the genes one by one on the
// calling thread; the accelerated one runs the distance kernel over the
// genes in parallel. `side`, when given, runs once on the calling thread
// meanwhile (before the genes on the plain engine or with one thread).
// `completeGenes`, when not empty, must be completeRows(present, geneCount,
// sampleCount), made once for many calls on the same genes: the accelerated
// engine then reads no flag of a gene that has every sample, and no flag at
// all when no value is missing. `known`, when not empty (geneCount
// entries), gives the nearest centre of the genes where it is not -1 (as
// runKMeansOnRows proves them): those are taken as they are.
void nearestCentres(int geneCount, int sampleCount, const ValueTable& values, const FlagTable& present,
                    const double* weights, const ValueTable& centres, const FlagTable& centrePresent,
                    int nclusters, std::span<int> nearest, KMeansEngine engine,
                    const std::function<void()>& side = nullptr,
                    std::span<const unsigned char> completeGenes = {}, std::span<const int> known = {});

// For every row r < rowCount: 1 when each of the columnCount flags of row r
// of `present` is nonzero, else 0.
std::vector<unsigned char> completeRows(const FlagTable& present, int rowCount, int columnCount);

}  // namespace qorvex
