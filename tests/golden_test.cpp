// The whole tool on the bundled data (examples/golub.txt), its output pinned
// byte for byte: the checksum of every file a run writes and its standard
// output, written down once from a run that matched the published result.
// Any change to the order of random draws, a sum's precision, the search or
// the file layout shows here. Release builds run the README's parameters and
// a cheaper set; sanitizer builds, many times slower, run the cheaper set
// only (the checksums are the same on every build).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "file_helpers.h"
#include "md5.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QORVEX_SLOW_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QORVEX_SLOW_BUILD 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
using qorvex::testfiles::md5Hex;
using qorvex::testfiles::quote;
using qorvex::testfiles::readFile;

TEST(Md5, KnownDigests) {
  // RFC 1321's test suite, enough to trust the helper across block borders.
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5Hex(c.text), c.digest) << '"' << c.text << '"';
}

// One group of the result file: its size and its first gene.
struct Group {
  int size;
  std::string firstGene;
};

struct GoldenCase {
  const char* name;
  std::vector<std::string> parameters;  // the ten numeric arguments
  bool slowBuildsToo;                   // cheap enough for sanitizer builds
  std::string standardOutput;           // also the log's content
  std::string resultMd5;
  std::string runningFileMd5;           // temp_clust.txt
  std::vector<Group> groups;            // the tight clusters, then the rest
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// The matrix dump is the same for every parameter set.
constexpr const char* kDumpMd5 = "86082b7171ab67c744a06aaae800ec40";

// The first gene line of the file (the first member of the first cluster).
constexpr const char* kFirstGeneLine =
    "AFFX-HUMISGF3A/M97935_MA_at\tAFFX-HUMISGF3A/M97935_MA_at (endogenous control)\t-1.457690\t-1.394200\t"
    "-1.427790\t-1.407150\t-1.426680\t-1.217190\t-1.373860\t-1.368320\t-1.476490\t-1.215830\t-1.281370\t"
    "-1.032090\t-1.361490\t-1.399790\t0.176280\t-1.400950\t-1.567830\t-1.204660\t-1.244820\t-1.607670\t"
    "-1.062210\t-1.126650\t-1.209630\t-1.483320\t-1.252680\t-1.276190\t-1.230510\t-1.433370\t-1.089020\t"
    "-1.298650\t-1.261830\t-1.444340\t1.101470\t-1.341580\t-1.229610\t-0.759190\t0.849050\t-0.664650";

const GoldenCase kGolden[] = {
    {"TenToFifteen",
     {"3", "10", "15", "0.1", "0.7", "5", "3", "100", "0.7", "1"},
     false,
     "read in 3051 genes and 38 samples\n\n"
     "Looking for the 1th tight cluster:\nnclusters: 10\nnclusters: 11\nnclusters: 12\n"
     "The 1th cluster found!!\nClustSize: 321. Remaining number of genes: 2730\n\n"
     "Looking for the 2th tight cluster:\nnclusters: 9\nnclusters: 10\nnclusters: 11\n"
     "The 2th cluster found!!\nClustSize: 201. Remaining number of genes: 2529\n\n"
     "Looking for the 3th tight cluster:\nnclusters: 8\nnclusters: 9\nnclusters: 10\n"
     "The 3th cluster found!!\nClustSize: 197. Remaining number of genes: 2332\n\n",
     "eacca3c0275dc7e5385efd1dbd50d456",
     "aabe8d2c02212290bf170858903dc992",
     {{321, "AFFX-HUMISGF3A/M97935_MA_at"},
      {201, "AB000449_at"},
      {197, "AB000468_at"},
      {2332, "AFFX-HUMISGF3A/M97935_MB_at"}}},
    {"TwoClustersTenRounds",
     {"2", "10", "15", "0.1", "0.7", "5", "2", "10", "0.7", "1"},
     true,
     "read in 3051 genes and 38 samples\n\n"
     "Looking for the 1th tight cluster:\nnclusters: 10\nnclusters: 11\n"
     "The 1th cluster found!!\nClustSize: 360. Remaining number of genes: 2691\n\n"
     "Looking for the 2th tight cluster:\nnclusters: 9\nnclusters: 10\n"
     "The 2th cluster found!!\nClustSize: 232. Remaining number of genes: 2459\n\n",
     "5d9202a6500c3afd130a24327a8e034b",
     "66fe99a10b8614e16bc3efc1236087fd",
     {{360, "AFFX-HUMISGF3A/M97935_MA_at"}, {232, "AB000449_at"}, {2459, "AFFX-HUMISGF3A/M97935_3_at"}}},
};

// The groups of a result file, closed by three "NONE" lines each.
std::vector<Group> groupsOf(const std::string& text) {
  std::vector<Group> groups;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  Group current{0, ""};
  int none = 0;
  while (std::getline(in, line)) {
    if (line == "NONE") {
      if (++none == 3) {
        groups.push_back(current);
        current = Group{0, ""};
        none = 0;
      }
      continue;
    }
    if (current.size++ == 0) current.firstGene = line.substr(0, line.find('\t'));
  }
  return groups;
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, BundledDataGivesTheWrittenDownFiles) {
  const GoldenCase& c = GetParam();
#ifdef QORVEX_SLOW_BUILD
  if (!c.slowBuildsToo) GTEST_SKIP() << "too slow under the sanitizers; the cheaper parameter set runs instead";
#endif
  const fs::path dir = fs::temp_directory_path() / ("qorvex-golden-" + std::to_string(::getpid()) + "-" + c.name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(fs::path(QORVEX_SOURCE_DIR) / "examples" / "golub.txt", dir / "golub.txt");

  std::string command = "cd " + quote(dir.string()) + " && " + quote(QORVEX_BINARY) + " ./ golub.txt";
  std::string tag;
  for (const std::string& p : c.parameters) {
    command += " " + p;
    tag += (tag.empty() ? "" : "_") + p;
  }
  command += " </dev/null >stdout.txt 2>stderr.txt";
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << command;

  EXPECT_EQ(readFile(dir / "stderr.txt"), "");
  EXPECT_EQ(readFile(dir / "stdout.txt"), c.standardOutput);
  EXPECT_EQ(readFile(dir / ("temp_log_" + tag + ".txt")), c.standardOutput);
  EXPECT_EQ(md5Hex(readFile(dir / "temp_confirmData.txt")), kDumpMd5);
  EXPECT_EQ(md5Hex(readFile(dir / "temp_clust.txt")), c.runningFileMd5);

  const std::string result = readFile(dir / ("qorvex_" + tag + ".txt"));
  EXPECT_EQ(md5Hex(result), c.resultMd5);
  // A few lines written down, so that a difference says where it is.
  std::istringstream lines(result);
  std::string header, titles, first;
  std::getline(lines, header);
  std::getline(lines, titles);
  std::getline(lines, first);
  EXPECT_EQ(header, "3051\t38");
  EXPECT_EQ(titles.substr(0, 34), "geneID\tannotation\tALL_01\tALL_02\tAL");
  EXPECT_EQ(titles.substr(titles.size() - 13), "AML_37\tAML_38");
  EXPECT_EQ(first, kFirstGeneLine);
  const std::vector<Group> groups = groupsOf(result);
  ASSERT_EQ(groups.size(), c.groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    EXPECT_EQ(groups[g].size, c.groups[g].size) << "group " << g;
    EXPECT_EQ(groups[g].firstGene, c.groups[g].firstGene) << "group " << g;
  }
  if (!HasFailure()) fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Runs, Golden, ::testing::ValuesIn(kGolden),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
