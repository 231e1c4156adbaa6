// The run driver: the command line, the five file paths of a run, and the
// run itself (data file, log, dump, search, result file), with every failure
// mapped to an exit status in one place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "files/files.h"
#include "io/io.h"
#include "qorvex/qorvex.h"

namespace qorvex {

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // a file could not be read or written, or the data is unusable
inline constexpr int kExitUsage = 2;    // the command line is wrong

// The five paths of a run, built by plain concatenation: no separator is
// ever inserted between the prefix and a file name.
struct RunPaths {
  std::string data;     // prefix + data file name
  std::string dump;     // prefix + "temp_confirmData.txt"
  std::string running;  // prefix + "temp_clust.txt"
  std::string result;   // prefix + "qorvex_" + tag + ".txt"
  std::string log;      // prefix + "temp_log_" + tag + ".txt"
};

// The texts of arguments 3 to 12 as typed, joined by "_".
std::string parameterTag(std::span<const std::string> numericArguments);
RunPaths buildPaths(const std::string& prefix, const std::string& dataName, const std::string& tag);

// Converts arguments 3 to 12: each from the number at its start (white
// space, a sign, then digits; for a real also a decimal point and an
// exponent). Throws RunError (exit status 2) for a number outside the range
// of its type, a real spelled as an infinity or NaN, and a value the
// library's rules refuse (negative wantedClusters, startK or resampleRounds
// below 1, subSampFraction not above 0 or above 1). An argument with text
// after its number is read by the number, and `readAs` (when given) gets
// "argument N (name) 'text' was read as V" for it.
SearchParameters convertParameters(std::span<const std::string> numericArguments,
                                   std::vector<std::string>* readAs = nullptr);

// The command line's refusal of a parameter the library's rules refuse:
// "argument N (name) 'text' " and the library's reason, exit status 2.
RunError argumentRefusal(const ArgumentError& error, std::span<const std::string> numericArguments);

// Refuses (RunError, exit status 2) an argument 3 to 12 holding a '/' or a
// control character: the parameter tag names files, which must stay in the
// directory PREFIX names and be printable.
void checkTagArguments(std::span<const std::string> numericArguments);

// Options given before the positional arguments.
struct RunOptions {
  int threads = 0;         // 0: every available core
  bool progress = true;    // redraw a progress line on a terminal's standard error
  bool reference = false;  // the straightforward engine: dense n x n counts, plain k-means and
                           // scalar distances, one thread
  bool wait = false;       // wait for another run in the same directory to end instead of refusing
  std::optional<std::int64_t> seed;  // --seed N: N (0..kLargestSeedNumber)
  bool roundStreams = false;         // --round-streams: a stream of its own for every round
  std::string scores;                // --scores FILE: each clustered gene's membership score
  std::string comembership;          // --comembership FILE: the pair shares of each cluster found
};

// Parses the text of --seed: a whole number 0..kLargestSeedNumber, digits
// only. Throws RunError (exit status 2) otherwise.
std::int64_t parseSeedNumber(const std::string& text);

// The name every message on standard error begins with ("qorvex" unless
// a program built on this driver says otherwise).
const char* programName();

// What a program built on this driver adds to a run (the MPI program).
struct RunHooks {
  // The program's name in its messages; empty: "qorvex".
  std::string programName;
  // Where the rounds of --round-streams run; nullptr: in this process.
  RoundRunner* runner = nullptr;
  // Filled with where the search's time went (benchmarks), when given.
  SearchFigures* figures = nullptr;
  // Called once the data file is read, before the search.
  std::function<void(const ExpressionMatrix&, const RunOptions&)> matrixRead;
  // Refuse a command line without --round-streams.
  bool needsRoundStreams = false;
};

// What a command line asks for: a run, or only the help or version text.
enum class CommandRequest { run, help, version };

// Reads the options in front of the positional arguments of `args` (the
// command line without the program name) into `options` and sets `first`
// to the index of the first positional argument; the first --help, -h or
// --version ends the reading. A command line of exactly twelve arguments is
// always the positional form. Throws RunError (exit status 2) for a
// malformed --threads and for an unknown option followed by more than
// twelve arguments.
CommandRequest parseLeadingOptions(const std::vector<std::string>& args, RunOptions& options, std::size_t& first);

// Takes the lock on the directory PREFIX names (the directory of the run's
// files) for as long as `lock` lives, and then removes there the
// temporaries left by runs that have ended. Another run holding it makes
// this throw RunError (exit status 1) naming it, or, with `wait`, wait for
// it with a note on standard error. A directory that cannot be opened is
// not locked (the run then fails on its files as it would).
void lockRunDirectory(DirectoryLock& lock, const RunPaths& paths, bool wait);

// Runs the tool on a full command line (argv[0] is the program name) and
// returns the exit status.
int runCommandLine(int argc, char** argv, const RunHooks& hooks = {});

}  // namespace qorvex
