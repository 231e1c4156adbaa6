// The tool under faults, run as a user runs it: directories that are missing
// or read-only, disks that fill up, outputs that cannot be written, broken
// data files and command lines. Each case is one row of a table: how the
// run's directory is prepared, the command line, the exit status and the
// fragments the messages must hold, and the files that must be absent,
// present, or exactly as a clean run writes them. No temporary is ever left
// behind, and no message holds a raw control byte. Every run is bounded in
// time and memory; the data and parameters are tiny. A case that needs a
// mount the machine refuses is skipped.
#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "file_helpers.h"

namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The memory one run may take. Without AddressSanitizer it is a limit on
// the data segment (ulimit -d, which counts malloc's mappings too); with it,
// whose shadow memory no such limit leaves room for, a cap on one
// allocation.
constexpr int kMemoryLimitMb = 1024;
constexpr int kAllocationLimitMb = 512;

using qorvex::testfiles::quote;
using qorvex::testfiles::readFile;
using qorvex::testfiles::writeFile;

constexpr const char* kClosedPipe = "|closed";

struct Outcome {
  int status = -1;  // exit status; 128 + n for a signal n
  std::string out;
  std::string err;
};

// The directory of one case, with the mounts made in it.
class Sandbox {
 public:
  explicit Sandbox(fs::path dir) : dir_(std::move(dir)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Sandbox() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const fs::path& dir() const { return dir_; }
  void write(const std::string& name, const std::string& text) { writeFile(dir_ / name, text); }

  // Mounts a tmpfs at `name`; returns why it cannot, or "". The mount is
  // made in a mount namespace of this test process where one can be had, so
  // that it goes away with the process whatever happens.
  std::string mountTmpfs(const std::string& name, const std::string& options, unsigned long flags = 0) {
    static const bool isolated =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    (void)isolated;
    const fs::path at = dir_ / name;
    fs::create_directory(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()) != 0) {
      return "cannot mount a tmpfs here (" + std::string(std::strerror(errno)) +
             "); this case needs root with CAP_SYS_ADMIN";
    }
    mounts_.push_back(at.string());
    return "";
  }

  // Runs the tool in the directory: standard input from `input` (a shell
  // command, through a pipe) or empty, standard output to `stdoutTo` (a
  // file, "&-" for a closed descriptor, or kClosedPipe for a pipe nobody
  // reads: its reading end is closed before the run starts).
  Outcome run(const std::vector<std::string>& args, int seconds, const std::string& input = "",
              const std::string& stdoutTo = ".stdout") const {
    int pipeEnds[2] = {-1, -1};
    std::string target = stdoutTo;
    if (stdoutTo == kClosedPipe) {
      if (::pipe(pipeEnds) != 0) return Outcome{};
      ::close(pipeEnds[0]);
      target = "&";
      target += std::to_string(pipeEnds[1]);
    }
    std::string command = "cd ";
    command += quote(dir_.string());
    command += " && ";
    if (!kAddressSanitizer) command += "ulimit -d " + std::to_string(kMemoryLimitMb * 1024) + " && ";
    if (!input.empty()) command += "{ " + input + "; } | ";
    if (kAddressSanitizer) {
      command += "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}max_allocation_size_mb=" +
                 std::to_string(kAllocationLimitMb) + "\" ";
    }
    command += "timeout -k 5 " + std::to_string(seconds) + " ";
    command += quote(QORVEX_BINARY);
    for (const std::string& a : args) {
      command += ' ';
      command += quote(a);
    }
    if (input.empty()) command += " </dev/null";
    command += " >" + target + " 2>.stderr";
    const int raw = std::system(command.c_str());
    if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
    Outcome outcome;
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    outcome.out = readFile(dir_ / ".stdout");
    outcome.err = readFile(dir_ / ".stderr");
    fs::remove(dir_ / ".stdout");
    fs::remove(dir_ / ".stderr");
    return outcome;
  }

 private:
  fs::path dir_;
  std::vector<std::string> mounts_;
};

// ---- Fixtures ----------------------------------------------------------

// Ten genes in two tight groups of four and two loners: one cluster is
// found with kFound. Small enough for any run to take a moment.
const std::string kSmall =
    "10\t3\nid\tann\tA\tB\tC\n"
    "g1\ta\t1\t2\t3\ng2\ta\t1.1\t2\t3\ng3\ta\t1\t2.1\t3\ng4\ta\t1\t2\t3.1\n"
    "g5\tb\t50\t-50\t50\ng6\tb\t50.1\t-50\t50\ng7\tb\t50\t-50.1\t50\ng8\tb\t50\t-50\t50.1\n"
    "g9\tc\t-90\t20\t7\ng10\tc\t30\t90\t-40\n";
const std::vector<std::string> kFound = {"1", "2", "3", "0.1", "0.7", "5", "2", "10", "0.8", "1"};
const std::string kTag = "1_2_3_0.1_0.7_5_2_10_0.8_1";
const std::string kResult = "qorvex_" + kTag + ".txt";
const std::string kLog = "temp_log_" + kTag + ".txt";

// 100 genes x 20 samples with long annotations: the dump takes about 18 kB,
// the result file (no cluster wanted) about 58 kB. A 16 kB disk holds
// neither; a 64 kB one holds the dump but not the result after it.
std::string wideData() {
  std::string text = "100\t20\nid\tann";
  for (int s = 0; s < 20; ++s) text += "\tS" + std::to_string(s + 1);
  text += "\n";
  for (int g = 0; g < 100; ++g) {
    text += 'g';
    text += std::to_string(g + 1);
    text += '\t';
    text.append(400, 'a');
    for (int s = 0; s < 20; ++s) text += "\t1.5";
    text += "\n";
  }
  return text;
}
// `genes` genes of one sample, every value 1.
std::string geneColumn(int genes) {
  std::string text = std::to_string(genes) + "\t1\nid\tann\tS\n";
  for (int g = 0; g < genes; ++g) {
    text += 'g';
    text += std::to_string(g + 1);
    text += "\ta\t1\n";
  }
  return text;
}

// Two triples of identical genes: each search takes one triple (or finds
// nothing), so after three searches no gene is left.
const std::string kTwoTriples =
    "6\t2\nid\tann\tA\tB\ng1\ta\t1\t2\ng2\ta\t1\t2\ng3\ta\t1\t2\n"
    "g4\tb\t50\t-50\ng5\tb\t50\t-50\ng6\tb\t50\t-50\n";

const std::vector<std::string> kNoCluster = {"0", "2", "3", "0.1", "0.7", "5", "2", "10", "0.8", "1"};

std::vector<std::string> command(const std::string& prefix, const std::string& data,
                                 const std::vector<std::string>& parameters = kFound) {
  std::vector<std::string> args = {prefix, data};
  args.insert(args.end(), parameters.begin(), parameters.end());
  return args;
}

std::vector<std::string> withArgument(int position, const std::string& text) {
  std::vector<std::string> args = command("", "d.txt");
  args[static_cast<std::size_t>(position - 1)] = text;
  return args;
}

std::string tagOf(const std::vector<std::string>& args) {
  std::string tag = args[2];
  for (std::size_t i = 3; i < 12; ++i) tag += "_" + args[i];
  return tag;
}

const std::string kEnded = "qorvex: the data file ended before all announced fields were read";

using Setup = std::function<std::string(Sandbox&)>;  // "" or why the case cannot run here

Setup data(const std::string& name, const std::string& text) {
  return [=](Sandbox& box) {
    box.write(name, text);
    return std::string();
  };
}

// The small data file and, when `link` is given, that file of the run as a
// link to the full device, which takes no byte ("No space left on device").
Setup fullDevice(const std::string& link = "") {
  return [=](Sandbox& box) {
    if (!fs::exists("/dev/full")) return std::string("/dev/full does not exist here");
    box.write("d.txt", kSmall);
    if (!link.empty()) fs::create_symlink("/dev/full", box.dir() / link);
    return std::string();
  };
}

// The small data file and, at `name`, a symbolic link to victim.txt, a file
// of someone else that holds kPrecious.
const std::string kPrecious = "another user's file\n";
Setup plantedLink(const std::string& name) {
  return [=](Sandbox& box) {
    box.write("d.txt", kSmall);
    box.write("victim.txt", kPrecious);
    fs::create_symlink("victim.txt", box.dir() / name);
    return std::string();
  };
}

// The small data file and, at `name`, a hard link to victim.txt, a file of
// someone else that holds kPrecious: writing in place at `name` would
// overwrite it.
Setup plantedHardLink(const std::string& name) {
  return [=](Sandbox& box) {
    box.write("d.txt", kSmall);
    box.write("victim.txt", kPrecious);
    fs::create_hard_link(box.dir() / "victim.txt", box.dir() / name);
    return std::string();
  };
}

// The small data file and a FIFO at `name`: opening it for writing would
// wait for a reader that never comes.
Setup plantedFifo(const std::string& name) {
  return [=](Sandbox& box) {
    box.write("d.txt", kSmall);
    if (::mkfifo((box.dir() / name).c_str(), 0666) != 0) return std::string("mkfifo failed here");
    return std::string();
  };
}

// The small data file and the temporary a killed run left: its process is
// gone.
Setup staleTemporary() {
  return [](Sandbox& box) {
    box.write("d.txt", kSmall);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int ignored = 0;
    ::waitpid(child, &ignored, 0);
    box.write(".qorvex-" + std::to_string(child) + "-Ab12Cd.tmp", "half a dump");
    return std::string();
  };
}

Setup fullDisk(const std::string& size) {
  return [=](Sandbox& box) {
    box.write("wide.txt", wideData());
    return box.mountTmpfs("full", "size=" + size);
  };
}

// A test run under AddressSanitizer cannot see the program's own
// out-of-memory handling: the sanitizer ends the process on a failed
// allocation instead of throwing.
Setup withoutAddressSanitizer(Setup setup) {
  return [=](Sandbox& box) {
    if (kAddressSanitizer) return std::string("AddressSanitizer ends the run on a failed allocation itself");
    return setup(box);
  };
}

struct FaultCase {
  const char* name;
  Setup setup;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out;  // fragments of standard output
  std::vector<std::string> err;  // fragments of standard error
  std::vector<std::string> absent = {};    // paths that must not exist afterwards
  std::vector<std::string> present = {};   // paths that must exist afterwards
  std::vector<std::string> complete = {};  // files of the run (names after the prefix) that must be
                                           // exactly as a clean run on `dataFile` writes them
  std::string dataFile = "d.txt";
  std::string input = {};  // a shell command whose output is the tool's standard input
  std::string stdoutTo = ".stdout";
  int seconds = 60;  // the run must end within this time
  std::vector<std::pair<std::string, std::string>> contents = {};  // files that must hold exactly this text
  std::vector<std::string> links = {};  // paths that must still be symbolic links
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, StatusMessagesAndFiles) {
  const FaultCase& c = GetParam();
  Sandbox box(fs::temp_directory_path() / ("qorvex-fault-" + std::to_string(::getpid()) + "-" + c.name));
  if (const std::string reason = c.setup(box); !reason.empty()) GTEST_SKIP() << c.name << " skipped: " << reason;

  const Outcome r = box.run(c.args, c.seconds, c.input, c.stdoutTo);
  ASSERT_NE(r.status, 124) << "the run did not end within " << c.seconds << " s";
  EXPECT_EQ(r.status, c.status) << "stdout:\n" << r.out.substr(0, 2000) << "\nstderr:\n" << r.err;
  for (const std::string& part : c.out) EXPECT_NE(r.out.find(part), std::string::npos) << part << "\nin:\n" << r.out;
  for (const std::string& part : c.err) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\nin:\n" << r.err;
  for (const std::string& path : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(box.dir() / path))) << path;
  for (const std::string& path : c.present) EXPECT_TRUE(fs::exists(box.dir() / path)) << path;
  for (const auto& [path, text] : c.contents) EXPECT_EQ(readFile(box.dir() / path), text) << path;
  for (const std::string& path : c.links) EXPECT_TRUE(fs::is_symlink(box.dir() / path)) << path;
  EXPECT_EQ(std::find_if(r.err.begin(), r.err.end(),
                         [](char b) { return static_cast<unsigned char>(b) < 0x20 && b != '\n'; }),
            r.err.end())
      << "a raw control byte in:\n" << r.err;
  for (const auto& e : fs::recursive_directory_iterator(box.dir())) {
    EXPECT_EQ(e.path().filename().string().rfind(".qorvex-", 0), std::string::npos)
        << "temporary left behind: " << e.path();
  }

  if (c.complete.empty()) return;
  fs::create_directory(box.dir() / "clean");
  std::vector<std::string> clean = c.args;
  clean[0] = "clean/";
  clean[1] = "../" + c.dataFile;
  ASSERT_EQ(box.run(clean, c.seconds).status, 0) << "the clean run failed";
  for (const std::string& name : c.complete) {
    const fs::path file = box.dir() / (c.args[0] + name);
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_EQ(readFile(file), readFile(box.dir() / "clean" / name)) << name << " is not complete";
  }
}

const std::string kWideNoCluster = "qorvex_" + tagOf(command("", "", kNoCluster)) + ".txt";
const std::string kLongSlack = "0.1" + std::string(300, '0');

INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    ::testing::Values(
        // ---- Where the files go
        FaultCase{.name = "MissingPrefixDirectory",
                  .setup = data("d.txt", kSmall),
                  .args = command("absent/", "../d.txt"),
                  .status = 1,
                  .out = {"The data file was not opened\n"},
                  .err = {"cannot open the data file 'absent/../d.txt': No such file or directory"},
                  .absent = {"absent", kLog}},
        FaultCase{.name = "ReadOnlyDirectory",
                  .setup =
                      [](Sandbox& box) {
                        box.write("d.txt", kSmall);
                        return box.mountTmpfs("ro", "size=64k", MS_RDONLY);
                      },
                  .args = command("ro/", "../d.txt"),
                  .status = 1,
                  .out = {"The log file was not opened\n", "The file matrix data was not opened\n",
                          "The temp clust file was not opened\n", "The 1th cluster found!!\n",
                          "The file 'data' was not opened\n"},
                  .err = {"cannot create the log 'ro/" + kLog + "': Read-only file system",
                          "cannot create 'ro/temp_confirmData.txt': Read-only file system",
                          "the result file was not written: cannot create 'ro/" + kResult +
                              "': Read-only file system"}},
        FaultCase{.name = "ResultPathIsADirectory",
                  .setup =
                      [](Sandbox& box) {
                        box.write("d.txt", kSmall);
                        fs::create_directory(box.dir() / kResult);
                        return std::string();
                      },
                  .args = command("", "d.txt"),
                  .status = 1,
                  .out = {"The file 'data' was not opened\n"},
                  .err = {"cannot put '" + kResult + "' in place: Is a directory"},
                  .present = {kResult + "/."},
                  .complete = {"temp_confirmData.txt", "temp_clust.txt", kLog}},
        FaultCase{.name = "ParameterTagTooLongForAFileName",
                  .setup = data("d.txt", kSmall),
                  .args = withArgument(6, kLongSlack),
                  .status = 1,
                  .out = {"The log file was not opened\n", "The file 'data' was not opened\n"},
                  .err = {"File name too long"},
                  .present = {"temp_confirmData.txt", "temp_clust.txt"}},
        // ---- Full disks and full devices
        FaultCase{.name = "FullDiskForTheResult",
                  .setup = fullDisk("64k"),
                  .args = command("full/", "../wide.txt", kNoCluster),
                  .status = 1,
                  .out = {"The file 'data' was not opened\n"},
                  .err = {"writing 'full/" + kWideNoCluster + "' failed: No space left on device"},
                  .absent = {"full/" + kWideNoCluster},
                  .complete = {"temp_confirmData.txt"},
                  .dataFile = "wide.txt"},
        // The run goes on without the dump; the result, which lists every
        // gene too, then finds the disk as full.
        FaultCase{.name = "FullDiskForTheDump",
                  .setup = fullDisk("16k"),
                  .args = command("full/", "../wide.txt", kNoCluster),
                  .status = 1,
                  .out = {"The file 'data' was not opened\n"},
                  .err = {"writing 'full/temp_confirmData.txt' failed: No space left on device; the run goes on "
                          "without the dump",
                          "writing 'full/" + kWideNoCluster + "' failed: No space left on device"},
                  .absent = {"full/temp_confirmData.txt", "full/" + kWideNoCluster},
                  .complete = {"temp_clust.txt"},
                  .dataFile = "wide.txt"},
        // A link in the run's directory is never followed, not even to a
        // device: the run goes on without that file.
        FaultCase{.name = "LogIsALinkToTheFullDevice",
                  .setup = fullDevice(kLog),
                  .args = command("", "d.txt"),
                  .status = 0,
                  .out = {"The log file was not opened\n", "read in 10 genes and 3 samples\n\n",
                          "The 1th cluster found!!\n"},
                  .err = {"cannot create the log '" + kLog + "': it is a symbolic link, which is not followed"},
                  .complete = {kResult, "temp_clust.txt", "temp_confirmData.txt"},
                  .links = {kLog}},
        FaultCase{.name = "RunningClusterFileIsALinkToTheFullDevice",
                  .setup = fullDevice("temp_clust.txt"),
                  .args = command("", "d.txt"),
                  .status = 0,
                  .out = {"The temp clust file was not opened\n", "The 1th cluster found!!\n"},
                  .err = {"cannot create the running cluster file 'temp_clust.txt': it is a symbolic link, which "
                          "is not followed"},
                  .complete = {kResult, kLog, "temp_confirmData.txt"},
                  .links = {"temp_clust.txt"}},
        FaultCase{.name = "HelpToTheFullDevice",
                  .setup = fullDevice(),
                  .args = {"--help"},
                  .status = 1,
                  .out = {},
                  .err = {"qorvex: writing to standard output failed: No space left on device"},
                  .stdoutTo = "/dev/full"},
        FaultCase{.name = "VersionToTheFullDevice",
                  .setup = fullDevice(),
                  .args = {"--version"},
                  .status = 1,
                  .out = {},
                  .err = {"qorvex: writing to standard output failed: No space left on device"},
                  .stdoutTo = "/dev/full"},
        FaultCase{.name = "StandardOutputIsTheFullDevice",
                  .setup = fullDevice(),
                  .args = command("", "d.txt"),
                  .status = 1,
                  .out = {},
                  .err = {"writing to standard output failed: No space left on device"},
                  .complete = {kResult, kLog, "temp_clust.txt", "temp_confirmData.txt"},
                  .stdoutTo = "/dev/full"},
        // ---- Files someone else planted in a shared directory
        FaultCase{.name = "LinkPlantedAtTheLog",
                  .setup = plantedLink(kLog),
                  .args = command("", "d.txt"),
                  .status = 0,
                  .out = {"The log file was not opened\n", "The 1th cluster found!!\n"},
                  .err = {"cannot create the log '" + kLog + "': it is a symbolic link, which is not followed"},
                  .complete = {kResult, "temp_clust.txt", "temp_confirmData.txt"},
                  .contents = {{"victim.txt", kPrecious}},
                  .links = {kLog}},
        FaultCase{.name = "LinkPlantedAtTheRunningClusterFile",
                  .setup = plantedLink("temp_clust.txt"),
                  .args = command("", "d.txt"),
                  .status = 0,
                  .out = {"The temp clust file was not opened\n", "The 1th cluster found!!\n"},
                  .err = {"cannot create the running cluster file 'temp_clust.txt': it is a symbolic link"},
                  .complete = {kResult, kLog, "temp_confirmData.txt"},
                  .contents = {{"victim.txt", kPrecious}},
                  .links = {"temp_clust.txt"}},
        // A file is made anew and renamed over the name: a hard link there
        // loses its name, and the file it shares keeps its bytes.
        FaultCase{.name = "HardLinkPlantedAtTheLog",
                  .setup = plantedHardLink(kLog),
                  .args = command("", "d.txt"),
                  .status = 0,
                  .out = {"The 1th cluster found!!\n"},
                  .err = {},
                  .complete = {kResult, kLog, "temp_clust.txt", "temp_confirmData.txt"},
                  .contents = {{"victim.txt", kPrecious}}},
        FaultCase{.name = "HardLinkPlantedAtTheRunningClusterFile",
                  .setup = plantedHardLink("temp_clust.txt"),
                  .args = command("", "d.txt"),
                  .status = 0,
                  .out = {"The 1th cluster found!!\n"},
                  .err = {},
                  .complete = {kResult, kLog, "temp_clust.txt", "temp_confirmData.txt"},
                  .contents = {{"victim.txt", kPrecious}}},
        FaultCase{.name = "LinkPlantedAtTheResult",
                  .setup = plantedLink(kResult),
                  .args = command("", "d.txt"),
                  .status = 1,
                  .out = {"The file 'data' was not opened\n"},
                  .err = {"cannot put '" + kResult + "' in place: it is a symbolic link, which is not replaced"},
                  .complete = {kLog, "temp_clust.txt", "temp_confirmData.txt"},
                  .contents = {{"victim.txt", kPrecious}},
                  .links = {kResult}},
        FaultCase{.name = "FifoPlantedAtTheLog",
                  .setup = plantedFifo(kLog),
                  .args = command("", "d.txt"),
                  .status = 0,
                  .out = {"The log file was not opened\n", "The 1th cluster found!!\n"},
                  .err = {"cannot create the log '" + kLog + "': it is a FIFO, not a regular file"},
                  .complete = {kResult, "temp_clust.txt", "temp_confirmData.txt"},
                  .seconds = 20},
        FaultCase{.name = "FifoPlantedAtTheDump",
                  .setup = plantedFifo("temp_confirmData.txt"),
                  .args = command("", "d.txt"),
                  .status = 0,
                  .out = {"The file matrix data was not opened\n", "The 1th cluster found!!\n"},
                  .err = {"cannot put 'temp_confirmData.txt' in place: it is a FIFO, which is not replaced"},
                  .complete = {kResult, kLog, "temp_clust.txt"},
                  .seconds = 20},
        FaultCase{.name = "StaleTemporaryOfAKilledRun",
                  .setup = staleTemporary(),
                  .args = command("", "d.txt"),
                  .status = 0,
                  .out = {"The 1th cluster found!!\n"},
                  .err = {},
                  .complete = {kResult, kLog, "temp_clust.txt", "temp_confirmData.txt"}},
        // ---- Standard descriptors
        FaultCase{.name = "ClosedPipeOnStandardOutput",
                  .setup = data("d.txt", kSmall),
                  .args = command("", "d.txt"),
                  .status = 1,
                  .out = {},
                  .err = {"qorvex: writing to standard output failed: Broken pipe"},
                  .complete = {kResult, kLog, "temp_clust.txt", "temp_confirmData.txt"},
                  .stdoutTo = kClosedPipe},
        FaultCase{.name = "ClosedStandardOutput",
                  .setup = data("d.txt", kSmall),
                  .args = command("", "d.txt"),
                  .status = 0,
                  .out = {},
                  .err = {},
                  .complete = {kResult, kLog, "temp_clust.txt", "temp_confirmData.txt"},
                  .stdoutTo = "&-"},
        // ---- Broken data files
        FaultCase{.name = "TruncatedDataFile",
                  .setup = data("d.txt", "2\t2\nid\tann\tA\tB\ng1\tx\t1\t2\ng2\tx\t1\n"),
                  .args = command("", "d.txt"),
                  .status = 1,
                  .out = {"read in 2 genes and 2 samples\n\n"},
                  .err = {kEnded},
                  .absent = {"temp_confirmData.txt", "temp_clust.txt", kResult}},
        FaultCase{.name = "NegativeGeneCount",
                  .setup = data("d.txt", "-3\t2\nid\tann\tA\tB\n"),
                  .args = command("", "d.txt"),
                  .status = 1,
                  .out = {"read in -3 genes and 2 samples\n\n"},
                  .err = {"negative gene count (-3)"},
                  .absent = {"temp_confirmData.txt", kResult}},
        FaultCase{.name = "NegativeSampleCount",
                  .setup = data("d.txt", "3\t-2\nid\tann\n"),
                  .args = command("", "d.txt"),
                  .status = 1,
                  .out = {},
                  .err = {"negative sample count (-2)"},
                  .absent = {"temp_confirmData.txt", kResult}},
        FaultCase{.name = "HugeCounts",
                  .setup = data("d.txt", "2147483647\t2147483647\nid\tann\n"),
                  .args = command("", "d.txt"),
                  .status = 1,
                  .out = {"read in 2147483647 genes and 2147483647 samples\n\n"},
                  .err = {kEnded}},
        FaultCase{.name = "CountBeyond32Bits",
                  .setup = data("d.txt", "99999999999\t2\n"),
                  .args = command("", "d.txt"),
                  .status = 1,
                  .out = {},
                  .err = {"the gene count '99999999999' on the count line of 'd.txt' is outside the 32-bit range"},
                  .absent = {kLog}},
        // From a pipe the size is not known in advance: huge counts must
        // cost nothing until fields arrive, and running out of memory is
        // an error like any other.
        FaultCase{.name = "HugeSampleCountThroughAPipe",
                  .setup = [](Sandbox&) { return std::string(); },
                  .args = command("", "/dev/stdin"),
                  .status = 1,
                  .out = {"read in 1 genes and 2000000000 samples\n\n"},
                  .err = {kEnded},
                  .input = "printf '1\\t2000000000\\nid\\tann\\tA\\n'"},
        FaultCase{.name = "EndlessFieldsThroughAPipe",
                  .setup = withoutAddressSanitizer([](Sandbox&) { return std::string(); }),
                  .args = command("", "/dev/stdin"),
                  .status = 1,
                  .out = {},
                  .err = {"qorvex: out of memory"},
                  .input = "printf '1\\t2000000000\\n'; head -c 40000000 /dev/zero | tr '\\0' '\\t'"},
        FaultCase{.name = "BinaryFile",
                  .setup = data("d.txt", std::string("\x1f\x8b\x08\x00\x12\x34\x56\x78\x00\x03\xed\xc1", 12)),
                  .args = command("", "d.txt"),
                  .status = 1,
                  .out = {},
                  .err = {"the data file 'd.txt' holds a NUL byte (byte 4); it is not a text file",
                          "but gzip-compressed (it starts with the bytes 1F 8B): unpack it with gunzip, or convert "
                          "it with qorvex-convert"},
                  .absent = {kLog}},
        FaultCase{.name = "EmptyFile",
                  .setup = data("d.txt", ""),
                  .args = command("", "d.txt"),
                  .status = 1,
                  .out = {"read in 0 genes and 0 samples\n\n"},
                  .err = {kEnded},
                  .absent = {"temp_confirmData.txt", kResult}},
        FaultCase{.name = "NulByteInAValue",
                  .setup = data("d.txt", std::string("1\t1\nid\tann\tS\ng\ta\t1\0\n", 20)),
                  .args = command("", "d.txt"),
                  .status = 1,
                  .out = {"read in 1 genes and 1 samples\n\n"},
                  .err = {"holds a NUL byte (byte 19)"},
                  .absent = {"temp_confirmData.txt", kResult}},
        FaultCase{.name = "ValueOverflows",
                  .setup = data("d.txt", "1\t2\nid\tann\tA\tB\ng1\tx\t1\t1e999\n"),
                  .args = command("", "d.txt"),
                  .status = 1,
                  .out = {},
                  .err = {"the value '1e999' of gene line 1 (g1), sample 2 (B) overflows a double in the data file "
                          "'d.txt'"},
                  .absent = {"temp_confirmData.txt", kResult}},
        FaultCase{.name = "NegativeValueOverflows",
                  .setup = data("d.txt", "2\t1\nid\tann\tA\ng1\tx\t1\ng2\ty\t-2e400\n"),
                  .args = command("", "d.txt"),
                  .status = 1,
                  .out = {},
                  .err = {"the value '-2e400' of gene line 2 (g2), sample 1 (A) overflows a double"}},
        FaultCase{.name = "DataFileIsADirectory",
                  .setup =
                      [](Sandbox& box) {
                        fs::create_directory(box.dir() / "d.txt");
                        return std::string();
                      },
                  .args = command("", "d.txt"),
                  .status = 1,
                  .out = {},
                  .err = {"qorvex: reading the data file 'd.txt' failed: Is a directory"},
                  .absent = {kLog, "temp_confirmData.txt"}},
        // ---- Command lines
        FaultCase{.name = "IntegerArgumentOverflows",
                  .setup = data("d.txt", kSmall),
                  .args = withArgument(10, "4294967296"),
                  .status = 2,
                  .out = {},
                  .err = {"argument 10 (resampleRounds) '4294967296' is outside the 32-bit integer range"},
                  .absent = {"temp_clust.txt", "temp_confirmData.txt"}},
        FaultCase{.name = "NegativeIntegerArgumentOverflows",
                  .setup = data("d.txt", kSmall),
                  .args = withArgument(4, "-2147483649"),
                  .status = 2,
                  .out = {},
                  .err = {"argument 4 (startK) '-2147483649' is outside the 32-bit integer range"}},
        FaultCase{.name = "RealArgumentOverflows",
                  .setup = data("d.txt", kSmall),
                  .args = withArgument(6, "1e999"),
                  .status = 2,
                  .out = {},
                  .err = {"argument 6 (togetherSlack) '1e999' overflows a double"},
                  .absent = {"temp_confirmData.txt"}},
        FaultCase{.name = "SlashInTheTag",
                  .setup = data("d.txt", kSmall),
                  .args = withArgument(6, "0.1/../../x"),
                  .status = 2,
                  .out = {},
                  .err = {"qorvex: argument 6 (togetherSlack) '0.1/../../x' holds a '/'"},
                  .absent = {"temp_clust.txt", "temp_confirmData.txt"}},
        FaultCase{.name = "ControlCharacterInTheTag",
                  .setup = data("d.txt", kSmall),
                  .args = withArgument(3, "1\n\x1b[2J"),
                  .status = 2,
                  .out = {},
                  .err = {"qorvex: argument 3 (wantedClusters) '1\\n\\x1b[2J' holds a control character"},
                  .absent = {"temp_clust.txt", "temp_confirmData.txt"}},
        FaultCase{.name = "ControlBytesOfTheDataFileEscaped",
                  .setup = data("d.txt", "1\t2\nid\tann\tA\tB\ng1\tx\t1\t1e999\x1b]2;owned\x07\n"),
                  .args = command("", "d.txt"),
                  .status = 1,
                  .out = {},
                  .err = {"the value '1e999\\x1b]2;owned\\x07' of gene line 1"}},
        // resampleRounds whose round labels no machine holds is refused
        // before anything is allocated for them, naming argument 10.
        // Refused before any file of the run is made, the log included.
        FaultCase{.name = "RoundsBeyondAnyMemory",
                  .setup = data("d.txt", geneColumn(1000)),
                  .args = withArgument(10, "2147483647"),
                  .status = 2,
                  .out = {},
                  .err = {"qorvex: argument 10 (resampleRounds) '2147483647' is too many: 1000 genes x 2147483647 "
                          "rounds"},
                  .absent = {"temp_confirmData.txt", "temp_clust.txt",
                             "temp_log_" + tagOf(withArgument(10, "2147483647")) + ".txt"}},
        // A k that cannot run k-means ends the raising of k; no gene left
        // ends the search.
        FaultCase{.name = "HugeMaxKAndStableRun",
                  .setup = data("d.txt", kSmall),
                  .args = command("", "d.txt",
                                  {"1", "2", "2147483647", "0.1", "0.7", "5", "2147483647", "10", "0.8", "1"}),
                  .status = 0,
                  .out = {"nclusters: 8\nError: nclusters larger than subSampNum!!",
                          "Warning: the 1th cluster not found!\n"},
                  .err = {"qorvex: warning: k reached the subsample size"},
                  .seconds = 20},
        // Every tight cluster holds a gene: more searches than genes could
        // only come back empty, each trying every k.
        FaultCase{.name = "WantedClustersFarAboveTheGenes",
                  .setup = data("d.txt", kTwoTriples),
                  .args = command("", "d.txt", {"2147483647", "3", "6", "0.1", "0.7", "5", "2", "10", "1", "1"}),
                  .status = 2,
                  .out = {},
                  .err = {"qorvex: argument 3 (wantedClusters) '2147483647' is above the number of genes (6); every "
                          "tight cluster holds at least one gene"},
                  .absent = {"temp_confirmData.txt", "temp_clust.txt",
                             "temp_log_2147483647_3_6_0.1_0.7_5_2_10_1_1.txt"},
                  .seconds = 20},
        FaultCase{.name = "FewerThanTwelveArguments",
                  .setup = data("d.txt", kSmall),
                  .args = {"", "d.txt", "1", "2", "3", "0.1", "0.7", "5", "2", "10", "0.8"},
                  .status = 2,
                  .out = {},
                  .err = {"usage: qorvex", "All twelve positional arguments are needed"},
                  .absent = {"temp_confirmData.txt"}},
        FaultCase{.name = "NoArguments",
                  .setup = data("d.txt", kSmall),
                  .args = {},
                  .status = 2,
                  .out = {},
                  .err = {"usage: qorvex"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- One run per directory ----------------------------------------------

// The directory of a run, locked as a running qorvex locks it.
class HeldDirectory {
 public:
  explicit HeldDirectory(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldDirectory() { release(); }
  bool locked() const { return locked_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool locked_ = false;
};

TEST(OneRunPerDirectory, ASecondRunRefusesAtOnceNamingTheFirst) {
  Sandbox box(fs::temp_directory_path() / ("qorvex-lock-" + std::to_string(::getpid())));
  box.write("d.txt", kSmall);
  HeldDirectory held(box.dir());
  ASSERT_TRUE(held.locked());
  const Outcome r = box.run(command("", "d.txt"), 20);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("qorvex: another run (process " + std::to_string(::getpid()) +
                       ") is writing its files in the directory '.'"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("--wait"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  for (const std::string& name : {kLog, std::string("temp_clust.txt"), std::string("temp_confirmData.txt")}) {
    EXPECT_FALSE(fs::exists(box.dir() / name)) << name;
  }
}

TEST(OneRunPerDirectory, WaitRunsOnceTheFirstHasEnded) {
  Sandbox box(fs::temp_directory_path() / ("qorvex-wait-" + std::to_string(::getpid())));
  box.write("d.txt", kSmall);
  auto held = std::make_unique<HeldDirectory>(box.dir());
  ASSERT_TRUE(held->locked());
  std::string line = "cd " + quote(box.dir().string()) + " && exec timeout -k 5 60 " + quote(QORVEX_BINARY) +
                     " --wait --no-progress";
  for (const std::string& a : command("", "d.txt")) {
    line += ' ';
    line += quote(a);
  }
  line += " </dev/null >.stdout 2>.stderr";
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until it says it waits (a bounded poll of a condition, not of a time).
  std::string said;
  for (int poll = 0; poll < 3000 && said.find("waiting for") == std::string::npos; ++poll) {
    ::usleep(10000);
    said = readFile(box.dir() / ".stderr");
  }
  EXPECT_NE(said.find("qorvex: waiting for another run (process " + std::to_string(::getpid()) + ")"),
            std::string::npos)
      << said;
  EXPECT_FALSE(fs::exists(box.dir() / kLog)) << "the waiting run touched its files";
  held.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(box.dir() / ".stderr");
  EXPECT_TRUE(fs::is_regular_file(box.dir() / kResult));
}

// ---- The report under the same faults ------------------------------------

struct ReportCase {
  const char* name;
  std::string input;  // the result file's text, or "" to read `path`
  std::string path;   // what the report reads (relative to the case directory)
  std::string stdoutTo;
  int status;
  std::string err;  // a fragment of standard error
};

TEST(ReportFaults, StatusAndMessage) {
  const ReportCase cases[] = {
      {"HelpToTheFullDevice", "", "--help", "/dev/full", 1, "qorvex-report: cannot write the help text: No space"},
      {"VersionToTheFullDevice", "", "--version", "/dev/full", 1, "qorvex-report: cannot write the version"},
      {"NulByte", std::string("1\t1\0\n", 5), "r.txt", ".stdout", 1,
       "qorvex-report: result file 'r.txt' holds a NUL byte (byte 4); it is not a text file"},
      {"EndlessZeros", "", "/dev/zero", ".stdout", 1, "result file '/dev/zero' holds a NUL byte (byte 1)"},
      {"ControlBytesEscaped", "1\x1b[2J\t2\n", "r.txt", ".stdout", 1, "gene count '1\\x1b[2J' is not"},
      {"LinkPlantedAtThePage", "0\t1\ngeneID\tannotation\tS\n", "r.txt", ".stdout", 3,
       "cannot put the output file 'r.txt.html' in place: it is a symbolic link, which is not replaced"},
  };
  for (const ReportCase& c : cases) {
    Sandbox box(fs::temp_directory_path() / ("qorvex-report-fault-" + std::to_string(::getpid()) + "-" + c.name));
    if (!c.input.empty()) box.write("r.txt", c.input);
    if (std::string(c.name) == "LinkPlantedAtThePage") {
      box.write("victim.txt", kPrecious);
      fs::create_symlink("victim.txt", box.dir() / "r.txt.html");
    }
    const std::string line = "cd " + quote(box.dir().string()) + " && timeout -k 5 20 " +
                             quote(QORVEX_REPORT_BINARY) + " " + quote(c.path) + " </dev/null >" + c.stdoutTo +
                             " 2>.stderr";
    const int raw = std::system(line.c_str());
    const std::string err = readFile(box.dir() / ".stderr");
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, c.status) << c.name << "\n" << err;
    EXPECT_NE(err.find(c.err), std::string::npos) << c.name << "\n" << err;
    EXPECT_EQ(std::find_if(err.begin(), err.end(),
                           [](char b) { return static_cast<unsigned char>(b) < 0x20 && b != '\n'; }),
              err.end())
        << c.name << ": a raw control byte in:\n" << err;
    if (std::string(c.name) == "LinkPlantedAtThePage") {
      EXPECT_TRUE(fs::is_symlink(box.dir() / "r.txt.html"));
      EXPECT_EQ(readFile(box.dir() / "victim.txt"), kPrecious);
    }
  }
}

// In a shared directory (sticky, writable by all), files another user made
// beforehand at the names of the log and the running cluster file, even
// writable ones, are neither written nor replaced: the run goes on without
// them. Needs root, to run the tool as another user.
TEST(SharedDirectory, AnotherUsersFilesAtTheRunsNamesAreLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the tool as another user";
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is not installed";
  Sandbox box(fs::temp_directory_path() / ("qorvex-shared-" + std::to_string(::getpid())));
  fs::permissions(box.dir(), fs::perms::all | fs::perms::sticky_bit);
  box.write("d.txt", kSmall);
  const std::string kTheirs = "made beforehand by another user\n";
  for (const std::string& name : {kLog, std::string("temp_clust.txt")}) {
    box.write(name, kTheirs);
    fs::permissions(box.dir() / name, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                                          fs::perms::others_exec));
  }
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on
  // " " + quote(a) and chains like it here.
  std::string line = "cd ";
  line += quote(box.dir().string());
  line += " && setpriv --reuid=65534 --regid=65534 --clear-groups ";
  line += quote(QORVEX_BINARY);
  for (const std::string& a : command("", "d.txt")) {
    line += ' ';
    line += quote(a);
  }
  line += " </dev/null >.stdout 2>.stderr";
  const int raw = std::system(line.c_str());
  const std::string out = readFile(box.dir() / ".stdout");
  const std::string err = readFile(box.dir() / ".stderr");
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << err;
  EXPECT_NE(out.find("The log file was not opened\n"), std::string::npos) << out;
  EXPECT_NE(out.find("The temp clust file was not opened\n"), std::string::npos) << out;
  EXPECT_NE(out.find("The 1th cluster found!!"), std::string::npos) << out;
  EXPECT_NE(err.find("cannot create the log '" + kLog + "'"), std::string::npos) << err;
  EXPECT_NE(err.find("cannot create the running cluster file 'temp_clust.txt'"), std::string::npos) << err;
  EXPECT_EQ(readFile(box.dir() / kLog), kTheirs);
  EXPECT_EQ(readFile(box.dir() / "temp_clust.txt"), kTheirs);
  EXPECT_TRUE(fs::exists(box.dir() / kResult));
}

// A result with no group at all (what a run with a negative wantedClusters
// wrote before such a run was refused): the report reads it.
TEST(ReportFaults, ResultWithNoGroupMakesAPage) {
  Sandbox box(fs::temp_directory_path() / ("qorvex-report-none-" + std::to_string(::getpid())));
  const std::string result = "qorvex_-1_2_3_0.1_0.7_5_2_10_0.8_1.txt";
  box.write(result, "10\t3\ngeneID\tannotation\tA\tB\tC\n");
  const std::string line = "cd " + quote(box.dir().string()) + " && " + quote(QORVEX_REPORT_BINARY) + " " +
                           quote(result) + " >.stdout 2>.stderr";
  const int raw = std::system(line.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << readFile(box.dir() / ".stderr");
  EXPECT_NE(readFile(box.dir() / (result + ".html")).find("names 10 genes, which are in no group"),
            std::string::npos);
}

}  // namespace

// A search that runs out of genes stops, and the result keeps its
// wantedClusters + 1 groups; more wanted clusters than genes are refused.
TEST(NoGeneLeft, ResultKeepsAGroupForEveryWantedCluster) {
  struct Case {
    const char* wanted;
    int status;
    std::size_t groups;
  };
  for (const Case c : {Case{"5", 0, 6}, Case{"6", 0, 7}, Case{"7", 2, 0}, Case{"2147483647", 2, 0}}) {
    Sandbox box(fs::temp_directory_path() / ("qorvex-nogene-" + std::to_string(::getpid()) + "-" + c.wanted));
    box.write("d.txt", kTwoTriples);
    const std::vector<std::string> args =
        command("", "d.txt", {c.wanted, "3", "6", "0.1", "0.7", "5", "2", "10", "1", "1"});
    const Outcome r = box.run(args, 20);
    ASSERT_EQ(r.status, c.status) << c.wanted << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find("is above the number of genes (6)"), std::string::npos) << c.wanted << r.err;
      continue;
    }
    EXPECT_NE(r.err.find("qorvex: warning: no gene is left"), std::string::npos) << c.wanted << r.err;
    const std::string result = readFile(box.dir() / ("qorvex_" + tagOf(args) + ".txt"));
    std::size_t separators = 0;
    for (std::size_t at = result.find("NONE\nNONE\nNONE\n"); at != std::string::npos;
         at = result.find("NONE\nNONE\nNONE\n", at + 15)) {
      ++separators;
    }
    EXPECT_EQ(separators, c.groups) << "wantedClusters " << c.wanted << "\n" << result;
  }
}
