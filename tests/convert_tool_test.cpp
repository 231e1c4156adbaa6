// qorvex-convert run as a user runs it: command lines, exit statuses, the
// summary and warnings on standard error, the files it writes; and the bundled
// leukemia data written as a CSV and converted back, on which qorvex must write
// exactly the files it writes from the bundled data file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "file_helpers.h"

namespace {

namespace fs = std::filesystem;
using qorvex::testfiles::quote;
using qorvex::testfiles::readFile;
using qorvex::testfiles::writeFile;

using qorvex::testfiles::RunResult;

// Gives a test its own scratch directory to run the programs in. The tests pass bare file names on
// the command line and look for the results under dir_, so a test sees only its own files.
class ConvertTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterized test's name contains '/', which would turn the directory name into a nested
    // path.
    for (char& c : name) c = c == '/' ? '_' : c;
    // The process id separates test processes running at the same time, and the test name
    // separates the tests within one process.
    dir_ = fs::temp_directory_path() / ("qorvex-convert-" + std::to_string(::getpid()) + "-" + name);
    // Process ids are reused, so a directory kept by an earlier failed run may have this very
    // name; its files would upset the checks on directory contents.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // After a failure the directory stays, so that the inputs and outputs can be looked at.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  RunResult run(const std::string& binary, const std::vector<std::string>& args) {
    std::vector<std::string> command = {binary};
    command.insert(command.end(), args.begin(), args.end());
    // Both streams are captured in files inside dir_; the result holds their text, so the files
    // can go before it is returned.
    RunResult result = qorvex::testfiles::runIn(dir_, command, dir_ / ".stdout", dir_ / ".stderr");
    // Without these removals the capture files would show up in files(dir_) and break the exact
    // comparisons of the directory's contents.
    fs::remove(dir_ / ".stdout");
    fs::remove(dir_ / ".stderr");
    return result;
  }
  RunResult convert(const std::vector<std::string>& args) { return run(QORVEX_CONVERT_BINARY, args); }

  // Lists bare names, not paths, so that the listings of two directories can be compared; the set
  // makes the unspecified iteration order irrelevant. It does not descend into subdirectories.
  std::set<std::string> files(const fs::path& dir) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path dir_;
};

const std::string kCsv = "id,S1,S2\ng1,1,NA\ng2,3,4\ng1,5,6\n";
// Sample names that are empty, blank or repeated: kept, with a warning.
const std::string kNames = "id,S1,,S1, ,S2\ng1,1,2,3,4,5\n";

TEST_F(ConvertTool, CommandLines) {
  // One command line and what it must lead to. With status 0 an empty outFile means that the files
  // are not checked; with any other status it means that no new file may appear.
  struct Case {
    std::vector<std::string> args;
    // 0 for success, 1 when the input cannot be read or converted or the output cannot be written,
    // 2 for a mistake in the command line itself.
    int status;
    std::string err;       // a part of standard error ("" for empty)
    std::string outFile;   // the file expected afterwards, or ""
    std::string contents;  // its contents
  };
  // What kCsv becomes without any filter: a line with the gene and sample counts, the titles, then
  // the rows. The identifier is repeated as the annotation, NA turns into an empty field, and both
  // g1 rows are kept.
  const std::string converted = "3\t2\nid\tannotation\tS1\tS2\ng1\tg1\t1\t\ng2\tg2\t3\t4\ng1\tg1\t5\t6\n";
  writeFile(dir_ / "in.csv", kCsv);
  // Compressed once; the bytes are kept in memory because the loop below empties the directory
  // before each case.
  ASSERT_EQ(std::system(("gzip -k " + quote((dir_ / "in.csv").string())).c_str()), 0);
  const std::string gzipped = readFile(dir_ / "in.csv.gz");
  // The expected numbers follow from kCsv. --min-present 1 drops the first g1 row, which has one
  // of its two values. --standardize gives g2 (3 - 3.5) / 0.7071 = -0.7071. Under --top-variance 1
  // the rows 3,4 and 5,6 tie at variance 0.5, and the earlier one, g2, is kept; --center then
  // makes it -0.5 and 0.5.
  const std::vector<Case> cases = {
      {{"in.csv"}, 0, "read 'in.csv' (comma-separated): 3 genes, 2 samples, 1 missing values", "in.qorvex.txt",
       converted},
      {{"in.csv"}, 0, "warning: 'in.csv': 1 gene repeats an identifier seen before; the first is 'g1' on line 4", "",
       ""},
      {{"-o", "out.txt", "in.csv"}, 0, "wrote 'out.txt': 3 genes, 2 samples, 1 missing values", "out.txt", converted},
      {{"in.csv", "--output=eq.txt", "--standardize"}, 0, "--standardize: 1 genes dropped (0 without spread, 1 with fewer than 2 values)",
       "eq.txt",
       // (v - mean) / sd with sd = sqrt(0.5) rounded: one unit in the last place
       // below sqrt(0.5) itself, as the formula gives in double arithmetic.
       "2\t2\nid\tannotation\tS1\tS2\ng2\tg2\t-0.7071067811865475\t0.7071067811865475\n"
       "g1\tg1\t-0.7071067811865475\t0.7071067811865475\n"},
      {{"in.csv", "-o", "m.txt", "--min-present", "1", "--log2", "--pseudocount", "0"}, 0,
       "--min-present 1: 1 genes dropped", "m.txt",
       "2\t2\nid\tannotation\tS1\tS2\ng2\tg2\t1.584962500721156\t2\ng1\tg1\t2.321928094887362\t2.584962500721156\n"},
      {{"in.csv", "-o", "t.txt", "--top-variance", "1", "--center"}, 0, "--top-variance 1: 2 genes dropped", "t.txt",
       "1\t2\nid\tannotation\tS1\tS2\ng2\tg2\t-0.5\t0.5\n"},
      {{"--sep", "tab", "in.csv"}, 1, "the header line names no samples", "", ""},
      {{"--na-values", "", "in.csv"}, 1, "line 2, column 3: the value 'NA' of sample 'S2' is not a number", "", ""},
      {{"--na-values", " NA , null", "-o", "na.txt", "in.csv"}, 0, "1 missing values", "na.txt", converted},
      {{"--help"}, 0, "", "", ""},
      {{"--version"}, 0, "", "", ""},
      {{}, 2, "no input file given", "", ""},
      {{"in.csv", "other.csv"}, 2, "only one input file", "", ""},
      {{"--frobnicate", "in.csv"}, 2, "unknown option '--frobnicate'", "", ""},
      {{"in.csv", "--center", "--standardize"}, 2, "--center and --standardize exclude each other", "", ""},
      {{"in.csv", "--min-present", "1.5"}, 2, "--min-present needs a fraction from 0 to 1", "", ""},
      {{"in.csv", "--top-variance", "0"}, 2, "--top-variance needs a whole number", "", ""},
      {{"in.csv", "--top-variance", "12x"}, 2, "--top-variance needs a whole number", "", ""},
      {{"in.csv", "--pseudocount", "1"}, 2, "--pseudocount is used only with --log2", "", ""},
      {{"in.csv", "--log2", "--pseudocount", "-1"}, 2, "--pseudocount needs a number of 0 or more", "", ""},
      {{"in.csv", "--sep", "ab"}, 2, "--sep takes tab, comma", "", ""},
      {{"in.csv", "-o"}, 2, "option '-o' needs a value", "", ""},
      {{"in.csv", "-o", "a", "-o", "b"}, 2, "option '-o' is given more than once", "", ""},
      {{"in.csv", "-o", "in.csv"}, 2, "is the input file itself", "", ""},
      {{"in.csv", "--log2=yes"}, 2, "option '--log2' takes no value", "", ""},
      {{"missing.csv"}, 1, "cannot open 'missing.csv': No such file or directory", "", ""},
      {{"in.csv.gz", "-o", "gz.txt"}, 0, "read 'in.csv.gz' (comma-separated): 3 genes", "gz.txt", converted},
      {{"in.csv.gz", "-o", "gz.txt", "--max-inflated", std::to_string(kCsv.size())}, 0, "wrote 'gz.txt'", "gz.txt",
       converted},
      {{"in.csv.gz", "-o", "gz.txt", "--max-inflated=1k"}, 0, "wrote 'gz.txt'", "gz.txt", converted},
      {{"in.csv.gz", "--max-inflated", std::to_string(kCsv.size() - 1)}, 1,
       "'in.csv.gz': the gzip data inflates to more than " + std::to_string(kCsv.size() - 1) +
           " bytes, the limit --max-inflated sets",
       "", ""},
      {{"in.csv", "-o", "plain.txt", "--max-inflated", "1"}, 0, "wrote 'plain.txt'", "plain.txt", converted},  // gzip only
      {{"in.csv", "--max-inflated", "0"}, 2, "--max-inflated needs a size from 1, as 500M or 20G (got '0')", "", ""},
      {{"in.csv", "--max-inflated", "5X"}, 2, "--max-inflated needs a size from 1", "", ""},
      {{"in.csv", "--max-inflated", "99999999999T"}, 2, "--max-inflated needs a size from 1", "", ""},
      {{"in.csv", "--max-inflated", "1G", "--max-inflated", "2G"}, 2, "option '--max-inflated' is given more than once",
       "", ""},
      {{"/dev/zero"}, 1, "'/dev/zero' line 1: the file holds a NUL byte; it is not a text file", "", ""},
      {{"names.csv", "-o", "names.txt"}, 0,
       "qorvex-convert: warning: 'names.csv': 2 samples have no name (an empty or blank title); the first is on line 1, "
       "column 3. They stay as written.\n"
       "qorvex-convert: warning: 'names.csv': 1 sample repeats a name seen before; the first is 'S1' on line 1, column 4 "
       "(first in column 2). They stay separate samples.\n",
       "names.txt", "1\t5\nid\tannotation\tS1\t\tS1\t \tS2\ng1\tg1\t1\t2\t3\t4\t5\n"},
      // Control bytes are shown escaped, in the options and in the data alike.
      {{"in.csv", "--sep", "\x01\x1b"}, 2, "--sep takes tab, comma, semicolon or one character (got '\\x01\\x1b')", "", ""},
      {{"ctl.txt", "--sep", "\x01", "-o", "ctl.out"}, 0, "read 'ctl.txt' (separated by '\\x01'): 1 genes", "ctl.out",
       "1\t1\nid\tannotation\tS1\ng1\tg1\t1\n"},
      {{"esc.csv"}, 1, "'esc.csv' line 2, column 2: the value '\\x1b[2J' of sample 'S1' is not a number", "", ""},
      {{"in.csv", "-o", "no-such-dir/out.txt"}, 1, "no-such-dir/out.txt", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Several cases write the same output name, gz.txt for one, so a file left by the case before
    // could hide that nothing was written.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    writeFile(dir_ / "in.csv", kCsv);
    writeFile(dir_ / "in.csv.gz", gzipped);
    writeFile(dir_ / "names.csv", kNames);
    // The literal is split because a hex escape takes in all the hex digits that follow: "\x011"
    // would be read as a single character.
    writeFile(dir_ / "ctl.txt", "id\x01S1\ng1\x01" "1\n");
    writeFile(dir_ / "esc.csv", "id,S1\ng1,\x1b[2J\n");
    const RunResult r = convert(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // An empty string is found in any text, so the search below would pass whatever was printed;
    // silence needs its own check.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // taken for control bytes. Newline is the one control byte allowed, so a raw tab fails as
    // well.
    EXPECT_EQ(std::find_if(r.err.begin(), r.err.end(),
                           [](char b) { return static_cast<unsigned char>(b) < 0x20 && b != '\n'; }),
              r.err.end())
        << "a raw control byte in:\n" << r.err;
    std::set<std::string> expected = {"in.csv", "in.csv.gz", "names.csv", "ctl.txt", "esc.csv"};
    if (!c.outFile.empty()) {
      expected.insert(c.outFile);
      EXPECT_EQ(readFile(dir_ / c.outFile), c.contents);
    }
    // A successful case without an outFile is left out because it may still write one: plain
    // "in.csv" leaves in.qorvex.txt, which its second case does not name.
    if (c.status != 0 || !c.outFile.empty()) {
      EXPECT_EQ(files(dir_), expected);  // no temporary left
    }
    if (c.status == 2) {
      EXPECT_NE(r.err.find("Try 'qorvex-convert --help'"), std::string::npos) << r.err;
    }
  }
}

TEST_F(ConvertTool, HelpListsTheMissingSpellingsAndVersionNamesTheProgram) {
  const RunResult help = convert({"--help"});
  EXPECT_NE(help.out.find("NA,NaN,nan,null,.,-"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Usage: qorvex-convert IN [-o OUT] [options]"), std::string::npos);
  // Only the prefix is compared, so a new version number does not break the test.
  EXPECT_TRUE(convert({"--version"}).out.starts_with("qorvex-convert "));
}

TEST_F(ConvertTool, DefaultOutputOfAGzipSeriesMatrix) {
  const std::string series =
      "!Series_title\t\"x\"\n!series_matrix_table_begin\n\"ID_REF\"\t\"GSM1\"\t\"GSM2\"\n\"p1\"\t1\t2\n"
      "!series_matrix_table_end\n";
  writeFile(dir_ / "GSE1_series_matrix.txt", series);
  // Without -k gzip replaces the .txt file, so only the compressed one is there to be read.
  ASSERT_EQ(std::system(("gzip " + quote((dir_ / "GSE1_series_matrix.txt").string())).c_str()), 0);
  const RunResult r = convert({"GSE1_series_matrix.txt.gz"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("(series matrix table): 1 genes, 2 samples"), std::string::npos) << r.err;
  // The default name drops both .gz and .txt before .qorvex.txt is added. The quotes around titles
  // and identifiers are gone, and the first title, ID_REF, is kept.
  EXPECT_EQ(readFile(dir_ / "GSE1_series_matrix.qorvex.txt"), "1\t2\nID_REF\tannotation\tGSM1\tGSM2\np1\tp1\t1\t2\n");
}

// A CSV field as a spreadsheet writes it: quoted when it holds a comma or quote.
std::string csvField(const std::string& text) {
  // A field that needs no quoting comes back unchanged; golubAsCsv counts the quoted fields by
  // that difference.
  if (text.find_first_of(",\"") == std::string::npos) return text;
  std::string quoted = "\"";
  // Quotes inside are doubled, so a "b", c becomes "a ""b"", c".
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// The bundled data file (count line, titles, tab-separated rows) as a CSV
// with CR LF line ends, as a spreadsheet would save it.
std::string golubAsCsv(const std::string& dataFile, std::size_t& quotedFields) {
  std::istringstream in(dataFile);
  std::string line, csv;
  std::getline(in, line);  // the count line has no place in a CSV
  quotedFields = 0;
  while (std::getline(in, line)) {
    std::size_t start = 0;
    // Ends only after a field with no tab behind it has been written, so empty fields survive, the
    // last one included: a, tab, tab, b gives "a,,b".
    for (bool first = true;; first = false) {
      const std::size_t tab = line.find('\t', start);
      const std::string field = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      const std::string written = csvField(field);
      if (written != field) ++quotedFields;
      csv += (first ? "" : ",") + written;
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    csv += "\r\n";
  }
  return csv;
}

TEST_F(ConvertTool, GolubAsCsvGivesTheSameRunByteForByte) {
  const std::string golub = readFile(fs::path(QORVEX_SOURCE_DIR) / "examples" / "golub.txt");
  ASSERT_FALSE(golub.empty());
  std::size_t quoted = 0;
  fs::create_directories(dir_ / "bundled");
  fs::create_directories(dir_ / "converted");
  // Both directories hold the data under the same file name, so the two runs differ only in the
  // directory argument.
  writeFile(dir_ / "bundled" / "golub.txt", golub);
  writeFile(dir_ / "golub.csv", golubAsCsv(golub, quoted));
  ASSERT_GT(quoted, 0u);  // the annotations with commas are quoted, so the quoting is exercised

  const RunResult c = convert({"golub.csv", "--annotation-column", "annotation", "-o", "converted/golub.txt"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.err.find("3051 genes, 38 samples"), std::string::npos) << c.err;

  const std::vector<std::string> parameters = {"2", "4", "6", "0.1", "0.7", "5", "2", "3", "0.5", "1"};
  for (const char* side : {"bundled/", "converted/"}) {
    std::vector<std::string> args = {"--no-progress", side, "golub.txt"};
    args.insert(args.end(), parameters.begin(), parameters.end());
    const RunResult r = run(QORVEX_BINARY, args);
    ASSERT_EQ(r.status, 0) << side << r.err;
    // With --no-progress a successful run must leave standard error empty.
    EXPECT_EQ(r.err, "") << side;
  }
  const std::set<std::string> names = files(dir_ / "bundled");
  // The same set of names is required first; the loop below walks only one side's names and would
  // miss an extra file on the other.
  ASSERT_EQ(names, files(dir_ / "converted"));
  ASSERT_EQ(names.size(), 5u);  // the data file, the result, the running clusters, the log, the dump
  for (const std::string& name : names) {
    // The data file is the input of the run; the comparison is about what qorvex writes from it.
    if (name == "golub.txt") continue;
    // EXPECT_TRUE on the comparison reports just the name; EXPECT_EQ would print both files in
    // full.
    EXPECT_TRUE(readFile(dir_ / "bundled" / name) == readFile(dir_ / "converted" / name)) << name << " differs";
  }
}

}  // namespace
