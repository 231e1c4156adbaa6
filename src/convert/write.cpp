// The data file's text, its careful write, and the default output name.
#include <charconv>
#include <cstdio>
#include <string>

#include "convert/convert.h"
#include "files/files.h"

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
