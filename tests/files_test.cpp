// The shared file library: message text made printable, the names of
// temporaries and the sweep of those whose run has ended, the removal of
// temporaries on an interruption, writing in place without following
// links, and the directory lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "file_helpers.h"
#include "files/files.h"

namespace qorvex {
namespace {

namespace fs = std::filesystem;
using testfiles::readFile;
using testfiles::writeFile;

// Gives each test an empty directory of its own, named after the process id and the test, so runs
// side by side do not meet. Tests compare whole listings of it, so a stray file left by the code
// under test makes them fail.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("qorvex-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run with the same process id would put extra names into the
    // listings, so it goes first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // The iterator promises no order; sorted names can be compared with a sorted list of expected
    // ones.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// A process id that no process has any more.
pid_t deadProcess() {
  // The child ends at once and is then waited for: until it is reaped, a zombie still holds its
  // id. The system may give the id out again later, so callers use it straight away.
  const pid_t child = ::fork();
  // _exit skips the exit handlers and the flush of stdio buffers inherited from the test process,
  // which would otherwise print their content twice.
  if (child == 0) ::_exit(0);
  int ignored = 0;
  ::waitpid(child, &ignored, 0);
  return child;
}

TEST(Printable, ControlBytesAreEscaped) {
  struct Case {
    std::string text, shown;
  };
  // Tab, newline and carriage return get their short escapes, other control bytes \x and two hex
  // digits. C2 9B encodes a C1 control and is escaped byte by byte, while C2 A0, just past that
  // range, stays. A backslash is not doubled, so the result cannot be turned back unambiguously.
  // The nul case passes its length, 3 + 1 + 4 = 8, because a plain literal would stop at the nul;
  // "31m" stands apart so that the hex escape does not swallow its digits.
  const Case cases[] = {
      {"plain text 1.5e3 'x'", "plain text 1.5e3 'x'"},
      {"tab\there", "tab\\there"},
      {"line\nend\r", "line\\nend\\r"},
      {"\x1b[2J\x1b]2;title\x07", "\\x1b[2J\\x1b]2;title\\x07"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"C1 \xc2\x9b" "31m", "C1 \\xc2\\x9b31m"},
      {"UTF-8 \xc3\xa9t\xc3\xa9 \xc2\xa0", "UTF-8 \xc3\xa9t\xc3\xa9 \xc2\xa0"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.shown;
}

TEST(TemporaryNames, OnlyThisToolsPatternIsRecognised) {
  struct Case {
    const char* name;
    bool matches;
    pid_t pid;
  };
  // A match needs the leading dot, a decimal id above zero, exactly six letters or digits and the
  // ending .tmp. 99999999999 has only digits but exceeds 2147483647, the largest 32-bit id.
  const Case cases[] = {
      {".qorvex-1234-Ab12Cd.tmp", true, 1234},
      {".qorvex-1-zzzzzz.tmp", true, 1},
      {".qorvex-1234-Ab12C.tmp", false, 0},    // five random characters
      {".qorvex-1234-Ab12Cde.tmp", false, 0},  // seven
      {".qorvex-1234-Ab-2Cd.tmp", false, 0},
      {".qorvex--Ab12Cd.tmp", false, 0},
      {".qorvex-0-Ab12Cd.tmp", false, 0},
      {".qorvex-12a4-Ab12Cd.tmp", false, 0},
      {".qorvex-99999999999-Ab12Cd.tmp", false, 0},
      {".qorvex-1234-Ab12Cd.txt", false, 0},
      {"qorvex-1234-Ab12Cd.tmp", false, 0},
      {"page.html.tmpAb12Cd", false, 0},
  };
  for (const Case& c : cases) {
    pid_t pid = 0;
    EXPECT_EQ(isTemporaryName(c.name, pid), c.matches) << c.name;
    // The id is checked for matches only; what a refused name leaves in it is not pinned down.
    if (c.matches) {
      EXPECT_EQ(pid, c.pid) << c.name;
    }
  }
}

TEST_F(Files, TemporariesAreUnpredictableAndRecognisable) {
  // Every name the old counter scheme would try first is taken: the writer
  // must not depend on them.
  for (int n = 0; n < 1000; ++n) writeFile(dir_ / (".qorvex-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp"), "");
  AtomicOutputFile file(at("out.txt"));
  ASSERT_TRUE(file.open()) << file.error();
  pid_t pid = 0;
  // The writer and the recogniser must agree on the pattern, or a temporary left by a killed run
  // would not be recognised as one.
  EXPECT_TRUE(isTemporaryName(fs::path(file.temporary()).filename().string(), pid)) << file.temporary();
  EXPECT_EQ(pid, ::getpid());
  struct stat info;
  ASSERT_EQ(::stat(file.temporary().c_str(), &info), 0);
  // The mask can only be read by setting it, so it is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022 this expects 0666 & ~022 = 0644.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);  // as any new file, not 0600
  std::fputs("x", file.stream());
  ASSERT_TRUE(file.commit()) << file.error();
  EXPECT_EQ(readFile(dir_ / "out.txt"), "x");
}

TEST_F(Files, SweepRemovesOnlyTemporariesOfEndedRuns) {
  const std::string dead = ".qorvex-" + std::to_string(deadProcess()) + "-Ab12Cd.tmp";
  // The parent is certainly running and is not this process, so it stands for another live run.
  const std::string alive = ".qorvex-" + std::to_string(::getppid()) + "-Ab12Cd.tmp";
  const std::string own = ".qorvex-" + std::to_string(::getpid()) + "-Ab12Cd.tmp";
  // The link and the directory carry ended ids and well-formed names, so only their file type can
  // spare them.
  const std::string deadLink = ".qorvex-" + std::to_string(deadProcess()) + "-Link00.tmp";
  const std::string deadDirectory = ".qorvex-" + std::to_string(deadProcess()) + "-Dir000.tmp";
  const std::string other = ".qorvex-notes.tmp";
  for (const std::string& name : {dead, alive, own, other}) writeFile(dir_ / name, "x");
  writeFile(dir_ / "target.txt", "kept");
  fs::create_symlink("target.txt", dir_ / deadLink);
  fs::create_directory(dir_ / deadDirectory);

  // The result counts removals: of the seven entries, only the regular file with an ended id goes.
  EXPECT_EQ(sweepStaleTemporaries(dir_.string()), 1);
  std::vector<std::string> expected = {alive, own, deadLink, deadDirectory, other, "target.txt"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);
  EXPECT_EQ(readFile(dir_ / "target.txt"), "kept");
  // A directory that does not exist counts as nothing to sweep.
  EXPECT_EQ(sweepStaleTemporaries(at("absent")), 0);
}

TEST_F(Files, AnInterruptionRemovesTheTemporariesAndEndsByTheSignal) {
  // Each signal ends the process it is raised in, so each gets a child, and the handlers never
  // reach the test process.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    const pid_t child = ::fork();
    if (child == 0) {
      installSignalHandlers();
      // Two files are open at once, so a cleanup that knew of only one temporary would leave the
      // other behind.
      AtomicOutputFile first(at("a.txt")), second(at("b.txt"));
      if (!first.open() || !second.open()) ::_exit(3);
      std::fputs("half", first.stream());
      ::raise(signal);
      ::_exit(4);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Dying by the signal, rather than exiting with a code, lets a parent such as a shell see the
    // interruption. An exit status of 3 in the message means a file could not be opened, 4 that
    // the signal did not end the child.
    ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << signal << ", exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal);
    // Neither file was committed, so the final names are absent too. The message is built only on
    // failure, so front() is not called on an empty list.
    EXPECT_TRUE(entries().empty()) << "signal " << signal << " left " << entries().front();
  }
}

TEST_F(Files, AnIgnoredSignalStaysIgnored) {
  const pid_t child = ::fork();
  if (child == 0) {
    // This must come before the handlers are installed, which have to notice the inherited setting
    // and leave it alone.
    std::signal(SIGHUP, SIG_IGN);  // as nohup leaves it
    installSignalHandlers();
    ::raise(SIGHUP);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Status 0 is reached only if raise returned, that is, if the signal was still ignored.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Files, CreatingAnewRefusesWhatIsNotARegularFile) {
  writeFile(dir_ / "victim.txt", "precious");
  fs::create_symlink("victim.txt", dir_ / "link.txt");
  // A plain creating open would follow this link and make absent.txt, which is checked for below.
  fs::create_symlink("absent.txt", dir_ / "dangling.txt");
  // Opening a FIFO for writing blocks while it has no reader, so code that opened it before
  // looking at its type could hang here.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0666), 0);
  fs::create_directory(dir_ / "directory");
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      {"link.txt", "it is a symbolic link, which is not followed"},
      {"dangling.txt", "it is a symbolic link, which is not followed"},
      {"fifo", "it is a FIFO, not a regular file"},
      {"directory", "it is a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    std::string error;
    std::FILE* stream = createFresh(at(c.name), error);
    EXPECT_EQ(stream, nullptr) << c.name;
    if (stream != nullptr) std::fclose(stream);
    EXPECT_EQ(error, c.reason) << c.name;
  }
  EXPECT_EQ(readFile(dir_ / "victim.txt"), "precious");
  EXPECT_FALSE(fs::exists(dir_ / "absent.txt"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
  // Nothing is left behind by a refusal.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"victim.txt", "link.txt", "dangling.txt", "fifo", "directory"}));
}

// A file made anew replaces the name only: what stood there (a hard link
// to a file elsewhere, say) keeps its bytes; the new file gets the umask's
// permissions, and the stream appends to it for as long as it is open.
TEST_F(Files, CreatingAnewReplacesTheNameNotTheFileBehindIt) {
  // The old text is longer than the new, so overwriting without truncation would leave its tail
  // visible.
  writeFile(dir_ / "elsewhere.txt", "an older run's log that is longer");
  // Both names now lead to one file; truncating or writing through log.txt would change
  // elsewhere.txt as well.
  fs::create_hard_link(dir_ / "elsewhere.txt", dir_ / "log.txt");
  const mode_t mask = ::umask(022);
  ::umask(mask);
  std::string error;
  std::FILE* stream = createFresh(at("log.txt"), error);
  ASSERT_NE(stream, nullptr) << error;
  std::fputs("new\n", stream);
  // The stream stays open, so its buffer must be flushed before the file is read by name.
  std::fflush(stream);
  EXPECT_EQ(readFile(dir_ / "log.txt"), "new\n");
  std::fputs("more\n", stream);
  ASSERT_EQ(std::fclose(stream), 0);
  EXPECT_EQ(readFile(dir_ / "log.txt"), "new\nmore\n");
  EXPECT_EQ(readFile(dir_ / "elsewhere.txt"), "an older run's log that is longer");
  EXPECT_EQ(static_cast<mode_t>(fs::status(dir_ / "log.txt").permissions() & fs::perms::all), 0666 & ~mask);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"elsewhere.txt", "log.txt"}));
}

TEST_F(Files, AtomicFileRefusesToReplaceALinkOrAFifo) {
  writeFile(dir_ / "victim.txt", "precious");
  fs::create_symlink("victim.txt", dir_ / "link.txt");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0666), 0);
  for (const char* name : {"link.txt", "fifo"}) {
    AtomicOutputFile file(at(name));
    EXPECT_FALSE(file.open()) << name;
    EXPECT_NE(file.error().find("which is not replaced"), std::string::npos) << file.error();
  }
  // Planted between open and commit: the temporary goes, the link stays.
  AtomicOutputFile late(at("late.txt"));
  ASSERT_TRUE(late.open());
  // The name was free when open checked it, so commit has to look again: a bare rename would
  // replace the link itself.
  fs::create_symlink("victim.txt", dir_ / "late.txt");
  EXPECT_FALSE(late.commit());
  EXPECT_TRUE(fs::is_symlink(dir_ / "late.txt"));
  EXPECT_EQ(readFile(dir_ / "victim.txt"), "precious");
  // The late file object is still alive here, so it was the failed commit, not a destructor, that
  // removed the temporary.
  EXPECT_EQ(entries(), (std::vector<std::string>{"fifo", "late.txt", "link.txt", "victim.txt"}));
}

TEST_F(Files, DirectoryLockIsExclusiveAndNamesItsHolder) {
  // The holder is another process: flock locks belong to the open file.
  int ready[2];
  // The child reports through the first pipe whether it holds the lock, then blocks on the second,
  // keeping the lock until the parent writes a byte.
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    DirectoryLock lock;
    const bool locked = lock.acquire(dir_.string(), false, [] {}) == DirectoryLock::Outcome::locked;
    char byte = locked ? 'y' : 'n';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
    if (::read(release[0], &byte, 1) < 0) ::_exit(2);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  {
    DirectoryLock second;
    EXPECT_EQ(second.acquire(dir_.string(), false, [] {}), DirectoryLock::Outcome::busy);
    // A refused attempt still learns the process id of the holder.
    EXPECT_EQ(second.holder(), child);
  }
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child has been reaped, and its exit closed the descriptor that held the lock. The lock is
  // therefore free, and even an attempt that may wait succeeds without calling its waiting
  // callback.
  DirectoryLock third;
  int waited = 0;
  EXPECT_EQ(third.acquire(dir_.string(), true, [&] { ++waited; }), DirectoryLock::Outcome::locked);
  EXPECT_EQ(waited, 0);
  DirectoryLock missing;
  EXPECT_EQ(missing.acquire(at("absent"), false, [] {}), DirectoryLock::Outcome::unavailable);
  // The third lock is still held at this point, so an empty listing shows that locking puts
  // nothing into the directory.
  EXPECT_TRUE(entries().empty());  // no lock file
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST(DirectoryOf, ThePartBeforeTheLastSlash) {
  // A path without a slash lies in ".", and one whose only slash comes first lies in "/", not in
  // an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"temp_clust.txt", "."}, {"outtemp_clust.txt", "."}, {"run/temp_clust.txt", "run"},
      {"/temp_clust.txt", "/"}, {"a/b/c.txt", "a/b"},
  };
  for (const auto& [path, directory] : cases) EXPECT_EQ(directoryOf(path), directory) << path;
}

}  // namespace
}  // namespace qorvex
