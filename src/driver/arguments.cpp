// Arguments 3 to 12: their conversion into the run's parameters and the
// parameter tag that names the log and the result file.
#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include "driver/driver.h"
#include "io/io.h"
#include "qorvex/qorvex.h"

namespace qorvex {
namespace {

// One row per numeric argument; `real` decides whether convertParameters reads the text with
// convertReal or with convertInteger.
struct ArgumentInfo {
  const char* name;
  bool real;
};

// Entry i describes argument i + 3, so wantedClusters at 0 is argument 3 and kmeansPasses at 9 is
// argument 12. The order has to match the fixed indexes convertParameters uses to fill
// SearchParameters, and argumentRefusal finds an entry by comparing its name with the one the
// error carries, so renaming one here breaks that match.
constexpr ArgumentInfo kNumeric[10] = {
    {"wantedClusters", false}, {"startK", false},          {"maxK", false},
    {"togetherSlack", true},   {"matchThreshold", true},   {"candidateLimit", false},
    {"stableRunNeeded", false}, {"resampleRounds", false}, {"subSampFraction", true},
    {"kmeansPasses", false},
};

}  // namespace

// The texts go in as typed, not as converted, so 0.5 and 0.50 give different tags and therefore
// different log and result files.
std::string parameterTag(std::span<const std::string> numericArguments) {
  std::string tag;
  for (std::size_t i = 0; i < numericArguments.size(); ++i) {
    if (i > 0) tag += '_';
    tag += numericArguments[i];
  }
  return tag;
}

// The initialiser is positional and all five fields are strings, so it must follow the order in
// RunPaths (data, dump, running, result, log); a swap would still compile.
RunPaths buildPaths(const std::string& prefix, const std::string& dataName, const std::string& tag) {
  return RunPaths{prefix + dataName, prefix + "temp_confirmData.txt", prefix + "temp_clust.txt",
                  prefix + "qorvex_" + tag + ".txt", prefix + "temp_log_" + tag + ".txt"};
}

namespace {

// Without a format or precision, to_chars writes the fewest digits that read back as the same
// double. It adds no terminator, hence the string built from `buffer` to `end`.
std::string shortest(double value) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

}  // namespace

// Needs at least ten entries, since the loop indexes them without checking the count. Conversion
// stops at the first argument that fails.
SearchParameters convertParameters(std::span<const std::string> numericArguments, std::vector<std::string>* readAs) {
  std::int32_t integers[10] = {};
  double reals[10] = {};
  for (int i = 0; i < 10; ++i) {
    const std::string& text = numericArguments[static_cast<std::size_t>(i)];
    const ArgumentInfo& info = kNumeric[i];
    const std::string where =
        "argument " + std::to_string(i + 3) + " (" + info.name + ") '" + text + "'";
    std::string value;
    bool plain = false;
    if (info.real) {
      // Comes before the conversion so that a spelled infinity or NaN gets its own message, apart
      // from a number too large for a double.
      if (spellsNonFinite(text)) throw RunError(where + " is not a finite number", kExitUsage);
      if (!convertReal(text, reals[i])) throw RunError(where + " overflows a double", kExitUsage);
      plain = isPlainReal(text);
      value = shortest(reals[i]);
    } else {
      if (!convertInteger(text, integers[i])) {
        throw RunError(where + " is outside the 32-bit integer range", kExitUsage);
      }
      plain = isPlainInteger(text);
      value = std::to_string(integers[i]);
    }
    // The number at the start of the text is used, as always; the user
    // hears of what was left out.
    if (!plain && readAs != nullptr) readAs->push_back(where + " was read as " + value);
  }
  SearchParameters p;
  // Both arrays are indexed by argument position and each argument fills just one of them, so an
  // index must be taken from the array its `real` flag names; the other holds 0 there.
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
  try {
    // Runs after all ten are converted. The library's error knows the parameter's name but not the
    // position or text typed, which argumentRefusal adds.
    checkParameters(p);
  } catch (const ArgumentError& error) {
    throw argumentRefusal(error, numericArguments);
  }
  return p;
}

RunError argumentRefusal(const ArgumentError& error, std::span<const std::string> numericArguments) {
  for (int i = 0; i < 10; ++i) {
    if (error.argument() != kNumeric[i].name) continue;
    return RunError("argument " + std::to_string(i + 3) + " (" + kNumeric[i].name + ") '" +
                        numericArguments[static_cast<std::size_t>(i)] + "' " + error.reason(),
                    kExitUsage);
  }
  // A name that is not in the table has no argument number to show, so the library's own message
  // stands alone.
  return RunError(error.what(), kExitUsage);
}

void checkTagArguments(std::span<const std::string> numericArguments) {
  for (std::size_t i = 0; i < numericArguments.size(); ++i) {
    const std::string& text = numericArguments[i];
    for (const char c : text) {
      // Plain char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and fail
      // the 0x20 test; as unsigned it is 195 and passes.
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

}  // namespace qorvex
