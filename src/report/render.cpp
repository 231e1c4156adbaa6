// The page: summary table, a heatmap and a profile plot per found cluster,
// and the genes in no tight cluster.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "report/report.h"

namespace qorvex::report {

namespace {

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

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Digits in groups of three, split by a narrow no-break space, from 10000 on.
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 5) return digits;
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += "\u202f";
    out += digits[i];
  }
  return out;
}

std::size_t characters(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// At most `limit` characters; a longer text is cut on a character boundary
// and ends in an ellipsis.
std::string shortLabel(std::string_view s, std::size_t limit) {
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
double labelWidth(std::string_view s) { return 7.0 * static_cast<double>(characters(s)); }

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

std::string levelColour(int level) {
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

int colourLevel(double z) {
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

Columns layoutColumns(const ResultFile& file, const PageLimits& limits) {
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

void columnLabels(Page& p, const Columns& columns, double left, double top, double step) {
  p.raw("<g class=\"collabels\">");
  for (std::size_t i = 0; i < columns.bins.size(); i += columns.labelEvery) {
    const double x = left + (static_cast<double>(i) + 0.5) * step + 4.0;
    p.raw("<text text-anchor=\"end\" transform=\"translate(").coord(x).raw(",").coord(top).raw(") rotate(-90)\">");
    p.text(columns.labels[i]).raw("</text>");
  }
  p.raw("</g>");
}

std::string ordinal(std::size_t n) {
  const std::size_t tens = n % 100, units = n % 10;
  const char* suffix = "th";
  if (tens < 11 || tens > 13) suffix = units == 1 ? "st" : units == 2 ? "nd" : units == 3 ? "rd" : "th";
  return std::to_string(n) + suffix;
}

// ---- Heatmap -------------------------------------------------------------

// Returns the left edge of the cells, so the profile plot can line up.
double heatmap(Page& p, const ResultFile& file, std::span<const std::size_t> members, const Standardised& z,
               const Columns& columns, const PageLimits& limits, std::vector<std::string>& notes) {
  const Grid grid = blockMeans(z, evenBins(z.genes, limits.heatmapRows), columns.bins);
  const std::size_t rows = grid.rows(), cols = grid.columns();
  const int cellWidth = columns.cellWidth;
  const int cellHeight = std::clamp(static_cast<int>(600 / std::max<std::size_t>(rows, 1)), 2, 14);
  const std::size_t rowLabelEvery = cellHeight >= 11 ? 1 : static_cast<std::size_t>(std::ceil(11.0 / cellHeight));
  const bool binnedRows = rows < z.genes;

  std::vector<std::string> rowLabels(rows);
  double labelRoom = 0;
  for (std::size_t r = 0; r < rows; r += rowLabelEvery) {
    const Bin& b = grid.rowBins[r];
    if (binnedRows && b.last - b.first > 1) {
      Page label;
      label.raw("#").count(b.first + 1).raw("\u2013").count(b.last);
      rowLabels[r] = label.take();
    } else {  // one gene: its own identifier
      const std::string& id = file.genes[members[b.first]].id;
      rowLabels[r] = shortLabel(id.empty() ? "(no ID)" : id, 26);
    }
    labelRoom = std::max(labelRoom, labelWidth(rowLabels[r]));
  }
  const double left = std::max(labelRoom + 10.0, 30.0);
  const double top = 8.0;
  const double gridWidth = static_cast<double>(cols) * cellWidth;
  const double gridHeight = static_cast<double>(rows) * cellHeight;
  const double legendX = left + gridWidth + 28.0;
  const double legendTop = top + 18.0;
  constexpr double kSwatch = 8.0;
  const double legendBottom = legendTop + kLevels * kSwatch + 40.0;
  const double width = legendX + 90.0;
  const double height = std::max(top + gridHeight + columns.labelDepth, legendBottom) + 4.0;

  p.raw("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"heatmap\" width=\"").coord(width);
  p.raw("\" height=\"").coord(height).raw("\" viewBox=\"0 0 ").coord(width).raw(" ").coord(height);
  p.raw("\" role=\"img\"><title>Heatmap of standardised values, ").count(rows).raw(" rows by ").count(cols);
  p.raw(" columns</title>");

  // Cells: one path per colour, runs of equal colour along a row merged.
  std::vector<std::string> paths(kLevels + 1);
  for (std::size_t r = 0; r < rows; ++r) {
    std::size_t c = 0;
    while (c < cols) {
      const std::size_t k = r * cols + c;
      const int level = grid.present[k] ? colourLevel(grid.values[k]) : kLevels;
      std::size_t end = c + 1;
      while (end < cols) {
        const std::size_t e = r * cols + end;
        const int next = grid.present[e] ? colourLevel(grid.values[e]) : kLevels;
        if (next != level) break;
        ++end;
      }
      Page cell;
      const double runWidth = static_cast<double>(end - c) * cellWidth;
      cell.raw("M").coord(left + static_cast<double>(c) * cellWidth).raw(" ");
      cell.coord(top + static_cast<double>(r) * cellHeight).raw("h").coord(runWidth).raw("v").count(cellHeight);
      cell.raw("h-").coord(runWidth).raw("z");
      paths[level] += cell.take();
      c = end;
    }
  }
  p.raw("<g shape-rendering=\"crispEdges\">");
  for (int level = 0; level <= kLevels; ++level) {
    if (paths[level].empty()) continue;
    p.raw("<path fill=\"").raw(level == kLevels ? std::string(kMissingFill) : levelColour(level));
    p.raw("\" d=\"").raw(paths[level]).raw("\"/>");
  }
  p.raw("</g>");

  // Row labels, with the gene's annotation (or the bin's extent) as tooltip.
  p.raw("<g class=\"rowlabels\" text-anchor=\"end\">");
  for (std::size_t r = 0; r < rows; r += rowLabelEvery) {
    const Bin& b = grid.rowBins[r];
    const double y = top + (static_cast<double>(r) + 0.5) * cellHeight + 3.8;
    p.raw("<text x=\"").coord(left - 5).raw("\" y=\"").coord(y).raw("\">").text(rowLabels[r]).raw("<title>");
    if (binnedRows) {
      p.raw("Mean of genes #").count(b.first + 1).raw(" to #").count(b.last).raw(" of the cluster");
    } else {
      const Gene& g = file.genes[members[b.first]];
      p.text(shortLabel(g.id, kIdentifierCap));
      if (!g.annotation.empty()) p.raw(": ").text(g.annotation);
    }
    p.raw("</title></text>");
  }
  p.raw("</g>");
  columnLabels(p, columns, left, top + gridHeight + 6.0, cellWidth);

  // Legend: the colour steps from +3 (top) to -3, then the missing-value grey.
  p.raw("<g class=\"legend\"><text x=\"").coord(legendX).raw("\" y=\"").coord(legendTop - 7).raw("\">z-score</text>");
  for (int level = kLevels - 1; level >= 0; --level) {
    const double y = legendTop + (kLevels - 1 - level) * kSwatch;
    p.raw("<rect x=\"").coord(legendX).raw("\" y=\"").coord(y).raw("\" width=\"14\" height=\"").coord(kSwatch);
    p.raw("\" fill=\"").raw(levelColour(level)).raw("\"/>");
  }
  for (int tick = -3; tick <= 3; ++tick) {
    const double level = (tick + kZClamp) / (2.0 * kZClamp) * (kLevels - 1);
    const double y = legendTop + (kLevels - 1 - level + 0.5) * kSwatch;
    p.raw("<text x=\"").coord(legendX + 19).raw("\" y=\"").coord(y + 3.8).raw("\">");
    if (tick == 3) p.raw("\u2265");
    if (tick == -3) p.raw("\u2264");
    if (tick > 0) p.raw("+");
    if (tick < 0) p.raw("\u2212");
    p.count(static_cast<std::uint64_t>(std::abs(tick))).raw("</text>");
  }
  const double missingY = legendTop + kLevels * kSwatch + 14.0;
  p.raw("<rect x=\"").coord(legendX).raw("\" y=\"").coord(missingY).raw("\" width=\"14\" height=\"10\" fill=\"");
  p.raw(kMissingFill).raw("\"/><text x=\"").coord(legendX + 19).raw("\" y=\"").coord(missingY + 9);
  p.raw("\">missing</text></g></svg>");

  if (binnedRows) {
    const std::size_t smallest = z.genes / rows, largest = (z.genes + rows - 1) / rows;
    std::string sizes = smallest == largest ? std::to_string(smallest)
                                            : std::to_string(smallest) + " or " + std::to_string(largest);
    notes.push_back("Heatmap: the " + std::to_string(z.genes) + " genes are drawn as " + std::to_string(rows) +
                    " rows, each the mean of " + sizes +
                    " consecutive genes in cluster order; rows are labelled by gene position (#first\u2013last).");
  }
  if (rowLabelEvery > 1) notes.push_back("Heatmap: every " + ordinal(rowLabelEvery) + " row is labelled.");
  return left;
}

// ---- Profile plot --------------------------------------------------------

void profilePlot(Page& p, const Standardised& z, const Columns& columns, double heatmapLeft, const PageLimits& limits,
                 std::vector<std::string>& notes) {
  const std::size_t cols = columns.bins.size();
  const std::vector<std::size_t> drawn = evenPicks(z.genes, limits.profileLines);
  std::vector<Bin> drawnRows;
  for (std::size_t g : drawn) drawnRows.push_back({g, g + 1});
  const Grid lines = blockMeans(z, drawnRows, columns.bins);
  const Grid mean = blockMeans(z, {{0, z.genes}}, columns.bins);

  double lo = -1.0, hi = 1.0;
  for (const Grid* grid : {&lines, &mean}) {
    for (std::size_t k = 0; k < grid->values.size(); ++k) {
      if (grid->present[k]) lo = std::min(lo, grid->values[k]), hi = std::max(hi, grid->values[k]);
    }
  }
  lo = std::floor(lo), hi = std::ceil(hi);
  const int tickStep = hi - lo > 8 ? 2 : 1;

  const double left = std::max(44.0, heatmapLeft), top = 10.0;
  // As wide as the heatmap, but not too narrow for a handful of samples.
  const double step = std::max<double>(columns.cellWidth, std::min(48.0, 480.0 / static_cast<double>(cols)));
  const double plotWidth = static_cast<double>(cols) * step;
  const double plotHeight = 220.0;
  const double width = left + plotWidth + 16.0;
  const double height = top + plotHeight + columns.labelDepth + 4.0;
  const auto xAt = [&](std::size_t c) { return left + (static_cast<double>(c) + 0.5) * step; };
  const auto yAt = [&](double v) { return top + (hi - v) / (hi - lo) * plotHeight; };

  p.raw("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"profile\" width=\"").coord(width);
  p.raw("\" height=\"").coord(height).raw("\" viewBox=\"0 0 ").coord(width).raw(" ").coord(height);
  p.raw("\" role=\"img\"><title>Standardised profiles of ").count(drawn.size()).raw(" genes and their mean</title>");

  // Frame, horizontal grid lines and their values.
  p.raw("<rect x=\"").coord(left).raw("\" y=\"").coord(top).raw("\" width=\"").coord(plotWidth);
  p.raw("\" height=\"").coord(plotHeight).raw("\" fill=\"#fcfcfc\" stroke=\"#bbb\"/>");
  p.raw("<g class=\"yaxis\" text-anchor=\"end\">");
  for (double v = lo; v <= hi; v += tickStep) {
    const double y = yAt(v);
    p.raw("<line x1=\"").coord(left).raw("\" x2=\"").coord(left + plotWidth).raw("\" y1=\"").coord(y);
    p.raw("\" y2=\"").coord(y).raw(v == 0.0 ? "\" stroke=\"#888\"/>" : "\" stroke=\"#e3e3e3\"/>");
    p.raw("<text x=\"").coord(left - 6).raw("\" y=\"").coord(y + 3.8).raw("\">");
    if (v < 0) p.raw("\u2212");
    p.count(static_cast<std::uint64_t>(std::fabs(v))).raw("</text>");
  }
  p.raw("</g><text class=\"axis\" transform=\"translate(").coord(left - 30).raw(",").coord(top + plotHeight / 2);
  p.raw(") rotate(-90)\" text-anchor=\"middle\">z-score</text>");

  // A line per row of `grid`, broken where a value is missing; a value
  // with no present neighbour is drawn as a short dash.
  const auto polyline = [&](const Grid& grid, std::size_t r) {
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
  };
  const double opacity = std::clamp(3.0 / std::sqrt(static_cast<double>(std::max<std::size_t>(drawn.size(), 1))),
                                    0.06, 0.6);
  p.raw("<g fill=\"none\" stroke=\"#2f6db5\" stroke-width=\"1\" stroke-linecap=\"round\" stroke-linejoin=\"round\" ");
  p.raw("stroke-opacity=\"").fixed(opacity, 2).raw("\">");
  for (std::size_t r = 0; r < lines.rows(); ++r) {
    std::string d = polyline(lines, r);
    if (!d.empty()) p.raw("<path d=\"").raw(d).raw("\"/>");
  }
  p.raw("</g>");
  const std::string meanPath = polyline(mean, 0);
  if (!meanPath.empty()) {
    p.raw("<path fill=\"none\" stroke=\"#c0392b\" stroke-width=\"2.6\" stroke-linecap=\"round\" ");
    p.raw("stroke-linejoin=\"round\" d=\"").raw(meanPath).raw("\"/>");
  }
  columnLabels(p, columns, left, top + plotHeight + 6.0, step);
  p.raw("</svg>");

  if (drawn.size() < z.genes) {
    notes.push_back("Profile plot: " + std::to_string(drawn.size()) + " of the " + std::to_string(z.genes) +
                    " members are drawn, spread evenly through the cluster order; the mean uses all of them.");
  }
}

// ---- Page sections -------------------------------------------------------

constexpr std::string_view kStyle =
    "body{font:14px/1.45 \"DejaVu Sans\",\"Liberation Sans\",Arial,sans-serif;color:#222;background:#fff;"
    "max-width:1120px;margin:20px auto;padding:0 18px}"
    "h1{font-size:22px;margin-bottom:4px}"
    "h2{font-size:18px;border-bottom:1px solid #ddd;padding-bottom:3px;margin-top:30px}"
    "code{font-family:\"DejaVu Sans Mono\",monospace;font-size:13px}"
    "table{border-collapse:collapse;margin:8px 0}"
    "th,td{padding:3px 12px;border-bottom:1px solid #e6e6e6;text-align:right;vertical-align:top}"
    "th{background:#f4f4f4}"
    "th:first-child,td:first-child{text-align:left}"
    "tr.notfound td{color:#888;font-style:italic}"
    "tr.rest td{background:#fafafa}"
    ".level{color:#a8551b}"
    "p.level{background:#fff4e8;border-left:3px solid #e08a3c;padding:4px 8px}"
    "table.run td{text-align:left}"
    "table.members td{text-align:left}"
    "table.members td:first-child{text-align:right;color:#777}"
    ".meta{color:#555;margin-top:0}"
    ".note{color:#555;font-size:13px;margin:4px 0}"
    ".figure{overflow-x:auto;margin:10px 0}"
    ".figure svg{display:block}"
    "svg text{font-size:11px;fill:#333}"
    "ol.ids{columns:15em;font:12px \"DejaVu Sans Mono\",monospace;padding-left:3.5em}"
    "details{margin:8px 0}"
    "summary{cursor:pointer;color:#2f6db5}"
    "dl.howto dt{font-weight:bold;margin-top:6px}"
    "dl.howto dd{margin-left:18px}"
    "footer{margin-top:36px;color:#888;font-size:12px}";

void howToRead(Page& p) {
  p.raw("<details><summary>How the numbers and plots are made</summary><dl class=\"howto\">");
  p.raw("<dt>Mean pairwise r</dt><dd>The Pearson correlation of every pair of genes in the cluster, over the "
        "samples where both genes have a value, averaged over the pairs. A pair with fewer than two such samples, "
        "or on which either gene is flat (all its values equal), has no correlation and is left out of the mean; "
        "<em>pairs used</em> counts the pairs that remain. A cluster of one gene has no pairs.</dd>");
  p.raw("<dt>Mean profile range</dt><dd>For each gene, its largest minus its smallest present value, "
        "averaged over the genes of the cluster.</dd>");
  p.raw("<dt>Standardised values</dt><dd>The plots show each gene standardised across its samples: its present "
        "values minus their mean, divided by their standard deviation (divisor n, the number of present values). "
        "A flat gene, or one with a single value, is drawn as zeros.</dd>");
  p.raw("<dt>Missing values</dt><dd>Grey cells in the heatmaps and gaps in the profile lines (an isolated value "
        "is a short dash); they are left out of every mean, correlation and range.</dd>");
  p.raw("<dt>Colours</dt><dd>Blue below the gene's mean, red above, white at the mean; values beyond three "
        "standard deviations take the end colours.</dd>");
  p.raw("<dt>Large clusters</dt><dd>Heatmap rows beyond a cap are means of consecutive genes, profile lines "
        "beyond a cap are an even sample of the members, and labels are thinned when they would overlap; each "
        "cluster says where this was done.</dd>");
  p.raw("</dl></details>");
}

void summaryTable(Page& p, const ResultFile& file, const std::vector<ClusterSummary>& summaries) {
  p.raw("<h2 id=\"summary\">Tight clusters</h2>");
  if (summaries.empty()) {
    p.raw("<p>No tight clusters were asked for: every gene is in the last group.</p>");
    return;
  }
  p.raw("<table class=\"summary\"><thead><tr><th>Cluster</th><th>Genes</th><th>Mean pairwise r</th>"
        "<th>Pairs used</th><th>Mean profile range</th></tr></thead><tbody>");
  for (const ClusterSummary& s : summaries) {
    if (s.size == 0) {
      p.raw("<tr class=\"notfound\"><td>").count(s.number).raw("</td><td>0</td><td colspan=\"3\">not found</td></tr>");
      continue;
    }
    p.raw("<tr><td><a href=\"#cluster-").count(s.number).raw("\">").count(s.number).raw("</a></td><td>");
    p.count(s.size).raw("</td><td>");
    if (s.correlation.pairsUsed > 0) {
      p.fixed(s.correlation.mean, 3);
      if (groupedByLevel(s)) p.raw(" <span class=\"level\" title=\"grouped by level rather than shape\">\u2020</span>");
    } else {
      p.raw("n/a");
    }
    p.raw("</td><td>");
    if (s.correlation.pairs == 0) {
      p.raw("none");
    } else if (s.correlation.pairsSampled > 0) {
      p.raw("\u2248\u2009").raw(grouped(s.correlation.pairsUsed)).raw(" of ").raw(grouped(s.correlation.pairs));
      p.raw("*");
    } else if (s.correlation.pairsUsed == s.correlation.pairs) {
      p.raw("all ").raw(grouped(s.correlation.pairs));
    } else {
      p.raw(grouped(s.correlation.pairsUsed)).raw(" of ").raw(grouped(s.correlation.pairs));
    }
    p.raw("</td><td>");
    if (s.meanRange) {
      p.fixed(*s.meanRange, 3);
    } else {
      p.raw("n/a");
    }
    p.raw("</td></tr>");
  }
  p.raw("<tr class=\"rest\"><td><a href=\"#unclustered\">no tight cluster</a></td><td>");
  p.count(file.unclustered().size()).raw("</td><td colspan=\"3\"></td></tr></tbody></table>");
  std::vector<std::size_t> estimated;
  std::uint64_t sampled = 0;
  for (const ClusterSummary& s : summaries) {
    if (s.correlation.pairsSampled == 0) continue;
    estimated.push_back(s.number);
    sampled = s.correlation.pairsSampled;  // the same for every cluster of a file
  }
  std::vector<std::size_t> byLevel;
  for (const ClusterSummary& s : summaries) {
    if (groupedByLevel(s)) byLevel.push_back(s.number);
  }
  if (!byLevel.empty()) {
    p.raw("<p class=\"note level\">\u2020 ").raw(byLevel.size() == 1 ? "Cluster " : "Clusters ");
    for (std::size_t i = 0; i < byLevel.size(); ++i) {
      if (i > 0) p.raw(i + 1 == byLevel.size() ? " and " : ", ");
      p.count(byLevel[i]);
    }
    p.raw(byLevel.size() == 1 ? " has" : " have").raw(" a mean pairwise r below ").fixed(kShapeCorrelation, 1);
    p.raw(": ").raw(byLevel.size() == 1 ? "its" : "their");
    p.raw(" genes are grouped by their level of expression rather than by the shape of their profiles. To group "
          "genes by shape, standardise each gene before the run (<code>qorvex-convert --standardize</code>).</p>");
  }
  if (!estimated.empty()) {
    p.raw("<p class=\"note\">* ").raw(estimated.size() == 1 ? "Cluster " : "Clusters ");
    for (std::size_t i = 0; i < estimated.size(); ++i) {
      if (i > 0) p.raw(i + 1 == estimated.size() ? " and " : ", ");
      p.count(estimated[i]);
    }
    p.raw(": the pairs that involve a gene with missing values are too many to visit one by one, so their part "
          "of the mean and of the pairs used is estimated from ").raw(grouped(sampled));
    p.raw(" of them drawn at random (with a fixed seed, so the page repeats). Pairs of genes without missing "
          "values are all counted.</p>");
  }
}

// The ten numeric arguments of the run, when the file's name carries them.
void runParameters(Page& p, std::string_view sourceName) {
  const auto arguments = runArgumentsFromName(sourceName);
  if (!arguments) return;
  p.raw("<details open=\"open\"><summary>Run parameters (from the file name)</summary><table class=\"run\"><tbody>");
  for (const RunArgument& a : *arguments) {
    p.raw("<tr><th>").raw(a.name).raw("</th><td><code>").text(a.text).raw("</code></td></tr>");
  }
  p.raw("</tbody></table></details>\n");
}

// The label table as a link the browser saves as a file: a data: URL, so
// the page still loads nothing and runs no script.
void labelsLink(Page& p, const ResultFile& file, std::string_view sourceName) {
  const std::string name = labelsDownloadName(sourceName);
  p.raw("<p class=\"labels\"><a download=\"").text(name).raw("\" type=\"text/tab-separated-values\" ");
  p.raw("href=\"data:text/tab-separated-values;charset=utf-8,").raw(percentEncoded(labelTable(file)));
  p.raw("\">Download the label table</a> (<code>").text(name).raw("</code>: <code>geneID</code>, ");
  p.raw("<code>annotation</code>, <code>cluster</code> for every gene, the cluster empty for a gene in no tight "
        "cluster; the same as <code>qorvex-report RESULT --labels FILE</code> writes).</p>\n");
}

void membersTable(Page& p, const ResultFile& file, std::span<const std::size_t> members, const PageLimits& limits) {
  const std::size_t listed = std::min(members.size(), limits.listedMembers);
  p.raw("<details><summary>Members (");
  if (listed < members.size()) {
    p.raw("first ").count(listed).raw(" of ").count(members.size());
  } else {
    p.raw(plural(members.size(), "gene", "genes"));
  }
  p.raw(")</summary><table class=\"members\"><thead><tr><th>#</th><th>Gene</th><th>Annotation</th>"
        "<th>Values present</th></tr></thead><tbody>");
  for (std::size_t i = 0; i < listed; ++i) {
    const Gene& g = file.genes[members[i]];
    const auto present = std::count(g.present.begin(), g.present.end(), std::uint8_t{1});
    p.raw("<tr><td>").count(i + 1).raw("</td><td><code>").text(shortLabel(g.id, kIdentifierCap)).raw("</code></td><td>").text(g.annotation);
    p.raw("</td><td>").count(static_cast<std::uint64_t>(present)).raw(" of ").count(g.present.size());
    p.raw("</td></tr>");
  }
  p.raw("</tbody></table></details>");
}

void clusterSection(Page& p, const ResultFile& file, const ClusterSummary& summary, const Columns& columns,
                    const PageLimits& limits) {
  const std::vector<std::size_t>& members = file.groups[summary.number - 1];
  p.raw("<section id=\"cluster-").count(summary.number).raw("\"><h2>Cluster ").count(summary.number);
  p.raw(" \u2014 ").raw(plural(summary.size, "gene", "genes")).raw("</h2><p class=\"meta\">Mean pairwise r ");
  if (summary.correlation.pairsUsed > 0) {
    p.fixed(summary.correlation.mean, 3);
  } else {
    p.raw("n/a");
  }
  p.raw(", mean profile range ");
  if (summary.meanRange) {
    p.fixed(*summary.meanRange, 3);
  } else {
    p.raw("n/a");
  }
  p.raw(".</p>");
  if (groupedByLevel(summary)) {
    p.raw("<p class=\"note level\">Grouped by level rather than shape: the mean pairwise r is below ");
    p.fixed(kShapeCorrelation, 1).raw(", so these genes share a level of expression more than a profile. ");
    p.raw("Standardising each gene before the run (<code>qorvex-convert --standardize</code>) groups genes by "
          "the shape of their profiles.</p>");
  }

  if (file.samples.empty()) {
    p.raw("<p class=\"note\">The file has no samples, so there is nothing to plot.</p>");
  } else {
    const Standardised z = standardise(file, members);
    std::vector<std::string> notes;
    p.raw("<div class=\"figure\">");
    const double left = heatmap(p, file, members, z, columns, limits, notes);
    p.raw("</div><div class=\"figure\">");
    profilePlot(p, z, columns, left, limits, notes);
    p.raw("</div><p class=\"note\">Thin blue lines: the members' standardised profiles; bold red line: the "
          "cluster mean over present values.</p>");
    for (const std::string& note : notes) p.raw("<p class=\"note\">").text(note).raw("</p>");
  }
  membersTable(p, file, members, limits);
  p.raw("</section>");
}

void unclusteredSection(Page& p, const ResultFile& file, const PageLimits& limits) {
  const std::span<const std::size_t> rest = file.unclustered();
  p.raw("<section id=\"unclustered\"><h2>Genes in no tight cluster</h2><p>");
  p.raw(plural(rest.size(), "gene is", "genes are")).raw(" in no tight cluster");
  if (rest.empty()) {
    p.raw(".</p></section>");
    return;
  }
  const std::size_t listed = std::min(rest.size(), limits.listedUnclustered);
  if (listed < rest.size()) {
    p.raw("; the first ").count(listed).raw(" in file order are listed, ").count(rest.size() - listed);
    p.raw(" more are not.</p>");
  } else {
    p.raw(":</p>");
  }
  p.raw("<ol class=\"ids\">");
  for (std::size_t i = 0; i < listed; ++i) {
    const Gene& g = file.genes[rest[i]];
    p.raw("<li title=\"").text(g.annotation).raw("\">").text(shortLabel(g.id, kIdentifierCap)).raw("</li>");
  }
  p.raw("</ol></section>");
}

}  // namespace

std::string renderPage(const ResultFile& file, std::string_view sourceName, const PageLimits& limits) {
  Page p;
  p.raw("<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\" xml:lang=\"en\">\n<head>");
  p.raw("<meta charset=\"utf-8\"/><title>Tight clusters: ").text(sourceName).raw("</title>");
  p.raw("<style>").raw(kStyle).raw("</style></head>\n<body>\n");
  p.raw("<h1>Tight clusters in <code>").text(sourceName).raw("</code></h1>\n<p class=\"meta\">");

  std::uint64_t values = 0, missing = 0;
  for (const Gene& g : file.genes) {
    values += g.present.size();
    missing += static_cast<std::uint64_t>(std::count(g.present.begin(), g.present.end(), std::uint8_t{0}));
  }
  const std::vector<ClusterSummary> summaries = summariseClusters(file);
  const auto found = std::count_if(summaries.begin(), summaries.end(), [](const auto& s) { return s.size > 0; });
  p.raw(plural(file.genes.size(), "gene", "genes")).raw(" \u00d7 ").raw(plural(file.samples.size(), "sample", "samples"));
  if (file.groups.empty()) {
    p.raw(". The file holds no groups (header only)");
    if (file.announcedGenes > 0) {
      p.raw("; its count line names ").count(file.announcedGenes).raw(" genes, which are in no group");
    }
    p.raw(".</p>\n");
  } else {
    p.raw("; ").count(static_cast<std::uint64_t>(found)).raw(" of ").count(summaries.size());
    p.raw(" tight clusters found; ").count(missing).raw(" missing values");
    if (values > 0) p.raw(" (").fixed(100.0 * static_cast<double>(missing) / static_cast<double>(values), 2).raw("%)");
    p.raw(".</p>\n");
  }
  runParameters(p, sourceName);
  howToRead(p);

  if (!file.groups.empty()) {
    summaryTable(p, file, summaries);
    labelsLink(p, file, sourceName);
    const Columns columns = file.samples.empty() ? Columns{} : layoutColumns(file, limits);
    if (columns.bins.size() < file.samples.size()) {
      p.raw("<p class=\"note\">The ").count(file.samples.size()).raw(" samples are drawn as ");
      p.count(columns.bins.size()).raw(" columns, each the mean of adjacent samples and labelled by the first.</p>");
    }
    if (columns.labelEvery > 1) {
      p.raw("<p class=\"note\">Sample labels: every ").raw(ordinal(columns.labelEvery)).raw(" column is labelled.</p>");
    }
    for (const ClusterSummary& s : summaries) {
      if (s.size > 0) clusterSection(p, file, s, columns, limits);
    }
    unclusteredSection(p, file, limits);
  }
  p.raw("<footer>Made by qorvex-report from <code>").text(sourceName).raw("</code>.</footer>\n</body>\n</html>\n");
  return p.take();
}

}  // namespace qorvex::report
