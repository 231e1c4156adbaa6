// The label table (which gene is in which tight cluster), the run's
// parameters read back from the result file's name, and the gene lists.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "report/report.h"

namespace qorvex::report {

// Turns a parsed ResultFile into text for other tools: a table with one row per gene, and
// identifier lists written to a directory. Table and lists both number a cluster by its position
// in file.groups plus one, so cluster_3.txt holds the genes marked 3 in the table. The other
// functions work on names: they read the ten run arguments out of a result file's name,
// percent-encode text and derive a download name. Only writeGeneLists touches the file system, and
// no state is kept between calls.
std::string labelTable(const ResultFile& file) {
  // Cluster number of every gene: groups but the last are the tight clusters.
  std::vector<std::size_t> cluster(file.genes.size(), 0);
  for (std::size_t g = 0; g < file.clusterCount(); ++g) {
    // Storing g + 1 leaves 0 free to mean "in no tight cluster".
    for (std::size_t gene : file.groups[g]) cluster[gene] = g + 1;
  }
  std::string out = "geneID\tannotation\tcluster\n";
  for (std::size_t i = 0; i < file.genes.size(); ++i) {
    out += file.genes[i].id;
    out += '\t';
    out += file.genes[i].annotation;
    out += '\t';
    // The tab before this field is already written, so an unclustered gene's row still has three
    // columns, the last one empty.
    if (cluster[i] > 0) out += std::to_string(cluster[i]);
    out += '\n';
  }
  return out;
}

std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (const char ch : text) {
    // Where char is signed, a byte above 0x7F would be negative and c >> 4 would index outside
    // kHex. With the cast, '/' (0x2F) gives digits 2 and 15, "%2F".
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

// The order matters: an argument's position in the file name's tag picks its name here.
constexpr std::string_view kArgumentNames[10] = {
    "wantedClusters", "startK",          "maxK",           "togetherSlack",   "matchThreshold",
    "candidateLimit", "stableRunNeeded", "resampleRounds", "subSampFraction", "kmeansPasses"};

}  // namespace

std::optional<std::vector<RunArgument>> runArgumentsFromName(std::string_view path) {
  std::string_view name = baseName(path);
  constexpr std::string_view kStart = "qorvex_", kEnd = ".txt";
  // The bare name "qorvex_.txt" passes this test with an empty tag; it is turned down after the
  // loop, where only one argument has been found.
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

std::string labelsDownloadName(std::string_view sourceName) {
  std::string_view name = baseName(sourceName);
  if (name.ends_with(".txt")) name.remove_suffix(4);
  // Reached for a path ending in '/' or a file called just ".txt".
  if (name.empty()) name = "result";
  return std::string(name) + ".labels.tsv";
}

namespace {

// One identifier per line, each once, empty ones left out.
std::string geneList(const ResultFile& file, std::span<const std::size_t> genes) {
  // The set holds views of the identifiers in file.genes, which stay in place for the whole call.
  std::unordered_set<std::string_view> seen;
  std::string out;
  for (std::size_t g : genes) {
    const std::string& id = file.genes[g].id;
    if (id.empty() || !seen.insert(id).second) continue;
    out += id;
    out += '\n';
  }
  return out;
}

// "cluster_N.txt" with N a number from 1 without leading zeros.
std::optional<std::size_t> clusterListNumber(std::string_view name) {
  constexpr std::string_view kStart = "cluster_", kEnd = ".txt";
  if (!name.starts_with(kStart) || !name.ends_with(kEnd) || name.size() <= kStart.size() + kEnd.size()) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(kStart.size(), name.size() - kStart.size() - kEnd.size());
  // The length test above leaves at least one character, so front() is valid. Eighteen digits stay
  // below 10^18, so n cannot overflow a 64-bit size_t.
  if (digits.front() == '0' || digits.size() > 18) return std::nullopt;
  std::size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace

std::vector<std::string> writeGeneLists(const std::string& dir, const ResultFile& file,
                                        std::vector<std::string>& warnings) {
  const std::string named = "the gene list directory '" + dir + "'";
  struct stat st;
  // lstat reports on the link itself; stat would follow it, and the symbolic link test below could
  // never be true.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) throw OutputError("cannot use " + named + ": " + std::strerror(errno));
    if (::mkdir(dir.c_str(), 0777) != 0) throw OutputError("cannot create " + named + ": " + std::strerror(errno));
  } else if (S_ISLNK(st.st_mode)) {
    throw OutputError("refusing " + named + ": it is a symbolic link");
  } else if (!S_ISDIR(st.st_mode)) {
    throw OutputError("cannot use " + named + ": it is not a directory");
  }
  const std::string base = dir.ends_with('/') ? dir : dir + "/";
  std::vector<std::string> written;
  std::vector<std::uint8_t> ours(file.clusterCount() + 1, 0);
  for (std::size_t c = 0; c < file.clusterCount(); ++c) {
    // No file is written for an empty cluster, and its slot in ours stays 0, so an older list with
    // that number is reported below.
    if (file.groups[c].empty()) continue;
    const std::string name = "cluster_" + std::to_string(c + 1) + ".txt";
    writeFileReplacing(base + name, geneList(file, file.groups[c]));
    written.push_back(name);
    ours[c + 1] = 1;
  }
  std::vector<std::size_t> every(file.genes.size());
  for (std::size_t g = 0; g < every.size(); ++g) every[g] = g;
  writeFileReplacing(base + "universe.txt", geneList(file, every));
  written.push_back("universe.txt");

  // Lists an earlier run left here would pass for this run's.
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(d)) {
      const auto n = clusterListNumber(entry->d_name);
      // The range test must come first, as it guards the index. With 3 clusters ours has 4 slots,
      // so cluster_5.txt is stale by range alone.
      if (n && (*n >= ours.size() || !ours[*n])) stale.emplace_back(entry->d_name);
    }
    ::closedir(d);
    if (!stale.empty()) {
      // readdir returns names in no fixed order; sorting keeps the warning the same from run to
      // run.
      std::sort(stale.begin(), stale.end());
      std::string list;
      for (const std::string& s : stale) list += (list.empty() ? "" : ", ") + s;
      warnings.push_back(named + " also holds " + list + ", which this result file has no cluster for");
    }
  }
  return written;
}

}  // namespace qorvex::report
