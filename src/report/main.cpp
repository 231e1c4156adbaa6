// qorvex-report: turns a result file into one self-contained HTML page.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "files/files.h"
#include "report/report.h"

#ifndef QORVEX_VERSION
// Reads the command line, then turns one result file into the HTML page and, on request, a label
// table. run does the work and returns the exit status; usageError and failure print a message and
// hand back the status, so a caller can report and leave in one statement. Clashes between the
// file names are settled before the input is read or an output opened. Input and output errors get
// their status in run, while other standard exceptions pass through to main and become kInternal.
#define QORVEX_VERSION "unknown"
#endif

namespace {

// Printed with %s through data(), which relies on the view covering a whole string literal with
// its terminating zero.
constexpr std::string_view kProgram = "qorvex-report";

// Exit statuses, one per kind of failure.
enum Status : int {
  kOk = 0,
  kBadInput = 1,   // result file unreadable or malformed; the help or version not written
  kBadUsage = 2,   // command line
  kBadOutput = 3,  // page could not be written
  kInternal = 4,   // out of memory and the like
};

constexpr std::string_view kUsage =
    "Usage: qorvex-report RESULT_FILE [-o REPORT.html] [--labels LABELS.tsv]\n"
    "\n"
    "Reads a qorvex result file and writes one self-contained HTML page (XHTML with\n"
    "inline SVG; no scripts, nothing loaded from elsewhere) showing a summary of the\n"
    "tight clusters, a heatmap and a profile plot for each cluster found, and the\n"
    "genes in no tight cluster. Large clusters are aggregated or thinned, and the\n"
    "page says where. The page offers the label table for download and shows the\n"
    "run's parameters when the file is named qorvex_TAG.txt.\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE  write the page to FILE (default: RESULT_FILE with \".html\"\n"
    "                     appended, e.g. run.txt -> run.txt.html). The page is written\n"
    "                     to a temporary file beside FILE and renamed over it when\n"
    "                     complete; on failure nothing is left behind.\n"
    "      --labels FILE  also write the label table to FILE: a header line\n"
    "                     \"geneID<TAB>annotation<TAB>cluster\", then one line per gene\n"
    "                     in the result file's order, its cluster numbered from 1 in\n"
    "                     the order found, empty for a gene in no tight cluster\n"
    "  -h, --help         show this help and exit\n"
    "      --version      show the version and exit\n"
    "\n"
    "Exit status: 0 success, 1 unreadable or malformed result file (or the help or\n"
    "version could not be written), 2 bad usage, 3 the page could not be written,\n"
    "4 internal error (e.g. out of memory).\n";

// Every message has one form: the program's name and the text, with control
// bytes shown escaped.
int usageError(const std::string& what) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram.data(),
               qorvex::printable(what).c_str(), kProgram.data());
  return kBadUsage;
}

int failure(Status status, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kProgram.data(), qorvex::printable(what).c_str());
  return status;
}

// Standard output that cannot be written (a full disk, a closed pipe)
// makes the run a failure.
int finishStandardOutput(int status, const char* what) {
  // Output is buffered, so a failed write may show up only at the flush; ferror adds failures that
  // an earlier write already recorded on the stream.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return failure(kBadInput, std::string("cannot write ") + what + ": " + std::strerror(errno));
  }
  return status;
}

// Compares device and inode, so two spellings of a path, or a link and its target, count as one
// file. It is false when either name cannot be looked up, for example an output that does not
// exist yet.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Arguments are handled from left to right and the first help, version or usage error ends the
// run, so "-x --help" reports the unknown option. The file names are checked against each other
// only after the loop, when all are known.
int run(int argc, char** argv) {
  std::string input, output, labels;
  bool haveInput = false, haveOutput = false, haveLabels = false, optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!optionsDone && (arg == "-h" || arg == "--help")) {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return finishStandardOutput(kOk, "the help text");
    }
    if (!optionsDone && arg == "--version") {
      std::printf("%s %s\n", kProgram.data(), QORVEX_VERSION);
      return finishStandardOutput(kOk, "the version");
    }
    if (!optionsDone && (arg == "-o" || arg == "--output" || arg.starts_with("--output="))) {
      if (haveOutput) return usageError("the output file is given more than once");
      if (arg.starts_with("--output=")) {
        // Both "--output=" and "--labels=" are 9 characters long, so the value starts at index 9.
        output = arg.substr(9);
      } else {
        if (i + 1 >= argc) return usageError("option '" + std::string(arg) + "' needs a file name");
        // Takes the next argument whatever it looks like and steps over it: "-o --help" names a
        // file called "--help".
        output = argv[++i];
      }
      if (output.empty()) return usageError("the output file name is empty");
      haveOutput = true;
      continue;
    }
    if (!optionsDone && (arg == "--labels" || arg.starts_with("--labels="))) {
      if (haveLabels) return usageError("the label table file is given more than once");
      if (arg.starts_with("--labels=")) {
        labels = arg.substr(9);
      } else {
        if (i + 1 >= argc) return usageError("option '--labels' needs a file name");
        labels = argv[++i];
      }
      if (labels.empty()) return usageError("the label table file name is empty");
      haveLabels = true;
      continue;
    }
    // After "--" each option test is switched off, so a result file whose name begins with '-' can
    // be given.
    if (!optionsDone && arg == "--") {
      optionsDone = true;
      continue;
    }
    // Must stay below the known options, or it would reject them too. A lone "-" has size 1 and
    // passes on as a file name.
    if (!optionsDone && arg.size() > 1 && arg.front() == '-') {
      return usageError("unknown option '" + std::string(arg) + "'");
    }
    if (haveInput) return usageError("only one result file can be given (also got '" + std::string(arg) + "')");
    input = arg;
    haveInput = true;
  }
  if (!haveInput) return usageError("no result file given");
  if (input.empty()) return usageError("the result file name is empty");
  if (!haveOutput) output = input + ".html";
  if (sameFile(input, output)) {
    return usageError("the output file '" + output + "' is the result file itself");
  }
  // The names are compared as text as well, since sameFile cannot match files that do not exist.
  if (haveLabels && (labels == input || sameFile(input, labels))) {
    return usageError("the label table file '" + labels + "' is the result file itself");
  }
  // On a first run neither output may exist yet, so the text comparison is what catches the same
  // name given twice.
  if (haveLabels && (labels == output || sameFile(output, labels))) {
    return usageError("the label table file '" + labels + "' is the page itself");
  }

  using namespace qorvex::report;
  try {
    const ResultFile file = readResultFile(input);
    // The page is rendered in full before writeFileReplacing is entered, so an exception while
    // reading or rendering leaves the output path untouched. The label table is attempted only
    // after the page write has returned, and an OutputError from either write gives kBadOutput.
    writeFileReplacing(output, renderPage(file, input));
    if (haveLabels) writeFileReplacing(labels, labelTable(file));
  } catch (const InputError& e) {
    return failure(kBadInput, e.what());
  } catch (const OutputError& e) {
    return failure(kBadOutput, e.what());
  }
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  qorvex::openStandardDescriptors();
  qorvex::installSignalHandlers();
  try {
    // bad_alloc derives from std::exception, so its handler has to come first to give the fixed
    // message.
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return failure(kInternal, "out of memory");
  } catch (const std::exception& e) {
    return failure(kInternal, e.what());
  }
}
