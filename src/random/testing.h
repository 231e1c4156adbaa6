// For tests only: the program itself never calls this. It returns the
// process-wide generator to the state it has before its first draw, so each
// test can start from a fresh stream.
#pragma once

namespace qorvex::testing {

void resetGeneratorState();

}  // namespace qorvex::testing
