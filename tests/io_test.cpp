// The data file reader, number conversion, the dump and the cluster files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "io/io.h"

namespace qorvex {
namespace {

// A stream over an in-memory text.
struct MemoryStream {
  // fmemopen reads straight from the buffer of text_, not from the argument, so the text lives as
  // long as the stream. An empty text is read through /dev/null, which is at its end at once,
  // because a zero-sized fmemopen is not portable.
  explicit MemoryStream(const std::string& text) : text_(text) {
    stream = fmemopen(text_.empty() ? nullptr : text_.data(), text_.size(), "r");
    if (text_.empty()) stream = fopen("/dev/null", "r");
  }
  ~MemoryStream() { std::fclose(stream); }
  // Must stay unchanged while the stream is open, since the stream points into it.
  std::string text_;
  std::FILE* stream;
};

// Collects fields until readField returns false, so the result also shows whether the end of the
// text yields an extra empty field.
std::vector<std::string> allFields(const std::string& text) {
  MemoryStream in(text);
  DataFileReader reader(in.stream, "test");
  std::vector<std::string> fields;
  std::string field;
  while (reader.readField(field)) fields.push_back(field);
  return fields;
}

// Follows the order the reader needs: the count line, the check of its counts, then the names and
// values. Errors leave as RunError.
ExpressionMatrix readAll(const std::string& text) {
  MemoryStream in(text);
  DataFileReader reader(in.stream, "test.txt");
  const CountLine counts = readCountLine(reader);
  // The bytes left after the count line bound how many fields can still follow, which lets
  // impossible counts be refused before storage is made for them.
  checkCounts(counts, static_cast<std::int64_t>(text.size()) - reader.offset());
  ExpressionMatrix matrix;
  readExpressionBody(reader, counts, matrix);
  return matrix;
}

// Takes a plain function pointer, so a writer that needs more arguments is wrapped in a function
// of this shape.
std::string capture(void (*write)(std::FILE*, const ExpressionMatrix&), const ExpressionMatrix& m) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  write(out, m);
  // Buffer and size are final only after the close, and the buffer then belongs to the caller, who
  // frees it.
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// Leading white space and one sign are accepted, then digits up to the first other character, so
// "1.9" gives 1 and "- 5" gives 0 because a blank follows the sign. Text without digits is 0 and
// still in range. Past the 32-bit limits the result is false and the value is the nearest limit:
// 2147483648 gives 2147483647.
TEST(NumberText, IntegersFollowTheLeadingDigitsRule) {
  struct Case {
    const char* text;
    std::int32_t value;
    bool inRange;
  } cases[] = {
      {"42", 42, true},           {"  -7x", -7, true},       {"+3", 3, true},
      {"abc", 0, true},           {"", 0, true},             {"3abc", 3, true},
      {"05", 5, true},            {"1.9", 1, true},          {"\t\n 12", 12, true},
      {"- 5", 0, true},           {"2147483647", 2147483647, true},
      {"-2147483648", -2147483647 - 1, true},
      {"2147483648", 2147483647, false},
      {"-2147483649", -2147483647 - 1, false},
      {"99999999999999999999999", 2147483647, false},
  };
  for (const Case& c : cases) {
    // -99 is no expected value, so a conversion that returned without setting the value would be
    // noticed.
    std::int32_t value = -99;
    EXPECT_EQ(convertInteger(c.text, value), c.inRange) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

// Infinity, NaN and hexadecimal forms, which strtod would accept, must not count as numbers:
// "0x1p3" gives 0, from its first digit, and not 8. An exponent without digits is ignored, so
// "1e+" is 1. Underflow, as in "1e-999", is 0 and no error.
TEST(NumberText, RealsFollowTheLeadingNumberRule) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"1.5e2", 150.0}, {"7abc", 7.0},   {"NA", 0.0},     {" ", 0.0},        {"inf", 0.0},
      {"nan", 0.0},     {"-infinity", 0.0}, {"0x1p3", 0.0}, {"1,5", 1.0},     {".5", 0.5},
      {"5.", 5.0},      {"-.5e-1", -0.05}, {"1e", 1.0},   {"1e+", 1.0},      {"2E3x", 2000.0},
      {"  +2.5", 2.5},  {".", 0.0},      {"-", 0.0},      {"e5", 0.0},       {"1e-999", 0.0},
      {"-0.25", -0.25}, {"3.14159265358979323846", 3.14159265358979323846},
  };
  for (const Case& c : cases) {
    double value = -99.0;
    EXPECT_TRUE(convertReal(c.text, value)) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(NumberText, RealOverflowIsReported) {
  // The range error must hold with trailing text too, as in "1e400x", and the value is infinite,
  // not cut to the largest double.
  for (const char* text : {"1e999", "-1e999", "1e400x", "99999e99999"}) {
    double value = 0.0;
    EXPECT_FALSE(convertReal(text, value)) << text;
    EXPECT_TRUE(std::isinf(value)) << text;
  }
}

TEST(DataFileReader, FieldsEndAtTabsAndLineFeeds) {
  // A carriage return is dropped only right before a line feed: "c\r\n" gives "c", while "d\re"
  // keeps it. Two tabs in a row give one empty field, and so does the empty line before "g".
  const std::vector<std::string> expected = {"a", "b", "c", "d\re", "", "f", "", "g"};
  EXPECT_EQ(allFields("a\tb\nc\r\nd\re\t\tf\n\ng"), expected);
  // A field that the end of the file cuts off ends with it.
  EXPECT_EQ(allFields("x\ty"), (std::vector<std::string>{"x", "y"}));
  // An empty file has no field at all, rather than one empty field.
  EXPECT_EQ(allFields(""), std::vector<std::string>{});
  // No line feed follows this carriage return, so it is content.
  EXPECT_EQ(allFields("\r"), std::vector<std::string>{"\r"});
}

TEST(DataFileReader, FieldsLongerThanTheOldBufferAreKeptWhole) {
  const std::string longField(5000, 'q');
  EXPECT_EQ(allFields(longField + "\tz"), (std::vector<std::string>{longField, "z"}));
}

TEST(DataFileReader, NulByteIsRefused) {
  try {
    // The length 5 keeps the NUL in the string. Bytes are counted from 1, so the NUL after "ab" is
    // byte 3.
    allFields(std::string("ab\0c\n", 5));
    FAIL() << "no error";
  } catch (const RunError& e) {
    EXPECT_EQ(e.exitStatus(), 1);
    EXPECT_NE(std::string(e.what()).find("NUL byte (byte 3)"), std::string::npos) << e.what();
  }
}

// Holds both kinds of entry without a number: empty fields, which are missing, and NA, which is
// present with the value 0. The last field of the second gene is empty, so the end of a line is
// covered as well.
const std::string kSmall =
    "2\t3\n"
    "geneID\tannotation\tS1\tS2\tS3\n"
    "g1\tfirst gene\t1.5\t\t-2\n"
    "g2\tsecond\tNA\t1.5e2\t\n";

TEST(ExpressionData, ReadsValuesNamesAndMissingEntries) {
  const ExpressionMatrix m = readAll(kSmall);
  ASSERT_EQ(m.geneCount, 2);
  ASSERT_EQ(m.sampleCount, 3);
  EXPECT_EQ(m.sampleName, (std::vector<std::string>{"S1", "S2", "S3"}));
  EXPECT_EQ(m.geneID, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(m.annotation, (std::vector<std::string>{"first gene", "second"}));
  // The file gives no weights, so every sample starts at 1.
  EXPECT_EQ(m.sampleWeight, (std::vector<double>{1.0, 1.0, 1.0}));
  const int present[2][3] = {{1, 0, 1}, {1, 1, 0}};
  const double values[2][3] = {{1.5, 0, -2.0}, {0.0, 150.0, 0}};
  for (int g = 0; g < 2; ++g) {
    for (int s = 0; s < 3; ++s) {
      EXPECT_EQ(m.present[g][s], present[g][s]) << g << "," << s;
      // Values are compared only where an entry is present; the zeros in the table's other places
      // are fillers.
      if (present[g][s]) {
        EXPECT_EQ(m.values[g][s], values[g][s]) << g << "," << s;
      }
    }
  }
}

TEST(ExpressionData, LayoutVariantsReadAlike) {
  const ExpressionMatrix reference = readAll(kSmall);
  std::string crlf, ownLines;
  // One copy ends its lines with CR LF, the other puts each field on its own line. Both must read
  // alike because tabs and line feeds end a field in the same way and the counts, not the lines,
  // decide where a gene ends. In the CR LF copy the last field is a lone carriage return before
  // the line feed and must still read as missing.
  for (char c : kSmall) {
    if (c == '\n') crlf += '\r';
    crlf += c;
    ownLines += c == '\t' ? '\n' : c;
  }
  for (const std::string& text : {crlf, ownLines}) {
    const ExpressionMatrix m = readAll(text);
    EXPECT_EQ(m.values, reference.values);
    EXPECT_EQ(m.present, reference.present);
    EXPECT_EQ(m.geneID, reference.geneID);
    EXPECT_EQ(m.annotation, reference.annotation);
    EXPECT_EQ(m.sampleName, reference.sampleName);
  }
}

TEST(ExpressionData, TrailingTabShiftsEveryLaterField) {
  const ExpressionMatrix m = readAll(
      "2\t1\n"
      "id\tann\tS\n"
      "g1\ta1\t1\t\n"
      "g2\ta2\t2\n");
  // The empty field after the stray tab is the second gene's identifier.
  EXPECT_EQ(m.geneID, (std::vector<std::string>{"g1", ""}));
  EXPECT_EQ(m.annotation, (std::vector<std::string>{"a1", "g2"}));
  EXPECT_EQ(m.present[1][0], 1);
  EXPECT_EQ(m.values[1][0], 0.0);  // "a2" is no number
}

TEST(ExpressionData, ZeroGenesStillReadsTheHeader) {
  const ExpressionMatrix m = readAll("0\t2\nid\tann\tA\tB\n");
  // The sample names are read even when no gene line follows.
  EXPECT_EQ(m.geneCount, 0);
  EXPECT_EQ(m.sampleName, (std::vector<std::string>{"A", "B"}));
}

// One malformed file and a part of the message it must give. The name becomes part of the test's
// name, so it has to consist of letters and digits.
struct BadFile {
  const char* name;
  std::string text;
  std::string message;
};

class ExpressionDataErrors : public ::testing::TestWithParam<BadFile> {};

TEST_P(ExpressionDataErrors, RefusedWithAMessage) {
  // A file that is read without an error fails the test at FAIL, and an exception of another type
  // fails it too, since just RunError is caught.
  try {
    readAll(GetParam().text);
    FAIL() << "no error";
  } catch (const RunError& e) {
    EXPECT_EQ(e.exitStatus(), 1);
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// Shared by the cases where fields run out: an empty file, a body one value short, and counts far
// beyond the text's size.
const char* const kEnded = "the data file ended before all announced fields were read";

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpressionDataErrors,
    ::testing::Values(
        BadFile{"Empty", "", kEnded},
        BadFile{"TruncatedBody", "2\t2\nid\tann\tA\tB\ng1\tx\t1\t2\ng2\tx\t1\n", kEnded},
        BadFile{"HugeCounts", "2000000000\t2000000000\nid\tann\n", kEnded},
        BadFile{"NegativeGenes", "-3\t2\nid\tann\tA\tB\n", "negative gene count (-3)"},
        BadFile{"NegativeSamples", "3\t-2\nid\tann\n", "negative sample count (-2)"},
        BadFile{"CountOverflow", "99999999999\t2\n", "outside the 32-bit range"},
        BadFile{"ValueOverflow", "1\t2\nid\tann\tA\tB\ng1\tx\t1\t1e999\n",
                "'1e999' of gene line 1 (g1), sample 2 (B) overflows a double"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExpressionData, PipeOfUnknownSizeGrowsAsFieldsArrive) {
  // With no size known in advance, huge counts cost nothing until fields arrive.
  MemoryStream in("100000000\t1000\nid\tann\n");
  DataFileReader reader(in.stream, "pipe");
  const CountLine counts = readCountLine(reader);
  // -1 says that the size is unknown, so the counts cannot be held against it. They announce
  // 100000000 times 1000 values, 800 GB as doubles, so storage has to grow with the fields read.
  // The file ends before the first sample name, and that ends the run with an error.
  checkCounts(counts, -1);
  ExpressionMatrix m;
  EXPECT_THROW(readExpressionBody(reader, counts, m), RunError);
}

// What the reader notices about value fields and the first bytes, while
// reading every value exactly as before.
struct NotesCase {
  // Labels a failed check; the cases run in one loop, not as separate tests.
  const char* name;
  std::string text;  // a whole data file
  // Values with no leading number, those among them that are a usual spelling of "missing", and
  // numbers followed by other text. A field falls under the first or the third count, not both;
  // empty fields fall under neither.
  std::int64_t textValues, missingSpellings, trailingText;
  std::string firstText, firstTrailing;  // "gene line/sample/text" of the first of each kind
  bool byteOrderMark, gzipMagic;
};

TEST(ExpressionData, NotesOfProbableMistakes) {
  const std::string header = "2\t3\nid\tann\tA\tB\tC\n";
  // In "NA and words", five fields have no number and three of these are spellings of missing. In
  // "text after a number", 7abc, 3,5 and 1e count, but "+4." is a whole number with nothing left
  // over. Blanks or a carriage return after a number are not text. The byte-order mark is noted
  // only when complete and at the very start.
  const NotesCase cases[] = {
      {"numbers and empty fields", header + "g1\ta\t1\t\t-2.5e1\ng2\tb\t 3\t4 \t.5\n", 0, 0, 0, "", "", false, false},
      {"NA and words", header + "g1\ta\t1\tNA\tx\ng2\tb\tnan\t \t#N/A\n", 5, 3, 0, "1/2/NA", "", false, false},
      {"missing spellings", header + "g1\ta\tnull\t.\t-\ng2\tb\tNaN\tN/A\tNULL\n", 6, 6, 0, "1/1/null", "", false,
       false},
      {"text after a number", header + "g1\ta\t1\t7abc\t3,5\ng2\tb\t1e\t2\t+4.\n", 0, 0, 3, "", "1/2/7abc", false,
       false},
      {"trailing blanks only", header + "g1\ta\t1 \t2\r\t3\ng2\tb\t4\t5\t6\n", 0, 0, 0, "", "", false, false},
      {"byte-order mark", "\xEF\xBB\xBF" + header + "g1\ta\t1\t2\t3\ng2\tb\t4\t5\t6\n", 0, 0, 0, "", "", true,
       false},
      {"mark bytes elsewhere", header + "\xEF\xBB\xBFg1\ta\t1\t2\t3\ng2\tb\t4\t5\t6\n", 0, 0, 0, "", "", false,
       false},
      {"half a mark", "\xEF\xBB" + header + "g1\ta\t1\t2\t3\ng2\tb\t4\t5\t6\n", 0, 0, 0, "", "", false, false},
      {"gzip magic", "\x1F\x8B" + header + "g1\ta\t1\t2\t3\ng2\tb\t4\t5\t6\n", 0, 0, 0, "", "", false, true},
  };
  auto place = [](const DataFileNotes::Place& p, std::int64_t count) {
    return count == 0 ? std::string() : std::to_string(p.geneLine) + "/" + std::to_string(p.sample) + "/" + p.text;
  };
  for (const NotesCase& c : cases) {
    MemoryStream in(c.text);
    DataFileReader reader(in.stream, "test.txt");
    const CountLine counts = readCountLine(reader);
    ExpressionMatrix m;
    // Without a positive gene count there are no values to take notes on, and the notes about the
    // first bytes are still checked.
    if (counts.geneCount > 0) readExpressionBody(reader, counts, m);
    const DataFileNotes& n = reader.notes();
    EXPECT_EQ(n.textValues, c.textValues) << c.name;
    EXPECT_EQ(n.missingSpellings, c.missingSpellings) << c.name;
    EXPECT_EQ(n.trailingText, c.trailingText) << c.name;
    EXPECT_EQ(place(n.firstText, n.textValues), c.firstText) << c.name;
    EXPECT_EQ(place(n.firstTrailing, n.trailingText), c.firstTrailing) << c.name;
    EXPECT_EQ(n.byteOrderMark, c.byteOrderMark) << c.name;
    EXPECT_EQ(n.gzipMagic, c.gzipMagic) << c.name;
  }
  // The notes change no value: the first trailing-text field reads by its number.
  const ExpressionMatrix m = readAll(header + "g1\ta\tNA\t7abc\t3,5\ng2\tb\t0\t7\t3\n");
  for (int s = 0; s < 3; ++s) {
    // The first gene has NA, 7abc and 3,5, the second has 0, 7 and 3: both rows must hold the same
    // numbers.
    EXPECT_EQ(m.values[0][s], m.values[1][s]) << s;
    EXPECT_EQ(m.present[0][s], 1);
  }
}

TEST(MatrixDump, OneGeneOneSample) {
  const ExpressionMatrix m = readAll("1\t1\nid\tann\tS\ng\ta\t2\n");
  EXPECT_EQ(capture(writeDumpBody, m), "1\t1\n2.000000\t\n");
}

TEST(MatrixDump, MissingValueIsJustTheTab) {
  // In the dump a tab follows each value, so a missing last value leaves two tabs before the line
  // feed. NA is present and is written as 0.000000.
  EXPECT_EQ(capture(writeDumpBody, readAll(kSmall)), "2\t3\n1.500000\t\t-2.000000\t\n0.000000\t150.000000\t\t\n");
}

void writeTwoGroups(std::FILE* out, const ExpressionMatrix& m) {
  // The first gene goes to group 1 and the second to group 0, so the file must turn their order
  // round. With three groups, group 2 is empty.
  const int labels[] = {1, 0};
  writeResultBody(out, m, 3, labels, 3);
}

TEST(ClusterFile, ResultGroupsByLabelWithSeparators) {
  const std::string header = "2\t3\ngeneID\tannotation\tS1\tS2\tS3\n";
  // Here a tab stands before each value, unlike in the dump, so a line has no tab after its last
  // value unless that value is missing.
  const std::string g1 = "g1\tfirst gene\t1.500000\t\t-2.000000\n";
  const std::string g2 = "g2\tsecond\t0.000000\t150.000000\t\n";
  const std::string none = "NONE\nNONE\nNONE\n";
  // An empty group still writes its three separator lines, which keeps the position of each group
  // equal to its label.
  EXPECT_EQ(capture(writeTwoGroups, readAll(kSmall)), header + g2 + none + g1 + none + none);
}

TEST(ClusterFile, GenesOfAGroupKeepTheDataFileOrder) {
  // Groups of more than 16 genes, their members interleaved in the file: each
  // group lists its genes in the file's order, whatever sort puts them together.
  constexpr int kGenes = 60;
  std::string text = std::to_string(kGenes) + "\t1\ngeneID\tannotation\tS\n";
  // Builds the line both as read and as written: gene 7 is "g7, a, 7" in the input and has
  // 7.000000 as its value in the output.
  auto geneLine = [](int g, const char* value) {
    std::string line = "g";
    line += std::to_string(g);
    line += "\ta\t";
    line += std::to_string(g);
    line += value;
    return line;
  };
  for (int g = 0; g < kGenes; ++g) text += geneLine(g, "\n");
  const ExpressionMatrix m = readAll(text);
  struct Case {
    const char* name;
    // Gives each gene its label from its index. The groups have 20, 20 and 20 genes, then 18, 18
    // and 24, then 45, 15 and none. Small ranges can come out in order even from a sort that does
    // not keep equal elements in place, so the groups must not all be small.
    int (*label)(int gene);
  } cases[] = {
      {"three groups round robin", [](int g) { return g % 3; }},
      {"two groups, the rest unclustered", [](int g) { return (g * 7) % 5 < 3 ? (g % 2) : 2; }},
      {"one large group among genes in none", [](int g) { return g % 4 == 1 ? 1 : 0; }},
  };
  for (const Case& c : cases) {
    std::vector<int> labels(kGenes);
    for (int g = 0; g < kGenes; ++g) labels[static_cast<std::size_t>(g)] = c.label(g);
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    writeResultBody(out, m, 3, labels, 3);
    std::fclose(out);
    const std::string written(buffer, size);
    std::free(buffer);
    std::string expected = std::to_string(kGenes) + "\t1\ngeneID\tannotation\tS\n";
    // The expected text is built by a plain scan per label, which gives file order without any
    // sort.
    for (int label = 0; label <= 2; ++label) {
      for (int g = 0; g < kGenes; ++g) {
        if (labels[static_cast<std::size_t>(g)] == label) expected += geneLine(g, ".000000\n");
      }
      expected += "NONE\nNONE\nNONE\n";
    }
    EXPECT_EQ(written, expected) << c.name;
  }
}

TEST(ClusterFile, GroupCountDecidesTheGroups) {
  const ExpressionMatrix m = readAll(kSmall);
  // Both genes are in group 0, so they are listed as soon as there is at least one group.
  const int labels[] = {0, 0};
  struct Case {
    std::int64_t groups;
    int expectedNone;
    bool genesListed;
  } cases[] = {{1, 3, true}, {0, 0, false}, {-4, 0, false}, {5, 15, true}};
  for (const Case& c : cases) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    writeResultBody(out, m, c.groups, labels, 3);
    std::fclose(out);
    const std::string text(buffer, size);
    std::free(buffer);
    int none = 0;
    for (std::size_t at = text.find("NONE\n"); at != std::string::npos; at = text.find("NONE\n", at + 1)) ++none;
    EXPECT_EQ(none, c.expectedNone) << c.groups;
    EXPECT_EQ(text.find("g1\t") != std::string::npos, c.genesListed) << c.groups;
    // rfind from position 0 tests that the text starts with the header, which is written whatever
    // the group count is.
    EXPECT_EQ(text.rfind("2\t3\ngeneID\tannotation\tS1\tS2\tS3\n", 0), 0u);
  }
}

class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qorvex-io-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    // Left in directory order, which is enough here because the tests expect at most one entry.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }
  std::filesystem::path dir_;
};

TEST_F(OutputFiles, CommitPutsTheFileInPlace) {
  const std::string path = (dir_ / "out.txt").string();
  {
    AtomicOutputFile file(path);
    ASSERT_TRUE(file.open());
    std::fputs("hello\n", file.stream());
    // Until commit the content is only in the temporary, so a reader cannot meet a half-written
    // file under the final name.
    EXPECT_TRUE(std::filesystem::exists(dir_ / "out.txt") == false);
    ASSERT_TRUE(file.commit()) << file.error();
  }
  // The list holds the final name alone, so commit has left no temporary beside it.
  EXPECT_EQ(entries(), std::vector<std::string>{"out.txt"});
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "hello\n");
}

TEST_F(OutputFiles, AbandonedFileLeavesNothing) {
  {
    // Leaves its scope without a commit, so the destructor has to close and remove the temporary.
    AtomicOutputFile file((dir_ / "out.txt").string());
    ASSERT_TRUE(file.open());
    std::fputs("partial", file.stream());
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(OutputFiles, FailuresAreReported) {
  std::filesystem::create_directory(dir_ / "taken");
  AtomicOutputFile intoDirectory((dir_ / "taken").string());
  // A directory under the target name is reported at open already, with the path and the system's
  // reason, although the clash would otherwise appear only at the rename.
  EXPECT_FALSE(intoDirectory.open());
  EXPECT_NE(intoDirectory.error().find("'" + (dir_ / "taken").string() + "' in place: Is a directory"),
            std::string::npos)
      << intoDirectory.error();

  AtomicOutputFile missing((dir_ / "no" / "such" / "file.txt").string());
  // Missing parent directories are not created; open fails and error() keeps the system's message.
  EXPECT_FALSE(missing.open());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace qorvex
