// The data file's text, its careful write, and the default output name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert/convert.h"

namespace qorvex::convert {

namespace {

void appendNumber(std::string& out, double value) {
  char buffer[32];
  // Without a format, to_chars gives the shortest form that reads back exactly.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, ec == std::errc() ? end : buffer);
}

}  // namespace

std::string formatNumber(double value) {
  std::string out;
  appendNumber(out, value);
  return out;
}

std::string formatDataFile(const Matrix& m) {
  const std::size_t n = m.sampleCount();
  std::string out;
  out.reserve(64 + m.geneCount() * (32 + n * 12));
  out += std::to_string(m.geneCount());
  out += '\t';
  out += std::to_string(n);
  out += '\n';
  out += m.idTitle;
  out += '\t';
  out += m.annotationTitle;
  for (const std::string& s : m.sampleNames) {
    out += '\t';
    out += s;
  }
  out += '\n';
  for (std::size_t g = 0; g < m.geneCount(); ++g) {
    out += m.ids[g];
    out += '\t';
    out += m.annotations[g];
    for (std::size_t s = 0; s < n; ++s) {
      out += '\t';
      if (m.present[g * n + s]) appendNumber(out, m.values[g * n + s]);
    }
    out += '\n';
  }
  return out;
}

void writeFileReplacing(const std::string& path, std::string_view content) {
  auto fail = [&](const std::string& what, int err) {
    return OutputError(what + " '" + path + "': " + std::strerror(err));
  };
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // mkstemp picks an unpredictable name and creates it exclusively, so a
  // link planted under that name is never followed.
  std::string temporary = directory + ".qorvex-convert-XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw fail("cannot create a temporary file beside", errno);
  temporary.assign(name.data());

  // mkstemp makes the file private; give it the permissions a new file gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);

  auto abandon = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail(what, err);
  };
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t put = ::write(fd, content.data() + written, content.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw abandon("cannot write", errno);
    }
    written += static_cast<std::size_t>(put);
  }
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) throw abandon("cannot flush", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    throw fail("cannot close", err);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    throw fail("cannot put the new file in place as", err);
  }
}

std::string defaultOutputPath(const std::string& input) {
  const std::size_t slash = input.rfind('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  std::string stem = input;
  // An extension is a dot and what follows it, not at the start of the name.
  auto dropExtension = [&](bool onlyGz) {
    const std::size_t dot = stem.rfind('.');
    if (dot == std::string::npos || dot <= nameStart) return;
    if (onlyGz && stem.compare(dot, std::string::npos, ".gz") != 0) return;
    stem.erase(dot);
  };
  dropExtension(true);
  dropExtension(false);
  return stem + ".qorvex.txt";
}

}  // namespace qorvex::convert
