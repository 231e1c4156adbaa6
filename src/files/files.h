// Files and the process around them, shared by qorvex and qorvex-report:
// output files that follow no planted link and replace nothing but regular
// files, atomic replacement under unpredictable temporary names that an
// interruption removes, the sweep of temporaries left by dead runs, the
// lock that keeps two runs out of one directory, the standard descriptors,
// and message text with control bytes made visible.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qorvex {

// Description of a C library error number, for messages.
std::string systemReason(int error);

// `text` with every control byte (below 0x20, and 0x7F) shown as an escape
// (\t, \n, \r, \\ for a backslash, \xHH for the rest), so that bytes of a
// data file cannot drive the terminal a message lands on.
std::string printable(std::string_view text);

// ---- The process ----------------------------------------------------------

// Opens /dev/null onto any of the descriptors 0, 1 and 2 that is closed, so
// that no file opened later takes the place of standard input or output.
void openStandardDescriptors();

// SIGINT, SIGTERM and SIGHUP (those not ignored at start) remove the
// temporaries of the open AtomicOutputFiles and then end the process with
// the signal's own status. SIGPIPE is ignored: a closed pipe on standard
// output shows up as a failed write (EPIPE).
void installSignalHandlers();

// ---- Files made anew and appended to (the log, the running cluster file) --

// Creates the file at `path` anew for writing: a new file made under an
// unpredictable temporary name in the same directory (with the permissions
// the umask gives a new file) and renamed over `path` at once, so that
// nothing standing at `path` before (a hard link to a file elsewhere, a file
// another user created, a planted symbolic link) is ever written through.
// A symbolic link or anything but a regular file at `path` is refused and
// left as it is; so is a file the rename may not replace (another user's in
// a sticky directory). The stream stays on the new file for the caller to
// append to for as long as it likes. Returns nullptr with `error` set
// ("<reason>") on failure.
std::FILE* createFresh(const std::string& path, std::string& error);

// ---- Files replaced atomically --------------------------------------------

// An output file written under a temporary name in the same directory and
// renamed into place by commit(), after a checked flush, sync and close. The
// temporary is named ".qorvex-PID-XXXXXX.tmp" (the writer's process and six
// random characters) and registered for removal on an interruption;
// destroying an uncommitted file removes it. The final path must not be a
// symbolic link or anything but a regular file: such a path is refused and
// left as it is. `what` names the file in messages ("the output file ").
class AtomicOutputFile {
 public:
  explicit AtomicOutputFile(std::string path, std::string what = "");
  ~AtomicOutputFile();
  AtomicOutputFile(const AtomicOutputFile&) = delete;
  AtomicOutputFile& operator=(const AtomicOutputFile&) = delete;

  bool open();  // false with error() set when the temporary cannot be created
  std::FILE* stream() { return stream_; }
  bool commit();  // flush, close, rename; false with error() set on failure
  const std::string& error() const { return error_; }
  const std::string& temporary() const { return temporary_; }

 private:
  bool refusedTarget();
  void discard();

  std::string path_;
  std::string what_;
  std::string temporary_;
  int slot_ = -1;  // place in the table of temporaries an interruption removes
  std::FILE* stream_ = nullptr;
  std::string error_;
};

// The directory part of `path` ("." when it has no '/').
std::string directoryOf(const std::string& path);

// True when `name` is a temporary of this tool's writer; its process id in
// `pid`.
bool isTemporaryName(std::string_view name, pid_t& pid);

// Removes in `directory` the temporaries of this tool whose process has
// ended: files of the pattern above, regular, owned by the current user.
// Returns the number removed; a directory that cannot be read removes none.
int sweepStaleTemporaries(const std::string& directory);

// ---- Whole files written at once (the converter's and the report's) -------

// Input that cannot be read or used: the message names the file and, where
// it helps, the line.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An output file could not be written: the message names the file and the
// system's reason.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes `content` to `path` through a temporary file in the same directory,
// renamed over `path` only after every write, the flush and the close
// succeeded; on failure the temporary file is removed and `path` is left as
// it was (OutputError). A `path` that is a symbolic link or anything but a
// regular file is refused and left alone.
void writeFileReplacing(const std::string& path, std::string_view content);

struct OutputFile {
  std::string path;
  std::string_view content;
};

// Writes the files as writeFileReplacing does, with one outcome for all of
// them: every file is written and flushed to its temporary before any is
// renamed into place, so that a file that cannot be created or written
// leaves every path as it was. Should a rename or the final sync fail after
// an earlier file was put in place, the files already put in place are
// removed again: a failure leaves none of them behind (a file they replaced
// is then gone as well).
void writeFilesReplacing(const std::vector<OutputFile>& files);

// ---- One run per directory ------------------------------------------------

// An exclusive lock (flock) on a directory itself, held while the object
// lives: no lock file is made, and the lock ends with the process whatever
// way it ends.
class DirectoryLock {
 public:
  enum class Outcome { locked, busy, unavailable };

  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Takes the lock on `directory`. Without `wait`, a directory another
  // process holds gives busy at once; with it, the call waits, after calling
  // `waiting` once. A directory that cannot be opened gives unavailable.
  template <class Waiting>
  Outcome acquire(const std::string& directory, bool wait, Waiting waiting) {
    Outcome outcome = tryAcquire(directory);
    if (outcome != Outcome::busy || !wait) return outcome;
    waiting();
    return waitAcquire();
  }

  // The process holding the lock on the directory last tried (from
  // /proc/locks), or 0 when it cannot be told.
  pid_t holder() const;

 private:
  Outcome tryAcquire(const std::string& directory);
  Outcome waitAcquire();
  int fd_ = -1;
};

}  // namespace qorvex
