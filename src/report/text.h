// Helpers the report's readers share: lines of a text, tab-separated
// fields, numbers read in full, texts quoted for messages and the gene of a
// gene line.
#pragma once

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "report/report.h"

namespace qorvex::report::detail {

// Hands out the lines of a text one at a time, without the LF (and without a
// CR just before it), counting them from 1.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  bool next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    std::size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = end + 1;
    ++number_;
    return true;
  }
  std::size_t number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t number_ = 0;
};

inline void splitTabs(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return;
    }
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

template <class Integer>
bool parseInteger(std::string_view text, Integer& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

inline bool parseCount(std::string_view text, std::size_t& value) { return parseInteger(text, value); }

// A present value: a finite decimal number, the whole field.
inline bool parseValue(std::string_view text, double& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

inline std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;
  std::string out = "'";
  out.append(text.substr(0, kShown));
  if (text.size() > kShown) out.append("...");
  out.append("'");
  return out;
}

// The gene of a gene line split into `fields`: ID, annotation, then one
// field per name of `samples`, empty where the value is missing. Returns
// why the first value that is not a finite number is refused, or an empty
// text when every value is read.
inline std::string readGene(const std::vector<std::string_view>& fields, const std::vector<std::string>& samples,
                            Gene& gene) {
  gene.id = fields[0];
  gene.annotation = fields[1];
  gene.values.assign(samples.size(), 0.0);
  gene.present.assign(samples.size(), 0);
  for (std::size_t s = 0; s < samples.size(); ++s) {
    const std::string_view field = fields[2 + s];
    if (field.empty()) continue;
    if (!parseValue(field, gene.values[s])) {
      return "value " + quoted(field) + " for sample " + quoted(samples[s]) + " of gene " + quoted(gene.id) +
             " is not a finite number";
    }
    gene.present[s] = 1;
  }
  return {};
}

}  // namespace qorvex::report::detail
