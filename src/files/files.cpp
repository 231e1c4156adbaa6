// Output files that follow no planted link, atomic replacement with
// temporaries an interruption removes, the sweep of stale temporaries, the
// directory lock, the standard descriptors and printable message text.
#include "files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

namespace qorvex {

std::string systemReason(int error) { return std::strerror(error); }

// Makes text fit for one line of a message: tab, newline and carriage return become two-character
// escapes, other control bytes become \x and two hex digits (0x1B gives \x1b). Other bytes pass
// unchanged, so UTF-8 names stay readable.
std::string printable(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The byte after c, or 0 at the end of the text; 0 is outside 0x80 to 0x9F, so a final 0xC2 is
    // copied as it is.
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    auto hex = [&](unsigned char b) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    };
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      hex(c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // A C1 control character in UTF-8 (some terminals act on U+009B).
      hex(c);
      hex(next);
      // The second byte has been written already and must not be looked at again as a character of
      // its own.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---- The process ----------------------------------------------------------

void openStandardDescriptors() {
  // Makes sure descriptors 0, 1 and 2 are open. Otherwise the next file opened would get one of
  // these numbers, and output meant for the screen would land in it. It therefore has to run
  // before anything else is opened.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) std::_Exit(1);  // no /dev/null: nothing safe can be done
    // open returns the lowest free number, which is normally fd itself as the loop goes upwards;
    // the copy covers the case where it is not.
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

namespace {

// The temporaries an interruption removes: a fixed table that the signal
// handler reads without locks or allocation. A slot's name is complete
// before the slot is marked used.
constexpr int kSlots = 16;
constexpr std::size_t kNameRoom = 4096;
struct TemporarySlot {
  volatile std::sig_atomic_t used;
  char name[kNameRoom];
};
TemporarySlot gTemporaries[kSlots];
std::mutex gTemporariesMutex;

// Returns the slot taken, or -1 when the name does not fit or all 16 slots are in use. With -1 the
// file can still be written, but the signal handler does not know of it.
int registerTemporary(const std::string& name) {
  if (name.size() >= kNameRoom) return -1;
  std::lock_guard<std::mutex> lock(gTemporariesMutex);
  for (int s = 0; s < kSlots; ++s) {
    if (gTemporaries[s].used) continue;
    std::memcpy(gTemporaries[s].name, name.c_str(), name.size() + 1);
    // Keeps the compiler from moving the copy of the name below the mark, since a signal could
    // arrive between the two and the handler would unlink half a name.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    gTemporaries[s].used = 1;
    return s;
  }
  return -1;
}

void releaseTemporary(int slot) {
  // Accepts the -1 of a failed registration, so callers need not check.
  if (slot < 0) return;
  std::lock_guard<std::mutex> lock(gTemporariesMutex);
  gTemporaries[slot].used = 0;
}

// Runs as a signal handler, so it may use only async-signal-safe calls such as unlink and raise.
// It does not take the mutex either: the interrupted thread might hold it, and the process would
// hang.
extern "C" void removeTemporariesAndDie(int signal) {
  const int saved = errno;
  for (int s = 0; s < kSlots; ++s) {
    if (gTemporaries[s].used) ::unlink(gTemporaries[s].name);
  }
  errno = saved;
  // The handler was installed with SA_RESETHAND: the default action is back
  // and the signal, blocked while the handler runs, is delivered on return.
  ::raise(signal);
}

}  // namespace

void installSignalHandlers() {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal that was already ignored when the program started, as under nohup, stays ignored.
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = removeTemporariesAndDie;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signal, &action, nullptr);
  }
  // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE and can be reported, where the
  // default action would end the process without a message.
  std::signal(SIGPIPE, SIG_IGN);
}

// ---- Files made anew ------------------------------------------------------

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string notRegular(mode_t mode) {
  if (S_ISLNK(mode)) return "it is a symbolic link, which is not followed";
  return std::string("it is ") + kindOf(mode) + ", not a regular file";
}

}  // namespace

// ---- Files replaced atomically --------------------------------------------

namespace {

mode_t creationMask() {
  // The mask can only be read by setting it, so it is set to 0 and put back at once. The static
  // keeps the first answer; a later change of the mask is not noticed.
  static const mode_t mask = [] {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}

}  // namespace

// Creates a new file under a temporary name and renames it onto path before anything is written.
// The old file is thus replaced, not truncated, and other hard links to it keep their content.
// Unlike AtomicOutputFile, the lines show under the final name while they are being written. On
// failure it returns nullptr and sets error.
std::FILE* createFresh(const std::string& path, std::string& error) {
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    error = notRegular(info.st_mode);
    return nullptr;
  }
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string pattern = directory + ".qorvex-" + std::to_string(::getpid()) + "-XXXXXX.tmp";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // The 4 is the length of ".tmp", which stands after the six X that mkostemps replaces.
  const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    error = systemReason(errno);
    return nullptr;
  }
  // Until the rename an interruption removes the new file.
  const int slot = registerTemporary(name.data());
  ::fchmod(fd, 0666 & ~creationMask());
  // Another file may have taken the name meanwhile; rename replaces only
  // names, and only regular files are wanted there.
  const bool replacesRegular = ::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode);
  if (!replacesRegular || std::rename(name.data(), path.c_str()) != 0) {
    // Saved at once, because the unlink and close below may change errno.
    const int reason = errno;
    error = replacesRegular ? systemReason(reason) : notRegular(info.st_mode);
    ::unlink(name.data());
    releaseTemporary(slot);
    ::close(fd);
    return nullptr;
  }
  releaseTemporary(slot);
  std::FILE* stream = ::fdopen(fd, "w");
  if (stream == nullptr) {
    error = systemReason(errno);
    ::close(fd);
  }
  return stream;
}

// Gives "a" for "a/b", "/" for "/b" and "." for "b", so the result can always be opened as a
// directory.
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

AtomicOutputFile::AtomicOutputFile(std::string path, std::string what)
    : path_(std::move(path)), what_(std::move(what)) {}

// Without a successful commit this removes the temporary and leaves the target as it was. After
// one, the stream is null, the name empty and the slot -1, so nothing happens.
AtomicOutputFile::~AtomicOutputFile() {
  if (stream_ != nullptr) std::fclose(stream_);
  discard();
}

// Unlinks before giving up the slot, so that a signal in between still finds the name. Clearing
// both fields makes a second call harmless.
void AtomicOutputFile::discard() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  releaseTemporary(slot_);
  slot_ = -1;
  temporary_.clear();
}

// A failed lstat does not count as a refusal: the name is usually just free, and any other trouble
// shows when the file is created or renamed. Sets error_ when it returns true.
bool AtomicOutputFile::refusedTarget() {
  struct stat info;
  if (::lstat(path_.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return false;
  error_ = "cannot put " + what_ + "'" + path_ + "' in place: " +
           (S_ISDIR(info.st_mode) ? systemReason(EISDIR)
                                  : "it is " + std::string(kindOf(info.st_mode)) + ", which is not replaced");
  return true;
}

bool AtomicOutputFile::open() {
  if (refusedTarget()) return false;
  // The temporary stands in the directory of the final path (so the rename
  // cannot cross file systems) under a name nobody can foresee.
  const std::size_t slash = path_.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
  std::string pattern = directory + ".qorvex-" + std::to_string(::getpid()) + "-XXXXXX.tmp";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    error_ = "cannot create " + what_ + "'" + path_ + "': " + systemReason(errno);
    return false;
  }
  temporary_.assign(name.data());
  slot_ = registerTemporary(temporary_);
  // A new file gets the permissions any new file gets, not mkstemp's 0600.
  ::fchmod(fd, 0666 & ~creationMask());
  stream_ = ::fdopen(fd, "w");
  if (stream_ == nullptr) {
    error_ = "cannot create " + what_ + "'" + path_ + "': " + systemReason(errno);
    ::close(fd);
    discard();
    return false;
  }
  return true;
}

// Puts the file in place in a fixed order: flush, sync, close, check the target, rename. Any
// failure before the rename discards the temporary and leaves the old file untouched. The stream
// is gone afterwards, so a second call returns false.
bool AtomicOutputFile::commit() {
  if (stream_ == nullptr) return false;
  bool ok = true;
  int reason = 0;
  if (std::fflush(stream_) != 0 || std::ferror(stream_)) {
    ok = false;
    reason = errno;
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file. EINVAL and EROFS mean that the file does not support syncing, which is no
  // write error.
  if (ok && ::fsync(::fileno(stream_)) != 0 && errno != EINVAL && errno != EROFS) {
    ok = false;
    reason = errno;
  }
  // Closes even after an earlier failure, but the first reason is the one kept for the message.
  if (std::fclose(stream_) != 0 && ok) {
    ok = false;
    reason = errno;
  }
  stream_ = nullptr;
  if (!ok) {
    error_ = "writing " + what_ + "'" + path_ + "' failed: " + systemReason(reason);
    discard();
    return false;
  }
  // Checked again because something else may have taken the name since open().
  if (refusedTarget()) {
    discard();
    return false;
  }
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    error_ = "cannot put " + what_ + "'" + path_ + "' in place: " + systemReason(errno);
    discard();
    return false;
  }
  // The temporary name no longer exists; clearing it keeps the destructor from unlinking it.
  temporary_.clear();
  releaseTemporary(slot_);
  slot_ = -1;
  return true;
}

// Recognises the names made from the pattern in createFresh and open(), and sets pid only on
// success. For ".qorvex-1234-aB3dE9.tmp" the middle is "1234-aB3dE9": the dash is at 4, six
// characters follow, and pid becomes 1234. A change to the pattern must be made here too.
bool isTemporaryName(std::string_view name, pid_t& pid) {
  constexpr std::string_view kStart = ".qorvex-", kEnd = ".tmp";
  if (!name.starts_with(kStart) || !name.ends_with(kEnd)) return false;
  name.remove_prefix(kStart.size());
  name.remove_suffix(kEnd.size());
  const std::size_t dash = name.find('-');
  // At most ten digits are let through, so value cannot overflow; the range check below then keeps
  // it within a 32-bit pid.
  if (dash == std::string_view::npos || dash == 0 || dash > 10 || name.size() - dash - 1 != 6) return false;
  long long value = 0;
  for (std::size_t i = 0; i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    value = value * 10 + (name[i] - '0');
  }
  for (std::size_t i = dash + 1; i < name.size(); ++i) {
    const char c = name[i];
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  if (value <= 0 || value > 0x7fffffff) return false;
  pid = static_cast<pid_t>(value);
  return true;
}

// Removes what runs that have ended left behind, and returns how many files went. A directory that
// cannot be opened gives 0, not an error.
int sweepStaleTemporaries(const std::string& directory) {
  const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;
  DIR* listing = ::fdopendir(dirFd);
  if (listing == nullptr) {
    ::close(dirFd);
    return 0;
  }
  int removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    pid_t pid = 0;
    if (!isTemporaryName(entry->d_name, pid) || pid == ::getpid()) continue;
    // Signal 0 only asks whether the process exists. Any error but ESRCH, such as EPERM for
    // another user's process, means it does, and its file is kept.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // that process still runs
    struct stat info;
    if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A matching name is not enough: only regular files owned by the effective user are removed,
    // and a symbolic link is judged as a link.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (::unlinkat(dirFd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

// ---- Whole files written at once -------------------------------------------

void writeFileReplacing(const std::string& path, std::string_view content) {
  writeFilesReplacing({{path, content}});
}

// Works in two passes, so that an error in writing any file comes before the first target is
// replaced. An exception in the first pass destroys the entries, and their destructors remove the
// temporaries.
void writeFilesReplacing(const std::vector<OutputFile>& files) {
  std::vector<std::unique_ptr<AtomicOutputFile>> written;
  for (const OutputFile& f : files) {
    auto file = std::make_unique<AtomicOutputFile>(f.path, "the output file ");
    if (!file->open()) throw OutputError(file->error());
    // A short write sets the stream's error flag, which the next line tests.
    std::fwrite(f.content.data(), 1, f.content.size(), file->stream());
    if (std::fflush(file->stream()) != 0 || std::ferror(file->stream())) {
      throw OutputError("writing the output file '" + f.path + "' failed: " + std::strerror(errno));
    }
    written.push_back(std::move(file));
  }
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (!written[i]->commit()) {
      // Takes away the files already put in place, so that no partial set remains; their earlier
      // content does not come back. Index j fits both vectors because written was filled in the
      // order of files.
      for (std::size_t j = 0; j < i; ++j) ::unlink(files[j].path.c_str());
      throw OutputError(written[i]->error());
    }
  }
}

// ---- One run per directory ------------------------------------------------

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

DirectoryLock::Outcome DirectoryLock::tryAcquire(const std::string& directory) {
  // O_CLOEXEC matters for the lock as well: flock belongs to the open file, and a program started
  // from here would otherwise keep it held.
  fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return Outcome::unavailable;
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return Outcome::locked;
  // The descriptor stays open when busy, as waitAcquire and holder need it.
  if (errno == EWOULDBLOCK) return Outcome::busy;
  ::close(fd_);
  fd_ = -1;
  return Outcome::unavailable;
}

// To be called after tryAcquire returned busy. A signal that interrupts the wait only starts it
// again.
DirectoryLock::Outcome DirectoryLock::waitAcquire() {
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return Outcome::unavailable;
  }
  return Outcome::locked;
}

// Looks in /proc/locks for the flock on this directory, matched by device and inode, and returns
// its pid. 0 means unknown: no descriptor, no such file on this system, or no matching line.
pid_t DirectoryLock::holder() const {
  struct stat info;
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) return 0;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    char type[16] = {};
    int pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %d %x:%x:%llu", type, &pid, &major, &minor, &inode) != 5) {
      continue;  // a waiter's line ("->") or another layout
    }
    if (std::strcmp(type, "FLOCK") == 0 && major == ::major(info.st_dev) && minor == ::minor(info.st_dev) &&
        inode == static_cast<unsigned long long>(info.st_ino) && pid > 0) {
      return static_cast<pid_t>(pid);
    }
  }
  return 0;
}

}  // namespace qorvex
