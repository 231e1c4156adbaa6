// A small matrix of values with their presence flags, for the tests of the
// centre and k-means code in both orientations.
#pragma once

#include "core/table.h"

namespace qorvex::testmatrix {

struct Matrix {
  ValueTable values;
  FlagTable present;
};

// Rows become columns, values and flags alike.
inline Matrix transposed(const Matrix& m) {
  Matrix t{ValueTable(m.values.cols(), m.values.rows()), FlagTable(m.values.cols(), m.values.rows())};
  for (int i = 0; i < m.values.rows(); ++i) {
    for (int j = 0; j < m.values.cols(); ++j) {
      t.values[j][i] = m.values[i][j];
      t.present[j][i] = m.present[i][j];
    }
  }
  return t;
}

}  // namespace qorvex::testmatrix
