// The page's drawing helpers, shared by the plain page (render.cpp) and the
// views of the run's other files (views.cpp): text and numbers, the colour
// scale of standardised values, and the sample columns.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report/report.h"

namespace qorvex::report::detail {

// ---- Writing text, numbers and coordinates -------------------------------

class Page {
 public:
  Page& raw(std::string_view s) {
    out_.append(s);
    return *this;
  }
  Page& text(std::string_view s) {
    appendEscaped(out_, s);
    return *this;
  }
  Page& fixed(double value, int decimals) {
    out_ += formatFixed(value, decimals);
    return *this;
  }
  Page& count(std::uint64_t n) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
    out_.append(buffer, end);
    return *this;
  }
  // A coordinate to a tenth of a pixel, without a trailing ".0". Far
  // outside any drawing (or NaN, which no drawing produces on purpose) it is
  // clamped first: rounding such a value is undefined.
  Page& coord(double value) {
    constexpr double kFar = 1e9;
    value = std::isnan(value) ? 0.0 : std::clamp(value, -kFar, kFar);
    long tenths = std::lround(value * 10.0);
    if (tenths < 0) {
      out_ += '-';
      tenths = -tenths;
    }
    count(static_cast<std::uint64_t>(tenths / 10));
    if (tenths % 10 != 0) {
      out_ += '.';
      out_ += static_cast<char>('0' + tenths % 10);
    }
    return *this;
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

inline std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Digits in groups of three, split by a narrow no-break space, from 10000 on.
inline std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 5) return digits;
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += "\u202f";
    out += digits[i];
  }
  return out;
}

inline std::size_t characters(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// At most `limit` characters; a longer text is cut on a character boundary
// and ends in an ellipsis.
inline std::string shortLabel(std::string_view s, std::size_t limit) {
  if (characters(s) <= limit) return std::string(s);
  std::size_t kept = 0, i = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (kept == limit - 1) break;
      ++kept;
    }
    ++i;
  }
  return std::string(s.substr(0, i)) + "\u2026";
}

// The longest gene identifier the page shows whole, in characters; longer
// ones end in an ellipsis (the result file holds them whole).
constexpr std::size_t kIdentifierCap = 80;

// Rough width of 11px sans-serif text.
inline double labelWidth(std::string_view s) { return 7.0 * static_cast<double>(characters(s)); }

// ---- Colour scale --------------------------------------------------------

constexpr int kLevels = 25;       // colour steps over [-kZClamp, kZClamp], white in the middle
constexpr double kZClamp = 3.0;
constexpr std::string_view kMissingFill = "#a3a3a3";

struct Rgb {
  double r, g, b;
};
// Blue (below the gene's mean) through near-white to red (above).
constexpr Rgb kAnchors[] = {{5, 48, 97},     {33, 102, 172},  {67, 147, 195}, {146, 197, 222},
                            {209, 229, 240}, {247, 247, 247}, {253, 219, 199}, {244, 165, 130},
                            {214, 96, 77},   {178, 24, 43},   {103, 0, 31}};

inline std::string levelColour(int level) {
  const double position = static_cast<double>(level) / (kLevels - 1) * 10.0;
  const int low = std::min(9, static_cast<int>(position));
  const double t = position - low;
  const Rgb a = kAnchors[low], b = kAnchors[low + 1];
  const auto channel = [&](double x, double y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
  const int rgb[3] = {channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b)};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "#";
  for (int c : rgb) out += kHex[c >> 4], out += kHex[c & 15];
  return out;
}

inline int colourLevel(double z) {
  if (std::isnan(z)) z = 0.0;
  const double t = (std::clamp(z, -kZClamp, kZClamp) + kZClamp) / (2.0 * kZClamp);
  return static_cast<int>(std::lround(t * (kLevels - 1)));
}

// ---- Plot geometry shared by the heatmap and the profile plot -------------

struct Columns {
  std::vector<Bin> bins;
  int cellWidth = 0;
  std::size_t labelEvery = 1;
  std::vector<std::string> labels;
  double labelDepth = 0;  // room the rotated labels take below the plot
};

inline Columns layoutColumns(const ResultFile& file, const PageLimits& limits) {
  Columns c;
  c.bins = evenBins(file.samples.size(), limits.heatmapColumns);
  const std::size_t n = c.bins.size();
  c.cellWidth = std::clamp(static_cast<int>(620 / std::max<std::size_t>(n, 1)), 3, 22);
  c.labelEvery = c.cellWidth >= 12 ? 1 : static_cast<std::size_t>(std::ceil(12.0 / c.cellWidth));
  for (const Bin& b : c.bins) {
    std::string label = file.samples[b.first].empty() ? "(unnamed)" : file.samples[b.first];
    c.labels.push_back(shortLabel(label, 18));
  }
  for (std::size_t i = 0; i < n; i += c.labelEvery) c.labelDepth = std::max(c.labelDepth, labelWidth(c.labels[i]));
  c.labelDepth += 10;
  return c;
}

inline void columnLabels(Page& p, const Columns& columns, double left, double top, double step) {
  p.raw("<g class=\"collabels\">");
  for (std::size_t i = 0; i < columns.bins.size(); i += columns.labelEvery) {
    const double x = left + (static_cast<double>(i) + 0.5) * step + 4.0;
    p.raw("<text text-anchor=\"end\" transform=\"translate(").coord(x).raw(",").coord(top).raw(") rotate(-90)\">");
    p.text(columns.labels[i]).raw("</text>");
  }
  p.raw("</g>");
}

// The path of row r of `grid` as one line across its columns, broken where
// a value is missing; a value with no present neighbour is drawn as a short
// dash. xAt(c) and yAt(v) place column c and value v.
template <class XAt, class YAt>
std::string profilePath(const Grid& grid, std::size_t r, XAt&& xAt, YAt&& yAt) {
  const std::size_t cols = grid.columns();
  Page d;
  for (std::size_t c = 0; c < cols; ++c) {
    const std::size_t k = r * cols + c;
    if (!grid.present[k]) continue;
    const bool joined = c > 0 && grid.present[k - 1];
    const bool continues = c + 1 < cols && grid.present[k + 1];
    if (!joined && !continues) {
      d.raw("M").coord(xAt(c) - 3.0).raw(" ").coord(yAt(grid.values[k])).raw("h6");
      continue;
    }
    d.raw(joined ? " " : "M").coord(xAt(c)).raw(" ").coord(yAt(grid.values[k]));
  }
  return d.take();
}

inline std::string ordinal(std::size_t n) {
  const std::size_t tens = n % 100, units = n % 10;
  const char* suffix = "th";
  if (tens < 11 || tens > 13) suffix = units == 1 ? "st" : units == 2 ? "nd" : units == 3 ? "rd" : "th";
  return std::to_string(n) + suffix;
}

// ---- The views of the run's other files (views.cpp) ------------------------

// Annotation bars of a sample sheet over the sample columns: per annotation
// column a row of cells, one per column bin, coloured by the samples' value.
struct SampleBars {
  static constexpr double kBar = 10.0, kGap = 2.0;
  struct Bar {
    std::string title;
    std::vector<std::string> fill;  // per column bin
    std::vector<std::string> tip;
  };
  struct LegendEntry {
    std::string fill, text;
  };
  struct Legend {
    std::string title;
    std::vector<LegendEntry> entries;
    std::size_t more = 0;  // values not listed (their colours repeat)
    bool numeric = false;  // entries: the lowest and highest value on a gradient
  };
  std::vector<Bar> bars;
  std::vector<Legend> legends;
  std::size_t omittedColumns = 0;  // annotation columns beyond the cap
  bool mixed = false;              // some bin merges samples of different values
  bool unmatched = false;          // some sample has no row in the sheet

  double height() const { return bars.empty() ? 0.0 : static_cast<double>(bars.size()) * (kBar + kGap) + 4.0; }
  double labelRoom() const;
};
SampleBars sampleBars(const PageExtras& extras, const Columns& columns);
void drawBars(Page& p, const SampleBars& bars, double left, double top, double step);
void barsLegend(Page& p, const SampleBars& bars, const PageExtras& extras);

// The extended page's own parts, in the order they appear.
void notFoundSection(Page& p, const ResultFile& file, const PageExtras& extras);
void overviewSection(Page& p, const ResultFile& file, const Columns& columns, const SampleBars* bars);
void trackingSection(Page& p, const ResultFile& file, const PageExtras& extras, std::string_view sourceName);
// Members in decreasing score, ties in the result file's order: positions
// into the cluster's member list.
std::vector<std::size_t> scoreOrder(const std::vector<double>& scores);
void levelsPlot(Page& p, const DataFile& values, const ValueMatch& match, std::span<const std::size_t> members,
                const Columns& columns, double left, const PageLimits& limits, std::vector<std::string>& notes);
void coMembershipFigure(Page& p, const ClusterShares& shares, const std::vector<double>* scores,
                        const PageLimits& limits, std::vector<std::string>& notes);

}  // namespace qorvex::report::detail
