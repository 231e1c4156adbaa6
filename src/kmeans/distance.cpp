// The nine distance measures and the letter that selects one of them.
//
// Every measure compares element i of item itemA of table A with element i
// of item itemB of table B, for i = 0..length-1 in increasing order, and uses
// only the elements present on both sides ("usable"). All sums start at 0.0
// and run in element order; the order of the operations inside each term is
// part of the result and must not be rearranged.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "kmeans/kmeans.h"

namespace qorvex {
namespace {

// Calls visit(x, y, i) for every usable element i, in increasing i, where x
// is the value on side A and y the value on side B. visit returns false to
// stop early. One pass, no allocation; with byColumn == 0 it walks two row
// pointers, otherwise it reads column itemA (itemB) of every row.
template <class Visit>
void forEachUsable(int length, const ValueTable& valuesA, const ValueTable& valuesB,
                   const FlagTable& presentA, const FlagTable& presentB, int itemA, int itemB,
                   int byColumn, Visit&& visit) {
  if (byColumn == 0) {
    const double* x = valuesA[itemA];
    const double* y = valuesB[itemB];
    const int* px = presentA[itemA];
    const int* py = presentB[itemB];
    for (int i = 0; i < length; ++i) {
      // The original index i goes to the visitor, not a count of usable elements, so a weight
      // looked up by i still belongs to the right element after gaps.
      if (px[i] != 0 && py[i] != 0) {
        if (!visit(x[i], y[i], i)) return;
      }
    }
  } else {
    for (int i = 0; i < length; ++i) {
      if (presentA[i][itemA] != 0 && presentB[i][itemB] != 0) {
        if (!visit(valuesA[i][itemA], valuesB[i][itemB], i)) return;
      }
    }
  }
}

// The weighted sums shared by the two Pearson measures.
struct PearsonSums {
  double cxy = 0.0;   // weighted covariance sum
  double vx = 0.0;    // weighted variance sum of side A
  double vy = 0.0;    // weighted variance sum of side B
  double w = 0.0;     // sum of the weights
};

// Collects raw weighted sums in one pass and centres them afterwards, so the means need no pass of
// their own. With unit weights, x = 1,2,3 and y = 2,4,6 give sx = 6, sy = 12, sxx = 14, syy = 56,
// sxy = 28, hence vx = 14 - 36/3 = 2, vy = 56 - 144/3 = 8 and cxy = 28 - 72/3 = 4.
PearsonSums pearsonSums(int length, const ValueTable& valuesA, const ValueTable& valuesB,
                        const FlagTable& presentA, const FlagTable& presentB, const double* weights,
                        int itemA, int itemB, int byColumn) {
  double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0, syy = 0.0, sw = 0.0;
  forEachUsable(length, valuesA, valuesB, presentA, presentB, itemA, itemB, byColumn,
                [&](double x, double y, int i) {
                  const double w = weights[i];
                  sx += w * x;
                  sy += w * y;
                  sxy += (w * y) * x;
                  sxx += (w * x) * x;
                  syy += (w * y) * y;
                  sw += w;
                  return true;
                });
  PearsonSums s;
  s.w = sw;
  // Covers both no usable element and weights that sum to zero. It avoids dividing by zero, and
  // callers must test w before they read the other sums, which are still 0.0 here.
  if (sw == 0.0) return s;
  // Each of these is a difference of two rounded numbers, so a side with constant values can end
  // slightly above or below zero instead of exactly at it.
  s.vx = sxx - (sx * sx) / sw;
  s.vy = syy - (sy * sy) / sw;
  s.cxy = sxy - (sy * sx) / sw;
  return s;
}

// The sums shared by the two uncentred measures; `any` is false when no
// element was usable.
struct UncentredSums {
  double sxy = 0.0;
  double sxx = 0.0;
  double syy = 0.0;
  // Kept apart from the weights: usable elements that all weigh zero still set it, so that case
  // reaches the callers' zero-sum test and gives 1.0, not 0.0.
  bool any = false;
};

// Takes the same products as pearsonSums but subtracts no means, so the measures built on it react
// to a constant offset between the two sides.
UncentredSums uncentredSums(int length, const ValueTable& valuesA, const ValueTable& valuesB,
                            const FlagTable& presentA, const FlagTable& presentB, const double* weights,
                            int itemA, int itemB, int byColumn) {
  UncentredSums s;
  forEachUsable(length, valuesA, valuesB, presentA, presentB, itemA, itemB, byColumn,
                [&](double x, double y, int i) {
                  const double w = weights[i];
                  s.sxy += (w * y) * x;
                  s.sxx += (w * x) * x;
                  s.syy += (w * y) * y;
                  s.any = true;
                  return true;
                });
  return s;
}

// An empty vector counts as all equal, because the loop body that reads front() never runs. A NaN
// makes the result false, since it does not equal even itself.
bool allEqual(const std::vector<double>& v) {
  for (double value : v) {
    if (!(value == v.front())) return false;
  }
  return true;
}

}  // namespace

// Returns a squared distance, with no root taken: the weighted mean of the squared differences,
// scaled up to the full length so that items with gaps stay comparable. With length 4, unit
// weights and three usable differences 1, 2, 2, the sum is 9, the mean 3 and the result 12.
double euclideanRows(int length, const double* x, const int* presentX, const double* y,
                     const int* presentY, const double* weights) {
  if (length <= 0) return 0.0;
  double s = 0.0;
  double w = 0.0;
  for (int i = 0; i < length; ++i) {
    if (presentX[i] != 0 && presentY[i] != 0) {
      const double d = x[i] - y[i];
      s += (d * weights[i]) * d;
      w += weights[i];
    }
  }
  if (w == 0.0) return 0.0;
  return (s / w) * length;
}

// The row case goes to euclideanRows; the column case repeats the same arithmetic in the same
// order. Both must change together, or the result would depend on the orientation of the table.
double distEuclidean(int length, const ValueTable& valuesA, const ValueTable& valuesB,
                     const FlagTable& presentA, const FlagTable& presentB, const double* elementWeights,
                     int itemA, int itemB, int byColumn) {
  // The guard comes before any table access, so an empty comparison never touches the item
  // indices.
  if (length <= 0) return 0.0;
  if (byColumn == 0) {
    return euclideanRows(length, valuesA[itemA], presentA[itemA], valuesB[itemB], presentB[itemB],
                         elementWeights);
  }
  double s = 0.0;
  double w = 0.0;
  forEachUsable(length, valuesA, valuesB, presentA, presentB, itemA, itemB, byColumn,
                [&](double x, double y, int i) {
                  const double d = x - y;
                  s += (d * elementWeights[i]) * d;
                  w += elementWeights[i];
                  return true;
                });
  if (w == 0.0) return 0.0;
  return (s / w) * length;
}

// Weighted mean of the absolute differences, scaled to the full length as in the Euclidean
// measure. Two usable differences 1 and 3 with unit weights and length 3 give 4 / 2 * 3 = 6.
double distCityBlock(int length, const ValueTable& valuesA, const ValueTable& valuesB,
                     const FlagTable& presentA, const FlagTable& presentB, const double* elementWeights,
                     int itemA, int itemB, int byColumn) {
  if (length <= 0) return 0.0;
  double s = 0.0;
  double w = 0.0;
  forEachUsable(length, valuesA, valuesB, presentA, presentB, itemA, itemB, byColumn,
                [&](double x, double y, int i) {
                  s += std::fabs(x - y) * elementWeights[i];
                  w += elementWeights[i];
                  return true;
                });
  if (w == 0.0) return 0.0;
  return (s / w) * length;
}

// Sums reciprocals of squared differences and inverts the scaled mean, so the smallest difference
// dominates. With unit weights and length 2, differences 1 and 2 give s = 1.25 and w = 2, then 1 /
// (0.625 * 2) = 0.8.
double distHarmonic(int length, const ValueTable& valuesA, const ValueTable& valuesB,
                    const FlagTable& presentA, const FlagTable& presentB, const double* elementWeights,
                    int itemA, int itemB, int byColumn) {
  if (length <= 0) return 0.0;
  double s = 0.0;
  double w = 0.0;
  bool zeroDifference = false;
  forEachUsable(length, valuesA, valuesB, presentA, presentB, itemA, itemB, byColumn,
                [&](double x, double y, int i) {
                  const double d = x - y;
                  // One exact match settles the result: its reciprocal would be infinite and drive
                  // the distance to zero. Stopping here also avoids the division by zero.
                  if (d == 0.0) {
                    zeroDifference = true;
                    return false;
                  }
                  s += elementWeights[i] / (d * d);
                  w += elementWeights[i];
                  return true;
                });
  // Must come before the final formula, because s and w then hold just the elements seen before
  // the stop.
  if (zeroDifference) return 0.0;
  if (w == 0.0) return 0.0;
  return 1.0 / ((s / w) * length);
}

// One minus the weighted correlation: near 0 for sides that rise together, 1 for uncorrelated
// ones, near 2 for opposite ones. The sums worked out at pearsonSums give 1 - 4 / sqrt(8 * 2) = 0.
double distPearson(int length, const ValueTable& valuesA, const ValueTable& valuesB,
                   const FlagTable& presentA, const FlagTable& presentB, const double* elementWeights,
                   int itemA, int itemB, int byColumn) {
  if (length <= 0) return 0.0;
  const PearsonSums s = pearsonSums(length, valuesA, valuesB, presentA, presentB, elementWeights, itemA,
                                    itemB, byColumn);
  if (s.w == 0.0) return 0.0;
  // A side without spread has no defined correlation and counts as uncorrelated. Testing <= rather
  // than == also catches a negative rounding residue, which could otherwise reach the square root.
  if (s.vx <= 0.0 || s.vy <= 0.0) return 1.0;
  return 1.0 - s.cxy / std::sqrt(s.vy * s.vx);
}

// Taking the absolute covariance makes strongly opposite sides as close as strongly similar ones,
// so the distance runs from about 0 to 1.
double distAbsPearson(int length, const ValueTable& valuesA, const ValueTable& valuesB,
                      const FlagTable& presentA, const FlagTable& presentB, const double* elementWeights,
                      int itemA, int itemB, int byColumn) {
  if (length <= 0) return 0.0;
  const PearsonSums s = pearsonSums(length, valuesA, valuesB, presentA, presentB, elementWeights, itemA,
                                    itemB, byColumn);
  if (s.w == 0.0) return 0.0;
  if (s.vx <= 0.0 || s.vy <= 0.0) return 1.0;
  return 1.0 - std::fabs(s.cxy) / std::sqrt(s.vy * s.vx);
}

// Correlation about zero instead of about the means. For x = 1,2 and y = 2,3 with unit weights,
// sxy = 8, sxx = 5 and syy = 13 give about 0.008, whereas distPearson gives 0 because the two
// differ by a constant.
double distUncentred(int length, const ValueTable& valuesA, const ValueTable& valuesB,
                     const FlagTable& presentA, const FlagTable& presentB, const double* elementWeights,
                     int itemA, int itemB, int byColumn) {
  if (length <= 0) return 0.0;
  const UncentredSums s = uncentredSums(length, valuesA, valuesB, presentA, presentB, elementWeights,
                                        itemA, itemB, byColumn);
  if (!s.any) return 0.0;
  // A side whose weighted squares sum to zero has no direction to compare, and would put a zero in
  // the divisor below.
  if (s.sxx == 0.0 || s.syy == 0.0) return 1.0;
  return 1.0 - s.sxy / std::sqrt(s.syy * s.sxx);
}

// The absolute value puts y and -y at the same distance from x.
double distAbsUncentred(int length, const ValueTable& valuesA, const ValueTable& valuesB,
                        const FlagTable& presentA, const FlagTable& presentB, const double* elementWeights,
                        int itemA, int itemB, int byColumn) {
  if (length <= 0) return 0.0;
  const UncentredSums s = uncentredSums(length, valuesA, valuesB, presentA, presentB, elementWeights,
                                        itemA, itemB, byColumn);
  if (!s.any) return 0.0;
  if (s.sxx == 0.0 || s.syy == 0.0) return 1.0;
  return 1.0 - std::fabs(s.sxy) / std::sqrt(s.syy * s.sxx);
}

// Pearson correlation of ranks, without weights. The usable pairs are copied out first, so ranks
// are taken among them alone and both lists stay aligned. For y ranks 0,2,1 against x ranks 0,1,2,
// sxy = 4 and sxx = syy = 5, so n = 1/3, vx = vy = 2/3 and the distance is 0.5.
double distSpearman(int length, const ValueTable& valuesA, const ValueTable& valuesB,
                    const FlagTable& presentA, const FlagTable& presentB, const double* /*elementWeights*/,
                    int itemA, int itemB, int byColumn) {
  if (length <= 0) return 0.0;
  std::vector<double> workA;
  std::vector<double> workB;
  workA.reserve(static_cast<std::size_t>(length));
  workB.reserve(static_cast<std::size_t>(length));
  forEachUsable(length, valuesA, valuesB, presentA, presentB, itemA, itemB, byColumn,
                [&](double x, double y, int) {
                  workA.push_back(x);
                  workB.push_back(y);
                  return true;
                });
  const int m = static_cast<int>(workA.size());
  if (m == 0) return 0.0;
  // A side whose usable values are all equal (one usable element included)
  // has no spread; like the other correlation measures the distance is 1.0.
  // Testing the values themselves avoids judging a rounding residue of the
  // rank variances.
  if (allEqual(workA) || allEqual(workB)) return 1.0;

  std::vector<double> ranksX(static_cast<std::size_t>(m));
  std::vector<double> ranksY(static_cast<std::size_t>(m));
  rankWithTies(m, workA.data(), ranksX.data());
  rankWithTies(m, workB.data(), ranksY.data());

  // Ranks run from 0 to m - 1, and a tied run shares the mean of its positions, which leaves the
  // total unchanged. This mean therefore holds for both sides, with or without ties.
  const double a = (m - 1) * 0.5;  // the mean rank
  double sxy = 0.0, sxx = 0.0, syy = 0.0;
  for (int i = 0; i < m; ++i) {
    sxy += ranksX[i] * ranksY[i];
    sxx += ranksX[i] * ranksX[i];
    syy += ranksY[i] * ranksY[i];
  }
  const double aa = a * a;
  const double n = sxy / m - aa;
  const double vy = syy / m - aa;
  const double vx = sxx / m - aa;
  return 1.0 - n / std::sqrt(vy * vx);
}

// Compares the order of every pair of usable elements, so the time grows with the square of
// length; the weights play no part. For x = 1,2,2 and y = 1,2,3 there are two concordant pairs and
// one tied in x, so p = 3, q = 2 and the distance is 1 - 2 / sqrt(6), about 0.18.
double distKendall(int length, const ValueTable& valuesA, const ValueTable& valuesB,
                   const FlagTable& presentA, const FlagTable& presentB, const double* /*elementWeights*/,
                   int itemA, int itemB, int byColumn) {
  if (length <= 0) return 0.0;
  // Element access without allocation, in either orientation.
  auto usable = [&](int i) {
    return byColumn == 0 ? presentA[itemA][i] != 0 && presentB[itemB][i] != 0
                         : presentA[i][itemA] != 0 && presentB[i][itemB] != 0;
  };
  auto xAt = [&](int i) { return byColumn == 0 ? valuesA[itemA][i] : valuesA[i][itemA]; };
  auto yAt = [&](int i) { return byColumn == 0 ? valuesB[itemB][i] : valuesB[i][itemB]; };

  // A pair tied on both sides enters none of these counters, but it still sets compared.
  int concordant = 0, discordant = 0, tiedX = 0, tiedY = 0;
  bool compared = false;
  for (int i = 0; i < length; ++i) {
    if (!usable(i)) continue;
    const double xi = xAt(i);
    const double yi = yAt(i);
    // Running j below i visits each pair once.
    for (int j = 0; j < i; ++j) {
      if (!usable(j)) continue;
      compared = true;
      const double xj = xAt(j);
      const double yj = yAt(j);
      if ((xi < xj && yi < yj) || (xi > xj && yi > yj)) {
        ++concordant;
      } else if ((xi < xj && yi > yj) || (xi > xj && yi < yj)) {
        ++discordant;
      } else if (xi == xj && yi != yj) {
        ++tiedX;
      } else if (xi != xj && yi == yj) {
        ++tiedY;
      }
    }
  }
  // Fewer than two usable elements form no pair and give 0.0, which differs from pairs that exist
  // but are all tied on one side.
  if (!compared) return 0.0;
  // p counts the pairs that differ in y and q those that differ in x; either being zero means that
  // side is constant. Converting before adding keeps the sums out of int range limits.
  const double p = static_cast<double>(concordant) + static_cast<double>(discordant) + static_cast<double>(tiedX);
  const double q = static_cast<double>(concordant) + static_cast<double>(discordant) + static_cast<double>(tiedY);
  if (p == 0.0 || q == 0.0) return 1.0;
  return 1.0 - (static_cast<double>(concordant) - static_cast<double>(discordant)) / std::sqrt(q * p);
}

// Always assigns measure: any letter without a case of its own, including an unknown one, selects
// the Euclidean measure instead of reporting an error.
void selectDistance(char letter, DistanceMeasure& measure) {
  switch (letter) {
    case 'b': measure = distCityBlock; break;
    case 'h': measure = distHarmonic; break;
    case 'c': measure = distPearson; break;
    case 'a': measure = distAbsPearson; break;
    case 'u': measure = distUncentred; break;
    case 'x': measure = distAbsUncentred; break;
    case 's': measure = distSpearman; break;
    case 'k': measure = distKendall; break;
    default: measure = distEuclidean; break;
  }
}

int compareDoubles(double a, double b) {
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;
}

// Fills order with the indices of values in ascending order and leaves values untouched; order
// needs room for count entries. The sort is not stable, so equal values may appear in either index
// order. Values must not be NaN, which compareDoubles reports as equal to everything and std::sort
// needs a consistent ordering.
void sortOrder(int count, const double* values, int* order) {
  if (count <= 0) return;
  std::iota(order, order + count, 0);
  std::sort(order, order + count,
            [values](int a, int b) { return compareDoubles(values[a], values[b]) < 0; });
}

// Gives zero-based ranks, with ties sharing their mean position, so the unspecified order of equal
// values in sortOrder has no effect on the result. Values 5,2,5,9 sort to positions 0 for the 2, 1
// and 2 for the fives, and 3 for the 9, giving ranks 1.5, 0, 1.5, 3.
void rankWithTies(int count, const double* values, double* ranks) {
  if (count <= 0) return;
  std::vector<int> order(static_cast<std::size_t>(count));
  sortOrder(count, values, order.data());
  for (int p = 0; p < count; ++p) ranks[order[p]] = p;
  // Equal values are adjacent in the sorted order; each run of them shares
  // the mean of its positions.
  int j = 0;
  while (j < count) {
    int runLength = 1;
    while (j + runLength < count && values[order[j + runLength]] == values[order[j]]) ++runLength;
    if (runLength > 1) {
      // Mean of the positions j to j + runLength - 1; for the two fives above, 1 + 1 * 0.5 = 1.5.
      const double shared = j + (runLength - 1) * 0.5;
      for (int p = j; p < j + runLength; ++p) ranks[order[p]] = shared;
    }
    // runLength is at least 1, so the loop always advances, and it lands on the first position of
    // the next run.
    j += runLength;
  }
}

}  // namespace qorvex
