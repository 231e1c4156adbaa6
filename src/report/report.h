// The report library behind qorvex-report: it reads a result file into a
// ResultFile, computes the per-cluster statistics shown on the page, and
// renders one self-contained XHTML page (inline SVG, inline CSS, no
// scripts and nothing loaded from elsewhere).
//
// Result file layout (LF line ends; a trailing CR is tolerated):
//   geneCount<TAB>sampleCount
//   geneID<TAB>annotation<TAB>sample names separated by tabs
//   groups: zero or more gene lines, each group closed by three "NONE" lines.
// A gene line is ID, annotation and sampleCount values; an empty value
// field is a missing value. All groups but the last are the tight clusters
// in the order found (empty when not found); the last group holds the genes
// in no tight cluster. A file may also stop after the title line.
//
// Every number the library prints is formatted without the C locale, so the
// page is the same whatever LC_NUMERIC says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qorvex::report {

// ---- The result file -----------------------------------------------------

struct Gene {
  std::string id;
  std::string annotation;
  std::vector<double> values;         // one per sample; 0.0 where missing
  std::vector<std::uint8_t> present;  // 1 where the value is present
};

struct ResultFile {
  std::vector<std::string> samples;
  std::vector<Gene> genes;                        // in file order
  std::vector<std::vector<std::size_t>> groups;   // indexes into genes, in file order
  // Genes of the count line. A file with no group at all (what a run with a
  // negative wantedClusters writes) lists none of them.
  std::size_t announcedGenes = 0;

  // Tight clusters requested: every group but the last (0 for a header-only file).
  std::size_t clusterCount() const { return groups.empty() ? 0 : groups.size() - 1; }
  // The genes in no tight cluster (empty for a header-only file).
  std::span<const std::size_t> unclustered() const;
};

// A result file that cannot be read or does not follow the layout. The
// message names the file and, for layout errors, the line.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The page could not be written. The message names the file and the
// system's reason.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the text of a result file; `name` is used in error messages only.
ResultFile parseResult(std::string_view text, std::string_view name);
// Reads and parses the file at `path`.
ResultFile readResultFile(const std::string& path);

// ---- Statistics ----------------------------------------------------------

// Pearson correlation of two genes over the samples present in both. It is
// undefined with fewer than two such samples, or when either gene is flat
// (all its values equal) on them.
struct Correlation {
  double r = 0.0;
  bool defined = false;
};
Correlation pearsonOverCommon(const Gene& a, const Gene& b);

// Mean of the defined pairwise correlations among `members`.
struct PairwiseCorrelation {
  double mean = 0.0;               // meaningful only when pairsUsed > 0
  std::uint64_t pairsUsed = 0;     // pairs whose correlation is defined
  std::uint64_t pairs = 0;         // n(n-1)/2
  std::uint64_t pairsSampled = 0;  // > 0: mean and pairsUsed are estimates (see below)
};
// Work allowed per cluster for pairs that involve a gene with missing
// values, counted in pairs times samples.
inline constexpr std::uint64_t kCorrelationWork = 50'000'000;
// The quick version. Pairs of genes with no missing value are summed through
// their unit-length centred profiles (the sum over pairs of dot products is
// (|sum u|^2 - sum |u|^2) / 2), which costs O(n) per complete gene. Pairs
// with an incomplete gene are visited one by one while their number times the
// sample count stays within `work`; beyond that, their share of the sum and of
// the defined pairs is estimated from work / samples of them drawn at random
// with a fixed seed (pairsSampled says how many), so results repeat exactly.
PairwiseCorrelation meanPairwiseCorrelation(const ResultFile& file, std::span<const std::size_t> members,
                                            std::uint64_t work = kCorrelationWork);
// Every pair through pearsonOverCommon; the reference for the quick version.
PairwiseCorrelation meanPairwiseCorrelationNaive(const ResultFile& file, std::span<const std::size_t> members);

// Mean over members of (max - min) of the gene's present values; genes with
// no present value are left out. Empty when no gene has a present value.
std::optional<double> meanProfileRange(const ResultFile& file, std::span<const std::size_t> members);

// The members' profiles standardised gene by gene: z = (x - mean) / sd over
// the gene's present values, sd with divisor n (the count of present
// values). A flat gene (including one with a single present value) gets
// z = 0 at its present samples. Row-major, members x samples.
struct Standardised {
  std::size_t genes = 0;
  std::size_t samples = 0;
  std::vector<double> z;
  std::vector<std::uint8_t> present;
};
Standardised standardise(const ResultFile& file, std::span<const std::size_t> members);

// The half-open range [first, last) of items merged into one displayed
// row, column or line.
struct Bin {
  std::size_t first = 0;
  std::size_t last = 0;
};
// Splits `count` items into min(count, cap) consecutive bins whose sizes
// differ by at most one (one bin per item when count <= cap).
std::vector<Bin> evenBins(std::size_t count, std::size_t cap);
// min(count, cap) indexes spread evenly over [0, count), first one 0.
std::vector<std::size_t> evenPicks(std::size_t count, std::size_t cap);

// A block matrix of standardised values: cell (r, c) is the mean of the
// present z-values of the genes in rowBins[r] at the samples in
// columnBins[c]; present[r * columns + c] is 0 when there is none.
struct Grid {
  std::vector<Bin> rowBins;
  std::vector<Bin> columnBins;
  std::vector<double> values;
  std::vector<std::uint8_t> present;
  std::size_t rows() const { return rowBins.size(); }
  std::size_t columns() const { return columnBins.size(); }
};
Grid blockMeans(const Standardised& z, std::vector<Bin> rowBins, std::vector<Bin> columnBins);

struct ClusterSummary {
  std::size_t number = 0;  // 1-based, in the order found
  std::size_t size = 0;
  PairwiseCorrelation correlation;
  std::optional<double> meanRange;
};
std::vector<ClusterSummary> summariseClusters(const ResultFile& file);

// ---- The label table and the run's parameters ---------------------------

// One line per gene of the result file, in the file's order, after the header
// line "geneID<TAB>annotation<TAB>cluster": the gene's identifier, its
// annotation, and the number (from 1, in the order found) of its tight
// cluster, or an empty field for a gene in no tight cluster. Lines end in LF.
std::string labelTable(const ResultFile& file);

// `text` percent-encoded for a data: URL: every byte but the letters, the
// digits and - . _ ~ becomes %XX.
std::string percentEncoded(std::string_view text);

// The ten numeric arguments of the run, read back from the result file's
// name qorvex_TAG.txt (TAG: the ten arguments as typed, joined by '_'; the
// name may carry a directory). Nothing when the name is not of that form.
struct RunArgument {
  std::string_view name;  // wantedClusters, startK, ...
  std::string text;       // as typed
};
std::optional<std::vector<RunArgument>> runArgumentsFromName(std::string_view path);

// A cluster whose mean pairwise correlation is below this groups its genes
// by their level of expression more than by the shape of their profiles.
inline constexpr double kShapeCorrelation = 0.2;
bool groupedByLevel(const ClusterSummary& summary);

// ---- The page ------------------------------------------------------------

// Beyond these, the page aggregates or thins, and says so where it does.
struct PageLimits {
  std::size_t heatmapRows = 300;     // more genes: rows are means of consecutive genes
  std::size_t heatmapColumns = 200;  // more samples: columns are means of adjacent samples
  std::size_t profileLines = 200;    // more members: evenly spread members are drawn
  std::size_t listedMembers = 500;   // per-cluster member table
  std::size_t listedUnclustered = 2000;
};

// The whole page; `sourceName` is shown as the result file's name, and its
// file name gives the run's parameters when it has the form qorvex_TAG.txt.
// `labelsName` names the label table offered for download from the page.
std::string renderPage(const ResultFile& file, std::string_view sourceName, const PageLimits& limits = {});
// The name the page gives the label table when it is saved: the result
// file's name without its directory and its ".txt", plus ".labels.tsv".
std::string labelsDownloadName(std::string_view sourceName);

// Appends `text` escaped for XML character data and attribute values.
// Bytes that are not valid UTF-8, and characters XML 1.0 forbids (control
// characters other than TAB, LF and CR, U+FFFE, U+FFFF), become U+FFFD.
void appendEscaped(std::string& out, std::string_view text);
std::string escapeXml(std::string_view text);

// `value` with `decimals` digits after the point, always '.', never "-0".
std::string formatFixed(double value, int decimals);

// Writes `content` to `path` through a temporary file in the same directory,
// renamed over `path` only after every write, the flush and the close
// succeeded; on failure the temporary file is removed and `path` is left as
// it was. A `path` that is a symbolic link or anything but a regular file
// is refused and left alone.
void writeFileReplacing(const std::string& path, std::string_view content);

}  // namespace qorvex::report
