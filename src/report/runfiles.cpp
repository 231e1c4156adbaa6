// Reading the run's other files: the membership scores, the co-membership
// shares, the log, a sample sheet and a data file of original values; and
// checking each against the result file it belongs to.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "report/report.h"
#include "report/text.h"

namespace qorvex::report {

using detail::Lines;
using detail::parseCount;
using detail::parseValue;
using detail::quoted;
using detail::readGene;
using detail::splitTabs;

namespace {

// Messages of one file: "<what> '<name>', line N: ...".
class Where {
 public:
  // Keeps views only, so both strings must outlive the object. The parsers here build it as a
  // local from a literal and their own name argument.
  Where(std::string_view what, std::string_view name) : what_(what), name_(name) {}
  // Builds the error and leaves the throwing to the caller, so the end of the control flow shows
  // where the fault is found.
  InputError at(std::size_t line, const std::string& message) const {
    return InputError(std::string(what_) + " '" + std::string(name_) + "', line " + std::to_string(line) + ": " +
                      message);
  }
  // For a fault that belongs to no single line, such as a gene whose number of occurrences differs
  // between two files.
  InputError whole(const std::string& message) const {
    return InputError(std::string(what_) + " '" + std::string(name_) + "': " + message);
  }

 private:
  std::string_view what_, name_;
};

// A cluster number: an integer from 1 to the result file's tight clusters.
std::size_t clusterField(std::string_view field, const ResultFile& file, const Where& where, std::size_t line) {
  std::size_t number = 0;
  // Zero is refused together with unreadable text because callers index with number - 1, which
  // would wrap around for 0.
  if (!parseCount(field, number) || number == 0) {
    throw where.at(line, "cluster " + quoted(field) + " is not a cluster number (1, 2, ...)");
  }
  if (number > file.clusterCount()) {
    throw where.at(line, "cluster " + std::to_string(number) + " is beyond the result file's " +
                             std::to_string(file.clusterCount()) + " tight clusters");
  }
  // An empty group stands for a cluster the run looked for and did not find. Refusing it here lets
  // the callers rely on a returned cluster having at least one member.
  if (file.groups[number - 1].empty()) {
    throw where.at(line, "cluster " + std::to_string(number) + " was not found, by the result file");
  }
  return number;
}

// A share or a score: a number from 0 to 1.
double unitField(std::string_view field, std::string_view what, const Where& where, std::size_t line) {
  double value = 0.0;
  if (!parseValue(field, value) || value < 0.0 || value > 1.0) {
    throw where.at(line, std::string(what) + " " + quoted(field) + " is not a number from 0 to 1");
  }
  return value;
}

}  // namespace

// ---- Scores -----------------------------------------------------------------

MembershipScores parseScores(std::string_view text, std::string_view name, const ResultFile& file) {
  const Where where("scores file", name);
  MembershipScores out;
  // One slot for each tight cluster, found or not. A cluster that was not found keeps an empty
  // slot, so that slot c still belongs to group c.
  out.byCluster.resize(file.clusterCount());
  Lines lines(text);
  std::string_view line;
  std::vector<std::string_view> fields;
  std::size_t current = 0;  // cluster being read, 0 before the first
  // Runs when a cluster's lines end, at the first line of the next cluster or after the last line.
  // It can only find too few lines here, because a surplus line is refused as soon as it is read.
  const auto closeCluster = [&](std::size_t at) {
    if (current == 0) return;
    const std::size_t members = file.groups[current - 1].size();
    if (out.byCluster[current - 1].size() != members) {
      throw where.at(at, "cluster " + std::to_string(current) + " has " + std::to_string(members) +
                             " members in the result file but " + std::to_string(out.byCluster[current - 1].size()) +
                             " lines here");
    }
  };
  while (lines.next(line)) {
    const std::size_t n = lines.number();
    splitTabs(line, fields);
    if (fields.size() != 3) {
      throw where.at(n, "expected 'geneID<TAB>cluster<TAB>score', found " + std::to_string(fields.size()) +
                            " tab-separated field(s)");
    }
    const std::size_t cluster = clusterField(fields[1], file, where, n);
    if (cluster < current) {
      throw where.at(n, "cluster " + std::to_string(cluster) + " comes after cluster " + std::to_string(current) +
                            "; the clusters must be in increasing number");
    }
    if (cluster != current) {
      // Must come before current moves on, since closeCluster checks the cluster that current
      // still names.
      closeCluster(n);
      if (!out.byCluster[cluster - 1].empty()) {
        throw where.at(n, "cluster " + std::to_string(cluster) + " is listed twice");
      }
      current = cluster;
    }
    std::vector<double>& scores = out.byCluster[cluster - 1];
    const std::vector<std::size_t>& members = file.groups[cluster - 1];
    // This test keeps the index in the next lookup within members: once all of them have a score,
    // scores.size() would point one past the end.
    if (scores.size() == members.size()) {
      throw where.at(n, "cluster " + std::to_string(cluster) + " has only " + std::to_string(members.size()) +
                            " members in the result file");
    }
    // The number of scores read so far is the position of the next member. With two scores stored,
    // this line must name members[2], the third gene. Scores therefore need no gene index of their
    // own: score i belongs to member i.
    const std::string& expected = file.genes[members[scores.size()]].id;
    if (fields[0] != expected) {
      throw where.at(n, "gene " + quoted(fields[0]) + " is not member " + std::to_string(scores.size() + 1) +
                            " of cluster " + std::to_string(cluster) + " in the result file (that is " +
                            quoted(expected) + ")");
    }
    scores.push_back(unitField(fields[2], "score", where, n));
  }
  // No later line closes the last cluster, so it is closed here. With no lines at all, current is
  // still 0 and this does nothing.
  closeCluster(lines.number() + 1);
  // closeCluster sees only clusters that had a line, so one left out entirely is caught here. With
  // groups of 3, 0 and 2 genes and scores for cluster 1 alone, cluster 2 passes as not found and
  // cluster 3 is reported.
  for (std::size_t c = 0; c < file.clusterCount(); ++c) {
    if (!file.groups[c].empty() && out.byCluster[c].empty()) {
      throw where.at(lines.number() + 1, "no scores for cluster " + std::to_string(c + 1) + " (" +
                                             std::to_string(file.groups[c].size()) + " genes in the result file)");
    }
  }
  return out;
}

// ---- Co-membership shares -------------------------------------------------------

namespace {

// Position of pair (i, j), i < j, among the pairs of n in the file's order.
std::size_t pairIndex(std::size_t i, std::size_t j, std::size_t n) { return i * n - i * (i + 1) / 2 + (j - i - 1); }

}  // namespace

// Only pairs with i < j are stored, row by row, so the diagonal is answered directly and a
// reversed pair is turned round. For four genes the order is 01, 02, 03, 12, 13, 23, and pair (1,
// 3) gives 1*4 - 1 + 1 = 4, the fifth entry. Neither index is checked, so both must be below
// shown().
double ClusterShares::share(std::size_t i, std::size_t j) const {
  if (i == j) return 1.0;
  if (i > j) std::swap(i, j);
  return shares[pairIndex(i, j, shown())];
}

// Gathers the pairs of one cluster in block and lets finish rebuild the gene list and the shares
// once the cluster ends, because the number of shown genes is known only from the number of pairs.
// Each cluster's pairs must stand together, with the clusters in increasing number.
CoMembership parseCoMembership(std::string_view text, std::string_view name, const ResultFile& file) {
  const Where where("co-membership file", name);
  constexpr std::string_view kHeader = "cluster\tgeneA\tgeneB\tshare";
  Lines lines(text);
  std::string_view line;
  if (!lines.next(line)) throw where.at(1, "the file is empty; expected the header line 'cluster<TAB>geneA<TAB>geneB<TAB>share'");
  if (line != kHeader) throw where.at(1, "expected the header line 'cluster<TAB>geneA<TAB>geneB<TAB>share', found " + quoted(line));

  // The genes of each identifier, to find the outsiders.
  std::unordered_map<std::string_view, std::vector<std::size_t>> byId;
  // An identifier may occur more than once in the result file, so each one keeps a list of gene
  // indices. The keys are views into file.genes.
  for (std::size_t g = 0; g < file.genes.size(); ++g) byId[file.genes[g].id].push_back(g);
  std::vector<std::size_t> clusterOf(file.genes.size(), 0);  // 0: in no tight cluster
  for (std::size_t c = 0; c < file.clusterCount(); ++c) {
    for (std::size_t g : file.groups[c]) clusterOf[g] = c + 1;
  }

  CoMembership out;
  out.byCluster.resize(file.clusterCount());
  // The identifiers are views into text, so buffering a pair copies no strings. The line number is
  // kept because most checks run in finish, long after the line was read.
  struct Pair {
    std::string_view a, b;
    double share;
    std::size_t line;
  };
  std::vector<Pair> block;
  std::size_t current = 0;
  std::vector<std::string_view> fields;

  // Turns the pairs of one cluster into its shown genes and shares.
  const auto finish = [&](std::size_t endLine) {
    // Nothing has been gathered before the first cluster. From then on block holds at least one
    // pair, because current is set just before a pair is pushed, so block[0] exists below.
    if (current == 0) return;
    const std::vector<std::size_t>& members = file.groups[current - 1];
    const std::string number = std::to_string(current);
    // n(n-1)/2 pairs for n shown genes.
    std::size_t n = 2;
    while (n * (n - 1) / 2 < block.size()) ++n;
    // n is now the smallest count with at least as many pairs as block holds. Six pairs stop at n
    // = 4 and match exactly; five also stop at n = 4, which needs six, and are refused.
    if (n * (n - 1) / 2 != block.size()) {
      throw where.at(endLine, "cluster " + number + " has " + std::to_string(block.size()) +
                                  " pairs, which is no n(n-1)/2 for n genes: the pairs of its genes are not all there");
    }
    ClusterShares& shares = out.byCluster[current - 1];
    // The first n - 1 pairs all join the first gene to the others in turn, so they give the whole
    // list: block[0].a is gene 0 and block[j - 1].b is gene j. The loop below then holds every
    // pair against this list.
    shares.ids.push_back(std::string(block[0].a));
    for (std::size_t j = 1; j < n; ++j) shares.ids.push_back(std::string(block[j - 1].b));
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j, ++k) {
        const Pair& p = block[k];
        // Exact order is demanded because the shares are stored without their genes and found
        // again by position alone, through pairIndex.
        if (p.a != shares.ids[i] || p.b != shares.ids[j]) {
          throw where.at(p.line, "expected the pair " + quoted(shares.ids[i]) + ", " + quoted(shares.ids[j]) +
                                     " (genes " + std::to_string(i + 1) + " and " + std::to_string(j + 1) +
                                     " of cluster " + number + "), found " + quoted(p.a) + ", " + quoted(p.b));
        }
        shares.shares.push_back(static_cast<float>(p.share));
      }
    }
    // A cluster may show more genes than it has members, the rest being outsiders, but never
    // fewer.
    if (n < members.size()) {
      throw where.at(block.front().line, "cluster " + number + " shows " + std::to_string(n) + " genes but has " +
                                             std::to_string(members.size()) + " members in the result file");
    }
    shares.members = members.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i < members.size()) {
        if (shares.ids[i] != file.genes[members[i]].id) {
          // Names the line where the gene first appears: gene 0 and gene 1 both stand on the first
          // pair's line, and gene i on that of block[i - 1].
          throw where.at(block[i == 0 ? 0 : i - 1].line,
                         "gene " + quoted(shares.ids[i]) + " is not member " + std::to_string(i + 1) + " of cluster " +
                             number + " in the result file (that is " + quoted(file.genes[members[i]].id) + ")");
        }
        // A member is settled by its position in the group, so a repeated identifier leaves no
        // doubt here and ambiguous stays 0.
        shares.genes.push_back(members[i]);
        shares.ambiguous.push_back(0);
        continue;
      }
      // An outsider: a gene still unclustered when this cluster was found.
      std::size_t chosen = file.genes.size(), candidates = 0;
      // An outsider has only its identifier to go by. The first eligible gene is taken, and the
      // number of candidates tells whether that choice was the only one.
      if (const auto it = byId.find(shares.ids[i]); it != byId.end()) {
        for (std::size_t g : it->second) {
          // Genes of this cluster and of earlier ones were already taken. When cluster 2 is
          // finished, a gene in cluster 5 or in none is eligible, one in cluster 1 or 2 is not.
          if (clusterOf[g] != 0 && clusterOf[g] <= current) continue;
          if (candidates++ == 0) chosen = g;
        }
      }
      // Here i is at least members.size(), which is at least 1 because clusterField refuses empty
      // groups, so block[i - 1] in the message is valid.
      if (candidates == 0) {
        throw where.at(block[i - 1].line, "gene " + quoted(shares.ids[i]) + " (shown gene " + std::to_string(i + 1) +
                                              " of cluster " + number +
                                              ", after its members) is no gene of the result file outside cluster " +
                                              number + " and the clusters before it");
      }
      shares.genes.push_back(chosen);
      // Marks that several genes share this identifier and were all eligible, so the index in
      // genes may be that of another one.
      shares.ambiguous.push_back(candidates > 1 ? 1 : 0);
    }
    block.clear();
  };

  while (lines.next(line)) {
    const std::size_t n = lines.number();
    splitTabs(line, fields);
    if (fields.size() != 4) {
      throw where.at(n, "expected 'cluster<TAB>geneA<TAB>geneB<TAB>share', found " + std::to_string(fields.size()) +
                            " tab-separated field(s)");
    }
    const std::size_t cluster = clusterField(fields[0], file, where, n);
    if (cluster < current) {
      throw where.at(n, "cluster " + std::to_string(cluster) + " comes after cluster " + std::to_string(current) +
                            "; the clusters must be in increasing number");
    }
    if (cluster != current) {
      // Closes the previous cluster while current still names it. The pair on this line is pushed
      // only afterwards, so it lands in the fresh block.
      finish(n);
      if (!out.byCluster[cluster - 1].ids.empty()) {
        throw where.at(n, "cluster " + std::to_string(cluster) + " is listed twice");
      }
      current = cluster;
    }
    block.push_back({fields[1], fields[2], unitField(fields[3], "share", where, n), n});
  }
  finish(lines.number() + 1);
  for (std::size_t c = 0; c < file.clusterCount(); ++c) {
    // A one-gene cluster with no outsider has no pair: it shows its gene alone.
    if (file.groups[c].size() == 1 && out.byCluster[c].ids.empty()) {
      // The shares stay empty, which is enough: the only question that can be asked is gene 0 with
      // itself, and share answers that with 1 before it looks at the vector.
      out.byCluster[c].members = 1;
      out.byCluster[c].ids.push_back(file.genes[file.groups[c][0]].id);
      out.byCluster[c].genes.push_back(file.groups[c][0]);
      out.byCluster[c].ambiguous.push_back(0);
    }
    // Comes after the one-gene case has been filled in, so any found cluster still without
    // identifiers is really missing its pairs.
    if (!file.groups[c].empty() && out.byCluster[c].ids.empty()) {
      throw where.at(lines.number() + 1, "no pairs for cluster " + std::to_string(c + 1) + " (" +
                                             std::to_string(file.groups[c].size()) + " genes in the result file)");
    }
  }
  return out;
}

// ---- The log ------------------------------------------------------------------------

namespace {

// "<prefix><integer><suffix>" with the whole line used; the integer may be signed.
bool matchLine(std::string_view line, std::string_view prefix, std::string_view suffix, long long& value) {
  // The length test stops prefix and suffix from sharing characters: with "ab" and "bc", the line
  // "abc" passes the first two tests but has only 3 of the 4 characters needed, and the length of
  // the middle part would wrap around. value is meaningful only when the result is true.
  if (!line.starts_with(prefix) || !line.ends_with(suffix) || line.size() < prefix.size() + suffix.size()) return false;
  return detail::parseInteger(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()), value);
}

}  // namespace

// Reads the log as a sequence of searches, one open at a time. A search is opened by its "Looking
// for" line, collects k values in calls, and is closed by a found or not-found line. Each returned
// search has at least one call and each call at least one k, which trackSearches depends on.
RunLog parseRunLog(std::string_view text, std::string_view name) {
  const Where where("log", name);
  Lines lines(text);
  std::string_view line;
  RunLog log;
  if (!lines.next(line)) throw where.at(1, "the file is empty; expected 'read in N genes and M samples'");
  {
    // The counts are cut out from between the fixed words: "read in 200 genes and 12 samples"
    // gives 200 genes and 12 samples.
    constexpr std::string_view kRead = "read in ", kAnd = " genes and ", kSamples = " samples";
    const std::size_t andAt = line.find(kAnd);
    if (!line.starts_with(kRead) || !line.ends_with(kSamples) || andAt == std::string_view::npos ||
        !parseCount(line.substr(kRead.size(), andAt - kRead.size()), log.genes) ||
        !parseCount(line.substr(andAt + kAnd.size(), line.size() - andAt - kAnd.size() - kSamples.size()),
                    log.samples)) {
      throw where.at(1, "expected the counts line 'read in N genes and M samples', found " + quoted(line));
    }
  }
  // A log that ends after the counts line is accepted and simply has no searches. Only a second
  // line with text on it is refused.
  if (lines.next(line) && !line.empty()) throw where.at(2, "expected an empty line after the counts line, found " + quoted(line));

  // Points into log.searches, whose push_back can move the elements, so it is set again right
  // after each push. It is null until the first search opens and is used only while closed is
  // false.
  LoggedSearch* search = nullptr;
  bool closed = true;  // the last search has its found or not-found line
  long long value = 0;
  while (lines.next(line)) {
    const std::size_t n = lines.number();
    // The number the next message should name: the following search when the last is closed,
    // otherwise the one still open.
    const std::string expectedNumber = std::to_string(log.searches.size() + (closed ? 1 : 0));
    if (matchLine(line, "Looking for the ", "th tight cluster:", value)) {
      if (!closed) {
        throw where.at(n, "a new search begins before the search for the " + std::to_string(search->number) +
                              "th cluster said whether it found it");
      }
      // Searches must be numbered 1, 2, 3 without a gap, so that searches[i].number is i + 1 and
      // can serve as an index into the result file's groups.
      if (value != static_cast<long long>(log.searches.size() + 1)) {
        throw where.at(n, "expected the search for the " + expectedNumber + "th cluster, found " + quoted(line));
      }
      log.searches.push_back({});
      search = &log.searches.back();
      search->number = log.searches.size();
      search->line = n;
      closed = false;
      continue;
    }
    if (closed) {
      // Blank lines are skipped only between searches. Inside one they match none of the forms
      // below and are refused as unexpected.
      if (line.empty()) continue;
      throw where.at(n, "expected 'Looking for the " + expectedNumber + "th tight cluster:', found " + quoted(line));
    }
    if (matchLine(line, "nclusters: ", "", value)) {
      // The tool's k is a 32-bit int.
      if (value < INT32_MIN || value > INT32_MAX) throw where.at(n, "k " + std::to_string(value) + " is out of range");
      // Every call starts at the first k of its search.
      if (search->calls.empty() || value == search->calls.front().front()) {
        // A k equal to the very first one opens a new call: 5, 6, 7, 5, 6 becomes the calls {5, 6,
        // 7} and {5, 6}. After 7, a 9 would be refused, being neither 8 nor 5.
        search->calls.emplace_back();
      } else if (value != search->calls.back().back() + 1) {
        throw where.at(n, "k " + std::to_string(value) + " neither follows k " +
                              std::to_string(search->calls.back().back()) + " nor starts a new call at k " +
                              std::to_string(search->calls.front().front()));
      }
      // Also stores the k that has just opened a call, so no call is left empty and front() and
      // back() are valid on each.
      search->calls.back().push_back(value);
      continue;
    }
    const std::string number = std::to_string(search->number);
    if (matchLine(line, "Warning: the ", "th cluster not found!", value)) {
      if (value != static_cast<long long>(search->number)) {
        throw where.at(n, "expected the end of the search for the " + number + "th cluster, found " + quoted(line));
      }
      // Together with the same test for a found cluster, this ensures that a closed search has at
      // least one call.
      if (search->calls.empty()) throw where.at(n, "the search for the " + number + "th cluster tried no k");
      closed = true;
      continue;
    }
    if (matchLine(line, "The ", "th cluster found!!", value)) {
      if (value != static_cast<long long>(search->number)) {
        throw where.at(n, "expected the end of the search for the " + number + "th cluster, found " + quoted(line));
      }
      if (search->calls.empty()) throw where.at(n, "the search for the " + number + "th cluster tried no k");
      constexpr std::string_view kSize = "ClustSize: ", kRemaining = ". Remaining number of genes: ";
      std::string_view sizeLine;
      // The size line belongs to the found line before it, so it is taken here and not by the main
      // loop, and its errors are reported at n + 1.
      if (!lines.next(sizeLine)) throw where.at(n + 1, "the file ends before the 'ClustSize: ' line");
      // "ClustSize: 25. Remaining number of genes: 175" gives a size of 25 and 175 remaining. A
      // size of 0 is refused, since checkRunLog takes a cluster without members as not found.
      const std::size_t cut = sizeLine.find(kRemaining);
      if (!sizeLine.starts_with(kSize) || cut == std::string_view::npos ||
          !parseCount(sizeLine.substr(kSize.size(), cut - kSize.size()), search->size) ||
          !parseCount(sizeLine.substr(cut + kRemaining.size()), search->remaining) || search->size == 0) {
        throw where.at(n + 1, "expected 'ClustSize: M. Remaining number of genes: R', found " + quoted(sizeLine));
      }
      search->found = true;
      closed = true;
      continue;
    }
    throw where.at(n, "unexpected line " + quoted(line) + " in the search for the " + number + "th cluster");
  }
  // The loop can end with a search still open, for example after its last k line. Such a log is
  // refused as a whole, not returned with a half-filled search.
  if (!closed) {
    throw where.at(lines.number() + 1, "the file ends inside the search for the " + std::to_string(search->number) +
                                           "th cluster (the run did not finish, or the log was cut)");
  }
  return log;
}

// Compares counts, found states and sizes, which is all both files hold. It needs a log from
// parseRunLog, whose search numbers start at 1 and have no gaps.
void checkRunLog(const RunLog& log, const ResultFile& file, std::string_view name) {
  const Where where("log", name);
  // Without any group the announced gene count is used in place of the number of genes listed.
  const std::size_t genes = file.groups.empty() ? file.announcedGenes : file.genes.size();
  if (log.genes != genes || log.samples != file.samples.size()) {
    throw where.at(1, "the run read " + std::to_string(log.genes) + " genes and " + std::to_string(log.samples) +
                          " samples, the result file holds " + std::to_string(genes) + " and " +
                          std::to_string(file.samples.size()) + ": it is not this run's log");
  }
  // Must come before the loop below, which indexes the groups by search number. Inside this branch
  // searches[clusterCount()] exists, as the first search too many.
  if (log.searches.size() > file.clusterCount()) {
    throw where.at(log.searches[file.clusterCount()].line,
                   "the log holds " + std::to_string(log.searches.size()) + " searches, the result file " +
                       std::to_string(file.clusterCount()) + " tight clusters: it is not this run's log");
  }
  for (const LoggedSearch& s : log.searches) {
    const std::size_t members = file.groups[s.number - 1].size();
    // A found search must match a group of exactly its size, and one not found must match an empty
    // group. Found with 25 genes against a group of 24 is therefore a mismatch, and so is found
    // against an empty group.
    if (s.found != (members > 0) || (s.found && s.size != members)) {
      throw where.at(s.line, "the log has the " + std::to_string(s.number) + "th cluster " +
                                 (s.found ? "found with " + std::to_string(s.size) + " genes" : "not found") +
                                 ", the result file " +
                                 (members > 0 ? "with " + std::to_string(members) + " genes" : "not found") +
                                 ": it is not this run's log");
    }
  }
  // The log may stop before the last cluster of the result file, provided the clusters it leaves
  // out are all empty there.
  for (std::size_t c = log.searches.size(); c < file.clusterCount(); ++c) {
    if (!file.groups[c].empty()) {
      throw where.whole("the log ends before the search for cluster " + std::to_string(c + 1) +
                        ", which the result file has found: it is not this run's log");
    }
  }
}

namespace {

// Keeps the slash, so that directory and file name joined give the path again: "out/a.txt" splits
// into "out/" and "a.txt". A path without a slash has an empty directory.
std::string_view directoryOf(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

std::string_view fileNameOf(std::string_view path) { return path.substr(directoryOf(path).size()); }

}  // namespace

// Works on the name alone and does not look at the disk; loadExtras tests whether the file is
// there.
std::optional<std::string> logPathBeside(std::string_view resultPath) {
  if (!runArgumentsFromName(resultPath)) return std::nullopt;
  const std::string_view name = fileNameOf(resultPath);
  constexpr std::string_view kStart = "qorvex_";
  // The prefix of the run is glued straight onto the names: "runAqorvex_TAG.txt"
  // and "runAtemp_log_TAG.txt" are files of one run.
  std::string out(directoryOf(resultPath));
  out += "temp_log_";
  // Swaps the leading "qorvex_" for "temp_log_" and keeps everything after it. The first seven
  // characters are cut off unread, so the name must have passed runArgumentsFromName first.
  out += name.substr(kStart.size());
  return out;
}

// The reverse of logPathBeside: the start of a log name is turned back into that of a result file,
// so a single function reads the arguments from both.
std::optional<std::vector<RunArgument>> runArgumentsFromLogName(std::string_view path) {
  const std::string_view name = fileNameOf(path);
  constexpr std::string_view kStart = "temp_log_";
  if (!name.starts_with(kStart)) return std::nullopt;
  return runArgumentsFromName("qorvex_" + std::string(name.substr(kStart.size())));
}

// Reads the way strtoll does, skipping white space and ignoring whatever follows the digits: "
// -12abc" gives -12. Unlike strtoll it tells the absence of a number apart from 0, and returns
// nothing for "abc", a lone sign or a value that does not fit.
std::optional<long long> leadingInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  const std::size_t signAt = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits) return std::nullopt;
  // strtoll needs a terminated string, which a view does not promise, so the sign and the digits
  // are copied.
  const std::string number(text.substr(signAt, i - signAt));
  // strtoll sets errno on overflow but does not clear it on success, so an earlier ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  const long long value = std::strtoll(number.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

// Works out for each search which stableRunNeeded was in force and whether the log agrees with it.
// The value is carried from one search to the next, so they must be visited in order. A
// disagreement goes into mismatch and throws nothing.
Tracking trackSearches(const RunLog& log, std::optional<long long> stableRunNeeded) {
  Tracking out;
  // The tool holds stableRunNeeded in a 32-bit int.
  std::optional<long long> run;
  if (stableRunNeeded) run = std::clamp<long long>(*stableRunNeeded, INT32_MIN, INT32_MAX);
  for (const LoggedSearch& s : log.searches) {
    TrackedSearch t;
    t.number = s.number;
    t.calls = s.calls.size();
    t.found = s.found;
    t.firstK = s.calls.front().front();
    t.lastK = t.firstK;
    for (const std::vector<long long>& call : s.calls) {
      // Calls can stop at different values of k, so lastK is the largest over all of them, while
      // stopK is where the final call ended.
      t.kValues += call.size();
      t.lastK = std::max(t.lastK, call.back());
    }
    if (s.found) t.stopK = s.calls.back().back();
    // Three calls, then three more with stableRunNeeded one lower when it was above 2.
    if (run && out.mismatch.empty()) {
      // Decided on the value the search began with, before it is reduced below. Starting at 5, a
      // search may make six calls, and its fourth shows that the value fell to 4. Starting at 2 it
      // cannot fall, and three calls are the limit.
      const bool lowers = *run > 2 && t.calls > 3;
      const std::size_t allowed = *run > 2 ? 6 : 3;
      const std::string number = std::to_string(s.number);
      // A found search may stop early, but one that found nothing must have used up all its calls.
      // Starting at 5, four calls without a cluster are a mismatch.
      if (t.calls > allowed || (!s.found && t.calls != allowed)) {
        out.mismatch = "the search for cluster " + number + " made " + std::to_string(t.calls) +
                       " calls, where stableRunNeeded " + std::to_string(*run) + " gives " +
                       (s.found ? "at most " : "") + std::to_string(allowed);
      }
      if (lowers) {
        // Changes the carried value itself, so later searches start from the lowered one.
        --*run;
        t.lowered = true;
      }
      // The value during the last call of this search, after any lowering.
      t.stableRun = run;
      if (s.found && out.mismatch.empty() && *run < 1) {
        out.mismatch = "the search for cluster " + number + " found a cluster, which stableRunNeeded " +
                       std::to_string(*run) + " never allows";
      } else if (s.found && out.mismatch.empty() && t.stopK < s.calls.back().front() + *run - 1) {
        // A chain of that many consecutive values cannot be complete sooner: starting at k 10 with
        // a value of 3 it needs 10, 11 and 12, so stopping at 11 contradicts the log.
        out.mismatch = "the search for cluster " + number + " stopped at k " + std::to_string(t.stopK) +
                       ", before a chain of " + std::to_string(*run) + " values of k from k " +
                       std::to_string(s.calls.back().front()) + " could hold";
      }
    } else if (!run && t.calls > 3) {
      t.lowered = true;  // only a lowered stableRunNeeded gives more than three calls
    }
    out.kValues += t.kValues;
    if (!s.found) out.kValuesNotFound += t.kValues;
    out.searches.push_back(t);
  }
  // One mismatch puts the given value in doubt for the whole run, so the earlier searches lose
  // theirs too. Their counts and k values come straight from the log and stay.
  if (!out.mismatch.empty()) {
    for (TrackedSearch& t : out.searches) t.stableRun.reset();
  }
  return out;
}

// ---- Sample sheet --------------------------------------------------------------------

namespace {

// A field wholly in double quotes loses them, "" inside standing for one.
std::string unquoted(std::string_view field) {
  // The length test keeps a single quote character from counting as both the opening and the
  // closing one.
  if (field.size() < 2 || field.front() != '"' || field.back() != '"') return std::string(field);
  std::string out;
  for (std::size_t i = 1; i + 1 < field.size(); ++i) {
    out += field[i];
    // Skips the second quote of a doubled pair, so "a""b" in quotes gives a"b. The bound on i + 2
    // keeps the closing quote from being taken as the second half of a pair.
    if (field[i] == '"' && i + 2 < field.size() && field[i + 1] == '"') ++i;
  }
  return out;
}

}  // namespace

SampleSheet parseSampleSheet(std::string_view text, std::string_view name) {
  const Where where("sample sheet", name);
  // Drops a UTF-8 byte order mark, which would otherwise become part of the first title and keep
  // that column from being found by name.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Lines lines(text);
  std::string_view line;
  std::vector<std::string_view> fields;
  SampleSheet sheet;
  // Also serves as the state: 0 means the header has not been read yet, and a valid header makes
  // it at least 2.
  std::size_t columns = 0;
  std::unordered_map<std::string, std::size_t> seen;  // sample id -> line
  while (lines.next(line)) {
    const std::size_t n = lines.number();
    // Lines of only spaces and tabs are skipped anywhere, even before the header. A row whose
    // cells are all empty therefore counts as blank and not as a sample without an id.
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    splitTabs(line, fields);
    if (columns == 0) {
      if (fields.size() < 2) {
        throw where.at(n, "the header line holds " + std::to_string(fields.size()) +
                              " tab-separated column(s); a sample sheet needs the sample-id column and at least one "
                              "annotation column");
      }
      columns = fields.size();
      sheet.idTitle = unquoted(fields[0]);
      std::unordered_map<std::string, std::size_t> titles;
      for (std::size_t c = 1; c < columns; ++c) {
        std::string title = unquoted(fields[c]);
        // An untitled column is named by its place in the file, so c = 2 becomes "column 3". This
        // happens before the duplicate test, so a real title with that text counts as a repeat.
        if (title.empty()) title = "column " + std::to_string(c + 1);
        // Titles must differ from each other and from the id column's, because loadExtras picks
        // the column to order by from its title alone.
        if (!titles.emplace(title, c).second || title == sheet.idTitle) {
          throw where.at(n, "the header names column " + quoted(title) + " twice");
        }
        sheet.columns.push_back(std::move(title));
      }
      continue;
    }
    if (fields.size() != columns) {
      throw where.at(n, "the row has " + std::to_string(fields.size()) + " tab-separated field(s), the header " +
                            std::to_string(columns));
    }
    std::string id = unquoted(fields[0]);
    if (id.empty()) throw where.at(n, "the sample id (column 1) is empty");
    // emplace leaves an existing entry as it is, so for a repeated id it->second is still the line
    // of its first appearance.
    const auto [it, fresh] = seen.emplace(id, n);
    if (!fresh) throw where.at(n, "sample " + quoted(id) + " is listed again (first on line " + std::to_string(it->second) + ")");
    sheet.ids.push_back(std::move(id));
    sheet.cells.emplace_back();
    // The id is left out, so cells[r][c] lies under columns[c] and belongs to ids[r].
    for (std::size_t c = 1; c < columns; ++c) sheet.cells.back().push_back(unquoted(fields[c]));
  }
  if (columns == 0) throw where.at(1, "the file is empty; expected a header line 'sample<TAB>column...'");
  if (sheet.ids.empty()) throw where.whole("the sheet holds a header line but no samples");
  return sheet;
}

// ---- Data file of original values ---------------------------------------------------

DataFile parseDataFile(std::string_view text, std::string_view name) {
  const Where where("values file", name);
  Lines lines(text);
  std::string_view line;
  std::vector<std::string_view> fields;
  DataFile out;
  if (!lines.next(line)) throw where.at(1, "the file is empty; expected the count line 'geneCount<TAB>sampleCount'");
  splitTabs(line, fields);
  std::size_t genes = 0, samples = 0;
  if (fields.size() != 2 || !parseCount(fields[0], genes) || !parseCount(fields[1], samples)) {
    throw where.at(1, "expected the count line 'geneCount<TAB>sampleCount', found " + quoted(line));
  }
  if (!lines.next(line)) throw where.at(2, "missing the title line 'geneID<TAB>annotation<TAB>samples...'");
  splitTabs(line, fields);
  // Besides checking the title line, this makes fields[2 + s] valid for every sample in the loop
  // below.
  if (fields.size() != samples + 2) {
    throw where.at(2, "the title line should hold 'geneID', 'annotation' and " + std::to_string(samples) +
                          " sample name(s), but has " + std::to_string(fields.size()) + " tab-separated field(s)");
  }
  for (std::size_t s = 0; s < samples; ++s) out.samples.emplace_back(fields[2 + s]);
  while (lines.next(line)) {
    const std::size_t n = lines.number();
    // Once the announced number of genes is reached, only blank lines may follow. Before that, a
    // blank line is treated like any gene line and must pass the field count.
    if (out.genes.size() == genes) {
      if (line.empty()) continue;
      throw where.at(n, "the count line announces " + std::to_string(genes) + " genes, but more lines follow");
    }
    splitTabs(line, fields);
    if (fields.size() != samples + 2) {
      throw where.at(n, "expected a gene line with " + std::to_string(samples + 2) +
                            " tab-separated fields (ID, annotation, " + std::to_string(samples) + " values), found " +
                            std::to_string(fields.size()));
    }
    Gene g;
    const std::string refused = readGene(fields, out.samples, g);
    // readGene hands back its complaint as text, empty when the gene was accepted, and the file
    // name and line number are added here.
    if (!refused.empty()) throw where.at(n, refused);
    out.genes.push_back(std::move(g));
  }
  if (out.genes.size() != genes) {
    throw where.at(lines.number() + 1, "the count line announces " + std::to_string(genes) + " genes, the file holds " +
                                           std::to_string(out.genes.size()));
  }
  return out;
}

// Finds the row of the values file for each gene of the result file. Samples must agree in name
// and order, while genes may stand in any order and are matched by identifier. Since the totals
// and the count of each identifier must agree, no row is used twice and none is left over.
ValueMatch matchValues(const DataFile& values, const ResultFile& file, std::string_view name) {
  const Where where("values file", name);
  if (values.samples != file.samples) {
    std::size_t s = 0;
    while (s < values.samples.size() && s < file.samples.size() && values.samples[s] == file.samples[s]) ++s;
    // Different lengths are reported first. Past this point the lists are equally long yet differ,
    // so s stopped at a real difference and is valid in both.
    if (values.samples.size() != file.samples.size()) {
      throw where.at(2, "it holds " + std::to_string(values.samples.size()) + " samples, the result file " +
                            std::to_string(file.samples.size()));
    }
    throw where.at(2, "sample " + std::to_string(s + 1) + " is " + quoted(values.samples[s]) +
                          ", in the result file " + quoted(file.samples[s]) + ": the samples must be the same, in order");
  }
  if (values.genes.size() != file.genes.size()) {
    throw where.at(1, "it holds " + std::to_string(values.genes.size()) + " genes, the result file " +
                          std::to_string(file.genes.size()));
  }
  // Rows and genes are listed in ascending order for each identifier, which the
  // first-of-its-identifier test and the pairing by order below rely on.
  std::unordered_map<std::string_view, std::vector<std::size_t>> rows;
  for (std::size_t r = 0; r < values.genes.size(); ++r) rows[values.genes[r].id].push_back(r);
  std::unordered_map<std::string_view, std::vector<std::size_t>> genes;
  for (std::size_t g = 0; g < file.genes.size(); ++g) genes[file.genes[g].id].push_back(g);
  std::vector<std::size_t> groupOf(file.genes.size(), 0);
  for (std::size_t k = 0; k < file.groups.size(); ++k) {
    for (std::size_t g : file.groups[k]) groupOf[g] = k;
  }

  ValueMatch out;
  out.row.assign(file.genes.size(), 0);
  for (std::size_t g = 0; g < file.genes.size(); ++g) {
    const std::string& id = file.genes[g].id;
    const auto it = rows.find(id);
    const std::vector<std::size_t>& mine = genes[id];
    const std::size_t have = it == rows.end() ? 0 : it->second.size();
    // An identifier that occurs twice in the result file must occur twice here as well. This also
    // covers one that is absent, where have is 0 and it must not be dereferenced.
    if (have != mine.size()) {
      throw where.whole("gene " + quoted(id) + " is in the result file " + std::to_string(mine.size()) +
                        " time(s), in the values file " + std::to_string(have) + " time(s): it is not the run's data");
    }
    if (mine.front() != g) continue;  // matched with the first of its identifier
    const std::vector<std::size_t>& theirs = it->second;
    // Holds at once for an identifier that occurs only once, so ordinary genes are matched here
    // without comparing any values.
    const bool oneGroup = std::all_of(mine.begin(), mine.end(), [&](std::size_t x) { return groupOf[x] == groupOf[g]; });
    if (oneGroup) {
      // Within a group the result file keeps the data file's order.
      for (std::size_t i = 0; i < mine.size(); ++i) out.row[mine[i]] = theirs[i];
      continue;
    }
    // Repeats spread over several groups have lost their original order, so each takes the free
    // row whose values are most like its own. A choice is not undone later.
    std::vector<std::uint8_t> used(theirs.size(), 0);
    for (std::size_t x : mine) {
      std::size_t best = theirs.size();
      double bestScore = 0.0;
      for (std::size_t i = 0; i < theirs.size(); ++i) {
        if (used[i]) continue;
        const Correlation c = pearsonOverCommon(file.genes[x], values.genes[theirs[i]]);
        const bool samePresence = file.genes[x].present == values.genes[theirs[i]].present;
        // Presence outweighs correlation: an undefined correlation with the same missing values
        // scores -1.5, still above the -3 of a perfect one with different missing values. An
        // undefined correlation also ranks below the worst real one, -1.
        const double score = (c.defined ? c.r : -1.5) + (samePresence ? 0.0 : -4.0);
        // The first free row is taken whatever its score. Later ones must be strictly better, so a
        // tie goes to the earlier row.
        if (best == theirs.size() || score > bestScore) bestScore = score, best = i;
      }
      // Both lists are equally long and each gene uses up one row, so a free row was always found
      // and best is a valid index.
      used[best] = 1;
      out.row[x] = theirs[best];
      ++out.byProfile;
    }
  }
  return out;
}

// ---- Everything together ---------------------------------------------------------

namespace {

// stat follows symbolic links, so a link to a regular file counts, while a directory, a pipe or a
// missing path does not.
bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool numeric(std::string_view text) {
  double v = 0.0;
  return parseValue(text, v);
}

double numberOf(std::string_view text) {
  double v = 0.0;
  parseValue(text, v);
  return v;
}

}  // namespace

// An empty path means that the input was not asked for. A fault in a file that was named ends the
// whole load with its error; only a log that was found, not named, can fail with a mere warning.
PageExtras loadExtras(const ResultFile& file, std::string_view resultPath, const ExtraInputs& in) {
  PageExtras x;
  x.active = true;
  if (!in.scores.empty()) {
    x.scores = parseScores(readTextFile(in.scores, "scores file"), in.scores, file);
    x.scoresName = in.scores;
  }
  if (!in.comembership.empty()) {
    x.comembership = parseCoMembership(readTextFile(in.comembership, "co-membership file"), in.comembership, file);
    x.comembershipName = in.comembership;
  }

  std::string logPath = in.log;
  bool beside = false;
  // A log named by the caller takes precedence, and the search beside the result file runs only
  // without one. beside remembers which it was, since that decides how a failure is treated.
  if (logPath.empty() && in.findLog) {
    if (const auto path = logPathBeside(resultPath); path && isRegularFile(*path)) logPath = *path, beside = true;
  }
  if (!logPath.empty()) {
    try {
      RunLog log = parseRunLog(readTextFile(logPath, "log"), logPath);
      checkRunLog(log, file, logPath);
      // Nothing is stored in x until the log has been both read and checked, so a rejected one
      // leaves only its warning behind.
      x.log = std::move(log);
      x.logName = logPath;
      x.logFoundBeside = beside;
      x.logArguments = runArgumentsFromLogName(logPath);
    } catch (const InputError& e) {
      if (!beside) throw;
      // A log that was not asked for may be of another run of the same name.
      x.warnings.push_back(std::string("the log found beside the result file is not used: ") + e.what());
    }
  }

  x.sampleOrder.resize(file.samples.size());
  // The result file's own order, which stays in place when there is no sheet or no column to order
  // by.
  for (std::size_t s = 0; s < file.samples.size(); ++s) x.sampleOrder[s] = s;
  if (!in.samples.empty()) {
    SampleSheet sheet = parseSampleSheet(readTextFile(in.samples, "sample sheet"), in.samples);
    std::unordered_map<std::string_view, std::size_t> row;
    // The keys are views into sheet.ids, and key below reads the sheet as well, so the sheet is
    // moved into x only after both are done.
    for (std::size_t r = 0; r < sheet.ids.size(); ++r) row.emplace(sheet.ids[r], r);
    x.sheetRow.resize(file.samples.size());
    std::size_t matched = 0;
    for (std::size_t s = 0; s < file.samples.size(); ++s) {
      // A sample the sheet does not list keeps an empty entry and is still shown. Sheet rows that
      // match no sample are ignored.
      if (const auto it = row.find(file.samples[s]); it != row.end()) x.sheetRow[s] = it->second, ++matched;
    }
    // Partial overlap is accepted, but no match at all points to the wrong sheet or id column.
    // sheet.ids.front() exists because parseSampleSheet refuses a sheet without samples.
    if (matched == 0 && !file.samples.empty()) {
      throw InputError("sample sheet '" + in.samples + "': none of its " + std::to_string(sheet.ids.size()) +
                       " sample ids (the first is " + quoted(sheet.ids.front()) +
                       ") is a sample of the result file (the first is " + quoted(file.samples.front()) + ")");
    }
    if (!in.orderSamplesBy.empty()) {
      std::optional<std::size_t> column;  // none: the id column
      bool found = in.orderSamplesBy == sheet.idTitle;
      for (std::size_t c = 0; c < sheet.columns.size() && !found; ++c) {
        if (sheet.columns[c] == in.orderSamplesBy) column = c, found = true;
      }
      if (!found) {
        std::string names = quoted(sheet.idTitle);
        for (const std::string& c : sheet.columns) names += ", " + quoted(c);
        throw InputError("sample sheet '" + in.samples + "': no column " + quoted(in.orderSamplesBy) +
                         " to order the samples by (its columns: " + names + ")");
      }
      // Gives an empty view both for a sample missing from the sheet and for one whose cell is
      // empty, so the two sort alike.
      const auto key = [&](std::size_t s) -> std::string_view {
        if (!x.sheetRow[s]) return {};
        return column ? std::string_view(sheet.cells[*x.sheetRow[s]][*column]) : std::string_view(sheet.ids[*x.sheetRow[s]]);
      };
      // One value that is no number makes the whole column compare as text, where "10" comes
      // before "9". Choosing by pair instead would mix two orders, and the sort needs a single
      // consistent one.
      bool allNumbers = true;
      for (std::size_t s = 0; s < file.samples.size(); ++s) {
        if (!key(s).empty() && !numeric(key(s))) allNumbers = false;
      }
      // Samples without a value go last; ties keep the result file's order.
      std::stable_sort(x.sampleOrder.begin(), x.sampleOrder.end(), [&](std::size_t a, std::size_t b) {
        const std::string_view ka = key(a), kb = key(b);
        // True only when a has a value and b has none. Two empty keys count as equal, which leaves
        // them in the result file's order.
        if (ka.empty() || kb.empty()) return !ka.empty() && kb.empty();
        if (allNumbers) return numberOf(ka) < numberOf(kb);
        return ka < kb;
      });
      x.orderedBy = in.orderSamplesBy;
    }
    x.samples = std::move(sheet);
    x.samplesName = in.samples;
  }

  if (!in.values.empty()) {
    DataFile values = parseDataFile(readTextFile(in.values, "values file"), in.values);
    // Matched before the data is moved into x. The match holds row indices and not references, so
    // it stays valid after the move.
    x.valueMatch = matchValues(values, file, in.values);
    x.values = std::move(values);
    x.valuesName = in.values;
  }
  return x;
}

}  // namespace qorvex::report
