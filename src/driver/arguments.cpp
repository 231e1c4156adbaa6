// Arguments 3 to 12: their conversion into the run's parameters and the
// parameter tag that names the log and the result file.
#include <cmath>
#include <string>

#include "driver/driver.h"
#include "io/io.h"

namespace qorvex {
namespace {

struct ArgumentInfo {
  const char* name;
  bool real;
};

constexpr ArgumentInfo kNumeric[10] = {
    {"wantedClusters", false}, {"startK", false},          {"maxK", false},
    {"togetherSlack", true},   {"matchThreshold", true},   {"candidateLimit", false},
    {"stableRunNeeded", false}, {"resampleRounds", false}, {"subSampFraction", true},
    {"kmeansPasses", false},
};

}  // namespace

std::string parameterTag(std::span<const std::string> numericArguments) {
  std::string tag;
  for (std::size_t i = 0; i < numericArguments.size(); ++i) {
    if (i > 0) tag += '_';
    tag += numericArguments[i];
  }
  return tag;
}

RunPaths buildPaths(const std::string& prefix, const std::string& dataName, const std::string& tag) {
  return RunPaths{prefix + dataName, prefix + "temp_confirmData.txt", prefix + "temp_clust.txt",
                  prefix + "qorvex_" + tag + ".txt", prefix + "temp_log_" + tag + ".txt"};
}

RunParameters convertParameters(std::span<const std::string> numericArguments) {
  std::int32_t integers[10] = {};
  double reals[10] = {};
  for (int i = 0; i < 10; ++i) {
    const std::string& text = numericArguments[static_cast<std::size_t>(i)];
    const ArgumentInfo& info = kNumeric[i];
    const std::string where =
        "argument " + std::to_string(i + 3) + " (" + info.name + ") '" + text + "'";
    if (info.real) {
      if (!convertReal(text, reals[i])) throw RunError("Error: " + where + " overflows a double", kExitUsage);
    } else if (!convertInteger(text, integers[i])) {
      throw RunError("Error: " + where + " is outside the 32-bit integer range", kExitUsage);
    }
  }
  RunParameters p;
  p.wantedClusters = integers[0];
  p.startK = integers[1];
  p.maxK = integers[2];
  p.togetherSlack = reals[3];
  p.matchThreshold = reals[4];
  p.candidateLimit = integers[5];
  p.stableRunNeeded = integers[6];
  p.resampleRounds = integers[7];
  p.subSampFraction = reals[8];
  p.kmeansPasses = integers[9];
  if (p.subSampFraction > 1.0) {
    throw RunError("Error: argument 11 (subSampFraction) '" + numericArguments[8] +
                       "' is above 1; a subsample cannot hold more genes than there are",
                   kExitUsage);
  }
  return p;
}

}  // namespace qorvex
