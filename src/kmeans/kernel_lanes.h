// The body of every Euclidean kernel variant, written once over a lane type
// that supplies the few vector operations it needs. Each variant's
// translation unit includes this file with its own lane type, compiled for
// its own instruction set.
//
// Everything here has internal linkage, and the variants use nothing with
// inline code from other headers: a function compiled for AVX-512 in one
// translation unit must never be merged with, and chosen over, the same
// function compiled for a CPU without it.
//
// A lane type L provides:
//   L::kWidth                         lanes per vector
//   L::Vector, L::Mask
//   zero(), broadcast(double)
//   load(const double*), store(double*, Vector)   unaligned
//   loadMask(const std::uint64_t*)    lanes whose word is nonzero
//   sub(a, b) = a - b, mul(a, b) = a * b, add(a, b) = a + b, lane by lane
//   select(Mask, a, b)                a where the mask is set, else b
//   div(a, b) = a / b, lane by lane
//   min(a, b) = a < b ? a : b, lane by lane (so b where either is NaN)
//   finish(S, W, length)              0.0 where W == 0, else (S / W) * length
// and, for the block kernels and their bounds:
//   max(a, b) = a > b ? a : b, sqrt(a), lane by lane
//   sqrtAbove(a), sqrtBelow(a)        for a >= 0 (or NaN, which gives a NaN and 0): a
//                                     double at or above, and at or below, the exact
//                                     square root
//   less(a, b), lessEqual(a, b), equal(a, b)   ordered comparisons as a Mask
//   bits(Mask)                        lane l's bit at 1 << l
//   nextUp(a)                         the next double above a nonnegative finite a,
//                                     a NaN for +inf, a NaN for a NaN other than the
//                                     one with every bit set (one step up its bits)
//   nextDown(a)                       the next double below a: 0.0 for a <= 0 or NaN
//   Lookup, lookupOf(const int* c)    the lanes' indices c[0..kWidth)
//   lookup<V>(row, Lookup)            lane l = row[c[l]] for a row of V vectors
//                                     (V = 0: any length)
//   fromInts(const int* c)            lane l = c[l] as a double
//   sameInts(const int* a, const int* b)   the bits of the lanes where a[l] == b[l]
//   laneMask(unsigned bits)           the Mask of those lanes
//   storeInts(int* p, Vector)         p[l] = lane l, a whole number, as an int
#pragma once

#include <cstddef>
#include <cstdint>

#include "kmeans/kernel.h"

namespace qorvex::detail {
namespace {

// Sums of `Blocks` consecutive vectors of centres, starting at centre
// `first`, over all samples, for `Items` items at once (x[t], present[t],
// out[t]); writes their results to out[t][first...]. The sums stay in
// registers for the whole walk over the samples, and each item's sums are
// its own: taking two items together only interleaves independent sums, and
// the centres' values are loaded once for both.
// With kAllPresent the items have every element and their flags are not
// read (two items go together only then).
// With kUnit every weight is 1.0 (see CentreColumns): each lane sums d * d,
// and the samples every centre has are counted once, in `shared`, and added
// to each lane's count at the end; the counts are whole numbers, so the
// total is exactly the sum of 1.0 per sample that the lane would have made.
template <class L, int Blocks, int Items, bool kAllPresent, bool kUnit>
inline void centreBlock(const CentreColumns& c, int first, const double* const* x, const int* const* present,
                        double* const* out) {
  static_assert(Items == 1 || kAllPresent);
  using Vector = typename L::Vector;
  constexpr int kWidth = L::kWidth;
  Vector s[Items][Blocks];
  Vector w[Items][Blocks];
  for (int t = 0; t < Items; ++t) {
    for (int b = 0; b < Blocks; ++b) {
      s[t][b] = L::zero();
      w[t][b] = L::zero();
    }
  }
  const std::size_t stride = static_cast<std::size_t>(c.stride);
  const double* weights = c.weights;
  int shared = 0;
  for (int j = 0; j < c.sampleCount; ++j) {
    // A sample the item lacks counts for no centre.
    if (!kAllPresent && present[0][j] == 0) continue;
    Vector xj[Items];
    for (int t = 0; t < Items; ++t) xj[t] = L::broadcast(x[t][j]);
    const Vector wj = L::broadcast(kUnit ? 1.0 : weights[j]);
    const std::size_t row = static_cast<std::size_t>(j) * stride + static_cast<std::size_t>(first);
    const double* y = c.values + row;
    if (c.complete[j] != 0) {
      if (kUnit) {
        ++shared;
        for (int b = 0; b < Blocks; ++b) {
          const Vector yb = L::load(y + b * kWidth);
          for (int t = 0; t < Items; ++t) {
            const Vector d = L::sub(xj[t], yb);
            s[t][b] = L::add(s[t][b], L::mul(d, d));
          }
        }
      } else {
        for (int b = 0; b < Blocks; ++b) {
          const Vector yb = L::load(y + b * kWidth);
          for (int t = 0; t < Items; ++t) {
            const Vector d = L::sub(xj[t], yb);
            s[t][b] = L::add(s[t][b], L::mul(L::mul(d, wj), d));
            w[t][b] = L::add(w[t][b], wj);
          }
        }
      }
    } else {
      // Lanes whose centre lacks the sample keep their sums bit for bit.
      const std::uint64_t* mask = c.masks + row;
      for (int b = 0; b < Blocks; ++b) {
        const typename L::Mask m = L::loadMask(mask + b * kWidth);
        const Vector yb = L::load(y + b * kWidth);
        for (int t = 0; t < Items; ++t) {
          const Vector d = L::sub(xj[t], yb);
          const Vector term = kUnit ? L::mul(d, d) : L::mul(L::mul(d, wj), d);
          s[t][b] = L::select(m, L::add(s[t][b], term), s[t][b]);
          w[t][b] = L::select(m, L::add(w[t][b], wj), w[t][b]);
        }
      }
    }
  }
  if (kUnit) {
    const Vector counted = L::broadcast(static_cast<double>(shared));
    for (int t = 0; t < Items; ++t) {
      for (int b = 0; b < Blocks; ++b) w[t][b] = L::add(w[t][b], counted);
    }
  }
  const Vector length = L::broadcast(static_cast<double>(c.sampleCount));
  for (int t = 0; t < Items; ++t) {
    for (int b = 0; b < Blocks; ++b) L::store(out[t] + first + b * kWidth, L::finish(s[t][b], w[t][b], length));
  }
}

// All centres, in as few blocks as possible of at most four vectors (three
// when two items go together, two when they also carry weight sums), and
// of even sizes (5 vectors as 3 + 2, not 4 + 1): every block has enough
// independent sums to keep the floating-point units busy, and few enough
// to stay in registers.
template <class L, int Items, bool kAllPresent, bool kUnit>
inline void euclideanBlocks(const CentreColumns& c, const double* const* x, const int* const* present,
                            double* const* out) {
  constexpr int kWidth = L::kWidth;
  constexpr int kMost = Items == 1 ? 4 : (kUnit ? 3 : 2);
  const int vectors = c.stride / kWidth;
  const int blocks = (vectors + kMost - 1) / kMost;
  int v = 0;
  for (int b = 0; b < blocks; ++b) {
    const int left = blocks - b;
    const int size = (vectors - v + left - 1) / left;
    bool done = false;
    if constexpr (kMost == 4) {
      if (size == 4) {
        centreBlock<L, 4, Items, kAllPresent, kUnit>(c, v * kWidth, x, present, out);
        done = true;
      }
    }
    if constexpr (kMost >= 3) {
      if (size == 3) {
        centreBlock<L, 3, Items, kAllPresent, kUnit>(c, v * kWidth, x, present, out);
        done = true;
      }
    }
    if (!done) {
      if (size == 2) {
        centreBlock<L, 2, Items, kAllPresent, kUnit>(c, v * kWidth, x, present, out);
      } else {
        centreBlock<L, 1, Items, kAllPresent, kUnit>(c, v * kWidth, x, present, out);
      }
    }
    v += size;
  }
}

template <class L>
inline void euclideanAll(const CentreColumns& c, const double* x, const int* present, double* out) {
  const double* const xs[1] = {x};
  const int* const flags[1] = {present};
  double* const outs[1] = {out};
  if (present == nullptr) {
    if (c.unitWeights) {
      euclideanBlocks<L, 1, true, true>(c, xs, flags, outs);
    } else {
      euclideanBlocks<L, 1, true, false>(c, xs, flags, outs);
    }
  } else if (c.unitWeights) {
    euclideanBlocks<L, 1, false, true>(c, xs, flags, outs);
  } else {
    euclideanBlocks<L, 1, false, false>(c, xs, flags, outs);
  }
}

// Two items that have every element, on the pair layout (see
// CentreColumns): V vectors hold the k lanes of the first item, then the k
// of the second, so no lane between them is padding. Vectors before the
// shared one compare with the first item's value, those after it with the
// second's, and the shared one with a blend of the two. Every lane sums
// d * d over all samples, as the unit-weight path of centreBlock does; the
// weight sum of every lane is the sample count.
template <class L, int V>
[[gnu::always_inline]] inline void pairSums(const CentreColumns& c, const double* x1, const double* x2,
                                            typename L::Vector* s) {
  using Vector = typename L::Vector;
  constexpr int kWidth = L::kWidth;
  constexpr int kShared = (V - 1) / 2;
  for (int v = 0; v < V; ++v) s[v] = L::zero();
  const typename L::Mask second = L::loadMask(c.pairSplit);
  const std::size_t stride = static_cast<std::size_t>(c.pairStride);
  const double* y = c.pairValues;
  // Two samples per turn of the loop: its own instructions take issue
  // slots the arithmetic needs.
#pragma GCC unroll 2
  for (int j = 0; j < c.sampleCount; ++j, y += stride) {
    const Vector a = L::broadcast(x1[j]);
    const Vector b = L::broadcast(x2[j]);
    const Vector mixed = L::select(second, b, a);
    for (int v = 0; v < V; ++v) {
      const Vector xv = v < kShared ? a : (v == kShared ? mixed : b);
      const Vector d = L::sub(xv, L::load(y + v * kWidth));
      s[v] = L::add(s[v], L::mul(d, d));
    }
  }
}

template <class L, int V>
[[gnu::always_inline]] inline void euclideanPairFlat(const CentreColumns& c, const double* x1, const double* x2,
                                                     double* out1, double* out2) {
  using Vector = typename L::Vector;
  constexpr int kWidth = L::kWidth;
  Vector s[V];
  pairSums<L, V>(c, x1, x2, s);
  const Vector length = L::broadcast(static_cast<double>(c.sampleCount));
  // Every lane's weight sum is the sample count: with any sample it is not
  // 0, and (S / W) * length needs no check for it.
  const bool none = c.sampleCount == 0;
  auto result = [&](int v) { return none ? L::zero() : L::mul(L::div(s[v], length), length); };
  // The caller's buffer holds both items' results as the vectors do: they
  // are stored where they belong, with no copy.
  if (out2 == out1 + c.nclusters) {
    for (int v = 0; v < V; ++v) L::store(out1 + v * kWidth, result(v));
    return;
  }
  // The results by whole vectors: out1 and out2 hold `stride` entries, of
  // which those from nclusters on are scratch, so the copies may run past
  // the item's lanes into the next item's or into the zeroed tail.
  double all[(V + 1) * kWidth];
  for (int v = 0; v < V; ++v) L::store(all + v * kWidth, result(v));
  L::store(all + V * kWidth, L::zero());
  const double* secondItem = all + c.nclusters;
  for (int v = 0; v * kWidth < c.stride; ++v) {
    L::store(out1 + v * kWidth, L::load(all + v * kWidth));
    L::store(out2 + v * kWidth, L::load(secondItem + v * kWidth));
  }
}

template <class L, int V = 1>
inline void euclideanPairFlatOf(int vectors, const CentreColumns& c, const double* x1, const double* x2,
                                double* out1, double* out2) {
  if constexpr (V <= kMostPairVectors) {
    if (vectors == V) {
      euclideanPairFlat<L, V>(c, x1, x2, out1, out2);
    } else {
      euclideanPairFlatOf<L, V + 1>(vectors, c, x1, x2, out1, out2);
    }
  }
}

// Two items that have every element.
template <class L>
inline void euclideanPairAll(const CentreColumns& c, const double* x1, const double* x2, double* out1,
                             double* out2) {
  if (c.pairStride != 0) {
    euclideanPairFlatOf<L>(c.pairStride / L::kWidth, c, x1, x2, out1, out2);
    return;
  }
  const double* const xs[2] = {x1, x2};
  const int* const flags[2] = {nullptr, nullptr};
  double* const outs[2] = {out1, out2};
  if (c.unitWeights) {
    euclideanBlocks<L, 2, true, true>(c, xs, flags, outs);
  } else {
    euclideanBlocks<L, 2, true, false>(c, xs, flags, outs);
  }
}

// The sums of Lines cache lines of each listed row, in registers for the
// whole walk (several independent sums, so that few additions wait on the
// one before them); the rows a few places ahead are fetched early, since
// the list skips about.
template <class L, int Lines>
inline void lineSums(const double* block, std::size_t rowStride, const int* rows, int rowCount, double* sums) {
  using Vector = typename L::Vector;
  constexpr int kVectors = Lines * kSumLine / L::kWidth;
  constexpr int kAhead = 8;
  static_assert(kVectors * L::kWidth == Lines * kSumLine);
  Vector s[kVectors];
  for (int v = 0; v < kVectors; ++v) s[v] = L::zero();
  for (int at = 0; at < rowCount; ++at) {
    if (at + kAhead < rowCount) {
      const double* ahead = block + static_cast<std::size_t>(rows[at + kAhead]) * rowStride;
      for (int line = 0; line < Lines; ++line) __builtin_prefetch(ahead + line * kSumLine);
    }
    const double* x = block + static_cast<std::size_t>(rows[at]) * rowStride;
    for (int v = 0; v < kVectors; ++v) s[v] = L::add(s[v], L::load(x + v * L::kWidth));
  }
  for (int v = 0; v < kVectors; ++v) L::store(sums + v * L::kWidth, s[v]);
}

template <class L>
[[gnu::always_inline]] inline void addRowAll(double* sums, const double* row, std::size_t length) {
  static_assert(kSumLine % L::kWidth == 0);
  // A whole line per step: the loop's own instructions once per line.
  for (std::size_t e = 0; e < length; e += kSumLine) {
    for (int v = 0; v < kSumLine / L::kWidth; ++v) {
      double* at = sums + e + static_cast<std::size_t>(v * L::kWidth);
      L::store(at, L::add(L::load(at), L::load(row + e + static_cast<std::size_t>(v * L::kWidth))));
    }
  }
}

// Where the scan of a k-means pass ends for an item in cluster `own` with
// distances d[0..k): the rule of targetOf (scan.h), written again here
// since this file is compiled for each instruction set. Its own centre
// unless some centre is strictly nearer, else the lowest-numbered centre
// at the smallest distance. The smallest below +inf is taken in running
// minima that start at +inf and take only strictly smaller values, so a
// NaN never enters and the order of the minima changes nothing but the
// sign of a zero, which neither comparison below sees. `best` receives the
// returned centre's own entry.
template <class L>
[[gnu::always_inline]] inline int targetIn(const double* d, int k, int own, double& best) {
  using Vector = typename L::Vector;
  constexpr int kWidth = L::kWidth;
  constexpr double kInf = __builtin_inf();
  Vector m = L::broadcast(kInf);
  int c = 0;
  for (; c + kWidth <= k; c += kWidth) m = L::min(L::load(d + c), m);
  double lanes[kWidth];
  L::store(lanes, m);
  double smallest = kInf;
  for (int l = 0; l < kWidth; ++l) smallest = lanes[l] < smallest ? lanes[l] : smallest;
  for (; c < k; ++c) smallest = d[c] < smallest ? d[c] : smallest;
  if (!(smallest < d[own])) {
    best = d[own];
    return own;
  }
  int at = 0;
  while (!(d[at] == smallest)) ++at;
  best = d[at];
  return at;
}

// The piece of a distance pass (see PieceKernel) with the pair layout's V
// vectors known (0: no pair layout) and with or without the sums.
template <class L, int V, bool kSums>
inline bool pieceWith(const PieceWork& work, std::size_t begin, std::size_t end) {
  // Copied: the stores below through int and double pointers could
  // otherwise be taken to change the pointers themselves.
  const PieceWork w = work;
  const CentreColumns& c = *w.centres;
  const int k = c.nclusters;
  const std::size_t stride = w.rowStride;
  double* const first = w.scratch;
  double* const second = w.scratch + c.stride;
  bool differs = false;
  // What the pass keeps of item i once its target is known: the target,
  // both distances, the tallies and, with the sums, its row added into its
  // target's.
  auto keep = [&](std::size_t i, int own, int target, double ownDistance, double best)
                  __attribute__((always_inline)) {
    w.targets[i] = target;
    w.ownDistance[i] = ownDistance;
    w.targetDistance[i] = best;
    w.stayCount[target] += target == own ? 1 : 0;
    differs |= target != w.snapshot[i];
    if constexpr (kSums) {
      ++w.landedCount[target + 1];
      addRowAll<L>(w.targetSums + static_cast<std::size_t>(target) * stride, w.rows + i * stride, stride);
    }
  };
  auto settle = [&](std::size_t i, const double* d) __attribute__((always_inline)) {
    const int own = w.assignment[i];
    double best = 0.0;
    const int target = targetIn<L>(d, k, own, best);
    keep(i, own, target, d[own], best);
  };
  // On the pair layout: which lanes of each vector hold the first item's
  // sums and which the second's (not the padding).
  constexpr int kWidth = L::kWidth;
  constexpr int kVectors = V > 0 ? V : 1;
  constexpr int kShared = (kVectors - 1) / 2;
  std::uint64_t firstLanes[kWidth];
  std::uint64_t secondLanes[kVectors * kWidth];
  for (int l = 0; l < kWidth; ++l) firstLanes[l] = kShared * kWidth + l < k ? ~std::uint64_t{0} : 0;
  for (int at = 0; at < kVectors * kWidth; ++at) {
    secondLanes[at] = at >= k && at < 2 * k ? ~std::uint64_t{0} : 0;
  }
  const double length = static_cast<double>(c.sampleCount);
  // The distance of a raw sum, as the pair kernel finishes every lane.
  auto distanceOf = [&](double sum) __attribute__((always_inline)) {
    return c.sampleCount == 0 ? 0.0 : (sum / length) * length;
  };
  // The target of the pair's item t from its raw sums at raw[0..k) and the
  // smallest of them below +inf (NaN never counting). Its distances are
  // (S / length) * length, which never decreases as S grows: the smallest
  // distance is that of the smallest sum, and no centre is strictly nearer
  // than the own one unless its sum is strictly smaller. So the division is
  // made for the own centre alone, unless a sum beats the own one.
  auto settleRaw = [&](std::size_t i, const double* raw, double smallest) __attribute__((always_inline)) {
    const int own = w.assignment[i];
    const double ownDistance = distanceOf(raw[own]);
    int target = own;
    double best = ownDistance;
    if (smallest < raw[own]) {
      const double nearest = distanceOf(smallest);
      if (nearest < ownDistance) {
        target = 0;
        while (!(distanceOf(raw[target]) == nearest)) ++target;
        best = distanceOf(raw[target]);
      }
    }
    keep(i, own, target, ownDistance, best);
  };
  for (std::size_t i = begin; i < end;) {
    const double* x = w.rows + i * stride;
    // Two items that have every sample go through the kernel together.
    if (i + 1 < end && w.itemFlags[i] == nullptr && w.itemFlags[i + 1] == nullptr) {
      if constexpr (V > 0) {
        using Vector = typename L::Vector;
        Vector s[V];
        pairSums<L, V>(c, x, x + stride, s);
        // The raw sums as the vectors hold them: the first item's at
        // first[0..k), the second's right after.
        for (int v = 0; v < V; ++v) L::store(first + v * kWidth, s[v]);
        const Vector none = L::broadcast(__builtin_inf());
        Vector m1 = none;
        for (int v = 0; v < kShared; ++v) m1 = L::min(s[v], m1);
        m1 = L::min(L::select(L::loadMask(firstLanes), s[kShared], none), m1);
        Vector m2 = none;
        for (int v = kShared; v < V; ++v) {
          m2 = L::min(L::select(L::loadMask(secondLanes + v * kWidth), s[v], none), m2);
        }
        double lanes1[kWidth], lanes2[kWidth];
        L::store(lanes1, m1);
        L::store(lanes2, m2);
        double smallest1 = lanes1[0], smallest2 = lanes2[0];
        for (int l = 1; l < kWidth; ++l) {
          smallest1 = lanes1[l] < smallest1 ? lanes1[l] : smallest1;
          smallest2 = lanes2[l] < smallest2 ? lanes2[l] : smallest2;
        }
        settleRaw(i, first, smallest1);
        settleRaw(i + 1, first + k, smallest2);
      } else {
        euclideanPairAll<L>(c, x, x + stride, first, second);
        settle(i, first);
        settle(i + 1, second);
      }
      i += 2;
    } else {
      euclideanAll<L>(c, x, w.itemFlags[i], first);
      settle(i, first);
      i += 1;
    }
  }
  return differs;
}

template <class L, bool kSums, int V = 0>
inline bool pieceOf(int vectors, const PieceWork& work, std::size_t begin, std::size_t end) {
  if constexpr (V < kMostPairVectors) {
    if (vectors != V) return pieceOf<L, kSums, V + 1>(vectors, work, begin, end);
  }
  return pieceWith<L, V, kSums>(work, begin, end);
}

template <class L>
inline bool pieceAll(const PieceWork& work, std::size_t begin, std::size_t end) {
  const int vectors = work.centres->pairStride / L::kWidth;
  if (work.targetSums != nullptr) return pieceOf<L, true>(vectors, work, begin, end);
  return pieceOf<L, false>(vectors, work, begin, end);
}

template <class L>
inline void blockSumsAll(const double* block, std::size_t rowStride, const int* rows, int rowCount, int width,
                         double* sums) {
  static_assert(kSumBlock == 4 * kSumLine);
  switch (width / kSumLine) {
    case 1:
      lineSums<L, 1>(block, rowStride, rows, rowCount, sums);
      break;
    case 2:
      lineSums<L, 2>(block, rowStride, rows, rowCount, sums);
      break;
    case 3:
      lineSums<L, 3>(block, rowStride, rows, rowCount, sums);
      break;
    default:
      lineSums<L, 4>(block, rowStride, rows, rowCount, sums);
      break;
  }
}

// ---- Block kernels ------------------------------------------------------------
//
// Each lane carries one item of a block against one centre (kernel.h). The
// sums of a task are one chain of additions each; several tasks go at once
// so that the additions of one do not wait on those of the next.

// The distance of a lane's raw sum as every kernel finishes a lane: 0.0
// where the weight sum is 0, else (S / W) * length. With unit weights W is
// the sample count, as the centre-layout kernels count it.
template <class L>
[[gnu::always_inline]] inline typename L::Vector finishLanes(typename L::Vector s, double weightSum, int sampleCount) {
  return L::finish(s, L::broadcast(weightSum), L::broadcast(static_cast<double>(sampleCount)));
}

// T tasks, task t the lanes of block[t] against centre centre[t] (its value
// broadcast to every lane), finished into out[t][0..kWidth). With kSame
// every task is of block[0]: its values are loaded once per sample.
template <class L, int T, bool kUnit, bool kSame>
[[gnu::always_inline]] inline void taskSums(const CentreColumns& c, const double* const* block, const int* centre,
                                            double weightSum, double* const* out) {
  using Vector = typename L::Vector;
  constexpr int kWidth = L::kWidth;
  Vector s[T];
  for (int t = 0; t < T; ++t) s[t] = L::zero();
  const std::size_t stride = static_cast<std::size_t>(c.stride);
  const double* y = c.values;
  int at[T];
  for (int t = 0; t < T; ++t) at[t] = centre[t];
  for (int j = 0; j < c.sampleCount; ++j, y += stride) {
    const Vector wj = L::broadcast(kUnit ? 1.0 : c.weights[j]);
    const std::size_t offset = static_cast<std::size_t>(j) * kWidth;
    Vector shared = L::zero();
    if constexpr (kSame) shared = L::load(block[0] + offset);
    for (int t = 0; t < T; ++t) {
      const Vector x = kSame ? shared : L::load(block[t] + offset);
      const Vector d = L::sub(x, L::broadcast(y[at[t]]));
      s[t] = L::add(s[t], kUnit ? L::mul(d, d) : L::mul(L::mul(d, wj), d));
    }
  }
  for (int t = 0; t < T; ++t) L::store(out[t], finishLanes<L>(s[t], weightSum, c.sampleCount));
}

// Tasks in groups of up to kMostTasks, the last group smaller.
inline constexpr int kMostTasks = 8;

template <class L, bool kUnit, bool kSame, int T = kMostTasks>
inline void taskGroup(int count, const CentreColumns& c, const double* const* block, const int* centre,
                      double weightSum, double* const* out) {
  if constexpr (T > 1) {
    if (count < T) {
      taskGroup<L, kUnit, kSame, T - 1>(count, c, block, centre, weightSum, out);
      return;
    }
  }
  taskSums<L, T, kUnit, kSame>(c, block, centre, weightSum, out);
}

template <class L, bool kUnit, bool kSame>
inline void runTasks(int count, const CentreColumns& c, const double* const* block, const int* centre,
                     double weightSum, double* const* out) {
  // Even groups: 10 tasks as 5 + 5, not 8 + 2.
  const int groups = (count + kMostTasks - 1) / kMostTasks;
  int done = 0;
  for (int g = 0; g < groups; ++g) {
    const int size = (count - done + (groups - g) - 1) / (groups - g);
    taskGroup<L, kUnit, kSame>(size, c, block + (kSame ? 0 : done), centre + done, weightSum, out + done);
    done += size;
  }
}

// G blocks at once, lane l of block g against centre lookups[g]'s l-th
// index (each lane its own centre), finished into out[g][0..kWidth). V is
// the number of vectors of a centre row (0: looked up one by one).
template <class L, int G, int V, bool kUnit>
[[gnu::always_inline]] inline void laneSums(const CentreColumns& c, const double* const* block,
                                            const typename L::Lookup* lookups, double weightSum,
                                            double* const* out) {
  using Vector = typename L::Vector;
  constexpr int kWidth = L::kWidth;
  Vector s[G];
  for (int g = 0; g < G; ++g) s[g] = L::zero();
  const std::size_t stride = static_cast<std::size_t>(c.stride);
  const double* y = c.values;
  for (int j = 0; j < c.sampleCount; ++j, y += stride) {
    const Vector wj = L::broadcast(kUnit ? 1.0 : c.weights[j]);
    const std::size_t offset = static_cast<std::size_t>(j) * kWidth;
    for (int g = 0; g < G; ++g) {
      const Vector d = L::sub(L::load(block[g] + offset), L::template lookup<V>(y, lookups[g]));
      s[g] = L::add(s[g], kUnit ? L::mul(d, d) : L::mul(L::mul(d, wj), d));
    }
  }
  for (int g = 0; g < G; ++g) L::store(out[g], finishLanes<L>(s[g], weightSum, c.sampleCount));
}

inline constexpr int kLaneGroup = 4;

template <class L, int V, bool kUnit>
inline void runLanes(int count, const CentreColumns& c, const double* const* block, const typename L::Lookup* lookups,
                     double weightSum, double* const* out) {
  int g = 0;
  for (; g + kLaneGroup <= count; g += kLaneGroup) {
    laneSums<L, kLaneGroup, V, kUnit>(c, block + g, lookups + g, weightSum, out + g);
  }
  switch (count - g) {
    case 3:
      laneSums<L, 3, V, kUnit>(c, block + g, lookups + g, weightSum, out + g);
      break;
    case 2:
      laneSums<L, 2, V, kUnit>(c, block + g, lookups + g, weightSum, out + g);
      break;
    case 1:
      laneSums<L, 1, V, kUnit>(c, block + g, lookups + g, weightSum, out + g);
      break;
    default:
      break;
  }
}

// The bounds of a vector of computed distances (kernel.h and
// accelerated.cpp): every result moved one double outwards.
//
// The bounds from above may come out NaN (from a distance or a drift that
// is not finite), and every test below that uses one is written so that a
// NaN settles nothing: it compares false. Each starts from a distance made
// +inf where it is not finite, so no NaN that steps up wraps round to 0.
template <class L>
[[gnu::always_inline]] inline typename L::Vector upperOfLanes(typename L::Vector d, const BoundConstants& k) {
  const auto inf = L::broadcast(__builtin_inf());
  const auto a = L::nextUp(L::add(L::select(L::less(d, inf), d, inf), L::broadcast(k.tau)));
  const auto b = L::nextUp(L::mul(a, L::broadcast(k.up)));
  return L::sqrtAbove(b);
}

template <class L>
[[gnu::always_inline]] inline typename L::Vector lowerOfLanes(typename L::Vector d, const BoundConstants& k) {
  const auto a = L::nextDown(L::sub(d, L::broadcast(k.tau)));
  const auto b = L::nextDown(L::mul(a, L::broadcast(k.down)));
  const auto r = L::sqrtBelow(b);
  // A distance that is not finite bounds nothing from below.
  return L::select(L::less(d, L::broadcast(__builtin_inf())), r, L::zero());
}

template <class L>
[[gnu::always_inline]] inline typename L::Vector thresholdOfLanes(typename L::Vector upper, const BoundConstants& k) {
  return L::nextUp(L::add(L::nextUp(L::mul(upper, L::broadcast(k.up))), L::broadcast(k.sigma)));
}

// The target of each lane from its own centre's distance `best` (lanes'
// own clusters in `target`, as doubles) and the distances to the centres
// list[0..count), ascending, at d[t * kWidth]: the scan of a pass, a lane
// moving on to each centre strictly nearer than the nearest so far. With
// every centre in the list that is the rule of targetIn; with some left
// out, those are centres no nearer than the lane's own, which the scan
// would pass over too.
template <class L>
[[gnu::always_inline]] inline void scanLanes(const double* d, const int* list, int count, typename L::Vector& best,
                                             typename L::Vector& target) {
  constexpr int kWidth = L::kWidth;
  for (int t = 0; t < count; ++t) {
    const auto dc = L::load(d + static_cast<std::size_t>(t) * kWidth);
    const auto nearer = L::less(dc, best);
    best = L::select(nearer, dc, best);
    target = L::select(nearer, L::broadcast(static_cast<double>(list[t])), target);
  }
}

// The next double below a (0.0 for a <= 0 or NaN), as L::nextDown.
[[gnu::always_inline]] inline double stepDown(double a) {
  if (!(a > 0.0)) return 0.0;
  return __builtin_bit_cast(double, __builtin_bit_cast(std::uint64_t, a) - 1);
}

// Lane helpers for the blocks: the lanes of block b from an int array of
// `count` entries (item order), lanes past the end 0; and which lanes of
// two such arrays agree.
template <class L>
[[gnu::always_inline]] inline const int* intLanes(const int* values, std::size_t first, std::size_t count, int* local) {
  constexpr int kWidth = L::kWidth;
  if (first + kWidth <= count) return values + first;
  for (int l = 0; l < kWidth; ++l) local[l] = first + l < count ? values[first + l] : 0;
  return local;
}

template <class L>
[[gnu::always_inline]] inline typename L::Vector doubleLanes(const double* values, std::size_t first,
                                                             std::size_t count) {
  constexpr int kWidth = L::kWidth;
  if (first + kWidth <= count) return L::load(values + first);
  double local[kWidth];
  for (int l = 0; l < kWidth; ++l) local[l] = first + l < count ? values[first + l] : 0.0;
  return L::load(local);
}

template <class L>
[[gnu::always_inline]] inline void storeLanes(double* values, std::size_t first, std::size_t count,
                                              typename L::Vector v) {
  constexpr int kWidth = L::kWidth;
  if (first + kWidth <= count) {
    L::store(values + first, v);
    return;
  }
  double local[kWidth];
  L::store(local, v);
  for (int l = 0; l < kWidth; ++l) {
    if (first + l < count) values[first + l] = local[l];
  }
}

// A piece of a distance pass on the blocks (BlockPieceWork in kernel.h).
template <class L, int V, bool kUnit>
inline bool blockPieceWith(const BlockPieceWork& work, std::size_t begin, std::size_t end) {
  using Vector = typename L::Vector;
  constexpr int kWidth = L::kWidth;
  constexpr double kInf = __builtin_inf();
  // Copied: the stores below through int and double pointers could
  // otherwise be taken to change the pointers themselves.
  const BlockPieceWork w = work;
  const CentreColumns& c = *w.centres;
  const int k = c.nclusters;
  const std::size_t kk = static_cast<std::size_t>(k);
  const std::size_t items = w.itemCount;
  const std::size_t firstBlock = begin / kWidth;
  const std::size_t blockCount = (end + kWidth - 1) / kWidth - firstBlock;
  double* const ownOut = w.scratch;                               // [needy block * kWidth]
  double* const taskOut = ownOut + blockCount * kWidth;           // [task * kWidth]
  double* const flaggedOut = taskOut + blockCount * kk * kWidth;  // [2 * stride]
  int* const needy = w.intScratch;                       // [needy block]
  int* const taskCentre = needy + blockCount;            // [task]
  int* const taskStart = taskCentre + blockCount * kk;   // [needy block + 1]
  int* const needyOwn = taskStart + blockCount + 1;      // [needy block * kWidth]
  long long computed = 0;
  bool differs = false;

  auto blockOf = [&](std::size_t b) { return w.blocks + b * w.blockSize; };
  auto lowerAt = [&](std::size_t b, int centre) {
    return w.lower + (b * kk + static_cast<std::size_t>(centre)) * kWidth;
  };
  // Lanes of block b that hold an item with every sample.
  auto liveLanes = [&](std::size_t b) { return static_cast<unsigned>(w.blockLive[b]); };
  // Lanes of block b that hold an item.
  auto validLanes = [&](std::size_t b) {
    const std::size_t first = b * kWidth;
    return first + kWidth <= items ? (1u << kWidth) - 1 : (1u << (items - first)) - 1;
  };
  auto count = [](unsigned m) { return __builtin_popcount(m); };
  // Writes the live lanes' targets and distances of a block; they are
  // known, and so are the flagged lanes'.
  auto settle = [&](std::size_t b, unsigned live, Vector target, Vector ownDistance, Vector best) {
    const std::size_t first = b * kWidth;
    if (live == (1u << kWidth) - 1) {
      L::storeInts(w.targets + first, target);
      L::store(w.ownDistance + first, ownDistance);
      L::store(w.targetDistance + first, best);
    } else {
      double t[kWidth], own[kWidth], near[kWidth];
      L::store(t, target);
      L::store(own, ownDistance);
      L::store(near, best);
      for (int l = 0; l < kWidth; ++l) {
        if ((live >> l & 1u) == 0) continue;
        const std::size_t i = first + static_cast<std::size_t>(l);
        w.targets[i] = static_cast<int>(t[l]);
        w.ownDistance[i] = own[l];
        w.targetDistance[i] = near[l];
      }
    }
    w.known[b] = static_cast<unsigned char>(validLanes(b));
  };
  // The new lower bound of a lane to centre `centre` from its computed
  // distance d, as kept: plus the drift summed so far, rounded down, and
  // +inf at each lane's own cluster.
  auto keptLower = [&](Vector d, int centre, Vector own) {
    const Vector bound = L::nextDown(L::add(lowerOfLanes<L>(d, w.bounds), L::broadcast(w.driftDown[centre])));
    return L::select(L::equal(own, L::broadcast(static_cast<double>(centre))), L::broadcast(kInf), bound);
  };

  // Items without every sample: every distance by the centre-layout
  // kernel, no bounds.
  for (std::size_t i = begin; i < end; ++i) {
    // Whole blocks of items with every sample are passed over at once.
    if (i % kWidth == 0 && i + kWidth <= end && liveLanes(i / kWidth) == (1u << kWidth) - 1) {
      i += kWidth - 1;
      continue;
    }
    if (w.itemFlags[i] == nullptr) continue;
    euclideanAll<L>(c, w.rows + i * w.rowStride, w.itemFlags[i], flaggedOut);
    const int own = w.assignment[i];
    double best = 0.0;
    w.targets[i] = targetIn<L>(flaggedOut, k, own, best);
    w.ownDistance[i] = flaggedOut[own];
    w.targetDistance[i] = best;
    computed += k;
  }

  if (!w.prune) {
    // Every distance of every block, the centres in as few groups as fit.
    int all[kMostTasks];
    double* outs[kMostTasks];
    int local[kWidth];
    for (std::size_t b = firstBlock; b < firstBlock + blockCount; ++b) {
      const unsigned live = liveLanes(b);
      if (live == 0) {
        w.known[b] = static_cast<unsigned char>(validLanes(b));
        continue;
      }
      const double* const block[1] = {blockOf(b)};
      double* d = taskOut;  // [centre * kWidth]
      for (int first = 0; first < k;) {
        const int size = k - first < kMostTasks ? k - first : kMostTasks;
        for (int t = 0; t < size; ++t) {
          all[t] = first + t;
          outs[t] = d + static_cast<std::size_t>(first + t) * kWidth;
        }
        runTasks<L, kUnit, true>(size, c, block, all, w.weightSum, outs);
        first += size;
      }
      computed += static_cast<long long>(count(live)) * k;
      const int* owns = intLanes<L>(w.assignment, b * kWidth, items, local);
      const Vector own = L::fromInts(owns);
      double ownAt[kWidth];
      for (int l = 0; l < kWidth; ++l) ownAt[l] = d[static_cast<std::size_t>(owns[l]) * kWidth + static_cast<std::size_t>(l)];
      const Vector ownDistance = L::load(ownAt);
      Vector best = ownDistance;
      Vector target = own;
      for (int centre = 0; centre < k; ++centre) {
        const Vector dc = L::load(d + static_cast<std::size_t>(centre) * kWidth);
        const auto nearer = L::less(dc, best);
        best = L::select(nearer, dc, best);
        target = L::select(nearer, L::broadcast(static_cast<double>(centre)), target);
        if (w.lower != nullptr) L::store(lowerAt(b, centre), keptLower(dc, centre, own));
      }
      if (w.lower != nullptr) {
        for (int l = 0; l < kWidth; ++l) {
          if ((live >> l & 1u) != 0) w.ownAt[b * kWidth + static_cast<std::size_t>(l)] = owns[l];
        }
      }
      settle(b, live, target, ownDistance, best);
    }
  } else {
    // The bounds moved by the drift; the blocks whose every live item they
    // settle are done.
    std::size_t needyCount = 0;
    int local[kWidth], localLast[kWidth], localAt[kWidth];
    for (std::size_t b = firstBlock; b < firstBlock + blockCount; ++b) {
      const unsigned live = liveLanes(b);
      if (live == 0) {
        w.known[b] = static_cast<unsigned char>(validLanes(b));
        continue;
      }
      const std::size_t first = b * kWidth;
      const int* owns = intLanes<L>(w.assignment, first, items, local);
      const typename L::Lookup ownLookup = L::lookupOf(owns);
      const unsigned knownLanes = live & static_cast<unsigned>(w.known[b]);
      Vector upper = doubleLanes<L>(w.upper, first, items);
      Vector base = doubleLanes<L>(w.upperBase, first, items);
      if (knownLanes != 0) {
        // Items whose distance to the centre of the cluster they ended the
        // last iteration in was computed there: the upper bound anew from
        // it, with the drift summed to that iteration as its base.
        const int* last = intLanes<L>(w.lastTargets, first, items, localLast);
        const unsigned atTarget = L::sameInts(owns, last);
        const Vector before =
            L::select(L::laneMask(atTarget), doubleLanes<L>(w.targetDistance, first, items),
                      doubleLanes<L>(w.ownDistance, first, items));
        const auto fresh = L::laneMask(knownLanes);
        upper = L::select(fresh, upperOfLanes<L>(before, w.bounds), upper);
        base = L::select(fresh, L::template lookup<V>(w.driftDownBefore, ownLookup), base);
        storeLanes<L>(w.upper, first, items, upper);
        storeLanes<L>(w.upperBase, first, items, base);
        // An item that left the cluster it had when its lower bounds were
        // written: the bound to that cluster from its distance there in
        // the last iteration, and +inf at its new one.
        const int* at = intLanes<L>(w.ownAt, first, items, localAt);
        const unsigned moved = live & ~L::sameInts(owns, at);
        if (moved != 0) {
          double ownBefore[kWidth], bound[kWidth];
          L::store(ownBefore, doubleLanes<L>(w.ownDistance, first, items));
          L::store(bound, lowerOfLanes<L>(L::load(ownBefore), w.bounds));
          for (int l = 0; l < kWidth; ++l) {
            if ((moved >> l & 1u) == 0) continue;
            const int left = at[l];
            lowerAt(b, left)[l] = stepDown(bound[l] + w.driftDownBefore[left]);
            lowerAt(b, owns[l])[l] = kInf;
            w.ownAt[first + static_cast<std::size_t>(l)] = owns[l];
          }
        }
      }
      // U: the kept bound plus the drift of the own centre since its base.
      upper = L::nextUp(L::add(upper, L::nextUp(L::sub(L::template lookup<V>(w.driftUp, ownLookup), base))));
      const Vector threshold = thresholdOfLanes<L>(upper, w.bounds);
      // The smallest lower bound over the other centres (the own one is
      // +inf): each kept bound less the drift summed since. A difference x
      // rounded to r bounds the exact one from below by the double before
      // r, which is at least the threshold exactly when r is above it: so
      // the comparison is strict, and needs no step of its own. (The own
      // centre's +inf less an infinite drift is a NaN, which the minimum
      // passes over; no other entry can be one.)
      // Two running minima, so that one minimum need not wait on the last.
      Vector smallest = L::broadcast(kInf);
      Vector smallest2 = smallest;
      int centre = 0;
      for (; centre + 2 <= k; centre += 2) {
        smallest = L::min(L::sub(L::load(lowerAt(b, centre)), L::broadcast(w.driftUp[centre])), smallest);
        smallest2 = L::min(L::sub(L::load(lowerAt(b, centre + 1)), L::broadcast(w.driftUp[centre + 1])), smallest2);
      }
      if (centre < k) smallest = L::min(L::sub(L::load(lowerAt(b, centre)), L::broadcast(w.driftUp[centre])), smallest);
      smallest = L::min(smallest2, smallest);
      const unsigned settled = L::bits(L::less(threshold, smallest));
      if ((live & ~settled) == 0) {
        // No computed distance of these items can be below their own
        // centre's: each stays its own target.
        for (int l = 0; l < kWidth; ++l) {
          if ((live >> l & 1u) != 0) w.targets[first + static_cast<std::size_t>(l)] = owns[l];
        }
        w.known[b] = static_cast<unsigned char>(validLanes(b) & ~live);
        continue;
      }
      for (int l = 0; l < kWidth; ++l) needyOwn[needyCount * kWidth + static_cast<std::size_t>(l)] = owns[l];
      needy[needyCount++] = static_cast<int>(b);
    }

    // The distance of every lane of those blocks to its own centre.
    {
      const double* block[kLaneGroup];
      typename L::Lookup lookups[kLaneGroup];
      double* outs[kLaneGroup];
      for (std::size_t q = 0; q < needyCount;) {
        int group = 0;
        for (; group < kLaneGroup && q < needyCount; ++group, ++q) {
          const std::size_t b = static_cast<std::size_t>(needy[q]);
          block[group] = blockOf(b);
          lookups[group] = L::lookupOf(needyOwn + q * kWidth);
          outs[group] = ownOut + q * kWidth;
          computed += count(liveLanes(b));
        }
        runLanes<L, V, kUnit>(group, c, block, lookups, w.weightSum, outs);
      }
    }

    // The centres the tightened bounds leave open for some lane of the
    // block: a lane's centre is settled where its lower bound is at least
    // the bound from above of its own centre's distance (strictly above
    // it before the step down, as in the test of the blocks).
    double* const thresholds = flaggedOut + 2 * static_cast<std::size_t>(c.stride);  // [needy block * kWidth]
    for (std::size_t q = 0; q < needyCount; ++q) {
      L::store(thresholds + q * kWidth, upperOfLanes<L>(L::load(ownOut + q * kWidth), w.bounds));
    }
    std::size_t taskCount = 0;
    for (std::size_t q = 0; q < needyCount; ++q) {
      const std::size_t b = static_cast<std::size_t>(needy[q]);
      const unsigned live = liveLanes(b);
      taskStart[q] = static_cast<int>(taskCount);
      const Vector threshold = L::load(thresholds + q * kWidth);
      for (int centre = 0; centre < k; ++centre) {
        const Vector bound = L::sub(L::load(lowerAt(b, centre)), L::broadcast(w.driftUp[centre]));
        const unsigned open = live & ~L::bits(L::less(threshold, bound));
        // Without a branch: whether a centre is open is anybody's guess.
        taskCentre[taskCount] = centre;
        taskCount += open != 0 ? 1 : 0;
      }
    }
    taskStart[needyCount] = static_cast<int>(taskCount);
    {
      const double* block[kMostTasks];
      double* outs[kMostTasks];
      for (std::size_t q = 0; q < needyCount; ++q) {
        const std::size_t b = static_cast<std::size_t>(needy[q]);
        const int first = taskStart[q], last = taskStart[q + 1];
        for (int t = first; t < last;) {
          const int size = last - t < kMostTasks ? last - t : kMostTasks;
          block[0] = blockOf(b);
          for (int u = 0; u < size; ++u) outs[u] = taskOut + static_cast<std::size_t>(t + u) * kWidth;
          runTasks<L, kUnit, true>(size, c, block, taskCentre + t, w.weightSum, outs);
          computed += static_cast<long long>(count(liveLanes(b))) * size;
          t += size;
        }
      }
    }
    // New lower bounds from the distances computed, and the targets.
    for (std::size_t q = 0; q < needyCount; ++q) {
      const std::size_t b = static_cast<std::size_t>(needy[q]);
      const int first = taskStart[q], last = taskStart[q + 1];
      const Vector own = L::fromInts(needyOwn + q * kWidth);
      for (int t = first; t < last; ++t) {
        L::store(lowerAt(b, taskCentre[t]),
                 keptLower(L::load(taskOut + static_cast<std::size_t>(t) * kWidth), taskCentre[t], own));
      }
      const Vector ownDistance = L::load(ownOut + q * kWidth);
      Vector best = ownDistance;
      Vector target = own;
      scanLanes<L>(taskOut + static_cast<std::size_t>(first) * kWidth, taskCentre + first, last - first, best, target);
      settle(b, liveLanes(b), target, ownDistance, best);
    }
  }

  // What the pass keeps of each item: the tallies.
  for (std::size_t i = begin; i < end; ++i) {
    const int own = w.assignment[i];
    const int target = w.targets[i];
    w.stayCount[target] += target == own ? 1 : 0;
  }
  {
    std::size_t i = begin;
    for (; i + kWidth <= end; i += kWidth) {
      differs |= L::sameInts(w.targets + i, w.snapshot + i) != (1u << kWidth) - 1;
    }
    for (; i < end; ++i) differs |= w.targets[i] != w.snapshot[i];
  }
  *w.computed += computed;
  return differs;
}

template <class L, bool kUnit, int V = 0>
inline bool blockPieceOf(int vectors, const BlockPieceWork& work, std::size_t begin, std::size_t end) {
  if constexpr (V < 2) {
    if (vectors != V + 1) return blockPieceOf<L, kUnit, V + 1>(vectors, work, begin, end);
    return blockPieceWith<L, V + 1, kUnit>(work, begin, end);
  }
  return blockPieceWith<L, 0, kUnit>(work, begin, end);
}

template <class L>
inline bool blockPieceAll(const BlockPieceWork& work, std::size_t begin, std::size_t end) {
  const int vectors = work.centres->stride / L::kWidth;
  if (work.centres->unitWeights) return blockPieceOf<L, true>(vectors, work, begin, end);
  return blockPieceOf<L, false>(vectors, work, begin, end);
}

template <class L, int V, bool kUnit>
inline void blockOwnWith(const CentreColumns& c, const double* blocks, std::size_t blockSize, std::size_t itemCount,
                         const int* assignment, const unsigned char* known, double weightSum, double* out) {
  constexpr int kWidth = L::kWidth;
  const std::size_t blockCount = (itemCount + kWidth - 1) / kWidth;
  const double* block[kLaneGroup];
  typename L::Lookup lookups[kLaneGroup];
  double* outs[kLaneGroup];
  int centres[kLaneGroup][kWidth];
  double results[kLaneGroup][kWidth];
  std::size_t which[kLaneGroup];
  std::size_t b = 0;
  while (b < blockCount) {
    int group = 0;
    for (; group < kLaneGroup && b < blockCount; ++b) {
      const std::size_t first = b * kWidth;
      const unsigned valid = first + kWidth <= itemCount ? (1u << kWidth) - 1 : (1u << (itemCount - first)) - 1;
      if ((valid & ~static_cast<unsigned>(known[b])) == 0) continue;
      for (int l = 0; l < kWidth; ++l) {
        const std::size_t i = first + static_cast<std::size_t>(l);
        centres[group][l] = i < itemCount ? assignment[i] : 0;
      }
      block[group] = blocks + b * blockSize;
      lookups[group] = L::lookupOf(centres[group]);
      outs[group] = results[group];
      which[group] = b;
      ++group;
    }
    runLanes<L, V, kUnit>(group, c, block, lookups, weightSum, outs);
    for (int g = 0; g < group; ++g) {
      for (int l = 0; l < kWidth; ++l) {
        const std::size_t i = which[g] * kWidth + static_cast<std::size_t>(l);
        if (i < itemCount && (known[which[g]] >> l & 1u) == 0) out[i] = results[g][l];
      }
    }
  }
}

template <class L, bool kUnit, int V = 0>
inline void blockOwnOf(int vectors, const CentreColumns& c, const double* blocks, std::size_t blockSize,
                       std::size_t itemCount, const int* assignment, const unsigned char* known, double weightSum,
                       double* out) {
  if constexpr (V < 2) {
    if (vectors != V + 1) {
      blockOwnOf<L, kUnit, V + 1>(vectors, c, blocks, blockSize, itemCount, assignment, known, weightSum, out);
      return;
    }
    blockOwnWith<L, V + 1, kUnit>(c, blocks, blockSize, itemCount, assignment, known, weightSum, out);
    return;
  }
  blockOwnWith<L, 0, kUnit>(c, blocks, blockSize, itemCount, assignment, known, weightSum, out);
}

template <class L>
inline void blockOwnAll(const CentreColumns& c, const double* blocks, std::size_t blockSize, std::size_t itemCount,
                        const int* assignment, const unsigned char* known, double weightSum, double* out) {
  const int vectors = c.stride / L::kWidth;
  if (c.unitWeights) {
    blockOwnOf<L, true>(vectors, c, blocks, blockSize, itemCount, assignment, known, weightSum, out);
  } else {
    blockOwnOf<L, false>(vectors, c, blocks, blockSize, itemCount, assignment, known, weightSum, out);
  }
}

template <class L>
inline void blockListAll(const CentreColumns& c, const double* block, const int* list, int count, double weightSum,
                         double* out) {
  const double* const blocks[1] = {block};
  double* outs[kMostTasks];
  for (int first = 0; first < count;) {
    const int size = (count - first < kMostTasks ? count - first : kMostTasks);
    for (int t = 0; t < size; ++t) outs[t] = out + static_cast<std::size_t>(first + t) * L::kWidth;
    if (c.unitWeights) {
      runTasks<L, true, true>(size, c, blocks, list + first, weightSum, outs);
    } else {
      runTasks<L, false, true>(size, c, blocks, list + first, weightSum, outs);
    }
    first += size;
  }
}

// |v| <= the largest double, false for inf and NaN alone: as v <= max and
// -v <= max, lane by lane, all lanes at once.
template <class L>
inline bool allFiniteAll(const double* v, std::size_t count) {
  const auto largest = L::broadcast(__DBL_MAX__);
  const auto smallest = L::broadcast(-__DBL_MAX__);
  constexpr unsigned kAll = (1u << L::kWidth) - 1;
  std::size_t at = 0;
  for (; at + L::kWidth <= count; at += L::kWidth) {
    const auto x = L::load(v + at);
    if ((L::bits(L::lessEqual(x, largest)) & L::bits(L::lessEqual(smallest, x))) != kAll) return false;
  }
  for (; at < count; ++at) {
    if (!(v[at] <= __DBL_MAX__ && v[at] >= -__DBL_MAX__)) return false;
  }
  return true;
}

template <class L>
inline void laneBoundsAll(const double* d, std::size_t count, const BoundConstants& k, double* lower,
                          double* upper) {
  for (std::size_t at = 0; at + L::kWidth <= count; at += L::kWidth) {
    L::store(lower + at, lowerOfLanes<L>(L::load(d + at), k));
    L::store(upper + at, upperOfLanes<L>(L::load(d + at), k));
  }
}

template <class L>
inline void blockLanesAll(const CentreColumns& c, const double* block, const int* centreOfLane, double weightSum,
                          double* out) {
  const double* const blocks[1] = {block};
  const typename L::Lookup lookups[1] = {L::lookupOf(centreOfLane)};
  double* const outs[1] = {out};
  const int vectors = c.stride / L::kWidth;
  const bool unit = c.unitWeights;
  if (vectors == 1) {
    unit ? runLanes<L, 1, true>(1, c, blocks, lookups, weightSum, outs)
         : runLanes<L, 1, false>(1, c, blocks, lookups, weightSum, outs);
  } else if (vectors == 2) {
    unit ? runLanes<L, 2, true>(1, c, blocks, lookups, weightSum, outs)
         : runLanes<L, 2, false>(1, c, blocks, lookups, weightSum, outs);
  } else {
    unit ? runLanes<L, 0, true>(1, c, blocks, lookups, weightSum, outs)
         : runLanes<L, 0, false>(1, c, blocks, lookups, weightSum, outs);
  }
}

}  // namespace
}  // namespace qorvex::detail
