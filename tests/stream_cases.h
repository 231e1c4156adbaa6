// Small runs for the round-stream checks of the tool and of the MPI program:
// data files with missing values, and parameters under which some k have
// too few subsample genes (skipped rounds) and some searches are retried.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "file_helpers.h"

namespace qorvex::streamcases {

// A data file of `genes` x `samples`: a few groups of close profiles among
// noise, about `missingPercent` percent of the values left empty. A fixed
// integer recurrence makes it the same everywhere.
inline std::string dataText(std::uint64_t seed, int genes, int samples, int groups, int missingPercent) {
  std::uint64_t state = seed * 2862933555777941757ULL + 3037000493ULL;
  auto uniform = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  std::vector<std::vector<double>> centres(static_cast<std::size_t>(groups));
  for (auto& c : centres) {
    for (int s = 0; s < samples; ++s) c.push_back(20.0 * (uniform() - 0.5));
  }
  std::string text = std::to_string(genes) + "\t" + std::to_string(samples) + "\nid\tannotation";
  for (int s = 0; s < samples; ++s) text += "\tS" + std::to_string(s + 1);
  text += "\n";
  for (int g = 0; g < genes; ++g) {
    const int group = groups > 0 && uniform() < 0.6 ? static_cast<int>(uniform() * groups) : -1;
    const std::string id = std::to_string(g);
    text += 'g';
    text += id;
    text += "\tgene ";
    text += id;
    for (int s = 0; s < samples; ++s) {
      const double v = group >= 0 ? centres[static_cast<std::size_t>(group)][static_cast<std::size_t>(s)] +
                                        0.4 * (uniform() - 0.5)
                                  : 6.0 * (uniform() - 0.5);
      text += '\t';
      if (uniform() * 100.0 >= missingPercent) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.4f", v);
        text += buffer;
      }
    }
    text += "\n";
  }
  return text;
}

struct Case {
  const char* name;
  std::uint64_t seed;
  int genes, samples, groups, missingPercent;
  std::vector<std::string> parameters;  // arguments 3 to 12
  std::vector<std::string> options;     // in front of --round-streams
};

// Between them: clusters found, clusters not found after retries with a
// lowered stable run, k too large for the subsample (skipped rounds, with
// their pause), and seeds other than the default.
inline const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"Planted", 1, 90, 6, 3, 10, {"3", "4", "7", "0.1", "0.7", "5", "2", "12", "0.7", "1"}, {}},
      {"RetriedAndSkipped", 2, 24, 4, 0, 20, {"2", "9", "13", "0.1", "0.9", "3", "3", "6", "0.5", "2"}, {"--seed", "5"}},
      {"ManyRounds", 3, 60, 5, 2, 5, {"2", "3", "6", "0.2", "0.6", "4", "3", "40", "0.8", "2"}, {"--seed", "2147483647"}},
  };
  return all;
}

// Every file of a directory, and standard output, by name.
inline std::map<std::string, std::string> filesOf(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) files[e.path().filename().string()] = testfiles::readFile(e.path());
  }
  return files;
}

}  // namespace qorvex::streamcases
