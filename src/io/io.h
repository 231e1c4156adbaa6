// Files of a run: the expression data file reader, the conversion of number
// text, the matrix dump and the cluster files (the running cluster file and
// the result file share one layout).
//
// All output goes through C stdio with "%f" in the "C" locale (the program
// never changes its locale), so files are the same on every machine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "files/files.h"
#include "core/table.h"

namespace qorvex {

// A failure that ends the run: what failed, where, and the exit status the
// run ends with.
class RunError : public std::runtime_error {
 public:
  RunError(const std::string& message, int exitStatus)
      : std::runtime_error(message), exitStatus_(exitStatus) {}
  int exitStatus() const { return exitStatus_; }

 private:
  int exitStatus_;
};

// ---- Number text ------------------------------------------------------

// Integer text: optional white space, an optional sign, decimal digits up to
// the first other character; no digits gives 0. Returns false (and a value
// clamped to the 32-bit range) when the digits lie outside the 32-bit range.
bool convertInteger(std::string_view text, std::int32_t& value);

// Real text: optional white space, an optional sign, digits with an optional
// decimal point, an optional exponent (e or E, optional sign, digits), up to
// the first other character; no number there gives 0.0. inf, nan and hex
// forms are not numbers here. Returns false when the number overflows a
// double (value is then +-infinity); an underflow rounds as usual.
bool convertReal(std::string_view text, double& value);
// The same, and `end` is set to the index just past the number that was
// read (0 when there is no number at the start).
bool convertReal(std::string_view text, double& value, std::size_t& end);

// Whether the whole text is one number of its kind: optional white space, an
// optional sign and the number's characters up to the end, nothing after
// (an integer: digits; a real: digits with an optional decimal point and
// exponent). The conversions above read a prefix and ignore the rest.
bool isPlainInteger(std::string_view text);
bool isPlainReal(std::string_view text);

// Whether the text spells an infinity or a NaN (inf, Infinity, nan, NaN(...)
// after optional white space and sign, in any case): words the conversions
// above read as 0.
bool spellsNonFinite(std::string_view text);

// ---- Expression data -------------------------------------------------

struct ExpressionMatrix {
  int geneCount = 0;
  int sampleCount = 0;
  ValueTable values;  // geneCount x sampleCount; meaningful only where present
  FlagTable present;  // 1 = value given, 0 = missing
  std::vector<std::string> geneID;
  std::vector<std::string> annotation;
  std::vector<std::string> sampleName;
  std::vector<double> sampleWeight;  // every weight 1.0
};

// Things a data file holds that are read by the file's rules all the same
// but are probably not what its author meant; the driver turns them into
// warnings. Gathering them changes nothing that is read.
struct DataFileNotes {
  // Where a value field is: gene line (from 1) and its identifier, sample
  // (from 1) and its name, and the field's text.
  struct Place {
    int geneLine = 0;
    std::string geneID;
    int sample = 0;
    std::string sampleName;
    std::string text;
  };
  bool byteOrderMark = false;  // the file starts with the UTF-8 byte-order mark EF BB BF
  bool gzipMagic = false;      // the file starts with the gzip magic bytes 1F 8B
  // Present value fields with no number at their start, read as 0.
  std::int64_t textValues = 0;
  // Of those, the ones that spell a missing value (NA, NaN, null, ...).
  std::int64_t missingSpellings = 0;
  Place firstText;
  // Value fields with text after their number other than blanks (7abc,
  // the decimal comma of 3,5): read by their leading number.
  std::int64_t trailingText = 0;
  Place firstTrailing;
  double firstTrailingValue = 0.0;
  // Sample names of the header line that are empty (or only blanks), or
  // that an earlier sample has already: how many, and the first (sample
  // numbers from 1; sample s is field 2 + s of the header line).
  std::int64_t emptySampleNames = 0;
  int firstEmptySample = 0;
  std::int64_t repeatedSampleNames = 0;
  int firstRepeatedSample = 0;
  int firstRepeatedEarlier = 0;  // the earlier sample of that name
  std::string firstRepeatedName;
  // Lines after the announced genes that hold more than blanks: the file
  // goes on where the count line says it ends.
  std::int64_t linesAfterGenes = 0;
};

// True for the texts that other tools write for a missing value: NA, N/A,
// #N/A, NaN, nan, null, NULL, ".", "-".
bool spellsMissingValue(std::string_view text);

// Reads the data file as a stream of fields, each ended by a tab or a line
// feed (the two are interchangeable; a carriage return before a line feed
// belongs to the line end). `name` is used in messages.
class DataFileReader {
 public:
  DataFileReader(std::FILE* stream, std::string name) : stream_(stream), name_(std::move(name)) {}

  // Reads the next field into `field`. Returns false when the stream ended
  // before the field began. A NUL byte in the file and a failed read are
  // refused (RunError).
  bool readField(std::string& field);

  // Reads the rest of the stream and counts its lines that hold anything
  // but blanks (a NUL byte counts as text here).
  std::int64_t countLinesWithTextLeft();

  // Bytes consumed so far.
  std::int64_t offset() const { return offset_; }
  const std::string& name() const { return name_; }

  // What was noticed so far: the first bytes by readField, the value
  // fields by readExpressionBody.
  DataFileNotes& notes() { return notes_; }
  const DataFileNotes& notes() const { return notes_; }

 private:
  int get();
  // The next byte as it stands (the one read ahead, if any), or EOF; no
  // check and no count.
  int takeByte();
  void noteStart(int c);
  std::FILE* stream_;
  std::string name_;
  std::int64_t offset_ = 0;
  int pending_ = -2;  // a character read ahead, or -2 for none
  unsigned startMatches_ = 0;  // bit 0: the gzip magic so far, bit 1: the byte-order mark so far
  DataFileNotes notes_;
};

struct CountLine {
  std::int32_t geneCount = 0;
  std::int32_t sampleCount = 0;
};

// The two fields of the count line, each converted as an integer. A count
// outside the 32-bit range is refused (RunError, status 1).
CountLine readCountLine(DataFileReader& reader);

// Refuses counts that cannot describe a matrix: negative ones, and (when
// bytesLeft >= 0 is known) more fields than the rest of the file can hold.
void checkCounts(const CountLine& counts, std::int64_t bytesLeft);
// Whether the rest of the file (bytesLeft; -1: unknown, taken as enough)
// can hold the fields of non-negative counts.
bool countsFitFile(const CountLine& counts, std::int64_t bytesLeft);

// Reads the header line and the gene lines: exactly 2 + sampleCount +
// geneCount * (2 + sampleCount) fields. Storage grows as fields arrive.
// Throws RunError (status 1) when the file ends early or a value overflows.
// Value fields that are text rather than numbers are counted in the
// reader's notes().
void readExpressionBody(DataFileReader& reader, const CountLine& counts, ExpressionMatrix& matrix);

// ---- Output files ----------------------------------------------------

// The dump: "%d\t%d\n" with the counts, then every value of every gene with
// "%f\t" (a missing value as just the tab), a line feed after each gene.
void writeDumpBody(std::FILE* out, const ExpressionMatrix& matrix);

// Cluster file layout: the header block (count line and title line), gene
// lines (a missing value is an empty field) and the group separator.
void writeClusterHeader(std::FILE* out, int geneCount, int sampleCount,
                        const std::vector<std::string>& sampleName);
void writeGeneLine(std::FILE* out, const ExpressionMatrix& matrix, int gene);
void writeGroupSeparator(std::FILE* out, int separatorLines);

// The result file body: the header block, then for each label 0 to
// groupCount-1 the genes of that label in data-file order followed by the
// separator. Genes whose label lies outside that range are in no group.
void writeResultBody(std::FILE* out, const ExpressionMatrix& matrix, std::int64_t groupCount,
                     std::span<const int> labels, int separatorLines);

}  // namespace qorvex
