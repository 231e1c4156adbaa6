// For tests only: the program itself never calls these. They reset and
// inspect the process-wide generator so each test can start from a fresh
// stream and check the seeds it derives.
#pragma once

#include <cstdint>

namespace qorvex::testing {

// Returns the generator to the state it has before its first draw: flags
// cleared, every seed and antithetic flag 0, generator 1 current.
void resetGeneratorState();

// The seeds of one virtual generator (1..32).
struct GeneratorSeeds {
  std::int32_t initial1;
  std::int32_t initial2;
  std::int32_t segment1;
  std::int32_t segment2;
  std::int32_t current1;
  std::int32_t current2;
};
GeneratorSeeds generatorSeeds(int generatorNumber);

// Sets the antithetic flag of virtual generator generatorNumber (1..32);
// nothing in the program turns this mode on.
void setAntithetic(int generatorNumber, int flag);

}  // namespace qorvex::testing
