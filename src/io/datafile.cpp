// The expression data file: a count line, a header line and one line per
// gene, read as a stream of fields. The reader counts fields and never looks
// at lines, so a stray or missing separator shifts every later field; that is
// the file format, not an error. What is refused is what cannot be read
// safely: a failed read, a NUL byte, counts that cannot describe a matrix, a file that ends
// before all announced fields, and values that overflow a double.
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "io/io.h"

namespace qorvex {
namespace {

const char* const kEndedEarly = "the data file ended before all announced fields were read";

// The next byte of the stream, or EOF at its end. A failed read (a
// directory, an I/O error) is not an end of file and is refused as such.
int readByte(std::FILE* stream, const std::string& name) {
  const int c = getc_unlocked(stream);
  if (c == EOF && ferror_unlocked(stream)) {
    throw RunError("reading the data file '" + name + "' failed: " + systemReason(errno), 1);
  }
  return c;
}

}  // namespace

int DataFileReader::takeByte() {
  if (pending_ == -2) return readByte(stream_, name_);
  const int c = pending_;
  pending_ = -2;
  return c;
}

int DataFileReader::get() {
  const int c = takeByte();
  if (c == EOF) return EOF;
  ++offset_;
  if (offset_ <= 3) noteStart(c);
  if (c == '\0') {
    std::string what = "the data file '" + name_ + "' holds a NUL byte (byte " + std::to_string(offset_) +
                       "); it is not a text file";
    if (notes_.gzipMagic) {
      what += " but gzip-compressed (it starts with the bytes 1F 8B): unpack it with gunzip, or convert it with "
              "qorvex-convert";
    }
    throw RunError(what, 1);
  }
  if (c == '\r') {
    // A carriage return directly before a line feed belongs to the line end.
    int next = readByte(stream_, name_);
    if (next == '\n') {
      ++offset_;
      return '\n';
    }
    pending_ = next;
  }
  return c;
}

// The first three bytes tell a gzip file (1F 8B) and a byte-order mark
// (EF BB BF); they are read as ordinary characters all the same.
void DataFileReader::noteStart(int c) {
  static constexpr unsigned char kGzip[2] = {0x1F, 0x8B};
  static constexpr unsigned char kMark[3] = {0xEF, 0xBB, 0xBF};
  const auto at = static_cast<std::size_t>(offset_ - 1);
  const bool matchesGzip = at < 2 && c == kGzip[at] && (at == 0 || startMatches_ & 1);
  const bool matchesMark = c == kMark[at] && (at == 0 || startMatches_ & 2);
  startMatches_ = (matchesGzip ? 1 : 0) | (matchesMark ? 2 : 0);
  if (at == 1 && matchesGzip) notes_.gzipMagic = true;
  if (at == 2 && matchesMark) notes_.byteOrderMark = true;
}

bool spellsMissingValue(std::string_view text) {
  static constexpr std::string_view kSpellings[] = {"NA", "N/A", "#N/A", "NaN", "nan", "null", "NULL", ".", "-"};
  for (std::string_view s : kSpellings) {
    if (text == s) return true;
  }
  return false;
}

bool DataFileReader::readField(std::string& field) {
  field.clear();
  int c = get();
  if (c == EOF) return false;
  while (c != '\t' && c != '\n' && c != EOF) {
    field.push_back(static_cast<char>(c));
    c = get();
  }
  return true;
}

std::int64_t DataFileReader::countLinesWithTextLeft() {
  std::int64_t lines = 0;
  bool text = false;
  for (;;) {
    const int c = takeByte();
    if (c == EOF) break;
    ++offset_;
    if (c == '\n') {
      lines += text;
      text = false;
    } else if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') {
      text = true;
    }
  }
  return lines + text;
}

CountLine readCountLine(DataFileReader& reader) {
  CountLine counts;
  std::string field;
  const char* names[2] = {"gene count", "sample count"};
  std::int32_t* targets[2] = {&counts.geneCount, &counts.sampleCount};
  for (int f = 0; f < 2; ++f) {
    // A file that ends here reads as a count of 0; the body then reports it.
    if (!reader.readField(field)) break;
    if (!convertInteger(field, *targets[f])) {
      throw RunError("the " + std::string(names[f]) + " '" + field + "' on the count line of '" +
                         reader.name() + "' is outside the 32-bit range",
                     1);
    }
  }
  return counts;
}

void checkCounts(const CountLine& counts, std::int64_t bytesLeft) {
  const char* names[2] = {"gene count", "sample count"};
  const std::int32_t values[2] = {counts.geneCount, counts.sampleCount};
  for (int f = 0; f < 2; ++f) {
    if (values[f] < 0) {
      throw RunError("the count line of the data file gives a negative " + std::string(names[f]) +
                         " (" + std::to_string(values[f]) + ")",
                     1);
    }
  }
  if (!countsFitFile(counts, bytesLeft)) throw RunError(kEndedEarly, 1);
}

bool countsFitFile(const CountLine& counts, std::int64_t bytesLeft) {
  if (bytesLeft < 0) return true;
  // Every field takes at least one byte (its separator, or its one character
  // when it ends the file), so a file shorter than the field count cannot
  // hold the matrix the count line announces.
  const std::int64_t perLine = 2 + std::int64_t{counts.sampleCount};
  const std::int64_t fields = perLine * (1 + std::int64_t{counts.geneCount});
  return fields <= bytesLeft;
}

void readExpressionBody(DataFileReader& reader, const CountLine& counts, ExpressionMatrix& matrix) {
  const int genes = counts.geneCount;
  const int samples = counts.sampleCount;
  std::string field;
  auto next = [&](std::string& into) {
    if (!reader.readField(into)) throw RunError(kEndedEarly, 1);
  };

  matrix.geneCount = genes;
  matrix.sampleCount = samples;
  matrix.sampleName.clear();
  matrix.geneID.clear();
  matrix.annotation.clear();

  next(field);  // the titles of the identifier and annotation columns
  next(field);
  for (int s = 0; s < samples; ++s) {
    next(field);
    matrix.sampleName.push_back(field);
  }
  DataFileNotes& names = reader.notes();
  std::unordered_map<std::string_view, int> firstOfName;
  for (int s = 0; s < samples; ++s) {
    const std::string& name = matrix.sampleName[static_cast<std::size_t>(s)];
    if (name.find_first_not_of(" \t\r\v\f") == std::string::npos) {
      if (names.emptySampleNames++ == 0) names.firstEmptySample = s + 1;
      continue;
    }
    const auto [at, added] = firstOfName.emplace(name, s + 1);
    if (!added && names.repeatedSampleNames++ == 0) {
      names.firstRepeatedSample = s + 1;
      names.firstRepeatedEarlier = at->second;
      names.firstRepeatedName = name;
    }
  }
  // Only now, with every name read: a count line from a pipe, whose size is
  // not known in advance, must not reserve storage the data never fills.
  matrix.sampleWeight.assign(static_cast<std::size_t>(samples), 1.0);

  std::vector<double> values;
  std::vector<int> present;
  DataFileNotes& notes = reader.notes();
  auto place = [&](int g, int s, const std::string& text) {
    return DataFileNotes::Place{g + 1, matrix.geneID.back(), s + 1, matrix.sampleName[static_cast<std::size_t>(s)],
                                text};
  };
  for (int g = 0; g < genes; ++g) {
    matrix.geneID.emplace_back();
    next(matrix.geneID.back());
    matrix.annotation.emplace_back();
    next(matrix.annotation.back());
    for (int s = 0; s < samples; ++s) {
      next(field);
      if (field.empty()) {
        values.push_back(0.0);
        present.push_back(0);
        continue;
      }
      double value;
      std::size_t end = 0;
      if (!convertReal(field, value, end)) {
        throw RunError("the value '" + field + "' of gene line " + std::to_string(g + 1) + " (" +
                           matrix.geneID.back() + "), sample " + std::to_string(s + 1) + " (" +
                           matrix.sampleName[static_cast<std::size_t>(s)] +
                           ") overflows a double in the data file '" + reader.name() + "'",
                       1);
      }
      if (end == 0) {
        if (notes.textValues++ == 0) notes.firstText = place(g, s, field);
        if (spellsMissingValue(field)) ++notes.missingSpellings;
      } else if (end < field.size() && field.find_first_not_of(" \t\n\v\f\r", end) != std::string::npos) {
        if (notes.trailingText++ == 0) {
          notes.firstTrailing = place(g, s, field);
          notes.firstTrailingValue = value;
        }
      }
      values.push_back(value);
      present.push_back(1);
    }
  }
  matrix.values = ValueTable(genes, samples, std::move(values));
  matrix.present = FlagTable(genes, samples, std::move(present));
  notes.linesAfterGenes = reader.countLinesWithTextLeft();
}

}  // namespace qorvex
