// The converter on arbitrary bytes. The first byte picks the options (the
// separator, an annotation column, the preparation steps); the rest is the
// file, inflated when it is gzip data. Beyond crashes it checks what the
// converter promises:
//  - a refusal is an InputError;
//  - every present value is finite, and no name holds a tab or line break;
//  - the data file it writes is read by the tool's own reader into exactly
//    the matrix it wrote: the same counts, names, presence and values, bit
//    for bit.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "convert/convert.h"
#include "io/io.h"
#include "targets.h"

namespace qorvex::fuzz {
namespace {

void require(bool condition, const std::string& what) {
  if (!condition) throw std::logic_error("convert: " + what);
}

bool plainName(const std::string& text) { return text.find_first_of("\t\r\n") == std::string::npos; }

void checkMatrix(const convert::Matrix& m) {
  const std::size_t genes = m.geneCount(), samples = m.sampleCount();
  require(m.annotations.size() == genes && m.lines.size() == genes, "names per gene");
  require(m.values.size() == genes * samples && m.present.size() == genes * samples, "shape of the values");
  require(plainName(m.idTitle) && plainName(m.annotationTitle), "a title holds a separator");
  for (const auto* names : {&m.ids, &m.annotations, &m.sampleNames}) {
    for (const std::string& name : *names) require(plainName(name), "a name holds a separator");
  }
  for (std::size_t i = 0; i < m.values.size(); ++i) {
    require(m.present[i] <= 1, "a presence flag other than 0 or 1");
    if (m.present[i]) require(std::isfinite(m.values[i]), "a present value that is not finite");
  }
}

// The written file through the tool's reader, compared with what was written.
void checkReadBack(const convert::Matrix& m) {
  std::string text = convert::formatDataFile(m);
  std::FILE* in = fmemopen(text.data(), text.size(), "r");
  require(in != nullptr, "cannot open a stream over the data file");
  ExpressionMatrix read;
  try {
    DataFileReader reader(in, "converted");
    const CountLine counts = readCountLine(reader);
    checkCounts(counts, static_cast<std::int64_t>(text.size()) - reader.offset());
    readExpressionBody(reader, counts, read);
  } catch (const RunError& e) {
    std::fclose(in);
    require(false, std::string("the tool refuses the written data file: ") + e.what());
  }
  std::fclose(in);
  require(static_cast<std::size_t>(read.geneCount) == m.geneCount() &&
              static_cast<std::size_t>(read.sampleCount) == m.sampleCount(),
          "the counts read back differ");
  require(read.geneID == m.ids && read.annotation == m.annotations && read.sampleName == m.sampleNames,
          "the names read back differ");
  const std::size_t n = m.sampleCount();
  for (std::size_t g = 0; g < m.geneCount(); ++g) {
    for (std::size_t s = 0; s < n; ++s) {
      const int row = static_cast<int>(g);
      require(read.present[row][s] == m.present[g * n + s], "a presence flag read back differs");
      if (m.present[g * n + s]) {
        require(std::memcmp(&read.values[row][s], &m.values[g * n + s], sizeof(double)) == 0,
                "a value read back differs: " + convert::formatNumber(m.values[g * n + s]));
      }
    }
  }
}

}  // namespace

void convertInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::uint8_t choice = data[0];
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  convert::ReadOptions read;
  const char separators[4] = {0, 0, ',', '\t'};
  read.separator = separators[choice & 3];
  if (choice & 4) read.annotationColumn.assign(1, '2');
  convert::PrepareOptions prepare;
  prepare.log2 = (choice & 8) != 0;
  if (choice & 16) prepare.minPresent = 0.5;
  if (choice & 32) prepare.topVariance = 3;
  prepare.scaling = (choice & 64) ? convert::Scaling::standardize
                                  : (choice & 128) ? convert::Scaling::center : convert::Scaling::none;
  try {
    if (convert::isGzip(bytes)) bytes = convert::inflateGzip(bytes, "fuzz input");
    convert::ReadReport report;
    convert::Matrix m = convert::parseMatrix(std::move(bytes), "fuzz input", read, report);
    require(m.geneCount() > 0 && m.sampleCount() > 0, "a matrix without genes or samples was accepted");
    checkMatrix(m);
    checkReadBack(m);
    convert::prepareMatrix(m, prepare, "fuzz input");
    require(m.geneCount() > 0, "a step left no gene without refusing");
    checkMatrix(m);
    checkReadBack(m);
  } catch (const convert::InputError&) {
  }
}

}  // namespace qorvex::fuzz
