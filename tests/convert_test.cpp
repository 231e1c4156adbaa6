// The converter library: the inputs people have, each with the data file it
// must give or the refusal it must meet; the preparation steps against values
// worked out by hand; numbers that read back exactly with the tool's reader.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "convert/convert.h"
#include "file_helpers.h"
#include "io/io.h"

namespace {

using namespace qorvex::convert;
namespace fs = std::filesystem;

// Makes one complete gzip member in a single call. Joining the results of two calls gives a file
// of two members, which the rows "two gzip members" and "members.csv.gz" rely on. The EXPECT
// checks record a failure but do not stop the helper.
std::string gzipText(const std::string& text) {
  z_stream s{};
  // Window bits of 15 ask for zlib's largest window, and adding 16 asks for a gzip header and
  // trailer in place of the zlib ones. Without the 16 the result would not start with the gzip
  // magic bytes and would not be taken for gzip.
  EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives an upper bound for the compressed size under the settings just made, so it
  // has to follow deflateInit2. With that much room, the single Z_FINISH call below can reach
  // Z_STREAM_END without a loop.
  std::string out(deflateBound(&s, text.size()) + 64, '\0');
  // zlib declares next_in without const unless it is built to do otherwise, but deflate does not
  // write to its input, so casting the const away leaves the caller's text unchanged.
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  // The buffer was sized by a bound, so it is cut to the bytes really written. Zero bytes left at
  // its end would count as data after the gzip stream. total_out is read here, before deflateEnd
  // releases the stream.
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// The reading options a table row may set. A row that gives {} passes separator 0 and an empty
// annotation name on to the parser, and leaves its missing spellings at their default.
struct Options {
  char separator = 0;
  std::string annotation;
  // Optional, because "not given" and "given as an empty list" differ. Without a value the
  // parser's default spellings stay, so nan is a missing value; missingOption({}) replaces them
  // with no spellings, and the same nan is then refused as not a number.
  std::optional<std::vector<std::string>> missing;
};

// This helper and the two after it set one field each, so that a row of the table can state its
// option inline and leave the others at their defaults.
Options separatorOption(char c) {
  Options o;
  o.separator = c;
  return o;
}
Options annotationOption(std::string column) {
  Options o;
  o.annotation = std::move(column);
  return o;
}
Options missingOption(std::vector<std::string> spellings) {
  Options o;
  o.missing = std::move(spellings);
  return o;
}

// The data file the bytes convert to, or "refused: " and the message.
std::string convert(const std::string& bytes, const Options& o = {}) {
  ReadOptions options;
  options.separator = o.separator;
  options.annotationColumn = o.annotation;
  // Assigned only when the row gives a list, since assigning an empty one would wipe the default
  // spellings that most rows depend on.
  if (o.missing) options.missingSpellings = *o.missing;
  try {
    ReadReport report;
    // The bytes themselves decide whether to inflate, as there is no file name to go by. Parsing
    // then sees text either way, so a gzip row can expect the same data file, or the same refusal
    // of a NUL byte, as its plain counterpart.
    const std::string text = isGzip(bytes) ? inflateGzip(bytes, "in") : bytes;
    return formatDataFile(parseMatrix(text, "in", options, report));
  } catch (const InputError& e) {
    // InputError alone is turned into text. Another type of exception passes through and fails the
    // test, so a crash of a different kind cannot pass for a refusal.
    return std::string("refused: ") + e.what();
  }
}

const std::string kPlain = "2\t2\nid\tannotation\tS1\tS2\ng1\tg1\t1.5\t-2\ng2\tg2\t3\t0.25\n";
const std::string kCsv = "id,S1,S2\ng1,1.5,-2\ng2,3,0.25\n";

// One row of the input table. The field what also becomes part of the test's name, so it must stay
// distinct from the other rows' after its punctuation has been replaced.
struct Case {
  const char* what;
  std::string input;
  Options options;
  std::string expected;  // the data file, or "refused: " and a part of the message
};

class ConvertInputs : public ::testing::TestWithParam<Case> {};

// Runs one row through convert. An expected data file must match to the last byte, while an
// expected refusal needs to match only in part, so that rows can leave out the position or the end
// of a message.
TEST_P(ConvertInputs, GiveTheirDataFileOrRefusal) {
  const Case& c = GetParam();
  const std::string got = convert(c.input, c.options);
  if (c.expected.starts_with("refused: ")) {
    EXPECT_TRUE(got.starts_with("refused: ")) << got;
    // substr(9) cuts off the nine characters of "refused: ", and the rest may stand anywhere in
    // the message. So "refused: the value '1,5'" also matches a message that names the file, line
    // and column before the value.
    EXPECT_NE(got.find(c.expected.substr(9)), std::string::npos) << got;
  } else {
    EXPECT_EQ(got, c.expected);
  }
}

// The first rows give one small matrix in many encodings and expect the same kPlain. The later
// ones probe single rules: 1e-400 becomes 0 but 1e400 is refused, -0.0 keeps its sign, and spaces
// around a value are ignored. Rows with a NUL byte in the text pass an explicit length, as in
// std::string("id,S1\ng1,1\0\n", 12), because a string built from the bare literal would end at
// the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, ConvertInputs,
    ::testing::Values(
        Case{"csv", kCsv, {}, kPlain},
        Case{"tsv", "id\tS1\tS2\ng1\t1.5\t-2\ng2\t3\t0.25\n", {}, kPlain},
        Case{"no final line end", "id,S1,S2\ng1,1.5,-2\ng2,3,0.25", {}, kPlain},
        Case{"crlf", "id,S1,S2\r\ng1,1.5,-2\r\ng2,3,0.25\r\n", {}, kPlain},
        Case{"lone cr line ends", "id,S1,S2\rg1,1.5,-2\rg2,3,0.25\r", {}, kPlain},
        Case{"byte-order mark", "\xEF\xBB\xBFid,S1,S2\ng1,1.5,-2\ng2,3,0.25\n", {}, kPlain},
        Case{"gzip", gzipText(kCsv), {}, kPlain},
        Case{"two gzip members", gzipText("id,S1,S2\ng1,1.5,-2\n") + gzipText("g2,3,0.25\n"), {}, kPlain},
        Case{"blank lines skipped", "\nid,S1,S2\n\ng1,1.5,-2\r\n\r\ng2,3,0.25\n\n", {}, kPlain},
        Case{"quoted fields", "\"id\",\"S,1\",\"S \"\"2\"\"\"\n\"g,1\",\"1.5\",\" -2 \"\n", {},
             "1\t2\nid\tannotation\tS,1\tS \"2\"\ng,1\tg,1\t1.5\t-2\n"},
        Case{"tab sniffed over commas in names", "id\tS,1\tS2\ng1\t1\t2\n", {},
             "1\t2\nid\tannotation\tS,1\tS2\ng1\tg1\t1\t2\n"},
        Case{"forced separator", "id;S1;S2\ng1;1,5;2\n", separatorOption(';'), "refused: the value '1,5'"},
        Case{"forced separator reads", "id;S1;S2\ng1;1.5;2\n", separatorOption(';'),
             "1\t2\nid\tannotation\tS1\tS2\ng1\tg1\t1.5\t2\n"},
        Case{"every missing spelling", "id,a,b,c,d,e,f,g,h\ng1,,NA,NaN,nan,null,.,-, NA \ng2,1,2,3,4,5,6,7,8\n", {},
             "2\t8\nid\tannotation\ta\tb\tc\td\te\tf\tg\th\ng1\tg1\t\t\t\t\t\t\t\t\ng2\tg2\t1\t2\t3\t4\t5\t6\t7\t8\n"},
        Case{"quoted empty is missing", "id,S1,S2\ng1,\"\",2\n", {}, "1\t2\nid\tannotation\tS1\tS2\ng1\tg1\t\t2\n"},
        Case{"own missing spellings", "id,S1,S2\ng1,n/a,2\n", missingOption({"n/a"}),
             "1\t2\nid\tannotation\tS1\tS2\ng1\tg1\t\t2\n"},
        Case{"NA not missing once replaced", "id,S1,S2\ng1,NA,2\n", missingOption({"n/a"}),
             "refused: 'in' line 2, column 2: the value 'NA' of sample 'S1' is not a number"},
        Case{"number forms", "id,a,b,c,d,e,f\ng1,+4,.5,5.,1E3,-0.0,1e-400\n", {},
             "1\t6\nid\tannotation\ta\tb\tc\td\te\tf\ng1\tg1\t4\t0.5\t5\t1000\t-0\t0\n"},
        Case{"annotation by number", "id,desc,S1\ng1,first gene,1\n", annotationOption("2"),
             "1\t1\nid\tdesc\tS1\ng1\tfirst gene\t1\n"},
        Case{"annotation by name", "id,S1,desc,S2\ng1,1,first gene,2\n", annotationOption("desc"),
             "1\t2\nid\tdesc\tS1\tS2\ng1\tfirst gene\t1\t2\n"},
        Case{"annotation name unknown", "id,S1\ng1,1\n", annotationOption("desc"), "refused: no column named 'desc'"},
        Case{"annotation number past the end", "id,S1\ng1,1\n", annotationOption("3"),
             "refused: the annotation column 3 is not a column"},
        Case{"annotation is the identifier", "id,S1\ng1,1\n", annotationOption("1"), "refused: the annotation column 1"},
        Case{"series matrix",
             "!Series_title\t\"A study\"\n!Series_geo_accession\t\"GSE1\"\n\n!Sample_title\t\"a\"\t\"b\"\n"
             "!series_matrix_table_begin\n\"ID_REF\"\t\"GSM1\"\t\"GSM2\"\n\"1007_s_at\"\t7.25\tnull\n"
             "\"1053_at\"\t5\t6.5\n!series_matrix_table_end\n",
             {},
             "2\t2\nID_REF\tannotation\tGSM1\tGSM2\n1007_s_at\t1007_s_at\t7.25\t\n1053_at\t1053_at\t5\t6.5\n"},
        Case{"series matrix line numbers",
             "!Series_title\t\"A\"\n!series_matrix_table_begin\n\"ID_REF\"\t\"GSM1\"\n\"p1\"\tx\n"
             "!series_matrix_table_end\n",
             {}, "refused: 'in' line 4, column 2: the value 'x'"},
        Case{"series matrix truncated", "!Series_title\t\"A\"\n!series_matrix_table_begin\n\"ID_REF\"\t\"GSM1\"\n\"p1\"\t1\n",
             {}, "refused: has no !series_matrix_table_end line"},
        Case{"series matrix without table", "!Series_title\t\"A\"\n!Sample_title\t\"a\"\n", {},
             "refused: looks like a GEO series matrix file but has no table: the markers "
             "!series_matrix_table_begin and !series_matrix_table_end are missing"},
        Case{"series matrix without its table markers",
             "!Series_title\t\"A\"\n!Sample_title\t\"a\"\t\"b\"\n\"ID_REF\"\t\"GSM1\"\t\"GSM2\"\n\"p1\"\t1\t2\n", {},
             "refused: 'in' line 3: the file has the !Series_ and !Sample_ lines of a GEO series matrix, but its table is "
             "not between the markers !series_matrix_table_begin and !series_matrix_table_end (both are missing)"},
        Case{"sample lines alone without markers", "!Sample_title\t\"a\"\nID_REF\tGSM1\np1\t1\n", {},
             "refused: 'in' line 2: the file has the !Series_ and !Sample_ lines"},
        Case{"ragged row", "id,S1,S2\ng1,1,2\ng2,3\n", {}, "refused: 'in' line 3: the row has 2 fields, the header line (line 1) has 3"},
        Case{"header without identifier title", "S1\tS2\ng1\t1\t2\n", {},
             "refused: 'in' line 2: the row has 3 fields, the header line (line 1) has 2 (a header line without a title"},
        Case{"trailing separator is ragged", "id,S1\ng1,1,\n", {}, "refused: line 2: the row has 3 fields"},
        Case{"non-numeric value", "id,S1,S2\ng1,1,2\ng2,3,abc\n", {},
             "refused: 'in' line 3, column 3: the value 'abc' of sample 'S2' is not a number"},
        Case{"number with trailing text", "id,S1\ng1,7abc\n", {}, "refused: the value '7abc'"},
        Case{"infinity", "id,S1\ng1,inf\n", {}, "refused: the value 'inf' of sample 'S1' is not a number"},
        Case{"nan outside the missing set", "id,S1\ng1,nan\n", missingOption({}), "refused: the value 'nan'"},
        Case{"hex", "id,S1\ng1,0x10\n", {}, "refused: the value '0x10'"},
        Case{"overflow", "id,S1\ng1,1e400\n", {}, "refused: the value '1e400' of sample 'S1' lies beyond the range"},
        Case{"value with line break", "id,S1\ng1,\"1\n2\"\n", {}, "refused: 'in' line 2, column 2: the value '1 2'"},
        Case{"lines counted after lone cr", "id,S1\rg1,1\rg2,x\r", {}, "refused: 'in' line 3, column 2"},
        Case{"identifier with line break", "id,S1\n\"g\n1\",1\n", {}, "refused: 'in' line 2, column 1: the identifier holds"},
        Case{"annotation with tab", "id,desc,S1\ng1,\"a\tb\",1\n", annotationOption("desc"),
             "refused: column 2: the annotation holds a tab"},
        Case{"sample name with line break", "id,\"S\n1\"\ng1,1\n", {}, "refused: column 2: the title holds"},
        Case{"unterminated quote", "id,S1\ng1,\"1\n", {}, "refused: 'in' line 2, column 2: the quoted field opened here has no closing quote"},
        Case{"text after closing quote", "id,S1\ng1,\"1\"2\n", {}, "refused: line 2, column 2: text follows the closing quote"},
        Case{"qorvex data file gives itself", kPlain, {}, kPlain},
        Case{"qorvex data file with its annotations", "1\t1\ngeneID\tdesc\tS1\r\ng1\tfirst\t2.50\r\n", {},
             "1\t1\ngeneID\tdesc\tS1\ng1\tfirst\t2.5\n"},
        Case{"qorvex data file short of genes", "3\t1\nid\tannotation\tS1\ng1\tg1\t1\n", {},
             "refused: the count line announces 3 genes, the file holds 1"},
        Case{"qorvex data file with too few titles", "1\t2\nid\tS1\tS2\ng1\t1\t2\n", {},
             "refused: 'in' line 2: the line has 3 fields, but the count line (line 1) announces 2 samples"},
        Case{"qorvex data file of a count line alone", "0\t0\n", {},
             "refused: 'in' line 1: the file holds a count line and nothing after it"},
        Case{"two numeric titles in a csv", "1,2\ng1,3\n", {}, "1\t1\n1\tannotation\t2\ng1\tg1\t3\n"},
        Case{"empty file", "", {}, "refused: 'in' is empty"},
        Case{"only line ends", "\r\n\n", {}, "refused: 'in' is empty"},
        Case{"header only", "id,S1\n", {}, "refused: holds a header line (line 1) but no genes"},
        Case{"no samples", "id\ng1\n", {}, "refused: line 1: the header line names no samples"},
        Case{"only an annotation beside the identifier", "id,desc\ng1,d\n", annotationOption("desc"),
             "refused: names no samples"},
        Case{"nul byte", std::string("id,S1\ng1,1\0\n", 12), {}, "refused: 'in' line 2: the file holds a NUL byte"},
        Case{"utf-16", "\xFF\xFEi\0d\0", {}, "refused: is UTF-16 text"},
        Case{"nul byte in gzip", gzipText(std::string("id,S1\ng1,1\0\n", 12)), {},
             "refused: 'in' line 2: the file holds a NUL byte"},
        Case{"gzip of zeros", gzipText(std::string(1 << 20, '\0')), {}, "refused: 'in' line 1: the file holds a NUL byte"},
        Case{"utf-16 in gzip", gzipText("\xFF\xFEi\0d\0"), {}, "refused: is UTF-16 text"},
        Case{"data after the gzip stream", gzipText(kCsv) + "xy", {}, "refused: 'in' holds data after the end of its gzip"},
        Case{"one byte after the gzip stream", gzipText(kCsv) + "\x1f", {}, "refused: 'in' holds data after the end"},
        Case{"truncated gzip", gzipText(kCsv).substr(0, 20), {}, "refused: the gzip data of 'in' ends early"},
        Case{"damaged gzip", "\x1f\x8b\x08\x00garbage-garbage-garbage", {}, "refused: the gzip data of 'in'"}),
    [](const auto& info) {
      // GoogleTest accepts letters, digits and underscores in the name of a parameterised test,
      // and the names must be unique in the suite. Thus "utf-16" becomes utf_16, and two rows that
      // differ in punctuation alone would collide.
      std::string name = info.param.what;
      // The cast is needed because isalnum is undefined for a negative value other than EOF, which
      // a plain char can hold.
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(ConvertRead, WarnsOfRepeatedIdentifiersAndKeepsThem) {
  ReadReport report;
  const Matrix m = parseMatrix("id,S1\ng1,1\ng2,2\ng1,3\ng2,4\ng1,5\n", "in", {}, report);
  EXPECT_EQ(m.geneCount(), 5u);
  EXPECT_EQ(report.duplicateIds, 3u);
  EXPECT_EQ(report.firstDuplicate, "g1");
  EXPECT_EQ(report.firstDuplicateLine, 4u);
  EXPECT_EQ(report.firstDuplicateOriginal, 2u);
}

// Sample names that are empty (or blank) or repeat an earlier one pass into
// the data file; the report names the first of each and its columns in the
// input (after an annotation column, and on the title line of a data file).
TEST(ConvertRead, NotesEmptyAndRepeatedSampleNames) {
  // One input with the report expected for it. Lines and columns count from 1, and a 0 in a column
  // field, like the empty repeatedName, means that nothing of that kind was found.
  struct Row {
    std::string text;
    std::string annotation;
    std::size_t line, empty, emptyColumn, repeated;
    std::string repeatedName;
    std::size_t column, original;
    std::vector<std::string> names;
  };
  // In the second row the titles S1, empty, S1, blank, S2, S2 stand in columns 2 to 7. Columns 3
  // and 5 count as empty and are not also repeats of each other; columns 4 and 7 are repeats, the
  // first of them of column 2. In the data file row the samples start at column 3, after
  // identifier and annotation, so the first repeated A is in column 4.
  for (const Row& r : {
           Row{"id,S1,S2\ng1,1,2\n", "", 1, 0, 0, 0, "", 0, 0, {"S1", "S2"}},
           Row{"id,S1,,S1, ,S2,S2\ng1,1,2,3,4,5,6\n", "", 1, 2, 3, 2, "S1", 4, 2, {"S1", "", "S1", " ", "S2", "S2"}},
           Row{"id,\"\",S1,s1\ng1,1,2,3\n", "", 1, 1, 2, 0, "", 0, 0, {"", "S1", "s1"}},  // case differs: no repeat
           Row{"id,S1,desc,S1\ng1,1,d,2\n", "desc", 1, 0, 0, 1, "S1", 4, 2, {"S1", "S1"}},
           Row{"id,,S1\ng1,d,1\n", "2", 1, 0, 0, 0, "", 0, 0, {"S1"}},  // the empty title is the annotation's
           Row{"\n\n2\t3\ngeneID\tannotation\tA\tA\tA\ng1\tg1\t1\t2\t3\ng2\tg2\t4\t5\t6\n", "", 4, 0, 0, 2, "A", 4,
               3, {"A", "A", "A"}},
       }) {
    ReadReport report;
    ReadOptions options;
    options.annotationColumn = r.annotation;
    const Matrix m = parseMatrix(r.text, "in", options, report);
    EXPECT_EQ(report.sampleNameLine, r.line) << r.text;
    EXPECT_EQ(report.emptySampleNames, r.empty) << r.text;
    EXPECT_EQ(report.firstEmptySampleColumn, r.emptyColumn) << r.text;
    EXPECT_EQ(report.duplicateSampleNames, r.repeated) << r.text;
    EXPECT_EQ(report.firstDuplicateSample, r.repeatedName) << r.text;
    EXPECT_EQ(report.firstDuplicateSampleColumn, r.column) << r.text;
    EXPECT_EQ(report.firstDuplicateSampleOriginal, r.original) << r.text;
    EXPECT_EQ(m.sampleNames, r.names) << r.text;  // kept as they were
  }
}

TEST(ConvertRead, ReportsSeparatorMarkAndSource) {
  struct Row {
    std::string text;
    char separator;
    bool mark, series;
  };
  // The series row has commas in a line above the table and a single tab in the table's header.
  // Expecting a tab shows that the separator is taken from the table and not from the first line
  // of the file.
  for (const Row& r : {Row{"id,S1\ng1,1\n", ',', false, false}, Row{"\xEF\xBB\xBFid\tS1\ng1\t1\n", '\t', true, false},
                       Row{"!Series_title\t\"a,b,c\"\n!series_matrix_table_begin\nID_REF\tGSM1\np\t1\n"
                           "!series_matrix_table_end\n",
                           '\t', false, true}}) {
    ReadReport report;
    parseMatrix(r.text, "in", {}, report);
    EXPECT_EQ(report.separator, r.separator) << r.text;
    EXPECT_EQ(report.byteOrderMark, r.mark) << r.text;
    EXPECT_EQ(report.seriesMatrix, r.series) << r.text;
  }
}

TEST(ConvertRead, SniffsTheSeparatorFromTheHeaderLineOnly) {
  struct Row {
    const char* header;
    char expected;
  };
  // A tab wins over a comma when a line has one of each, as in the third row. A tab inside quotes
  // does not count, so the fourth row gives a comma. A line with neither gives a tab, and in the
  // last row the tabs after the line end are ignored.
  for (const Row& r : {Row{"id,a,b", ','}, Row{"id\ta\tb", '\t'}, Row{"id\ta,b", '\t'}, Row{"\"i\td\",a,b", ','},
                       Row{"id", '\t'}, Row{"id,a\ng\t1\t2\t3", ','}}) {
    EXPECT_EQ(sniffSeparator(r.header), r.expected) << r.header;
  }
}

// What reading gave: the text, or "refused: " and the message.
template <class Read>
std::string outcome(Read read) {
  try {
    return read();
  } catch (const InputError& e) {
    return std::string("refused: ") + e.what();
  }
}

TEST(ConvertRead, ReadsAFileWhetherPlainOrGzip) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("qorvex-convert-read-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A text larger than the pieces it is read in, so that pieces join.
  std::string large = "id,S1\n";
  // The values repeat after 97 genes, which keeps the text easy to compress without making it
  // uniform, so the gzip copy is much smaller than the plain one.
  for (int g = 0; large.size() < 300000; ++g) large += "g" + std::to_string(g) + "," + std::to_string(g % 97) + "\n";
  // The cut falls at half the byte count, wherever in a row that may be. The two members therefore
  // join correctly only if the reader adds nothing between them.
  const std::string half = large.substr(0, large.size() / 2), rest = large.substr(large.size() / 2);
  struct Row {
    const char* name;
    std::string bytes, text;
  };
  // The last two rows are shorter than the two magic bytes of gzip, so the check for gzip has to
  // cope with a file of no bytes or one byte and treat it as plain text.
  for (const Row& r : {Row{"a.csv", kCsv, kCsv}, Row{"a.csv.gz", gzipText(kCsv), kCsv}, Row{"large.csv", large, large},
                       Row{"large.csv.gz", gzipText(large), large},
                       Row{"members.csv.gz", gzipText(half) + gzipText(rest), large},
                       Row{"empty.csv", "", ""}, Row{"one.csv", "x", "x"}}) {
    qorvex::testfiles::writeFile(dir / r.name, r.bytes);
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 300,000 bytes, as
    // EXPECT_EQ would.
    EXPECT_TRUE(readInputFile((dir / r.name).string()) == r.text) << r.name;
  }
  EXPECT_THROW(readInputFile((dir / "none.csv").string()), InputError);
  EXPECT_THROW(readInputFile(dir.string()), InputError);  // a directory
  fs::remove_all(dir);
}

// checkText gets the text collected so far and the position where the newest piece starts. Bytes
// before that position count as checked already, though they still count towards the line number
// in a message.
TEST(ConvertRead, TextChecksOfAPieceAsItArrives) {
  struct Row {
    std::string text;
    std::size_t from;
    std::string expected;  // "" for text that passes, else a part of the message
  };
  for (const Row& r : {Row{"id,S1\n", 0, ""}, Row{std::string("ab\0", 3), 0, "'in' line 1: the file holds a NUL byte"},
                       Row{std::string("a\nb\n\0c", 6), 4, "'in' line 3: the file holds a NUL"},
                       Row{std::string("a\0\nb", 4), 2, ""},  // before `from`: checked with the earlier piece
                       Row{"\xFF\xFEi", 0, "'in' is UTF-16 text"}, Row{"\xFE\xFFi", 1, "is UTF-16 text"},
                       Row{"\xFF\xFEi", 2, ""}, Row{"\xFF", 0, ""}, Row{"\xEF\xBB\xBFid", 0, ""}}) {
    std::string got;
    try {
      checkText(r.text, r.from, "in");
    } catch (const InputError& e) {
      got = e.what();
    }
    // An empty expectation needs its own branch, because find("") succeeds on any message and
    // would let a wrong refusal pass.
    if (r.expected.empty()) {
      EXPECT_EQ(got, "") << r.text;
    } else {
      EXPECT_NE(got.find(r.expected), std::string::npos) << r.text << ": " << got;
    }
  }
}

TEST(ConvertRead, DefaultInflateLimitIsARatioAboveAFloor) {
  struct Row {
    std::uint64_t compressed, limit;
  };
  // The limit is 100 times the compressed size, but at least the floor of 64 MiB, which is
  // 67108864 bytes. A size of 671088 still gives the floor; 671089 gives 67108900, just above it.
  // UINT64_MAX / 50 times 100 would wrap around to a small number, so the result is expected to
  // stop at UINT64_MAX.
  for (const Row& r : {Row{0, kInflateFloor}, Row{1000, kInflateFloor}, Row{kInflateFloor / 100, kInflateFloor},
                       Row{kInflateFloor / 100 + 1, (kInflateFloor / 100 + 1) * 100},
                       Row{std::uint64_t{1} << 30, std::uint64_t{100} << 30}, Row{UINT64_MAX / 50, UINT64_MAX}}) {
    EXPECT_EQ(defaultInflateLimit(r.compressed), r.limit) << r.compressed;
  }
}

// A limit given counts the text of every member, and allows exactly itself.
TEST(ConvertRead, InflatedTextIsHeldToTheLimitGiven) {
  // The members hold 11 and 5 bytes of text, 16 together. A limit of 16 passes and 15 is refused,
  // although neither member is over 15 by itself, so the count must run on from one member to the
  // next.
  const std::string two = gzipText("id,S1\ng1,1\n") + gzipText("g2,2\n");
  const std::size_t size = std::string("id,S1\ng1,1\ng2,2\n").size();
  struct Row {
    std::string data;
    std::uint64_t limit;
    std::string expected;
  };
  for (const Row& r : {Row{gzipText(kCsv), kCsv.size(), kCsv},
                       Row{gzipText(kCsv), kCsv.size() - 1,
                           "refused: 'in': the gzip data inflates to more than " + std::to_string(kCsv.size() - 1) +
                               " bytes, the limit --max-inflated sets"},
                       Row{two, size, "id,S1\ng1,1\ng2,2\n"},
                       Row{two, size - 1,
                           "refused: 'in': the gzip data inflates to more than " + std::to_string(size - 1) +
                               " bytes, the limit --max-inflated sets"},
                       // The first member (11 bytes) passes, the second does not.
                       Row{two, 12, "refused: 'in': the gzip data inflates to more than 12 bytes, the limit --max-inflated sets"}}) {
    EXPECT_EQ(outcome([&] { return inflateGzip(r.data, "in", r.limit); }), r.expected) << r.limit;
  }
}

// Text that compresses beyond the default ratio is refused once it passes
// the floor, from a file as from memory, unless a limit allows it.
TEST(ConvertRead, TextBeyondTheDefaultRatioNeedsALimit) {
  std::string text = "id,S1\n";
  // The loop below adds four bytes at a time and stops at the first size above the floor, so the
  // text ends at most four bytes past it. The eight spare bytes therefore save a second allocation
  // of this large string.
  text.reserve(kInflateFloor + 8);
  while (text.size() <= kInflateFloor) text += "g,0\n";
  const std::string data = gzipText(text);
  // The precondition of the whole test. The default limit is the larger of the floor and 100 times
  // the compressed size; the text is longer than the floor by construction, and this line makes
  // sure that it is also longer than the other figure. Otherwise the refusals below would not be
  // due.
  ASSERT_LT(data.size() * kInflateRatio, text.size());
  const fs::path dir = fs::temp_directory_path() / ("qorvex-convert-ratio-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "bomb.csv.gz").string();
  qorvex::testfiles::writeFile(path, data);
  const std::string refused = "the gzip data inflates to more than " + std::to_string(kInflateFloor) +
                              " bytes, the most a gzip file of its size may give (100 times its size, and at least 64 "
                              "MiB); if it really holds that much text, allow it with --max-inflated SIZE";
  // The memory path and the file path must refuse in the same words, apart from the name in front.
  // The last check then passes the text's own size as the limit, which has to let it through.
  EXPECT_EQ(outcome([&] { return inflateGzip(data, "in"); }), "refused: 'in': " + refused);
  EXPECT_EQ(outcome([&] { return readInputFile(path); }), "refused: '" + path + "': " + refused);
  EXPECT_TRUE(readInputFile(path, text.size()) == text);
  fs::remove_all(dir);
}

// Writes gzip data to `fd` without end: `head` once, then `body` again and
// again, until the reader closes its end.
void feedEndlessGzip(int fd, std::string head, std::string body) {
  // Runs on a thread of its own and owns fd, which it closes at the end. The stream is never
  // finished with Z_FINISH, so the reader sees one gzip member that goes on without a trailer.
  z_stream s{};
  deflateInit2(&s, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(1 << 16, '\0');
  bool reading = true;
  // The first round compresses head and the later ones body. An empty head is allowed: that round
  // has no input to give, and the stream goes on with body. The loop ends when a write fails.
  for (bool first = true; reading; first = false) {
    const std::string& in = first ? head : body;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    // One deflate call may fill out before it has taken the whole input, or may hold back more
    // output when the input is used up. The loop therefore repeats while input remains or while
    // the buffer came back full.
    do {
      s.next_out = reinterpret_cast<Bytef*>(out.data());
      s.avail_out = static_cast<uInt>(out.size());
      deflate(&s, Z_NO_FLUSH);
      // A write to a pipe may take fewer bytes than offered, so done moves on by what was accepted
      // and the rest is offered again. Skipping the rest would damage the gzip stream, and the
      // test would then meet a different refusal.
      for (std::size_t done = 0, n = out.size() - s.avail_out; reading && done < n;) {
        const ssize_t wrote = ::write(fd, out.data() + done, n - done);
        // Once the reading end is closed, write returns -1, and that is the signal to stop. This
        // works because the test ignores SIGPIPE; by default the signal would end the whole test
        // process.
        if (wrote <= 0) reading = false;
        done += wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
      }
    } while (reading && (s.avail_in > 0 || s.avail_out == 0));
  }
  deflateEnd(&s);
  ::close(fd);
}

// Input without end (a device, a pipe fed for ever) ends in a refusal at its
// first piece when it is no text, and at the limit when it inflates without
// end: a pipe's size is not known, so the limit follows the bytes read.
TEST(ConvertRead, EndlessInputIsRefusedInBoundedMemory) {
  // Must come before the writer thread starts. The setting holds for the whole process and is not
  // put back, so tests that run later in the same process have SIGPIPE ignored too.
  std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(outcome([] { return readInputFile("/dev/zero"); }),
            "refused: '/dev/zero' line 1: the file holds a NUL byte; it is not a text file");
  // A body of at least 64 KiB lets the writer compress long stretches per round instead of calling
  // deflate for each short row.
  std::string rows;
  while (rows.size() < (1 << 16)) rows += "g,0\n";
  struct Row {
    const char* what;
    std::string head, body, expected;
  };
  for (const Row& r : {Row{"gzip of zeros", "", std::string(1 << 16, '\0'), "line 1: the file holds a NUL byte"},
                       Row{"gzip of text", "id,S1\n", rows,
                           "the gzip data inflates to more than " + std::to_string(kInflateFloor) + " bytes"}}) {
    int fds[2];
    // Asserted before the thread exists. An ASSERT returns from the test at once, and leaving with
    // a thread still joinable would terminate the program.
    ASSERT_EQ(::pipe(fds), 0);
    // The writer takes over fds[1] and closes it itself, so the test must not close it too. fds[0]
    // stays with the test.
    std::thread writer(feedEndlessGzip, fds[1], r.head, r.body);
    // readInputFile takes a path, and /dev/fd/N gives the open end of the pipe one. The reader has
    // to stop by itself here, since the writer goes on for as long as someone can read.
    const std::string got = outcome([&] { return readInputFile("/dev/fd/" + std::to_string(fds[0])); });
    ::close(fds[0]);
    // The join has to follow the closing of fds[0]. While that end is open, the writer can block
    // on a full pipe for ever and the join would not return; after the close its write fails and
    // the thread ends.
    writer.join();
    EXPECT_TRUE(got.starts_with("refused: ")) << r.what;
    EXPECT_NE(got.find(r.expected), std::string::npos) << r.what << ": " << got.substr(0, 300);
  }
}

// ---- Numbers -------------------------------------------------------------

TEST(ConvertNumbers, ShortestFormsThatReadBack) {
  struct Row {
    double value;
    const char* text;
  };
  // The shorter of the plain and the exponent form is expected. 1e-07 has 5 characters against 9
  // for 0.0000001, and 123456789012345683968 has 21 against 22 for 1.2345678901234568e+20. 5e-324
  // is the smallest positive double, where one digit is enough to read back.
  for (const Row& r : {Row{0.1, "0.1"}, Row{-1.5, "-1.5"}, Row{1e-7, "1e-07"}, Row{100, "100"},
                       Row{1.2345678901234568e20, "123456789012345683968"}, Row{1e300, "1e+300"}, Row{-1.45769, "-1.45769"},
                       Row{5e-324, "5e-324"}, Row{0.0, "0"}}) {
    EXPECT_EQ(formatNumber(r.value), r.text);
  }
}

// Every written number must read back, bit for bit, through the tool's own
// reader of value fields.
TEST(ConvertNumbers, ToolReadsEveryWrittenNumberBackExactly) {
  // A fixed seed gives the same numbers on each run with the same library, so a failure can be
  // repeated.
  std::mt19937_64 bits(12345);
  std::uniform_real_distribution<double> uniform(-1e3, 1e3);
  for (int i = 0; i < 20000; ++i) {
    double x;
    // Even rounds draw ordinary values between -1000 and 1000. Odd rounds take 64 random bits as a
    // double, which also reaches very large and very small magnitudes that the uniform range would
    // hardly ever give.
    if (i % 2 == 0) {
      x = uniform(bits);
    } else {
      const std::uint64_t raw = bits();
      std::memcpy(&x, &raw, sizeof x);
      // Random bits can also form an infinity or a NaN. Neither is a value the converter accepts
      // as a number, so they are left out.
      if (!std::isfinite(x)) continue;
    }
    double back = 0.0;
    ASSERT_TRUE(qorvex::convertReal(formatNumber(x), back)) << formatNumber(x);
    // Compares the bits because == would take -0 and 0 as equal and so miss a lost sign. ASSERT
    // stops at the first failure instead of reporting thousands.
    ASSERT_EQ(std::memcmp(&back, &x, sizeof x), 0) << formatNumber(x);
  }
}

// ---- Preparation ---------------------------------------------------------

constexpr double kNa = std::numeric_limits<double>::quiet_NaN();  // a missing value in the fixtures

// Builds a matrix without the parser, row by row, with NaN in the fixture marking a missing value.
// The rows must be equally long and there must be at least one, since the first row fixes the
// number of samples.
Matrix matrixOf(const std::vector<std::vector<double>>& rows) {
  Matrix m;
  m.idTitle = "id";
  m.annotationTitle = "annotation";
  for (std::size_t s = 0; s < rows.at(0).size(); ++s) m.sampleNames.push_back(std::string("S").append(std::to_string(s + 1)));
  for (std::size_t g = 0; g < rows.size(); ++g) {
    const std::string id = std::string("g").append(std::to_string(g + 1));
    m.ids.push_back(id);
    m.annotations.push_back(id);
    m.lines.push_back(g + 2);
    for (double v : rows[g]) {
      // A missing value is stored as 0.0 with its present flag at 0, not as NaN. The flag alone
      // tells it from a real zero, so a step that ignored the flags would count it as a value.
      m.values.push_back(std::isnan(v) ? 0.0 : v);
      m.present.push_back(std::isnan(v) ? 0 : 1);
    }
  }
  return m;
}

// The genes left, and their values with NaN for missing.
void expectMatrix(const Matrix& m, const std::vector<std::string>& ids, const std::vector<std::vector<double>>& rows) {
  // Stops this helper when the genes differ, since the loops below would otherwise index rows that
  // may not be there. It returns from the helper only; the calling test goes on.
  ASSERT_EQ(m.ids, ids);
  // matrixOf gives each gene its identifier as annotation too, so this also catches a step that
  // drops or moves genes without moving their annotations along.
  ASSERT_EQ(m.annotations, ids);
  const std::size_t n = m.sampleCount();
  for (std::size_t g = 0; g < rows.size(); ++g) {
    for (std::size_t s = 0; s < n; ++s) {
      const double want = rows[g][s];
      if (std::isnan(want)) {
        EXPECT_EQ(m.present[g * n + s], 0) << ids[g] << " sample " << s;
      } else {
        EXPECT_EQ(m.present[g * n + s], 1) << ids[g] << " sample " << s;
        // The tolerance is relative for values above 1 in size and absolute below, so an expected
        // 0 does not demand an exact match.
        EXPECT_NEAR(m.values[g * n + s], want, 1e-14 * std::max(1.0, std::fabs(want))) << ids[g] << " sample " << s;
      }
    }
  }
}

// Genes with a missing value, a constant gene, a gene of one value, and two
// genes of equal variance (3) for the ties.
const std::vector<std::vector<double>> kGenes = {
    {1, 2, kNa, 4},     // g1: mean 7/3, variance 7/3
    {5, 5, 5, kNa},     // g2: no spread
    {kNa, kNa, 3, kNa},  // g3: one value
    {-1, 0, 1, 2},      // g4: mean 1/2, variance 5/3
    {0, 10, 0, 10},     // g5: mean 5, variance 100/3
    {3, 0, 0, 3},       // g6: mean 3/2, variance 3
    {0, 3, 3, 0},       // g7: mean 3/2, variance 3
};

TEST(ConvertPrepare, Log2WithPseudocounts) {
  struct Row {
    double pseudocount;
    std::size_t madeMissing;
    std::vector<double> g4;  // log2 of -1, 0, 1, 2 shifted
  };
  // A value that is not positive after the shift becomes missing and is counted. For -1, 0, 1, 2 a
  // pseudocount of 1 gives 0, 1, 2, 3, so one value is lost and the others become 0, 1 and 1.585.
  // With 0 two are lost, with 2 none. The value of g1 that was missing before is not counted.
  for (const Row& r : {Row{1.0, 1, {kNa, 0.0, 1.0, 1.584962500721156}},
                       Row{0.5, 1, {kNa, -1.0, 0.5849625007211562, 1.3219280948873624}},
                       Row{0.0, 2, {kNa, kNa, 0.0, 1.0}}, Row{2.0, 0, {0.0, 1.0, 1.584962500721156, 2.0}}}) {
    // matrixOf numbers its rows afresh, so the gene called g4 in kGenes is g2 in this matrix.
    Matrix m = matrixOf({kGenes[0], kGenes[3]});
    EXPECT_EQ(applyLog2(m, r.pseudocount, "in"), r.madeMissing) << r.pseudocount;
    const double g1s = r.pseudocount;
    expectMatrix(m, {"g1", "g2"},
                 {{std::log(1 + g1s) / std::log(2.0), std::log(2 + g1s) / std::log(2.0), kNa,
                   std::log(4 + g1s) / std::log(2.0)},
                  r.g4});
  }
}

TEST(ConvertPrepare, MinPresentKeepsGenesWithEnoughValues) {
  struct Row {
    double fraction;
    std::vector<std::string> kept;
  };
  // g3 has one value of four, a share of 0.25: it stays at a fraction of exactly 0.25 and goes at
  // 0.26. g1 and g2 have three of four and go only at 1.0.
  for (const Row& r : {Row{0.0, {"g1", "g2", "g3", "g4", "g5", "g6", "g7"}},
                       Row{0.25, {"g1", "g2", "g3", "g4", "g5", "g6", "g7"}},
                       Row{0.26, {"g1", "g2", "g4", "g5", "g6", "g7"}},
                       Row{0.7, {"g1", "g2", "g4", "g5", "g6", "g7"}},   // 0.7 x 4 = 2.8: 3 values
                       Row{0.75, {"g1", "g2", "g4", "g5", "g6", "g7"}},  // exactly 3 values
                       Row{1.0, {"g4", "g5", "g6", "g7"}}}) {
    Matrix m = matrixOf(kGenes);
    EXPECT_EQ(dropSparseGenes(m, r.fraction), kGenes.size() - r.kept.size()) << r.fraction;
    EXPECT_EQ(m.ids, r.kept) << r.fraction;
  }
  // Ten samples, seven present: 0.7 x 10 keeps it whatever the rounding.
  Matrix ten = matrixOf({{1, 2, 3, 4, 5, 6, 7, kNa, kNa, kNa}});
  EXPECT_EQ(dropSparseGenes(ten, 0.7), 0u);
}

TEST(ConvertPrepare, TopVarianceKeepsTheMostVariableInFileOrder) {
  struct Row {
    std::size_t keep;
    std::vector<std::string> kept;
  };
  // The order by variance is g5 (33.3), g6 and g7 (3), g1 (7/3), g4 (5/3), g2 (0) and then g3,
  // which has no variance. Four genes are therefore g5, g6, g7 and g1, listed as they stand in the
  // file. Asking for more genes than there are drops nothing.
  for (const Row& r : {Row{1, {"g5"}}, Row{2, {"g5", "g6"}},  // g6 and g7 tie: file order
                       Row{3, {"g5", "g6", "g7"}}, Row{4, {"g1", "g5", "g6", "g7"}},
                       Row{6, {"g1", "g2", "g4", "g5", "g6", "g7"}},  // the gene of one value ranks last
                       Row{7, {"g1", "g2", "g3", "g4", "g5", "g6", "g7"}},
                       Row{100, {"g1", "g2", "g3", "g4", "g5", "g6", "g7"}}}) {
    Matrix m = matrixOf(kGenes);
    EXPECT_EQ(keepMostVariable(m, r.keep, "in"), kGenes.size() - r.kept.size()) << r.keep;
    EXPECT_EQ(m.ids, r.kept) << r.keep;
  }
  // The rows move with their genes.
  Matrix m = matrixOf(kGenes);
  keepMostVariable(m, 2, "in");
  expectMatrix(m, {"g5", "g6"}, {kGenes[4], kGenes[5]});
}

TEST(ConvertPrepare, CenterSubtractsTheMeanOfPresentValues) {
  Matrix m = matrixOf(kGenes);
  // The mean is taken over the values present: g1 has 7 / 3, not 7 / 4. Unlike standardizing,
  // centring drops no gene, so the constant g2 and the single value of g3 become 0 and stay.
  centerGenes(m, "in");
  expectMatrix(m, {"g1", "g2", "g3", "g4", "g5", "g6", "g7"},
               {{1 - 7.0 / 3, 2 - 7.0 / 3, kNa, 4 - 7.0 / 3},
                {0, 0, 0, kNa},
                {kNa, kNa, 0, kNa},
                {-1.5, -0.5, 0.5, 1.5},
                {-5, 5, -5, 5},
                {1.5, -1.5, -1.5, 1.5},
                {-1.5, 1.5, 1.5, -1.5}});
}

TEST(ConvertPrepare, StandardizeToSampleStandardDeviationOne) {
  Matrix m = matrixOf(kGenes);
  // Divides by the standard deviation with n - 1. For g1 the deviations are -4/3, -1/3 and 5/3,
  // their squares add up to 14/3, and half of that is the variance 7/3; -4/3 over its root gives
  // -0.8729. A gene without spread or with a single value has nothing to divide by and is dropped,
  // each kind under its own count.
  const StandardizeReport report = standardizeGenes(m, "in");
  EXPECT_EQ(report.withoutSpread, 1u);  // g2
  EXPECT_EQ(report.tooFewValues, 1u);   // g3
  const double a = 0.8660254037844386;  // 1.5 / sqrt(3) and 5 / sqrt(100 / 3)
  expectMatrix(m, {"g1", "g4", "g5", "g6", "g7"},
               {{-0.8728715609439696, -0.2182178902359924, kNa, 1.0910894511799618},
                {-1.161895003862225, -0.3872983346207417, 0.3872983346207417, 1.161895003862225},
                {-a, a, -a, a},
                {a, -a, -a, a},
                {-a, a, a, -a}});
}

// Equal values whose sum does not divide back exactly still have no spread:
// they must be dropped, not blown up into +-1 by a rounding residue.
TEST(ConvertPrepare, EqualValuesAreWithoutSpreadDespiteRounding) {
  Matrix m = matrixOf({{0.1, 0.1, 0.1, kNa, 0.1, 0.1, 0.1}, {1, 2, 3, 4, 5, 6, 7}});
  const StandardizeReport report = standardizeGenes(m, "in");
  EXPECT_EQ(report.withoutSpread, 1u);
  EXPECT_EQ(m.ids, std::vector<std::string>{"g2"});
  Matrix c = matrixOf({{0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}});
  centerGenes(c, "in");
  // Checked for exact zeros, with no tolerance, because centring too must leave no rounding
  // residue in a gene of equal values.
  for (double v : c.values) EXPECT_EQ(v, 0.0);
}

TEST(ConvertPrepare, StepsRunInTheirOrder) {
  // --log2 makes g2's -1 missing, so --min-present 1 then drops g2 beside
  // g1; --top-variance 2 drops the constant g4; --standardize works on the
  // logarithms.
  PrepareOptions options;
  options.log2 = true;
  options.minPresent = 1.0;
  options.topVariance = 2;
  options.scaling = Scaling::standardize;
  // With a pseudocount of 1, the last gene's 1, 3, 7, 15 become the logarithms of 2, 4, 8, 16,
  // that is 1, 2, 3, 4. The constant gene stays constant under the logarithm and has the smallest
  // variance of the three genes left.
  Matrix m = matrixOf({{5, 5, 5, kNa}, {-1, 0, 1, 2}, {0, 10, 0, 10}, {1, 1, 1, 1}, {1, 3, 7, 15}});
  const PrepareReport r = prepareMatrix(m, options, "in");
  EXPECT_EQ(r.log2Missing, 1u);
  EXPECT_EQ(r.droppedSparse, 2u);
  EXPECT_EQ(r.droppedVariance, 1u);
  // Zero because the constant gene was already dropped by the variance step. Had the scaling come
  // first, it would be counted here instead.
  EXPECT_EQ(r.standardize.withoutSpread, 0u);
  EXPECT_EQ(r.standardize.tooFewValues, 0u);
  // g3 becomes 0, L, 0, L: standardised +-sqrt(3)/2 whatever L is. g5
  // becomes 1, 2, 3, 4: mean 2.5, sample sd sqrt(5/3).
  const double a = 0.8660254037844386;
  const double s = std::sqrt(5.0 / 3.0);
  expectMatrix(m, {"g3", "g5"}, {{-a, a, -a, a}, {-1.5 / s, -0.5 / s, 0.5 / s, 1.5 / s}});
}

TEST(ConvertPrepare, UnscaledKeepsTheGenesOfEveryStepButTheScaling) {
  // --standardize drops the constant g2 and g3 with one value: the unscaled
  // matrix drops them too, and holds the other genes' values before scaling.
  for (const Scaling scaling : {Scaling::standardize, Scaling::center}) {
    PrepareOptions options;
    options.log2 = true;
    options.scaling = scaling;
    // The values are powers of two less one, so their logarithms are whole numbers and the
    // unscaled matrix can be written down directly: 0, 1, 3 become 0, 1, 2.
    Matrix m = matrixOf({{1, 3, 7, 15}, {3, 3, 3, 3}, {kNa, 1, kNa, kNa}, {0, kNa, 1, 3}});
    Matrix unscaled;
    prepareMatrix(m, options, "in", &unscaled);
    if (scaling == Scaling::standardize) {
      expectMatrix(unscaled, {"g1", "g4"}, {{1, 2, 3, 4}, {0, kNa, 1, 2}});
    } else {
      expectMatrix(unscaled, {"g1", "g2", "g3", "g4"}, {{1, 2, 3, 4}, {2, 2, 2, 2}, {kNa, 1, kNa, kNa}, {0, kNa, 1, 2}});
    }
    // Both matrices must hold the same genes in the same order, with the same lines and gaps, so
    // that a row of one can be matched with the same row of the other.
    EXPECT_EQ(unscaled.ids, m.ids);
    EXPECT_EQ(unscaled.lines, m.lines);
    EXPECT_EQ(unscaled.present, m.present);
  }
}

TEST(ConvertPrepare, RefusesWhatLeavesNothingOrIsNotFinite) {
  struct Row {
    const char* what;
    std::vector<std::vector<double>> rows;
    PrepareOptions options;
    const char* message;
  };
  PrepareOptions sparse;
  sparse.minPresent = 1.0;
  PrepareOptions standardize;
  standardize.scaling = Scaling::standardize;
  PrepareOptions center;
  center.scaling = Scaling::center;
  PrepareOptions variance;
  variance.topVariance = 1;
  // In the second row one gene has no spread and the other a single value, so both go and nothing
  // is left. In the overflow rows, two values of 1.7e308 add up to more than the largest double,
  // about 1.8e308, and squares of such deviations lie far beyond it.
  for (const Row& r : {Row{"min-present", {{1, kNa}}, sparse, "no genes are left after --min-present"},
                       Row{"standardize", {{1, 1}, {2, kNa}}, standardize, "no genes are left after --standardize"},
                       Row{"center overflow", {{1.7e308, 1.7e308, 1.0}, {1, 2, 3}}, center,
                        "line 2: centring of gene 'g1' gives a value that is not a finite number"},
                       Row{"variance overflow", {{1, 2, 3}, {-1.7e308, 1.7e308, 0}}, variance,
                        "line 3: the variance of gene 'g2'"}}) {
    Matrix m = matrixOf(r.rows);
    try {
      prepareMatrix(m, r.options, "in");
      // Reached only when prepareMatrix returns normally. Without it, a row that is no longer
      // refused would pass unnoticed.
      ADD_FAILURE() << r.what << ": not refused";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << r.what << ": " << e.what();
    }
  }
}

// ---- Writing -------------------------------------------------------------

TEST(ConvertWrite, DefaultOutputNames) {
  struct Row {
    const char* input;
    const char* output;
  };
  // A final .gz goes first, then one more extension, so expr.csv.gz gives expr while a.b.tsv keeps
  // a.b. A dot in a directory name, as in run.v2/expr, or at the start of a file name does not
  // begin an extension.
  for (const Row& r : {Row{"expr.csv", "expr.qorvex.txt"}, Row{"data/expr.csv.gz", "data/expr.qorvex.txt"},
                       Row{"GSE1_series_matrix.txt.gz", "GSE1_series_matrix.qorvex.txt"},
                       Row{"expr", "expr.qorvex.txt"}, Row{"run.v2/expr", "run.v2/expr.qorvex.txt"},
                       Row{"a.b.tsv", "a.b.qorvex.txt"}, Row{".hidden", ".hidden.qorvex.txt"},
                       Row{"x.gz", "x.qorvex.txt"}}) {
    EXPECT_EQ(defaultOutputPath(r.input), r.output);
  }
}

TEST(ConvertWrite, ReplacesTheTargetAndLeavesNoTemporary) {
  const fs::path dir = fs::temp_directory_path() / ("qorvex-convert-write-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, since the count of files at
  // the end needs an empty start.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path target = dir / "out.txt";
  qorvex::testfiles::writeFile(target, "old content\n");
  writeFileReplacing(target.string(), "new content\n");
  EXPECT_EQ(qorvex::testfiles::readFile(target), "new content\n");
  // A link in place of the output is neither followed nor replaced.
  const fs::path link = dir / "link.txt";
  qorvex::testfiles::writeFile(dir / "elsewhere.txt", "keep me");
  fs::create_symlink(dir / "elsewhere.txt", link);
  EXPECT_THROW(writeFileReplacing(link.string(), "x"), OutputError);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(qorvex::testfiles::readFile(dir / "elsewhere.txt"), "keep me");
  EXPECT_THROW(writeFileReplacing((dir / "no-such-dir" / "out.txt").string(), "x"), OutputError);
  // Counted after the successful write and both refused ones, so a temporary file left in this
  // directory by any of the three would show.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 3u);  // out.txt, link.txt and elsewhere.txt, no temporary
  fs::remove_all(dir);
}

// ---- The samples of a series matrix --------------------------------------------

// A series matrix with three samples, the header's order not the table's.
const std::string kSeries =
    "!Series_title\t\"A study\"\n"
    "!Sample_title\t\"liver 2\"\t\"liver 1\"\t\"kidney\"\n"
    "!Sample_geo_accession\t\"GSM3\"\t\"GSM1\"\t\"GSM2\"\n"
    "!Sample_source_name_ch1\t\"liver\"\t\"liver\"\t\"kidney\"\n"
    "!Sample_characteristics_ch1\t\"tissue: liver\"\t\"tissue: liver\"\t\"tissue: kid\"\"ney\"\n"
    "!Sample_characteristics_ch1\t\"age: 30\"\t\"treated\"\t\"\"\n"
    "!Sample_characteristics_ch1\t\"age: 31\"\t\"\"\t\"\"\n"
    "!Sample_data_processing\t\"RMA\"\t\"RMA\"\t\"RMA\"\n"
    "!series_matrix_table_begin\n\"ID_REF\"\t\"GSM1\"\t\"GSM2\"\t\"GSM3\"\n\"p1\"\t1\t2\t3\n!series_matrix_table_end\n";

// Reads the same text twice: parseMatrix gives the samples in the table's order, readSeriesSamples
// gives the !Sample_ lines above it, and formatSampleSheet brings the two together. A refusal from
// any of the three comes back as text.
std::string sheetOf(const std::string& text) {
  try {
    ReadReport report;
    const Matrix m = parseMatrix(text, "in", ReadOptions{}, report);
    return formatSampleSheet(readSeriesSamples(text), m, "in");
  } catch (const InputError& e) {
    return std::string("refused: ") + e.what();
  }
}

TEST(ConvertSamples, SheetOfTheSampleLines) {
  struct Row {
    const char* what;
    std::string text;
    std::string expected;  // the sheet, or "refused: " and a part of the message
  };
  const std::string table = "!series_matrix_table_begin\n\"ID_REF\"\t\"GSM1\"\t\"GSM2\"\np\t1\t2\n!series_matrix_table_end\n";
  for (const Row& r : {
           // Columns in the order their first value appears, samples in the table's order.
           Row{"by accession, keys to columns, repeats joined", kSeries,
               "sample\ttitle\tsource\ttissue\tcharacteristics 2\tage\n"
               "GSM1\tliver 1\tliver\tliver\ttreated\t\n"
               "GSM2\tkidney\tkidney\tkid\"ney\t\t\n"
               "GSM3\tliver 2\tliver\tliver\t\t30; 31\n"},
           Row{"by position without an accession line", "!Sample_title\t\"a\"\t\"b\"\n" + table,
               "sample\ttitle\nGSM1\ta\nGSM2\tb\n"},
           Row{"a key named like a column", "!Sample_characteristics_ch1\t\"title: x\"\t\"title: y\"\n" + table,
               "sample\ttitle (characteristic)\nGSM1\tx\nGSM2\ty\n"},
           Row{"no sample lines", "!Series_title\t\"a\"\n" + table, "refused: 'in' holds no !Sample_title"},
           Row{"a line of other length", "!Sample_title\t\"a\"\t\"b\"\t\"c\"\n" + table,
               "refused: 'in' line 1: the !Sample_title line holds 3 values, for 2 samples (by the table)"},
           Row{"a sample the accession line lacks",
               "!Sample_geo_accession\t\"GSM1\"\t\"GSM7\"\n!Sample_title\t\"a\"\t\"b\"\n" + table,
               "refused: 'in' line 1: the !Sample_geo_accession line does not name the table's sample 'GSM2'"},
       }) {
    // A refusal is cut to the length of the expected text, so it must begin with that text but may
    // go on after it. A sheet is compared whole, since npos leaves it uncut.
    EXPECT_EQ(sheetOf(r.text).substr(0, r.expected.starts_with("refused: ") ? r.expected.size() : std::string::npos),
              r.expected)
        << r.what;
  }
  // Nothing of a file that is not a series matrix.
  EXPECT_TRUE(readSeriesSamples(kCsv).lines.empty());
}

}  // namespace
