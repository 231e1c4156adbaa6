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

#include "driver/driver.h"
#include "driver/observer.h"
#include "driver/usage.h"
#include "io/io.h"

namespace qorvex {
namespace {

// The counts line goes to a log made anew, which the search then appends
// to; nullptr when it could not be made.
std::FILE* startLog(const RunPaths& paths, const std::string& countsLine) {
  std::string refusal;
  std::FILE* log = createFresh(paths.log, refusal);
  if (log == nullptr) {
    std::fputs("The log file was not opened\n", stdout);
    warn("cannot create the log '" + paths.log + "': " + refusal);
  }
  std::fputs(countsLine.c_str(), stdout);
  if (log == nullptr) return nullptr;
  std::fputs(countsLine.c_str(), log);
  if (std::fflush(log) != 0 || std::ferror(log)) {
    warn("writing the log '" + paths.log + "' failed: " + systemReason(errno) + "; the run goes on without it");
    std::fclose(log);
    return nullptr;
  }
  return log;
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

// The genes of a cluster found, in data-file order (the result file's),
// each with its place in the search's member order.
std::vector<std::pair<int, std::size_t>> inFileOrder(const FoundCluster& cluster) {
  std::vector<std::pair<int, std::size_t>> members;
  for (std::size_t i = 0; i < cluster.rows.size(); ++i) members.emplace_back(cluster.rows[i], i);
  std::sort(members.begin(), members.end());
  return members;
}

// The membership scores: one line per gene of a cluster found, "geneID
// cluster score", clusters by their number (the result file's group, from
// 1), genes in the result file's order.
std::string scoresText(const ExpressionMatrix& matrix, const std::vector<FoundCluster>& found) {
  std::string text;
  char number[64];
  for (const FoundCluster& cluster : found) {
    for (const auto& [row, place] : inFileOrder(cluster)) {
      std::snprintf(number, sizeof number, "\t%d\t%f\n", cluster.search + 1,
                    place < cluster.scores.size() ? cluster.scores[place] : 1.0);
      text += matrix.geneID[static_cast<std::size_t>(row)];
      text += number;
    }
  }
  return text;
}

// The co-membership of each cluster found: a header line, then one line
// "cluster geneA geneB share" per pair of its shown genes (its members in
// the result file's order, then its nearest outsiders, nearest first).
std::string comembershipText(const ExpressionMatrix& matrix, const std::vector<FoundCluster>& found) {
  std::string text = "cluster\tgeneA\tgeneB\tshare\n";
  char share[64];
  for (const FoundCluster& cluster : found) {
    // Each shown gene's place among the genes the shares were listed for
    // (the members in the search's order, then the outsiders).
    std::vector<std::pair<int, std::size_t>> shown = inFileOrder(cluster);
    for (std::size_t o = 0; o < cluster.outsiders.size(); ++o) {
      shown.emplace_back(cluster.outsiders[o], cluster.rows.size() + o);
    }
    const std::size_t count = cluster.rows.size() + cluster.outsiders.size();
    auto pairShare = [&](std::size_t a, std::size_t b) {
      if (a > b) std::swap(a, b);
      // Pairs (a, b), a < b, row by row: those of rows 0..a-1 come first.
      const std::size_t at = a * count - a * (a + 1) / 2 + (b - a - 1);
      return at < cluster.pairShares.size() ? cluster.pairShares[at] : 0.0;
    };
    for (std::size_t i = 0; i < shown.size(); ++i) {
      for (std::size_t j = i + 1; j < shown.size(); ++j) {
        std::snprintf(share, sizeof share, "%f\n", pairShare(shown[i].second, shown[j].second));
        text += std::to_string(cluster.search + 1) + "\t" + matrix.geneID[static_cast<std::size_t>(shown[i].first)] +
                "\t" + matrix.geneID[static_cast<std::size_t>(shown[j].first)] + "\t" + share;
      }
    }
  }
  return text;
}

// One file of what the run found besides the result, replaced atomically.
bool writeExtra(const std::string& path, const char* what, const std::string& text) {
  AtomicOutputFile file(path);
  if (file.open()) {
    std::fputs(text.c_str(), file.stream());
    if (file.commit()) return true;
  }
  warn(std::string("the ") + what + " file was not written: " + file.error());
  return false;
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

int run(const std::vector<std::string>& positional, const RunOptions& options, Warnings& warnings,
        const RunHooks& hooks) {
  const std::span<const std::string> numeric(positional.data() + 2, 10);
  std::vector<std::string> readAs;
  // What was read of an argument is told even when another one is refused.
  const SearchParameters parameters = [&] {
    try {
      return convertParameters(numeric, &readAs);
    } catch (const RunError&) {
      for (const std::string& text : readAs) warnings.warnText(text);
      throw;
    }
  }();
  checkTagArguments(numeric);
  for (const std::string& text : readAs) warnings.warnText(text);
  for (const std::string& text : parameterWarnings(parameters)) warnings.warnText(text);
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
  warnAboutCounts(warnings, paths.data, counts, reader.notes());
  // What the parameters ask of this many genes is refused before any file
  // of the run is touched, when the count line can describe the file.
  // Otherwise the data file's own fault comes first, after the counts line,
  // as the body's faults do, and a file that holds no gene at all is read
  // before the parameters are held against it.
  SearchOptions search;
  search.threads = options.threads;
  search.reference = options.reference;
  search.seed = options.seed;
  search.roundStreams = options.roundStreams;
  search.runner = hooks.runner;
  search.figures = hooks.figures;
  search.comembership = !options.comembership.empty();
  auto checkForGenes = [&] {
    try {
      checkParametersForGenes(parameters, counts.geneCount, search);
    } catch (const ArgumentError& error) {
      throw argumentRefusal(error, numeric);
    }
  };
  const std::int64_t left = bytesLeft(data, reader.offset());
  const bool describesFile = counts.geneCount > 0 && counts.sampleCount >= 0 && countsFitFile(counts, left);
  if (describesFile) checkForGenes();
  std::FILE* log = startLog(paths, countsLine);
  struct LogCloser {
    std::FILE* f;
    ~LogCloser() { if (f) std::fclose(f); }
  } logCloser{log};
  checkCounts(counts, left);
  readExpressionBody(reader, counts, matrix);
  if (!describesFile) checkForGenes();
  warnAboutValues(warnings, paths.data, reader.notes());
  warnAboutGenesAfterCount(warnings, paths.data, counts, reader.notes());
  std::fclose(data);
  closer.f = nullptr;

  writeDump(paths, matrix);
  if (hooks.matrixRead) hooks.matrixRead(matrix, options);

  // The search is the library's, on a view of the tables just read; the
  // observer makes the screen, the log, the running cluster file, the
  // pause, the progress line and the warnings of what the search says.
  const std::size_t cells =
      static_cast<std::size_t>(matrix.geneCount) * static_cast<std::size_t>(matrix.sampleCount);
  MatrixView view;
  view.geneCount = matrix.geneCount;
  view.sampleCount = matrix.sampleCount;
  view.values = std::span<const double>(matrix.values.data(), cells);
  view.presentFlags = std::span<const int>(matrix.present.data(), cells);
  SearchResult result;
  try {
    ConsoleObserver observer(paths, matrix, static_cast<int>(parameters.wantedClusters), options.progress, warnings,
                             log);
    logCloser.f = nullptr;  // the observer has it now
    search.observer = &observer;
    result = findTightClusters(view, parameters, search);
  } catch (const std::bad_alloc&) {
    char text[300];
    std::snprintf(text, sizeof text,
                  "out of memory during the search of %d genes with %lld rounds for each k: a smaller argument 10 "
                  "(resampleRounds) needs less",
                  matrix.geneCount, static_cast<long long>(parameters.resampleRounds));
    throw RunError(text, kExitFailure);
  }
  const std::vector<int>& labels = result.labels;

  // wantedClusters + 1 groups: one per wanted cluster and the last, of the
  // genes in no tight cluster (wantedClusters is 0 to the gene count).
  const std::int64_t groupCount = std::int64_t{parameters.wantedClusters} + 1;
  if (!writeResult(paths, matrix, groupCount, labels)) return kExitFailure;
  bool extrasWritten = true;
  if (!options.scores.empty()) extrasWritten &= writeExtra(options.scores, "scores", scoresText(matrix, result.found));
  if (!options.comembership.empty()) {
    extrasWritten &= writeExtra(options.comembership, "co-membership", comembershipText(matrix, result.found));
  }
  if (!extrasWritten) return kExitFailure;
  // Someone watching a terminal is told where the result went; scripts and
  // logs of standard error see nothing on a clean run.
  if (::isatty(STDERR_FILENO) == 1) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: the result is in '%s' (qorvex-report makes a page of it)\n", programName(),
                 printable(paths.result).c_str());
  }
  return kExitOk;
}

}  // namespace

int runCommandLine(int argc, char** argv, const RunHooks& hooks) {
  setProgramName(hooks.programName);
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
    status = run(positional, options, warnings, hooks);
  } catch (const RunError& error) {
    std::fflush(stdout);
    warn(error.what());
    status = error.exitStatus();
  } catch (const ArgumentError& error) {
    std::fflush(stdout);
    warn(error.what());
    status = kExitUsage;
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
