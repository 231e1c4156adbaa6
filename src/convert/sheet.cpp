// The sample lines of a GEO series matrix file, written as a sample sheet.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "convert/convert.h"

namespace qorvex::convert {

namespace {

// Turns the header of a series matrix file into a tab-separated table with one row for each sample
// of a matrix that has already been read. readSeriesSamples scans the text down to the table and
// keeps the wanted lines in file order, each with its cleaned values and line number, without
// comparing their lengths. formatSampleSheet then matches value positions to the matrix's samples,
// rejects lines of the wrong length, and only after that gathers the cells into columns.
constexpr std::string_view kTableBegin = "!series_matrix_table_begin";
constexpr std::string_view kWanted[] = {"Sample_title", "Sample_geo_accession", "Sample_source_name_ch1",
                                        "Sample_characteristics_ch1"};

// A value without its surrounding quotes ("" inside standing for one), with
// tabs and line breaks (which a sheet cannot hold) as spaces.
std::string cleanValue(std::string_view field) {
  // Lines are split at the line feed alone, so a CRLF file leaves this on the last value. It has
  // to go before the quote test, which looks at the final character.
  if (!field.empty() && field.back() == '\r') field.remove_suffix(1);
  std::string out;
  if (field.size() >= 2 && field.front() == '"' && field.back() == '"') {
    for (std::size_t i = 1; i + 1 < field.size(); ++i) {
      out += field[i];
      // The bound keeps the closing quote from being taken as the second half of a pair: "a""b"
      // becomes a"b.
      if (field[i] == '"' && i + 2 < field.size() && field[i + 1] == '"') ++i;
    }
  } else {
    out.assign(field);
  }
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

SeriesSamples readSeriesSamples(std::string_view text) {
  SeriesSamples out;
  // With the byte order mark left in place, the first line would not begin with '!' and reading
  // would stop there.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t at = 0, line = 1;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view content = text.substr(at, end - at);
    if (content.starts_with(kTableBegin)) break;
    if (!content.empty() && content.front() != '!' && content.front() != '\r') break;  // past the header
    const std::size_t tab = content.find('\t');
    const std::string_view key = content.substr(1, tab == std::string_view::npos ? std::string_view::npos : tab - 1);
    if (!content.empty() && std::find(std::begin(kWanted), std::end(kWanted), key) != std::end(kWanted)) {
      SeriesLine entry;
      entry.key = std::string(key);
      entry.line = line;
      std::size_t start = tab;
      // Each turn takes the text between one tab and the next. Two adjacent tabs give an empty
      // value, so later values keep their positions; a line without a tab gives none.
      while (start != std::string_view::npos) {
        const std::size_t next = content.find('\t', start + 1);
        entry.values.push_back(
            cleanValue(content.substr(start + 1, next == std::string_view::npos ? std::string_view::npos : next - start - 1)));
        start = next;
      }
      out.lines.push_back(std::move(entry));
    }
    at = end + 1;
    ++line;
  }
  return out;
}

std::string formatSampleSheet(const SeriesSamples& samples, const Matrix& matrix, const std::string& name) {
  const std::string where = "'" + name + "'";
  const SeriesLine* accession = nullptr;
  bool anyAnnotation = false;
  for (const SeriesLine& l : samples.lines) {
    if (l.key == "Sample_geo_accession") {
      if (!accession) accession = &l;
    } else {
      anyAnnotation = true;
    }
  }
  if (!anyAnnotation) {
    throw InputError(where + " holds no !Sample_title, !Sample_source_name_ch1 or !Sample_characteristics_ch1 "
                     "lines before its table, so there is no sample sheet to write");
  }
  // Column of the header lines for each sample of the matrix.
  const std::size_t count = accession ? accession->values.size() : matrix.sampleCount();
  std::vector<std::size_t> column(matrix.sampleCount());
  if (accession) {
    std::unordered_map<std::string_view, std::size_t> at;
    // If an accession is repeated, emplace keeps its first position. The keys are views into the
    // accession line's strings, which outlive the map.
    for (std::size_t i = 0; i < accession->values.size(); ++i) at.emplace(accession->values[i], i);
    // The header may list samples in another order, or more of them than the table: header B, C, A
    // with table A, B gives column {2, 0}.
    for (std::size_t s = 0; s < matrix.sampleCount(); ++s) {
      const auto it = at.find(matrix.sampleNames[s]);
      if (it == at.end()) {
        throw InputError(where + " line " + std::to_string(accession->line) + ": the !Sample_geo_accession line does "
                         "not name the table's sample '" + matrix.sampleNames[s] + "'");
      }
      column[s] = it->second;
    }
  } else {
    for (std::size_t s = 0; s < column.size(); ++s) column[s] = s;
  }
  for (const SeriesLine& l : samples.lines) {
    // Every column[s] is below count, so this check is what makes the indexing by column[s]
    // further down stay in range.
    if (l.values.size() != count) {
      throw InputError(where + " line " + std::to_string(l.line) + ": the !" + l.key + " line holds " +
                       std::to_string(l.values.size()) + " values, for " + std::to_string(count) + " samples" +
                       (accession ? " (by the !Sample_geo_accession line)" : " (by the table)"));
    }
  }

  // The columns and, per sample, their cells.
  std::vector<std::string> titles;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::vector<std::string>> cells(matrix.sampleCount());
  const auto columnOf = [&](const std::string& title) {
    // A new title gets the current number of titles as its index, and every row grows by one empty
    // cell, so rows stay as long as titles.
    const auto [it, fresh] = index.emplace(title, titles.size());
    if (fresh) {
      titles.push_back(title);
      for (auto& row : cells) row.emplace_back();
    }
    return it->second;
  };
  const auto put = [&](std::size_t s, std::size_t c, const std::string& value) {
    if (value.empty()) return;
    std::string& cell = cells[s][c];
    // Values that land in the same cell are joined: "drug: x" and "drug: y" from two lines give
    // "x; y" under drug.
    if (!cell.empty()) cell += "; ";
    cell += value;
  };
  const auto reserved = [](std::string title) {
    // Without the suffix, a characteristic called "title" would be merged into the cells of the
    // Sample_title column.
    if (title == "sample" || title == "title" || title == "source") title += " (characteristic)";
    return title;
  };
  std::size_t characteristics = 0;
  for (const SeriesLine& l : samples.lines) {
    if (l.key == "Sample_geo_accession") continue;
    if (l.key == "Sample_title" || l.key == "Sample_source_name_ch1") {
      const std::size_t c = columnOf(l.key == "Sample_title" ? "title" : "source");
      for (std::size_t s = 0; s < cells.size(); ++s) put(s, c, trimmed(l.values[column[s]]));
      continue;
    }
    // Counts keyed lines too, so the number in a fallback column title is the line's place among
    // all characteristics lines.
    ++characteristics;
    for (std::size_t s = 0; s < cells.size(); ++s) {
      const std::string& value = l.values[column[s]];
      // The name is read from each value, since samples may differ within one line. The first ": "
      // splits, so "note: a: b" puts "a: b" under note.
      const std::size_t colon = value.find(": ");
      if (colon != std::string::npos && colon > 0 && !trimmed(value.substr(0, colon)).empty()) {
        put(s, columnOf(reserved(trimmed(value.substr(0, colon)))), trimmed(value.substr(colon + 2)));
      } else if (!trimmed(value).empty()) {
        put(s, columnOf("characteristics " + std::to_string(characteristics)), trimmed(value));
      }
    }
  }

  std::string out = "sample";
  for (const std::string& t : titles) out += '\t' + t;
  out += '\n';
  for (std::size_t s = 0; s < cells.size(); ++s) {
    out += matrix.sampleNames[s];
    for (const std::string& cell : cells[s]) out += '\t' + cell;
    out += '\n';
  }
  return out;
}

}  // namespace qorvex::convert
