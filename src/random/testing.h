// For tests only: the program itself never calls these. They inspect and
// change a Generator's virtual generators so each test can check the seeds
// it derives. (A fresh Generator is the state before the first draw.)
#pragma once

#include <cstdint>

#include "random/random.h"

namespace qorvex::testhooks {

// The seeds of one virtual generator (1..32).
struct GeneratorSeeds {
  std::int32_t initial1;
  std::int32_t initial2;
  std::int32_t segment1;
  std::int32_t segment2;
  std::int32_t current1;
  std::int32_t current2;
};
GeneratorSeeds generatorSeeds(const Generator& g, int generatorNumber);

// Sets the antithetic flag of virtual generator generatorNumber (1..32);
// nothing in the program turns this mode on.
void setAntithetic(Generator& g, int generatorNumber, int flag);

}  // namespace qorvex::testhooks
