// A small matrix of values with their presence flags, for the tests of the
// centre and k-means code.
#pragma once

#include "core/table.h"

namespace qorvex::testmatrix {

struct Matrix {
  ValueTable values;
  FlagTable present;
};

}  // namespace qorvex::testmatrix
