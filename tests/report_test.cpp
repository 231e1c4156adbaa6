// The report library: reading result files, the statistics shown on the
// page, escaping, and the page's handling of large and odd inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "report/report.h"

namespace qorvex::report {
namespace {

namespace fs = std::filesystem;
using Values = std::vector<std::optional<double>>;

// The example result file: 2 samples, 2 clusters wanted, the second not found.
constexpr std::string_view kExample =
    "3\t2\n"
    "geneID\tannotation\tS1\tS2\n"
    "g1\tfirst gene\t1.000000\t2.000000\n"
    "g2\tsecond\t1.100000\t\n"
    "NONE\nNONE\nNONE\n"
    "NONE\nNONE\nNONE\n"
    "g3\tthird\t-0.500000\t0.250000\n"
    "NONE\nNONE\nNONE\n";

// Builds a gene the way the parser does: a missing value is stored as 0.0 and marked 0 in
// `present`. Code that reads `values` without `present` would take it for a real zero, which is
// what several of the statistics tests guard against.
Gene geneOf(std::string id, const Values& values) {
  Gene g;
  g.id = std::move(id);
  for (const auto& v : values) {
    g.values.push_back(v.value_or(0.0));
    g.present.push_back(v.has_value() ? 1 : 0);
  }
  return g;
}

std::string numbered(std::string_view prefix, std::size_t n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

// One tight cluster holding all `genes`, and an empty last group.
ResultFile clusterOf(const std::vector<Values>& genes) {
  ResultFile file;
  // The number of samples is taken from the first gene, so the rows handed in must have equal
  // lengths. Without genes there are no samples either.
  const std::size_t samples = genes.empty() ? 0 : genes[0].size();
  for (std::size_t s = 0; s < samples; ++s) file.samples.push_back(numbered("S", s + 1));
  file.groups.emplace_back();
  for (std::size_t i = 0; i < genes.size(); ++i) {
    file.genes.push_back(geneOf(numbered("g", i + 1), genes[i]));
    file.groups[0].push_back(i);
  }
  // The last group of a result file holds the genes in no cluster, and the cluster count is the
  // number of groups minus 1. Without this empty group the cluster just built would itself be
  // taken for the unclustered genes.
  file.groups.emplace_back();
  return file;
}

// Gives the refusal's text, or "(no error)", which fits none of the expected fragments. The name
// bad.txt passed here is what the malformed-file test looks for in the messages.
std::string messageOf(std::string_view text) {
  try {
    parseResult(text, "bad.txt");
  } catch (const InputError& e) {
    return e.what();
  }
  return "(no error)";
}

// ---- Reading -------------------------------------------------------------

TEST(ReportParse, ExampleFile) {
  const ResultFile file = parseResult(kExample, "example.txt");
  EXPECT_EQ(file.samples, (std::vector<std::string>{"S1", "S2"}));
  ASSERT_EQ(file.genes.size(), 3u);
  EXPECT_EQ(file.genes[0].id, "g1");
  EXPECT_EQ(file.genes[0].annotation, "first gene");
  EXPECT_EQ(file.genes[0].values, (std::vector<double>{1.0, 2.0}));
  // The line of g2 ends in a tab, so its second value is there as an empty field and counts as
  // missing, not as a line that is too short.
  EXPECT_EQ(file.genes[1].present, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(file.genes[2].values, (std::vector<double>{-0.5, 0.25}));
  // The groups hold row numbers into `genes`, which keeps the file's order. The middle group is
  // the cluster not found; it stays as an empty entry, so cluster numbers keep their places.
  EXPECT_EQ(file.groups, (std::vector<std::vector<std::size_t>>{{0, 1}, {}, {2}}));
  EXPECT_EQ(file.clusterCount(), 2u);
  ASSERT_EQ(file.unclustered().size(), 1u);
  EXPECT_EQ(file.unclustered()[0], 2u);
}

TEST(ReportParse, MissingValuesAnywhereOnTheLine) {
  struct Case {
    std::string_view line;
    std::vector<std::uint8_t> present;
    std::vector<double> values;
  };
  // A line of three samples has four tabs, wherever the gaps are. The fourth case has no value at
  // all and the last has an explicit sign, an exponent and a true zero.
  const Case cases[] = {
      {"g\ta\t\t2.5\t3", {0, 1, 1}, {0, 2.5, 3}},
      {"g\ta\t1\t\t3", {1, 0, 1}, {1, 0, 3}},
      {"g\ta\t1\t2\t", {1, 1, 0}, {1, 2, 0}},
      {"g\ta\t\t\t", {0, 0, 0}, {0, 0, 0}},
      {"g\ta\t-1e-3\t+4\t0.000000", {1, 1, 1}, {-0.001, 4, 0}},
  };
  for (const Case& c : cases) {
    const std::string text = "1\t3\ngeneID\tannotation\tA\tB\tC\n" + std::string(c.line) + "\nNONE\nNONE\nNONE\n";
    const ResultFile file = parseResult(text, "m.txt");
    ASSERT_EQ(file.genes.size(), 1u) << c.line;
    EXPECT_EQ(file.genes[0].present, c.present) << c.line;
    // A missing value and a written 0.000000 both read as 0 here; `present` is what tells them
    // apart.
    EXPECT_EQ(file.genes[0].values, c.values) << c.line;
  }
}

TEST(ReportParse, GroupShapes) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::vector<std::size_t>> groups;
  };
  // The count of 2 must agree with the genes in the groups that follow, with one exception: a file
  // that ends after the title line is accepted with a count above 0, because it has no groups to
  // add up.
  const std::string head = "2\t1\ngeneID\tannotation\tS\n";
  const std::string none = "NONE\nNONE\nNONE\n";
  // A single separator gives one group, and that is the group of unclustered genes, so the cluster
  // count is 0. A separator line is the bare word NONE; a line that starts with it but goes on
  // with tabs is a gene of that name.
  const Case cases[] = {
      {"header only", "0\t1\ngeneID\tannotation\tS\n", {}},
      // What qorvex writes for a wantedClusters below 0: genes in no group.
      {"header only with genes", "2\t1\ngeneID\tannotation\tS\n", {}},
      {"no clusters wanted", head + "a\t\t1\nb\t\t2\n" + none, {{0, 1}}},
      {"all clustered", head + "a\t\t1\nb\t\t2\n" + none + none, {{0, 1}, {}}},
      {"empty first cluster", head + none + "a\t\t1\n" + none + "b\t\t2\n" + none, {{}, {0}, {1}}},
      {"CRLF and no final LF", "2\t1\r\ngeneID\tannotation\tS\r\na\tx\t1\r\nb\ty\t2\r\nNONE\r\nNONE\r\nNONE",
       {{0, 1}}},
      {"gene called NONE", head + "NONE\tnot a separator\t1\nb\t\t2\n" + none, {{0, 1}}},
  };
  for (const Case& c : cases) {
    const ResultFile file = parseResult(c.text, "g.txt");
    EXPECT_EQ(file.groups, c.groups) << c.name;
    // The empty case is set apart because size() - 1 is unsigned and would wrap round to a huge
    // number.
    EXPECT_EQ(file.clusterCount(), c.groups.empty() ? 0 : c.groups.size() - 1) << c.name;
  }
}

TEST(ReportParse, NoSamples) {
  // With no samples the title and gene lines still end in the tab after the annotation. The empty
  // field behind it must be read neither as a sample without a name nor as a missing value.
  const ResultFile file = parseResult("1\t0\ngeneID\tannotation\t\ng\tann\t\nNONE\nNONE\nNONE\n", "z.txt");
  EXPECT_TRUE(file.samples.empty());
  ASSERT_EQ(file.genes.size(), 1u);
  EXPECT_EQ(file.genes[0].annotation, "ann");
}

TEST(ReportParse, MalformedFilesNameTheLine) {
  struct Case {
    std::string text;
    int line;
    std::string_view says;
  };
  const std::string head = "1\t2\ngeneID\tannotation\tS1\tS2\n";
  const std::string none = "NONE\nNONE\nNONE\n";
  const Case cases[] = {
      {"", 1, "empty"},
      {"12\n", 1, "count line"},
      {"x\t2\n", 1, "gene count 'x'"},
      {"1\t-2\n", 1, "sample count '-2'"},
      {"1\t2\n", 2, "missing the title line"},
      {"1\t2\ngeneID\tannotation\tS1\n", 2, "2 sample name(s)"},
      {head + "g\ta\t1\n" + none, 3, "found 3"},
      {head + "g\ta\t1\t2\t3\n" + none, 3, "found 5"},
      {head + "\n" + none, 3, "found 1"},
      {head + "g\ta\t1\tabc\n" + none, 3, "value 'abc' for sample 'S2' of gene 'g'"},
      {head + "g\ta\tnan\t1\n" + none, 3, "not a finite number"},
      {head + "g\ta\t1,5\t1\n" + none, 3, "value '1,5'"},
      {head + "g\ta\t 1\t1\n" + none, 3, "value ' 1'"},
      {head + "g\ta\t1\t2\nNONE\nNONE\nnone\n", 6, "expected 'NONE'"},
      {head + "g\ta\t1\t2\nNONE\nNONE\n", 6, "ends inside a group separator"},
      {head + "g\ta\t1\t2\n", 4, "ends inside a group"},
      {head + none + "g\ta\t1\t2\n", 7, "ends inside a group: its last 1 gene line(s)"},
      {head + "g\ta\t1\t2\nh\tb\t1\t2\n" + none, 1, "says 1 genes but the groups hold 2"},
  };
  for (const Case& c : cases) {
    const std::string message = messageOf(c.text);
    const std::string where = "result file 'bad.txt', line " + std::to_string(c.line) + ": ";
    EXPECT_NE(message.find(where), std::string::npos) << c.text << "\n-> " << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << c.text << "\n-> " << message;
  }
}

TEST(ReportRead, UnreadableFilesGiveTheSystemReason) {
  const fs::path dir = fs::path(testing::TempDir()) / "report_read";
  fs::create_directories(dir);
  struct Case {
    fs::path path;
    int err;
  };
  // The directory is the less plain case: on Linux it can be opened for reading, and the failure
  // comes when it is read, so that error has to be reported as well.
  const Case cases[] = {{dir / "absent.txt", ENOENT}, {dir, EISDIR}};
  for (const Case& c : cases) {
    try {
      readResultFile(c.path.string());
      ADD_FAILURE() << c.path << " was read";
    } catch (const InputError& e) {
      // Compared as a whole, so the message must have the path and the system's reason and nothing
      // more.
      const std::string expected = "cannot read result file '" + c.path.string() + "': " + std::strerror(c.err);
      EXPECT_EQ(e.what(), expected);
    }
  }
}

TEST(ReportRead, ReadsAFile) {
  const fs::path path = fs::path(testing::TempDir()) / "report_example.txt";
  // The temporary stream closes at the end of the statement, so the file is complete when it is
  // read back.
  std::ofstream(path) << kExample;
  const ResultFile file = readResultFile(path.string());
  EXPECT_EQ(file.genes.size(), 3u);
  EXPECT_EQ(file.clusterCount(), 2u);
}

// ---- Statistics ----------------------------------------------------------

TEST(ReportStats, PearsonOverCommonSamples) {
  struct Case {
    const char* name;
    Values a, b;
    bool defined;
    double r;
  };
  const auto none = std::nullopt;
  // In the worked example the deviations from the mean 2.5 are -1.5, -0.5, 0.5, 1.5 and -1.5, 0.5,
  // -0.5, 1.5. Their products add up to 4 and the squares of each gene to 5, so r = 4 / 5. With
  // gaps, just the samples present in both genes count, for the means too: 1, 2, 4 against 2, 4, 8
  // gives 1. Fewer than two common samples, or no variation over them, leaves r undefined.
  const Case cases[] = {
      {"worked example", {1, 2, 3, 4}, {1, 3, 2, 4}, true, 0.8},
      {"scaled copy", {1, 2, 3, 4}, {10, 20, 30, 40}, true, 1.0},
      {"reversed", {1, 2, 3, 4}, {4, 3, 2, 1}, true, -1.0},
      {"missing on either side", {1, 2, none, 4, 9}, {2, 4, 7, 8, none}, true, 1.0},
      {"one common sample", {1, none, 3}, {none, 2, 5}, false, 0},
      {"no common sample", {1, none}, {none, 2}, false, 0},
      {"flat gene", {5, 5, 5}, {1, 2, 3}, false, 0},
      {"flat on the common samples only", {5, 5, 9}, {1, 2, none}, false, 0},
      // Squares of these overflow (or vanish) unless the profiles are scaled first.
      {"near the largest doubles", {1.7e308, -1.7e308, 1e308}, {1e308, -1e308, 5e307}, true, 0.9989255225},
      {"huge against ordinary", {-1e300, 1e300, 3e300}, {1, 2, 3}, true, 1.0},
      {"near the smallest doubles", {1e-300, 2e-300, 3e-300}, {3e-310, 2e-310, 1e-310}, true, -1.0},
  };
  for (const Case& c : cases) {
    const Correlation got = pearsonOverCommon(geneOf("a", c.a), geneOf("b", c.b));
    EXPECT_EQ(got.defined, c.defined) << c.name;
    if (c.defined) {
      // Whole-number results are known exactly and get the tight bound. The other expected values,
      // one of them written with ten decimals, get the wider one. An undefined r is not looked at.
      EXPECT_NEAR(got.r, c.r, c.r == std::round(c.r) ? 1e-12 : 1e-6) << c.name;
    }
  }
}

using Mean = PairwiseCorrelation (*)(const ResultFile&, std::span<const std::size_t>);
// The quick mean takes a third argument, the work limit, with a default value. A function pointer
// does not carry default arguments, so a lambda is needed to give it the two-argument type of the
// naive one. Tests that loop over this array hold both to the same expected numbers.
const Mean kBothMeans[] = {
    [](const ResultFile& f, std::span<const std::size_t> m) { return meanPairwiseCorrelation(f, m); },
    &meanPairwiseCorrelationNaive,
};

// g1 and g2 agree (r = 1), g3 is their mirror (r = -1 with both), g4 is flat
// (no correlation with anyone): pairs 6, used 3, mean (1 - 1 - 1) / 3.
// Ranges 3, 6, 3, 0: mean 3. g5 is missing at two samples; over the other
// two it rises with g1 and g2 and falls with g3.
TEST(ReportStats, FiveGeneClusterWorkedExample) {
  const auto none = std::nullopt;
  ResultFile file = clusterOf({{1, 2, 3, 4}, {2, 4, 6, 8}, {4, 3, 2, 1}, {5, 5, 5, 5}});
  // A copy, because g5 is added to this list later and not to the file's group; both functions go
  // by the list they are given.
  std::vector<std::size_t> members = file.groups[0];
  for (const Mean mean : kBothMeans) {
    const PairwiseCorrelation c = mean(file, members);
    EXPECT_EQ(c.pairs, 6u);
    EXPECT_EQ(c.pairsUsed, 3u);
    EXPECT_NEAR(c.mean, -1.0 / 3.0, 1e-12);
  }
  // The flat gene g4 has no correlation but does have a range, 0, which counts in the mean.
  EXPECT_NEAR(meanProfileRange(file, members).value(), 3.0, 1e-12);

  file.genes.push_back(geneOf("g5", {none, 0, 7, none}));
  members.push_back(4);
  for (const Mean mean : kBothMeans) {
    const PairwiseCorrelation c = mean(file, members);
    EXPECT_EQ(c.pairs, 10u);
    // Five genes make 10 pairs. The four with the flat g4 drop out, which leaves 6: three among
    // g1, g2 and g3, and three with g5. At the two samples g5 has, it goes from 0 to 7.
    EXPECT_EQ(c.pairsUsed, 6u);
    EXPECT_NEAR(c.mean, (1.0 - 1.0 - 1.0 + 1.0 + 1.0 - 1.0) / 6.0, 1e-12);
  }
  // The range of g5 is taken over its two present values; the stored zeros of the missing ones
  // would give the same 7 here. The sum is 19, so the mean is 3.8.
  EXPECT_NEAR(meanProfileRange(file, members).value(), (3.0 + 6.0 + 3.0 + 0.0 + 7.0) / 5.0, 1e-12);
}

// A cluster scaled towards the largest or the smallest doubles has the mean
// correlation of the cluster itself (it read 0.000 once: the squares
// overflowed), by both means, with complete and incomplete genes.
TEST(ReportStats, MeanCorrelationWhateverTheScale) {
  const auto none = std::nullopt;
  const std::vector<Values> base = {{1, 2, 3, 4}, {1.5, 1.7, 3.9, 4.2}, {4, 3, 2.5, 1}, {1, none, 3, 2}, {2, 2, 1, none}};
  const ResultFile plain = clusterOf(base);
  // The naive mean at the ordinary scale is the reference; multiplying a gene by a positive factor
  // does not change its correlations.
  const double expected = meanPairwiseCorrelationNaive(plain, plain.groups[0]).mean;
  // The first factor brings the largest value, 4.2, up to 1.7e307. The second gives values whose
  // squares are too small for a double. The third goes below the normal range, where neighbouring
  // doubles are about 5e-324 apart.
  for (double scale : {1.7e307 / 4.2, 1e-305, 1e-320}) {
    std::vector<Values> scaled = base;
    for (Values& row : scaled) {
      for (auto& v : row) {
        // Missing values are left alone, so the common samples of a pair are the same at each
        // scale.
        if (v) *v *= scale;
      }
    }
    const ResultFile file = clusterOf(scaled);
    for (const Mean mean : kBothMeans) {
      const PairwiseCorrelation c = mean(file, file.groups[0]);
      // Five genes make 10 pairs and none is flat. Had the squares vanished, genes would look flat
      // and fewer pairs would be used, so this count catches what the mean might hide.
      EXPECT_EQ(c.pairsUsed, 10u) << "scale " << scale;
      // Subnormal values keep only a few digits.
      EXPECT_NEAR(c.mean, expected, scale < 1e-310 ? 0.05 : 1e-12) << "scale " << scale;
    }
  }
}

TEST(ReportStats, DegenerateClusters) {
  const auto none = std::nullopt;
  struct Case {
    const char* name;
    std::vector<Values> genes;
    std::uint64_t pairs, used;
    std::optional<double> range;
  };
  // An undefined range and a range of 0 are different results. Genes with no value at all give no
  // range, while genes with one value have a highest and a lowest that are equal, so 0. Pairs are
  // counted whether or not they can be used: three genes over one sample make 3 pairs, 0 of them
  // used.
  const Case cases[] = {
      {"empty", {}, 0, 0, std::nullopt},
      {"one gene", {{1, 3}}, 0, 0, 2.0},
      {"no values at all", {{none, none}, {none, none}}, 1, 0, std::nullopt},
      {"one sample", {{1}, {2}, {3}}, 3, 0, 0.0},
  };
  for (const Case& c : cases) {
    const ResultFile file = clusterOf(c.genes);
    const PairwiseCorrelation r = meanPairwiseCorrelation(file, file.groups[0]);
    EXPECT_EQ(r.pairs, c.pairs) << c.name;
    EXPECT_EQ(r.pairsUsed, c.used) << c.name;
    // Compares the optional itself, so a missing range must be missing and not 0.
    EXPECT_EQ(meanProfileRange(file, file.groups[0]), c.range) << c.name;
  }
}

// The quick mean against the pair-by-pair one on random clusters with
// missing values, flat genes and genes with one value.
TEST(ReportStats, QuickMeanCorrelationMatchesNaive) {
  // The fixed seed makes a failure repeat with the same library. The distributions may give other
  // numbers elsewhere, but nothing below depends on particular values.
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<double> value(-3.0, 3.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 300; ++trial) {
    const int samples = 1 + static_cast<int>(rng() % 12);
    // From 0 to 39 genes over 1 to 12 samples, so empty clusters, single genes and profiles of one
    // sample come up among the 300 trials.
    const int genes = static_cast<int>(rng() % 40);
    // A third of the trials has no missing values, a third about 15 percent and a third about 30
    // percent, so both complete and incomplete genes are covered.
    const double missing = (trial % 3) * 0.15;
    std::vector<Values> rows;
    for (int g = 0; g < genes; ++g) {
      Values row;
      const bool flat = unit(rng) < 0.1;
      for (int s = 0; s < samples; ++s) {
        if (unit(rng) < missing) {
          row.push_back(std::nullopt);
        } else {
          // Flat genes repeat one number exactly, so they have no variation at all. The others are
          // rounded to six decimals.
          row.push_back(flat ? 1.5 : std::round(value(rng) * 1e6) / 1e6);
        }
      }
      rows.push_back(row);
    }
    const ResultFile file = clusterOf(rows);
    const PairwiseCorrelation quick = meanPairwiseCorrelation(file, file.groups[0]);
    const PairwiseCorrelation naive = meanPairwiseCorrelationNaive(file, file.groups[0]);
    // The counts come first, as means over different sets of pairs could not be compared. An
    // assertion ends the test at the first bad trial, and its number is in the message.
    ASSERT_EQ(quick.pairs, naive.pairs) << "trial " << trial;
    ASSERT_EQ(quick.pairsUsed, naive.pairsUsed) << "trial " << trial;
    ASSERT_NEAR(quick.mean, naive.mean, 1e-12) << "trial " << trial;
  }
}

// Over the work limit, pairs with an incomplete gene are sampled: the
// estimate repeats exactly and lands near the full mean.
TEST(ReportStats, SampledMeanCorrelationIsCloseAndRepeats) {
  std::mt19937 rng(99);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Values> rows;
  for (int g = 0; g < 400; ++g) {
    Values row;
    for (int s = 0; s < 10; ++s) {
      // With 5 percent missing over 10 samples a gene is complete with probability 0.95^10, about
      // 0.6. So the cluster has many genes of both kinds, which matters because only pairs with an
      // incomplete gene are sampled.
      if (unit(rng) < 0.05) {
        row.push_back(std::nullopt);
      } else {
        // A shared wave, strong in the odd genes and weak in the even ones, plus noise. The pairs
        // thus have clearly different correlations, and a sample that favoured one kind would miss
        // the mean.
        row.push_back(std::sin(s) * (g % 2 ? 1.0 : 0.3) + noise(rng));
      }
    }
    rows.push_back(row);
  }
  const ResultFile file = clusterOf(rows);
  const PairwiseCorrelation naive = meanPairwiseCorrelationNaive(file, file.groups[0]);
  const PairwiseCorrelation exact = meanPairwiseCorrelation(file, file.groups[0]);
  // Under the default limit nothing is sampled, and the result must agree with the naive one to
  // rounding.
  EXPECT_EQ(exact.pairsSampled, 0u);
  EXPECT_NEAR(exact.mean, naive.mean, 1e-12);

  const std::uint64_t work = 200'000;  // 20000 of the ~52000 pairs with an incomplete gene
  const PairwiseCorrelation sampled = meanPairwiseCorrelation(file, file.groups[0], work);
  // The limit counts samples visited, not pairs: 200,000 over profiles of 10 samples allows 20,000
  // pairs.
  EXPECT_EQ(sampled.pairsSampled, 20'000u);
  EXPECT_EQ(sampled.pairs, naive.pairs);
  EXPECT_NEAR(sampled.mean, naive.mean, 0.01);
  // When pairs are sampled the number of usable ones is an estimate too. There are 400 * 399 / 2 =
  // 79,800 pairs, so the bound allows it to be off by about 80.
  EXPECT_NEAR(static_cast<double>(sampled.pairsUsed), static_cast<double>(naive.pairsUsed), 0.001 * naive.pairs);
  const PairwiseCorrelation again = meanPairwiseCorrelation(file, file.groups[0], work);
  // Exact equality: the choice of pairs must not depend on the time or on earlier calls, or the
  // same result file would give a different page on each run.
  EXPECT_EQ(again.mean, sampled.mean);
  EXPECT_EQ(again.pairsUsed, sampled.pairsUsed);
}

TEST(ReportStats, Standardise) {
  const auto none = std::nullopt;
  const double a = std::sqrt(1.5);  // 1, 2, 3: mean 2, sd sqrt(2/3)
  struct Case {
    const char* name;
    Values gene;
    std::vector<double> z;
  };
  // The standard deviation divides by the number of present values, not by one less: 1 and 3 have
  // mean 2 and deviation 1, giving -1 and 1. A gene without variation gets zeros instead of a
  // division by 0. The extreme cases would overflow or vanish if squared as they are.
  const Case cases[] = {
      {"three values", {1, 2, 3}, {-a, 0, a}},
      {"missing middle", {1, none, 3}, {-1, 0, 1}},
      {"flat", {4, 4, 4}, {0, 0, 0}},
      {"single value", {none, 7, none}, {0, 0, 0}},
      {"none present", {none, none, none}, {0, 0, 0}},
      {"near the largest doubles", {-1.7e308, 0, 1.7e308}, {-a, 0, a}},
      {"near the smallest doubles", {1e-310, none, 3e-310}, {-1, 0, 1}},
  };
  for (const Case& c : cases) {
    const ResultFile file = clusterOf({c.gene});
    const Standardised z = standardise(file, file.groups[0]);
    ASSERT_EQ(z.z.size(), 3u);
    for (std::size_t s = 0; s < 3; ++s) {
      EXPECT_NEAR(z.z[s], c.z[s], 1e-12) << c.name << " sample " << s;
      // A missing value has z 0, the same as a value at the mean, so the mark must come through
      // unchanged for a caller to tell them apart.
      EXPECT_EQ(z.present[s], c.gene[s].has_value() ? 1 : 0) << c.name;
    }
  }
}

TEST(ReportStats, EvenBinsAndPicks) {
  struct Case {
    std::size_t count, cap;
    std::vector<std::size_t> firsts;  // bin starts; the last bin ends at count
    std::vector<std::size_t> picks;
  };
  // Each bin starts at its index times count / cap, rounded down: for 10 and 3 that is 0, 3 and 6,
  // with the last bin taking four items. When the cap is not below the count, each item gets its
  // own bin, so no bin is empty. The picks are the first items of the bins.
  const Case cases[] = {
      {10, 3, {0, 3, 6}, {0, 3, 6}},
      {2, 5, {0, 1}, {0, 1}},
      {0, 5, {}, {}},
      {7, 7, {0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5, 6}},
      {5000, 2, {0, 2500}, {0, 2500}},
  };
  for (const Case& c : cases) {
    const std::vector<Bin> bins = evenBins(c.count, c.cap);
    ASSERT_EQ(bins.size(), c.firsts.size()) << c.count << "/" << c.cap;
    for (std::size_t b = 0; b < bins.size(); ++b) {
      EXPECT_EQ(bins[b].first, c.firsts[b]);
      // Bins are half open, so one ends where the next begins, and the whole range is covered
      // without gaps or overlap.
      EXPECT_EQ(bins[b].last, b + 1 < bins.size() ? c.firsts[b + 1] : c.count);
    }
    EXPECT_EQ(evenPicks(c.count, c.cap), c.picks) << c.count << "/" << c.cap;
  }
}

// Rows {g1, g2} and {g3}; columns {S1} and {S2, S3}. Cell means are taken
// over present values only; a block with none is absent.
TEST(ReportStats, BlockMeansOverPresentValues) {
  Standardised z;
  z.genes = 3, z.samples = 3;
  z.z = {1, 2, 3,  //
         3, 0, 5,  //
         9, 8, 7};
  z.present = {1, 1, 0,  //
               1, 0, 1,  //
               0, 0, 0};
  // Each pair is a first and a past-the-end index. The values lie row by row, gene after gene, and
  // the resulting grid is laid out the same way: entry 1 is the first row block in the second
  // column block.
  const Grid grid = blockMeans(z, {{0, 2}, {2, 3}}, {{0, 1}, {1, 3}});
  ASSERT_EQ(grid.rows(), 2u);
  ASSERT_EQ(grid.columns(), 2u);
  // The third row holds 9, 8 and 7, but none of them is marked present, so both of its blocks are
  // absent and have no mean. Likewise the 3 and the 0 in the second block are left out; with them
  // it would be 2.5 instead of 3.5.
  EXPECT_EQ(grid.present, (std::vector<std::uint8_t>{1, 1, 0, 0}));
  EXPECT_DOUBLE_EQ(grid.values[0], 2.0);  // (1 + 3) / 2
  EXPECT_DOUBLE_EQ(grid.values[1], 3.5);  // (2 + 5) / 2
}

TEST(ReportStats, SummariesOfTheExample) {
  const ResultFile file = parseResult(kExample, "example.txt");
  const std::vector<ClusterSummary> s = summariseClusters(file);
  // One entry per wanted cluster. The group of unclustered genes gets none, and the cluster not
  // found keeps its entry with size 0 and no range, so that the table can show it.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].number, 1u);
  EXPECT_EQ(s[0].size, 2u);
  EXPECT_EQ(s[0].correlation.pairs, 1u);
  EXPECT_EQ(s[0].correlation.pairsUsed, 0u);  // one common sample
  EXPECT_NEAR(s[0].meanRange.value(), 0.5, 1e-12);  // (1 + 0) / 2
  EXPECT_EQ(s[1].size, 0u);
  EXPECT_FALSE(s[1].meanRange.has_value());
}

// ---- Text ----------------------------------------------------------------

TEST(ReportText, Escaping) {
  struct Case {
    std::string_view in, out;
  };
  // Bytes that may not stand in the page become U+FFFD, the three bytes EF BF BD, one for each bad
  // byte: a cut sequence of two bytes gives two. That covers control characters other than the
  // tab, broken UTF-8, overlong forms, surrogates and U+FFFF. The string with a NUL needs its
  // length, 9, because it would otherwise end at the NUL. Its expected text is split in two so
  // that the b of bell is not read as part of the hex escape.
  const Case cases[] = {
      {"plain text, 1.5", "plain text, 1.5"},
      {"A & B <c> \"d\" 'e'", "A &amp; B &lt;c&gt; &quot;d&quot; &#39;e&#39;"},
      {"]]>", "]]&gt;"},
      {"tab\tkept", "tab\tkept"},
      {std::string_view("nul\0bell\x07", 9), "nul\xEF\xBF\xBD" "bell\xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82"},
      {"latin-1 \xE9t\xE9", "latin-1 \xEF\xBF\xBDt\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"nonchar \xEF\xBF\xBF", "nonchar \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeXml(c.in), c.out) << c.in;
}

TEST(ReportText, FormatFixed) {
  struct Case {
    double value;
    int decimals;
    std::string_view out;
  };
  // A small negative number that rounds to zero loses its sign, as does -0.0. Large numbers have
  // neither exponent nor grouping, and a NaN is shown as text.
  const Case cases[] = {
      {0.8123456, 3, "0.812"}, {-1.5, 1, "-1.5"}, {-0.0004, 3, "0.000"}, {-0.0, 2, "0.00"},
      {12345.678, 0, "12346"}, {1e6, 2, "1000000.00"}, {NAN, 3, "n/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatFixed(c.value, c.decimals), c.out) << c.value;
}

// ---- The page ------------------------------------------------------------

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // The search goes on one character after each hit. The other test file has the same helper; the
  // unnamed namespaces keep the two apart if they are linked into one program.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ReportPage, ExamplePage) {
  // The display name holds markup characters, because it comes from the outside like the gene
  // names and must be escaped too.
  const std::string page = renderPage(parseResult(kExample, "example.txt"), "run <1>.txt");
  EXPECT_NE(page.find("run &lt;1&gt;.txt"), std::string::npos);
  EXPECT_EQ(page.find("run <1>"), std::string::npos);
  EXPECT_NE(page.find("<td colspan=\"3\">not found</td>"), std::string::npos);
  EXPECT_NE(page.find("id=\"cluster-1\""), std::string::npos);
  // The missing cluster has its row in the summary but no section, so nothing may link to this id.
  EXPECT_EQ(page.find("id=\"cluster-2\""), std::string::npos);
  EXPECT_NE(page.find("1 of 2 tight clusters found"), std::string::npos);
  EXPECT_NE(page.find("1 gene is in no tight cluster"), std::string::npos);
  EXPECT_EQ(occurrences(page, "<svg "), 2u);  // heatmap and profile of cluster 1
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(ReportPage, AnnotationsAndNamesAreEscaped) {
  const std::string text =
      "1\t2\ngeneID\tannotation\tA<1>\tB&C\n"
      "id\"1\tkinase <b>&amp; \"quoted\" it's\t1\t2\nNONE\nNONE\nNONE\nNONE\nNONE\nNONE\n";
  const std::string page = renderPage(parseResult(text, "e.txt"), "e.txt");
  // No raw form may occur anywhere, including the link with the label table, where percent
  // encoding changes these characters.
  for (std::string_view raw : {"<b>", "A<1>", "B&C", "id\"1", "it's"}) {
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  }
  // The annotation already contains &amp;, which becomes &amp;amp;. Input is taken as plain text,
  // so the reader sees exactly what the file has.
  for (std::string_view escaped : {"kinase &lt;b&gt;&amp;amp; &quot;quoted&quot; it&#39;s", "A&lt;1&gt;", "B&amp;C",
                                   "id&quot;1"}) {
    EXPECT_NE(page.find(escaped), std::string::npos) << escaped;
  }
}

TEST(ReportPage, SpecialFiles) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view says;
  };
  // Each of these parses, yet leaves out something the page normally draws: the groups, the
  // clusters, the samples or the values. In the last case both of the gene's values are missing,
  // hence 100 percent.
  const Case cases[] = {
      {"header only", "0\t2\ngeneID\tannotation\tA\tB\n", "holds no groups (header only)"},
      {"no clusters wanted", "1\t1\ngeneID\tannotation\tA\ng\t\t1\nNONE\nNONE\nNONE\n",
       "No tight clusters were asked for"},
      {"no samples", "1\t0\ngeneID\tannotation\t\ng\t\t\nNONE\nNONE\nNONE\nNONE\nNONE\nNONE\n",
       "no samples, so there is nothing to plot"},
      {"all missing", "1\t2\ngeneID\tannotation\tA\tB\ng\t\t\t\nNONE\nNONE\nNONE\nNONE\nNONE\nNONE\n",
       "2 missing values (100.00%)"},
  };
  for (const Case& c : cases) {
    const std::string page = renderPage(parseResult(c.text, "s.txt"), "s.txt");
    EXPECT_NE(page.find(c.says), std::string::npos) << c.name;
    // The closing tag shows that the page was written to its end and not left off at the part with
    // nothing to draw.
    EXPECT_NE(page.find("</html>"), std::string::npos) << c.name;
  }
}

// Values near the largest doubles and identifiers of thousands of
// characters: the summary shows the true correlation, every coordinate is
// a number (rounding NaN coordinates was undefined and wrote garbage), and
// the identifiers are cut short wherever the page shows them.
TEST(ReportPage, ExtremeValuesAndLongIdentifiers) {
  // Two long identifiers, one in a cluster and one in none, because the page shows these in
  // different places and each must be shortened.
  const std::string longId(3000, 'x');
  const std::string otherId = std::string(2000, 'y') + "z";
  std::string text = "4\t3\ngeneID\tannotation\tA\tB\tC\n";
  text += longId + "\tbig\t1.7e308\t-1.7e308\t1e308\n";
  text += "g2\t\t1e308\t-1e308\t5e307\n";
  text += "g3\t\t-1.6e308\t1.6e308\t-9e307\n";
  text += "NONE\nNONE\nNONE\n";
  text += otherId + "\t\t1\t2\t3\nNONE\nNONE\nNONE\n";
  std::string page = renderPage(parseResult(text, "x.txt"), "x.txt");
  // The label table the page offers as a file keeps every identifier whole.
  const std::size_t link = page.find("href=\"data:");
  ASSERT_NE(link, std::string::npos);
  // Cuts the whole attribute out of the page. The 6 is the length of href=", so the search for the
  // closing quote starts behind the opening one. Without this cut the full identifiers in the
  // label table would make the next two checks fail.
  page.erase(link, page.find('"', link + 6) + 1 - link);
  EXPECT_EQ(page.find(longId), std::string::npos);
  EXPECT_EQ(page.find(otherId), std::string::npos);
  // The identifier is shown as 79 characters and an ellipsis, 80 in total.
  EXPECT_NE(page.find(std::string(79, 'x') + "\u2026"), std::string::npos);
  EXPECT_NE(page.find(std::string(79, 'y') + "\u2026"), std::string::npos);
  // g1 and g2 correlate at 0.999, g3 mirrors both: (0.999 - 0.9999 - 0.9997) / 3.
  EXPECT_NE(page.find(">-0.333"), std::string::npos);
  for (std::string_view bad : {"nan", "inf", "922337"}) {
    EXPECT_EQ(page.find(bad), std::string::npos) << bad;
  }
}

// ---- The label table, the run's parameters, level versus shape ------------

// Decodes %XX escapes (the inverse of percentEncoded, written independently).
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two more characters must follow the percent sign; one that stands too near the end is copied
    // as it is. After an escape the index moves by 2 here and by 1 in the loop.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(ReportLabels, OneLinePerGeneWithTheClusterOfItsGroup) {
  // Three clusters wanted, the second not found; genes in groups of varying size.
  const std::string text =
      "6\t1\ngeneID\tannotation\tS\n"
      "a\tann a\t1\nb\t\t2\nNONE\nNONE\nNONE\n"
      "NONE\nNONE\nNONE\n"
      "c\tann c\t3\nNONE\nNONE\nNONE\n"
      "d\td d\t4\ne\te\t5\nf\tf\t\nNONE\nNONE\nNONE\n";
  const ResultFile file = parseResult(text, "r.txt");
  const std::string table = labelTable(file);
  // Gene c is in cluster 3, not 2: the cluster not found keeps its number. The genes of the last
  // group have an empty third field.
  EXPECT_EQ(table,
            "geneID\tannotation\tcluster\n"
            "a\tann a\t1\nb\t\t1\nc\tann c\t3\nd\td d\t\ne\te\t\nf\tf\t\n");
  // Read back: one line per gene, and the cluster of each is the group it is in.
  std::istringstream lines(table);
  std::string line;
  // Reads past the header, so that `row` then counts the genes from 0.
  std::getline(lines, line);
  std::size_t row = 0;
  while (std::getline(lines, line)) {
    // Stops before `genes` is indexed out of range if the table has too many lines; the check of
    // `row` after the loop finds one with too few.
    ASSERT_LT(row, file.genes.size());
    const std::size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
    EXPECT_EQ(line.substr(0, tab1), file.genes[row].id);
    const std::string cluster = line.substr(tab2 + 1);
    // Looks for the group that holds this row. The search has no end test, so it needs each gene
    // to be in a group, which is so for the text above. If the group is the last one the cluster
    // field must be empty; otherwise it is the index plus 1.
    std::size_t group = 0;
    while (std::find(file.groups[group].begin(), file.groups[group].end(), row) == file.groups[group].end()) ++group;
    EXPECT_EQ(cluster, group + 1 == file.groups.size() ? "" : std::to_string(group + 1)) << line;
    ++row;
  }
  EXPECT_EQ(row, file.genes.size());
  // A header-only file has the header line alone.
  EXPECT_EQ(labelTable(parseResult("0\t1\ngeneID\tannotation\tS\n", "h.txt")), "geneID\tannotation\tcluster\n");
}

TEST(ReportLabels, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percentEncoded("aZ09-._~"), "aZ09-._~");
  // The percent sign is encoded as well, as %25; otherwise decoding could not tell it from the
  // start of an escape. Encoding goes byte by byte with two uppercase hex digits, so a tab is %09
  // and the two-byte letter in the next check becomes two escapes.
  EXPECT_EQ(percentEncoded("a\tb\nc d%&\"<#"), "a%09b%0Ac%20d%25%26%22%3C%23");
  EXPECT_EQ(percentEncoded("\xC3\xA9\xFF"), "%C3%A9%FF");
  const std::string table = labelTable(parseResult(kExample, "example.txt"));
  // Encoding and decoding must give back the same table, with its tabs, line ends and spaces.
  EXPECT_EQ(percentDecoded(percentEncoded(table)), table);
}

TEST(ReportLabels, RunArgumentsFromTheFileName) {
  struct Case {
    const char* path;
    std::vector<std::string> texts;  // empty: no parameters shown
  };
  const std::vector<std::string> ten = {"3", "10", "15", "0.1", "0.7", "5", "3", "100", "0.7", "1"};
  // Only the last part of the path counts, so the underscore in a_b adds no argument and a
  // directory with a fitting name does not help x.txt. The prefix, the ending and the count of
  // exactly ten must fit; the texts themselves are not checked, so 3abc and 05 pass as written.
  const Case cases[] = {
      {"qorvex_3_10_15_0.1_0.7_5_3_100_0.7_1.txt", ten},
      {"runs/a_b/qorvex_3_10_15_0.1_0.7_5_3_100_0.7_1.txt", ten},
      {"qorvex_05_3abc_1_2_3_4_5_6_7_8.txt", {"05", "3abc", "1", "2", "3", "4", "5", "6", "7", "8"}},
      {"qorvex_3_10_15_0.1_0.7_5_3_100_0.7.txt", {}},        // nine
      {"qorvex_3_10_15_0.1_0.7_5_3_100_0.7_1_2.txt", {}},    // eleven
      {"qorvex_3_10_15_0.1_0.7_5_3_100_0.7_1.tsv", {}},
      {"result_3_10_15_0.1_0.7_5_3_100_0.7_1.txt", {}},
      {"qorvex_3_10_15_0.1_0.7_5_3_100_0.7_1.txt/x.txt", {}},
      {"qorvex_.txt", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const auto arguments = runArgumentsFromName(c.path);
    if (c.texts.empty()) {
      EXPECT_FALSE(arguments.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(arguments.has_value()) << c.path;
    ASSERT_EQ(arguments->size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ((*arguments)[i].text, c.texts[i]) << c.path << " " << i;
    // The first and last names show that the texts are paired with the parameters in order.
    EXPECT_EQ((*arguments)[0].name, "wantedClusters");
    EXPECT_EQ((*arguments)[9].name, "kmeansPasses");
  }
}

TEST(ReportLabels, DownloadName) {
  // The directory is dropped, and the ending too if it is .txt; another ending stays in the name.
  // When nothing is left, as with .txt alone, the name falls back to result.
  EXPECT_EQ(labelsDownloadName("runs/qorvex_3_1.txt"), "qorvex_3_1.labels.tsv");
  EXPECT_EQ(labelsDownloadName("out.res"), "out.res.labels.tsv");
  EXPECT_EQ(labelsDownloadName("dir/.txt"), "result.labels.tsv");
}

TEST(ReportPage, LabelLinkParametersAndLevelMark) {
  // Cluster 1: two genes with the same shape (r = 1); cluster 2: genes at one
  // level but of opposite shapes (r = -1), which k-means may still group.
  const std::string text =
      "5\t3\ngeneID\tannotation\tA\tB\tC\n"
      "s1\tx\t1\t2\t3\ns2\tx\t2\t4\t6\nNONE\nNONE\nNONE\n"
      "l1\ty\t100\t101\t100\nl2\ty\t101\t100\t101\nNONE\nNONE\nNONE\n"
      "r\tz\t0\t0\t1\nNONE\nNONE\nNONE\n";
  // In cluster 1, s2 is twice s1, so r is 1 although the levels differ. In cluster 2 the values
  // lie within 1 of each other, but l1 goes up where l2 goes down, so r is -1.
  const ResultFile file = parseResult(text, "r.txt");
  const std::string page = renderPage(file, "dir/qorvex_2_4_8_0.1_0.7_5_2_20_0.7_2.txt");

  const std::string prefix = "href=\"data:text/tab-separated-values;charset=utf-8,";
  const std::size_t at = page.find(prefix);
  ASSERT_NE(at, std::string::npos);
  // The first quote after the prefix ends the link, as quotes inside the table are encoded as %22.
  const std::size_t end = page.find('"', at + prefix.size());
  // The link must hold the complete table, byte for byte, after decoding.
  EXPECT_EQ(percentDecoded(page.substr(at + prefix.size(), end - at - prefix.size())), labelTable(file));
  EXPECT_NE(page.find("download=\"qorvex_2_4_8_0.1_0.7_5_2_20_0.7_2.labels.tsv\""), std::string::npos);

  EXPECT_NE(page.find("<tr><th>wantedClusters</th><td><code>2</code></td></tr>"), std::string::npos);
  EXPECT_NE(page.find("<tr><th>kmeansPasses</th><td><code>2</code></td></tr>"), std::string::npos);

  // Only cluster 2 is marked, in the summary and in its own section.
  EXPECT_NE(page.find("Cluster 2 has a mean pairwise r below 0.2"), std::string::npos);
  EXPECT_EQ(page.find("Cluster 1 has a mean pairwise r below"), std::string::npos);
  EXPECT_EQ(occurrences(page, "Grouped by level rather than shape"), 1u);
  // Together with the count of one above, this places the mark after the start of the section of
  // cluster 2, and so not in that of cluster 1.
  EXPECT_LT(page.find("id=\"cluster-2\""), page.find("Grouped by level rather than shape"));
  EXPECT_NE(page.find("qorvex-convert --standardize"), std::string::npos);

  // A name that does not carry the parameters shows none.
  const std::string plain = renderPage(file, "clusters.txt");
  // The file name is the only source of the parameters, so with another name the heading is left
  // out rather than shown empty. The labels can still be downloaded.
  EXPECT_EQ(plain.find("Run parameters"), std::string::npos);
  EXPECT_NE(plain.find("download=\"clusters.labels.tsv\""), std::string::npos);
}

TEST(ReportLabels, LevelMarkNeedsADefinedMeanBelowTheBound) {
  struct Case {
    std::size_t size;
    std::uint64_t pairsUsed;
    double mean;
    bool marked;
  };
  // The bound itself is not marked: 0.19 is, 0.2 is not. When no pair could be used the mean is 0,
  // which is below the bound but says nothing about the shapes, so such a cluster is not marked.
  const Case cases[] = {{5, 10, 0.19, true}, {5, 10, 0.2, false}, {5, 10, -0.5, true},
                        {5, 0, 0.0, false},  {1, 0, 0.0, false},  {2, 1, 0.95, false}};
  for (const Case& c : cases) {
    ClusterSummary s;
    s.size = c.size;
    s.correlation.pairsUsed = c.pairsUsed;
    s.correlation.mean = c.mean;
    EXPECT_EQ(groupedByLevel(s), c.marked) << c.size << " " << c.pairsUsed << " " << c.mean;
  }
}

// A made-up cluster of `genes` members over `samples` samples (with a few
// missing values), plus 10 genes in no cluster.
ResultFile bigCluster(std::size_t genes, std::size_t samples) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 0.3);
  // The values start out empty, so a cell skipped in the loop below stays missing.
  std::vector<Values> rows(genes, Values(samples));
  for (std::size_t g = 0; g < genes; ++g) {
    for (std::size_t s = 0; s < samples; ++s) {
      // A fixed pattern, independent of the random numbers, that leaves out one sample in 53 for
      // each gene. With 53 samples or more no gene is complete, which the test of large clusters
      // relies on.
      if ((g * 31 + s * 7) % 53 == 0) continue;
      rows[g][s] = std::sin(static_cast<double>(s)) + noise(rng);
    }
  }
  ResultFile file = clusterOf(rows);
  for (std::size_t i = 0; i < 10; ++i) {
    // These genes are flat, at levels 0 to 9. They go into the last group, which clusterOf leaves
    // empty.
    file.genes.push_back(geneOf(numbered("rest", i), Values(samples, 1.0 * i)));
    file.groups.back().push_back(file.genes.size() - 1);
  }
  return file;
}

TEST(ReportPage, LargeClustersAreAggregatedAndSaySo) {
  PageLimits limits;
  // The limits are set here so that the expected texts do not depend on the defaults.
  limits.heatmapRows = 150, limits.heatmapColumns = 200, limits.profileLines = 200;
  limits.listedMembers = 500, limits.listedUnclustered = 4;
  const std::string page = renderPage(bigCluster(5000, 300), "big.txt", limits);
  // 5000 / 150 is 33.3, so the even bins hold 33 or 34 genes.
  EXPECT_NE(page.find("the 5000 genes are drawn as 150 rows, each the mean of 33 or 34 consecutive genes"),
            std::string::npos);
  EXPECT_NE(page.find("The 300 samples are drawn as 200 columns"), std::string::npos);
  EXPECT_NE(page.find("200 of the 5000 members are drawn"), std::string::npos);
  EXPECT_NE(page.find("Members (first 500 of 5000)"), std::string::npos);
  // bigCluster adds 10 genes in no cluster; 4 are listed, which leaves 6.
  EXPECT_NE(page.find("the first 4 in file order are listed, 6 more are not"), std::string::npos);
  EXPECT_NE(page.find("Heatmap: every 3rd row is labelled"), std::string::npos);
  EXPECT_NE(page.find("Sample labels: every 4th column is labelled"), std::string::npos);
  EXPECT_NE(page.find("* Cluster 1: the pairs that involve a gene with missing values"), std::string::npos);
  EXPECT_NE(page.find("estimated from 166\u202f666 of them"), std::string::npos);  // 50 000 000 / 300
  // 5000 * 4999 / 2 pairs, with a narrow no-break space between the groups of digits. Since each
  // gene has a missing value over 300 samples, each pair falls under the sampling, and the number
  // visited is the work limit divided by 300.
  EXPECT_NE(page.find(" of 12\u202f497\u202f500*"), std::string::npos);
  // The cluster holds 5000 * 300 = 1,500,000 values, so the page has less than one byte for each.
  // Drawing them singly would go far beyond that.
  EXPECT_LT(page.size(), 1'500'000u);
}

TEST(ReportPage, SmallClustersAreDrawnWhole) {
  const std::string page = renderPage(bigCluster(40, 12), "small.txt");
  // With the default limits 40 genes and 12 samples are below the point where rows, columns or
  // profile lines are reduced, so none of the notes on reduction may appear.
  EXPECT_EQ(page.find("genes are drawn as"), std::string::npos);
  EXPECT_EQ(page.find("samples are drawn as"), std::string::npos);
  EXPECT_EQ(page.find("members are drawn"), std::string::npos);
  EXPECT_EQ(page.find("is labelled"), std::string::npos);
  EXPECT_EQ(occurrences(page, "<title>g"), 40u);  // one labelled heatmap row per gene
}

// Numbers are written without the C library's locale: the page must come
// out the same when LC_NUMERIC uses a decimal comma.
TEST(ReportPage, SameInACommaDecimalLocale) {
  const ResultFile file = bigCluster(30, 8);
  // Rendered before the locale is changed, while the program is still in the C locale it starts
  // in.
  const std::string inC = renderPage(file, "l.txt");
  const char* const names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"};
  const char* chosen = nullptr;
  for (const char* name : names) {
    // setlocale returns null and changes nothing when a locale is not installed, so the names can
    // be tried in turn.
    if (std::setlocale(LC_ALL, name) != nullptr) {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) {
    // Build one from the system's locale sources when none is installed.
    const fs::path dir = fs::path(testing::TempDir()) / "report_locales";
    fs::create_directories(dir);
    const std::string command = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    // localedef may report a failure for mere warnings and still have written the locale, so the
    // directory is checked as well. LOCPATH has to be set before the next setlocale, because glibc
    // looks there for the locale.
    if (std::system(command.c_str()) == 0 || fs::exists(dir / "de_DE.UTF-8")) {
      ::setenv("LOCPATH", dir.c_str(), 1);
      if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) chosen = "de_DE.UTF-8";
    }
  }
  if (chosen == nullptr) GTEST_SKIP() << "no decimal-comma locale is available or can be built here";
  // Without a decimal comma in force the comparison would pass without testing anything.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  const std::string inComma = renderPage(file, "l.txt");
  // The locale belongs to the whole process, so it is put back before the comparison, for the
  // tests that run afterwards.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(inComma, inC);
}

// ---- Writing -------------------------------------------------------------

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted to make lists
  // comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReportWrite, ReplacesTheFileAndLeavesNothingElse) {
  const fs::path dir = fs::path(testing::TempDir()) / "report_write_ok";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path page = dir / "page.html";
  std::ofstream(page) << "old";
  writeFileReplacing(page.string(), "new content");
  std::ifstream in(page);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "new content");
  // A file with the old content was there before, so this also shows that no temporary file and no
  // copy of the old one remains.
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"page.html"}));
}

TEST(ReportWrite, FailuresLeaveNothingBehind) {
  const fs::path dir = fs::path(testing::TempDir()) / "report_write_bad";
  fs::remove_all(dir);
  fs::create_directories(dir / "taken");
  struct Case {
    fs::path target;
    std::string says;
  };
  // In the first case the directory of the target does not exist; in the second the target is
  // itself a directory, which a file cannot replace.
  const Case cases[] = {
      {dir / "absent" / "page.html", "cannot create the output file '" + (dir / "absent" / "page.html").string() +
                                         "': " + std::strerror(ENOENT)},
      {dir / "taken", std::string(std::strerror(EISDIR))},
  };
  for (const Case& c : cases) {
    try {
      writeFileReplacing(c.target.string(), "content");
      ADD_FAILURE() << c.target << " was written";
    } catch (const OutputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    // The listing has just the directory made above: no partial file stays beside it, and the next
    // check shows that none was put inside it.
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"taken"})) << c.target;
    EXPECT_TRUE(fs::is_empty(dir / "taken"));
  }
}

// The page and the label table are one outcome: when the table cannot be
// written, the page is not put in place either, and an old page stays.
TEST(ReportWrite, TwoFilesAreWrittenTogetherOrNotAtAll) {
  const fs::path dir = fs::path(testing::TempDir()) / "report_write_two";
  struct Case {
    const char* what;
    std::string table;  // the table's path, relative to `dir`
    std::string says;   // "" when both are written
  };
  // In each failing case the fault lies with the table, the second file of the pair, while the
  // page by itself could be written. So a writer that finished one file before looking at the next
  // would leave a new page behind.
  const Case cases[] = {
      {"both written", "labels.tsv", ""},
      {"table in a missing directory", "absent/labels.tsv", "cannot create the output file"},
      {"table is a directory", "taken", std::strerror(EISDIR)},
      {"table is a planted link", "link.tsv", "it is a symbolic link, which is not replaced"},
  };
  for (const Case& c : cases) {
    // Each case runs without and with an old page, since a failure must neither create a page nor
    // change one.
    for (const bool oldPage : {false, true}) {
      fs::remove_all(dir);
      fs::create_directories(dir / "taken");
      // The link points to a name that does not exist. It is made for all the cases and is part of
      // the listing taken below.
      fs::create_symlink("elsewhere.tsv", dir / "link.tsv");
      if (oldPage) std::ofstream(dir / "page.html") << "old";
      // Taken after the setup and before the write, so that equality later means that no name was
      // added or removed.
      const std::vector<std::string> before = listing(dir);
      const std::string page = (dir / "page.html").string(), table = (dir / c.table).string();
      try {
        writeFilesReplacing({{page, "new page"}, {table, "new table"}});
        // Reached when nothing was thrown, which is right just for the case with an empty `says`.
        // The handler has the opposite check, so neither outcome can pass for the wrong case.
        EXPECT_EQ(c.says, "") << c.what << " failed to fail";
        std::ifstream in(page), labels(table);
        std::stringstream gotPage, gotTable;
        gotPage << in.rdbuf();
        gotTable << labels.rdbuf();
        EXPECT_EQ(gotPage.str(), "new page") << c.what;
        EXPECT_EQ(gotTable.str(), "new table") << c.what;
      } catch (const OutputError& e) {
        EXPECT_NE(c.says, "") << c.what << ": " << e.what();
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.what << ": " << e.what();
        EXPECT_EQ(listing(dir), before) << c.what;  // no page, no table, no temporary
        // The listing compares names alone, so the content of the old page is checked separately.
        if (oldPage) {
          std::ifstream in(page);
          std::stringstream got;
          got << in.rdbuf();
          EXPECT_EQ(got.str(), "old") << c.what;
        }
      }
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qorvex::report
