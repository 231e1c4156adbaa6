// Command-line conversion on arbitrary text. The integer and real rules are
// checked against the C library's own conversions, which read the same
// leading number (except that the program takes no inf, nan or hex forms);
// the ten parameters against the single conversions; the tag and the five
// paths against plain concatenation.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "io/io.h"
#include "targets.h"

namespace qorvex::fuzz {
namespace {

void require(bool condition, const std::string& what) {
  if (!condition) throw std::logic_error("arguments: " + what);
}

void checkInteger(const std::string& text) {
  std::int32_t value = 0;
  const bool inRange = convertInteger(text, value);
  errno = 0;
  const long long reference = std::strtoll(text.c_str(), nullptr, 10);
  constexpr long long low = std::numeric_limits<std::int32_t>::min();
  constexpr long long high = std::numeric_limits<std::int32_t>::max();
  const bool referenceInRange = errno != ERANGE && reference >= low && reference <= high;
  require(inRange == referenceInRange, "range of integer '" + text + "'");
  require(value == std::clamp(reference, low, high), "value of integer '" + text + "'");
}

void checkReal(const std::string& text) {
  double value = -1.0;
  const bool finite = convertReal(text, value);
  require(finite == std::isfinite(value), "overflow flag of real '" + text + "'");
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const bool word = i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]));
  const bool hex = i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X');
  if (word) {
    // inf, nan, infinity and every other word are no number here.
    require(finite && value == 0.0 && !std::signbit(value), "a word read as a number: '" + text + "'");
    return;
  }
  if (hex) return;  // the C library reads hex digits after 0x; the program stops at the x
  const double reference = std::strtod(text.c_str(), nullptr);
  require(value == reference && std::signbit(value) == std::signbit(reference), "value of real '" + text + "'");
}

constexpr bool kReal[10] = {false, false, false, true, true, false, false, false, true, false};

}  // namespace

void argumentsInput(const std::uint8_t* data, std::size_t size) {
  // Twelve arguments, split at NUL bytes (no argument can hold one); the
  // ones the input does not reach are empty.
  std::vector<std::string> args(12);
  std::size_t a = 0;
  for (std::size_t i = 0; i < size && a < args.size(); ++i) {
    if (data[i] == 0) {
      ++a;
    } else {
      args[a].push_back(static_cast<char>(data[i]));
    }
  }
  for (const std::string& text : args) {
    checkInteger(text);
    checkReal(text);
  }

  const std::span<const std::string> numeric(args.data() + 2, 10);
  std::int32_t integers[10] = {};
  double reals[10] = {};
  // The position the command line must refuse first, and whether the text
  // of each argument is read in full.
  int firstBad = -1;
  bool plain[10] = {};
  for (int i = 0; i < 10; ++i) {
    const std::string& text = numeric[static_cast<std::size_t>(i)];
    bool ok = true;
    if (kReal[i]) {
      ok = !spellsNonFinite(text) && convertReal(text, reals[i]);
      plain[i] = isPlainReal(text);
    } else {
      ok = convertInteger(text, integers[i]);
      plain[i] = isPlainInteger(text);
    }
    if (!ok && firstBad < 0) firstBad = i;
  }
  // The rules on the values, in the order they are checked: wantedClusters,
  // startK, resampleRounds, then the subsample fraction.
  if (firstBad < 0) {
    if (integers[0] < 0) {
      firstBad = 0;
    } else if (integers[1] < 1) {
      firstBad = 1;
    } else if (integers[7] < 1) {
      firstBad = 7;
    } else if (!(reals[8] > 0.0 && reals[8] <= 1.0)) {
      firstBad = 8;
    }
  }
  try {
    std::vector<std::string> readAs;
    const SearchParameters p = convertParameters(numeric, &readAs);
    require(firstBad < 0, "argument " + std::to_string(firstBad + 3) + " refused by the rules but accepted");
    require(p.subSampFraction > 0.0 && p.subSampFraction <= 1.0, "a subsample fraction outside (0, 1] accepted");
    const std::int64_t gotIntegers[10] = {p.wantedClusters, p.startK, p.maxK, 0, 0, p.candidateLimit,
                                          p.stableRunNeeded, p.resampleRounds, 0, p.kmeansPasses};
    const double gotReals[10] = {0, 0, 0, p.togetherSlack, p.matchThreshold, 0, 0, 0, p.subSampFraction, 0};
    std::size_t notPlain = 0;
    for (int i = 0; i < 10; ++i) {
      const bool same = kReal[i] ? gotReals[i] == reals[i] : gotIntegers[i] == integers[i];
      require(same, "parameter " + std::to_string(i + 3) + " differs from its conversion");
      if (plain[i]) continue;
      // Each argument not read in full is told, by its position.
      const std::string named = "argument " + std::to_string(i + 3) + " (";
      require(notPlain < readAs.size() && readAs[notPlain].rfind(named, 0) == 0,
              "argument " + std::to_string(i + 3) + " not read in full without a word");
      ++notPlain;
    }
    require(notPlain == readAs.size(), "an argument read in full reported as not");
  } catch (const RunError& e) {
    require(e.exitStatus() == 2, "an argument refusal has exit status " + std::to_string(e.exitStatus()));
    require(firstBad >= 0, "arguments refused without cause");
    const int position = firstBad + 3;
    require(std::string(e.what()).find("argument " + std::to_string(position) + " (") != std::string::npos,
            "the refusal does not name argument " + std::to_string(position));
  }

  std::string tag = args[2];
  for (int i = 3; i < 12; ++i) tag += "_" + args[static_cast<std::size_t>(i)];
  require(parameterTag(numeric) == tag, "the parameter tag");
  const RunPaths paths = buildPaths(args[0], args[1], tag);
  const std::string& prefix = args[0];
  require(paths.data == prefix + args[1], "the data path");
  require(paths.dump == prefix + "temp_confirmData.txt", "the dump path");
  require(paths.running == prefix + "temp_clust.txt", "the running cluster path");
  require(paths.result == prefix + "qorvex_" + tag + ".txt", "the result path");
  require(paths.log == prefix + "temp_log_" + tag + ".txt", "the log path");
}

}  // namespace qorvex::fuzz
