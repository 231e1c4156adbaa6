// The converter library: the inputs people have, each with the data file it
// must give or the refusal it must meet; the preparation steps against values
// worked out by hand; numbers that read back exactly with the tool's reader.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "file_helpers.h"
#include "io/io.h"

namespace {

using namespace qorvex::convert;
namespace fs = std::filesystem;

// Compresses in one call into a buffer sized beforehand, so the table can hold gzip input built
// from readable text. Joining two results gives a file of two gzip members, which the converter
// must read as one text.
std::string gzipText(const std::string& text) {
  z_stream s{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer in place of
  // its own format; without it the result would lack the gzip signature.
  EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is asked for only after deflateInit2, because it depends on the settings of the
  // stream. With that much room a single deflate call can finish.
  std::string out(deflateBound(&s, text.size()) + 64, '\0');
  // zlib declares next_in without const, hence the cast; deflate only reads from it.
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END means that all input was taken and the trailer written. Z_OK here would mean that
  // the output space ran out first.
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused zero bytes, which would otherwise follow the gzip member as trailing data.
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// The options a table row may set, with defaults that stand for "nothing asked": separator 0
// leaves the choice to the header line, and an empty annotation names no column, so the
// identifiers are repeated as annotations.
struct Options {
  char separator = 0;
  std::string annotation;
  // Unset keeps the converter's own spellings, while a set value replaces them entirely. An empty
  // list is therefore not the same as unset: with it even "nan" is refused as a value.
  std::optional<std::vector<std::string>> missing;
};

// This helper and the two after it each set one option and leave the rest at their defaults, so a
// table row shows just what it changes.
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
  // The fields are copied one by one; the missing spellings are touched only when the row gave
  // some, so the defaults of ReadOptions stay in force otherwise.
  ReadOptions options;
  options.separator = o.separator;
  options.annotationColumn = o.annotation;
  if (o.missing) options.missingSpellings = *o.missing;
  try {
    ReadReport report;
    // Compression is recognised from the bytes alone, so a row needs no file name to be read as
    // gzip. The name "in" is what the refusal messages quote.
    const std::string text = isGzip(bytes) ? inflateGzip(bytes, "in") : bytes;
    return formatDataFile(parseMatrix(text, "in", options, report));
  } catch (const InputError& e) {
    // Only InputError becomes a refusal text. An exception of another type leaves this function
    // and fails the test, so it can't pass for an expected refusal.
    return std::string("refused: ") + e.what();
  }
}

// The common result of many rows: a count line (2 genes, 2 samples), a title line, then one line
// per gene. The annotation column repeats the identifier because the input has none.
const std::string kPlain = "2\t2\nid\tannotation\tS1\tS2\ng1\tg1\t1.5\t-2\ng2\tg2\t3\t0.25\n";
const std::string kCsv = "id,S1,S2\ng1,1.5,-2\ng2,3,0.25\n";

// One row of the table. The test takes its mode from the start of expected: a data file is
// compared whole, a refusal only in part.
struct Case {
  // Also becomes the test's name once other characters are turned into underscores, so two rows
  // must still differ after that change; GoogleTest rejects repeated names.
  const char* what;
  std::string input;
  Options options;
  std::string expected;  // the data file, or "refused: " and a part of the message
};

class ConvertInputs : public ::testing::TestWithParam<Case> {};

// Runs one row through convert. A refusal row passes when its text occurs anywhere in the message,
// which lets a row quote just the line, the column or the reason without fixing the whole wording.
TEST_P(ConvertInputs, GiveTheirDataFileOrRefusal) {
  const Case& c = GetParam();
  const std::string got = convert(c.input, c.options);
  if (c.expected.starts_with("refused: ")) {
    EXPECT_TRUE(got.starts_with("refused: ")) << got;
    EXPECT_NE(got.find(c.expected.substr(9)), std::string::npos) << got;
  } else {
    EXPECT_EQ(got, c.expected);
  }
}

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
             "refused: looks like a GEO series matrix file"},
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
        Case{"truncated gzip", gzipText(kCsv).substr(0, 20), {}, "refused: the gzip data of 'in' ends early"},
        Case{"damaged gzip", "\x1f\x8b\x08\x00garbage-garbage-garbage", {}, "refused: the gzip data of 'in'"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "utf-16"
      // becomes "utf_16". The cast is needed because isalnum is undefined for negative char
      // values.
      std::string name = info.param.what;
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

// Checks what the reader tells about its input besides the matrix. The third input has commas in a
// metadata line above the table; the tab must still be found, since the separator is taken from
// the table's own header line.
TEST(ConvertRead, ReportsSeparatorMarkAndSource) {
  struct Row {
    std::string text;
    char separator;
    bool mark, series;
  };
  for (const Row& r : {Row{"id,S1\ng1,1\n", ',', false, false}, Row{"\xEF\xBB\xBFid\tS1\ng1\t1\n", '\t', true, false},
                       Row{"!Series_title\t\"a,b,c\"\n!series_matrix_table_begin\nID_REF\tGSM1\np\t1\n"
                           "!series_matrix_table_end\n",
                           '\t', false, true}}) {
    // A fresh report for each input, so that a mark or source flag set by one can't show up in the
    // next.
    ReadReport report;
    parseMatrix(r.text, "in", {}, report);
    EXPECT_EQ(report.separator, r.separator) << r.text;
    EXPECT_EQ(report.byteOrderMark, r.mark) << r.text;
    EXPECT_EQ(report.seriesMatrix, r.series) << r.text;
  }
}

// A tab outside quotes wins over commas, as in "id\ta,b". A tab inside a quoted title does not
// count, so "\"i\td\",a,b" gives a comma, and a header of one field falls back to the tab. The
// last row has tabs only on its second line, where they must be ignored.
TEST(ConvertRead, SniffsTheSeparatorFromTheHeaderLineOnly) {
  struct Row {
    const char* header;
    char expected;
  };
  for (const Row& r : {Row{"id,a,b", ','}, Row{"id\ta\tb", '\t'}, Row{"id\ta,b", '\t'}, Row{"\"i\td\",a,b", ','},
                       Row{"id", '\t'}, Row{"id,a\ng\t1\t2\t3", ','}}) {
    EXPECT_EQ(sniffSeparator(r.header), r.expected) << r.header;
  }
}

TEST(ConvertRead, ReadsAFileWhetherPlainOrGzip) {
  // The process id in the name keeps test runs that happen at the same time out of each other's
  // directory.
  const fs::path dir = fs::temp_directory_path() / ("qorvex-convert-read-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  qorvex::testfiles::writeFile(dir / "a.csv", kCsv);
  qorvex::testfiles::writeFile(dir / "a.csv.gz", gzipText(kCsv));
  // Both reads must give the same text, so callers need not know whether the file was compressed.
  EXPECT_EQ(readInputFile((dir / "a.csv").string()), kCsv);
  EXPECT_EQ(readInputFile((dir / "a.csv.gz").string()), kCsv);
  EXPECT_THROW(readInputFile((dir / "none.csv").string()), InputError);
  EXPECT_THROW(readInputFile(dir.string()), InputError);  // a directory
  fs::remove_all(dir);
}

// ---- Numbers -------------------------------------------------------------

TEST(ConvertNumbers, ShortestFormsThatReadBack) {
  struct Row {
    double value;
    const char* text;
  };
  // The shorter of the plain and the exponent form is expected: 1.2345678901234568e+20 takes 22
  // characters and the plain digits 21, so the digits win, whereas 1e-07 beats 0.0000001.
  // Exponents have at least two digits. 5e-324 is the smallest positive double.
  for (const Row& r : {Row{0.1, "0.1"}, Row{-1.5, "-1.5"}, Row{1e-7, "1e-07"}, Row{100, "100"},
                       Row{1.2345678901234568e20, "123456789012345683968"}, Row{1e300, "1e+300"}, Row{-1.45769, "-1.45769"},
                       Row{5e-324, "5e-324"}, Row{0.0, "0"}}) {
    EXPECT_EQ(formatNumber(r.value), r.text);
  }
}

// Every written number must read back, bit for bit, through the tool's own
// reader of value fields.
TEST(ConvertNumbers, ToolReadsEveryWrittenNumberBackExactly) {
  // The fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937_64 bits(12345);
  std::uniform_real_distribution<double> uniform(-1e3, 1e3);
  for (int i = 0; i < 20000; ++i) {
    double x;
    // Even rounds draw values of ordinary size; odd rounds take 64 random bits as a double, which
    // reaches very large, very small and negative numbers that the uniform range would practically
    // never give.
    if (i % 2 == 0) {
      x = uniform(bits);
    } else {
      const std::uint64_t raw = bits();
      std::memcpy(&x, &raw, sizeof x);
      // About one bit pattern in 2048 is an infinity or a NaN. These have no number form to read
      // back and are skipped.
      if (!std::isfinite(x)) continue;
    }
    double back = 0.0;
    ASSERT_TRUE(qorvex::convertReal(formatNumber(x), back)) << formatNumber(x);
    // Compares bytes because == treats 0.0 and -0.0 as equal, and a lost sign would go unnoticed.
    ASSERT_EQ(std::memcmp(&back, &x, sizeof x), 0) << formatNumber(x);
  }
}

// ---- Preparation ---------------------------------------------------------

constexpr double kNa = std::numeric_limits<double>::quiet_NaN();  // a missing value in the fixtures

// Builds a matrix as if read from a file, with genes g1, g2, ... and samples S1, S2, ... Values
// and flags are stored gene after gene, so sample s of gene g is at g * n + s. There must be at
// least one row, and the rows must have equal length.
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
      // A missing value is stored as 0.0 with flag 0, not as NaN. A step that ignored the flag
      // would count a zero and give a wrong mean or variance.
      m.values.push_back(std::isnan(v) ? 0.0 : v);
      m.present.push_back(std::isnan(v) ? 0 : 1);
    }
  }
  return m;
}

// The genes left, and their values with NaN for missing.
void expectMatrix(const Matrix& m, const std::vector<std::string>& ids, const std::vector<std::vector<double>>& rows) {
  // The identifiers are compared first and stop the helper on a mismatch, because the loops index
  // the matrix by the expected rows. The annotations equal the identifiers in these fixtures, so
  // the second check shows that both moved together when genes were dropped.
  ASSERT_EQ(m.ids, ids);
  ASSERT_EQ(m.annotations, ids);
  const std::size_t n = m.sampleCount();
  for (std::size_t g = 0; g < rows.size(); ++g) {
    for (std::size_t s = 0; s < n; ++s) {
      const double want = rows[g][s];
      if (std::isnan(want)) {
        // For a missing value only the flag is checked; the number stored beside it is left open.
        EXPECT_EQ(m.present[g * n + s], 0) << ids[g] << " sample " << s;
      } else {
        EXPECT_EQ(m.present[g * n + s], 1) << ids[g] << " sample " << s;
        // The tolerance is 1e-14 up to a size of 1 and grows with the value beyond that, so an
        // expected 100 may be off by 1e-12.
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

// Each value becomes log2(value + pseudocount), and a sum of zero or less becomes missing. With
// pseudocount 0 both -1 and 0 are lost, which gives 2; with 2 the sums are 1, 2, 3, 4 and none is
// lost. The value that was missing from the start is not counted.
TEST(ConvertPrepare, Log2WithPseudocounts) {
  struct Row {
    double pseudocount;
    std::size_t madeMissing;
    std::vector<double> g4;  // log2 of -1, 0, 1, 2 shifted
  };
  for (const Row& r : {Row{1.0, 1, {kNa, 0.0, 1.0, 1.584962500721156}},
                       Row{0.5, 1, {kNa, -1.0, 0.5849625007211562, 1.3219280948873624}},
                       Row{0.0, 2, {kNa, kNa, 0.0, 1.0}}, Row{2.0, 0, {0.0, 1.0, 1.584962500721156, 2.0}}}) {
    // matrixOf numbers by position, so the fourth gene of the fixture is called g2 here.
    Matrix m = matrixOf({kGenes[0], kGenes[3]});
    EXPECT_EQ(applyLog2(m, r.pseudocount, "in"), r.madeMissing) << r.pseudocount;
    // Despite its name this is just the pseudocount, added to the first gene's values below.
    const double g1s = r.pseudocount;
    expectMatrix(m, {"g1", "g2"},
                 {{std::log(1 + g1s) / std::log(2.0), std::log(2 + g1s) / std::log(2.0), kNa,
                   std::log(4 + g1s) / std::log(2.0)},
                  r.g4});
  }
}

// The fraction times the 4 samples is the least number of present values: 0.25 asks for one and
// keeps g3, while 0.26 gives 1.04, so one value no longer suffices and g3 goes. At 1.0 g1 and g2
// go too, each lacking one value.
TEST(ConvertPrepare, MinPresentKeepsGenesWithEnoughValues) {
  struct Row {
    double fraction;
    std::vector<std::string> kept;
  };
  for (const Row& r : {Row{0.0, {"g1", "g2", "g3", "g4", "g5", "g6", "g7"}},
                       Row{0.25, {"g1", "g2", "g3", "g4", "g5", "g6", "g7"}},
                       Row{0.26, {"g1", "g2", "g4", "g5", "g6", "g7"}},
                       Row{0.7, {"g1", "g2", "g4", "g5", "g6", "g7"}},   // 0.7 x 4 = 2.8: 3 values
                       Row{0.75, {"g1", "g2", "g4", "g5", "g6", "g7"}},  // exactly 3 values
                       Row{1.0, {"g4", "g5", "g6", "g7"}}}) {
    Matrix m = matrixOf(kGenes);
    // The return value is the number of genes dropped, hence the total less those expected to
    // stay.
    EXPECT_EQ(dropSparseGenes(m, r.fraction), kGenes.size() - r.kept.size()) << r.fraction;
    EXPECT_EQ(m.ids, r.kept) << r.fraction;
  }
  // Ten samples, seven present: 0.7 x 10 keeps it whatever the rounding.
  Matrix ten = matrixOf({{1, 2, 3, 4, 5, 6, 7, kNa, kNa, kNa}});
  EXPECT_EQ(dropSparseGenes(ten, 0.7), 0u);
}

// Variance decides who stays, but the output keeps the file's order: with 4 kept, g1 comes first
// although its variance, 7/3, is the smallest of the four. The constant g2 still ranks above g3,
// which has no variance at all. A number above the gene count keeps everything.
TEST(ConvertPrepare, TopVarianceKeepsTheMostVariableInFileOrder) {
  struct Row {
    std::size_t keep;
    std::vector<std::string> kept;
  };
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

// The mean covers present values only, so g1 is shifted by 7/3, not by 7/4. Centring drops no
// genes: the constant g2 and the single value of g3 simply become 0.
TEST(ConvertPrepare, CenterSubtractsTheMeanOfPresentValues) {
  Matrix m = matrixOf(kGenes);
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

// Divides the centred values by the standard deviation taken with n - 1. For g1 this is sqrt(7/3),
// about 1.528, so its first value becomes -1.333 / 1.528 = -0.873. Genes that have no such
// deviation are removed, and the report counts the two reasons separately.
TEST(ConvertPrepare, StandardizeToSampleStandardDeviationOne) {
  Matrix m = matrixOf(kGenes);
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
  // Exact equality is intended: a tiny remainder left by rounding in the mean would fail here,
  // though it would pass the tolerance of expectMatrix.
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
  // After the logarithms three genes are complete: g3 as 0, L, 0, L with L = log2(11) and variance
  // L * L / 3, about 3.99; g4 with variance 0; g5 with 5/3. Keeping two therefore removes g4.
  Matrix m = matrixOf({{5, 5, 5, kNa}, {-1, 0, 1, 2}, {0, 10, 0, 10}, {1, 1, 1, 1}, {1, 3, 7, 15}});
  const PrepareReport r = prepareMatrix(m, options, "in");
  EXPECT_EQ(r.log2Missing, 1u);
  EXPECT_EQ(r.droppedSparse, 2u);
  EXPECT_EQ(r.droppedVariance, 1u);
  // Zero because the constant gene was already removed by the variance step; with scaling done
  // earlier it would be counted here instead.
  EXPECT_EQ(r.standardize.withoutSpread, 0u);
  EXPECT_EQ(r.standardize.tooFewValues, 0u);
  // g3 becomes 0, L, 0, L: standardised +-sqrt(3)/2 whatever L is. g5
  // becomes 1, 2, 3, 4: mean 2.5, sample sd sqrt(5/3).
  const double a = 0.8660254037844386;
  const double s = std::sqrt(5.0 / 3.0);
  expectMatrix(m, {"g3", "g5"}, {{-a, a, -a, a}, {-1.5 / s, -0.5 / s, 0.5 / s, 1.5 / s}});
}

// A preparation that ends with no genes, or with a number that is not finite, must be refused with
// a message naming the option or the gene and its line.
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
  // In the standardize row one gene is constant and the other has a single value, so both are
  // dropped. The overflow rows use finite input: 1.7e308 twice sums beyond the largest double,
  // about 1.8e308, and so does the square of 1.7e308.
  for (const Row& r : {Row{"min-present", {{1, kNa}}, sparse, "no genes are left after --min-present"},
                       Row{"standardize", {{1, 1}, {2, kNa}}, standardize, "no genes are left after --standardize"},
                       Row{"center overflow", {{1.7e308, 1.7e308, 1.0}, {1, 2, 3}}, center,
                        "line 2: centring of gene 'g1' gives a value that is not a finite number"},
                       Row{"variance overflow", {{1, 2, 3}, {-1.7e308, 1.7e308, 0}}, variance,
                        "line 3: the variance of gene 'g2'"}}) {
    Matrix m = matrixOf(r.rows);
    try {
      prepareMatrix(m, r.options, "in");
      // Reached only if prepareMatrix returned normally. It records the failure without ending the
      // test, so the remaining rows still run.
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
  // Clears what an interrupted run with the same process id may have left, since the count of
  // entries at the end must start from an empty directory.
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
  // The refusal alone would not prove enough, so the next two checks make sure that the link is
  // still a link and that the file it points to kept its content.
  EXPECT_THROW(writeFileReplacing(link.string(), "x"), OutputError);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(qorvex::testfiles::readFile(dir / "elsewhere.txt"), "keep me");
  // A missing directory is an error and is not created; if it were, it would add an entry to the
  // count below.
  EXPECT_THROW(writeFileReplacing((dir / "no-such-dir" / "out.txt").string(), "x"), OutputError);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 3u);  // out.txt, link.txt and elsewhere.txt, no temporary
  fs::remove_all(dir);
}

}  // namespace
