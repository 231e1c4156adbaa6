// Output files that never appear half-written under their final name.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "io/io.h"

namespace qorvex {

// Builds a file under a temporary name and renames it to the final path once its content is
// complete. Callers open, write through the stream, then commit. While temporary_ is set, the
// destructor removes that file, so dropping the object without a successful commit leaves the
// final path untouched.
std::string systemReason(int error) { return std::strerror(error); }

AtomicOutputFile::AtomicOutputFile(std::string path) : path_(std::move(path)) {}

AtomicOutputFile::~AtomicOutputFile() {
  if (stream_ != nullptr) std::fclose(stream_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

bool AtomicOutputFile::open() {
  // The temporary stands in the directory of the final path (so the rename
  // cannot cross file systems) under a short name of its own.
  static std::atomic<int> counter{0};
  // The slash is kept: "out/a.txt" gives "out/", while "a.txt" gives an empty prefix, the current
  // directory.
  const std::size_t slash = path_.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = directory + ".qorvex-" + std::to_string(::getpid()) + "-" +
                            std::to_string(counter++) + ".tmp";
    // O_EXCL refuses an existing name, so no other file is overwritten; a taken name just moves on
    // to the next counter value.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      error_ = "cannot create '" + path_ + "': " + systemReason(errno);
      return false;
    }
    stream_ = ::fdopen(fd, "w");
    if (stream_ == nullptr) {
      error_ = "cannot create '" + path_ + "': " + systemReason(errno);
      ::close(fd);
      ::unlink(candidate.c_str());
      return false;
    }
    temporary_ = std::move(candidate);
    return true;
  }
  error_ = "cannot create a temporary file beside '" + path_ + "'";
  return false;
}

bool AtomicOutputFile::commit() {
  if (stream_ == nullptr) return false;
  bool ok = true;
  int reason = 0;
  // ferror catches a write that failed earlier, even when this flush succeeds.
  if (std::fflush(stream_) != 0 || std::ferror(stream_)) {
    ok = false;
    reason = errno;
  }
  // Syncing comes before the rename, so the final name does not get ahead of its data. EINVAL and
  // EROFS mean the file does not support syncing.
  if (ok && ::fsync(::fileno(stream_)) != 0 && errno != EINVAL && errno != EROFS) {
    ok = false;
    reason = errno;
  }
  // Closes even after a failure, keeping the first reason.
  if (std::fclose(stream_) != 0 && ok) {
    ok = false;
    reason = errno;
  }
  stream_ = nullptr;
  if (!ok) {
    error_ = "writing '" + path_ + "' failed: " + systemReason(reason);
    return false;
  }
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    error_ = "cannot put '" + path_ + "' in place: " + systemReason(errno);
    return false;
  }
  // Emptied only after the rename, so a failed commit still has its temporary removed.
  temporary_.clear();
  return true;
}

}  // namespace qorvex
