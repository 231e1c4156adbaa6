// The report library on arbitrary bytes as a result file: the parser, the
// statistics, the label table and the whole page. Beyond crashes it checks
// what the library promises:
//  - a refusal is an InputError;
//  - what is read is consistent: every gene has one value and one flag per
//    sample, and the groups list every gene exactly once, in file order;
//  - the label table has a line per gene, numbered by group;
//  - the page is valid UTF-8 with no control character but TAB, LF and CR,
//    every '&' starts an entity, and it is one whole document.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "report/report.h"
#include "targets.h"

namespace qorvex::fuzz {
namespace {

void require(bool condition, const std::string& what) {
  if (!condition) throw std::logic_error("report: " + what);
}

void checkShape(const report::ResultFile& file) {
  std::size_t next = 0;
  for (const auto& group : file.groups) {
    for (std::size_t gene : group) {
      require(gene == next, "groups do not list the genes once each in file order");
      ++next;
    }
  }
  require(next == file.genes.size(), "a gene is in no group");
  for (const report::Gene& gene : file.genes) {
    require(gene.values.size() == file.samples.size() && gene.present.size() == file.samples.size(),
            "a gene without one value per sample");
  }
}

void checkLabels(const report::ResultFile& file) {
  const std::string table = report::labelTable(file);
  std::size_t lines = 0;
  for (char c : table) lines += c == '\n';
  require(lines == file.genes.size() + 1, "label table without one line per gene");
  require(table.rfind("geneID\tannotation\tcluster\n", 0) == 0, "label table without its header");
}

// Length of the UTF-8 sequence at `at`, or 0 when it is not one.
std::size_t utf8Length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2, code = lead & 0x1F;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, code = lead & 0x0F;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, code = lead & 0x07;
  else return 0;
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

void checkPage(std::string_view page) {
  require(page.rfind("<!DOCTYPE html>\n<html ", 0) == 0, "page does not start as a document");
  require(page.size() >= 8 && page.substr(page.size() - 8) == "</html>\n", "page does not end with </html>");
  require(page.find("</html>") == page.size() - 8, "page holds a second document end");
  for (std::size_t at = 0; at < page.size();) {
    const unsigned char c = static_cast<unsigned char>(page[at]);
    require(c >= 0x20 || c == '\t' || c == '\n' || c == '\r', "control byte " + std::to_string(c) + " in the page");
    if (c == '&') {
      const std::string_view rest = page.substr(at + 1, 8);
      require(rest.rfind("amp;", 0) == 0 || rest.rfind("lt;", 0) == 0 || rest.rfind("gt;", 0) == 0 ||
                  rest.rfind("quot;", 0) == 0 || rest.rfind("apos;", 0) == 0 || rest.rfind("#", 0) == 0,
              "'&' that starts no entity at byte " + std::to_string(at));
    }
    const std::size_t length = utf8Length(page, at);
    require(length > 0, "invalid UTF-8 at byte " + std::to_string(at));
    at += length;
  }
}

}  // namespace

void reportInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  report::ResultFile file;
  try {
    file = report::parseResult(text, "fuzz input");
  } catch (const report::InputError& e) {
    require(std::string_view(e.what()).find("fuzz input") != std::string_view::npos,
            "refusal that does not name the file: " + std::string(e.what()));
    return;
  }
  checkShape(file);
  checkLabels(file);
  // Small limits, so that aggregation and thinning are reached by small inputs.
  report::PageLimits limits;
  limits.heatmapRows = 5;
  limits.heatmapColumns = 4;
  limits.profileLines = 3;
  limits.listedMembers = 6;
  limits.listedUnclustered = 7;
  checkPage(report::renderPage(file, "runs/qorvex_3_4_8_0.1_0.7_5_2_20_0.7_2.txt", limits));
  checkPage(report::renderPage(file, "fuzz <input> & co.txt"));
}

}  // namespace qorvex::fuzz
