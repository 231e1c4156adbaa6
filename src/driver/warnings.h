// Warnings about input that is probably not what the user meant. They go to
// standard error only, each kind at most once per run, each line starting
// "qorvex: warning: "; they never change standard output or any file, and a
// run without any of their causes writes nothing to standard error.
#pragma once

#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "io/io.h"

namespace qorvex {

enum class Warning {
  NoGenesOrSamples,  // the count line gives 0 genes or 0 samples
  ByteOrderMark,     // the file starts with a byte-order mark
  TextValues,        // value fields with no number, read as 0
  TrailingText,      // value fields with text after their number
  ExtraArguments,    // arguments after the twelfth positional one
  Pause,             // the tool waits on a terminal for a number
  EmptySampleNames,     // empty or blank sample names in the header line
  RepeatedSampleNames,  // a sample name an earlier sample has already
  GenesAfterCount,      // gene lines after those the count line announces
};
inline constexpr std::size_t kWarningKinds = 9;

class Warnings {
 public:
  explicit Warnings(std::FILE* stream) : stream_(stream) {}
  // Writes "qorvex: warning: " + text + "\n" unless this kind was shown
  // before in this run. Returns whether it was written.
  bool warnOnce(Warning kind, const std::string& text);
  bool shown(Warning kind) const { return shown_[static_cast<std::size_t>(kind)]; }
  // Writes "qorvex: warning: " + text + "\n" unless the same text was
  // written before in this run.
  bool warnText(const std::string& text);

 private:
  std::FILE* stream_;
  std::array<bool, kWarningKinds> shown_{};
  std::vector<std::string> texts_;
};

// The texts, separate from the printing so that they can be checked alone.
std::string noGenesOrSamplesText(const std::string& dataName, const CountLine& counts);
std::string byteOrderMarkText(const std::string& dataName);
std::string textValuesText(const std::string& dataName, const DataFileNotes& notes);
std::string trailingTextText(const std::string& dataName, const DataFileNotes& notes);
std::string extraArgumentsText(std::span<const std::string> ignored);
std::string pauseText(int nclusters, int subSampNum);
std::string emptySampleNamesText(const std::string& dataName, const DataFileNotes& notes);
std::string repeatedSampleNamesText(const std::string& dataName, const DataFileNotes& notes,
                                    const std::string& firstRepeated);
std::string genesAfterCountText(const std::string& dataName, const CountLine& counts, std::int64_t lines);

// The warnings of the count line and the file's first bytes (shown before
// the body is read, so that they come even when reading the body fails), and
// those of the value fields (after it).
void warnAboutCounts(Warnings& warnings, const std::string& dataName, const CountLine& counts,
                     const DataFileNotes& notes);
void warnAboutValues(Warnings& warnings, const std::string& dataName, const DataFileNotes& notes);
void warnAboutGenesAfterCount(Warnings& warnings, const std::string& dataName, const CountLine& counts,
                              const DataFileNotes& notes);

}  // namespace qorvex
