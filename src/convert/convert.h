// The converter library behind qorvex-convert: it turns the expression
// matrices people have (comma- or tab-separated text as spreadsheets, pandas
// and R write it, plain or gzip-compressed, and GEO series matrix files) into
// qorvex's data file, preparing the values on the way when asked.
//
// What it offers, in the order the program uses it:
//   readInputFile     the bytes of a file, inflated as it is read when it is
//                     gzip data (to a limit), each piece checked to be text
//   parseMatrix       a header row of sample names, then one row per gene:
//                     the identifier first, an optional annotation column,
//                     one value per sample; quoted fields, a byte-order mark,
//                     LF, CR LF or CR line ends; the table of a series matrix;
//                     a qorvex data file (to prepare it further)
//   applyLog2 .. standardizeGenes   the preparation steps, one by one, or
//   prepareMatrix     all requested steps in their fixed order
//   formatDataFile    the data file's text (count line, titles, rows)
//   writeFileReplacing  a file written under a temporary name and renamed
//   defaultOutputPath the output name derived from the input name
//
// Every refusal is an InputError whose message names the file and, for a
// fault in the data, the line and the column. Numbers are read and written
// without the C locale: the same file gives the same bytes everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "files/files.h"

namespace qorvex::convert {

// Data that cannot be converted, or a file that cannot be read; an output
// file that could not be written: the errors of files.h.
using qorvex::InputError;
using qorvex::OutputError;

// A matrix of genes x samples as read, row-major: value (g, s) is
// values[g * sampleCount() + s], meaningful where present is 1.
struct Matrix {
  std::string idTitle;          // title of the identifier column
  std::string annotationTitle;  // title of the annotation column ("annotation" when none was chosen)
  std::vector<std::string> sampleNames;
  std::vector<std::string> ids;
  std::vector<std::string> annotations;
  std::vector<std::size_t> lines;  // line of the input each gene starts on
  std::vector<double> values;
  std::vector<std::uint8_t> present;

  std::size_t geneCount() const { return ids.size(); }
  std::size_t sampleCount() const { return sampleNames.size(); }
  std::size_t missingCount() const;
};

// ---- Reading -------------------------------------------------------------

// True when `data` starts with the gzip magic bytes 1f 8b.
bool isGzip(std::string_view data);

// What gzip data may inflate to unless a limit is given: kInflateRatio times
// its compressed size, and never less than kInflateFloor. Expression text
// compresses from about 3 to 1 (dense values) to about 80 to 1 (count tables
// that are 99% zeros); deflate's own bound is about 1000 to 1, which only
// data made to exhaust memory comes near. The floor lets any small file
// through whatever its ratio.
inline constexpr std::uint64_t kInflateRatio = 100;
inline constexpr std::uint64_t kInflateFloor = std::uint64_t{64} << 20;
std::uint64_t defaultInflateLimit(std::uint64_t compressedSize);

// The checks of bytes that are to be read as text: a UTF-16 byte-order mark
// at the start (checked when `from` < 2), a NUL byte at or after `from` (the
// message names its line, counted from the start of `text`). InputError
// naming `name` when either is found. parseMatrix makes them over the whole
// text; readInputFile over each piece as it arrives, so that binary data is
// refused at its first piece, not once all of it is in memory.
void checkText(std::string_view text, std::size_t from, const std::string& name);

// The members of a gzip stream, inflated and joined, checked by checkText as
// they inflate. `name` is used in messages; corrupt or truncated data is
// refused, and so is data that inflates to more than `maxInflated` bytes
// (by default defaultInflateLimit(data.size())).
std::string inflateGzip(std::string_view data, const std::string& name,
                        std::optional<std::uint64_t> maxInflated = std::nullopt);

// The whole file as text, read a piece at a time, each piece checked by
// checkText as it arrives. A file that starts with the gzip magic bytes is
// inflated as it is read, to at most `maxInflated` bytes (by default
// defaultInflateLimit of the file's size; for a pipe or a device, whose size
// is not known beforehand, of the compressed bytes read so far). Memory: the
// text, reserved at once where the size is known (a plain regular file, or
// a gzip file of one member, whose last four bytes give its text's size),
// and buffers of a fixed size.
std::string readInputFile(const std::string& path, std::optional<std::uint64_t> maxInflated = std::nullopt);

// The spellings of a missing value besides the empty field, which is always
// missing: NA, NaN, nan, null, . and -.
const std::vector<std::string>& defaultMissingSpellings();

struct ReadOptions {
  char separator = 0;            // 0: sniffed from the header line (tab or comma)
  std::string annotationColumn;  // "" none, a column number from 1, or a header name
  std::vector<std::string> missingSpellings = defaultMissingSpellings();
};

struct ReadReport {
  char separator = 0;          // the separator used
  bool seriesMatrix = false;   // the table of a GEO series matrix file was read
  bool byteOrderMark = false;  // a UTF-8 byte-order mark was skipped
  bool countLine = false;      // a qorvex data file (count line first) was read
  std::size_t duplicateIds = 0;  // genes whose identifier repeats an earlier one
  std::string firstDuplicate;    // the first such identifier,
  std::size_t firstDuplicateLine = 0;  // the line it repeats on,
  std::size_t firstDuplicateOriginal = 0;  // and the line it first appeared on
  std::size_t sampleNameLine = 0;         // the line of the sample names
  std::size_t emptySampleNames = 0;       // samples whose name is empty or only blanks
  std::size_t firstEmptySampleColumn = 0;  // the column (from 1) of the first
  std::size_t duplicateSampleNames = 0;   // samples whose name repeats an earlier sample's
  std::string firstDuplicateSample;       // the first such name,
  std::size_t firstDuplicateSampleColumn = 0;    // the column (from 1) it repeats in,
  std::size_t firstDuplicateSampleOriginal = 0;  // and the column it first appeared in
};

// Separator of a header line: tab when it holds at least as many tabs as
// commas outside quotes and at least one, else comma when it holds one, else
// tab (a file of one column).
char sniffSeparator(std::string_view headerLine);

// Reads the matrix from the file's text (already inflated). `name` is the
// file name used in messages. Lines with nothing on them are skipped. A
// qorvex data file is read too: a tab-separated first line of two counts, whose next line
// holds 2 + sample count titles is its count line; its second column is then
// the annotation (unless another is chosen), and it must hold the genes it
// announces.
// Refused: an empty file, a UTF-16 file, a NUL byte, a row whose field count
// differs from the header's, a quoted field without its closing quote or
// with text after it, a value that is neither a number nor a missing
// spelling (also inf, nan forms not in the missing set, and numbers beyond a
// double's range), an identifier, annotation, title or sample name holding a
// tab or a line break (the data file cannot hold them), a header without
// samples, and a file without genes.
Matrix parseMatrix(std::string text, const std::string& name, const ReadOptions& options, ReadReport& report);

// ---- Preparing -----------------------------------------------------------

// Each step works over every gene's present values in ascending sample order.
// A step that would give a value that is not finite refuses the gene
// (InputError naming the gene and its line) instead of writing it.

// Every present value v becomes log2(v + pseudocount). A value at or below
// -pseudocount has no logarithm: it becomes missing. Returns how many did.
std::size_t applyLog2(Matrix& matrix, double pseudocount, const std::string& name);

// Drops the genes with fewer present values than fraction x samples.
// Returns how many were dropped.
std::size_t dropSparseGenes(Matrix& matrix, double fraction);

// Keeps the `keep` genes of largest sample variance (n - 1), ties by file
// order, in file order. A gene with fewer than 2 present values has no
// variance and ranks below every gene that has one. Returns how many were
// dropped.
std::size_t keepMostVariable(Matrix& matrix, std::size_t keep, const std::string& name);

// Subtracts each gene's mean over its present values.
void centerGenes(Matrix& matrix, const std::string& name);

struct StandardizeReport {
  std::size_t withoutSpread = 0;  // every present value equal: dropped
  std::size_t tooFewValues = 0;   // fewer than 2 present values: dropped
};

// Each gene to mean 0 and sample standard deviation (n - 1) 1 over its
// present values: (v - mean) / sd. Genes without spread or with fewer than 2
// present values have no standard deviation and are dropped.
StandardizeReport standardizeGenes(Matrix& matrix, const std::string& name);

enum class Scaling { none, center, standardize };

struct PrepareOptions {
  bool log2 = false;
  double pseudocount = 1.0;
  std::optional<double> minPresent;       // fraction in [0, 1]
  std::optional<std::size_t> topVariance;  // genes kept
  Scaling scaling = Scaling::none;
};

struct PrepareReport {
  std::size_t log2Missing = 0;
  std::size_t droppedSparse = 0;
  std::size_t droppedVariance = 0;
  StandardizeReport standardize;
};

// The requested steps in this order: log2, minimum present share, top
// variance, centring or standardising. Refuses (InputError) when no gene is
// left after a step, naming the step. With `unscaled`, it receives the
// matrix after every step but the centring or standardising: the same genes
// (standardising's drops included), their values before the scaling.
PrepareReport prepareMatrix(Matrix& matrix, const PrepareOptions& options, const std::string& name,
                            Matrix* unscaled = nullptr);

// ---- The samples of a series matrix --------------------------------------

// The sample lines of a GEO series matrix file's header, before its table:
// !Sample_title, !Sample_geo_accession, !Sample_source_name_ch1 and every
// !Sample_characteristics_ch1 line, each with one value per sample (quotes
// removed), and the line it is on.
struct SeriesLine {
  std::string key;  // without the leading '!'
  std::vector<std::string> values;
  std::size_t line = 0;
};
struct SeriesSamples {
  std::vector<SeriesLine> lines;
};
// Reads them from the file's text (already inflated). A file that is not a
// series matrix gives none.
SeriesSamples readSeriesSamples(std::string_view text);

// The sample sheet qorvex-report --samples reads: a tab-separated header
// "sample<TAB>title<TAB>source<TAB>..." and one line per sample of `matrix`
// in its order. The columns: the sample's title, its source, and one per
// characteristic: a "key: value" cell goes to the column of its key (two
// values of one key for one sample are joined by "; "), a cell without a key
// to "characteristics N" for the Nth characteristics line. Samples are
// matched by !Sample_geo_accession when the file has it, else by position.
// Tabs and line breaks in a value become spaces. Refused (InputError): no
// sample lines at all, a line with another number of values than the
// samples, a sample of the table that the accession line does not name.
std::string formatSampleSheet(const SeriesSamples& samples, const Matrix& matrix, const std::string& name);

// ---- Writing -------------------------------------------------------------

// The shortest text that reads back as the same double ("0.1", "-1.5e-07").
std::string formatNumber(double value);

// The data file: "genes<TAB>samples", the titles and sample names, then per
// gene its identifier, annotation and values, a missing value as an empty
// field; every line ends in a line feed.
std::string formatDataFile(const Matrix& matrix);

// The output is written as files.h says: through an unpredictable temporary
// in the directory of the path, renamed over it.
using qorvex::writeFileReplacing;

// The input path with a trailing ".gz" and then one more extension of its
// file name replaced by ".qorvex.txt": "data/expr.csv.gz" gives
// "data/expr.qorvex.txt", "GSE1_series_matrix.txt" gives
// "GSE1_series_matrix.qorvex.txt", "expr" gives "expr.qorvex.txt".
std::string defaultOutputPath(const std::string& input);

}  // namespace qorvex::convert
