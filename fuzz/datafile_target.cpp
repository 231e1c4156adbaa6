// The data file reader on arbitrary bytes: the count line, the count check
// against the real size, the body, and then the dump and a result body of
// what was read, written to memory. Beyond crashes it checks what the reader
// and the writers promise:
//  - a refusal is a RunError with exit status 1 and a message;
//  - what is read has the shape the count line announced, and no field holds
//    a separator or a NUL byte;
//  - the same bytes read alike from a pipe, whose size is not known in
//    advance, and the layout variants (CR LF line ends, every field on a
//    line of its own) read alike too;
//  - the dump and the result body are exactly the text of their layouts,
//    built here the plain way (one pass over the genes per group).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/io.h"
#include "targets.h"

namespace qorvex::fuzz {
namespace {

void require(bool condition, const std::string& what) {
  if (!condition) throw std::logic_error("data file: " + what);
}

// A read-only stream over bytes (fmemopen cannot open an empty buffer).
class ByteStream {
 public:
  explicit ByteStream(std::string bytes) : bytes_(std::move(bytes)) {
    stream_ = bytes_.empty() ? std::fopen("/dev/null", "r") : fmemopen(bytes_.data(), bytes_.size(), "r");
    require(stream_ != nullptr, "cannot open a stream over the input");
  }
  ~ByteStream() { std::fclose(stream_); }
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  std::FILE* get() { return stream_; }

 private:
  std::string bytes_;
  std::FILE* stream_;
};

struct Reading {
  bool ok = false;
  ExpressionMatrix matrix;
};

// Reads the bytes as the driver reads a data file: with the real size known
// (a regular file) or not (a pipe).
Reading readBytes(const std::string& bytes, bool sizeKnown) {
  ByteStream in(bytes);
  DataFileReader reader(in.get(), "fuzz input");
  Reading r;
  try {
    const CountLine counts = readCountLine(reader);
    checkCounts(counts, sizeKnown ? static_cast<std::int64_t>(bytes.size()) - reader.offset() : -1);
    readExpressionBody(reader, counts, r.matrix);
    require(r.matrix.geneCount == counts.geneCount && r.matrix.sampleCount == counts.sampleCount,
            "the matrix does not have the counts of the count line");
    r.ok = true;
  } catch (const RunError& e) {
    require(e.exitStatus() == 1, "a refusal has exit status " + std::to_string(e.exitStatus()));
    require(std::string(e.what()).size() > 10, "a refusal without a message");
  }
  require(reader.offset() <= static_cast<std::int64_t>(bytes.size()), "more bytes consumed than given");
  return r;
}

void checkField(const std::string& field) {
  require(field.find_first_of(std::string("\t\n\0", 3)) == std::string::npos, "a field holds a separator or NUL");
}

void checkShape(const ExpressionMatrix& m) {
  require(m.geneCount >= 0 && m.sampleCount >= 0, "a negative count was accepted");
  const auto genes = static_cast<std::size_t>(m.geneCount);
  const auto samples = static_cast<std::size_t>(m.sampleCount);
  require(m.geneID.size() == genes && m.annotation.size() == genes, "names per gene");
  require(m.sampleName.size() == samples && m.sampleWeight.size() == samples, "names per sample");
  require(m.values.rows() == m.geneCount && m.values.cols() == m.sampleCount, "shape of values");
  require(m.present.rows() == m.geneCount && m.present.cols() == m.sampleCount, "shape of present");
  for (double w : m.sampleWeight) require(w == 1.0, "a sample weight other than 1");
  for (const auto* names : {&m.geneID, &m.annotation, &m.sampleName}) {
    for (const std::string& name : *names) checkField(name);
  }
  for (int g = 0; g < m.geneCount; ++g) {
    for (int s = 0; s < m.sampleCount; ++s) {
      require(m.present[g][s] == 0 || m.present[g][s] == 1, "a presence flag other than 0 or 1");
      if (m.present[g][s]) require(std::isfinite(m.values[g][s]), "a present value that is not finite");
    }
  }
}

bool sameMatrix(const ExpressionMatrix& a, const ExpressionMatrix& b) {
  return a.geneCount == b.geneCount && a.sampleCount == b.sampleCount && a.values == b.values &&
         a.present == b.present && a.geneID == b.geneID && a.annotation == b.annotation &&
         a.sampleName == b.sampleName && a.sampleWeight == b.sampleWeight;
}

template <class Write>
std::string capture(Write write) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  require(out != nullptr, "cannot open a memory stream");
  write(out);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

std::string fixed(double value) {
  char buffer[400];  // "%f" of the largest double is 316 characters
  std::snprintf(buffer, sizeof buffer, "%f", value);
  return buffer;
}

std::string countLine(const ExpressionMatrix& m) {
  return std::to_string(m.geneCount) + "\t" + std::to_string(m.sampleCount) + "\n";
}

std::string expectedDump(const ExpressionMatrix& m) {
  std::string text = countLine(m);
  for (int g = 0; g < m.geneCount; ++g) {
    for (int s = 0; s < m.sampleCount; ++s) {
      if (m.present[g][s]) text += fixed(m.values[g][s]);
      text += '\t';
    }
    text += "\n";
  }
  return text;
}

std::string expectedResult(const ExpressionMatrix& m, std::int64_t groupCount, const std::vector<int>& labels) {
  std::string text = countLine(m) + "geneID\tannotation\t";
  for (int s = 0; s < m.sampleCount; ++s) {
    if (s > 0) text += '\t';
    text += m.sampleName[static_cast<std::size_t>(s)];
  }
  text += "\n";
  for (std::int64_t label = 0; label < groupCount; ++label) {
    for (int g = 0; g < m.geneCount; ++g) {
      if (labels[static_cast<std::size_t>(g)] != label) continue;
      text += m.geneID[static_cast<std::size_t>(g)] + "\t" + m.annotation[static_cast<std::size_t>(g)] + "\t";
      for (int s = 0; s < m.sampleCount; ++s) {
        if (s > 0) text += '\t';
        if (m.present[g][s]) text += fixed(m.values[g][s]);
      }
      text += "\n";
    }
    text += "NONE\nNONE\nNONE\n";
  }
  return text;
}

}  // namespace

void dataFileInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const Reading file = readBytes(bytes, true);
  const Reading pipe = readBytes(bytes, false);
  require(file.ok == pipe.ok, "a file and a pipe of the same bytes read differently");
  if (file.ok) require(sameMatrix(file.matrix, pipe.matrix), "a file and a pipe give different matrices");

  if (bytes.find('\r') == std::string::npos) {
    std::string crlf, ownLines;
    for (char c : bytes) {
      if (c == '\n') crlf += '\r';
      crlf += c;
      ownLines += c == '\t' ? '\n' : c;
    }
    for (const std::string& variant : {crlf, ownLines}) {
      const Reading other = readBytes(variant, true);
      require(other.ok == file.ok, "a layout variant is refused differently");
      if (file.ok) require(sameMatrix(other.matrix, file.matrix), "a layout variant reads differently");
    }
  }
  if (!file.ok) return;

  const ExpressionMatrix& m = file.matrix;
  checkShape(m);
  require(capture([&](std::FILE* out) { writeDumpBody(out, m); }) == expectedDump(m), "the dump text");

  // Labels from the input, some outside 0 .. groupCount - 1 (in no group).
  const std::int64_t groupCount = static_cast<std::int64_t>(size % 5) - 1;
  std::vector<int> labels(static_cast<std::size_t>(m.geneCount));
  for (std::size_t g = 0; g < labels.size(); ++g) {
    labels[g] = static_cast<int>((g * 31 + data[g % size]) % static_cast<std::size_t>(groupCount + 3)) - 1;
  }
  const std::string result = capture([&](std::FILE* out) { writeResultBody(out, m, groupCount, labels, 3); });
  require(result == expectedResult(m, groupCount, labels), "the result text");
}

}  // namespace qorvex::fuzz
