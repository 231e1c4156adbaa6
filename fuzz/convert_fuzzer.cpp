// libFuzzer program: the converter's reading, preparation and writing.
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorvex::fuzz::convertInput(data, size);
  return 0;
}
