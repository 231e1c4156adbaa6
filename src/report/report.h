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

#include "files/files.h"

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

// A result file that cannot be read or does not follow the layout (the
// message names the file and, for layout errors, the line), and a page that
// could not be written (the file and the system's reason): the errors of
// files.h.
using qorvex::InputError;
using qorvex::OutputError;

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

// ---- The run's other files -----------------------------------------------
//
// Each parser takes the file's text and its name (for messages), and the
// result file it belongs to where it must agree with it. A file that does
// not follow its layout, or that does not belong to the result file, is an
// InputError naming the file and the line ("scores file 'run.scores',
// line 4: ..."). Lines end in LF; a CR just before it is tolerated.

// The whole text of a file. `what` names it in messages ("scores file").
// A NUL byte is refused at once: it is in no text file.
std::string readTextFile(const std::string& path, std::string_view what);

// Membership scores (qorvex --scores FILE): no header; one line per gene of
// a found cluster, "geneID<TAB>cluster<TAB>score", clusters numbered from 1
// as the result file's groups, in increasing number, the members of each in
// the result file's order, the score in [0, 1]. Matched to the result file
// by position, so duplicate gene identifiers are no ambiguity.
struct MembershipScores {
  // One entry per tight cluster of the result file; for a found cluster one
  // score per member in the result file's order, empty for one not found.
  std::vector<std::vector<double>> byCluster;
};
MembershipScores parseScores(std::string_view text, std::string_view name, const ResultFile& file);

// Co-membership shares (qorvex --comembership FILE): the header
// "cluster<TAB>geneA<TAB>geneB<TAB>share", then per found cluster (in
// increasing number) one line per unordered pair of its shown genes, pairs
// (0,1), (0,2), ..., (1,2), ...; the shown genes are the members in the
// result file's order, then the nearest outsiders. share in [0, 1].
struct ClusterShares {
  std::size_t members = 0;           // the first `members` shown genes are the cluster's
  std::vector<std::string> ids;      // the shown genes' identifiers
  // Index into ResultFile::genes: the member itself, or for an outsider the
  // first gene of that identifier outside the cluster and the ones before it.
  std::vector<std::size_t> genes;
  std::vector<std::uint8_t> ambiguous;  // an outsider whose identifier several such genes hold
  std::vector<float> shares;            // the pairs in the file's order

  std::size_t shown() const { return ids.size(); }
  // Share of shown genes i and j; 1 for i == j.
  double share(std::size_t i, std::size_t j) const;
};
struct CoMembership {
  std::vector<ClusterShares> byCluster;  // one per tight cluster; empty for one not found
};
CoMembership parseCoMembership(std::string_view text, std::string_view name, const ResultFile& file);

// The run's log (PREFIXtemp_log_TAG.txt): the counts line, then per wanted
// cluster "Looking for the Nth tight cluster:", the "nclusters: K" line of
// every k of every call of the stability search, and the found lines
// ("The Nth cluster found!!", "ClustSize: M. Remaining number of genes: R",
// an empty line) or the not-found line ("Warning: the Nth cluster not
// found!"). Every call starts again at the first k of its search.
struct LoggedSearch {
  std::size_t number = 0;  // from 1
  std::size_t line = 0;    // of its "Looking for" line
  std::vector<std::vector<long long>> calls;  // the k of every call, in order
  bool found = false;
  std::size_t size = 0;
  std::size_t remaining = 0;
};
struct RunLog {
  std::size_t genes = 0, samples = 0;
  std::vector<LoggedSearch> searches;
};
RunLog parseRunLog(std::string_view text, std::string_view name);
// Refuses a log that is not of the run of `file`: other counts, more
// searches than tight clusters, a search found that the result file lists
// empty (or the other way round), or another cluster size.
void checkRunLog(const RunLog& log, const ResultFile& file, std::string_view name);

// PREFIXtemp_log_TAG.txt for PREFIXqorvex_TAG.txt; nothing for a result
// file named otherwise.
std::optional<std::string> logPathBeside(std::string_view resultPath);
// The ten arguments from a log's name temp_log_TAG.txt, as
// runArgumentsFromName reads them from qorvex_TAG.txt.
std::optional<std::vector<RunArgument>> runArgumentsFromLogName(std::string_view path);

// What the log says of each search, with the chain that ended it.
// stableRunNeeded is read from the parameter tag as the tool reads it (its
// leading integer); the search lowers it by one, for that cluster and every
// later one, when three calls failed and it was above 2. A found cluster's
// search stopped at stopK; its candidate is that of stopK - 1, and its chain
// of matches held over the stableRunNeeded values of k ending at stopK.
struct TrackedSearch {
  std::size_t number = 0;
  std::size_t calls = 0;
  std::size_t kValues = 0;          // nclusters lines of all its calls
  long long firstK = 0, lastK = 0;  // lowest and highest k tried
  bool found = false;
  long long stopK = 0;              // found: the k at which the search stopped
  std::optional<long long> stableRun;  // in force at its last call, when known
  bool lowered = false;             // stableRunNeeded was lowered during this search
};
struct Tracking {
  std::vector<TrackedSearch> searches;
  std::size_t kValues = 0;          // every k of the run
  std::size_t kValuesNotFound = 0;  // those of the searches that found nothing
  // Empty when the calls follow the rule of three tries above; otherwise
  // why they do not (the chains are then not shown).
  std::string mismatch;
};
Tracking trackSearches(const RunLog& log, std::optional<long long> stableRunNeeded);
// The leading integer of an argument's text, as the tool converts it.
std::optional<long long> leadingInteger(std::string_view text);

// A sample sheet (qorvex-report --samples): tab-separated, a header line
// with the sample-id column first and one or more annotation columns, then
// one line per sample. A field wholly in double quotes is unquoted ("" for
// a quote); lines with nothing on them are skipped; a UTF-8 byte-order mark
// is skipped. Refused: fewer than two columns, a repeated column title, a
// row with another field count, an empty or repeated sample id.
struct SampleSheet {
  std::string idTitle;
  std::vector<std::string> columns;  // the annotation columns' titles
  std::vector<std::string> ids;
  std::vector<std::vector<std::string>> cells;  // per sample, per annotation column
};
SampleSheet parseSampleSheet(std::string_view text, std::string_view name);

// A data file in the tool's input format (count line, title line, one line
// per gene, an empty field missing), read as the result file's values are:
// every present value a finite number.
struct DataFile {
  std::vector<std::string> samples;
  std::vector<Gene> genes;
};
DataFile parseDataFile(std::string_view text, std::string_view name);
// For each gene of the result file, its row of `values`, which must hold the
// same samples (names, in order) and the same genes (identifiers, counted
// with their repeats). A repeated identifier whose genes all lie in one
// group is matched in order; otherwise each of its genes takes the unused
// row whose values correlate best with its own (standardising a gene keeps
// its correlation with its original values at 1).
struct ValueMatch {
  std::vector<std::size_t> row;      // per gene of the result file
  std::size_t byProfile = 0;         // genes matched by correlation
};
ValueMatch matchValues(const DataFile& values, const ResultFile& file, std::string_view name);

// ---- The page with the run's other files -------------------------------

// The files that extend the page, by path ("" when not given).
struct ExtraInputs {
  std::string scores, comembership, log, samples, orderSamplesBy, values;
  bool findLog = false;  // no --log: look for the run's log beside the result file
};

// Everything the extended page draws on, read and checked against the
// result file.
struct PageExtras {
  bool active = false;  // false: the page is the plain one
  std::optional<MembershipScores> scores;
  std::string scoresName;
  std::optional<CoMembership> comembership;
  std::string comembershipName;
  std::optional<RunLog> log;
  std::string logName;
  bool logFoundBeside = false;
  std::optional<std::vector<RunArgument>> logArguments;  // from the log's own name
  std::optional<SampleSheet> samples;
  std::string samplesName;
  std::vector<std::optional<std::size_t>> sheetRow;  // per result sample
  std::string orderedBy;                              // the column the samples are ordered by, or ""
  std::vector<std::size_t> sampleOrder;               // result samples in the order drawn
  std::optional<DataFile> values;
  std::string valuesName;
  ValueMatch valueMatch;
  std::vector<std::string> warnings;  // for standard error (a log beside that could not be used)
};

// Reads and checks every file `inputs` names. InputError for a named file
// that cannot be read, does not follow its layout or does not belong to the
// result file. A log only found beside the result file that cannot be used
// is left out with a warning instead.
PageExtras loadExtras(const ResultFile& file, std::string_view resultPath, const ExtraInputs& inputs);

// The gene lists for enrichment tools, written into `dir` (created when it
// does not exist; a symbolic link is refused): cluster_N.txt for every
// found cluster N and universe.txt with every gene of the run, one
// identifier per line in the result file's order, each identifier once and
// empty ones left out. Each file is written as writeFileReplacing does.
// Returns the names of the files written. Warns (into `warnings`) of
// cluster_N.txt files in `dir` that this run did not write.
std::vector<std::string> writeGeneLists(const std::string& dir, const ResultFile& file,
                                        std::vector<std::string>& warnings);

// ---- The page ------------------------------------------------------------

// Beyond these, the page aggregates or thins, and says so where it does.
struct PageLimits {
  std::size_t heatmapRows = 300;     // more genes: rows are means of consecutive genes
  std::size_t heatmapColumns = 200;  // more samples: columns are means of adjacent samples
  std::size_t profileLines = 200;    // more members: evenly spread members are drawn
  std::size_t listedMembers = 500;   // per-cluster member table
  std::size_t listedUnclustered = 2000;
  std::size_t coMembershipCells = 120;  // more shown genes: cells are means over blocks of pairs
};

// The whole page; `sourceName` is shown as the result file's name, and its
// file name gives the run's parameters when it has the form qorvex_TAG.txt.
// `labelsName` names the label table offered for download from the page.
std::string renderPage(const ResultFile& file, std::string_view sourceName, const PageLimits& limits = {});
// The page with the views the extras give: membership scores, co-membership
// heatmaps, the tracking of the searches over k, an overview of the mean
// profiles, what a search that found nothing means, annotation bars and
// sample order from a sample sheet, original levels from a values file.
// With `extras.active` false it is the plain page, byte for byte.
std::string renderPage(const ResultFile& file, std::string_view sourceName, const PageExtras& extras,
                       const PageLimits& limits = {});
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

// The page and the other files are written as files.h says: each through
// a temporary renamed into place, several together or not at all.
using qorvex::OutputFile;
using qorvex::writeFileReplacing;
using qorvex::writeFilesReplacing;

}  // namespace qorvex::report
