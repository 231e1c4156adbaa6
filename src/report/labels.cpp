// The label table (which gene is in which tight cluster) and the run's
// parameters read back from the result file's name.
#include <string>
#include <vector>

#include "report/report.h"

namespace qorvex::report {

// Builds the label table and works out a run's parameters and a download name from the result
// file's path. labelTable turns the groups into one cluster number per gene, then writes the rows
// in file order. A 0 stands for no tight cluster and leaves the last column empty. Gene numbers in
// the groups index that array, so each must be below genes.size(). Both functions that take a path
// cut it down with baseName first, so directory names play no part.
std::string labelTable(const ResultFile& file) {
  // Cluster number of every gene: groups but the last are the tight clusters.
  std::vector<std::size_t> cluster(file.genes.size(), 0);
  for (std::size_t g = 0; g < file.clusterCount(); ++g) {
    for (std::size_t gene : file.groups[g]) cluster[gene] = g + 1;
  }
  std::string out = "geneID\tannotation\tcluster\n";
  for (std::size_t i = 0; i < file.genes.size(); ++i) {
    out += file.genes[i].id;
    out += '\t';
    out += file.genes[i].annotation;
    out += '\t';
    if (cluster[i] > 0) out += std::to_string(cluster[i]);
    out += '\n';
  }
  return out;
}

// Works on bytes, not characters: é in UTF-8 is C3 A9 and becomes %C3%A9.
std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (const char ch : text) {
    // char may be signed, and a byte above 127 would then shift to a negative index into kHex.
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

constexpr std::string_view kArgumentNames[10] = {
    "wantedClusters", "startK",          "maxK",           "togetherSlack",   "matchThreshold",
    "candidateLimit", "stableRunNeeded", "resampleRounds", "subSampFraction", "kmeansPasses"};

}  // namespace

// Succeeds only when the tag splits into exactly ten pieces, that is, holds nine underscores.
// Empty pieces count, so "qorvex_.txt" yields one empty argument and fails the final count.
std::optional<std::vector<RunArgument>> runArgumentsFromName(std::string_view path) {
  std::string_view name = baseName(path);
  constexpr std::string_view kStart = "qorvex_", kEnd = ".txt";
  if (name.size() < kStart.size() + kEnd.size() || !name.starts_with(kStart) || !name.ends_with(kEnd)) {
    return std::nullopt;
  }
  std::string_view tag = name.substr(kStart.size(), name.size() - kStart.size() - kEnd.size());
  std::vector<RunArgument> arguments;
  while (true) {
    const std::size_t cut = tag.find('_');
    const std::string_view text = tag.substr(0, cut);
    // An argument with a '_' of its own cannot be told apart: the count is off.
    if (arguments.size() == 10) return std::nullopt;
    // The check above keeps this index inside kArgumentNames.
    arguments.push_back({kArgumentNames[arguments.size()], std::string(text)});
    if (cut == std::string_view::npos) break;
    tag.remove_prefix(cut + 1);
  }
  if (arguments.size() != 10) return std::nullopt;
  return arguments;
}

bool groupedByLevel(const ClusterSummary& summary) {
  return summary.size > 1 && summary.correlation.pairsUsed > 0 && summary.correlation.mean < kShapeCorrelation;
}

// "out/run.txt" gives "run.labels.tsv"; a bare ".txt" or a path ending in '/' leaves nothing and
// gives "result.labels.tsv".
std::string labelsDownloadName(std::string_view sourceName) {
  std::string_view name = baseName(sourceName);
  if (name.ends_with(".txt")) name.remove_suffix(4);
  if (name.empty()) name = "result";
  return std::string(name) + ".labels.tsv";
}

}  // namespace qorvex::report
