// One run of the tool, in its fixed order: arguments, paths, data file,
// counts line, dump, search, result file.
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

#include "driver/driver.h"
#include "driver/progress.h"
#include "driver/usage.h"
#include "driver/warnings.h"
#include "io/io.h"
#include "kmeans/parallel.h"

namespace qorvex {
namespace {

// Every message on standard error has one form: "qorvex: " and the text,
// with control bytes shown escaped.
void warn(const std::string& text) { std::fprintf(stderr, "qorvex: %s\n", printable(text).c_str()); }

// Lines reach standard output first and then the log; found clusters are
// appended to the running cluster file. A file that fails is reported once
// on standard error and written no more.
class ConsoleObserver final : public SearchObserver {
 public:
  ConsoleObserver(const RunPaths& paths, const ExpressionMatrix& matrix, int wantedClusters, bool progress,
                  Warnings& warnings)
      : paths_(paths),
        matrix_(matrix),
        wantedClusters_(wantedClusters),
        progress_(stderr, progress),
        warnings_(warnings) {}
  ~ConsoleObserver() override { closeLog(); }

  void searchStarted() override {
    std::string reason;
    log_ = openRegularForWriting(paths_.log, true, reason);
    if (log_ == nullptr) {
      std::fputs("The log file was not opened\n", stdout);
      warn("cannot open the log '" + paths_.log + "' for appending: " + reason);
    }
    std::FILE* running = openRegularForWriting(paths_.running, false, reason);
    if (running == nullptr) {
      std::fputs("The temp clust file was not opened\n", stdout);
      warn("cannot create the running cluster file '" + paths_.running + "': " + reason);
      return;
    }
    writeClusterHeader(running, matrix_.geneCount, matrix_.sampleCount, matrix_.sampleName);
    finishRunning(running);
  }

  void line(const std::string& text) override {
    toScreen(text);
    if (log_ == nullptr) return;
    if (std::fputs(text.c_str(), log_) < 0 || std::fflush(log_) != 0) {
      warn("writing the log '" + paths_.log + "' failed: " + systemReason(errno) + "; the run goes on without it");
      std::fclose(log_);
      log_ = nullptr;
    }
  }

  void screenOnly(const std::string& text) override { toScreen(text); }

  void pause(int nclusters, int subSampNum) override {
    progress_.clear();
    std::fflush(stdout);
    // Someone at a terminal is told what the wait is for; the message on
    // standard output has no line end, so the warning starts a fresh line.
    if (!warnings_.shown(Warning::Pause) && ::isatty(STDIN_FILENO) == 1) {
      if (::isatty(STDOUT_FILENO) == 1) std::fputc('\n', stderr);
      warnings_.warnOnce(Warning::Pause, pauseText(nclusters, subSampNum));
    }
    int ignored = 0;
    if (std::scanf("%d", &ignored) != 1) { /* end of input or no number: go on at once */ }
  }

  void clusterFound(std::span<const int> fileRows) override {
    if (runningFailed_) return;
    std::string reason;
    std::FILE* running = openRegularForWriting(paths_.running, true, reason);
    if (running == nullptr) {
      std::fputs("The temp clust file was not opened\n", stdout);
      warn("cannot open the running cluster file '" + paths_.running + "' for appending: " + reason);
      return;
    }
    for (int row : fileRows) writeGeneLine(running, matrix_, row);
    writeGroupSeparator(running, 3);
    finishRunning(running);
  }

  void searchFinished() override {
    progress_.clear();
    closeLog();
  }

  void warning(const std::string& text) override {
    for (const std::string& shown : warned_) {
      if (shown == text) return;
    }
    warned_.push_back(text);
    progress_.clear();
    warn(text);
  }

  void seeking(int wantedCluster) override { progress_.setCluster(wantedCluster, wantedClusters_); }
  void roundDone(int k, int roundsDone, int rounds) override { progress_.setRounds(k, roundsDone, rounds); }

 private:
  // Standard output, with the progress line out of the way first.
  void toScreen(const std::string& text) {
    if (progress_.active()) {
      progress_.clear();
      std::fputs(text.c_str(), stdout);
      std::fflush(stdout);
    } else {
      std::fputs(text.c_str(), stdout);
    }
  }

  void finishRunning(std::FILE* running) {
    const bool failed = std::fflush(running) != 0 || std::ferror(running);
    const int reason = errno;
    if (std::fclose(running) != 0 || failed) {
      warn("writing the running cluster file '" + paths_.running + "' failed: " +
           systemReason(failed ? reason : errno) + "; the run goes on without it");
      runningFailed_ = true;
    }
  }
  void closeLog() {
    if (log_ != nullptr && std::fclose(log_) != 0) {
      warn("writing the log '" + paths_.log + "' failed: " + systemReason(errno));
    }
    log_ = nullptr;
  }

  const RunPaths& paths_;
  const ExpressionMatrix& matrix_;
  int wantedClusters_;
  ProgressLine progress_;
  Warnings& warnings_;
  std::FILE* log_ = nullptr;
  bool runningFailed_ = false;
  std::vector<std::string> warned_;  // each warning is shown once
};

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
        Warnings& warnings) {
  setThreadCount(options.reference ? 1 : options.threads);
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

  std::vector<int> labels(static_cast<std::size_t>(matrix.geneCount));
  int searches = 0;
  {
    ConsoleObserver observer(paths, matrix, parameters.wantedClusters, options.progress, warnings);
    SearchEngine engine = options.reference ? kReferenceEngine : kFastEngine;
    engine.rounds.statistics = statistics;
    searches = sequentialClusterSearch(parameters, matrix.values, matrix.present, matrix.sampleWeight, labels,
                                       observer, engine);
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

int runCommandLine(int argc, char** argv, SearchStatistics* statistics) {
  std::vector<std::string> args(argv + 1, argv + argc);
  RunOptions options;
  Warnings warnings(stderr);
  int status = kExitOk;
  try {
    // A command line of exactly twelve arguments is always the positional
    // form; options are recognised only in front of the positional ones.
    std::size_t first = 0;
    if (args.size() != 12) {
      while (first < args.size()) {
        const std::string& a = args[first];
        if (a == "--help" || a == "-h") {
          std::fputs(kHelpText, stdout);
          return finishStandardOutput(kExitOk);
        }
        if (a == "--version") {
          std::printf("qorvex %s\n", kVersion);
          return finishStandardOutput(kExitOk);
        }
        if (a == "--no-progress") {
          options.progress = false;
          ++first;
        } else if (a == "--reference") {
          options.reference = true;
          ++first;
        } else if (a == "--wait") {
          options.wait = true;
          ++first;
        } else if (a == "--threads") {
          std::int32_t threads = 0;
          if (first + 1 >= args.size() || !convertInteger(args[first + 1], threads) || threads < 1 ||
              args[first + 1].find_first_not_of("0123456789") != std::string::npos) {
            throw RunError("--threads needs a whole number of at least 1", kExitUsage);
          }
          options.threads = threads;
          first += 2;
        } else if (a.size() > 2 && a.compare(0, 2, "--") == 0 && args.size() - first > 12) {
          throw RunError("unknown option '" + a + "'", kExitUsage);
        } else {
          break;
        }
      }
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
    status = run(positional, options, statistics, warnings);
  } catch (const RunError& error) {
    std::fflush(stdout);
    warn(error.what());
    status = error.exitStatus();
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    warn("out of memory: the data file holds or announces more than this machine can keep");
    status = kExitFailure;
  } catch (const std::exception& error) {
    // Anything else that fails (a thread, a file system call): a message
    // and a failure status rather than an abort.
    std::fflush(stdout);
    warn(error.what());
    status = kExitFailure;
  }
  return finishStandardOutput(status);
}

}  // namespace qorvex
