// Replays every input of the fuzzers' corpus (fuzz/corpus/<target>) through
// the fuzzers' own entry points, so that the seeds and every input that ever
// found a fault are checked by every build, the sanitizer build included.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "targets.h"

#if defined(__SANITIZE_ADDRESS__)
#define QORVEX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QORVEX_ASAN 1
#endif
#endif

// A reader that reserves storage for whatever a count line announces must
// fail here, not take the machine's memory: one allocation is capped under
// AddressSanitizer (which then ends the run with its report), and the data
// segment otherwise (a failed allocation throws std::bad_alloc).
#ifdef QORVEX_ASAN
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=2048"; }
#endif

namespace {

namespace fs = std::filesystem;

void limitMemory() {
#ifndef QORVEX_ASAN
  const rlim_t limit = rlim_t{2048} << 20;
  rlimit current{};
  if (::getrlimit(RLIMIT_DATA, &current) == 0 && (current.rlim_cur == RLIM_INFINITY || current.rlim_cur > limit)) {
    current.rlim_cur = limit;
    ::setrlimit(RLIMIT_DATA, &current);
  }
#endif
}

struct Target {
  const char* name;
  void (*entry)(const std::uint8_t*, std::size_t);
};

void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

class FuzzCorpus : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzCorpus, EveryInputKeepsThePromises) {
  limitMemory();
  const fs::path dir = fs::path(QORVEX_SOURCE_DIR) / "fuzz" / "corpus" / GetParam().name;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<fs::path> inputs;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  EXPECT_GE(inputs.size(), 5u) << "the corpus of " << GetParam().name << " is nearly empty";
  for (const fs::path& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      GetParam().entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    } catch (const std::exception& e) {
      ADD_FAILURE() << input.filename().string() << ": " << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus,
                         ::testing::Values(Target{"datafile", qorvex::fuzz::dataFileInput},
                                           Target{"arguments", qorvex::fuzz::argumentsInput},
                                           Target{"report", qorvex::fuzz::reportInput},
                                           Target{"convert", qorvex::fuzz::convertInput}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
