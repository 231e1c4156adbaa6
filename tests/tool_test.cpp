// The whole tool, run as a user runs it: command lines, files, messages and
// exit statuses, on small data files where the right answer is evident.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "file_helpers.h"

namespace {

namespace fs = std::filesystem;

// What one run of the tool left: its exit status and both output streams as text, newlines
// included, so that tests can compare them byte for byte.
struct RunResult {
  // Stays -1 when the shell did not exit normally, a value no exit status can have, so it fails
  // any check for 0, 1 or 2.
  int status = -1;
  std::string out;
  std::string err;
};

using qorvex::testfiles::quote;
using qorvex::testfiles::readFile;
using qorvex::testfiles::writeFile;

// Gives a test a directory of its own under the system's temporary path, runs the binary inside it
// through the shell, and lists what was left there. Tests therefore name files relative to dir_
// and compare exact sets of files.
class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = c == '/' ? '_' : c;  // parameterised names hold slashes
    // The process id and the test name together keep test processes running side by side out of
    // each other's files.
    dir_ = fs::temp_directory_path() / ("qorvex-tool-" + std::to_string(::getpid()) + "-" + name);
    // A directory kept by an earlier failed test may have the same name if the process id comes
    // round again; its files would upset the checks on files().
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // After a failure the directory stays, so that the files behind the failed check can be looked
    // at.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Runs the tool in the test directory with the given arguments.
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    // The line built here has the shape cd 'dir' && 'binary' 'arg' ... <.stdin >.stdout 2>.stderr.
    // The change of directory makes relative data paths and prefixes resolve inside dir_, and the
    // && keeps the tool from running elsewhere if it fails.
    std::string command = "cd ";
    command += quote(dir_.string());
    command += " && ";
    command += quote(QORVEX_BINARY);
    for (const std::string& a : args) {
      command += ' ';
      // Quoting keeps an argument whole whatever it holds; above all the empty prefix "" must
      // still arrive as an argument, or the twelve would become eleven.
      command += quote(a);
    }
    // Input comes from a regular file even when it is empty, so the tool never sees a terminal
    // here and a read past the text meets the end of the file instead of blocking.
    writeFile(dir_ / ".stdin", input);
    command += " <.stdin >.stdout 2>.stderr";
    const int raw = std::system(command.c_str());
    RunResult result;
    // system() gives a wait status, not an exit status: an exit with 2 has to be unpacked by
    // WEXITSTATUS before it can be compared with 2.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = readFile(dir_ / ".stdout");
    result.err = readFile(dir_ / ".stderr");
    // The three capture files go before the run returns, so files() shows what the test and the
    // tool wrote and nothing of this helper.
    for (const char* name : {".stdin", ".stdout", ".stderr"}) fs::remove(dir_ / name);
    return result;
  }

  // Paths of the regular files relative to dir_, subdirectories searched too, as in
  // "lf/temp_confirmData.txt". Directories themselves are not listed, so an empty one goes
  // unnoticed.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.is_regular_file()) names.insert(fs::relative(e.path(), dir_).string());
    }
    return names;
  }

  fs::path dir_;
};

// Groups of genes with near-identical profiles, far from each other and from
// a cloud of noise genes. Values are made by a fixed integer recurrence, the
// same on every platform.
struct Planted {
  std::string text;
  // Sets of identifiers, because membership is what the tests compare; the order of genes within a
  // cluster is left open.
  std::vector<std::set<std::string>> groups;
  std::set<std::string> noise;
};

Planted plantedData(int groupCount, int groupSize, int noiseCount, int samples) {
  std::uint64_t state = 12345;
  auto uniform = [&] {  // in [0, 1)
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  Planted planted;
  std::vector<std::string> lines;
  int id = 0;
  // Appends one gene line and returns its identifier for the caller to file under a group or the
  // noise. A number is drawn for each value even with jitter 0, so the order of the calls decides
  // all later values.
  auto addGene = [&](const std::vector<double>& profile, double jitter) {
    // Numbers follow the order of the lines, so gene0 is the first gene of the file whichever
    // group it belongs to.
    std::string name = "gene" + std::to_string(id++);
    std::string line = name + "\tannotation of " + name;
    for (double v : profile) {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "\t%.4f", v + jitter * (uniform() - 0.5));
      line += buffer;
    }
    lines.push_back(line);
    return name;
  };
  planted.groups.resize(static_cast<std::size_t>(groupCount));
  // Interleave the genes of the groups and the noise in the file.
  std::vector<std::vector<double>> centres;
  for (int g = 0; g < groupCount; ++g) {
    std::vector<double> centre;
    // Size and sign pattern both depend on g. Group 0 alternates 60, -60; group 1 is 120 at
    // samples 2, 5, 8 and -120 elsewhere; group 2 is 180 at samples 2 and 6 and -180 elsewhere
    // (samples counted from 0).
    for (int s = 0; s < samples; ++s) centre.push_back(((s + g) % (g + 2) == 0 ? 60.0 : -60.0) * (g + 1));
    centres.push_back(centre);
  }
  const int total = groupCount * groupSize + noiseCount;
  // Genes already written for each group, compared with groupSize to see when a group is full.
  int placed[16] = {0};
  int noisePlaced = 0;
  for (int i = 0; i < total; ++i) {
    const int g = i % (groupCount + 1);
    if (g < groupCount && placed[g] < groupSize) {
      ++placed[g];
      planted.groups[static_cast<std::size_t>(g)].insert(addGene(centres[static_cast<std::size_t>(g)], 0.01));
    } else if (noisePlaced < noiseCount) {
      ++noisePlaced;
      std::vector<double> profile;
      // Drawn before addGene is called, which draws again for its jitter; with jitter 0.0 that
      // second draw leaves the value as it is.
      for (int s = 0; s < samples; ++s) profile.push_back(10.0 * (uniform() - 0.5));
      planted.noise.insert(addGene(profile, 0.0));
    } else {
      for (int h = 0; h < groupCount; ++h) {
        if (placed[h] < groupSize) {
          ++placed[h];
          planted.groups[static_cast<std::size_t>(h)].insert(addGene(centres[static_cast<std::size_t>(h)], 0.01));
          break;
        }
      }
    }
  }
  // The format the tool reads: a line with the two counts, a header line with two leading columns
  // and the sample names, then one line per gene. The first count must equal the number of gene
  // lines.
  planted.text = std::to_string(total) + "\t" + std::to_string(samples) + "\ngeneID\tannotation";
  for (int s = 0; s < samples; ++s) planted.text += "\tS" + std::to_string(s + 1);
  planted.text += "\n";
  for (const std::string& line : lines) planted.text += line + "\n";
  return planted;
}

// The groups of a cluster file, each a list of gene identifiers.
std::vector<std::vector<std::string>> groupsOf(const std::string& text) {
  // Starts with one open group, since gene lines follow the header directly with no marker in
  // front of the first group.
  std::vector<std::vector<std::string>> groups(1);
  std::istringstream in(text);
  std::string line;
  // The count line and the header line are read and dropped.
  std::getline(in, line);
  std::getline(in, line);
  int none = 0;
  while (std::getline(in, line)) {
    if (line == "NONE") {
      // Three NONE lines end a group, and the next one is opened at once. Two such blocks in a row
      // therefore give an empty group, which keeps the place of a cluster with no genes.
      if (++none == 3) {
        groups.emplace_back();
        none = 0;
      }
      continue;
    }
    // The identifier is the text before the first tab; a line without a tab is taken whole,
    // because find then returns npos.
    groups.back().push_back(line.substr(0, line.find('\t')));
  }
  // Removes the group opened after the last NONE block. Four blocks leave five groups here and
  // four in the result; a file with a header alone gives none.
  groups.pop_back();
  return groups;
}

// Arguments 3 to 12: 3 clusters wanted, k from 4 up to 8, 20 resampling rounds (argument 10), a
// subsample fraction of 0.7 (argument 11) and 2 k-means passes (argument 12). They are kept as
// text because the tool puts the text into its file names.
const std::vector<std::string> kParameters = {"3", "4", "8", "0.1", "0.7", "5", "2", "20", "0.7", "2"};

// The twelve positional arguments in order. The prefix is glued onto the data path as well as the
// output names, so a prefix "run0/" makes the tool read run0/data.txt and write next to it.
std::vector<std::string> command(const std::string& prefix, const std::string& data,
                                 std::vector<std::string> parameters = kParameters) {
  std::vector<std::string> args = {prefix, data};
  args.insert(args.end(), parameters.begin(), parameters.end());
  return args;
}

// The texts of kParameters joined by underscores, as the tool forms them for its file names.
// Changing one without the other makes the tests look for files that do not exist.
const std::string kTag = "3_4_8_0.1_0.7_5_2_20_0.7_2";

std::string tagOf(const std::vector<std::string>& parameters) {
  std::string tag = parameters[0];
  for (std::size_t i = 1; i < parameters.size(); ++i) tag += "_" + parameters[i];
  return tag;
}

TEST_F(Tool, PlantedGroupsComeOutAsTheClusters) {
  const Planted planted = plantedData(3, 8, 30, 10);
  writeFile(dir_ / "data.txt", planted.text);
  const RunResult r = run(command("", "data.txt"));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto groups = groupsOf(readFile(dir_ / ("qorvex_" + kTag + ".txt")));
  // Three clusters and, last, the genes that belong to none.
  ASSERT_EQ(groups.size(), 4u);
  std::set<std::set<std::string>> found, expected(planted.groups.begin(), planted.groups.end());
  // A set of sets drops the order of the clusters, which the planted data does not prescribe.
  for (int g = 0; g < 3; ++g) found.insert(std::set<std::string>(groups[g].begin(), groups[g].end()));
  EXPECT_EQ(found, expected);
  EXPECT_EQ(std::set<std::string>(groups[3].begin(), groups[3].end()), planted.noise);

  // The running cluster file holds the same clusters in the same order.
  const auto running = groupsOf(readFile(dir_ / "temp_clust.txt"));
  // One group fewer than the result file: the running file has no block for the genes left over.
  ASSERT_EQ(running.size(), 3u);
  for (int g = 0; g < 3; ++g) {
    EXPECT_EQ(std::set<std::string>(running[g].begin(), running[g].end()),
              std::set<std::string>(groups[g].begin(), groups[g].end()));
  }
  // The log holds exactly the lines of standard output.
  EXPECT_EQ(readFile(dir_ / ("temp_log_" + kTag + ".txt")), r.out);
  // rfind from position 0 tests for a prefix. The 54 genes are 3 x 8 + 30, and the first k tried
  // is the starting value 4.
  EXPECT_EQ(r.out.rfind("read in 54 genes and 10 samples\n\nLooking for the 1th tight cluster:\nnclusters: 4\n", 0), 0u);
  // After the third cluster of 8 the genes remaining are 54 - 24 = 30, exactly the noise.
  EXPECT_NE(r.out.find("The 3th cluster found!!\nClustSize: 8. Remaining number of genes: 30\n\n"), std::string::npos);
}

TEST_F(Tool, RunsAreReproducibleAndLayoutVariantsReadAlike) {
  const Planted planted = plantedData(2, 6, 20, 7);
  std::string crlf, ownLines;
  for (char c : planted.text) {
    // Puts a carriage return in front of each newline, which gives the line ends of a Windows text
    // file.
    if (c == '\n') crlf += '\r';
    crlf += c;
    // Turns tabs into newlines, so that every field stands on a line of its own and the tool can
    // rely only on the order of the fields.
    ownLines += c == '\t' ? '\n' : c;
  }
  const std::map<std::string, std::string> variants = {
      {"lf", planted.text}, {"lf-again", planted.text}, {"crlf", crlf}, {"own-lines", ownLines}};
  std::map<std::string, std::map<std::string, std::string>> outputs;
  for (const auto& [name, text] : variants) {
    fs::create_directory(dir_ / name);
    writeFile(dir_ / name / "data.txt", text);
    // The variant's directory is the prefix, so the runs share dir_ without overwriting one
    // another's output.
    const RunResult r = run(command(name + "/", "data.txt"));
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    outputs[name]["stdout"] = r.out;
    for (const std::string& file : std::vector<std::string>{"temp_confirmData.txt", "temp_clust.txt",
                                                            "qorvex_" + kTag + ".txt", "temp_log_" + kTag + ".txt"}) {
      outputs[name][file] = readFile(dir_ / name / file);
    }
  }
  for (const auto& [name, files] : outputs) {
    for (const auto& [file, content] : files) {
      // The plain variant is the yardstick for the other three; "lf-again" has the same text and
      // so checks that a repeated run gives the same bytes.
      EXPECT_EQ(content, outputs["lf"][file]) << name << " " << file;
    }
  }
  EXPECT_EQ(files().count("lf/temp_confirmData.txt"), 1u);
}

TEST_F(Tool, DumpAndResultLayout) {
  writeFile(dir_ / "d.txt",
            "3\t2\nID\tDescription\tA\tB\n"
            "g1\tone\t1.5\t\ng2\ttwo\t\t-2\ng3\tthree\t0.25\t1e1\n");
  // With 0 clusters wanted no search is made, so the files show nothing but how values are read
  // and written: 1e1 comes out as 10.000000 and an empty field stays empty.
  const RunResult r = run(command("", "d.txt", {"0", "2", "3", "0.1", "0.7", "5", "2", "10", "0.7", "1"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // A dump line ends in a tab after its last value, unlike a line of the result file below, and
  // carries no identifiers.
  EXPECT_EQ(readFile(dir_ / "temp_confirmData.txt"), "3\t2\n1.500000\t\t\n\t-2.000000\t\n0.250000\t10.000000\t\n");
  // No cluster wanted: one group with every gene in file order.
  EXPECT_EQ(readFile(dir_ / "qorvex_0_2_3_0.1_0.7_5_2_10_0.7_1.txt"),
            "3\t2\ngeneID\tannotation\tA\tB\n"
            "g1\tone\t1.500000\t\ng2\ttwo\t\t-2.000000\ng3\tthree\t0.250000\t10.000000\nNONE\nNONE\nNONE\n");
  // The running file gets its two head lines even when no cluster follows.
  EXPECT_EQ(readFile(dir_ / "temp_clust.txt"), "3\t2\ngeneID\tannotation\tA\tB\n");
  EXPECT_EQ(r.out, "read in 3 genes and 2 samples\n\n");
}

TEST_F(Tool, ParameterTagKeepsTheTextAsTyped) {
  writeFile(dir_ / "d.txt", "1\t1\nid\tann\tS\ng\ta\t1\n");
  const RunResult r = run(command("out", "../d.txt", {"0", "05", "3abc", "0.1", "0.7", "5", "2", "1", "0.5", "1"}));
  // The prefix "out" is glued onto the names; "out../d.txt" does not exist.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "The data file was not opened\n");
  // A data file that cannot be opened leaves no output behind, not even a log.
  EXPECT_EQ(files(), std::set<std::string>{"d.txt"});

  // The same parameters with an empty prefix are accepted, so "05" and "3abc" do pass as numbers
  // and still stand unchanged in the names below.
  const RunResult ok = run(command("", "d.txt", {"0", "05", "3abc", "0.1", "0.7", "5", "2", "1", "0.5", "1"}));
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(files(), (std::set<std::string>{"d.txt", "qorvex_0_05_3abc_0.1_0.7_5_2_1_0.5_1.txt",
                                            "temp_clust.txt", "temp_confirmData.txt",
                                            "temp_log_0_05_3abc_0.1_0.7_5_2_1_0.5_1.txt"}));
}

// One command line the tool must turn down. The text for standard error need only occur somewhere
// in it, while standard output has to match as a whole.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err;  // expected on standard error
  std::string out;  // standard output, exactly
};

class ToolRefusals : public Tool, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ToolRefusals, ClearMessageAndStatus) {
  writeFile(dir_ / "d.txt", "2\t1\nid\tann\tS\ng1\ta\t1\ng2\tb\t2\n");
  writeFile(dir_ / "empty.txt", "");
  const RunResult r = run(GetParam().args);
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_NE(r.err.find(GetParam().err), std::string::npos) << r.err;
  EXPECT_EQ(r.out, GetParam().out);
}

// Position counts from 1, as the tool's own messages do: 10 replaces the "20" of the resampling
// rounds and is reported as "argument 10".
std::vector<std::string> withArgument(int position, const std::string& text) {
  std::vector<std::string> args = command("", "d.txt");
  args[static_cast<std::size_t>(position - 1)] = text;
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolRefusals,
    ::testing::Values(
        Refusal{"FewerThanTwelve", {"", "d.txt", "1", "2"}, 2, "usage: qorvex", ""},
        Refusal{"NoArguments", {}, 2, "12 kmeansPasses", ""},
        Refusal{"MissingDataFile", command("", "none.txt"), 1, "none.txt': No such file", "The data file was not opened\n"},
        Refusal{"FractionAboveOne", withArgument(11, "1.5"), 2, "subSampFraction", ""},
        Refusal{"IntegerOverflow", withArgument(10, "4294967296"), 2, "argument 10 (resampleRounds)", ""},
        Refusal{"RealOverflow", withArgument(6, "1e999"), 2, "argument 6 (togetherSlack) '1e999' overflows", ""},
        // The rules on the values: what cannot make sense is refused.
        Refusal{"NegativeWantedClusters", withArgument(3, "-1"), 2,
                "qorvex: argument 3 (wantedClusters) '-1' is negative", ""},
        Refusal{"WantedClustersAboveTheGenes", withArgument(3, "3"), 2,
                "qorvex: argument 3 (wantedClusters) '3' is above the number of genes (2); every tight cluster "
                "holds at least one gene", ""},
        Refusal{"StartKBelowOne", withArgument(4, "0"), 2,
                "qorvex: argument 4 (startK) '0' is below 1; k-means needs at least one cluster", ""},
        Refusal{"NoRounds", withArgument(10, "0"), 2,
                "qorvex: argument 10 (resampleRounds) '0' is below 1; every k needs at least one subsample", ""},
        Refusal{"RoundsThatAreNoNumber", withArgument(10, "abc"), 2,
                "qorvex: argument 10 (resampleRounds) 'abc' is below 1", ""},
        Refusal{"FractionZero", withArgument(11, "0"), 2,
                "qorvex: argument 11 (subSampFraction) '0' is not above 0; a subsample must hold genes", ""},
        Refusal{"FractionInfinite", withArgument(11, "inf"), 2,
                "qorvex: argument 11 (subSampFraction) 'inf' is not a finite number", ""},
        Refusal{"FractionNaN", withArgument(11, "NaN"), 2,
                "qorvex: argument 11 (subSampFraction) 'NaN' is not a finite number", ""},
        Refusal{"SlackInfinite", withArgument(6, "-Infinity"), 2,
                "qorvex: argument 6 (togetherSlack) '-Infinity' is not a finite number", ""},
        Refusal{"EmptyFile", command("", "empty.txt"), 1,
                "qorvex: the data file ended before all announced fields were read\n",
                "read in 0 genes and 0 samples\n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tool, ResultPathDirectoryReportsLikeAnUnopenedFile) {
  writeFile(dir_ / "d.txt", "3\t1\nid\tann\tS\ng1\ta\t1\ng2\tb\t2\ng3\tc\t3\n");
  fs::create_directory(dir_ / ("qorvex_" + kTag + ".txt"));
  const RunResult r = run(command("", "d.txt"));
  EXPECT_EQ(r.status, 1);
  ASSERT_GE(r.out.size(), 31u);
  EXPECT_EQ(r.out.substr(r.out.size() - 31), "The file 'data' was not opened\n");
  EXPECT_NE(r.err.find("the result file was not written"), std::string::npos) << r.err;
}

TEST_F(Tool, EmptyFileWritesNoDump) {
  writeFile(dir_ / "empty.txt", "");
  EXPECT_EQ(run(command("", "empty.txt")).status, 1);
  // The log is already open when the counts are read, so it exists; the dump, the running file and
  // the result file do not.
  EXPECT_EQ(files(), (std::set<std::string>{"empty.txt", "temp_log_" + kTag + ".txt"}));
  EXPECT_EQ(readFile(dir_ / ("temp_log_" + kTag + ".txt")), "read in 0 genes and 0 samples\n\n");
}

// k-means needs a k of at least 1, and each search starts one k lower than
// the one before: once the next would start below 1 no later search could
// run, so none is made.
TEST_F(Tool, FirstKBelowOneEndsTheSearches) {
  const Planted planted = plantedData(2, 5, 10, 6);
  writeFile(dir_ / "d.txt", planted.text);
  const RunResult r = run(command("", "d.txt", {"4", "1", "1", "0.1", "0.7", "5", "2", "5", "0.7", "1"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Looking for the 1th tight cluster:\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Looking for the 2th tight cluster:"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "qorvex: warning: the search for the 2th tight cluster would start at k = 0 (startK less one for "
                   "each search before it), below 1; the last 3 searches are not made\n");
  // The result still has a group for every wanted cluster and the last.
  const auto groups = groupsOf(readFile(dir_ / "qorvex_4_1_1_0.1_0.7_5_2_5_0.7_1.txt"));
  EXPECT_EQ(groups.size(), 5u);
}

TEST_F(Tool, TooFewSubsampleGenesPauseAndCountGenesAlone) {
  writeFile(dir_ / "d.txt", "4\t1\nid\tann\tS\ng1\ta\t1\ng2\tb\t1\ng3\tc\t5\ng4\td\t5\n");
  // 4 genes x 0.5 = 2 per subsample: k = 2 cannot run. Each round shows the
  // message and reads a number; at the end of the input it goes on at once.
  const RunResult r = run(command("", "d.txt", {"1", "2", "2", "0.1", "0.7", "5", "2", "3", "0.5", "1"}), "7\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected = "read in 4 genes and 1 samples\n\nLooking for the 1th tight cluster:\n";
  // The search calls for k = 2 three times, and 3 rounds are skipped in each call. The message
  // carries no newline, so the next "nclusters" line follows it directly.
  for (int call = 0; call < 3; ++call) {
    expected += "nclusters: 2\n";
    for (int round = 0; round < 3; ++round) expected += "Error: nclusters larger than subSampNum!!";
  }
  expected += "Warning: the 1th cluster not found!\n";
  EXPECT_EQ(r.out, expected);
  // Standard input is no terminal here, so nobody is told about the wait.
  EXPECT_EQ(r.err, "");
}

// An argument with text after its number is read by the number, as it
// always was, and the user is told what it was read as: every file is that
// of the same run with the number typed plainly (under its own name, since
// the parameter tag keeps the text as typed).
TEST_F(Tool, ArgumentsReadByTheirLeadingNumberAreNamedWithTheValueRead) {
  struct Case {
    int position;
    const char* typed;
    const char* plain;
  };
  const Case cases[] = {
      {10, "20e3", "20"}, {3, "2abc", "2"}, {3, "2.5", "2"}, {5, "4 ", "4"}, {12, "0x10", "0"},
      {6, "0.1abc", "0.1"}, {11, "7e-1x", "0.7"}, {7, ".7,5", "0.7"},
  };
  writeFile(dir_ / "d.txt", "6\t2\nid\tann\tA\tB\ng1\ta\t1\t2\ng2\ta\t1.1\t2\ng3\ta\t1\t2.1\n"
                             "g4\tb\t50\t-50\ng5\tb\t50.1\t-50\ng6\tb\t50\t-50.1\n");
  const std::vector<std::string> base = {"2", "2", "4", "0.1", "0.7", "5", "2", "20", "0.7", "2"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::size_t at = static_cast<std::size_t>(c.position - 3);
    std::vector<std::string> typed = base;
    typed[at] = c.typed;
    std::vector<std::string> plain = base;
    plain[at] = c.plain;
    fs::create_directory(dir_ / "typed");
    fs::create_directory(dir_ / "plain");
    const RunResult withText = run(command("typed/", "../d.txt", typed));
    const RunResult clean = run(command("plain/", "../d.txt", plain));
    ASSERT_EQ(withText.status, 0) << withText.err;
    ASSERT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.err, std::string(std::strcmp(c.plain, "0") == 0 ? "qorvex: warning: kmeansPasses (0) is below "
                                                                     "1: k-means makes one pass from a random "
                                                                     "start, as with 1\n"
                                                                   : ""));
    const std::string name = "argument " + std::to_string(c.position) + " (";
    EXPECT_EQ(withText.err.rfind("qorvex: warning: " + name, 0), 0u) << withText.err;
    EXPECT_NE(withText.err.find("'" + std::string(c.typed) + "' was read as " + c.plain + "\n"), std::string::npos)
        << withText.err;
    EXPECT_EQ(withText.out, clean.out);
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"temp_confirmData.txt", "temp_confirmData.txt"},
                                   {"temp_clust.txt", "temp_clust.txt"},
                                   {"qorvex_" + tagOf(typed) + ".txt", "qorvex_" + tagOf(plain) + ".txt"},
                                   {"temp_log_" + tagOf(typed) + ".txt", "temp_log_" + tagOf(plain) + ".txt"}}) {
      EXPECT_EQ(readFile(dir_ / "typed" / from), readFile(dir_ / "plain" / to)) << from;
    }
    fs::remove_all(dir_ / "typed");
    fs::remove_all(dir_ / "plain");
  }
}

// The membership scores and the co-membership of the clusters found, on the
// bundled leukemia data: every clustered gene gets exactly one score, in
// [1 - togetherSlack - 0.0001, 1]; each cluster's shares cover every pair of
// its genes and nearest outsiders; and every other file and standard output
// are those of the same run without the options.
TEST_F(Tool, ScoresAndCoMembershipFilesChangeNothingElse) {
  const std::vector<std::string> parameters = {"2", "8", "10", "0.1", "0.7", "5", "2", "20", "0.7", "1"};
  for (const char* sub : {"plain", "scored"}) {
    fs::create_directory(dir_ / sub);
    fs::copy_file(fs::path(QORVEX_SOURCE_DIR) / "examples" / "golub.txt", dir_ / sub / "golub.txt");
  }
  const RunResult plain = run(command("plain/", "golub.txt", parameters));
  std::vector<std::string> args = {"--scores", "scores.tsv", "--comembership", "pairs.tsv"};
  for (const std::string& a : command("scored/", "golub.txt", parameters)) args.push_back(a);
  const RunResult scored = run(args);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(scored.status, 0) << scored.err;
  EXPECT_EQ(scored.out, plain.out);
  EXPECT_EQ(scored.err, plain.err);
  for (const auto& e : fs::directory_iterator(dir_ / "plain")) {
    EXPECT_EQ(readFile(dir_ / "scored" / e.path().filename()), readFile(e.path())) << e.path().filename();
  }
  const auto groups = groupsOf(readFile(dir_ / "plain" / ("qorvex_" + tagOf(parameters) + ".txt")));
  ASSERT_EQ(groups.size(), 3u);

  // Scores: the result's groups, gene by gene in their order.
  std::istringstream scores(readFile(dir_ / "scores.tsv"));
  std::vector<std::vector<std::string>> scoredGroups(2);
  std::set<std::string> scoreTexts;
  for (std::string line; std::getline(scores, line);) {
    std::istringstream fields(line);
    std::string id, cluster, score;
    ASSERT_TRUE(std::getline(fields, id, '\t') && std::getline(fields, cluster, '\t') && std::getline(fields, score))
        << line;
    const int c = std::stoi(cluster);
    ASSERT_TRUE(c == 1 || c == 2) << line;
    scoredGroups[static_cast<std::size_t>(c - 1)].push_back(id);
    const double value = std::stod(score);
    EXPECT_GE(value, 1.0 - 0.1 - 0.0001 - 5e-7) << line;
    EXPECT_LE(value, 1.0) << line;
    scoreTexts.insert(score);
  }
  EXPECT_EQ(scoredGroups[0], groups[0]);
  EXPECT_EQ(scoredGroups[1], groups[1]);
  EXPECT_GT(scoreTexts.size(), 2u) << "the scores tell members apart";

  // Co-membership: per cluster, every pair of its genes (in the result's
  // order) and then of its outsiders, once.
  std::istringstream pairs(readFile(dir_ / "pairs.tsv"));
  std::string header;
  std::getline(pairs, header);
  EXPECT_EQ(header, "cluster\tgeneA\tgeneB\tshare");
  std::vector<std::size_t> pairCount(2, 0);
  std::vector<std::set<std::string>> shown(2);
  for (std::string line; std::getline(pairs, line);) {
    std::istringstream fields(line);
    std::string cluster, a, b, share;
    ASSERT_TRUE(std::getline(fields, cluster, '\t') && std::getline(fields, a, '\t') && std::getline(fields, b, '\t') &&
                std::getline(fields, share))
        << line;
    const std::size_t c = static_cast<std::size_t>(std::stoi(cluster) - 1);
    ASSERT_LT(c, 2u) << line;
    ++pairCount[c];
    shown[c].insert(a);
    shown[c].insert(b);
    const double value = std::stod(share);
    EXPECT_TRUE(value >= 0.0 && value <= 1.0) << line;
    const std::set<std::string> members(groups[c].begin(), groups[c].end());
    if (members.count(a) && members.count(b)) {
      EXPECT_GE(value, 1.0 - 0.1 - 0.0001 - 5e-7) << line;
    }
  }
  for (std::size_t c = 0; c < 2; ++c) {
    const std::size_t n = shown[c].size();
    EXPECT_EQ(n, groups[c].size() + 10) << "the members and ten outsiders";
    EXPECT_EQ(pairCount[c], n * (n - 1) / 2);
  }
}

// ---- Warnings about probable mistakes in the input ---------------------------

// Two tight groups of three genes over three samples, and two loners.
const std::string kSmallData =
    "8\t3\nID\tNAME\tA\tB\tC\n"
    "a1\tx\t10\t0\t0\na2\tx\t10.5\t0\t0.5\na3\tx\t9.5\t0.5\t0\n"
    "b1\ty\t0\t10\t0\nb2\ty\t0.5\t10\t0\nb3\ty\t0\t9.5\t0.5\n"
    "c1\tz\t0\t0\t0\nc2\tz\t5\t5\t5\n";
// Whole subsamples, so that every k tried can run k-means: no search stops
// early, and a run with no cause of a warning is silent.
const std::vector<std::string> kSmallParameters = {"2", "2", "4", "0.1", "0.7", "5", "2", "10", "1", "1"};

// Changes the first occurrence and no other; a text without the pattern comes back as it was. For
// "\t9.5\t" the first one is in the line of a3, not of b3.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A data file with something suspicious in it, and where possible a second file that the tool
// reads as the same numbers. Comparing the two runs shows that a warning changes neither the
// results nor standard output.
struct WarningCase {
  const char* name;
  std::string data;                      // the data file with the warning's cause
  std::string fixed;                     // the same without it, read alike ("" = no such file)
  std::vector<std::string> parameters;   // arguments 3 to 12
  std::vector<std::string> extra;        // arguments after the twelfth (left out of the fixed run)
  int status;
  // The number of warning lines must equal the number of texts, so a warning not listed here fails
  // the case too.
  std::vector<std::string> warnings;     // one text per warning line expected, each found once
};
// googletest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class ToolWarnings : public Tool, public ::testing::WithParamInterface<WarningCase> {
 protected:
  // Runs in its own directory; gives the run and every file it left there.
  std::pair<RunResult, std::map<std::string, std::string>> runIn(const std::string& sub, const std::string& data,
                                                                 const std::vector<std::string>& extra) {
    fs::create_directory(dir_ / sub);
    writeFile(dir_ / sub / "d.txt", data);
    // The prefix holds the directory, which is why the messages expected below speak of
    // 'with/d.txt'.
    std::vector<std::string> args = command(sub + "/", "d.txt", GetParam().parameters);
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = run(args);
    std::map<std::string, std::string> outputs;
    for (const auto& e : fs::directory_iterator(dir_ / sub)) {
      // The data file is left out because it differs on purpose between the two runs; file names
      // without their directory make the two maps comparable.
      if (e.path().filename() != "d.txt") outputs[e.path().filename()] = readFile(e.path());
    }
    return {r, outputs};
  }
};

TEST_P(ToolWarnings, ShownOnceOnStandardErrorAndChangeNothingElse) {
  const WarningCase& c = GetParam();
  const auto [r, outputs] = runIn("with", c.data, c.extra);
  EXPECT_EQ(r.status, c.status) << r.err;
  std::istringstream lines(r.err);
  std::vector<std::string> warningLines;
  for (std::string line; std::getline(lines, line);) {
    // Other lines on standard error, such as the error of a refused file, are not counted as
    // warnings.
    if (line.rfind("qorvex: warning: ", 0) == 0) warningLines.push_back(line);
  }
  EXPECT_EQ(warningLines.size(), c.warnings.size()) << r.err;
  for (const std::string& expected : c.warnings) {
    const auto hits = std::count_if(warningLines.begin(), warningLines.end(),
                                    [&](const std::string& l) { return l.find(expected) != std::string::npos; });
    EXPECT_EQ(hits, 1) << "'" << expected << "' in:\n" << r.err;
  }
  // A successful run without any cause is silent on standard error.
  if (c.warnings.empty() && c.status == 0) {
    EXPECT_EQ(r.err, "");
  }
  if (c.fixed.empty()) return;
  // The extra arguments are dropped here, as they may be the very cause of the warning.
  const auto [clean, cleanOutputs] = runIn("without", c.fixed, {});
  EXPECT_EQ(clean.status, c.status);
  EXPECT_EQ(r.out, clean.out);
  EXPECT_EQ(outputs, cleanOutputs);
  // The fixed file causes only the warnings that do not depend on the
  // cause removed; a file with no cause at all gives an empty stderr.
  if (c.warnings.size() <= 1) {
    EXPECT_EQ(clean.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolWarnings,
    ::testing::Values(
        WarningCase{"CleanRunIsSilent", kSmallData, kSmallData, kSmallParameters, {}, 0, {}},
        WarningCase{"NAReadAsZero", replaced(replaced(kSmallData, "b1\ty\t0", "b1\ty\tNA"), "c1\tz\t0", "c1\tz\tNA"),
                    kSmallData, kSmallParameters, {}, 0,
                    {"2 value fields of 'with/d.txt' hold text that is not a number and were read as 0 (the first: "
                     "gene line 4 (b1), sample 1 (A): 'NA'); 2 of them are NA or another spelling of a missing "
                     "value, but a missing value is an empty field"}},
        WarningCase{"WordReadAsZero", replaced(kSmallData, "c2\tz\t5\t5\t5", "c2\tz\t5\t \t5"),
                    replaced(kSmallData, "c2\tz\t5\t5\t5", "c2\tz\t5\t0\t5"), kSmallParameters, {}, 0,
                    {"1 value field of 'with/d.txt' holds text that is not a number and was read as 0 (the first: "
                     "gene line 8 (c2), sample 2 (B): ' ')"}},
        WarningCase{"TextAfterTheNumber", replaced(replaced(kSmallData, "a2\tx\t10.5", "a2\tx\t10,5"), "\t9.5\t", "\t9.5x\t"),
                    replaced(replaced(kSmallData, "a2\tx\t10.5", "a2\tx\t10"), "\t9.5\t", "\t9.5\t"),
                    kSmallParameters, {}, 0,
                    {"2 value fields of 'with/d.txt' hold text after its number, which was ignored (the first: "
                     "gene line 2 (a2), sample 1 (A): '10,5', read as 10); the decimal point must be '.', not ','"}},
        WarningCase{"TrailingBlanksAreNoText", replaced(kSmallData, "c2\tz\t5\t5\t5", "c2\tz\t5 \t5\t5  "),
                    kSmallData, kSmallParameters, {}, 0, {}},
        // A file read as holding no gene: the warnings say why, and the two
        // clusters asked for are refused (exit status 2) once it is read.
        WarningCase{"ByteOrderMark", "\xEF\xBB\xBF" + kSmallData, replaced(kSmallData, "8\t3", "0\t3"),
                    kSmallParameters, {}, 2,
                    {"'with/d.txt' starts with a byte-order mark (the bytes EF BB BF)",
                     "the count line of 'with/d.txt' gives 0 genes and 3 samples"}},
        WarningCase{"HeaderRowWithoutCountLine", kSmallData.substr(kSmallData.find("ID")), "", kSmallParameters, {}, 2,
                    {"the count line of 'with/d.txt' gives 0 genes and 0 samples: line 1 of the data file must hold "
                     "the number of genes and the number of samples, separated by a tab (a table with only a header "
                     "row of sample names, as spreadsheets and R write it, can be made into a data file with "
                     "qorvex-convert)"}},
        WarningCase{"ArgumentsAfterTheTwelfth", kSmallData, kSmallData, kSmallParameters, {"extra", "--threads"}, 0,
                    {"the arguments after the twelfth were ignored: 'extra' '--threads'"}},
        WarningCase{"MaxKBelowStartK", kSmallData, "", {"1", "4", "3", "0.1", "0.7", "5", "2", "10", "0.7", "1"}, {},
                    0, {"maxK (3) is below startK (4)"}},
        WarningCase{"RepeatedAndEmptySampleNames", replaced(kSmallData, "ID\tNAME\tA\tB\tC", "ID\tNAME\tA\t\tA"), "",
                    kSmallParameters, {}, 0,
                    {"'with/d.txt': 1 sample has no name (an empty or blank title); the first is on line 2, column 4. "
                     "It stays as written.",
                     "'with/d.txt': 1 sample repeats a name seen before; the first is 'A' on line 2, column 5 (first in "
                     "column 3). They stay separate samples."}},
        WarningCase{"MoreGeneLinesThanTheCountLineSays", replaced(kSmallData, "8\t3", "6\t3"),
                    replaced(replaced(kSmallData, "8\t3", "6\t3"), "c1\tz\t0\t0\t0\nc2\tz\t5\t5\t5\n", "\n\n"),
                    kSmallParameters, {}, 0,
                    {"the count line of 'with/d.txt' announces 6 genes, but the file goes on after them with 2 more "
                     "lines of text, which were not read"}},
        // The distances cannot tell genes apart: said, and nothing else changes.
        WarningCase{"ValuesWhoseSquaresOverflow",
                    replaced(replaced(kSmallData, "a1\tx\t10", "a1\tx\t1e160"), "b1\ty\t0", "b1\ty\t-1e160"), "",
                    kSmallParameters, {}, 0, {"squared distances between genes, or sums of values, can overflow"}},
        WarningCase{"ValuesWhoseSquaresUnderflow",
                    "3\t2\nID\tNAME\tA\tB\na\tx\t1e-160\t0\nb\tx\t0\t2e-160\nc\tx\t3e-161\t1e-160\n", "",
                    {"1", "1", "2", "0.1", "0.7", "5", "2", "3", "1", "1"}, {}, 0,
                    {"squared distances between genes fall below the smallest normal double"}},
        WarningCase{"EveryValueMissing", "3\t2\nID\tNAME\tA\tB\na\tx\t\t\nb\tx\t\t\nc\tx\t\t\n", "",
                    {"1", "1", "2", "0.1", "0.7", "5", "2", "3", "1", "1"}, {}, 0,
                    {"no gene has two present values"}},
        WarningCase{"NoSamples", "3\t0\nID\tNAME\na\tx\nb\tx\nc\tx\n", "",
                    {"1", "1", "2", "0.1", "0.7", "5", "2", "3", "1", "1"}, {}, 0,
                    {"the count line of 'with/d.txt' gives 3 genes and 0 samples", "no gene has two present values"}},
        WarningCase{"GzipStaysAnError", std::string("\x1f\x8b\x08\x00\x12\x34\x56\x78\x00\x03\xed\xc1", 12), "",
                    kSmallParameters, {}, 1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tool, GzipDataIsRefusedWithTheHint) {
  // The length is given because the NUL inside would otherwise end the string; 17 takes in the
  // literal's closing NUL. The escape \x03d swallows the letter d and is one byte, which puts the
  // first NUL at byte 15, counted from 1 as in the message.
  writeFile(dir_ / "d.gz", std::string("\x1f\x8b\x08\x08\x12\x34\x56\x78\x02\x03d.txt\0\xed", 17));
  const RunResult r = run(command("", "d.gz"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("'d.gz' holds a NUL byte (byte 15); it is not a text file but gzip-compressed (it starts with "
                       "the bytes 1F 8B): unpack it with gunzip, or convert it with qorvex-convert"),
            std::string::npos)
      << r.err;
}

// The wait of a round that cannot run k-means is explained when standard
// input is a terminal (a pseudo-terminal made by script(1)), once per run;
// and a terminal's standard error is told the result file.
TEST_F(Tool, TerminalIsToldAboutTheWaitAndTheResult) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
  writeFile(dir_ / "d.txt", "4\t1\nid\tann\tS\ng1\ta\t1\ng2\tb\t1\ng3\tc\t5\ng4\td\t5\n");
  // k = 2 with subsamples of 4 x 0.5 = 2 genes, so no round can run. Three calls of 3 rounds wait
  // nine times, hence the nine numbers given as input.
  const std::vector<std::string> parameters = {"1", "2", "2", "0.1", "0.7", "5", "2", "3", "0.5", "1"};
  const RunResult plain = run(command("", "d.txt", parameters), "1 1 1 1 1 1 1 1 1\n");
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  // Without the progress line, the recorded screen holds the messages alone.
  std::string line = quote(QORVEX_BINARY) + " --no-progress";
  for (const std::string& a : command("", "d.txt", parameters)) line += ' ' + quote(a);
  // Standard output goes to a file inside the command that script runs, while input and standard
  // error stay on the pseudo-terminal. The line is quoted twice: its arguments for the shell that
  // script starts, and the whole for the outer shell.
  const std::string shell = "cd " + quote(dir_.string()) + " && printf '1 1 1 1 1 1 1 1 1\\n' | script -qfec " +
                            quote(line + " >tty.out") + " typescript >/dev/null 2>&1";
  ASSERT_EQ(std::system(shell.c_str()), 0);
  EXPECT_EQ(readFile(dir_ / "tty.out"), plain.out);
  const std::string screen = readFile(dir_ / "typescript");
  const std::string wait = "qorvex: warning: k = 2 is not below the subsample size of 2 genes";
  const std::size_t first = screen.find(wait);
  ASSERT_NE(first, std::string::npos) << screen;
  // A second search from just behind the first hit must find nothing, although nine rounds waited.
  EXPECT_EQ(screen.find(wait, first + 1), std::string::npos) << "shown more than once:\n" << screen;
  EXPECT_NE(screen.find("waits for a number and Enter"), std::string::npos);
  EXPECT_NE(screen.find("qorvex: the result is in 'qorvex_1_2_2_0.1_0.7_5_2_3_0.5_1.txt'"), std::string::npos)
      << screen;
}

TEST_F(Tool, HelpAndVersion) {
  for (const char* option : {"--help", "-h"}) {
    const RunResult r = run({option});
    EXPECT_EQ(r.status, 0);
    for (const char* text : {"PREFIX", "wantedClusters", "kmeansPasses", "--threads", "--wait", "temp_confirmData.txt",
                             "qorvex_TAG.txt", "Example"}) {
      EXPECT_NE(r.out.find(text), std::string::npos) << option << " lacks " << text;
    }
  }
  const RunResult version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("qorvex ", 0), 0u);
  // Both options end the run before any output file is made.
  EXPECT_TRUE(files().empty());
}

// The data file with every value field blanked (a missing value) whose
// position along the file, counted over the value fields, is a multiple of
// `every`; the identifier and annotation fields stay.
std::string withMissingValues(const std::string& text, int every) {
  std::istringstream in(text);
  std::string line, out;
  int lineNumber = 0, position = 0;
  while (std::getline(in, line)) {
    // The count line and the header line pass through unchanged.
    if (lineNumber++ >= 2) {
      std::vector<std::string> fields;
      std::istringstream cells(line);
      std::string cell;
      while (std::getline(cells, cell, '\t')) fields.push_back(cell);
      line.clear();
      for (std::size_t f = 0; f < fields.size(); ++f) {
        // The counter runs on from line to line, and && advances it for value fields alone. With 8
        // samples and every = 7, positions 0 and 7 blank samples 1 and 8 of the first gene, and
        // position 14 blanks sample 7 of the second.
        if (f >= 2 && position++ % every == 0) fields[f].clear();
        // The tab is written for an emptied field as well, so the line keeps its number of fields
        // and the later values stay in their columns.
        line += (f > 0 ? "\t" : "") + fields[f];
      }
    }
    out += line + "\n";
  }
  return out;
}

// Every thread count and the reference engine (dense counts, plain k-means,
// scalar distances, one thread) write the same bytes to every file and to
// standard output, on complete data and on data with missing values.
TEST_F(Tool, ThreadCountAndEngineDoNotChangeAnyFile) {
  const Planted planted = plantedData(3, 7, 40, 8);
  const struct {
    const char* name;
    std::string text;
  } dataSets[] = {
      {"complete", planted.text},
      {"missing values", withMissingValues(planted.text, 7)},
      {"many missing values", withMissingValues(planted.text, 3)},
  };
  // The reference engine has to come first: the run at index 0 supplies the files that the others
  // are compared with. The empty list at the end is the tool with its defaults.
  const std::vector<std::vector<std::string>> options = {
      {"--reference"}, {"--threads", "1"}, {"--threads", "3"}, {"--threads", "8", "--no-progress"}, {}};
  for (const auto& dataSet : dataSets) {
    SCOPED_TRACE(dataSet.name);
    std::map<std::string, std::string> reference;
    for (std::size_t i = 0; i < options.size(); ++i) {
      const std::string sub = "run" + std::to_string(i);
      // The names run0, run1 and so on are used again for the next data set; files left from the
      // last one would enter the comparison.
      fs::remove_all(dir_ / sub);
      fs::create_directory(dir_ / sub);
      writeFile(dir_ / sub / "data.txt", dataSet.text);
      // Options stand in front of the twelve positional arguments.
      std::vector<std::string> args = options[i];
      for (const std::string& a : command(sub + "/", "data.txt")) args.push_back(a);
      const RunResult r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      std::map<std::string, std::string> outputs = {{"stdout", r.out}};
      for (const auto& e : fs::directory_iterator(dir_ / sub)) outputs[e.path().filename()] = readFile(e.path());
      if (i == 0) {
        reference = outputs;
        // Standard output, the data file, the dump, the log, the running file and the result file.
        // A missing or additional file shows here before the maps are compared.
        EXPECT_EQ(reference.size(), 6u);
        // The search does find clusters here, so the engines have something to disagree on.
        EXPECT_NE(reference["temp_clust.txt"].find("NONE"), std::string::npos);
      } else {
        EXPECT_EQ(outputs, reference) << "options " << i;
      }
    }
  }
}

TEST_F(Tool, TwelveArgumentsAreAlwaysPositional) {
  // A prefix that looks like an option is still the prefix on a twelve-argument line.
  fs::create_directory(dir_ / "--threads");
  writeFile(dir_ / "--threads" / "d.txt", "1\t1\nid\tann\tS\ng\ta\t1\n");
  // Twelve arguments in all, the first being "--threads/"; the run succeeds and its result lands
  // in the directory of that name.
  const RunResult r = run(command("--threads/", "d.txt", {"0", "2", "3", "0.1", "0.7", "5", "2", "1", "0.5", "1"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files().count("--threads/qorvex_0_2_3_0.1_0.7_5_2_1_0.5_1.txt"), 1u);
  EXPECT_EQ(run({"--threads", "0", "a", "b"}).status, 2);
}

// The progress line appears only on a terminal (a pseudo-terminal made by
// script(1) here), and never changes standard output or the log.
TEST_F(Tool, ProgressLineOnATerminalOnly) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
  const Planted planted = plantedData(2, 6, 20, 6);
  writeFile(dir_ / "data.txt", planted.text);
  // A run without a terminal sets the standard: nothing on standard error, and the output and log
  // that the two terminal runs must repeat.
  const RunResult plain = run(command("", "data.txt"));
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  const std::string log = readFile(dir_ / ("temp_log_" + kTag + ".txt"));
  for (const bool disabled : {false, true}) {
    std::string line = quote(QORVEX_BINARY) + (disabled ? " --no-progress" : "");
    for (const std::string& a : command("", "data.txt")) {
      line += ' ';
      line += quote(a);
    }
    std::string shell = "cd ";
    shell += quote(dir_.string());
    shell += " && script -qfec ";
    // Standard output leaves the terminal here, so what script records is standard error, where
    // the progress line is drawn.
    shell += quote(line + " >tty.out");
    shell += " typescript >/dev/null 2>&1 </dev/null";
    ASSERT_EQ(std::system(shell.c_str()), 0);
    EXPECT_EQ(readFile(dir_ / "tty.out"), plain.out);
    // Each run writes the log under the same name, so this reads the one from the run just made,
    // not the file read before the loop.
    EXPECT_EQ(readFile(dir_ / ("temp_log_" + kTag + ".txt")), log);
    const std::string screen = readFile(dir_ / "typescript");
    // The numbers come from kParameters: 3 clusters wanted, starting at k = 4, with 20 rounds.
    const bool drawn = screen.find("qorvex: cluster 1 of 3, k = 4, round 20 of 20") != std::string::npos;
    EXPECT_EQ(drawn, !disabled) << screen;
    // A carriage return and the terminal code that erases to the end of the line, used to redraw
    // or clear the progress line; with --no-progress neither may appear.
    EXPECT_EQ(screen.find("\r\033[K") != std::string::npos, !disabled);
  }
}

// Runs of the tool inside one process, as the benchmarks make them: each
// has a generator of its own, whatever an earlier run (seeded or not) left,
// so every file is that of the program run on its own; and the figures of
// the search reach the ones handed in.
TEST_F(Tool, RunsInOneProcessEqualRunsOfTheirOwn) {
  writeFile(dir_ / "data.txt", plantedData(3, 7, 40, 8).text);
  struct Case {
    const char* name;
    std::vector<std::string> leading;
  };
  const Case cases[] = {
      {"plain", {}},
      {"seeded", {"--seed", "5"}},
      {"plain after a seeded run", {}},
      {"round streams", {"--round-streams", "--threads", "2"}},
      {"plain after round streams", {}},
      {"reference", {"--reference"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* sub : {"own", "in"}) {
      fs::remove_all(dir_ / sub);
      fs::create_directory(dir_ / sub);
      fs::copy_file(dir_ / "data.txt", dir_ / sub / "data.txt");
    }
    std::vector<std::string> ownArgs = c.leading;
    for (const std::string& a : command("own/", "data.txt")) ownArgs.push_back(a);
    const RunResult own = run(ownArgs);
    ASSERT_EQ(own.status, 0) << own.err;

    std::vector<std::string> args = {"qorvex"};
    args.insert(args.end(), c.leading.begin(), c.leading.end());
    for (const std::string& a : command((dir_ / "in").string() + "/", "data.txt")) args.push_back(a);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    qorvex::SearchFigures figures;
    qorvex::RunHooks hooks;
    hooks.figures = &figures;
    // Standard output of the run goes to a file of its own.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    std::FILE* out = std::fopen((dir_ / "in.stdout").c_str(), "w");
    ASSERT_NE(out, nullptr);
    ::dup2(::fileno(out), STDOUT_FILENO);
    const int status = qorvex::runCommandLine(static_cast<int>(args.size()), argv.data(), hooks);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::fclose(out);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(dir_ / "in.stdout"), own.out);
    std::size_t compared = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "own")) {
      EXPECT_EQ(readFile(dir_ / "in" / e.path().filename()), readFile(e.path())) << e.path().filename();
      ++compared;
    }
    EXPECT_EQ(compared, 5u);  // the data, the dump, the log, the running and the result file
    if (c.leading.empty() || c.leading[0] != "--reference") {
      EXPECT_GT(figures.movesTogether + figures.movesOrdered, 0);
    }
  }
}

}  // namespace
