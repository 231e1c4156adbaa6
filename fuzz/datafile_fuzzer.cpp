// libFuzzer program: the expression data file reader and the writers.
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorvex::fuzz::dataFileInput(data, size);
  return 0;
}
