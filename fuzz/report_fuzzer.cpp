// libFuzzer program: the result file parser, the statistics and the page.
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorvex::fuzz::reportInput(data, size);
  return 0;
}
