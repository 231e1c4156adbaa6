// qorvex-report: turns a result file into one self-contained HTML page.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "files/files.h"
#include "report/report.h"

#ifndef QORVEX_VERSION
// Drives the report from the command line to the finished files. The run function first reads the
// arguments into strings and checks them against each other, so a usage error is returned before
// any input is read. It then parses the result file, loads the extra inputs if some were named,
// writes the gene lists if asked, and renders the page and the label table in memory before
// writing both in one call. Input and output errors become exit statuses there, while other
// standard exceptions pass up to main. Error messages go to standard error and start with the
// program's name.
#define QORVEX_VERSION "unknown"
#endif

namespace {

// The printf calls pass data() to %s, which needs a terminating NUL. That holds because this view
// covers a whole string literal; a view cut out of a longer text would print too much.
constexpr std::string_view kProgram = "qorvex-report";

// Exit statuses, one per kind of failure.
enum Status : int {
  kOk = 0,
  kBadInput = 1,   // result file unreadable or malformed; the help or version not written
  kBadUsage = 2,   // command line
  kBadOutput = 3,  // page could not be written
  kInternal = 4,   // out of memory and the like
};

// The text repeats facts that the code decides, such as the ".html" default, the option names and
// the exit status numbers, so a change to one needs a change to the other.
constexpr std::string_view kUsage =
    "Usage: qorvex-report RESULT_FILE [-o REPORT.html] [--labels LABELS.tsv]\n"
    "                     [--scores FILE] [--comembership FILE] [--log FILE]\n"
    "                     [--samples SHEET [--order-samples COLUMN]] [--values FILE]\n"
    "                     [--gene-lists DIR]\n"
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
    "\n"
    "The run's other files (each option adds views to the page; without any of\n"
    "them the page is the plain one):\n"
    "      --scores FILE  the membership scores qorvex wrote with --scores: shown\n"
    "                     in each member list, members ordered by score\n"
    "      --comembership FILE\n"
    "                     the co-membership shares qorvex wrote with --comembership:\n"
    "                     a heatmap of each cluster's genes and nearest outsiders\n"
    "      --log FILE     the run's log (PREFIXtemp_log_TAG.txt): the tracking of\n"
    "                     each search over k. Without it, a page with any of these\n"
    "                     options uses the log beside a result file named\n"
    "                     qorvex_TAG.txt, when that log is of the same run\n"
    "      --samples SHEET\n"
    "                     a tab-separated sample sheet (the sample id, then one or\n"
    "                     more annotation columns; qorvex-convert --sample-sheet\n"
    "                     writes one): annotation bars over the heatmaps\n"
    "      --order-samples COLUMN\n"
    "                     draw the samples in the order of that sheet column\n"
    "      --values FILE  the data file before standardising (qorvex-convert\n"
    "                     --values writes it): original levels in the profiles\n"
    "                     and tables\n"
    "      --gene-lists DIR\n"
    "                     write cluster_N.txt for each found cluster and\n"
    "                     universe.txt (every gene of the run) into DIR, one gene\n"
    "                     identifier per line, for enrichment tools\n"
    "  -h, --help         show this help and exit\n"
    "      --version      show the version and exit\n"
    "\n"
    "Exit status: 0 success, 1 unreadable or malformed result file (or the help or\n"
    "version could not be written), 2 bad usage, 3 the page or the label table\n"
    "could not be written (then neither is left behind), 4 internal error (e.g. out\n"
    "of memory).\n";

// Every message has one form: the program's name and the text, with control
// bytes shown escaped.
int usageError(const std::string& what) {
  // The string made by printable lives until the end of this statement, which is long enough for
  // fprintf to use its c_str().
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram.data(),
               qorvex::printable(what).c_str(), kProgram.data());
  return kBadUsage;
}

// Returning the status it was given lets a caller report and leave in one statement.
int failure(Status status, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kProgram.data(), qorvex::printable(what).c_str());
  return status;
}

// Standard output that cannot be written (a full disk, a closed pipe)
// makes the run a failure.
int finishStandardOutput(int status, const char* what) {
  // Output to stdout may sit in a buffer, so a failed write can first show up at this flush. The
  // ferror test also catches a failure from an earlier write whose error flag is still set.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return failure(kBadInput, std::string("cannot write ") + what + ": " + std::strerror(errno));
  }
  return status;
}

// Comparing device and inode finds one file behind two spellings, a hard link or a symbolic link.
// If either path cannot be examined the answer is false, which is the normal case for an output
// that does not exist yet.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Arguments are taken from left to right and the first decisive one ends the run: "--help" before
// an unknown option prints the help, after it the usage error wins.
int run(int argc, char** argv) {
  std::string input, output, labels, geneLists;
  bool haveInput = false, haveOutput = false, haveLabels = false, optionsDone = false;
  qorvex::report::ExtraInputs extra;
  // The options that name one file each: "--name FILE" or "--name=FILE".
  struct FileOption {
    // The words in `what` go into the error messages, and `value` points at the string the option
    // fills.
    std::string_view name, what;
    std::string* value;
  };
  const FileOption fileOptions[] = {
      {"--scores", "the scores file", &extra.scores},
      {"--comembership", "the co-membership file", &extra.comembership},
      {"--log", "the log file", &extra.log},
      {"--samples", "the sample sheet", &extra.samples},
      {"--order-samples", "the column to order the samples by", &extra.orderSamplesBy},
      {"--values", "the values file", &extra.values},
      {"--gene-lists", "the gene list directory", &geneLists},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const FileOption* option = nullptr;
    for (const FileOption& o : fileOptions) {
      // An argument matches if it is the name itself or the name followed directly by '=', so
      // "--logs" is not taken for "--log".
      if (!optionsDone && (arg == o.name || (arg.starts_with(o.name) && arg.substr(o.name.size()).starts_with("=")))) {
        option = &o;
      }
    }
    if (option) {
      // No separate flag is needed to spot a repeated option: an empty value is refused below, so
      // a string that is not empty means the option was already given.
      if (!option->value->empty()) return usageError(std::string(option->what) + " is given more than once");
      // After a match, a longer argument can only be the '=' form. For "--log=run.txt" the name
      // has 5 characters, and the text from position 6 on is "run.txt".
      if (arg.size() > option->name.size()) {
        *option->value = arg.substr(option->name.size() + 1);
      } else {
        // The next argument is taken as the value whatever it looks like, even if it starts with
        // '-'.
        if (i + 1 >= argc) return usageError("option '" + std::string(option->name) + "' needs a value");
        *option->value = argv[++i];
      }
      if (option->value->empty()) return usageError(std::string(option->what) + " is empty");
      continue;
    }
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
        // Nine is the length of "--output=", and "--labels=" below has the same length.
        output = arg.substr(9);
      } else {
        if (i + 1 >= argc) return usageError("option '" + std::string(arg) + "' needs a file name");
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
    if (!optionsDone && arg == "--") {
      // From here on the option tests are skipped, so a result file whose name starts with '-' can
      // be given after "--".
      optionsDone = true;
      continue;
    }
    // A lone "-" has size 1 and is therefore not an option; it goes on to be taken as the result
    // file's name.
    if (!optionsDone && arg.size() > 1 && arg.front() == '-') {
      return usageError("unknown option '" + std::string(arg) + "'");
    }
    if (haveInput) return usageError("only one result file can be given (also got '" + std::string(arg) + "')");
    input = arg;
    haveInput = true;
  }
  if (!haveInput) return usageError("no result file given");
  if (input.empty()) return usageError("the result file name is empty");
  // The default has to be filled in before the comparisons below, which use output whether or not
  // it was given.
  if (!haveOutput) output = input + ".html";
  if (sameFile(input, output)) {
    return usageError("the output file '" + output + "' is the result file itself");
  }
  // The plain comparison of names catches equal paths even when the file does not exist, where
  // sameFile answers false.
  if (haveLabels && (labels == input || sameFile(input, labels))) {
    return usageError("the label table file '" + labels + "' is the result file itself");
  }
  // On a first run neither output exists yet, so the comparison of names is what finds the same
  // path given twice.
  if (haveLabels && (labels == output || sameFile(output, labels))) {
    return usageError("the label table file '" + labels + "' is the page itself");
  }

  if (!extra.orderSamplesBy.empty() && extra.samples.empty()) {
    return usageError("--order-samples needs a sample sheet (--samples SHEET)");
  }
  // The column in orderSamplesBy is left out of this list because it is not a path.
  for (const std::string* named : {&extra.scores, &extra.comembership, &extra.log, &extra.samples, &extra.values}) {
    if (!named->empty() && (*named == output || sameFile(output, *named))) {
      return usageError("the output file '" + output + "' is the input file '" + *named + "'");
    }
  }
  // The gene list directory does not count, since it changes nothing on the page. Nor need
  // orderSamplesBy be tested: the check above ensures that a sample sheet comes with it.
  const bool extended = !extra.scores.empty() || !extra.comembership.empty() || !extra.log.empty() ||
                        !extra.samples.empty() || !extra.values.empty();
  // The log is searched for only if another option already makes the page an extended one, so a
  // plain page stays plain.
  extra.findLog = extended && extra.log.empty();

  using namespace qorvex::report;
  try {
    const ResultFile file = readResultFile(input);
    PageExtras extras;
    if (extended) extras = loadExtras(file, input, extra);
    // This is a copy, because writeGeneLists adds its own warnings to the ones from loading.
    std::vector<std::string> warnings = extras.warnings;
    // The lists are written before the page is rendered and are not part of the joint write below,
    // so they stay in the directory if a later step fails.
    if (!geneLists.empty()) writeGeneLists(geneLists, file, warnings);
    for (const std::string& w : warnings) std::fprintf(stderr, "%s: warning: %s\n", kProgram.data(), qorvex::printable(w).c_str());
    // The page and the label table are put in place together or not at all.
    const std::string page = extended ? renderPage(file, input, extras) : renderPage(file, input);
    // Both texts are complete before the first output is written, so an exception while rendering
    // leaves an earlier page and table as they were.
    const std::string table = haveLabels ? labelTable(file) : std::string();
    std::vector<OutputFile> outputs = {{output, page}};
    if (haveLabels) outputs.push_back({labels, table});
    writeFilesReplacing(outputs);
  } catch (const InputError& e) {
    return failure(kBadInput, e.what());
  } catch (const OutputError& e) {
    return failure(kBadOutput, e.what());
  }
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  // Both set-up calls come before run, so they have taken effect by the time the first file is
  // opened.
  qorvex::openStandardDescriptors();
  qorvex::installSignalHandlers();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // The handler for bad_alloc has to precede the one for std::exception, its base class, which
    // would otherwise catch it and print what() instead.
    return failure(kInternal, "out of memory");
  } catch (const std::exception& e) {
    return failure(kInternal, e.what());
  }
}
