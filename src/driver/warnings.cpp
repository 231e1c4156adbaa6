/*
 * Turns facts gathered while reading the input into warning sentences and prints them on the
 * stream a Warnings object was given. The two functions at the end test the counts and flags,
 * build a text only when its cause is present, and hand it to warnOnce, which drops a kind already
 * shown. The text builders print nothing and put names and field contents in as they are; control
 * bytes become visible escapes only in warnOnce, so a text printed another way would lack that
 * step.
 */
#include "driver/warnings.h"

#include <charconv>

namespace qorvex {
namespace {

std::string where(const DataFileNotes::Place& p) {
  return "gene line " + std::to_string(p.geneLine) + " (" + p.geneID + "), sample " + std::to_string(p.sample) +
         " (" + p.sampleName + "): '" + p.text + "'";
}

// Gives the fewest digits that read back as the same double, whatever the locale, so 12.0 becomes
// "12". to_chars writes no terminating zero, hence the string built from the range up to end.
std::string shortest(double value) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

std::string fields(std::int64_t n) { return std::to_string(n) + (n == 1 ? " value field" : " value fields"); }

}  // namespace

// The kind is used directly as an index into shown_, so kWarningKinds must grow with the enum. The
// flag is set before the write, so a failed write is not tried again.
bool Warnings::warnOnce(Warning kind, const std::string& text) {
  bool& shown = shown_[static_cast<std::size_t>(kind)];
  if (shown) return false;
  shown = true;
  // Escaping the whole text also turns a newline inside a field or file name into \n, which keeps
  // one warning on one line.
  std::fprintf(stream_, "qorvex: warning: %s\n", printable(text).c_str());
  std::fflush(stream_);
  return true;
}

std::string noGenesOrSamplesText(const std::string& dataName, const CountLine& counts) {
  return "the count line of '" + dataName + "' gives " + std::to_string(counts.geneCount) + " genes and " +
         std::to_string(counts.sampleCount) +
         " samples: line 1 of the data file must hold the number of genes and the number of samples, "
         "separated by a tab (a table with only a header row of sample names, as spreadsheets and R write it, "
         "can be made into a data file with qorvex-convert)";
}

std::string byteOrderMarkText(const std::string& dataName) {
  return "'" + dataName +
         "' starts with a byte-order mark (the bytes EF BB BF), which is read as part of the gene count; save "
         "the file without it, or convert it with qorvex-convert";
}

std::string textValuesText(const std::string& dataName, const DataFileNotes& notes) {
  const bool one = notes.textValues == 1;
  std::string text = fields(notes.textValues) + " of '" + dataName + (one ? "' holds" : "' hold") +
                     " text that is not a number and " + (one ? "was" : "were") + " read as 0 (the first: " +
                     where(notes.firstText) + ")";
  // Worded as a part of the fields counted above ("of them"), so missingSpellings is expected to
  // be no larger than textValues.
  if (notes.missingSpellings > 0) {
    text += "; " + std::to_string(notes.missingSpellings) +
            (notes.missingSpellings == 1 ? " of them is" : " of them are") +
            " NA or another spelling of a missing value, but a missing value is an empty field (nothing "
            "between the tabs): qorvex-convert turns NA and the like into empty fields";
  }
  return text;
}

// The hint about the decimal point depends on the first such field alone. For '12,5' read as 12
// the message ends with it; if the first is '12x' and a later one is '12,5', it does not.
std::string trailingTextText(const std::string& dataName, const DataFileNotes& notes) {
  return fields(notes.trailingText) + " of '" + dataName + (notes.trailingText == 1 ? "' holds" : "' hold") +
         " text after its number, which was ignored (the first: " + where(notes.firstTrailing) +
         ", read as " + shortest(notes.firstTrailingValue) + ")" +
         (notes.firstTrailing.text.find(',') != std::string::npos ? "; the decimal point must be '.', not ','" : "");
}

// Expects at least one argument: an empty span would give the plural opening with nothing after
// the colon.
std::string extraArgumentsText(std::span<const std::string> ignored) {
  std::string text = ignored.size() == 1 ? "the argument after the twelfth was ignored:"
                                         : "the arguments after the twelfth were ignored:";
  for (const std::string& a : ignored) text += " '" + a + "'";
  return text;
}

std::string pauseText(int nclusters, int subSampNum) {
  return "k = " + std::to_string(nclusters) + " is not below the subsample size of " + std::to_string(subSampNum) +
         " genes (subSampFraction times the genes left), so k-means cannot run for this k; before each of its "
         "rounds the tool now waits for a number and Enter on standard input (any number goes on). A smaller "
         "startK and maxK or a larger subSampFraction avoid the wait";
}

// The byte-order mark comes first because it is read as part of the gene count and so can be the
// cause of the zero count reported next; both warnings may appear.
void warnAboutCounts(Warnings& warnings, const std::string& dataName, const CountLine& counts,
                     const DataFileNotes& notes) {
  if (notes.byteOrderMark) warnings.warnOnce(Warning::ByteOrderMark, byteOrderMarkText(dataName));
  if (counts.geneCount == 0 || counts.sampleCount == 0) {
    warnings.warnOnce(Warning::NoGenesOrSamples, noGenesOrSamplesText(dataName, counts));
  }
}

// The tests also guard the text builders, which quote the first offending place and need one to
// have been recorded.
void warnAboutValues(Warnings& warnings, const std::string& dataName, const DataFileNotes& notes) {
  if (notes.textValues > 0) warnings.warnOnce(Warning::TextValues, textValuesText(dataName, notes));
  if (notes.trailingText > 0) warnings.warnOnce(Warning::TrailingText, trailingTextText(dataName, notes));
}

}  // namespace qorvex
