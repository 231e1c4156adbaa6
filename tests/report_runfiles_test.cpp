// The run's other files on the page: reading the scores, the co-membership
// shares, the log, a sample sheet and a values file (each with its
// refusals, naming the file and the line), the tracking of the searches over
// k, the extended page's parts, and the gene lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "report/report.h"

namespace qorvex::report {
namespace {

namespace fs = std::filesystem;

// One group separator of a result file. A separator ends the group before it, so two in a row
// leave an empty group between them. In kRun this gives four groups of gene rows: {0, 1, 2}, {},
// {3} and {4, 5, 6}; the first three are the tight clusters and the last holds the genes in no
// cluster. Row numbers in the tests count from 0 through the whole file, so the two genes called d
// are rows 2 and 5.
const std::string kNone = "NONE\nNONE\nNONE\n";

// Three clusters wanted: the first of three genes, the second not found, the
// third of one gene; the identifier d is held by a member of cluster 1 and
// by a gene in no cluster.
const std::string kRun = "7\t4\ngeneID\tannotation\tS1\tS2\tS3\tS4\n"
                         "g1\ta1\t1\t2\t3\t4\ng2\ta2\t2\t3\t4\t6\nd\tdup in 1\t0\t1\t0\t1\n" +
                         kNone + kNone + "g4\ta4\t4\t3\t2\t1\n" + kNone +
                         "g5\ta5\t1\t1\t2\t2\nd\tdup in rest\t5\t1\t5\t2\ng6\ta6\t3\t1\t2\t0\n" + kNone;

// One line per cluster member, in the order of kRun: three for cluster 1, none for cluster 2,
// which was not found, and one for cluster 3. The genes in no cluster have no score line.
const std::string kScores = "g1\t1\t0.900000\ng2\t1\t0.950000\nd\t1\t0.800000\ng4\t3\t1.000000\n";

// Cluster 1: its members g1, g2, d and the outsiders g5, d; cluster 3: g4 and g6.
const std::string kShares =
    "cluster\tgeneA\tgeneB\tshare\n"
    "1\tg1\tg2\t0.950000\n1\tg1\td\t0.850000\n1\tg1\tg5\t0.500000\n1\tg1\td\t0.400000\n"
    "1\tg2\td\t0.800000\n1\tg2\tg5\t0.450000\n1\tg2\td\t0.300000\n"
    "1\td\tg5\t0.200000\n1\td\td\t0.100000\n"
    "1\tg5\td\t0.000000\n"
    "3\tg4\tg6\t0.250000\n";

// Writes one log line per k, and repeats the sequence `times` times as separate calls of the
// search. For example nclusters({4, 5, 6}, 3) gives nine lines, 4 5 6 4 5 6 4 5 6, which the log
// reader must split into three calls where k drops back to 4.
std::string nclusters(std::initializer_list<int> ks, int times = 1) {
  std::string out;
  for (int t = 0; t < times; ++t) {
    for (int k : ks) out += "nclusters: " + std::to_string(k) + "\n";
  }
  return out;
}

// The run of kRun with startK 4, maxK 6 and stableRunNeeded 3: cluster 1 is
// found at the fourth call, after stableRunNeeded was lowered to 2; cluster 2
// is not found in three calls; cluster 3 is found at once.
const std::string kLog = "read in 7 genes and 4 samples\n\nLooking for the 1th tight cluster:\n" +
                         nclusters({4, 5, 6}, 3) + nclusters({4, 5}) +
                         "The 1th cluster found!!\nClustSize: 3. Remaining number of genes: 4\n\n"
                         "Looking for the 2th tight cluster:\n" +
                         nclusters({3, 4, 5}, 3) +
                         "Warning: the 2th cluster not found!\nLooking for the 3th tight cluster:\n" +
                         nclusters({2, 3}) + "The 3th cluster found!!\nClustSize: 1. Remaining number of genes: 3\n\n";

// Parses kRun anew on each call, so a test may change its copy without touching what other tests
// see.
ResultFile run() { return parseResult(kRun, "qorvex_3_4_6_0.1_0.7_5_3_20_0.7_1.txt"); }

// Runs the parse and hands back the text of its InputError. Another type of exception is not
// caught here and fails the test through the framework. When nothing is thrown the result is "(no
// error)", which holds none of the fragments the tests look for, so a parser that accepts bad
// input fails the comparison.
template <class Parse>
std::string messageOf(Parse parse) {
  try {
    parse();
  } catch (const InputError& e) {
    return e.what();
  }
  return "(no error)";
}

// One malformed input: `line` is the 1-based line the message must name, and `says` a fragment the
// message must contain, so the rest of the wording may change.
struct Refusal {
  std::string text;
  int line;
  std::string says;
};

// Feeds each text to the parser and looks for the place and the reason separately, as other words
// may stand between or after them. The file name in the expected text is fixed as 'f', so the
// parse function handed in must pass "f" as its name. The failing input is printed with the
// message, since one loop covers a whole table of cases.
template <class Parse>
void expectRefusals(std::string_view what, const std::vector<Refusal>& cases, Parse parse) {
  for (const Refusal& c : cases) {
    const std::string message = messageOf([&] { parse(c.text); });
    const std::string where = std::string(what) + " 'f', line " + std::to_string(c.line) + ": ";
    EXPECT_NE(message.find(where), std::string::npos) << c.text << "\n-> " << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << c.text << "\n-> " << message;
  }
}

// ---- Scores ---------------------------------------------------------------------

TEST(ReportScores, OnePerMemberInResultOrder) {
  const MembershipScores s = parseScores(kScores, "f", run());
  // The cluster that was not found keeps an empty slot, so the index stays the cluster number
  // minus 1. The size is asserted, not just expected, because the lines below index up to 2.
  ASSERT_EQ(s.byCluster.size(), 3u);
  // Exact comparison is right here: 0.900000 and 0.9 are the same decimal number and so read as
  // the same double.
  EXPECT_EQ(s.byCluster[0], (std::vector<double>{0.9, 0.95, 0.8}));
  EXPECT_TRUE(s.byCluster[1].empty());
  EXPECT_EQ(s.byCluster[2], (std::vector<double>{1.0}));
}

TEST(ReportScores, MalformedOrForeignFilesNameTheLine) {
  const std::string c1 = "g1\t1\t0.9\ng2\t1\t0.9\nd\t1\t0.9\n";
  expectRefusals("scores file",
                 {
                     {"g1\t1\n", 1, "expected 'geneID<TAB>cluster<TAB>score', found 2"},
                     {"g1\tone\t0.9\n", 1, "cluster 'one' is not a cluster number"},
                     {"g1\t0\t0.9\n", 1, "cluster '0' is not a cluster number"},
                     {"g1\t4\t0.9\n", 1, "cluster 4 is beyond the result file's 3 tight clusters"},
                     {c1 + "g4\t2\t1\n", 4, "cluster 2 was not found, by the result file"},
                     {"g1\t1\t1.5\n", 1, "score '1.5' is not a number from 0 to 1"},
                     {"g1\t1\tnan\n", 1, "score 'nan'"},
                     {"g2\t1\t0.9\n", 1, "gene 'g2' is not member 1 of cluster 1 in the result file (that is 'g1')"},
                     {"g1\t1\t0.9\ng2\t1\t0.9\ng4\t3\t1\n", 3, "cluster 1 has 3 members in the result file but 2"},
                     {"g4\t3\t1\n" + c1, 2, "cluster 1 comes after cluster 3"},
                     {c1 + "d\t1\t0.9\n", 4, "cluster 1 has only 3 members"},
                     {c1, 4, "no scores for cluster 3 (1 genes in the result file)"},
                     {"", 1, "no scores for cluster 1"},
                     {c1 + "\n" + "g4\t3\t1\n", 4, "found 1 tab-separated field"},
                 },
                 [](const std::string& text) { parseScores(text, "f", run()); });
}

// ---- Co-membership -----------------------------------------------------------------

TEST(ReportCoMembership, MembersThenOutsidersWithTheirShares) {
  const ResultFile file = run();
  const CoMembership c = parseCoMembership(kShares, "f", file);
  // Cluster 1 shows five genes, so its block in kShares has 5 * 4 / 2 = 10 pairs, ordered (0,1),
  // (0,2) and so on up to (3,4). The gene list is recovered from this order, with the three
  // members first and the two outsiders after them.
  const ClusterShares& one = c.byCluster[0];
  EXPECT_EQ(one.members, 3u);
  EXPECT_EQ(one.ids, (std::vector<std::string>{"g1", "g2", "d", "g5", "d"}));
  // The outsider d is the gene of that identifier in no cluster (row 5), not the member (row 2).
  EXPECT_EQ(one.genes, (std::vector<std::size_t>{0, 1, 2, 4, 5}));
  // Outside cluster 1 just one gene is called d, so the repeated identifier still points to a
  // single row and no entry is flagged.
  EXPECT_EQ(one.ambiguous, (std::vector<std::uint8_t>{0, 0, 0, 0, 0}));
  EXPECT_FLOAT_EQ(one.share(0, 1), 0.95f);
  // The indices are given with the larger first, while the file has this pair as gene 2 then gene
  // 4 (both called d, share 0.1). The lookup must give the same share in either order.
  EXPECT_FLOAT_EQ(one.share(4, 2), 0.1f);
  EXPECT_FLOAT_EQ(one.share(3, 4), 0.0f);
  // The share of a gene with itself has no line in the file; it is exactly 1.
  EXPECT_EQ(one.share(2, 2), 1.0);
  EXPECT_TRUE(c.byCluster[1].ids.empty());
  EXPECT_EQ(c.byCluster[2].ids, (std::vector<std::string>{"g4", "g6"}));
  // A one-gene cluster without outsiders has no pair, and shows its gene alone.
  const CoMembership alone = parseCoMembership(kShares.substr(0, kShares.find("3\tg4")), "f", file);
  // The cut removes the one line of cluster 3. This is accepted because a single gene forms no
  // pair, so an absent block is what such a cluster would have. Cluster 1 has three members, and
  // leaving out its block is refused in the next test.
  EXPECT_EQ(alone.byCluster[2].ids, (std::vector<std::string>{"g4"}));
  EXPECT_EQ(alone.byCluster[2].members, 1u);
}

TEST(ReportCoMembership, MalformedOrForeignFilesNameTheLine) {
  const std::string head = "cluster\tgeneA\tgeneB\tshare\n";
  const std::string c1 = "1\tg1\tg2\t1\n1\tg1\td\t1\n1\tg2\td\t1\n";
  expectRefusals("co-membership file",
                 {
                     {"", 1, "the file is empty"},
                     {"cluster\tgeneA\tgeneB\n", 1, "expected the header line"},
                     {head + "1\tg1\tg2\n", 2, "found 3 tab-separated field(s)"},
                     {head + "1\tg1\tg2\t2\n", 2, "share '2' is not a number from 0 to 1"},
                     {head + "1\tg1\tg2\t1\n1\tg1\td\t1\n", 4, "cluster 1 has 2 pairs, which is no n(n-1)/2"},
                     {head + "1\tg1\tg2\t1\n1\tg1\td\t1\n1\td\tg2\t1\n", 4,
                      "expected the pair 'g2', 'd' (genes 2 and 3 of cluster 1), found 'd', 'g2'"},
                     {head + "1\tg2\tg1\t1\n1\tg2\td\t1\n1\tg1\td\t1\n", 2, "gene 'g2' is not member 1 of cluster 1"},
                     {head + "1\tg1\tg2\t1\n", 2, "cluster 1 shows 2 genes but has 3 members"},
                     {head + c1 + "3\tg4\tg1\t0.5\n", 5, "gene 'g1' (shown gene 2 of cluster 3, after its members) is no "
                                                        "gene of the result file outside cluster 3"},
                     {head + c1 + "2\tg4\tg6\t0.5\n", 5, "cluster 2 was not found"},
                     {head + "3\tg4\tg6\t0.5\n" + c1, 3, "cluster 1 comes after cluster 3"},
                     {head + "3\tg4\tg6\t0.5\n", 3, "no pairs for cluster 1 (3 genes in the result file)"},
                 },
                 [](const std::string& text) { parseCoMembership(text, "f", run()); });
}

// ---- The log and the tracking ---------------------------------------------------------

TEST(ReportLog, CallsFoundAndSizes) {
  const RunLog log = parseRunLog(kLog, "f");
  EXPECT_EQ(log.genes, 7u);
  EXPECT_EQ(log.samples, 4u);
  ASSERT_EQ(log.searches.size(), 3u);
  // The eleven k lines of cluster 1 are split wherever k returns to the starting value: 4 5 6
  // three times, then 4 5, so four calls.
  EXPECT_EQ(log.searches[0].calls.size(), 4u);
  EXPECT_EQ(log.searches[0].calls[3], (std::vector<long long>{4, 5}));
  EXPECT_TRUE(log.searches[0].found);
  EXPECT_EQ(log.searches[0].size, 3u);
  EXPECT_EQ(log.searches[0].remaining, 4u);
  EXPECT_FALSE(log.searches[1].found);
  EXPECT_EQ(log.searches[1].calls.size(), 3u);
  EXPECT_EQ(log.searches[2].line, 29u);
  // The log agrees with kRun on 7 genes and 4 samples, on sizes 3 and 1 for clusters 1 and 3, and
  // on cluster 2 not being found.
  EXPECT_NO_THROW(checkRunLog(log, run(), "f"));
}

TEST(ReportLog, TrackingFollowsTheRuleOfThreeCalls) {
  const RunLog log = parseRunLog(kLog, "f");
  // The 3 is stableRunNeeded, the number of consecutive values of k a chain must hold. In cluster
  // 1 three calls run through 4 to 6 without success, the need drops to 2, and the fourth call
  // stops at k 5 after the chain 4, 5. The tracker works this out from the k lines alone, as the
  // log does not state it.
  const Tracking t = trackSearches(log, 3);
  EXPECT_EQ(t.mismatch, "");
  ASSERT_EQ(t.searches.size(), 3u);
  const TrackedSearch& one = t.searches[0];
  EXPECT_TRUE(one.lowered);
  EXPECT_EQ(one.stableRun, 2);  // lowered after three failed calls
  EXPECT_EQ(one.stopK, 5);      // chain 4-5, the candidate of k 4
  // Three full calls of three values and one of two: 3 * 3 + 2.
  EXPECT_EQ(one.kValues, 11u);
  EXPECT_EQ(one.firstK, 4);
  EXPECT_EQ(one.lastK, 6);
  EXPECT_EQ(t.searches[1].stableRun, 2);  // the lower value holds for later clusters
  EXPECT_FALSE(t.searches[1].lowered);
  EXPECT_EQ(t.searches[2].stopK, 3);
  // 11 values for cluster 1, 9 for cluster 2 and 2 for cluster 3. The 9 of the search that failed
  // are also counted on their own, below.
  EXPECT_EQ(t.kValues, 22u);
  EXPECT_EQ(t.kValuesNotFound, 9u);

  // A tag that does not fit the calls: no chains, and the reason.
  const Tracking two = trackSearches(log, 2);
  // With 2 there is no lower value to go on to after three failed calls, as cluster 2 shows above,
  // so a fourth call cannot belong to such a run. The mismatch is returned as text and not thrown,
  // and the caller can still use the rest.
  EXPECT_EQ(two.mismatch, "the search for cluster 1 made 4 calls, where stableRunNeeded 2 gives at most 3");
  EXPECT_FALSE(two.searches[0].stableRun);
  // Without a tag only the lowering shows, from the number of calls.
  const Tracking none = trackSearches(log, std::nullopt);
  // A fourth call is enough to know that the value was lowered, but not from what or to what, so
  // stableRun stays empty.
  EXPECT_TRUE(none.searches[0].lowered);
  EXPECT_FALSE(none.searches[0].stableRun);
  // A chain of 4 cannot end at k 5 when the call started at k 4.
  EXPECT_NE(trackSearches(parseRunLog("read in 7 genes and 4 samples\n\nLooking for the 1th tight cluster:\n" +
                                          nclusters({4, 5}) + "The 1th cluster found!!\nClustSize: 3. Remaining "
                                                              "number of genes: 4\n\n",
                                      "f"),
                          4)
                .mismatch.find("before a chain of 4 values of k from k 4 could hold"),
            std::string::npos);
}

TEST(ReportLog, MalformedLogsNameTheLine) {
  const std::string head = "read in 7 genes and 4 samples\n\n";
  const std::string look = "Looking for the 1th tight cluster:\n";
  expectRefusals("log",
                 {
                     {"", 1, "the file is empty"},
                     {"read 7 genes\n", 1, "expected the counts line"},
                     {"read in 7 genes and 4 samples\nx\n", 2, "expected an empty line"},
                     {head + "nclusters: 4\n", 3, "expected 'Looking for the 1th tight cluster:'"},
                     {head + "Looking for the 2th tight cluster:\n", 3, "expected the search for the 1th cluster"},
                     {head + look + nclusters({4, 6}), 5, "k 6 neither follows k 4 nor starts a new call at k 4"},
                     {head + look + nclusters({4}) + "Looking for the 2th tight cluster:\n", 5,
                      "a new search begins before the search for the 1th cluster said"},
                     {head + look + "Warning: the 1th cluster not found!\n", 4, "tried no k"},
                     {head + look + nclusters({4}) + "Warning: the 2th cluster not found!\n", 5,
                      "expected the end of the search for the 1th cluster"},
                     {head + look + nclusters({4}) + "The 1th cluster found!!\nClustSize: x\n", 6,
                      "expected 'ClustSize: M. Remaining number of genes: R'"},
                     {head + look + nclusters({4}) + "progress 50%\n", 5, "unexpected line 'progress 50%'"},
                     {head + look + nclusters({4, 5}), 6, "the file ends inside the search for the 1th cluster"},
                     {head + look + "nclusters: 2147483648\n", 4, "k 2147483648 is out of range"},
                 },
                 [](const std::string& text) { parseRunLog(text, "f"); });
}

TEST(ReportLog, ALogOfAnotherRunIsRefused) {
  struct Case {
    std::string log;
    std::string says;
  };
  // The end of a search that fits kRun: 3 genes found of 7 leave 4. The later cases use it to get
  // past cluster 1, so that the disagreement lies further on.
  const std::string found1 = "The 1th cluster found!!\nClustSize: 3. Remaining number of genes: 4\n\n";
  const Case cases[] = {
      {"read in 8 genes and 4 samples\n\n", "the run read 8 genes and 4 samples, the result file holds 7 and 4"},
      {"read in 7 genes and 4 samples\n\nLooking for the 1th tight cluster:\nnclusters: 4\n"
       "The 1th cluster found!!\nClustSize: 2. Remaining number of genes: 5\n\n",
       "line 3: the log has the 1th cluster found with 2 genes, the result file with 3 genes"},
      {"read in 7 genes and 4 samples\n\nLooking for the 1th tight cluster:\nnclusters: 4\n" + found1 +
           "Looking for the 2th tight cluster:\nnclusters: 4\nThe 2th cluster found!!\nClustSize: 1. Remaining "
           "number of genes: 3\n\n",
       "the log has the 2th cluster found with 1 genes, the result file not found"},
      {"read in 7 genes and 4 samples\n\nLooking for the 1th tight cluster:\nnclusters: 4\n" + found1,
       "the log ends before the search for cluster 3, which the result file has found"},
  };
  for (const Case& c : cases) {
    const std::string message = messageOf([&] { checkRunLog(parseRunLog(c.log, "f"), run(), "f"); });
    EXPECT_NE(message.find("log 'f'"), std::string::npos) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
  }
}

TEST(ReportLog, NamesAndTheLeadingInteger) {
  // The log's path is the result's path with the leading qorvex_ of the file name replaced by
  // temp_log_; the directory and the arguments are kept. A result file with another name has no
  // log path.
  EXPECT_EQ(logPathBeside("runs/qorvex_3_4_6_0.1_0.7_5_3_20_0.7_1.txt"), "runs/temp_log_3_4_6_0.1_0.7_5_3_20_0.7_1.txt");
  EXPECT_EQ(logPathBeside("qorvex_3_4_6_0.1_0.7_5_3_20_0.7_1.txt"), "temp_log_3_4_6_0.1_0.7_5_3_20_0.7_1.txt");
  EXPECT_EQ(logPathBeside("runs/result.txt"), std::nullopt);
  const auto arguments = runArgumentsFromLogName("a/temp_log_3_4_6_0.1_0.7_5_3abc_20_0.7_1.txt");
  // Asserted because the next line dereferences it. The arguments are kept as the text in the
  // name, so the seventh is "3abc" and turning it into a number is left to leadingInteger.
  ASSERT_TRUE(arguments);
  EXPECT_EQ((*arguments)[6].text, "3abc");
  EXPECT_FALSE(runArgumentsFromLogName("a/log_3_4.txt"));
  struct Case {
    std::string_view text;
    std::optional<long long> value;
  };
  // A leading space and a sign are allowed, and reading stops at the first character that is no
  // digit, so "3abc" gives 3. Text with no digits gives no value, not 0, and a number too large
  // for long long gives none either instead of the largest one.
  const Case cases[] = {{"3", 3}, {"3abc", 3}, {" +4", 4}, {"-2", -2}, {"05", 5}, {"abc", std::nullopt},
                        {"", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(leadingInteger(c.text), c.value) << c.text;
}

// ---- Sample sheet and values ------------------------------------------------------------

TEST(ReportSamples, SheetWithQuotesBlankLinesAndAMark) {
  // The text starts with the three bytes of a UTF-8 byte order mark, which must not become part of
  // the first title. It mixes CRLF with LF, has a blank line after the titles, and quotes some
  // cells; a doubled quote inside a quoted cell stands for one quote, so the second cell of S1
  // reads a "x".
  const SampleSheet s =
      parseSampleSheet("\xEF\xBB\xBF\"sample\"\tgroup\t\r\n\nS1\t\"a \"\"x\"\"\"\t1\r\nS2\tb\t\n", "f");
  EXPECT_EQ(s.idTitle, "sample");
  // The header ends in a tab, so its third title is empty. It is named by its position in the
  // file, where the sample id is column 1. Cells are stored without the id column, so cells[0][1]
  // belongs to "column 3".
  EXPECT_EQ(s.columns, (std::vector<std::string>{"group", "column 3"}));
  EXPECT_EQ(s.ids, (std::vector<std::string>{"S1", "S2"}));
  EXPECT_EQ(s.cells[0], (std::vector<std::string>{"a \"x\"", "1"}));
  EXPECT_EQ(s.cells[1], (std::vector<std::string>{"b", ""}));
  // A repeated sample id is refused with the line of its first use, as it would leave two rows for
  // one sample. A row with too many cells is refused as well, not cut to the header's width.
  expectRefusals("sample sheet",
                 {
                     {"", 1, "the file is empty"},
                     {"sample\n", 1, "a sample sheet needs the sample-id column and at least one annotation column"},
                     {"sample\tg\tg\n", 1, "names column 'g' twice"},
                     {"sample\tg\nS1\ta\tb\n", 2, "the row has 3 tab-separated field(s), the header 2"},
                     {"sample\tg\n\tb\n", 2, "the sample id (column 1) is empty"},
                     {"sample\tg\nS1\ta\nS1\tb\n", 3, "sample 'S1' is listed again (first on line 2)"},
                 },
                 [](const std::string& text) { parseSampleSheet(text, "f"); });
}

// kRun's genes scaled by 10 and shifted by 100, the d of no cluster first.
const std::string kValues = "7\t4\nid\tannotation\tS1\tS2\tS3\tS4\n"
                            "d\tx\t150\t110\t150\t120\ng1\tx\t110\t120\t130\t140\ng2\tx\t120\t130\t140\t160\n"
                            "d\tx\t100\t110\t100\t110\ng4\tx\t140\t130\t120\t110\ng5\tx\t110\t110\t120\t120\n"
                            "g6\tx\t130\t110\t120\t\n";

TEST(ReportValues, RepeatedIdentifiersInTwoGroupsAreMatchedByProfile) {
  const ResultFile file = run();
  const DataFile values = parseDataFile(kValues, "f");
  // The last field of g6 is empty in the values file, while the result file has 0 there. The
  // missing value does not hinder the match, since g6 occurs once and its identifier settles it.
  EXPECT_FALSE(values.genes[6].present[3]);
  const ValueMatch m = matchValues(values, file, "f");
  // Entry i is the row in the values file of result gene i. Both files have two genes d, so the
  // profiles decide: 100 110 100 110 is 10x + 100 for the member's 0 1 0 1, so result row 2 goes
  // to values row 3. In the same way 150 110 150 120 follows 5 1 5 2, so result row 5 goes to
  // values row 0. Equal numbers cannot be asked for, as the values file may be on another scale.
  EXPECT_EQ(m.row, (std::vector<std::size_t>{1, 2, 3, 4, 5, 0, 6}));
  // Counts genes, not identifiers: both genes called d were settled by their profiles.
  EXPECT_EQ(m.byProfile, 2u);
}

TEST(ReportValues, MalformedOrForeignFilesAreRefused) {
  expectRefusals("values file",
                 {
                     {"", 1, "the file is empty"},
                     {"7\n", 1, "expected the count line"},
                     {"1\t4\n", 2, "missing the title line"},
                     {"1\t4\nid\tann\tS1\n", 2, "but has 3 tab-separated field(s)"},
                     {"1\t1\nid\tann\tS1\ng\tx\tabc\n", 3, "value 'abc' for sample 'S1' of gene 'g' is not a finite"},
                     {"1\t1\nid\tann\tS1\ng\tx\n", 3, "found 2"},
                     {"2\t1\nid\tann\tS1\ng\tx\t1\n", 4, "the count line announces 2 genes, the file holds 1"},
                     {"1\t1\nid\tann\tS1\ng\tx\t1\nh\tx\t1\n", 4, "but more lines follow"},
                 },
                 [](const std::string& text) { parseDataFile(text, "f"); });
  // From here on the files parse, and the refusal comes from comparing them with the result file.
  const ResultFile file = run();
  struct Case {
    std::string text;
    std::string says;
  };
  std::string renamed = kValues;
  // The newline before and the tab after the identifier tie the search to a whole first field. The
  // number of genes stays 7, so the case gets past the count check and fails on the identifiers.
  renamed.replace(renamed.find("\ng6\t"), 4, "\ng7\t");
  // The cases also fix the order of the checks. The first three hold one gene against the result's
  // seven, yet the first is refused for its sample count and the second for its sample names; the
  // gene count is reported only when the samples agree.
  const Case cases[] = {
      {"1\t3\nid\tann\tS1\tS2\tS3\ng\tx\t1\t2\t3\n", "it holds 3 samples, the result file 4"},
      {"1\t4\nid\tann\tS1\tS2\tS4\tS3\ng\tx\t1\t2\t3\t4\n", "sample 3 is 'S4', in the result file 'S3'"},
      {"1\t4\nid\tann\tS1\tS2\tS3\tS4\ng\tx\t1\t2\t3\t4\n", "it holds 1 genes, the result file 7"},
      {renamed, "gene 'g6' is in the result file 1 time(s), in the values file 0 time(s)"},
  };
  for (const Case& c : cases) {
    const std::string message = messageOf([&] { matchValues(parseDataFile(c.text, "f"), file, "f"); });
    EXPECT_NE(message.find("values file 'f'"), std::string::npos) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
  }
}

// ---- Everything together, and the page -----------------------------------------------

struct RunFiles {
  fs::path dir;
  // The paths and switches that loadExtras takes; a test changes them between calls to vary what
  // is loaded.
  ExtraInputs inputs;
  // The path of the result file, which loadExtras needs as well, because the log is looked for
  // beside it.
  std::string result;
};

// Writes a complete, matching set of files for one test. The directory is emptied first, so that
// files of an earlier run cannot be picked up, and each caller passes its own name so the tests do
// not share files.
RunFiles writeRunFiles(std::string_view name, const std::string& sheet) {
  RunFiles r;
  r.dir = fs::path(testing::TempDir()) / name;
  fs::remove_all(r.dir);
  fs::create_directories(r.dir);
  const auto put = [&](const std::string& file, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before the path is returned. Binary mode keeps the line ends as given.
    std::ofstream((r.dir / file).string(), std::ios::binary) << text;
    return (r.dir / file).string();
  };
  r.result = put("qorvex_3_4_6_0.1_0.7_5_3_20_0.7_1.txt", kRun);
  put("temp_log_3_4_6_0.1_0.7_5_3_20_0.7_1.txt", kLog);
  r.inputs.scores = put("run.scores", kScores);
  r.inputs.comembership = put("run.shares", kShares);
  r.inputs.samples = put("samples.tsv", sheet);
  r.inputs.values = put("values.txt", kValues);
  // The log's path is not set in the inputs: it must be found through its name, which has the same
  // arguments as the result file's name.
  r.inputs.findLog = true;
  return r;
}

// The rows are not in the result file's order, S4 has no row, and S9 is no sample of the run. The
// ages 30, 4 and 100 sort differently as numbers and as text.
const std::string kSheet = "sample\tgroup\tage\nS3\tb\t30\nS1\ta\t4\nS2\ta\t100\nS9\tz\t1\n";

TEST(ReportExtras, SamplesOrderedByAColumn) {
  RunFiles r = writeRunFiles("report_extras_order", kSheet);
  const ResultFile file = readResultFile(r.result);
  struct Case {
    std::string column;
    std::vector<std::size_t> order;
  };
  // S4 has no row in the sheet: it goes last.
  const Case cases[] = {{"age", {0, 2, 1, 3}}, {"group", {0, 1, 2, 3}}, {"sample", {0, 1, 2, 3}}, {"", {0, 1, 2, 3}}};
  for (const Case& c : cases) {
    r.inputs.orderSamplesBy = c.column;
    const PageExtras x = loadExtras(file, r.result, r.inputs);
    EXPECT_EQ(x.sampleOrder, c.order) << c.column;
    EXPECT_EQ(x.orderedBy, c.column);
    EXPECT_EQ(x.sheetRow[3], std::nullopt);
    // S1 is on the second row of the sheet. This link from sample to sheet row does not depend on
    // the order chosen for drawing.
    EXPECT_EQ(x.sheetRow[0], 1u);
  }
  r.inputs.orderSamplesBy = "weight";
  EXPECT_NE(messageOf([&] { loadExtras(file, r.result, r.inputs); })
                .find("no column 'weight' to order the samples by (its columns: 'sample', 'group', 'age')"),
            std::string::npos);
  // Cleared so that the next refusal comes from the sample ids and not from the unknown column. A
  // sheet may have extra or absent samples, as kSheet does, but one that shares no sample with the
  // result file is refused.
  r.inputs.orderSamplesBy.clear();
  std::ofstream(r.inputs.samples) << "sample\tgroup\nX1\ta\n";
  EXPECT_NE(messageOf([&] { loadExtras(file, r.result, r.inputs); })
                .find("none of its 1 sample ids (the first is 'X1') is a sample of the result file"),
            std::string::npos);
}

TEST(ReportExtras, ALogBesideIsUsedWhenItFitsAndLeftOutWhenNot) {
  RunFiles r = writeRunFiles("report_extras_log", kSheet);
  const ResultFile file = readResultFile(r.result);
  PageExtras x = loadExtras(file, r.result, r.inputs);
  // The log is optional in the result, so its presence is checked first; the flag then tells that
  // it was found by its name and not given by the caller.
  ASSERT_TRUE(x.log);
  EXPECT_TRUE(x.logFoundBeside);
  EXPECT_TRUE(x.warnings.empty());
  // A log of another run beside the result file: a warning, no tracking.
  std::ofstream((r.dir / "temp_log_3_4_6_0.1_0.7_5_3_20_0.7_1.txt").string()) << "read in 9 genes and 4 samples\n\n";
  // A log that was merely found may belong to something else, so a misfit costs the tracking but
  // not the page. The reason goes into the warnings.
  x = loadExtras(file, r.result, r.inputs);
  EXPECT_FALSE(x.log);
  ASSERT_EQ(x.warnings.size(), 1u);
  EXPECT_NE(x.warnings[0].find("the log found beside the result file is not used"), std::string::npos);
  // The same log named on the command line is refused.
  r.inputs.log = (r.dir / "temp_log_3_4_6_0.1_0.7_5_3_20_0.7_1.txt").string();
  // Naming the file turns the same misfit into an InputError, although findLog is still on: a file
  // that was asked for is not dropped with a warning.
  EXPECT_NE(messageOf([&] { loadExtras(file, r.result, r.inputs); }).find("it is not this run's log"),
            std::string::npos);
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // Moves on by one character after each hit, so overlapping hits count too: "aa" is in "aaa"
  // twice.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ReportExtras, ThePageDrawsEveryNewPart) {
  const RunFiles r = writeRunFiles("report_extras_page", kSheet);
  const ResultFile file = readResultFile(r.result);
  const PageExtras x = loadExtras(file, r.result, r.inputs);
  const std::string page = renderPage(file, r.result, x);
  // The counts follow from the fixture: one overview for the run, and two of each per-cluster
  // figure, since clusters 1 and 3 were found and cluster 2 has nothing to draw.
  EXPECT_EQ(occurrences(page, "class=\"overview\""), 1u);
  EXPECT_EQ(occurrences(page, "class=\"tracking\""), 2u);  // the figure and the table
  EXPECT_EQ(occurrences(page, "class=\"comembership\""), 2u);
  EXPECT_EQ(occurrences(page, "class=\"levels\""), 2u);
  EXPECT_EQ(occurrences(page, "<g class=\"bars\">"), 3u);  // over the overview and both heatmaps
  EXPECT_NE(page.find("Cluster 2 was not found."), std::string::npos);
  // 9 / 22 is 40.9 percent, shown rounded.
  EXPECT_NE(page.find("The searches that found nothing spent 9 of the run's 22 values of k (41%"), std::string::npos);
  EXPECT_NE(page.find("<td>4\u20135</td><td>4</td>"), std::string::npos);  // chain and candidate of cluster 1
  EXPECT_NE(page.find("<td>2 (lowered)</td>"), std::string::npos);
  EXPECT_NE(page.find("membership scores from 0.800 to 0.950, median 0.900"), std::string::npos);
  // Members by score: g2 (0.95), g1 (0.9), d (0.8).
  const std::size_t list = page.find("by membership score");
  // Asserted because the searches below start here; the same identifiers also occur elsewhere on
  // the page, and their order there says nothing about the sorting by score.
  ASSERT_NE(list, std::string::npos);
  const std::size_t g2 = page.find("<code>g2</code>", list), g1 = page.find("<code>g1</code>", list),
                    d = page.find("<code>d</code>", list);
  EXPECT_LT(g2, g1);
  EXPECT_LT(g1, d);
  // The second d of the result file repeats the first; the line after this one counts both, as
  // both needed their profiles to be matched to the values file.
  EXPECT_NE(page.find("1 gene repeats an identifier"), std::string::npos);
  EXPECT_NE(page.find("2 genes of repeated identifiers in different groups"), std::string::npos);
  // The page is static and must work without scripts, with the extra parts as well.
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(ReportExtras, APlainPageStaysPlain) {
  const ResultFile file = run();
  // Leaving out the extras must give the same bytes as passing empty ones.
  EXPECT_EQ(renderPage(file, "r.txt"), renderPage(file, "r.txt", PageExtras{}));
  // Any extra makes the extended page, with its own style.
  PageExtras bare;
  // Filled by hand here instead of by loadExtras. With active set the page needs a sample order,
  // one column number for each of the four samples, even when no file was given.
  bare.active = true;
  bare.sampleOrder = {0, 1, 2, 3};
  const std::string page = renderPage(file, "r.txt", bare);
  EXPECT_NE(page, renderPage(file, "r.txt"));
  EXPECT_NE(page.find("class=\"overview\""), std::string::npos);
  EXPECT_NE(page.find("A search that finds nothing is repeated"), std::string::npos);
}

TEST(ReportExtras, TrailingSearchesThatFoundNothingCanBeSkipped) {
  // Two genes in cluster 1, then four separators: they end cluster 1, leave clusters 2 and 3
  // empty, and leave the group of unclustered genes empty. The advice to ask for fewer clusters
  // holds here because the failures come last; in kRun cluster 2 fails before cluster 3 is found,
  // and asking for fewer would lose cluster 3.
  const ResultFile file = parseResult("2\t2\ngeneID\tannotation\tA\tB\ng1\tx\t1\t2\ng2\tx\t2\t3\n" + kNone + kNone +
                                          kNone + kNone,
                                      "r.txt");
  PageExtras x;
  x.active = true;
  x.sampleOrder = {0, 1};
  const std::string page = renderPage(file, "r.txt", x);
  EXPECT_NE(page.find("Clusters 2 and 3 were not found."), std::string::npos);
  EXPECT_NE(page.find("asking for 1 gives the same cluster and skips the searches that found nothing"),
            std::string::npos);
}

// ---- Gene lists ---------------------------------------------------------------------------

std::string contents(const fs::path& path) {
  // A file that cannot be opened yields an empty string, so a missing list shows up as a
  // difference in the comparison and not as an exception.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ReportGeneLists, OneFilePerFoundClusterAndTheUniverse) {
  const fs::path dir = fs::path(testing::TempDir()) / "report_gene_lists";
  fs::remove_all(dir);
  ResultFile file = run();
  // This is g5, in no cluster, so the lists of the clusters are the same as before and just the
  // universe is one line shorter.
  file.genes[4].id.clear();  // an empty identifier is left out
  std::vector<std::string> warnings;
  // The names come back in the order written: the found clusters by number, then the universe.
  // Cluster 2 was not found and gets no file, and the numbers are not closed up, so the next is
  // cluster_3.
  EXPECT_EQ(writeGeneLists(dir.string(), file, warnings),
            (std::vector<std::string>{"cluster_1.txt", "cluster_3.txt", "universe.txt"}));
  EXPECT_EQ(contents(dir / "cluster_1.txt"), "g1\ng2\nd\n");
  EXPECT_EQ(contents(dir / "cluster_3.txt"), "g4\n");
  EXPECT_EQ(contents(dir / "universe.txt"), "g1\ng2\nd\ng4\ng6\n");  // d once
  EXPECT_TRUE(warnings.empty());
  // Lists an earlier run left are named in a warning, and left alone.
  std::ofstream(dir / "cluster_2.txt") << "old\n";
  // Cluster 2 was not found and 12 is beyond the three clusters, so both files are reported,
  // sorted as text with 12 before 2. The name with a leading zero is not one the writer would
  // produce, so it is not mentioned.
  std::ofstream(dir / "cluster_12.txt") << "old\n";
  std::ofstream(dir / "cluster_02.txt") << "not ours\n";
  // Joining an empty name gives the path a trailing separator, which must be accepted. The
  // writer's own lists from the first call are replaced without a warning.
  writeGeneLists((dir / "").string(), file, warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("also holds cluster_12.txt, cluster_2.txt, which this result file has no cluster for"),
            std::string::npos);
  EXPECT_EQ(contents(dir / "cluster_2.txt"), "old\n");

  const fs::path link = fs::path(testing::TempDir()) / "report_gene_lists_link";
  // Removes the link itself and not the directory it points to; without this a second run could
  // not create the link again.
  fs::remove_all(link);
  fs::create_directory_symlink(dir, link);
  const fs::path plain = dir / "cluster_1.txt";
  // The link leads to a directory that was used without trouble above, so it is refused for being
  // a link and not for its target. The last path has two missing levels.
  for (const auto& [path, says] : {std::pair{link, "it is a symbolic link"}, std::pair{plain, "it is not a directory"},
                                   std::pair{dir / "no" / "such", "cannot create"}}) {
    try {
      writeGeneLists(path.string(), file, warnings);
      // Reached when no exception came, which would otherwise let the case pass in silence.
      ADD_FAILURE() << path << " was used";
    } catch (const OutputError& e) {
      EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace qorvex::report
