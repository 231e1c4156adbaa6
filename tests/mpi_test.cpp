// qorvex-mpi under mpirun against the one-process tool: every file and
// standard output the same as `qorvex --round-streams` for 1, 2 and 3 ranks
// and 1 or 2 threads each, command-line refusals made once, by rank 0, and
// a rank that fails ending the whole job.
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

class MpiTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system(("command -v " + quote(QORVEX_MPIEXEC) + " >/dev/null 2>&1").c_str()) != 0) {
      GTEST_SKIP() << "mpirun (" << QORVEX_MPIEXEC << ") is not installed";
    }
    dir_ = fs::temp_directory_path() /
           ("qorvex-mpi-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  // Runs `launcher` + `args` inside `sub` (created, with `data` as data.txt).
  RunResult run(const std::string& sub, const std::string& data, const std::vector<std::string>& launcher,
                const std::vector<std::string>& args, const std::string& environment = "") {
    fs::create_directories(dir_ / sub);
    if (!data.empty()) writeFile(dir_ / sub / "data.txt", data);
    // Open MPI refuses root without its allow-root setting; the library's
    // own allocations at start-up are no leak of the program's.
    std::vector<std::string> command = launcher;
    command.insert(command.end(), args.begin(), args.end());
    return qorvex::testfiles::runIn(dir_ / sub, command, dir_ / (sub + ".out"), dir_ / (sub + ".err"),
                                    "OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 ASAN_OPTIONS=detect_leaks=0 " +
                                        environment);
  }

  static std::vector<std::string> mpirun(int ranks) {
    return {QORVEX_MPIEXEC, "--oversubscribe", "--bind-to", "none", "-np", std::to_string(ranks), QORVEX_MPI_BINARY};
  }

  fs::path dir_;
};

std::vector<std::string> line(const std::vector<std::string>& options, const std::vector<std::string>& parameters) {
  std::vector<std::string> args = options;
  args.push_back("");
  args.push_back("data.txt");
  args.insert(args.end(), parameters.begin(), parameters.end());
  return args;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(MpiTool, EveryFileTheSameAsOneProcessForAnyRanksAndThreads) {
  for (const auto& c : qorvex::streamcases::cases()) {
    SCOPED_TRACE(c.name);
    const std::string data = qorvex::streamcases::dataText(c.seed, c.genes, c.samples, c.groups, c.missingPercent);
    std::vector<std::string> options = {"--no-progress"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    options.push_back("--round-streams");
    const std::string single = std::string(c.name) + "-single";
    const RunResult one = run(single, data, {QORVEX_BINARY}, line(options, c.parameters));
    ASSERT_EQ(one.status, 0) << one.err;
    const auto reference = qorvex::streamcases::filesOf(dir_ / single);
    const struct {
      int ranks;
      const char* threads;
    } layouts[] = {{1, "2"}, {2, "1"}, {3, "2"}, {2, "reference"}};
    for (const auto& layout : layouts) {
      SCOPED_TRACE(::testing::Message() << layout.ranks << " ranks x " << layout.threads << " threads");
      // The reference engine (plain k-means, one thread on every rank) too.
      std::vector<std::string> args = {"--threads", layout.threads};
      if (std::string(layout.threads) == "reference") args = {"--reference"};
      args.insert(args.end(), options.begin(), options.end());
      const std::string sub = std::string(c.name) + "-" + std::to_string(layout.ranks) + "-" + layout.threads;
      const RunResult r = run(sub, data, mpirun(layout.ranks), line(args, c.parameters));
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, one.out);
      EXPECT_EQ(qorvex::streamcases::filesOf(dir_ / sub), reference);
      // The warnings of the one-process run (rank 0's), under the name of
      // this program, and no rank failed.
      std::string expected = one.err;
      for (std::size_t at = 0; (at = expected.find("qorvex: ", at)) != std::string::npos; at += 12) {
        expected.replace(at, 8, "qorvex-mpi: ");
      }
      EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("rank "), std::string::npos) << r.err;
    }
  }
}

TEST_F(MpiTool, RefusalsComeOnceFromRankZero) {
  const std::string data = "2\t1\nid\tann\tS\ng1\ta\t1\ng2\tb\t2\n";
  const std::vector<std::string> parameters = {"1", "2", "3", "0.1", "0.7", "5", "2", "3", "0.7", "1"};
  struct Refusal {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Refusal refusals[] = {
      {"NoRoundStreams", line({"--threads", "1"}, parameters), 2, "only with --round-streams"},
      {"PlainTwelve", line({}, parameters), 2, "only with --round-streams"},
      {"BadSeed", line({"--round-streams", "--seed", "x"}, parameters), 2, "--seed needs a whole number"},
      {"BadFraction", line({"--round-streams"}, {"1", "2", "3", "0.1", "0.7", "5", "2", "3", "1.5", "1"}), 2,
       "subSampFraction"},
      {"MissingData", {"--round-streams", "", "none.txt", "1", "2", "3", "0.1", "0.7", "5", "2", "3", "0.7", "1"}, 1,
       "none.txt': No such file"},
      {"TooFew", {"--round-streams", "", "data.txt"}, 2, "usage: qorvex"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const RunResult r = run(refusal.name, data, mpirun(3), refusal.args);
    EXPECT_EQ(r.status, refusal.status) << r.err;
    EXPECT_EQ(occurrences(r.err, refusal.message), 1u) << r.err;
  }
}

TEST_F(MpiTool, AFailingRankEndsTheWholeJob) {
  // A job left hanging would hold the test up forever: the launcher runs
  // under a generous time limit, whose status (124) marks a hang.
  if (std::system("command -v timeout >/dev/null 2>&1") != 0) GTEST_SKIP() << "timeout is not installed";
  const auto& planted = qorvex::streamcases::cases().front();
  const std::string data =
      qorvex::streamcases::dataText(planted.seed, planted.genes, planted.samples, planted.groups, planted.missingPercent);
  struct Failure {
    const char* name;
    const char* asked;  // QORVEX_MPI_TEST_FAILURE
    int ranks;
    const char* threads;
    const char* message;
  };
  const Failure failures[] = {
      // An error in a serving rank's rounds: its message, and the job ends.
      {"ErrorOnRankOne", "1", 3, "2", "qorvex-mpi: rank 1: failing in its rounds"},
      {"ErrorOnTheLastRank", "2", 3, "1", "qorvex-mpi: rank 2: failing in its rounds"},
      // Rank 0's own rounds failing: the run's error, as a one-process run reports it.
      {"ErrorOnRankZero", "0", 2, "2", "qorvex-mpi: failing in its rounds"},
      // A rank that dies outright (killed, crashed): the launcher names it.
      {"RankOneKilled", "1:kill", 2, "1", "rank 1"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    std::vector<std::string> launcher = {"timeout", "-k", "10", "120"};
    const std::vector<std::string> job = mpirun(f.ranks);
    launcher.insert(launcher.end(), job.begin(), job.end());
    const RunResult r = run(f.name, data, launcher,
                            line({"--threads", f.threads, "--no-progress", "--round-streams"}, planted.parameters),
                            std::string("QORVEX_MPI_TEST_FAILURE=") + f.asked);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.status, 124) << "the job was still running at the time limit\n" << r.err;
    EXPECT_NE(r.err.find(f.message), std::string::npos) << r.err;
  }
}

}  // namespace
