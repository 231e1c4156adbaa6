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

}  // namespace
}  // namespace qorvex::detail
