// qorvex-convert: turns a CSV, TSV or GEO series matrix file into a qorvex
// data file, preparing the values on the way when asked.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "convert/convert.h"
#include "files/files.h"

#ifndef QORVEX_VERSION
// Stands in only when the build has not defined QORVEX_VERSION; --version prints whichever
// applies, as in "qorvex-convert unknown".
#define QORVEX_VERSION "unknown"
#endif

namespace {

using namespace qorvex::convert;

constexpr const char* kProgram = "qorvex-convert";

// Exit statuses, one per kind of failure.
enum Status : int {
  // The enumeration is unscoped with int beneath it, so a status can be returned directly as the
  // int that run and main give back.
  kOk = 0,
  kFailed = 1,    // unreadable or unconvertible data, unwritable output
  kBadUsage = 2,  // command line
};

// Written to standard output as it stands for --help. The "100 times" and "64M" of --max-inflated
// are typed into the text, while the limit itself is worked out from kInflateRatio and
// kInflateFloor, so a change to either constant has to be repeated here.
constexpr std::string_view kUsage =
    "Usage: qorvex-convert IN [-o OUT] [options]\n"
    "\n"
    "Converts an expression matrix into a qorvex data file. IN is comma- or\n"
    "tab-separated text (the separator is sniffed from the header line), plain or\n"
    "gzip-compressed, or a GEO series matrix file (the table between\n"
    "!series_matrix_table_begin and !series_matrix_table_end). Its first row holds\n"
    "the sample names, its first column the gene identifiers. Quoted fields (with\n"
    "\"\" for a quote, separators and line breaks inside), a UTF-8 byte-order mark\n"
    "and LF, CR LF or CR line ends are read; lines with nothing on them are skipped.\n"
    "A qorvex data file (its count line first) is read as well, its second column\n"
    "as the annotation, so that it can be prepared further.\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT         the data file to write (default: IN with a trailing\n"
    "                           .gz and one more extension replaced by .qorvex.txt).\n"
    "                           It is written under a temporary name beside OUT and\n"
    "                           renamed over it when complete; an OUT that is a\n"
    "                           symbolic link or not a regular file is refused.\n"
    "      --sep tab|comma|C    the separator, instead of sniffing it\n"
    "      --annotation-column N|NAME\n"
    "                           the column (number from 1, or header name) holding\n"
    "                           the annotation; it is not a sample. Without it the\n"
    "                           identifier is repeated as the annotation.\n"
    "      --na-values LIST     comma-separated spellings of a missing value, instead\n"
    "                           of the default: NA,NaN,nan,null,.,-  (an empty field is\n"
    "                           always missing; --na-values '' leaves only that)\n"
    "      --max-inflated SIZE  the most text a gzip IN may inflate to, in bytes or\n"
    "                           with K, M, G or T (powers of 1024); by default 100\n"
    "                           times the size of IN, and at least 64M, so that a\n"
    "                           small file cannot take the machine's memory\n"
    "\n"
    "Preparation, each step on request and in this order:\n"
    "      --log2               every value v becomes log2(v + pseudocount); a value\n"
    "                           at or below -pseudocount becomes missing\n"
    "      --pseudocount X      the pseudocount of --log2 (default 1)\n"
    "      --min-present F      drop genes with fewer present values than F x samples\n"
    "                           (F from 0 to 1)\n"
    "      --top-variance N     keep the N genes of largest variance (ties by file\n"
    "                           order; genes with fewer than 2 values rank last)\n"
    "      --center             subtract each gene's mean over its present values\n"
    "      --standardize        each gene to mean 0 and standard deviation 1 over its\n"
    "                           present values (sample standard deviation, n - 1);\n"
    "                           genes whose values are all equal, or that have fewer\n"
    "                           than 2 values, are dropped\n"
    "\n"
    "Side files:\n"
    "      --values FILE        also write the data file before --center or\n"
    "                           --standardize: the same genes after the same steps,\n"
    "                           without the scaling (qorvex-report --values shows the\n"
    "                           original levels from it)\n"
    "      --sample-sheet FILE  write the samples of a GEO series matrix file (the\n"
    "                           !Sample_title, !Sample_source_name_ch1 and\n"
    "                           !Sample_characteristics_ch1 lines) as a tab-separated\n"
    "                           sheet: \"sample\", \"title\", \"source\", then one column\n"
    "                           per characteristic, one line per sample of the data\n"
    "                           file (qorvex-report --samples reads it)\n"
    "  -h, --help               show this help and exit\n"
    "      --version            show the version and exit\n"
    "\n"
    "Refused, with the file, line and column: rows whose field count differs from\n"
    "the header's, values that are neither numbers nor missing, identifiers,\n"
    "annotations or names holding a tab or line break, an empty file, a file without\n"
    "genes or samples, and a step that would leave no gene or give a value that is\n"
    "not finite. Repeated identifiers and empty or repeated sample names are warned\n"
    "about. A summary of what was read and dropped goes to standard error.\n"
    "\n"
    "Exit status: 0 success, 1 unreadable or unconvertible input or unwritable\n"
    "output, 2 bad usage.\n";

// Messages show control bytes escaped, as the other programs show them.
int usageError(const std::string& what) {
  // `what` often quotes a raw argument, so it passes through printable and is handed over as data
  // for %s, never as the format string. Returning the status lets run report and leave in one
  // statement.
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram,
               qorvex::printable(what).c_str(), kProgram);
  return kBadUsage;
}

// The counterpart of usageError for trouble with data or output: one line without the pointer to
// --help, and status 1. The handlers in main and the failed writes of --help and --version end
// here.
int failure(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kProgram, qorvex::printable(what).c_str());
  return kFailed;
}

// Compares device and inode rather than spelling, so "a.csv", "./a.csv" and a link to it count as
// one file. When either path cannot be examined the answer is false, which is the ordinary case
// for an output that does not exist yet; callers therefore compare the path strings as well.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Takes the text only when the whole of it is one finite number: "1e-3" passes, while "1.5x" stops
// short of the end and is refused. from_chars also reads "inf" and "nan", which is why isfinite is
// asked, and it takes neither a leading blank nor a plus sign. Ranges are left to the caller.
std::optional<double> parseReal(std::string_view text) {
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Whole text or nothing, as in parseReal. With an unsigned type from_chars knows no minus sign, so
// "-1" fails instead of wrapping round, and a number too large for size_t is refused through ec.
// Zero is accepted here and turned away by the caller.
std::optional<std::size_t> parseCount(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A size in bytes: a whole number from 1, with an optional K, M, G or T
// (powers of 1024).
std::optional<std::uint64_t> parseSize(std::string_view text) {
  // Stays 0 when no unit is given, so that the range check and the final shift below serve plain
  // byte counts too.
  unsigned shift = 0;
  if (!text.empty()) {
    const char unit = text.back();
    const std::string_view units = "KMGT";
    // Clearing bit 0x20 folds a lower-case letter to upper case, so "20g" and "20G" read alike.
    // The position in "KMGT" gives the power: G is at 2, so the shift is 30 and 20G becomes 20 x
    // 2^30 = 21474836480.
    if (const std::size_t at = units.find(static_cast<char>(unit & ~0x20)); at != std::string_view::npos) {
      shift = 10 * static_cast<unsigned>(at + 1);
      text.remove_suffix(1);
    }
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text is tested after the unit has been cut off, so a lone "K" is refused as empty.
  // Comparing with the maximum shifted right finds an overflow before it can happen: with T the
  // shift is 40 and the largest value let through is 2^24 - 1 = 16777215.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > (UINT64_MAX >> shift)) {
    return std::nullopt;
  }
  return value << shift;
}

// Splits at commas, trims blanks and tabs, and leaves out items with nothing in them: "NA, ,-"
// gives "NA" and "-". An empty list gives no items at all.
std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> items;
  if (list.empty()) return items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    std::string_view item = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Values are compared without their surrounding blanks; so are the spellings.
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Nothing is lost by dropping an empty item, since an empty field counts as missing whatever
    // the list says.
    if (!item.empty()) items.emplace_back(item);
    // The test comes after the item is stored, so the text behind the last comma is taken in
    // before the loop ends.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

// What the command line asked for, filled by run before any input is read. An empty `values` or
// `sampleSheet` means that side file was not requested, which holds because run refuses empty
// names for them.
struct Arguments {
  std::string input, output, values, sampleSheet;
  ReadOptions read;
  PrepareOptions prepare;
  // Kept apart from the number itself, so that run can tell a --pseudocount that was given, even
  // one equal to the default, and refuse it without --log2.
  bool havePseudocount = false;
  std::optional<std::uint64_t> maxInflated;
};

// Works in four stages: parse the arguments, check them against each other, read and prepare the
// matrix, then write the files and the summary. Misuse of the command line is returned as status 2
// before the input is opened; data and output errors arrive as exceptions, which main turns into
// status 1.
int run(int argc, char** argv) {
  Arguments args;
  // `haveInput` and `haveOutput` record that a name was given, which an empty string could not
  // show: an empty input argument is noted here and refused after the loop with its own message.
  bool haveInput = false, haveOutput = false, optionsDone = false;
  bool haveSep = false, haveAnnotation = false, haveNa = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone "-" is taken as a file name like any other, and after "--" so is everything, which is
    // how a file whose name starts with a dash can be given.
    if (optionsDone || arg == "-" || arg.empty() || arg.front() != '-') {
      if (haveInput) return usageError("only one input file can be given (also got '" + std::string(arg) + "')");
      args.input = arg;
      haveInput = true;
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      // Standard output is buffered, so a full disk or closed pipe may show only at the flush; its
      // result decides the status. The return is immediate, so arguments after --help are not
      // looked at and no input is needed.
      return std::fflush(stdout) == 0 ? kOk : failure("cannot write the help text");
    }
    if (arg == "--version") {
      std::printf("%s %s\n", kProgram, QORVEX_VERSION);
      return std::fflush(stdout) == 0 ? kOk : failure("cannot write the version");
    }
    // Options with a value, as "--name VALUE" or "--name=VALUE".
    std::string name(arg);
    std::optional<std::string> inlineValue;
    // Only long names are split, and at the first equals sign: "--sep==" becomes "--sep" with the
    // value "=". "-o=x" is left whole and ends up as an unknown option.
    if (const std::size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.erase(eq);
    }
    // Gives the inline value, or else takes the next argument whatever it looks like, so
    // "--pseudocount -1" reaches the range check with "-1". It moves `i` past that argument, so it
    // must be called no more than once for an option.
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    // Marks the option as seen and answers true the first time only.
    auto once = [&](bool& seen) {
      const bool again = seen;
      seen = true;
      return !again;
    };
    const bool flag = name == "--log2" || name == "--center" || name == "--standardize";
    // Without this test "--log2=0" would have its value dropped and switch the step on.
    if (flag && inlineValue) return usageError("option '" + name + "' takes no value");
    if (name == "--log2") {
      args.prepare.log2 = true;
    } else if (name == "--center" || name == "--standardize") {
      const Scaling wanted = name == "--center" ? Scaling::center : Scaling::standardize;
      // Repeating the same scaling is harmless; only asking for both kinds is refused, since
      // `scaling` holds a single choice.
      if (args.prepare.scaling != Scaling::none && args.prepare.scaling != wanted) {
        return usageError("--center and --standardize exclude each other");
      }
      args.prepare.scaling = wanted;
    } else if (name == "--values" || name == "--sample-sheet") {
      const std::optional<std::string> v = value();
      if (!v) return usageError("option '" + name + "' needs a value");
      std::string& target = name == "--values" ? args.values : args.sampleSheet;
      // The target being filled already serves as the "seen" mark, so no flag is needed. This
      // relies on the empty name being refused before it could be stored.
      if (!target.empty()) return usageError("option '" + name + "' is given more than once");
      if (v->empty()) return usageError("the file name of " + name + " is empty");
      target = *v;
    } else if (name == "-o" || name == "--output" || name == "--sep" || name == "--annotation-column" ||
               name == "--na-values" || name == "--pseudocount" || name == "--min-present" ||
               name == "--top-variance" || name == "--max-inflated") {
      const std::optional<std::string> v = value();
      if (!v) return usageError("option '" + name + "' needs a value");
      // Each branch below sets this to whether the option appears for the first time, and the one
      // test after the chain reports a repeat. A bad value is therefore reported ahead of the
      // repetition.
      bool fresh = true;
      if (name == "-o" || name == "--output") {
        fresh = once(haveOutput);
        if (v->empty()) return usageError("the output file name is empty");
        args.output = *v;
      } else if (name == "--sep") {
        fresh = once(haveSep);
        // Besides the word, both a real tab character and the two characters backslash and t are
        // accepted, as shells differ in how easily a tab can be typed.
        if (*v == "tab" || *v == "\\t" || *v == "\t") {
          args.read.separator = '\t';
        } else if (*v == "comma") {
          args.read.separator = ',';
        } else if (*v == "semicolon") {
          // The quote and the line breaks are kept out because they already have a meaning in the
          // text being read: one encloses fields, the others end rows. The size is counted in
          // bytes, so a character that takes several bytes in UTF-8 is refused.
          args.read.separator = ';';
        } else if (v->size() == 1 && *v != "\"" && *v != "\n" && *v != "\r") {
          args.read.separator = (*v)[0];
        } else {
          return usageError("--sep takes tab, comma, semicolon or one character (got '" + *v + "')");
        }
      } else if (name == "--annotation-column") {
        fresh = once(haveAnnotation);
        if (v->empty()) return usageError("--annotation-column needs a column number or a header name");
        args.read.annotationColumn = *v;
      } else if (name == "--na-values") {
        fresh = once(haveNa);
        args.read.missingSpellings = splitList(*v);
      } else if (name == "--pseudocount") {
        fresh = once(args.havePseudocount);
        const std::optional<double> x = parseReal(*v);
        if (!x || *x < 0.0) return usageError("--pseudocount needs a number of 0 or more (got '" + *v + "')");
        args.prepare.pseudocount = *x;
      } else if (name == "--min-present") {
        // Asked before the assignment below, which would make the option look repeated. What
        // counts is that a value is present, so "--min-present 0" is remembered as given too.
        fresh = !args.prepare.minPresent;
        const std::optional<double> x = parseReal(*v);
        if (!x || *x < 0.0 || *x > 1.0) return usageError("--min-present needs a fraction from 0 to 1 (got '" + *v + "')");
        args.prepare.minPresent = *x;
      } else if (name == "--max-inflated") {
        fresh = !args.maxInflated;
        // A text that cannot be parsed leaves this without a value, but the next line then
        // returns, so the default limit never quietly replaces a mistyped one.
        args.maxInflated = parseSize(*v);
        if (!args.maxInflated) return usageError("--max-inflated needs a size from 1, as 500M or 20G (got '" + *v + "')");
      } else {
        // The last branch is --top-variance by elimination. An option added to the list in the
        // outer condition needs its own branch above, or its value would be taken for a gene
        // count.
        fresh = !args.prepare.topVariance;
        const std::optional<std::size_t> x = parseCount(*v);
        if (!x || *x == 0) return usageError("--top-variance needs a whole number of genes from 1 (got '" + *v + "')");
        args.prepare.topVariance = *x;
      }
      if (!fresh) return usageError("option '" + name + "' is given more than once");
    } else {
      // Shows the argument as typed, with any "=VALUE" still attached, rather than the shortened
      // `name`.
      return usageError("unknown option '" + std::string(arg) + "'");
    }
  }
  if (!haveInput) return usageError("no input file given");
  if (args.input.empty()) return usageError("the input file name is empty");
  // Checks that involve several options wait until the loop is over, so the order on the command
  // line makes no difference: --pseudocount may come before --log2.
  if (args.havePseudocount && !args.prepare.log2) return usageError("--pseudocount is used only with --log2");
  // Filled in before the comparisons below, so a derived name is held to the same rules as one
  // given with -o.
  if (!haveOutput) args.output = defaultOutputPath(args.input);
  // The string comparison still catches equal names when the file cannot be examined, where
  // sameFile answers false.
  if (args.output == args.input || sameFile(args.input, args.output)) {
    return usageError("the output file '" + args.output + "' is the input file itself");
  }
  if (!args.values.empty() && args.prepare.scaling == Scaling::none) {
    return usageError("--values is used only with --center or --standardize (without them the data file holds the "
                      "values unscaled)");
  }
  const std::pair<const char*, const std::string*> sideFiles[] = {{"--values", &args.values},
                                                                  {"--sample-sheet", &args.sampleSheet}};
  // A side file must be neither the input, which it would overwrite, nor the data file, which is
  // written first and would be replaced by it.
  for (const auto& [option, path] : sideFiles) {
    if (path->empty()) continue;
    for (const std::string* other : {&args.input, &args.output}) {
      if (*path == *other || sameFile(*path, *other)) {
        return usageError("the file of " + std::string(option) + " '" + *path + "' is the " +
                          (other == &args.input ? "input" : "output") + " file");
      }
    }
  }
  // The first test is needed because two side files that were not requested are both empty and
  // would compare equal.
  if (!args.values.empty() && args.values == args.sampleSheet) {
    return usageError("--values and --sample-sheet name the same file '" + args.values + "'");
  }

  const std::string& in = args.input;
  ReadReport read;
  std::string text = readInputFile(in, args.maxInflated);
  // Has to come before parseMatrix, which takes the text over by move and leaves nothing
  // dependable in `text`.
  const SeriesSamples series = args.sampleSheet.empty() ? SeriesSamples{} : readSeriesSamples(text);
  Matrix matrix = parseMatrix(std::move(text), in, args.read, read);
  // Can be asked only now, as parseMatrix is what fills `read`. Nothing has been written at this
  // point, so the refusal leaves existing files as they were.
  if (!args.sampleSheet.empty() && !read.seriesMatrix) {
    throw InputError("'" + in + "' is no GEO series matrix file (it has no " +
                     "!series_matrix_table_begin line), so --sample-sheet has no sample lines to write");
  }
  // Both counts are taken before prepareMatrix changes the matrix in place; the "read" line of the
  // summary needs the figures of the input, and the "wrote" line those that remain.
  const std::size_t genesRead = matrix.geneCount();
  const std::size_t missingRead = matrix.missingCount();
  const std::string shownIn = qorvex::printable(in);
  // This and the two blocks after it only warn: the repeated or empty names stay in the matrix and
  // the conversion goes on. Names taken from the file pass through printable before they reach the
  // terminal.
  if (read.duplicateIds > 0) {
    std::fprintf(stderr,
                 "%s: warning: '%s': %zu gene %s an identifier seen before; the first is '%s' on line %zu "
                 "(first on line %zu). They stay separate genes.\n",
                 kProgram, shownIn.c_str(), read.duplicateIds, read.duplicateIds == 1 ? "repeats" : "rows repeat",
                 qorvex::printable(read.firstDuplicate).c_str(), read.firstDuplicateLine, read.firstDuplicateOriginal);
  }
  if (read.emptySampleNames > 0) {
    const bool one = read.emptySampleNames == 1;
    std::fprintf(stderr,
                 "%s: warning: '%s': %zu %s no name (an empty or blank title); the first is on line %zu, column %zu. "
                 "%s as written.\n",
                 kProgram, shownIn.c_str(), read.emptySampleNames, one ? "sample has" : "samples have",
                 read.sampleNameLine, read.firstEmptySampleColumn, one ? "It stays" : "They stay");
  }
  if (read.duplicateSampleNames > 0) {
    std::fprintf(stderr,
                 "%s: warning: '%s': %zu %s a name seen before; the first is '%s' on line %zu, column %zu "
                 "(first in column %zu). They stay separate samples.\n",
                 kProgram, shownIn.c_str(), read.duplicateSampleNames,
                 read.duplicateSampleNames == 1 ? "sample repeats" : "samples repeat",
                 qorvex::printable(read.firstDuplicateSample).c_str(), read.sampleNameLine,
                 read.firstDuplicateSampleColumn, read.firstDuplicateSampleOriginal);
  }
  // Filled only when --values was given; otherwise prepareMatrix gets a null pointer and this
  // matrix is not used again.
  Matrix unscaled;
  const PrepareReport prepared = prepareMatrix(matrix, args.prepare, in, args.values.empty() ? nullptr : &unscaled);
  // Made before the first file is written, so that an error while formatting the sheet leaves all
  // the outputs untouched. It is formatted after the preparation, from the matrix that goes into
  // the data file.
  const std::string sheet = args.sampleSheet.empty() ? std::string() : formatSampleSheet(series, matrix, in);
  writeFileReplacing(args.output, formatDataFile(matrix));
  if (!args.values.empty()) writeFileReplacing(args.values, formatDataFile(unscaled));
  if (!args.sampleSheet.empty()) writeFileReplacing(args.sampleSheet, sheet);

  // The order of the tests matters: a series matrix table or a qorvex data file also has a
  // separator, and is to be named by its format rather than by that character.
  std::string how = read.seriesMatrix ? "series matrix table" : read.countLine ? "qorvex data file" : read.separator == ',' ? "comma-separated" :
                    read.separator == '\t' ? "tab-separated" : "separated by '" + qorvex::printable(std::string(1, read.separator)) + "'";
  if (read.byteOrderMark) how += ", byte-order mark skipped";
  std::fprintf(stderr, "%s: read '%s' (%s): %zu genes, %zu samples, %zu missing values\n", kProgram, shownIn.c_str(),
               how.c_str(), genesRead, matrix.sampleCount(), missingRead);
  if (args.prepare.log2) {
    // The same text is used for the pseudocount and for the bound: with 1, values at or below -1
    // are the ones reported, because v + 1 is then 0 or less and has no finite logarithm.
    const std::string pc = formatNumber(args.prepare.pseudocount);
    std::fprintf(stderr, "%s: --log2 (pseudocount %s): %zu values at or below -%s made missing\n", kProgram,
                 pc.c_str(), prepared.log2Missing, pc.c_str());
  }
  // Tests whether the option was given, not its value, so a fraction of 0 still gets its line, as
  // a step that was asked for.
  if (args.prepare.minPresent) {
    std::fprintf(stderr, "%s: --min-present %s: %zu genes dropped\n", kProgram,
                 formatNumber(*args.prepare.minPresent).c_str(), prepared.droppedSparse);
  }
  if (args.prepare.topVariance) {
    std::fprintf(stderr, "%s: --top-variance %zu: %zu genes dropped\n", kProgram, *args.prepare.topVariance,
                 prepared.droppedVariance);
  }
  if (args.prepare.scaling == Scaling::center) std::fprintf(stderr, "%s: --center: every gene centred\n", kProgram);
  if (args.prepare.scaling == Scaling::standardize) {
    const StandardizeReport& s = prepared.standardize;
    // The total is the sum of the two reasons, each dropped gene being counted under one of them:
    // 3 without spread and 2 with too few values show as 5 dropped.
    std::fprintf(stderr, "%s: --standardize: %zu genes dropped (%zu without spread, %zu with fewer than 2 values)\n",
                 kProgram, s.withoutSpread + s.tooFewValues, s.withoutSpread, s.tooFewValues);
  }
  std::fprintf(stderr, "%s: wrote '%s': %zu genes, %zu samples, %zu missing values\n", kProgram,
               qorvex::printable(args.output).c_str(), matrix.geneCount(), matrix.sampleCount(), matrix.missingCount());
  if (!args.values.empty()) {
    std::fprintf(stderr, "%s: wrote '%s': the same genes before %s\n", kProgram, qorvex::printable(args.values).c_str(),
                 args.prepare.scaling == Scaling::center ? "--center" : "--standardize");
  }
  if (!args.sampleSheet.empty()) {
    // Counts the tabs in the header line, which is one less than its columns, so the leading
    // "sample" column is left out: "sample", "title", "source" and one characteristic have 3 tabs
    // and are reported as 3. The sheet must hold a line break for this range to be valid.
    const std::size_t columns = static_cast<std::size_t>(
        std::count(sheet.begin(), sheet.begin() + static_cast<std::ptrdiff_t>(sheet.find('\n')), '\t'));
    std::fprintf(stderr, "%s: wrote sample sheet '%s': %zu samples, %zu annotation columns\n", kProgram,
                 qorvex::printable(args.sampleSheet).c_str(), matrix.sampleCount(), columns);
  }
  return kOk;
}

}  // namespace

// The two set-up calls come first, so they have taken effect before run opens a file. Every
// exception derived from std::exception becomes one message and status 1; usage errors do not pass
// this way, as run returns their status itself.
int main(int argc, char** argv) {
  qorvex::openStandardDescriptors();
  qorvex::installSignalHandlers();
  try {
    return run(argc, argv);
  } catch (const InputError& e) {
    return failure(e.what());
  } catch (const OutputError& e) {
    return failure(e.what());
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so this handler must stand before the general
    // one to give its plainer message.
    return failure("out of memory");
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}
