// One run of the tool, in its fixed order: arguments, paths, data file,
// counts line, dump, search (through the library), result file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "api/internal.h"
#include "driver/driver.h"
#include "driver/observer.h"
#include "driver/usage.h"
#include "io/io.h"

namespace qorvex {
namespace {

// The counts line goes to a freshly created log, which is closed again.
void startLog(const RunPaths& paths, const std::string& countsLine) {
  std::string refusal;
  std::FILE* log = openRegularForWriting(paths.log, false, refusal);
  if (log == nullptr) {
    std::fputs("The log file was not opened\n", stdout);
    warn("cannot create the log '" + paths.log + "': " + refusal);
  }
  std::fputs(countsLine.c_str(), stdout);
  if (log == nullptr) return;
  std::fputs(countsLine.c_str(), log);
  const bool failed = std::fflush(log) != 0 || std::ferror(log);
  const int reason = errno;
  if (std::fclose(log) != 0 || failed) {
    warn("writing the log '" + paths.log + "' failed: " + systemReason(failed ? reason : errno));
  }
}

void writeDump(const RunPaths& paths, const ExpressionMatrix& matrix) {
  AtomicOutputFile dump(paths.dump);
  if (!dump.open()) {
    std::fputs("The file matrix data was not opened\n", stdout);
    warn(dump.error());
    return;
  }
  writeDumpBody(dump.stream(), matrix);
  if (!dump.commit()) warn(dump.error() + "; the run goes on without the dump");
}

bool writeResult(const RunPaths& paths, const ExpressionMatrix& matrix, std::int64_t groupCount,
                 std::span<const int> labels) {
  AtomicOutputFile result(paths.result);
  if (result.open()) {
    writeResultBody(result.stream(), matrix, groupCount, labels, 3);
    if (result.commit()) return true;
  }
  std::fputs("The file 'data' was not opened\n", stdout);
  warn("the result file was not written: " + result.error());
  return false;
}

// Bytes of the data file after `offset`, when it is a regular file; -1 when
// the size cannot be known in advance (a pipe, a device).
std::int64_t bytesLeft(std::FILE* stream, std::int64_t offset) {
  struct stat info;
  if (::fstat(::fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<std::int64_t>(info.st_size) - offset;
}

// The last check of standard output: a failed write (a full disk, a closed
// pipe) turns a success into a failure.
int finishStandardOutput(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    warn("writing to standard output failed: " + systemReason(errno));
    if (status == kExitOk) status = kExitFailure;
  }
  return status;
}

int run(const std::vector<std::string>& positional, const RunOptions& options, SearchStatistics* statistics,
        Warnings& warnings, const RunHooks& hooks) {
  const std::span<const std::string> numeric(positional.data() + 2, 10);
  const RunParameters parameters = convertParameters(numeric);
  checkTagArguments(numeric);
  if (parameters.maxK < parameters.startK) warnings.warnOnce(Warning::MaxKBelowStartK, maxKBelowStartKText(parameters));
  const RunPaths paths = buildPaths(positional[0], positional[1], parameterTag(numeric));
  DirectoryLock lock;
  lockRunDirectory(lock, paths, options.wait);

  std::FILE* data = std::fopen(paths.data.c_str(), "r");
  if (data == nullptr) {
    std::fputs("The data file was not opened\n", stdout);
    warn("cannot open the data file '" + paths.data + "': " + systemReason(errno));
    return kExitFailure;
  }
  struct Closer {
    std::FILE* f;
    ~Closer() { if (f) std::fclose(f); }
  } closer{data};

  ExpressionMatrix matrix;
  DataFileReader reader(data, paths.data);
  const CountLine counts = readCountLine(reader);
  char countsLine[96];
  std::snprintf(countsLine, sizeof countsLine, "read in %d genes and %d samples\n\n", counts.geneCount,
                counts.sampleCount);
  startLog(paths, countsLine);
  warnAboutCounts(warnings, paths.data, counts, reader.notes());
  checkCounts(counts, bytesLeft(data, reader.offset()));
  if (!options.reference) checkRoundStorage(counts.geneCount, parameters, numeric[7]);
  readExpressionBody(reader, counts, matrix);
  warnAboutValues(warnings, paths.data, reader.notes());
  std::fclose(data);
  closer.f = nullptr;

  writeDump(paths, matrix);
  if (hooks.matrixRead) hooks.matrixRead(matrix, options);

  // The search is the library's, on the tables just read (no copy); the
  // observer turns its hooks into the screen, the log, the running cluster
  // file, the pause, the progress line and the warnings.
  SearchOptions search;
  search.threads = options.threads;
  search.reference = options.reference;
  search.seed = options.seed;
  search.roundStreams = options.roundStreams;
  TableSearchExtras extras;
  extras.statistics = statistics;
  extras.runner = hooks.runner;
  std::vector<int> labels(static_cast<std::size_t>(matrix.geneCount));
  int searches = 0;
  {
    ConsoleObserver observer(paths, matrix, parameters.wantedClusters, options.progress, warnings);
    observer.attach(search, extras);
    searches = searchTables(parameters, matrix.values, matrix.present, matrix.sampleWeight, labels, search, extras);
  }

  // wantedClusters + 1 groups: one per wanted cluster and the last, of the
  // genes in no tight cluster (wantedClusters <= 0: none). When more
  // clusters were wanted than there are genes and the search stopped once
  // no gene was left, only the searches made get a group, so an absurd
  // request cannot fill the disk with empty groups.
  const bool stoppedEarly = searches < parameters.wantedClusters;
  const std::int64_t groupCount =
      (stoppedEarly && parameters.wantedClusters > matrix.geneCount ? std::int64_t{searches}
                                                                     : std::int64_t{parameters.wantedClusters}) +
      1;
  if (!writeResult(paths, matrix, groupCount, labels)) return kExitFailure;
  // Someone watching a terminal is told where the result went; scripts and
  // logs of standard error see nothing on a clean run.
  if (::isatty(STDERR_FILENO) == 1) {
    std::fflush(stdout);
    std::fprintf(stderr, "qorvex: the result is in '%s' (qorvex-report makes a page of it)\n",
                 printable(paths.result).c_str());
  }
  return kExitOk;
}

}  // namespace

int runCommandLine(int argc, char** argv, SearchStatistics* statistics, const RunHooks& hooks) {
  std::vector<std::string> args(argv + 1, argv + argc);
  RunOptions options;
  Warnings warnings(stderr);
  int status = kExitOk;
  try {
    std::size_t first = 0;
    switch (parseLeadingOptions(args, options, first)) {
      case CommandRequest::help:
        std::fputs(kHelpText, stdout);
        return finishStandardOutput(kExitOk);
      case CommandRequest::version:
        std::printf("qorvex %s\n", kVersion);
        return finishStandardOutput(kExitOk);
      case CommandRequest::run:
        break;
    }
    std::vector<std::string> positional(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
    if (positional.size() < 12) {
      std::fputs(kUsageText, stderr);
      return kExitUsage;
    }
    // Arguments after the twelfth are ignored, and the user is told so.
    if (positional.size() > 12) {
      warnings.warnOnce(Warning::ExtraArguments,
                        extraArgumentsText(std::span<const std::string>(positional).subspan(12)));
    }
    positional.resize(12);
    if (hooks.needsRoundStreams && !options.roundStreams) {
      throw RunError("this program runs only with --round-streams in front of the positional arguments",
                     kExitUsage);
    }
    status = run(positional, options, statistics, warnings, hooks);
  } catch (const RunError& error) {
    std::fflush(stdout);
    warn(error.what());
    status = error.exitStatus();
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    warn("out of memory: the data file holds or announces more than this machine can keep");
    status = kExitFailure;
  } catch (const std::exception& error) {
    // Anything else that fails (a thread, a file system call, a round
    // stream run out): a message and a failure status rather than an abort.
    std::fflush(stdout);
    warn(error.what());
    status = kExitFailure;
  }
  return finishStandardOutput(status);
}

}  // namespace qorvex
