// The tool with --seed and --round-streams, run as a user runs it: every file
// the same for every thread count, seeds that change the clusters, refused
// seed texts, and the plain command line still giving today's bytes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "file_helpers.h"
#include "stream_cases.h"

namespace {

namespace fs = std::filesystem;
using qorvex::testfiles::quote;
using qorvex::testfiles::readFile;
using qorvex::testfiles::writeFile;

using qorvex::testfiles::RunResult;

// Each test runs the real binary in subdirectories of one scratch directory and judges it by exit
// status, captured output and the files it leaves. The fixture makes that directory before a test,
// and run() gives each run its own working directory there, so runs of one test can be compared
// afterwards. line() builds the command line for the tests that pass options, while the last test
// spells out its own and compares a digest of the result file.
class RoundStreamsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time, in one process or
    // several, out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("qorvex-streams-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A failed test leaves its directory behind, and a later process may get the same id, so old
    // files are cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // After a failure the files stay on disk for inspection.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Runs the tool inside `sub` (created, with `data` as data.txt).
  RunResult run(const std::string& sub, const std::string& data, const std::vector<std::string>& args) {
    fs::create_directories(dir_ / sub);
    if (!data.empty()) writeFile(dir_ / sub / "data.txt", data);
    std::vector<std::string> command = {QORVEX_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    // The captured output goes beside `sub`, not into it, so that a listing of `sub` does not
    // include it.
    return qorvex::testfiles::runIn(dir_ / sub, command, dir_ / (sub + ".out"), dir_ / (sub + ".err"));
  }

  fs::path dir_;
};

// Options go first, then the two fixed arguments, then the parameters in their given order. The
// data file is named without a path because run() writes it into the directory the tool runs in.
std::vector<std::string> line(const std::vector<std::string>& options, const std::vector<std::string>& parameters) {
  std::vector<std::string> args = options;
  args.push_back("");
  args.push_back("data.txt");
  args.insert(args.end(), parameters.begin(), parameters.end());
  return args;
}

TEST_F(RoundStreamsTool, EveryFileTheSameForEveryThreadCountAndEngine) {
  for (const auto& c : qorvex::streamcases::cases()) {
    SCOPED_TRACE(c.name);
    const std::string data = qorvex::streamcases::dataText(c.seed, c.genes, c.samples, c.groups, c.missingPercent);
    std::map<std::string, std::string> reference;
    std::string referenceOut, referenceErr;
    // The reference engine (plain k-means, one thread) gives the same too.
    for (const char* threads : {"1", "2", "3", "8", "reference"}) {
      std::vector<std::string> options = {"--no-progress"};
      if (std::string(threads) == "reference") {
        options.push_back("--reference");
      } else {
        options.insert(options.end(), {"--threads", threads});
      }
      options.insert(options.end(), c.options.begin(), c.options.end());
      options.push_back("--round-streams");
      const std::string sub = std::string(c.name) + "-" + threads;
      const RunResult r = run(sub, data, line(options, c.parameters));
      // A failed run ends the whole test here, so the remaining cases are not tried.
      ASSERT_EQ(r.status, 0) << r.err;
      const auto files = qorvex::streamcases::filesOf(dir_ / sub);
      // The first run, with one thread, fills the reference and the later ones are compared with
      // it. The file count is checked only here, since equal maps have equal sizes.
      if (reference.empty()) {
        reference = files;
        referenceOut = r.out;
        referenceErr = r.err;
        EXPECT_EQ(files.size(), 5u);
      } else {
        EXPECT_EQ(files, reference) << "threads " << threads;
        EXPECT_EQ(r.out, referenceOut) << "threads " << threads;
        // The same warnings (skipped k), or none.
        EXPECT_EQ(r.err, referenceErr) << "threads " << threads;
      }
    }
  }
}

TEST_F(RoundStreamsTool, SeedsChangeTheStreamAndRepeatExactly) {
  const auto& c = qorvex::streamcases::cases()[0];
  const std::string data = qorvex::streamcases::dataText(c.seed, c.genes, c.samples, c.groups, c.missingPercent);
  // Both names carry the run's parameters joined by underscores, so they must change together with
  // the parameters of the first case.
  const std::string result = "qorvex_3_4_7_0.1_0.7_5_2_12_0.7_1.txt";
  const std::string log = "temp_log_3_4_7_0.1_0.7_5_2_12_0.7_1.txt";
  struct Variant {
    const char* name;
    std::vector<std::string> options;
  };
  // The last variant gives the same two options as the one before in the other order, so their
  // equality also shows that the order does not matter.
  const Variant variants[] = {{"plain", {}},
                              {"seed1", {"--seed", "1"}},
                              {"seed1again", {"--seed", "1"}},
                              {"seed2", {"--seed", "2"}},
                              {"streams", {"--round-streams"}},
                              {"streams-seed1", {"--seed", "1", "--round-streams"}},
                              {"streams-seed1-again", {"--round-streams", "--seed", "1"}}};
  std::map<std::string, std::string> logs;
  for (const Variant& v : variants) {
    std::vector<std::string> options = v.options;
    options.push_back("--no-progress");
    const RunResult r = run(v.name, data, line(options, c.parameters));
    ASSERT_EQ(r.status, 0) << v.name << ": " << r.err;
    // The log records the candidates' sizes and matches k by k.
    logs[v.name] = readFile(dir_ / v.name / log) + readFile(dir_ / v.name / result);
  }
  EXPECT_EQ(logs["seed1"], logs["seed1again"]);
  EXPECT_EQ(logs["streams-seed1"], logs["streams-seed1-again"]);
  // The planted groups are found whatever the stream; the files still
  // differ somewhere in gene order or the noise group for different streams.
  const std::vector<std::string> distinct = {"plain", "seed1", "seed2", "streams", "streams-seed1"};
  for (std::size_t a = 0; a < distinct.size(); ++a) {
    // Starting at a + 1 compares each pair once: 10 pairs for the 5 names.
    for (std::size_t b = a + 1; b < distinct.size(); ++b) {
      EXPECT_NE(logs[distinct[a]], logs[distinct[b]]) << distinct[a] << " vs " << distinct[b];
    }
  }
}

TEST_F(RoundStreamsTool, BadSeedTextsAreRefused) {
  const std::string data = "2\t1\nid\tann\tS\ng1\ta\t1\ng2\tb\t2\n";
  const std::vector<std::string> parameters = {"1", "2", "3", "0.1", "0.7", "5", "2", "3", "0.7", "1"};
  // 2147483648 is one above the largest seed, and the last text is too large even for 64 bits.
  // "+5" is refused for its sign although its value is in range.
  const char* texts[] = {"-1", "2147483648", "1e3", "", "12x", "+5", "99999999999999999999"};
  int i = 0;
  for (const char* text : texts) {
    // Directories are numbered because the texts themselves would make poor names, one of them
    // being empty.
    const std::string sub = "bad" + std::to_string(i++);
    const RunResult r = run(sub, data, line({"--seed", text}, parameters));
    EXPECT_EQ(r.status, 2) << text;
    EXPECT_NE(r.err.find("--seed needs a whole number from 0 to 2147483647"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Here --seed is the last argument and has no value at all.
  const RunResult missing = run("missing", data, {"--seed"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("--seed needs a whole number"), std::string::npos) << missing.err;
}

TEST_F(RoundStreamsTool, PlainCommandLineKeepsTodaysBytesOnTheBundledData) {
#ifndef NDEBUG
  GTEST_SKIP() << "the whole example takes minutes without optimisation; the optimised build runs this";
#endif
  if (std::system("command -v md5sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "md5sum is not installed";
  const std::string data = readFile(fs::path(QORVEX_SOURCE_DIR) / "examples" / "golub.txt");
  ASSERT_FALSE(data.empty());
  const RunResult r = run("golub", data, {"", "data.txt", "3", "10", "15", "0.1", "0.7", "5", "3", "100", "0.7", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Progress is not switched off in this run, so the check also covers that none is written to a
  // redirected error stream.
  EXPECT_EQ(r.err, "");
  // Reading from standard input keeps the path out of md5sum's output, which then starts with the
  // digest.
  const std::string command = "md5sum < " + quote((dir_ / "golub" / "qorvex_3_10_15_0.1_0.7_5_3_100_0.7_1.txt").string()) +
                              " > " + quote((dir_ / "md5").string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  // An MD5 digest is 32 hexadecimal digits; the rest of the line is cut off. Any changed byte in
  // the result file, even in its layout, shows up here.
  EXPECT_EQ(readFile(dir_ / "md5").substr(0, 32), "eacca3c0275dc7e5385efd1dbd50d456");
}

}  // namespace
