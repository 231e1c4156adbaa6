/*
 * Builds the wording of the input warnings and prints each at most once. The functions that return
 * a string have no side effects. Warnings::warnOnce and Warnings::warnText do the printing and
 * remember what was shown, the first by kind and the second by exact text. The warnAbout functions
 * join the two: they look at the counts in the notes of the data file and pass a text on only when
 * its cause is there. run() calls warnAboutCounts straight after the count line and the other two
 * once the body has been read.
 */
#include "driver/warnings.h"

#include "driver/driver.h"

#include <charconv>

namespace qorvex {
namespace {

std::string where(const DataFileNotes::Place& p) {
  return "gene line " + std::to_string(p.geneLine) + " (" + p.geneID + "), sample " + std::to_string(p.sample) +
         " (" + p.sampleName + "): '" + p.text + "'";
}

// Gives the shortest digits that read back as the same double, so 1.5 is shown as 1.5 and not as
// 1.500000. The "?" stands in if the buffer should ever be too small.
std::string shortest(double value) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// Only a count of exactly 1 takes the singular; 0 gives "0 value fields".
std::string fields(std::int64_t n) { return std::to_string(n) + (n == 1 ? " value field" : " value fields"); }

}  // namespace

// The kind alone decides: a second call with the same kind prints nothing even if its text
// differs. The kind is also the index into shown_, so a new enumerator needs kWarningKinds raised
// with it, or the access runs past the array.
bool Warnings::warnOnce(Warning kind, const std::string& text) {
  bool& shown = shown_[static_cast<std::size_t>(kind)];
  if (shown) return false;
  shown = true;
  // The text can hold names and fields taken from the data file, so control characters are escaped
  // before they reach a terminal.
  std::fprintf(stream_, "%s: warning: %s\n", programName(), printable(text).c_str());
  std::fflush(stream_);
  return true;
}

// Compares the text as passed in, before escaping, with those this method wrote earlier. It shares
// no memory with warnOnce, so the same words sent through both are printed twice. The search is
// linear, which suits a handful of texts.
bool Warnings::warnText(const std::string& text) {
  for (const std::string& shown : texts_) {
    if (shown == text) return false;
  }
  texts_.push_back(text);
  std::fprintf(stream_, "%s: warning: %s\n", programName(), printable(text).c_str());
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
  // The missing-value spellings are told as a part of the text values ("of them"), so this
  // sentence only makes sense after the total above.
  if (notes.missingSpellings > 0) {
    text += "; " + std::to_string(notes.missingSpellings) +
            (notes.missingSpellings == 1 ? " of them is" : " of them are") +
            " NA or another spelling of a missing value, but a missing value is an empty field (nothing "
            "between the tabs): qorvex-convert turns NA and the like into empty fields";
  }
  return text;
}

std::string trailingTextText(const std::string& dataName, const DataFileNotes& notes) {
  // The hint about the decimal point rests on the first such field alone. With the text "1,5" and
  // the value 1 the message says "read as 1" and adds the hint; if only a later field has a comma,
  // no hint is given.
  return fields(notes.trailingText) + " of '" + dataName + (notes.trailingText == 1 ? "' holds" : "' hold") +
         " text after its number, which was ignored (the first: " + where(notes.firstTrailing) +
         ", read as " + shortest(notes.firstTrailingValue) + ")" +
         (notes.firstTrailing.text.find(',') != std::string::npos ? "; the decimal point must be '.', not ','" : "");
}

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

void warnAboutCounts(Warnings& warnings, const std::string& dataName, const CountLine& counts,
                     const DataFileNotes& notes) {
  // Tested apart from the counts below, as a file can have both faults; the mark comes first
  // because it can be the cause of a wrong gene count.
  if (notes.byteOrderMark) warnings.warnOnce(Warning::ByteOrderMark, byteOrderMarkText(dataName));
  // Only zeros are warned about here. A negative count passes without a warning, and run() hands
  // the counts to checkCounts afterwards.
  if (counts.geneCount == 0 || counts.sampleCount == 0) {
    warnings.warnOnce(Warning::NoGenesOrSamples, noGenesOrSamplesText(dataName, counts));
  }
}

// In the converter's words for the same finds: the header line is line 2 of
// a data file, and sample s is its column 2 + s.
std::string emptySampleNamesText(const std::string& dataName, const DataFileNotes& notes) {
  // The singular or plural is chosen once and used for both sentences. A firstEmptySample of 3 is
  // reported as column 5.
  const bool one = notes.emptySampleNames == 1;
  return "'" + dataName + "': " + std::to_string(notes.emptySampleNames) + (one ? " sample has" : " samples have") +
         " no name (an empty or blank title); the first is on line 2, column " +
         std::to_string(notes.firstEmptySample + 2) + ". " + (one ? "It stays" : "They stay") + " as written.";
}

std::string repeatedSampleNamesText(const std::string& dataName, const DataFileNotes& notes,
                                    const std::string& firstRepeated) {
  // Both places are turned into columns in the same way: a repeat at sample 4 of a name first seen
  // at sample 1 is told as column 6, first in column 3.
  const bool one = notes.repeatedSampleNames == 1;
  return "'" + dataName + "': " + std::to_string(notes.repeatedSampleNames) +
         (one ? " sample repeats" : " samples repeat") + " a name seen before; the first is '" + firstRepeated +
         "' on line 2, column " + std::to_string(notes.firstRepeatedSample + 2) + " (first in column " +
         std::to_string(notes.firstRepeatedEarlier + 2) + "). They stay separate samples.";
}

std::string genesAfterCountText(const std::string& dataName, const CountLine& counts, std::int64_t lines) {
  // Two counts steer the grammar separately: geneCount picks "gene" and "it", lines picks "line"
  // and "was". With 1 and 3 the text reads "announces 1 gene, but the file goes on after it with 3
  // more lines".
  return "the count line of '" + dataName + "' announces " + std::to_string(counts.geneCount) +
         (counts.geneCount == 1 ? " gene" : " genes") + ", but the file goes on after " +
         (counts.geneCount == 1 ? "it" : "them") + " with " + std::to_string(lines) +
         (lines == 1 ? " more line" : " more lines") + " of text, which " + (lines == 1 ? "was" : "were") +
         " not read; the first number of the count line is the number of gene lines";
}

// Each cause has its own kind, so one file can bring up to four warnings here, in this fixed
// order. The texts name a first occurrence, which is why each is built only when its count is
// above 0.
void warnAboutValues(Warnings& warnings, const std::string& dataName, const DataFileNotes& notes) {
  if (notes.textValues > 0) warnings.warnOnce(Warning::TextValues, textValuesText(dataName, notes));
  if (notes.trailingText > 0) warnings.warnOnce(Warning::TrailingText, trailingTextText(dataName, notes));
  if (notes.emptySampleNames > 0) warnings.warnOnce(Warning::EmptySampleNames, emptySampleNamesText(dataName, notes));
  if (notes.repeatedSampleNames > 0) {
    warnings.warnOnce(Warning::RepeatedSampleNames, repeatedSampleNamesText(dataName, notes, notes.firstRepeatedName));
  }
}

void warnAboutGenesAfterCount(Warnings& warnings, const std::string& dataName, const CountLine& counts,
                              const DataFileNotes& notes) {
  if (notes.linesAfterGenes > 0) {
    warnings.warnOnce(Warning::GenesAfterCount, genesAfterCountText(dataName, counts, notes.linesAfterGenes));
  }
}

}  // namespace qorvex
