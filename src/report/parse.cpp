// Reading a result file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "report/report.h"
#include "report/text.h"

namespace qorvex::report {

// Reads a result file into a ResultFile or throws an InputError that says what is wrong. The whole
// text is loaded by readTextFile and then handed to Parser, which takes the lines strictly in
// order: the counts, the titles, then groups of gene lines, each closed by three "NONE" lines.
// Genes are stored once, in file order, and the groups hold indexes into that list, the last group
// being the genes in no tight cluster. The counts from the first line set the number of fields
// every later line must have and are checked against the genes found.
std::span<const std::size_t> ResultFile::unclustered() const {
  if (groups.empty()) return {};
  return groups.back();
}

namespace {

using detail::Lines;
using detail::parseCount;
using detail::quoted;
using detail::readGene;
using detail::splitTabs;

class Parser {
 public:
  Parser(std::string_view text, std::string_view name) : lines_(text), name_(name) {}

  // Meant to be called once per Parser, since the result is moved out at the end.
  ResultFile run() {
    std::string_view line;
    if (!lines_.next(line)) throw error(1, "the file is empty; expected the count line 'geneCount<TAB>sampleCount'");
    readCountLine(line);
    if (!lines_.next(line)) throw error(2, "missing the title line 'geneID<TAB>annotation<TAB>samples...'");
    readTitleLine(line);

    std::vector<std::size_t> group;
    while (lines_.next(line)) {
      // A gene line needs at least two tab-separated fields, so a line that is just "NONE" cannot
      // be mistaken for one.
      if (line == "NONE") {
        readRestOfSeparator();
        // An empty group is stored too; dropping it would shift the numbers of the clusters after
        // it.
        result_.groups.push_back(std::move(group));
        // After the move the vector's content is unspecified, so it is cleared before the next
        // group is collected.
        group.clear();
      } else {
        // The index is taken before the gene is appended, so it is the position the gene is about
        // to get: 0 for the first one.
        group.push_back(result_.genes.size());
        result_.genes.push_back(readGeneLine(line));
      }
    }
    if (!group.empty()) {
      throw error(lines_.number() + 1, "the file ends inside a group: its last " + std::to_string(group.size()) +
                                           " gene line(s) are not followed by the three 'NONE' lines");
    }
    // This can differ from genes.size() only in a file without groups, which the check below lets
    // through.
    result_.announcedGenes = geneCount_;
    // With no group at all the file lists no gene: every gene of the count
    // line is in no group, as qorvex writes it for a wantedClusters below 0.
    const bool headerOnly = result_.groups.empty() && result_.genes.empty();
    if (!headerOnly && result_.genes.size() != geneCount_) {
      throw error(1, "the count line says " + std::to_string(geneCount_) + " genes but the groups hold " +
                         std::to_string(result_.genes.size()));
    }
    // A member is not moved implicitly on return; without std::move the whole result would be
    // copied.
    return std::move(result_);
  }

 private:
  InputError error(std::size_t line, const std::string& what) const {
    return InputError("result file '" + std::string(name_) + "', line " + std::to_string(line) + ": " + what);
  }

  void readCountLine(std::string_view line) {
    splitTabs(line, fields_);
    if (fields_.size() != 2) {
      throw error(1, "expected the count line 'geneCount<TAB>sampleCount', found " + quoted(line));
    }
    if (!parseCount(fields_[0], geneCount_)) {
      throw error(1, "gene count " + quoted(fields_[0]) + " is not a non-negative integer");
    }
    if (!parseCount(fields_[1], sampleCount_)) {
      throw error(1, "sample count " + quoted(fields_[1]) + " is not a non-negative integer");
    }
  }

  // With no samples a line may stop after the annotation or carry one empty
  // field after it.
  std::size_t fieldsAfterTwo() const {
    // A line that ends in a tab after the annotation splits into three fields, the last one empty,
    // and would otherwise count as one value.
    if (sampleCount_ == 0 && fields_.size() == 3 && fields_[2].empty()) return 0;
    // The subtraction is unsigned and needs at least two fields; both callers test that first in
    // the same condition.
    return fields_.size() - 2;
  }

  void readTitleLine(std::string_view line) {
    splitTabs(line, fields_);
    if (fields_.size() < 2 || fieldsAfterTwo() != sampleCount_) {
      throw error(2, "the title line should hold 'geneID', 'annotation' and " + std::to_string(sampleCount_) +
                         " sample name(s), but has " + std::to_string(fields_.size()) + " tab-separated field(s)");
    }
    for (std::size_t s = 0; s < sampleCount_; ++s) result_.samples.emplace_back(fields_[2 + s]);
  }

  void readRestOfSeparator() {
    std::string_view line;
    // The first "NONE" was already read by run, which leaves two.
    for (int k = 0; k < 2; ++k) {
      if (!lines_.next(line)) {
        throw error(lines_.number() + 1, "the file ends inside a group separator (three 'NONE' lines expected)");
      }
      if (line != "NONE") {
        throw error(lines_.number(), "expected 'NONE' to continue the group separator, found " + quoted(line));
      }
    }
  }

  Gene readGeneLine(std::string_view line) {
    splitTabs(line, fields_);
    if (fields_.size() < 2 || fieldsAfterTwo() != sampleCount_) {
      throw error(lines_.number(), "expected a gene line with " + std::to_string(sampleCount_ + 2) +
                                       " tab-separated fields (ID, annotation, " + std::to_string(sampleCount_) +
                                       " values), found " + std::to_string(fields_.size()));
    }
    Gene gene;
    const std::string refused = readGene(fields_, result_.samples, gene);
    // An empty string from readGene means the gene was accepted; otherwise it is the reason, and
    // the line number is added here.
    if (!refused.empty()) throw error(lines_.number(), refused);
    return gene;
  }

  Lines lines_;
  std::string_view name_;
  std::vector<std::string_view> fields_;
  std::size_t geneCount_ = 0;
  std::size_t sampleCount_ = 0;
  ResultFile result_;
};

}  // namespace

ResultFile parseResult(std::string_view text, std::string_view name) { return Parser(text, name).run(); }

std::string readTextFile(const std::string& path, std::string_view what) {
  const std::string named = std::string(what) + " '" + path + "'";
  auto fail = [&](int err) { return InputError("cannot read " + named + ": " + std::strerror(err)); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail(errno);
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before it delivered data, so it is simply tried again.
      if (errno == EINTR) continue;
      // The value is saved first because close may change errno.
      int err = errno;
      ::close(fd);
      throw fail(err);
    }
    if (got == 0) break;
    // A NUL byte is in no text file: stop at once (a device such as
    // /dev/zero would otherwise be read until memory runs out).
    if (const void* nul = std::memchr(buffer, 0, static_cast<std::size_t>(got))) {
      // The blocks already read count as well: with 65536 bytes in text and the NUL at offset 10
      // of the buffer, at is 65546 and the message says byte 65547.
      const std::size_t at = text.size() + static_cast<std::size_t>(static_cast<const char*>(nul) - buffer);
      ::close(fd);
      throw InputError(named + " holds a NUL byte (byte " + std::to_string(at + 1) + "); it is not a text file");
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

ResultFile readResultFile(const std::string& path) { return parseResult(readTextFile(path, "result file"), path); }

}  // namespace qorvex::report
