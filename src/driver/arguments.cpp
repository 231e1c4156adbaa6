// Arguments 3 to 12: their conversion into the run's parameters and the
// parameter tag that names the log and the result file.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "driver/driver.h"
#include "io/io.h"

namespace qorvex {
namespace {

// One row per numeric argument: the name shown in error texts, and whether its text is read as a
// double or as a 32-bit integer.
struct ArgumentInfo {
  const char* name;
  bool real;
};

// Row i describes argument i + 3, so row 8 is argument 11. convertParameters picks its results by
// the same index, so moving a row means changing the reads there too.
constexpr ArgumentInfo kNumeric[10] = {
    {"wantedClusters", false}, {"startK", false},          {"maxK", false},
    {"togetherSlack", true},   {"matchThreshold", true},   {"candidateLimit", false},
    {"stableRunNeeded", false}, {"resampleRounds", false}, {"subSampFraction", true},
    {"kmeansPasses", false},
};

}  // namespace

// Joins the texts as typed, not the converted numbers: "10", "5", "0.7" give 10_5_0.7, while
// "0.70" in the last place would name different files. An empty span gives an empty tag.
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

// Fills two arrays that share one index; each slot is set in just one of them, as kNumeric says.
// The span must hold at least ten texts, since its size is not checked here.
RunParameters convertParameters(std::span<const std::string> numericArguments) {
  std::int32_t integers[10] = {};
  double reals[10] = {};
  for (int i = 0; i < 10; ++i) {
    const std::string& text = numericArguments[static_cast<std::size_t>(i)];
    const ArgumentInfo& info = kNumeric[i];
    const std::string where =
        "argument " + std::to_string(i + 3) + " (" + info.name + ") '" + text + "'";
    if (info.real) {
      if (!convertReal(text, reals[i])) throw RunError(where + " overflows a double", kExitUsage);
    } else if (!convertInteger(text, integers[i])) {
      throw RunError(where + " is outside the 32-bit integer range", kExitUsage);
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
  // Tested after the loop, so a range error in any argument is reported before this one.
  if (p.subSampFraction > 1.0) {
    throw RunError("argument 11 (subSampFraction) '" + numericArguments[8] +
                       "' is above 1; a subsample cannot hold more genes than there are",
                   kExitUsage);
  }
  return p;
}

void checkTagArguments(std::span<const std::string> numericArguments) {
  for (std::size_t i = 0; i < numericArguments.size(); ++i) {
    const std::string& text = numericArguments[i];
    for (const char c : text) {
      // Where char is signed, bytes from 0x80 up would compare as negative and be taken for
      // control characters. As unsigned values they pass, so UTF-8 text is accepted.
      const unsigned char byte = static_cast<unsigned char>(c);
      if (byte != '/' && byte >= 0x20 && byte != 0x7F) continue;
      throw RunError("argument " + std::to_string(i + 3) + " (" + kNumeric[i].name + ") '" + printable(text) +
                         "' holds " + (byte == '/' ? "a '/'" : "a control character") +
                         ", which would go into the names of the log and the result file; they must stay in the "
                         "directory PREFIX names",
                     kExitUsage);
    }
  }
}

// Compares a lower bound with physical memory: 20000 genes and 1000 rounds need at least 20000000
// bytes. The products are formed in long double, so huge counts cannot overflow an integer.
void checkRoundStorage(std::int64_t geneCount, const RunParameters& parameters, const std::string& roundsText) {
  if (geneCount <= 0 || parameters.resampleRounds <= 0) return;
  // At least one byte per gene and round: the label of each gene in each
  // round is kept until the candidates of the k are drawn from them.
  const long double needed = static_cast<long double>(geneCount) * parameters.resampleRounds;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 for a value it cannot give; the check is then skipped instead of refusing
  // the run.
  if (pages <= 0 || pageSize <= 0) return;
  const long double memory = static_cast<long double>(pages) * pageSize;
  if (needed <= memory) return;
  char text[256];
  std::snprintf(text, sizeof text,
                "argument 10 (resampleRounds) '%s': %lld genes x %d rounds need at least %.0Lf bytes of round "
                "labels for each k, more than the %.0Lf bytes of memory this machine has",
                printable(roundsText).c_str(), static_cast<long long>(geneCount), parameters.resampleRounds, needed,
                memory);
  throw RunError(text, kExitUsage);
}

}  // namespace qorvex
