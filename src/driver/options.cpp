// The options in front of the positional arguments of the command line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "io/io.h"

namespace qorvex {

// convertInteger alone is not enough, because it reads the number at the start of a text: the
// digits test turns away "12x", "+5" and " 7". Digits beyond the 32-bit range, such as 2147483648,
// are refused by the conversion.
std::int64_t parseSeedNumber(const std::string& text) {
  std::int32_t value = 0;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || !convertInteger(text, value) ||
      value < 0) {
    throw RunError("--seed needs a whole number from 0 to 2147483647, not '" + text + "'", kExitUsage);
  }
  return value;
}

// Each option is stored as soon as it is read, so a repeated one keeps its last value, and those
// read before a --help or an error stay in `options`.
CommandRequest parseLeadingOptions(const std::vector<std::string>& args, RunOptions& options, std::size_t& first) {
  // A command line of exactly twelve arguments is always the positional
  // form; options are recognised only in front of the positional ones.
  first = 0;
  // With twelve arguments the loop is skipped and `first` stays 0, so even a leading "--wait" is
  // taken as a positional argument.
  if (args.size() != 12) {
    while (first < args.size()) {
      const std::string& a = args[first];
      if (a == "--help" || a == "-h") return CommandRequest::help;
      if (a == "--version") return CommandRequest::version;
      if (a == "--no-progress") {
        options.progress = false;
        ++first;
      } else if (a == "--reference") {
        options.reference = true;
        ++first;
      } else if (a == "--round-streams") {
        options.roundStreams = true;
        ++first;
      } else if (a == "--seed") {
        if (first + 1 >= args.size()) {
          throw RunError("--seed needs a whole number from 0 to 2147483647", kExitUsage);
        }
        options.seed = parseSeedNumber(args[first + 1]);
        first += 2;
      } else if (a == "--scores" || a == "--comembership") {
        if (first + 1 >= args.size() || args[first + 1].empty()) {
          throw RunError(a + " needs the name of the file to write", kExitUsage);
        }
        (a == "--scores" ? options.scores : options.comembership) = args[first + 1];
        first += 2;
      } else if (a == "--wait") {
        options.wait = true;
        ++first;
      } else if (a == "--threads") {
        std::int32_t threads = 0;
        // The bound is tested before args[first + 1] is read, and `threads` is compared after
        // convertInteger has filled it.
        if (first + 1 >= args.size() || !convertInteger(args[first + 1], threads) || threads < 1 ||
            args[first + 1].find_first_not_of("0123456789") != std::string::npos) {
          throw RunError("--threads needs a whole number of at least 1", kExitUsage);
        }
        options.threads = threads;
        first += 2;
      } else if (a.size() > 2 && a.compare(0, 2, "--") == 0 && args.size() - first > 12) {
        // An unknown name is refused while more than twelve arguments remain. With thirteen
        // arguments, "--foo" in front throws; after a leading "--wait" twelve remain, so "--foo"
        // becomes the first positional argument.
        throw RunError("unknown option '" + a + "'", kExitUsage);
      } else {
        break;
      }
    }
  }
  return CommandRequest::run;
}

}  // namespace qorvex
