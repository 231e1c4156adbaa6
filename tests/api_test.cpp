// The library entry point against the command line: the same result file
// byte for byte and the same standard output, on the bundled data and on a
// random matrix with missing values; repeat calls, thread counts and
// concurrent calls that change nothing; refusals that name the argument;
// the stop hook.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_helpers.h"
#include "io/io.h"
#include "qorvex/qorvex.h"
#include "random/random.h"
#include "random/testing.h"

namespace {

namespace fs = std::filesystem;
using qorvex::testfiles::quote;
using qorvex::testfiles::readFile;
using qorvex::testfiles::writeFile;

// A matrix read by the tool's own reader, with the view the library takes.
struct Loaded {
  // The matrix owns the values and names, while the flags are a flat copy with one byte per cell,
  // in the same cell order as the values.
  qorvex::ExpressionMatrix matrix;
  std::vector<std::uint8_t> present;
  // Builds a view over this object's own storage: the values go in as a pointer and a length, so
  // the Loaded has to outlive the view and keep its matrix unchanged in the meantime.
  qorvex::MatrixView view() const {
    qorvex::MatrixView v;
    v.geneCount = matrix.geneCount;
    v.sampleCount = matrix.sampleCount;
    // The cast comes before the multiplication, so the cell count is computed in size_t and not in
    // int.
    v.values = {matrix.values.data(), static_cast<std::size_t>(matrix.geneCount) * matrix.sampleCount};
    v.present = present;
    v.geneIDs = matrix.geneID;
    v.sampleNames = matrix.sampleName;
    return v;
  }
};

// Reads in file order: the count line first, then the body, which needs those counts. The counts
// are also stored in the matrix before the body is read.
Loaded load(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  EXPECT_NE(file, nullptr) << path;
  Loaded loaded;
  qorvex::DataFileReader reader(file, path.string());
  const qorvex::CountLine counts = qorvex::readCountLine(reader);
  loaded.matrix.geneCount = counts.geneCount;
  loaded.matrix.sampleCount = counts.sampleCount;
  qorvex::readExpressionBody(reader, counts, loaded.matrix);
  std::fclose(file);
  const qorvex::FlagTable& p = loaded.matrix.present;
  // Flattens the flag table to rows times cols bytes, so that one index addresses the same cell in
  // the values and in the flags.
  loaded.present.assign(p.data(), p.data() + static_cast<std::size_t>(p.rows()) * p.cols());
  return loaded;
}

// Joins the arguments with underscores into the part of a file name the tool derives from them:
// {"2", "5", "0.1"} gives 2_5_0.1. It works on the strings as given to the command line, because a
// number printed anew could be spelled differently and the file would not be found.
std::string tagOf(const std::vector<std::string>& parameters) {
  std::string tag;
  for (const std::string& p : parameters) {
    if (!tag.empty()) tag += '_';
    tag += p;
  }
  return tag;
}

// Everything written to a temporary file, which is closed.
std::string fileText(std::FILE* file) {
  // The position after the last write is the length of the text, so ftell has to come before
  // rewind.
  std::string text(static_cast<std::size_t>(std::ftell(file)), '\0');
  std::rewind(file);
  EXPECT_EQ(std::fread(text.data(), 1, text.size(), file), text.size());
  std::fclose(file);
  return text;
}

// The result file the tool writes for these labels: a group per wanted
// cluster and the last one, or, when more clusters were wanted than there are
// genes and the searches stopped early, a group per search made and the last.
std::string resultFileText(const qorvex::ExpressionMatrix& matrix, std::int64_t wanted, int searchesMade,
                           const std::vector<int>& labels) {
  // Both conditions must hold for the shorter form. With 6 genes, 6 wanted and 2 searches made, 6
  // > 6 is false, so groups stays 6 and seven groups are written, the empty ones included. With 8
  // wanted instead, groups would be 2 and three would be written.
  const std::int64_t groups = searchesMade < wanted && wanted > matrix.geneCount ? searchesMade : wanted;
  std::FILE* out = std::tmpfile();
  qorvex::writeResultBody(out, matrix, groups + 1, labels, 3);
  return fileText(out);
}

// Genes of a fixed integer recurrence: a few planted groups and noise, with
// about one value in twelve missing.
std::string randomDataFile(int genes, int samples, std::uint64_t seed) {
  // The state wraps modulo 2^64, which is well defined for unsigned integers, so a seed gives the
  // same text on every platform. The shift keeps the upper 31 bits, since the low bits of such a
  // recurrence repeat after short periods.
  std::uint64_t state = seed;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  // The text starts with a line of the two counts, then a heading line with two label columns and
  // one column per sample, S0 onwards.
  std::string text = std::to_string(genes) + "\t" + std::to_string(samples) + "\ngeneID\tannotation";
  for (int s = 0; s < samples; ++s) text += "\tS" + std::to_string(s);
  text += "\n";
  for (int g = 0; g < genes; ++g) {
    text += 'g';
    text += std::to_string(g);
    text += "\tgene ";
    text += std::to_string(g);
    // One draw per gene picks its group. Draws are consumed in a fixed order, so adding or moving
    // a call to next() changes all data after it and with it what the tests cluster.
    const int group = static_cast<int>(next() % 4);
    for (int s = 0; s < samples; ++s) {
      text += '\t';
      // The tab is already written, so skipping the number leaves an empty field, which stands for
      // a missing value. A missing cell uses one draw, a present one two.
      if (next() % 12 == 0) continue;
      // Group 3 is pure noise around 0. Groups 0, 1 and 2 swing between plus and minus 8, 16 and
      // 24, with the high samples shifted by the group: group 1 has +16 at samples 2, 5 and 8 and
      // -16 elsewhere.
      const double base = group == 3 ? 0.0 : ((s + group) % 3 == 0 ? 8.0 : -8.0) * (group + 1);
      char buffer[32];
      // The noise is a multiple of 0.002 from -2.000 to 1.998, small beside the gap of at least 16
      // between high and low samples of a planted group. Three decimals are enough to write it
      // without loss.
      std::snprintf(buffer, sizeof buffer, "%.3f", base + static_cast<double>(next() % 2000) / 500.0 - 2.0);
      text += buffer;
    }
    text += '\n';
  }
  return text;
}

// Turns the ten command-line arguments, in their command-line order, into the library's
// parameters. Tool and library are thus driven from one list and cannot drift apart. The list must
// have all ten entries, as the indexes are not checked.
qorvex::SearchParameters parametersOf(const std::vector<std::string>& args) {
  qorvex::SearchParameters p;
  p.wantedClusters = std::stoll(args[0]);
  p.startK = std::stoll(args[1]);
  p.maxK = std::stoll(args[2]);
  p.togetherSlack = std::stod(args[3]);
  p.matchThreshold = std::stod(args[4]);
  p.candidateLimit = std::stoll(args[5]);
  p.stableRunNeeded = std::stoll(args[6]);
  p.resampleRounds = std::stoll(args[7]);
  p.subSampFraction = std::stod(args[8]);
  p.kmeansPasses = std::stoll(args[9]);
  return p;
}

// An observer made of callables, each optional: what a test wants to see of
// a call. Progress comes as (wanted cluster, k, rounds done, rounds), k and
// the counts 0 when a wanted cluster's search begins.
struct Hooks : qorvex::SearchObserver {
  // An unset callable is skipped, so a test assigns just the hooks it needs.
  std::function<void(const std::string&)> onLine;
  std::function<void(const std::string&)> onScreenOnly;
  std::function<void(int, int)> onPause;
  std::function<void(const std::string&)> onWarning;
  std::function<void(const qorvex::FoundCluster&)> onClusterFound;
  std::function<void(int, int, int, int)> onProgress;
  std::function<bool()> stop;
  // The wanted cluster last announced by seeking(). roundDone() is not told which cluster its
  // round belongs to, so the number is kept here for onProgress.
  int cluster = 0;

  void line(const std::string& text) override {
    if (onLine) onLine(text);
  }
  void screenOnly(const std::string& text) override {
    if (onScreenOnly) onScreenOnly(text);
  }
  void pause(int nclusters, int subSampNum) override {
    if (onPause) onPause(nclusters, subSampNum);
  }
  void warning(const std::string& text) override {
    if (onWarning) onWarning(text);
  }
  void clusterFound(const qorvex::FoundCluster& found) override {
    if (onClusterFound) onClusterFound(found);
  }
  void seeking(int wantedCluster) override {
    cluster = wantedCluster;
    // A k of 0 marks the start of a search, which lets a test tell this call from a finished
    // round.
    if (onProgress) onProgress(wantedCluster, 0, 0, 0);
  }
  void roundDone(int k, int done, int rounds) override {
    if (onProgress) onProgress(cluster, k, done, rounds);
  }
  // Without a stop callable the answer is false and the search goes on. With one, each question
  // leads to exactly one call of it, which the counting tests depend on.
  bool stopRequested() override { return stop && stop(); }
};

// Nothing is put between the pieces: the result is compared byte for byte with the tool's output,
// so line breaks have to come from the pieces themselves.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

// The engine's fatal faults end the process, some with status 0: inside a
// library test that must not pass for success.
std::atomic<bool> insideLibraryTest{false};
// Runs as an exit handler. It ends the process with _Exit because calling exit again from a
// handler is undefined, and status 3 replaces a status of 0 that would look like a passed run.
void failIfEndedInsideATest() {
  if (insideLibraryTest) {
    std::fputs("the process ended inside a library test\n", stderr);
    std::_Exit(3);
  }
}

// Gives each test an empty directory of its own and marks the time during which the process must
// not end. The flag is raised in SetUp and lowered in TearDown, so the normal exit after the last
// test passes the handler unnoticed.
class Library : public ::testing::Test {
 protected:
  // Registered once for the whole suite; the flag, not the registration, decides whether the
  // handler acts.
  static void SetUpTestSuite() { std::atexit(failIfEndedInsideATest); }
  void SetUp() override {
    insideLibraryTest = true;
    // The process number and the test name together keep test programs running side by side out of
    // each other's files.
    dir_ = fs::temp_directory_path() /
           ("qorvex-api-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same number is cleared first, so that no old
    // result file can be taken for a new one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    insideLibraryTest = false;
    // After a failure the directory stays, with the tool's output and result files in it for
    // inspection.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Runs the tool on `data` in the test directory; returns its standard
  // output and leaves the result file for resultFile().
  std::string runTool(const std::string& data, const std::vector<std::string>& parameters,
                      const std::vector<std::string>& leading = {}) {
    // The tool is started inside the test directory because it writes its result, log and cluster
    // files to the current one. Every variable part is quoted for the shell.
    std::string command = "cd " + quote(dir_.string()) + " && " + quote(QORVEX_BINARY) + " --threads 2";
    for (const std::string& option : leading) {
      command += ' ';
      command += quote(option);
    }
    command += " '' " + quote(data);
    for (const std::string& p : parameters) {
      command += ' ';
      command += quote(p);
    }
    // With standard input at /dev/null, a pause that reads a key gets end of file at once and
    // cannot hang the test. The two output streams go to separate files because they are checked
    // separately.
    command += " </dev/null >.stdout 2>.stderr";
    const int raw = std::system(command.c_str());
    // The value from system() is a wait status, so a normal exit and an exit code of 0 are tested
    // apart. On failure the tool's own error text is shown.
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << readFile(dir_ / ".stderr");
    return readFile(dir_ / ".stdout");
  }
  // Finds the file by the name built from the arguments, so the list must be spelled exactly as it
  // was for runTool().
  std::string resultFile(const std::vector<std::string>& parameters) {
    return readFile(dir_ / ("qorvex_" + tagOf(parameters) + ".txt"));
  }

  fs::path dir_;
};

const fs::path kGolub = fs::path(QORVEX_SOURCE_DIR) / "examples" / "golub.txt";
// In the order parametersOf() reads: 2 clusters wanted, k from 5 to 8, slack 0.1, threshold 0.7, 5
// candidates, a stable run of 3, 12 rounds, fraction 0.7 and 1 pass.
const std::vector<std::string> kGolubParameters = {"2", "5", "8", "0.1", "0.7", "5", "3", "12", "0.7", "1"};
// The stop test counts on two of these values: the 3 wanted clusters and the 20 resampling rounds.
const std::vector<std::string> kSmallParameters = {"3", "3", "7", "0.1", "0.7", "5", "2", "20", "0.7", "2"};

qorvex::SearchOptions withThreads(int threads) {
  qorvex::SearchOptions options;
  options.threads = threads;
  return options;
}

// Each case runs the tool first and then the library on the same file, and compares every text the
// tool left behind with what the library returned or reported through its hooks.
TEST_F(Library, SameResultFileAndOutputAsTheCommandLine) {
  // The leading options and the last two fields describe the same settings twice, once for the
  // tool and once for the library, and have to be changed together.
  struct Case {
    const char* name;
    std::string text;  // empty: the bundled golub file
    std::vector<std::string> parameters;
    bool pauses;  // k reaches the subsample size: screen-only messages and pauses
    std::vector<std::string> leading = {};  // the command line's options
    std::optional<std::int64_t> seed = {};  // the same as the library's
    bool roundStreams = false;
  };
  // The cases cover the ordinary path and the borders: a single sample, no wanted cluster, an
  // empty range of k, and genes running out. For k above the subsample, 8 genes at fraction 0.7
  // give a subsample of 5 while k goes from 4 to 7.
  const Case cases[] = {
      {"golub", "", kGolubParameters, false},
      {"random, missing values", randomDataFile(240, 9, 7), kSmallParameters, false},
      {"random, one sample", randomDataFile(60, 1, 11), {"2", "2", "5", "0.1", "0.7", "5", "2", "10", "0.7", "1"}, false},
      {"no cluster wanted", randomDataFile(40, 4, 3), {"0", "2", "4", "0.1", "0.7", "5", "2", "10", "0.7", "1"}, false},
      {"first k below one", randomDataFile(40, 4, 5), {"2", "1", "4", "0.1", "0.7", "5", "2", "10", "0.7", "1"}, false},
      {"maxK below startK", randomDataFile(40, 4, 5), {"2", "4", "3", "0.1", "0.7", "5", "2", "10", "0.7", "1"}, false},
      {"k above the subsample", randomDataFile(8, 3, 9), {"1", "4", "7", "0.1", "0.7", "5", "2", "3", "0.7", "1"}, true},
      {"golub, round streams, seed 5", "", kGolubParameters, false, {"--round-streams", "--seed", "5"}, 5, true},
      {"random, round streams", randomDataFile(240, 9, 13), kSmallParameters, false, {"--round-streams"}, {}, true},
      {"random, seed alone", randomDataFile(240, 9, 17), kSmallParameters, false, {"--seed", "2147483647"},
       2147483647, false},
      {"k above the subsample, round streams", randomDataFile(8, 3, 9),
       {"1", "4", "7", "0.1", "0.7", "5", "2", "3", "0.7", "1"}, true, {"--round-streams", "--seed", "0"}, 0, true},
      // Each search takes one triple of identical genes: after two no gene
      // is left, and the searches stop.
      {"as many wanted as genes",
       "6\t2\nid\tann\tA\tB\ng1\ta\t1\t2\ng2\ta\t1\t2\ng3\ta\t1\t2\n"
       "g4\tb\t50\t-50\ng5\tb\t50\t-50\ng6\tb\t50\t-50\n",
       {"6", "3", "6", "0.1", "0.7", "5", "2", "10", "1", "1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.text.empty() ? "golub.txt" : "data.txt";
    // All cases share the test's directory, and the golub cases even share their file names, so
    // the copy must be allowed to overwrite.
    if (c.text.empty()) fs::copy_file(kGolub, dir_ / name, fs::copy_options::overwrite_existing);
    else writeFile(dir_ / name, c.text);
    // The tool runs on 2 threads and the library below on 3, so equal output also shows that the
    // thread count does not matter.
    const std::string out = runTool(name, c.parameters, c.leading);
    const Loaded data = load(dir_ / name);

    const qorvex::SearchParameters parameters = parametersOf(c.parameters);
    // The hooks rebuild the log and the running cluster file.
    qorvex::SearchOptions options = withThreads(3);
    // The seed stays empty where the command line has no --seed, so that both sides fall back to
    // their default.
    options.seed = c.seed;
    options.roundStreams = c.roundStreams;
    std::string logged;
    std::vector<std::pair<int, int>> pauses;
    int screenOnly = 0;
    std::vector<std::string> warnings;
    std::FILE* running = std::tmpfile();
    qorvex::writeClusterHeader(running, data.matrix.geneCount, data.matrix.sampleCount, data.matrix.sampleName);
    Hooks hooks;
    // The observer is passed by address, so hooks has to live until the call returns. Its
    // callables may still be set after this line, since they are looked up when an event arrives.
    options.observer = &hooks;
    hooks.onLine = [&](const std::string& text) { logged += text; };
    hooks.onScreenOnly = [&](const std::string&) { ++screenOnly; };
    hooks.onPause = [&](int nclusters, int subSampNum) { pauses.emplace_back(nclusters, subSampNum); };
    hooks.onWarning = [&](const std::string& text) { warnings.push_back(text); };
    // The rows number the genes of the whole input, also after earlier clusters were taken out, so
    // they can index data.matrix directly.
    hooks.onClusterFound = [&](const qorvex::FoundCluster& found) {
      for (int row : found.rows) qorvex::writeGeneLine(running, data.matrix, row);
      qorvex::writeGroupSeparator(running, 3);
    };
    const qorvex::SearchResult result = qorvex::findTightClusters(data.view(), parameters, options);

    EXPECT_EQ(resultFileText(data.matrix, parameters.wantedClusters, result.searchesMade, result.labels),
              resultFile(c.parameters));
    // The tool reports the counts when it reads the file, which the library does not do, so the
    // test puts that line in front of the library's text.
    char counts[96];
    std::snprintf(counts, sizeof counts, "read in %d genes and %d samples\n\n", data.matrix.geneCount,
                  data.matrix.sampleCount);
    // The returned lines are held against standard output and the text of the line hook against
    // the log file, as these two can differ by the screen-only messages.
    EXPECT_EQ(counts + joined(result.lines), out);
    EXPECT_EQ(counts + logged, readFile(dir_ / ("temp_log_" + tagOf(c.parameters) + ".txt")));
    EXPECT_EQ(static_cast<int>(pauses.size()), screenOnly);
    EXPECT_EQ(c.pauses, !pauses.empty());
    // fileText() closes the temporary file, so this has to come after the search has written its
    // last cluster.
    EXPECT_EQ(fileText(running), readFile(dir_ / "temp_clust.txt"));

    // A search is made for every "Looking for" line; each pause is for the k
    // of the last "nclusters" line and the subsample of the genes left then.
    int searches = 0;
    int k = 0;
    int genesLeft = data.matrix.geneCount;
    std::size_t pause = 0;
    for (const std::string& line : result.lines) {
      searches += line.rfind("Looking for the ", 0) == 0;
      // A line that does not match leaves k as it was, so k holds the value from the latest
      // matching line.
      std::sscanf(line.c_str(), "nclusters: %d", &k);
      const std::size_t remaining = line.find("Remaining number of genes: ");
      // 27 is the length of the searched phrase with its final space, so the number starts right
      // behind it.
      if (remaining != std::string::npos) genesLeft = std::stoi(line.substr(remaining + 27));
      if (line == "Error: nclusters larger than subSampNum!!" && pause < pauses.size()) {
        // The product is cut, not rounded: 8 genes at 0.7 give 5.6 and so a subsample of 5. The
        // argument is parsed from the same string as the library's parameter, so both start from
        // the same double.
        EXPECT_EQ(pauses[pause], std::make_pair(k, static_cast<int>(genesLeft * std::stod(c.parameters[8]))));
        ++pause;
      }
    }
    EXPECT_EQ(result.searchesMade, searches);
    // The warnings are those of the command line's standard error, where
    // each is shown once.
    const std::string err = readFile(dir_ / ".stderr");
    for (const std::string& text : warnings) {
      const std::string shown = "qorvex: " + text + "\n";
      const std::size_t at = err.find(shown);
      EXPECT_NE(at, std::string::npos) << text << "\n" << err;
      // Searching again from one character further on finds a second copy, if there is one.
      EXPECT_EQ(err.find(shown, at + 1), std::string::npos) << "shown more than once: " << text;
    }
    // Checked in both directions: a warning must come in these four situations, and in no other
    // case may there be one.
    EXPECT_EQ(c.pauses || result.searchesMade < parameters.wantedClusters || parameters.maxK < parameters.startK ||
                  parameters.wantedClusters == 0,
              !warnings.empty());

    // The member lists are the result file's groups, in its order.
    std::vector<int> listed;
    for (const auto& cluster : result.clusters) listed.insert(listed.end(), cluster.begin(), cluster.end());
    listed.insert(listed.end(), result.unclustered.begin(), result.unclustered.end());
    std::vector<int> fromLabels;
    // The bound is inclusive because the label equal to the wanted count marks the genes left
    // unclustered. Within a group the genes are expected in increasing order.
    for (std::int64_t group = 0; group <= parameters.wantedClusters; ++group) {
      for (int g = 0; g < data.matrix.geneCount; ++g) {
        if (result.labels[static_cast<std::size_t>(g)] == group) fromLabels.push_back(g);
      }
    }
    EXPECT_EQ(listed, fromLabels);
    // The list of clusters keeps the wanted length even if the searches stopped early; the
    // clusters not found are then empty.
    EXPECT_EQ(result.clusters.size(), static_cast<std::size_t>(std::max<std::int64_t>(parameters.wantedClusters, 0)));
  }
}

TEST_F(Library, RepeatCallsThreadCountsAndEnginesGiveTheSameClusters) {
  writeFile(dir_ / "data.txt", randomDataFile(200, 8, 21));
  const Loaded data = load(dir_ / "data.txt");
  const qorvex::SearchParameters parameters = parametersOf(kSmallParameters);
  const qorvex::SearchResult first = qorvex::findTightClusters(data.view(), parameters, withThreads(1));
  // Without a cluster found, the comparisons below would compare empty results and show little.
  ASSERT_FALSE(first.clusters[0].empty());

  struct Variant {
    const char* name;
    int threads;
    bool reference;
    bool otherCallBefore;  // another search, with another seed, just before
  };
  const Variant variants[] = {
      {"again", 1, false, false}, {"after another call", 1, false, true}, {"four threads", 4, false, true},
      {"every core", 0, false, false}, {"reference engine", 1, true, true},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    // A search with seed 99 in between would change the next result if any generator state or
    // cache were carried from call to call.
    if (v.otherCallBefore) {
      qorvex::SearchOptions other = withThreads(2);
      other.seed = 99;
      (void)qorvex::findTightClusters(data.view(), parameters, other);
    }
    qorvex::SearchOptions options = withThreads(v.threads);
    options.reference = v.reference;
    const qorvex::SearchResult again = qorvex::findTightClusters(data.view(), parameters, options);
    EXPECT_EQ(again.labels, first.labels);
    EXPECT_EQ(again.clusters, first.clusters);
    EXPECT_EQ(again.lines, first.lines);
    // The scores are the same bits on every engine and thread count.
    ASSERT_EQ(again.scores.size(), first.scores.size());
    // A NaN is unequal to itself, so a missing score is matched with isnan on both sides and the
    // others with plain equality.
    for (std::size_t g = 0; g < first.scores.size(); ++g) {
      EXPECT_TRUE(std::isnan(first.scores[g]) ? std::isnan(again.scores[g]) : again.scores[g] == first.scores[g])
          << "gene " << g;
    }
  }
}

TEST_F(Library, MissingValuesByFlagOrByNaNAlike) {
  writeFile(dir_ / "data.txt", randomDataFile(150, 6, 33));
  const Loaded data = load(dir_ / "data.txt");
  const qorvex::SearchParameters parameters = parametersOf(kSmallParameters);
  const qorvex::SearchResult byFlag = qorvex::findTightClusters(data.view(), parameters);

  // Without flags a NaN is missing; with flags a missing entry may hold
  // anything, an infinity included.
  const std::size_t cells = data.present.size();
  // Both tables start as copies of the values that were read, so they differ from the flagged
  // input in the missing cells alone.
  std::vector<double> nans(data.matrix.values.data(), data.matrix.values.data() + cells);
  std::vector<double> junkValues = nans;
  for (std::size_t at = 0; at < cells; ++at) {
    if (data.present[at] == 0) {
      nans[at] = std::numeric_limits<double>::quiet_NaN();
      // Odd cells get an infinity and even ones 1e300, which is finite but overflows when squared.
      // A single read of a missing cell would thus upset the distances.
      junkValues[at] = at % 2 ? std::numeric_limits<double>::infinity() : 1e300;
    }
  }
  qorvex::MatrixView byNaN = data.view();
  byNaN.values = nans;
  // Dropping the flags leaves the NaN as the sole sign of a missing value; the junk view below
  // keeps its flags.
  byNaN.present = {};
  qorvex::MatrixView junk = data.view();
  junk.values = junkValues;
  EXPECT_EQ(qorvex::findTightClusters(byNaN, parameters).labels, byFlag.labels);
  EXPECT_EQ(qorvex::findTightClusters(junk, parameters).labels, byFlag.labels);
}

TEST(LibraryRefusals, NameTheArgument) {
  // Twelve values fit the 4 by 3 matrix used for each case. The three flags and the two names are
  // too few for any of the places they are put.
  const std::vector<double> values(12, 1.0);
  const std::vector<std::uint8_t> threeFlags(3, 1);
  const std::vector<std::string> names = {"a", "b"};
  std::vector<double> infinite = values;
  infinite[7] = std::numeric_limits<double>::infinity();
  const qorvex::SearchParameters good = parametersOf(kSmallParameters);
  const double nan = std::numeric_limits<double>::quiet_NaN();

  using Change = std::function<void(qorvex::MatrixView&, qorvex::SearchParameters&, qorvex::SearchOptions&)>;
  struct Case {
    const char* argument;
    Change change;
  };
  // Each entry spoils one thing in an otherwise valid input. Several numbers lie just outside 32
  // bits, such as 2^31, to catch a check made after narrowing. The counts -4 and -3 multiply to
  // 12, the true number of values, so a check of the product alone would let them through.
  const Case cases[] = {
      {"wantedClusters", [&](auto&, auto& p, auto&) { p.wantedClusters = 1LL << 31; }},
      {"wantedClusters", [&](auto&, auto& p, auto&) { p.wantedClusters = -1; }},
      {"wantedClusters", [&](auto&, auto& p, auto&) { p.wantedClusters = 5; }},  // above the 4 genes
      {"startK", [&](auto&, auto& p, auto&) { p.startK = -(1LL << 31) - 1; }},
      {"startK", [&](auto&, auto& p, auto&) { p.startK = 0; }},
      {"resampleRounds", [&](auto&, auto& p, auto&) { p.resampleRounds = 0; }},
      {"subSampFraction", [&](auto&, auto& p, auto&) { p.subSampFraction = 0.0; }},
      {"subSampFraction", [&](auto&, auto& p, auto&) { p.subSampFraction = nan; }},
      {"subSampFraction", [&](auto&, auto& p, auto&) { p.subSampFraction = -0.5; }},
      {"maxK", [&](auto&, auto& p, auto&) { p.maxK = 1LL << 40; }},
      {"togetherSlack", [&](auto&, auto& p, auto&) { p.togetherSlack = nan; }},
      {"matchThreshold", [&](auto&, auto& p, auto&) { p.matchThreshold = -std::numeric_limits<double>::infinity(); }},
      {"candidateLimit", [&](auto&, auto& p, auto&) { p.candidateLimit = 1LL << 32; }},
      {"stableRunNeeded", [&](auto&, auto& p, auto&) { p.stableRunNeeded = -(1LL << 33); }},
      {"resampleRounds", [&](auto&, auto& p, auto&) { p.resampleRounds = 3000000000LL; }},
      {"subSampFraction", [&](auto&, auto& p, auto&) { p.subSampFraction = 1.0000001; }},
      {"kmeansPasses", [&](auto&, auto& p, auto&) { p.kmeansPasses = std::numeric_limits<std::int64_t>::max(); }},
      {"values", [&](auto& m, auto&, auto&) { m.geneCount = 5; }},
      {"values", [&](auto& m, auto&, auto&) { m.values = infinite; }},
      {"geneCount", [&](auto& m, auto&, auto&) { m.geneCount = -4; m.sampleCount = -3; }},
      {"present", [&](auto& m, auto&, auto&) { m.present = threeFlags; }},
      {"geneIDs", [&](auto& m, auto&, auto&) { m.geneIDs = names; }},
      {"sampleNames", [&](auto& m, auto&, auto&) { m.sampleNames = names; }},
      {"threads", [&](auto&, auto&, auto& o) { o.threads = -1; }},
      {"seed", [&](auto&, auto&, auto& o) { o.seed = -1; }},
      {"seed", [&](auto&, auto&, auto& o) { o.seed = 1LL << 31; o.roundStreams = true; }},
  };
  for (const Case& c : cases) {
    qorvex::MatrixView matrix;
    matrix.geneCount = 4;
    matrix.sampleCount = 3;
    matrix.values = values;
    qorvex::SearchParameters parameters = good;
    qorvex::SearchOptions options;
    c.change(matrix, parameters, options);
    SCOPED_TRACE(c.argument);
    bool stopped = false;
    Hooks hooks;
    // The assignment both records that the question was asked and answers yes, so a search that
    // did begin would be noticed and ended at its first question.
    hooks.stop = [&] { return stopped = true; };
    options.observer = &hooks;
    try {
      qorvex::findTightClusters(matrix, parameters, options);
      ADD_FAILURE() << "not refused";
    } catch (const qorvex::ArgumentError& error) {
      EXPECT_EQ(error.argument(), c.argument);
      // The message has to begin with the argument's name and a space; rfind from position 0 looks
      // at the start alone.
      EXPECT_EQ(std::string(error.what()).rfind(std::string(c.argument) + " ", 0), 0u) << error.what();
    }
    // The separate check must refuse the same input as the search does.
    EXPECT_THROW(qorvex::checkSearchInput(matrix, parameters, options), qorvex::ArgumentError);
    EXPECT_FALSE(stopped) << "the search began before the refusal";
  }
  // The edges themselves are accepted.
  qorvex::MatrixView matrix;
  matrix.geneCount = 4;
  matrix.sampleCount = 3;
  matrix.values = values;
  qorvex::SearchParameters edge = good;
  // The upper edges: the whole set as subsample, the largest 32-bit k and as many clusters as
  // there are genes. The input is just checked here and no search is run.
  edge.subSampFraction = 1.0;
  edge.maxK = std::numeric_limits<std::int32_t>::max();
  edge.startK = 1;
  edge.wantedClusters = 4;
  edge.resampleRounds = 1;
  EXPECT_NO_THROW(qorvex::checkSearchInput(matrix, edge));
  // The second set takes low values, with startK and resampleRounds still at 1 from above. A tiny
  // fraction above zero passes, and the last three parameters may be zero or negative.
  edge.wantedClusters = 0;
  edge.subSampFraction = 1e-300;
  edge.candidateLimit = std::numeric_limits<std::int32_t>::min();
  edge.stableRunNeeded = 0;
  edge.kmeansPasses = -5;
  EXPECT_NO_THROW(qorvex::checkSearchInput(matrix, edge));
}

TEST_F(Library, StopHookEndsTheCallAndTheNextCallStartsAfresh) {
  writeFile(dir_ / "data.txt", randomDataFile(120, 6, 41));
  const Loaded data = load(dir_ / "data.txt");
  const qorvex::SearchParameters parameters = parametersOf(kSmallParameters);
  const qorvex::SearchResult whole = qorvex::findTightClusters(data.view(), parameters);

  // The first question comes before the first wanted cluster and the second in its first round.
  // Question 30 lies past the first k, whose 20 rounds end with question 21.
  for (int stopAt : {1, 2, 9, 30}) {
    SCOPED_TRACE(stopAt);
    int asked = 0;
    Hooks hooks;
    hooks.stop = [&] { return ++asked == stopAt; };
    qorvex::SearchOptions options;
    options.observer = &hooks;
    EXPECT_THROW(qorvex::findTightClusters(data.view(), parameters, options), qorvex::Cancelled);
    // After a yes the library must not ask again, or the count would have moved past stopAt.
    EXPECT_EQ(asked, stopAt);
    EXPECT_EQ(qorvex::findTightClusters(data.view(), parameters).labels, whole.labels);
  }

  // The stop is asked once per round (20 rounds for each k tried) and
  // before each wanted cluster.
  int asked = 0;
  Hooks counting;
  // The comma operator counts the question and then answers no, so the search runs to its end.
  counting.stop = [&] { return ++asked, false; };
  std::vector<std::string> seen;
  counting.onLine = [&](const std::string& text) { seen.push_back(text); };
  int rounds = 0;
  int clustersSought = 0;
  counting.onProgress = [&](int, int k, int done, int of) {
    if (k == 0) {
      ++clustersSought;
    } else {
      ++rounds;
      EXPECT_TRUE(done >= 1 && done <= of && of == 20) << done << " of " << of;
    }
  };
  qorvex::SearchOptions countingOptions;
  countingOptions.observer = &counting;
  EXPECT_EQ(qorvex::findTightClusters(data.view(), parameters, countingOptions).labels, whole.labels);
  EXPECT_EQ(seen, whole.lines);
  // The wanted count in kSmallParameters is 3, and each of these clusters starts its own search.
  EXPECT_EQ(clustersSought, 3);
  EXPECT_EQ(rounds + clustersSought, asked);
  int kTried = 0;
  for (const std::string& line : whole.lines) kTried += line.rfind("nclusters: ", 0) == 0;
  // At least, not exactly: the questions before each wanted cluster are counted in asked too.
  EXPECT_GE(asked, 20 * kTried);

  // An exception of the observer's own passes through unchanged.
  struct Own {};
  Hooks throwing;
  // The return type is written out because a body without a return statement would give void,
  // which does not fit a callable returning bool.
  throwing.stop = []() -> bool { throw Own{}; };
  qorvex::SearchOptions throwingOptions;
  throwingOptions.observer = &throwing;
  EXPECT_THROW(qorvex::findTightClusters(data.view(), parameters, throwingOptions), Own);
}

// Calls share nothing: calls from several threads run at once, each giving
// what it gives alone. Every caller waits, in its first round, until every
// other caller has reached its own first round: calls that ran one after
// another would never get there (each wait gives up after a minute).
TEST_F(Library, ConcurrentCallsRunAtOnceAndEachIsRight) {
  writeFile(dir_ / "data.txt", randomDataFile(120, 6, 55));
  const Loaded data = load(dir_ / "data.txt");
  const qorvex::SearchParameters parameters = parametersOf(kSmallParameters);
  const qorvex::SearchResult alone = qorvex::findTightClusters(data.view(), parameters, withThreads(2));

  constexpr int kCallers = 4;
  // Sized before the threads start, so each caller assigns its own element and the storage does
  // not move.
  std::vector<qorvex::SearchResult> results(kCallers);
  std::atomic<int> arrived{0};
  std::atomic<bool> allMet{true};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    // The number t is captured by value, since the loop changes it while the threads run; the rest
    // is shared by reference and outlives them because they are joined below.
    callers.emplace_back([&, t] {
      Hooks hooks;
      bool waited = false;
      hooks.onProgress = [&](int, int k, int, int) {
        // Events with k 0 announce a search and are passed over. The waited flag belongs to one
        // caller and makes it wait once, not in each round.
        if (k == 0 || waited) return;
        waited = true;
        ++arrived;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (arrived.load() < kCallers && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        // The counter just grows, so falling short here means the time ran out before all four
        // callers had arrived.
        if (arrived.load() < kCallers) allMet = false;
      };
      // Callers use 1 and 2 threads in turn, so calls of different widths overlap.
      qorvex::SearchOptions options = withThreads(1 + t % 2);
      options.observer = &hooks;
      results[static_cast<std::size_t>(t)] = qorvex::findTightClusters(data.view(), parameters, options);
    });
  }
  // Joining comes before any result is read, which makes the writes of the callers visible here.
  for (std::thread& caller : callers) caller.join();
  EXPECT_TRUE(allMet) << "the calls did not run at once";
  for (const qorvex::SearchResult& r : results) {
    EXPECT_EQ(r.labels, alone.labels);
    EXPECT_EQ(r.lines, alone.lines);
  }
}

// An observer may call the library again, from inside the call: the inner
// call runs on its own and the outer goes on as if nothing had happened.
TEST_F(Library, AnObserverMayCallTheLibraryAgain) {
  writeFile(dir_ / "data.txt", randomDataFile(120, 6, 57));
  const Loaded data = load(dir_ / "data.txt");
  const qorvex::SearchParameters parameters = parametersOf(kSmallParameters);
  const qorvex::SearchResult alone = qorvex::findTightClusters(data.view(), parameters, withThreads(2));
  std::vector<qorvex::SearchResult> inner;
  Hooks hooks;
  hooks.onClusterFound = [&](const qorvex::FoundCluster&) {
    // The inner call has no observer, so it does not come back to this hook and the nesting ends
    // after one level.
    inner.push_back(qorvex::findTightClusters(data.view(), parameters, withThreads(2)));
  };
  qorvex::SearchOptions options = withThreads(3);
  options.observer = &hooks;
  const qorvex::SearchResult outer = qorvex::findTightClusters(data.view(), parameters, options);
  EXPECT_EQ(outer.labels, alone.labels);
  // If the hook had not run, the loop below would pass without checking anything.
  ASSERT_FALSE(inner.empty());
  for (const qorvex::SearchResult& r : inner) EXPECT_EQ(r.labels, alone.labels);
}

TEST(LibraryGenerator, RestartEqualsAFreshGenerator) {
  qorvex::Generator generator;
  std::vector<std::int32_t> fresh;
  for (int i = 0; i < 5; ++i) fresh.push_back(qorvex::nextCombinedValue(generator));
  // Move on, and leave another virtual generator current.
  for (int i = 0; i < 100; ++i) (void)qorvex::nextCombinedValue(generator);
  std::int32_t number = 7;
  // With 1 as second argument the call makes the given virtual generator current; with 0, as
  // below, it reads the current number into the last argument.
  qorvex::GSCGN(generator, 1, number);
  // Restarting with the default seeds must undo both changes: the position in the sequence and the
  // choice of generator 7.
  qorvex::restartGenerator(generator, qorvex::kDefaultSeed1, qorvex::kDefaultSeed2);
  std::int32_t current = 0;
  qorvex::GSCGN(generator, 0, current);
  EXPECT_EQ(current, 1);
  std::vector<std::int32_t> again;
  for (int i = 0; i < 5; ++i) again.push_back(qorvex::nextCombinedValue(generator));
  EXPECT_EQ(again, fresh);
  // The five values come from the current generator, so two others are looked at directly: their
  // running seed must be back at its initial, nonzero value.
  for (int g : {2, 32}) {
    const auto seeds = qorvex::testhooks::generatorSeeds(generator, g);
    EXPECT_EQ(seeds.current1, seeds.initial1) << "generator " << g;
    EXPECT_NE(seeds.initial1, 0) << "generator " << g;
  }
}

}  // namespace
