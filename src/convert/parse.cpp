// Delimited text as spreadsheets, pandas and R write it, and the table of a
// GEO series matrix file, read into a Matrix.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "convert/convert.h"

namespace qorvex::convert {

namespace {

// Stepped over by offset and not erased, so the text is not shifted.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Both markers are matched as prefixes at the start of a line, so a carriage return after them
// does no harm.
constexpr std::string_view kTableBegin = "!series_matrix_table_begin";
constexpr std::string_view kTableEnd = "!series_matrix_table_end";

// The text is a view into the reader's buffer and holds only while that buffer stays in place. The
// line is the field's own, which can lie below the start of its record when an earlier quoted
// field spans lines. The quoted flag tells an explicit "" from a line with nothing on it.
struct Field {
  std::string_view text;
  std::size_t line;
  bool quoted;
};

// Reads records (rows of fields) from a range of a mutable text. Quoted
// fields are unescaped in place: the unescaped text is never longer.
class RecordReader {
 public:
  // Keeps a reference to the name and pointers into the text, so both must outlive the reader, and
  // the text must not be resized meanwhile.
  RecordReader(char* begin, char* end, std::size_t firstLine, char separator, const std::string& name)
      : pos_(begin), end_(end), line_(firstLine), separator_(separator), name_(name) {}

  // The next record into `fields`, and the line it starts on. False at the end.
  bool next(std::vector<Field>& fields, std::size_t& startLine) {
    // Emptied before the end is tested, so a false return leaves no fields behind; parseMatrix
    // relies on this to notice a count line with nothing after it.
    fields.clear();
    if (pos_ >= end_) return false;
    startLine = line_;
    for (;;) {
      // Noted before the field is read, because a quoted one may move line_ on.
      const std::size_t fieldLine = line_;
      // A quote matters only as the first character of a field; in 5"x it is ordinary text and
      // stays. The bounds test covers a text that ends in a separator.
      if (pos_ < end_ && *pos_ == '"') {
        fields.push_back({quoted(fields.size() + 1), fieldLine, true});
        // The quoted field must be followed by a separator, a line end or the end of the text.
        if (pos_ < end_ && *pos_ != separator_ && *pos_ != '\n' && *pos_ != '\r') {
          throw InputError(where(fieldLine, fields.size()) +
                           "text follows the closing quote of a quoted field (a quote inside a quoted field is "
                           "written twice: \"\")");
        }
      } else {
        char* start = pos_;
        while (pos_ < end_ && *pos_ != separator_ && *pos_ != '\n' && *pos_ != '\r') ++pos_;
        fields.push_back({std::string_view(start, static_cast<std::size_t>(pos_ - start)), fieldLine, false});
      }
      // The last record needs no line end.
      if (pos_ >= end_) return true;
      // Going round again after a separator makes a trailing one count: "a," gives two fields, the
      // second empty.
      if (*pos_ == separator_) {
        ++pos_;
        continue;
      }
      // A line end: LF, CR LF or a lone CR.
      if (*pos_ == '\r' && pos_ + 1 < end_ && pos_[1] == '\n') ++pos_;
      ++pos_;
      ++line_;
      return true;
    }
  }

  // Columns are counted from 1 here, unlike the indexes in the vectors, so callers add 1.
  std::string where(std::size_t line, std::size_t column) const {
    return "'" + name_ + "' line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
  }

 private:
  // A field from its opening quote: doubled quotes stand for one, and
  // separators and line breaks inside belong to the field.
  std::string_view quoted(std::size_t column) {
    // Kept for the message: with a missing closing quote the scan runs to the end of the text, far
    // from the line at fault.
    const std::size_t openLine = line_;
    // Writing starts on the opening quote itself, so out stays behind pos_ and overwrites only
    // what has been read. The six characters "a""b" become a"b in the first three places.
    char* out = pos_;
    char* const start = out;
    ++pos_;
    for (;;) {
      if (pos_ >= end_) {
        throw InputError(where(openLine, column) + "the quoted field opened here has no closing quote");
      }
      const char c = *pos_;
      if (c == '"') {
        if (pos_ + 1 < end_ && pos_[1] == '"') {
          *out++ = '"';
          pos_ += 2;
          continue;
        }
        ++pos_;
        break;
      }
      // Counts a line at LF or at a lone CR. The CR of a CR LF pair is passed over because its LF
      // is counted next. The characters themselves are kept.
      if (c == '\n' || (c == '\r' && !(pos_ + 1 < end_ && pos_[1] == '\n'))) ++line_;
      *out++ = c;
      ++pos_;
    }
    // Bytes between out and pos_ are leftovers; the reader only moves forward and does not return
    // to them.
    return std::string_view(start, static_cast<std::size_t>(out - start));
  }

  char* pos_;
  char* end_;
  std::size_t line_;
  char separator_;
  // A reference, so a temporary string must not be passed to the constructor.
  const std::string& name_;
};

// A line of blanks is not blank in this sense, since its one field has text, and neither is a line
// holding just "" or only separators.
bool blankRecord(const std::vector<Field>& fields) {
  return fields.size() == 1 && !fields[0].quoted && fields[0].text.empty();
}

// Used on values only; identifiers, annotations and titles keep their surrounding blanks.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A number in the usual decimal forms (sign, digits, point, exponent).
// Infinities, NaN and hex forms are no numbers here. Underflow rounds to a
// subnormal or zero; overflow is reported through `overflow`.
bool readNumber(std::string_view text, double& value, bool& overflow) {
  // Set first, so that a false return with overflow unset means "not a number".
  overflow = false;
  std::string_view body = text;
  // from_chars takes no leading plus sign.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty()) return false;
  // Looks past a minus sign at the first real character. This keeps out "inf", "nan" and "-inf",
  // which from_chars would accept, and also a lone "-".
  const char lead = body.front() == '-' && body.size() > 1 ? body[1] : body.front();
  if (!(lead >= '0' && lead <= '9') && lead != '.') return false;
  const char* first = body.data();
  const char* last = body.data() + body.size();
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // Tested before the range error, so text with a tail is no number however large its digits are.
  // "0x10" fails here, because reading stops at the x.
  if (end != last) return false;
  if (ec == std::errc::result_out_of_range) {
    // from_chars gives no value here; strtod tells underflow from overflow.
    const std::string copy(body);
    // strtod needs a terminated string, hence the copy. "1e-400" comes back as zero or close to it
    // and is accepted; "1e400" comes back infinite and is reported as overflow.
    value = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(value)) {
      overflow = true;
      return false;
    }
    return true;
  }
  if (ec != std::errc()) return false;
  return std::isfinite(value);
}

// Cuts to 60 bytes and turns tabs and line ends into spaces, so a stray long field cannot spread
// an error message over several lines.
std::string quoteText(std::string_view text) {
  constexpr std::size_t kShown = 60;
  std::string shown(text.substr(0, kShown));
  for (char& c : shown) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return "'" + shown + (text.size() > kShown ? "...'" : "'");
}

// A data file separates fields by tabs and rows by line ends, and parseMatrix refuses text holding
// either.
bool holdsLineOrTab(std::string_view text) { return text.find_first_of("\t\r\n") != std::string_view::npos; }

// For the spellings NA and . this gives "an empty field, NA, .".
std::string missingList(const std::vector<std::string>& spellings) {
  std::string list = "an empty field";
  for (const std::string& s : spellings) list += ", " + s;
  return list;
}

// False for an empty text, so callers may convert a true result without testing for that.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The column (from 0) the annotation is taken from, or none.
std::optional<std::size_t> annotationIndex(const std::string& choice, const std::vector<Field>& header,
                                           const std::string& name, std::size_t headerLine) {
  // No choice is no error: the identifier then doubles as the annotation.
  if (choice.empty()) return std::nullopt;
  const std::string at = "'" + name + "' line " + std::to_string(headerLine) + ": ";
  // An all-digit choice is always a position, so a column titled "2020" can be chosen by its
  // number but not by its title.
  if (allDigits(choice)) {
    // More than nine digits becomes 0, which the range test below refuses, so stoul cannot
    // overflow. Column 1 holds the identifiers, so 2 is the lowest valid choice; "3" gives index
    // 2.
    const std::size_t column = choice.size() > 9 ? 0 : std::stoul(choice);
    if (column < 2 || column > header.size()) {
      throw InputError(at + "the annotation column " + choice + " is not a column after the identifier (the header has " +
                       std::to_string(header.size()) + " columns)");
    }
    return column - 1;
  }
  std::optional<std::size_t> found;
  // Goes through the whole header instead of stopping at the first match, so that a repeated title
  // is refused and not settled by position.
  for (std::size_t c = 0; c < header.size(); ++c) {
    if (header[c].text != choice) continue;
    if (found) {
      throw InputError(at + "the header names two columns '" + choice + "' (columns " + std::to_string(*found + 1) +
                       " and " + std::to_string(c + 1) + "); give the annotation column by number");
    }
    found = c;
  }
  if (!found) throw InputError(at + "the header has no column named '" + choice + "' for the annotation");
  if (*found == 0) throw InputError(at + "the column '" + choice + "' is the identifier column, not an annotation");
  return found;
}

// Records in `report` the sample names that are empty (or only blanks) and
// those that repeat an earlier sample's name: both pass into the data file,
// but are probably not what was meant.
void noteSampleNames(const std::vector<Field>& header, const std::vector<std::size_t>& sampleColumns,
                     std::size_t headerLine, ReadReport& report) {
  report.sampleNameLine = headerLine;
  std::unordered_map<std::string_view, std::size_t> seen;  // name -> its first column (from 0)
  for (const std::size_t c : sampleColumns) {
    const std::string_view name = header[c].text;
    if (trimBlanks(name).empty()) {
      if (report.emptySampleNames++ == 0) report.firstEmptySampleColumn = c + 1;
      continue;
    }
    const auto [it, fresh] = seen.emplace(name, c);
    if (fresh) continue;
    if (report.duplicateSampleNames++ == 0) {
      report.firstDuplicateSample = std::string(name);
      report.firstDuplicateSampleColumn = c + 1;
      report.firstDuplicateSampleOriginal = it->second + 1;
    }
  }
}

// Where the table of a series matrix file lies: the text between the line
// after its begin marker and the start of its end marker line.
struct TableRange {
  // Offsets into the whole text, with end excluded. firstLine is counted from 1 in the whole file,
  // so error messages match what an editor shows.
  std::size_t begin = 0, end = 0, firstLine = 1;
};

// substr shortens itself near the end of the text, so a prefix running past it simply does not
// match.
bool lineStartsWith(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.substr(at, prefix.size()) == prefix;
}

std::optional<TableRange> seriesTable(std::string_view text, std::size_t start, const std::string& name) {
  std::size_t line = 1;
  std::size_t at = start;
  std::optional<std::size_t> begin;
  bool seriesHeader = false;  // a !Series_ or !Sample_ line was seen
  while (at < text.size()) {
    if (!begin && lineStartsWith(text, at, kTableBegin)) {
      const std::size_t lineEnd = text.find('\n', at);
      if (lineEnd == std::string_view::npos) {
        throw InputError("'" + name + "' line " + std::to_string(line) + ": the series matrix table is empty");
      }
      TableRange range;
      range.begin = lineEnd + 1;
      range.firstLine = line + 1;
      begin = range.begin;
      // Look for the end marker from here on.
      std::size_t scan = range.begin;
      while (scan < text.size()) {
        if (lineStartsWith(text, scan, kTableEnd)) {
          range.end = scan;
          return range;
        }
        const std::size_t next = text.find('\n', scan);
        if (next == std::string_view::npos) break;
        scan = next + 1;
      }
      throw InputError("'" + name + "': the series matrix table that starts on line " + std::to_string(line) +
                       " has no " + std::string(kTableEnd) + " line; the file may be truncated");
    }
    if (text[at] != '!' && text[at] != '\n' && text[at] != '\r') {
      // Past the leading metadata without a table marker: a series matrix
      // whose markers are missing, or no series matrix at all.
      if (seriesHeader) {
        throw InputError("'" + name + "' line " + std::to_string(line) +
                         ": the file has the !Series_ and !Sample_ lines of a GEO series matrix, but its table is "
                         "not between the markers " + std::string(kTableBegin) + " and " + std::string(kTableEnd) +
                         (text.find(kTableEnd, at) == std::string_view::npos ? " (both are missing)"
                                                                             : " (the begin marker is missing)") +
                         "; put the begin marker on a line of its own before the table's header line and the end "
                         "marker after its last row");
      }
      return std::nullopt;
    }
    seriesHeader = seriesHeader || lineStartsWith(text, at, "!Series_") || lineStartsWith(text, at, "!Sample_");
    const std::size_t next = text.find('\n', at);
    if (next == std::string_view::npos) break;
    at = next + 1;
    ++line;
  }
  if (seriesHeader) {
    throw InputError("'" + name + "' looks like a GEO series matrix file but has no table: the markers " +
                     std::string(kTableBegin) + " and " + std::string(kTableEnd) + " are missing");
  }
  return std::nullopt;
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid. The usage
// text repeats this list.
const std::vector<std::string>& defaultMissingSpellings() {
  static const std::vector<std::string> spellings = {"NA", "NaN", "nan", "null", ".", "-"};
  return spellings;
}

// present holds one entry per value, with 0 marking a missing one, so counting zeros is enough;
// the values themselves cannot tell, as a missing one is stored as 0.0.
std::size_t Matrix::missingCount() const {
  return static_cast<std::size_t>(std::count(present.begin(), present.end(), std::uint8_t{0}));
}

// May be given the whole rest of the text, as it stops at the first line end outside quotes.
// Separators inside quotes do not count: id,"a,b",c has two commas. A doubled quote flips the
// state twice and so changes nothing.
char sniffSeparator(std::string_view headerLine) {
  std::size_t tabs = 0, commas = 0;
  bool inQuotes = false;
  for (const char c : headerLine) {
    if (c == '"') {
      inQuotes = !inQuotes;
    } else if (!inQuotes && (c == '\n' || c == '\r')) {
      break;
    } else if (!inQuotes && c == '\t') {
      ++tabs;
    } else if (!inQuotes && c == ',') {
      ++commas;
    }
  }
  // Tabs win a tie. With neither character present the answer is a tab, and parseMatrix then
  // reports a single column.
  if (tabs > 0 && tabs >= commas) return '\t';
  if (commas > 0) return ',';
  return '\t';
}

namespace {

// Where the table lies in the text: the whole text after a byte-order mark,
// or the table between a series matrix's markers.
struct TableText {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t firstLine = 1;
};

// The encoding and the table's place: a text with no NUL byte and no UTF-16
// order mark, its UTF-8 byte-order mark skipped, and a table that is not
// empty.
TableText locateTable(const std::string& text, const std::string& name, ReadReport& report) {
  checkText(text, 0, name);
  std::size_t start = 0;
  if (std::string_view(text).starts_with(kBom)) {
    start = kBom.size();
    report.byteOrderMark = true;
  }
  TableText table{start, text.size(), 1};
  if (const auto range = seriesTable(text, start, name)) {
    table = TableText{range->begin, range->end, range->firstLine};
    report.seriesMatrix = true;
  }
  const std::string_view body(text.data() + table.begin, table.end - table.begin);
  if (body.find_first_not_of("\r\n") == std::string_view::npos) {
    throw InputError(report.seriesMatrix ? "'" + name + "': the series matrix table is empty"
                                         : "'" + name + "' is empty");
  }
  return table;
}

// The dialect: the separator given, a tab for a series matrix table, or the
// one sniffed from the first line that holds anything.
char chooseSeparator(std::string_view body, const ReadOptions& options, ReadReport& report) {
  char separator = options.separator;
  if (separator == 0) {
    separator = report.seriesMatrix ? '\t' : sniffSeparator(body.substr(body.find_first_not_of("\r\n")));
  }
  report.separator = separator;
  return separator;
}

// The header of the table: its titles, the column of the annotation (if
// any) and of every sample, and the genes a count line announces.
struct Header {
  std::vector<Field> fields;
  std::size_t line = 0;
  std::optional<std::size_t> announcedGenes;
  std::optional<std::size_t> annotation;
  std::vector<std::size_t> sampleColumns;
};

Header readHeader(RecordReader& reader, char separator, const ReadOptions& options, const std::string& name,
                  ReadReport& report) {
  Header header;
  std::vector<Field> fields;
  std::size_t line = 0;
  while (reader.next(fields, line) && blankRecord(fields)) {
  }
  header.fields = fields;
  header.line = line;

  // A data file of qorvex's own starts with a count line (gene count and
  // sample count) before a title line of 2 + sampleCount fields: read it
  // with its annotation column, and hold it to the genes it announces.
  std::string annotationChoice = options.annotationColumn;
  const std::vector<Field>& first = header.fields;
  if (!report.seriesMatrix && separator == '\t' && first.size() == 2 && allDigits(first[0].text) &&
      allDigits(first[1].text) && first[1].text.size() < 10) {
    const std::size_t samples = std::stoul(std::string(first[1].text));
    const std::size_t countLine = line;
    while (reader.next(fields, line) && blankRecord(fields)) {
    }
    if (fields.empty()) {
      throw InputError("'" + name + "' line " + std::to_string(countLine) +
                       ": the file holds a count line and nothing after it");
    }
    if (fields.size() != samples + 2) {
      throw InputError("'" + name + "' line " + std::to_string(line) + ": the line has " +
                       std::to_string(fields.size()) + " fields, but the count line (line " + std::to_string(countLine) +
                       ") announces " + std::to_string(samples) + " samples, so 2 + " + std::to_string(samples) +
                       " titles are due");
    }
    header.announcedGenes = first[0].text.size() < 19 ? std::stoull(std::string(first[0].text)) : SIZE_MAX;
    header.fields = fields;
    header.line = line;
    report.countLine = true;
    if (annotationChoice.empty()) annotationChoice.assign(1, '2');
  }
  const std::size_t columns = header.fields.size();

  header.annotation = annotationIndex(annotationChoice, header.fields, name, header.line);
  for (std::size_t c = 1; c < columns; ++c) {
    if (c != header.annotation) header.sampleColumns.push_back(c);
  }
  if (header.sampleColumns.empty()) {
    throw InputError("'" + name + "' line " + std::to_string(header.line) + ": the header line names no samples (" +
                     std::to_string(columns) + (columns == 1 ? " column" : " columns") +
                     " read with the separator " +
                     (separator == '\t' ? std::string("tab") : "'" + std::string(1, separator) + "'") +
                     "; --sep forces another)");
  }
  for (std::size_t c = 0; c < columns; ++c) {
    if (holdsLineOrTab(header.fields[c].text)) {
      throw InputError(reader.where(header.fields[c].line, c + 1) +
                       "the title holds a tab or a line break, which a qorvex data file cannot hold");
    }
  }
  return header;
}

// The rows after the header, each a gene: its identifier, its annotation and
// a number or a missing value for every sample.
void readRows(RecordReader& reader, const Header& header, const ReadOptions& options, const std::string& name,
              Matrix& matrix, ReadReport& report) {
  const std::size_t columns = header.fields.size();
  const std::size_t samples = header.sampleColumns.size();
  // Identifier -> the line it first appeared on. The keys view the text,
  // which stays in place (quoted fields are unescaped within themselves).
  std::unordered_map<std::string_view, std::size_t> seen;
  const std::string missingHint = "; a missing value is written as " + missingList(options.missingSpellings);
  std::vector<Field> fields;
  std::size_t line = 0;
  while (reader.next(fields, line)) {
    if (blankRecord(fields)) continue;
    if (fields.size() != columns) {
      throw InputError("'" + name + "' line " + std::to_string(line) + ": the row has " + std::to_string(fields.size()) +
                       (fields.size() == 1 ? " field" : " fields") + ", the header line (line " +
                       std::to_string(header.line) + ") has " + std::to_string(columns) +
                       (matrix.geneCount() == 0 && fields.size() == columns + 1
                            ? " (a header line without a title for the identifier column? give it one)"
                            : ""));
    }
    const Field& id = fields[0];
    if (holdsLineOrTab(id.text)) {
      throw InputError(reader.where(id.line, 1) +
                       "the identifier holds a tab or a line break, which a qorvex data file cannot hold");
    }
    const Field& note = header.annotation ? fields[*header.annotation] : id;
    if (holdsLineOrTab(note.text)) {
      throw InputError(reader.where(note.line, *header.annotation + 1) +
                       "the annotation holds a tab or a line break, which a qorvex data file cannot hold");
    }
    for (std::size_t s = 0; s < samples; ++s) {
      const Field& f = fields[header.sampleColumns[s]];
      const std::string_view value = trimBlanks(f.text);
      const bool missing =
          value.empty() || std::find(options.missingSpellings.begin(), options.missingSpellings.end(), value) !=
                               options.missingSpellings.end();
      double number = 0.0;
      bool overflow = false;
      if (!missing && !readNumber(value, number, overflow)) {
        throw InputError(reader.where(f.line, header.sampleColumns[s] + 1) + "the value " + quoteText(f.text) +
                         " of sample '" + matrix.sampleNames[s] + "' " +
                         (overflow ? "lies beyond the range of a double" : "is not a number" + missingHint));
      }
      matrix.values.push_back(missing ? 0.0 : number);
      matrix.present.push_back(missing ? 0 : 1);
    }
    matrix.ids.emplace_back(id.text);
    matrix.annotations.emplace_back(note.text);
    matrix.lines.push_back(line);
    const auto [it, fresh] = seen.emplace(id.text, line);
    if (!fresh) {
      if (report.duplicateIds == 0) {
        report.firstDuplicate = matrix.ids.back();
        report.firstDuplicateLine = line;
        report.firstDuplicateOriginal = it->second;
      }
      ++report.duplicateIds;
    }
  }
}

}  // namespace

Matrix parseMatrix(std::string text, const std::string& name, const ReadOptions& options, ReadReport& report) {
  report = ReadReport{};
  const TableText table = locateTable(text, name, report);
  const char separator =
      chooseSeparator(std::string_view(text.data() + table.begin, table.end - table.begin), options, report);
  RecordReader reader(text.data() + table.begin, text.data() + table.end, table.firstLine, separator, name);
  const Header header = readHeader(reader, separator, options, name, report);

  Matrix matrix;
  matrix.idTitle = std::string(header.fields[0].text);
  matrix.annotationTitle = header.annotation ? std::string(header.fields[*header.annotation].text) : "annotation";
  for (const std::size_t c : header.sampleColumns) matrix.sampleNames.emplace_back(header.fields[c].text);
  noteSampleNames(header.fields, header.sampleColumns, header.line, report);
  readRows(reader, header, options, name, matrix, report);

  if (header.announcedGenes && *header.announcedGenes != matrix.geneCount()) {
    throw InputError("'" + name + "': the count line announces " + std::to_string(*header.announcedGenes) +
                     " genes, the file holds " + std::to_string(matrix.geneCount()));
  }
  if (matrix.geneCount() == 0) {
    throw InputError("'" + name + "' holds a header line (line " + std::to_string(header.line) + ") but no genes");
  }
  if (matrix.geneCount() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
      header.sampleColumns.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw InputError("'" + name + "' holds more genes or samples than a qorvex data file can count");
  }
  return matrix;
}

}  // namespace qorvex::convert
