// The two programs together, as a user runs them: qorvex finds the tight
// clusters of a small data file, qorvex-report turns its result file into the
// page and the label table, and both must say the same as the result file:
// the same clusters, in the same order, with the same members.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "file_helpers.h"

namespace {

namespace fs = std::filesystem;
using qorvex::testfiles::quote;
using qorvex::testfiles::readFile;
using qorvex::testfiles::writeFile;

struct ResultGene {
  std::string id;
  std::string annotation;
  int present = 0;
};

// The groups of a result file: every tight cluster, then the genes in none.
std::vector<std::vector<ResultGene>> groupsOf(const std::string& text, int samples) {
  std::vector<std::vector<ResultGene>> groups(1);
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  int none = 0;
  while (std::getline(in, line)) {
    if (line == "NONE") {
      if (++none == 3) {
        groups.emplace_back();
        none = 0;
      }
      continue;
    }
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    while (fields.size() < static_cast<std::size_t>(samples) + 2) fields.emplace_back();
    ResultGene gene{fields[0], fields[1], 0};
    for (std::size_t f = 2; f < fields.size(); ++f) gene.present += !fields[f].empty();
    groups.back().push_back(gene);
  }
  groups.pop_back();
  return groups;
}

// Three groups of genes with near-identical profiles among noise genes, the
// genes of each group spread over the file; a few values are missing, and
// annotations hold characters the page must escape.
std::string plantedData(int samples) {
  std::uint64_t state = 2024;
  auto uniform = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  constexpr int kGroups = 3, kGroupSize = 8, kNoise = 24;
  std::string text = std::to_string(kGroups * kGroupSize + kNoise) + "\t" + std::to_string(samples) +
                     "\ngeneID\tannotation";
  for (int s = 0; s < samples; ++s) text += "\tS" + std::to_string(s + 1);
  text += "\n";
  for (int i = 0; i < kGroups * kGroupSize + kNoise; ++i) {
    const int group = i % 4 < kGroups && i / 4 < kGroupSize ? i % 4 : -1;
    text += "gene" + std::to_string(i) + "\t" + (i % 5 == 0 ? "kinase <" + std::to_string(i) + "> & co" : "plain");
    for (int s = 0; s < samples; ++s) {
      char value[32] = "";
      const double v = group >= 0 ? ((s + group) % (group + 2) == 0 ? 60.0 : -60.0) * (group + 1) + 0.01 * uniform()
                                  : 10.0 * (uniform() - 0.5);
      if (!(i % 7 == 3 && s == i % samples)) std::snprintf(value, sizeof value, "%.4f", v);
      text += "\t";
      text += value;
    }
    text += "\n";
  }
  return text;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

std::string percentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

int run(const fs::path& dir, const std::string& command) {
  const int raw = std::system(("cd " + quote(dir.string()) + " && " + command + " </dev/null").c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(RoundTrip, PageAndLabelTableAgreeWithTheResult) {
  constexpr int kSamples = 10;
  const fs::path dir = fs::temp_directory_path() / ("qorvex-round-trip-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  writeFile(dir / "planted.txt", plantedData(kSamples));

  const std::string tag = "3_4_8_0.1_0.7_5_2_20_0.7_2";
  ASSERT_EQ(run(dir, quote(QORVEX_BINARY) + " ./ planted.txt 3 4 8 0.1 0.7 5 2 20 0.7 2 >run.out 2>run.err"), 0)
      << readFile(dir / "run.err");
  const std::string resultName = "qorvex_" + tag + ".txt";
  const std::string result = readFile(dir / resultName);
  ASSERT_EQ(run(dir, quote(QORVEX_REPORT_BINARY) + " " + resultName +
                         " -o page.html --labels labels.tsv >report.out 2>report.err"),
            0)
      << readFile(dir / "report.err");
  EXPECT_EQ(readFile(dir / "report.err"), "");

  const auto groups = groupsOf(result, kSamples);
  ASSERT_EQ(groups.size(), 4u) << "three clusters and the rest";
  for (std::size_t c = 0; c + 1 < groups.size(); ++c) EXPECT_EQ(groups[c].size(), 8u) << "cluster " << c + 1;

  // The label table: every gene in the result file's order, its cluster
  // from 1, empty for the genes in none.
  std::string labels = "geneID\tannotation\tcluster\n";
  for (std::size_t c = 0; c < groups.size(); ++c) {
    for (const ResultGene& gene : groups[c]) {
      labels += gene.id + "\t" + gene.annotation + "\t" + (c + 1 < groups.size() ? std::to_string(c + 1) : "") + "\n";
    }
  }
  EXPECT_EQ(readFile(dir / "labels.tsv"), labels);

  const std::string page = readFile(dir / "page.html");
  EXPECT_NE(page.find("48 genes × 10 samples; 3 of 3 tight clusters found;"), std::string::npos);
  // The page offers the same table for download.
  const std::string link = "href=\"data:text/tab-separated-values;charset=utf-8,";
  const std::size_t at = page.find(link);
  ASSERT_NE(at, std::string::npos);
  const std::size_t from = at + link.size();
  EXPECT_EQ(percentDecoded(page.substr(from, page.find('"', from) - from)), labels);

  // Each cluster's section lists its members in the result's order, with
  // their annotations and present values; the rest lists the others.
  for (std::size_t c = 0; c < groups.size(); ++c) {
    const bool rest = c + 1 == groups.size();
    const std::string id = rest ? "id=\"unclustered\"" : "id=\"cluster-" + std::to_string(c + 1) + "\"";
    const std::size_t start = page.find(id);
    ASSERT_NE(start, std::string::npos) << id;
    const std::size_t end = page.find("<h2", page.find("<h2", start) + 1);
    const std::string section = page.substr(start, end - start);
    if (!rest) {
      EXPECT_NE(section.find("<h2>Cluster " + std::to_string(c + 1) + " — " + std::to_string(groups[c].size()) +
                             " genes</h2>"),
                std::string::npos)
          << id;
    }
    std::size_t cursor = 0;
    for (std::size_t m = 0; m < groups[c].size(); ++m) {
      const ResultGene& gene = groups[c][m];
      const std::string row =
          rest ? "<li title=\"" + escaped(gene.annotation) + "\">" + escaped(gene.id) + "</li>"
               : "<tr><td>" + std::to_string(m + 1) + "</td><td><code>" + escaped(gene.id) + "</code></td><td>" +
                     escaped(gene.annotation) + "</td><td>" + std::to_string(gene.present) + " of " +
                     std::to_string(kSamples) + "</td></tr>";
      const std::size_t found = section.find(row, cursor);
      EXPECT_NE(found, std::string::npos) << id << ": no row, or out of order: " << row;
      if (found != std::string::npos) cursor = found + row.size();
    }
  }
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
