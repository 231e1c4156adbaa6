// The page: summary table, a heatmap and a profile plot per found cluster,
// and the genes in no tight cluster.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "report/render_detail.h"
#include "report/report.h"

namespace qorvex::report {

namespace {

using namespace detail;

// What the extended page draws on besides the result file: the extras as
// read, the values in the samples' drawn order, the annotation bars.
struct View {
  // Held by reference, so the extras passed to renderPage must outlive the View. They do, as the
  // View is a local of that call.
  const PageExtras& extras;
  // Null when no values file was given. The table, the members list and the cluster sections test
  // it to decide whether to show original levels.
  const DataFile* values = nullptr;  // samples in the drawn order
  // Stays null until renderPage has laid out the columns and found at least one bar to draw. The
  // heatmap reserves no room for bars while it is null.
  const SampleBars* bars = nullptr;
  bool active() const { return extras.active; }
};

// Mean level and mean range of the members' original values.
struct Levels {
  // Both stay empty when no member has a present value, and the page then prints n/a instead of a
  // zero that would look like a measurement.
  std::optional<double> mean, range;
};
// The two averages weigh differently: the mean counts every present value once, the range counts
// every gene once. Genes with values {1, 3} and {5} give a mean of 9 / 3 = 3 and a range of (2 +
// 0) / 2 = 1.
Levels levelsOf(const View& v, std::span<const std::size_t> members) {
  Levels out;
  if (!v.values) return out;
  double sum = 0.0, ranges = 0.0;
  std::size_t n = 0, genes = 0;
  for (std::size_t m : members) {
    // Members index the genes of the result file. The values file has its own row order, so
    // valueMatch.row translates one into the other.
    const Gene& g = v.values->genes[v.extras.valueMatch.row[m]];
    bool seen = false;
    double lo = 0.0, hi = 0.0;
    for (std::size_t s = 0; s < g.values.size(); ++s) {
      if (!g.present[s]) continue;
      sum += g.values[s], ++n;
      // The first present value sets both ends. Starting from the 0.0 of the declarations would
      // pull a gene with values 5 to 7 down to a range of 7.
      lo = seen ? std::min(lo, g.values[s]) : g.values[s];
      hi = seen ? std::max(hi, g.values[s]) : g.values[s];
      seen = true;
    }
    // A gene without a present value is left out of the divisor too, so it does not lower the mean
    // range.
    if (seen) ranges += hi - lo, ++genes;
  }
  if (n > 0) out.mean = sum / static_cast<double>(n);
  if (genes > 0) out.range = ranges / static_cast<double>(genes);
  return out;
}

// The median of a cluster's scores.
double medianOf(std::vector<double> scores) {
  // Sorts its own copy, which is why the scores come by value: callers pair them with the members
  // by position and need their order kept. There must be at least one score, because an even
  // count, zero included, reads the element before the middle.
  std::sort(scores.begin(), scores.end());
  const std::size_t n = scores.size();
  // For an even count, the mean of the two middle scores: {0.9, 0.5, 0.8, 0.7} sorts to 0.5, 0.7,
  // 0.8, 0.9 and gives (0.7 + 0.8) / 2 = 0.75.
  return n % 2 == 1 ? scores[n / 2] : (scores[n / 2 - 1] + scores[n / 2]) / 2.0;
}

// ---- Heatmap -------------------------------------------------------------

// Returns the left edge of the cells, so the profile plot can line up.
// With `bars`, the samples' annotation bars are drawn over the cells.
double heatmap(Page& p, const ResultFile& file, std::span<const std::size_t> members, const Standardised& z,
               const Columns& columns, const PageLimits& limits, std::vector<std::string>& notes,
               const SampleBars* bars = nullptr) {
  // Row bins index positions in the cluster, column bins index samples. Everything below counts in
  // grid rows and columns, which may each stand for several genes or samples.
  const Grid grid = blockMeans(z, evenBins(z.genes, limits.heatmapRows), columns.bins);
  const std::size_t rows = grid.rows(), cols = grid.columns();
  const int cellWidth = columns.cellWidth;
  // Aims at about 600 pixels of cells, within 2 to 14 pixels a row: 100 rows get 6 each, 40 rows
  // would get 15 and are held at 14, 400 rows would get 1 and are raised to 2, making 800 in all.
  // The inner max avoids a division by zero.
  const int cellHeight = std::clamp(static_cast<int>(600 / std::max<std::size_t>(rows, 1)), 2, 14);
  // Labels are 11 pixels high, so lower rows must skip some to keep them from overlapping: at 6
  // pixels a row, ceil(11 / 6) = 2 labels every second row, at 2 pixels every sixth.
  const std::size_t rowLabelEvery = cellHeight >= 11 ? 1 : static_cast<std::size_t>(std::ceil(11.0 / cellHeight));
  const bool binnedRows = rows < z.genes;

  std::vector<std::string> rowLabels(rows);
  double labelRoom = 0;
  // Only the rows that will carry a label get one, so the margin is not widened for text that is
  // never drawn. The drawing loop further down must use the same step.
  for (std::size_t r = 0; r < rows; r += rowLabelEvery) {
    const Bin& b = grid.rowBins[r];
    // Bins count from zero with an exclusive end, labels from one with an inclusive end: the bin
    // from 4 to 7 reads #5–7. A bin of a single gene falls through to the gene's identifier, even
    // in a binned heatmap.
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
  // The bar names stand in the same left margin as the row labels, so the wider of the two
  // decides.
  if (bars) labelRoom = std::max(labelRoom, bars->labelRoom());
  const double left = std::max(labelRoom + 10.0, 30.0);
  // The cells move down by the height of the bars, which start at the fixed 8 pixel margin. The
  // legend hangs from the same top and moves with them.
  const double top = 8.0 + (bars ? bars->height() : 0.0);
  const double gridWidth = static_cast<double>(cols) * cellWidth;
  const double gridHeight = static_cast<double>(rows) * cellHeight;
  const double legendX = left + gridWidth + 28.0;
  const double legendTop = top + 18.0;
  constexpr double kSwatch = 8.0;
  const double legendBottom = legendTop + kLevels * kSwatch + 40.0;
  const double width = legendX + 90.0;
  // A cluster of few genes has cells lower than the legend, so the taller of the two sets the
  // height of the drawing. Without this the legend would be cut off.
  const double height = std::max(top + gridHeight + columns.labelDepth, legendBottom) + 4.0;

  p.raw("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"heatmap\" width=\"").coord(width);
  p.raw("\" height=\"").coord(height).raw("\" viewBox=\"0 0 ").coord(width).raw(" ").coord(height);
  p.raw("\" role=\"img\"><title>Heatmap of standardised values, ").count(rows).raw(" rows by ").count(cols);
  p.raw(" columns</title>");
  if (bars) drawBars(p, *bars, left, 8.0, cellWidth);

  // Cells: one path per colour, runs of equal colour along a row merged.
  std::vector<std::string> paths(kLevels + 1);
  // Merging keeps the page small: a row with levels 4 4 4 7 becomes two rectangles, three cells
  // and one cell wide, and c jumps from 0 to 3 to 4. Runs end at the row's edge.
  for (std::size_t r = 0; r < rows; ++r) {
    std::size_t c = 0;
    while (c < cols) {
      const std::size_t k = r * cols + c;
      // Missing cells use the index just past the real colour levels, which is why there is one
      // more path than there are levels. They also merge with each other this way, and not with a
      // coloured neighbour.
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
      // After the absolute start point the rectangle is drawn in relative steps: right, down, back
      // left, close. Rectangles of one colour can therefore simply be appended to one path string.
      cell.coord(top + static_cast<double>(r) * cellHeight).raw("h").coord(runWidth).raw("v").count(cellHeight);
      cell.raw("h-").coord(runWidth).raw("z");
      paths[level] += cell.take();
      c = end;
    }
  }
  p.raw("<g shape-rendering=\"crispEdges\">");
  for (int level = 0; level <= kLevels; ++level) {
    // A level that no cell has would only add an empty path element.
    if (paths[level].empty()) continue;
    p.raw("<path fill=\"").raw(level == kLevels ? std::string(kMissingFill) : levelColour(level));
    p.raw("\" d=\"").raw(paths[level]).raw("\"/>");
  }
  p.raw("</g>");

  // Row labels, with the gene's annotation (or the bin's extent) as tooltip.
  p.raw("<g class=\"rowlabels\" text-anchor=\"end\">");
  for (std::size_t r = 0; r < rows; r += rowLabelEvery) {
    const Bin& b = grid.rowBins[r];
    // The middle of the row, plus 3.8 pixels because SVG places text by its baseline: this centres
    // the 11 pixel letters on the row.
    const double y = top + (static_cast<double>(r) + 0.5) * cellHeight + 3.8;
    p.raw("<text x=\"").coord(left - 5).raw("\" y=\"").coord(y).raw("\">").text(rowLabels[r]).raw("<title>");
    // In a binned heatmap a row has no single gene to describe, so the tooltip gives the span of
    // positions instead of an identifier and annotation.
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
  // Counts down from the highest level, as y grows downwards in SVG and the highest level belongs
  // at the top.
  for (int level = kLevels - 1; level >= 0; --level) {
    const double y = legendTop + (kLevels - 1 - level) * kSwatch;
    p.raw("<rect x=\"").coord(legendX).raw("\" y=\"").coord(y).raw("\" width=\"14\" height=\"").coord(kSwatch);
    p.raw("\" fill=\"").raw(levelColour(level)).raw("\"/>");
  }
  for (int tick = -3; tick <= 3; ++tick) {
    // Maps a z value linearly onto the level scale: 0 lands on half of kLevels - 1, the middle
    // swatch, and +kZClamp on kLevels - 1, the top one. The extra 0.5 in the next line moves the
    // tick from the swatch's edge to its centre.
    const double level = (tick + kZClamp) / (2.0 * kZClamp) * (kLevels - 1);
    const double y = legendTop + (kLevels - 1 - level + 0.5) * kSwatch;
    p.raw("<text x=\"").coord(legendX + 19).raw("\" y=\"").coord(y + 3.8).raw("\">");
    // The end colours also stand for everything beyond them, hence the signs for "at least" and
    // "at most" on the two outer ticks.
    if (tick == 3) p.raw("\u2265");
    if (tick == -3) p.raw("\u2264");
    if (tick > 0) p.raw("+");
    if (tick < 0) p.raw("\u2212");
    // The number is written unsigned, so its sign has to be put out separately before it.
    p.count(static_cast<std::uint64_t>(std::abs(tick))).raw("</text>");
  }
  const double missingY = legendTop + kLevels * kSwatch + 14.0;
  p.raw("<rect x=\"").coord(legendX).raw("\" y=\"").coord(missingY).raw("\" width=\"14\" height=\"10\" fill=\"");
  p.raw(kMissingFill).raw("\"/><text x=\"").coord(legendX + 19).raw("\" y=\"").coord(missingY + 9);
  p.raw("\">missing</text></g></svg>");

  if (binnedRows) {
    // Rows differ by at most one gene when the genes are spread evenly: 10 genes in 4 rows give 10
    // / 4 = 2 and (10 + 3) / 4 = 3, written as "2 or 3"; 12 genes in 4 rows give 3 both times and
    // one number is enough.
    const std::size_t smallest = z.genes / rows, largest = (z.genes + rows - 1) / rows;
    std::string sizes = smallest == largest ? std::to_string(smallest)
                                            : std::to_string(smallest) + " or " + std::to_string(largest);
    notes.push_back("Heatmap: the " + std::to_string(z.genes) + " genes are drawn as " + std::to_string(rows) +
                    " rows, each the mean of " + sizes +
                    " consecutive genes in cluster order; rows are labelled by gene position (#first\u2013last).");
  }
  if (rowLabelEvery > 1) notes.push_back("Heatmap: every " + ordinal(rowLabelEvery) + " row is labelled.");
  // The margin depends on this cluster's labels, so the plots below can only line up if they are
  // given the value used here.
  return left;
}

// ---- Profile plot --------------------------------------------------------

void profilePlot(Page& p, const Standardised& z, const Columns& columns, double heatmapLeft, const PageLimits& limits,
                 std::vector<std::string>& notes) {
  // Only called for a file with samples. Without columns the step further down would divide by
  // zero.
  const std::size_t cols = columns.bins.size();
  const std::vector<std::size_t> drawn = evenPicks(z.genes, limits.profileLines);
  std::vector<Bin> drawnRows;
  // One bin per drawn gene, for example {5, 6} for gene 5. blockMeans then averages over adjacent
  // samples only, and the lines use the same column bins as the heatmap.
  for (std::size_t g : drawn) drawnRows.push_back({g, g + 1});
  const Grid lines = blockMeans(z, drawnRows, columns.bins);
  // A single row over all members, not only the drawn ones, so thinning the lines does not change
  // the mean.
  const Grid mean = blockMeans(z, {{0, z.genes}}, columns.bins);

  // Starting from -1 and 1 keeps the axis at least two units high. A cluster of flat genes, drawn
  // as zeros, still gets a usable scale, and yAt cannot divide by zero.
  double lo = -1.0, hi = 1.0;
  for (const Grid* grid : {&lines, &mean}) {
    for (std::size_t k = 0; k < grid->values.size(); ++k) {
      if (grid->present[k]) lo = std::min(lo, grid->values[k]), hi = std::max(hi, grid->values[k]);
    }
  }
  // Whole ends put the ticks on whole numbers, which the axis prints without decimals. Values from
  // -3.4 to 5.2 give an axis from -4 to 6; that spans 10, more than 8, so the ticks go in steps of
  // 2.
  lo = std::floor(lo), hi = std::ceil(hi);
  const int tickStep = hi - lo > 8 ? 2 : 1;

  // Takes over the heatmap's left edge, but keeps at least 44 pixels for the tick numbers and the
  // turned axis title.
  const double left = std::max(44.0, heatmapLeft), top = 10.0;
  // As wide as the heatmap, but not too narrow for a handful of samples.
  const double step = std::max<double>(columns.cellWidth, std::min(48.0, 480.0 / static_cast<double>(cols)));
  const double plotWidth = static_cast<double>(cols) * step;
  const double plotHeight = 220.0;
  const double width = left + plotWidth + 16.0;
  const double height = top + plotHeight + columns.labelDepth + 4.0;
  // Points sit in the middle of their column, under the middle of the heatmap cell when the step
  // equals the cell width.
  const auto xAt = [&](std::size_t c) { return left + (static_cast<double>(c) + 0.5) * step; };
  // Turns the axis over, as y grows downwards in SVG: hi lies at the top of the frame and lo at
  // its bottom. With an axis from -1 to 3, zero lies at 10 + 3 / 4 * 220 = 175.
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
    // The exact comparison with zero works because v starts at a whole number and moves in whole
    // steps, which a double holds exactly.
    p.raw("\" y2=\"").coord(y).raw(v == 0.0 ? "\" stroke=\"#888\"/>" : "\" stroke=\"#e3e3e3\"/>");
    p.raw("<text x=\"").coord(left - 6).raw("\" y=\"").coord(y + 3.8).raw("\">");
    if (v < 0) p.raw("\u2212");
    p.count(static_cast<std::uint64_t>(std::fabs(v))).raw("</text>");
  }
  p.raw("</g><text class=\"axis\" transform=\"translate(").coord(left - 30).raw(",").coord(top + plotHeight / 2);
  p.raw(") rotate(-90)\" text-anchor=\"middle\">z-score</text>");

  const auto polyline = [&](const Grid& grid, std::size_t r) { return profilePath(grid, r, xAt, yAt); };
  // The more lines overlap, the fainter each is drawn: 3 / sqrt(n) gives 0.6 for 25 lines and 0.3
  // for 100, and the clamp stops it at 0.06 from 2500 lines on, so that single lines do not
  // vanish.
  const double opacity = std::clamp(3.0 / std::sqrt(static_cast<double>(std::max<std::size_t>(drawn.size(), 1))),
                                    0.06, 0.6);
  p.raw("<g fill=\"none\" stroke=\"#2f6db5\" stroke-width=\"1\" stroke-linecap=\"round\" stroke-linejoin=\"round\" ");
  p.raw("stroke-opacity=\"").fixed(opacity, 2).raw("\">");
  for (std::size_t r = 0; r < lines.rows(); ++r) {
    std::string d = polyline(lines, r);
    if (!d.empty()) p.raw("<path d=\"").raw(d).raw("\"/>");
  }
  p.raw("</g>");
  // Written after the members' lines, because SVG paints later elements over earlier ones and the
  // mean has to stay visible on top.
  const std::string meanPath = polyline(mean, 0);
  if (!meanPath.empty()) {
    p.raw("<path fill=\"none\" stroke=\"#c0392b\" stroke-width=\"2.6\" stroke-linecap=\"round\" ");
    p.raw("stroke-linejoin=\"round\" d=\"").raw(meanPath).raw("\"/>");
  }
  columnLabels(p, columns, left, top + plotHeight + 6.0, step);
  p.raw("</svg>");

  // The reader is told only when lines were left out. The count comes from what was really picked,
  // not from the limit.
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

// Added to the style of the extended page only.
constexpr std::string_view kExtraStyle =
    "div.notfound{background:#fdf1f1;border-left:3px solid #c05050;padding:2px 10px;margin:10px 0}"
    "div.notfound p{margin:6px 0}"
    "span.swatch{display:inline-block;width:12px;height:10px;border:1px solid #999;margin:0 3px 0 6px;"
    "vertical-align:baseline}"
    "span.gradient{display:inline-block;width:60px;height:10px;border:1px solid #999;margin:0 3px;"
    "background:linear-gradient(to right,#f7fcf5,#00441b)}"
    "dl.barlegend{margin:4px 0;font-size:13px}"
    "dl.barlegend dt{float:left;clear:left;font-weight:bold;margin-right:6px}"
    "dl.barlegend dd{margin:0 0 3px 0}"
    "table.tracking td{text-align:right}"
    "td.score{font-family:\"DejaVu Sans Mono\",monospace}"
    "h3{font-size:15px;margin:16px 0 4px}";

// The general entries are written for every page, the later ones only when their extra was read,
// so that no term is explained that the page does not show. The texts describe how the numbers are
// calculated and have to change together with those calculations.
void howToRead(Page& p, const View& v) {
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
  if (v.extras.scores) {
    p.raw("<dt>Membership score</dt><dd>For each gene of a cluster: the share of subsampling rounds, at the k whose "
          "candidate became the cluster, in which the gene shared a k-means cluster with another member, averaged "
          "over the other members (a one-gene cluster scores 1). Core members score near 1; marginal members lower. "
          "From the scores file that qorvex wrote with <code>--scores</code>.</dd>");
  }
  if (v.extras.comembership) {
    p.raw("<dt>Co-membership</dt><dd>The share of rounds in which two genes were in the same k-means cluster, at "
          "the same k as the scores, for the cluster's members and up to ten nearest outsiders (genes still "
          "unclustered when the cluster was found, with the highest mean share with the members), as counted by the "
          "search itself and written by qorvex with <code>--comembership</code>.</dd>");
  }
  if (v.extras.log) {
    p.raw("<dt>Tracking over k</dt><dd>Read from the run's log: every value of k each search tried, in every call, "
          "and where each found cluster's chain of matches held.</dd>");
  }
  if (v.values) {
    p.raw("<dt>Original levels</dt><dd>The values before standardising, from the values file; the heatmaps and the "
          "first profile plot stay standardised.</dd>");
  }
  p.raw("</dl></details>");
}

// Writes one row per requested cluster, then the row for the remaining genes, then the footnotes
// for the marks used in the rows. Cluster numbers start at 1, so groups and scores are looked up
// at number - 1.
void summaryTable(Page& p, const ResultFile& file, const std::vector<ClusterSummary>& summaries, const View& v) {
  const bool scores = v.extras.scores.has_value(), levels = v.values != nullptr;
  // The cells that span the rest of a row need this count. Without extras a row has five columns,
  // two written singly and three spanned; a scores file and a values file add one each.
  const int extraColumns = (scores ? 1 : 0) + (levels ? 1 : 0);
  p.raw("<h2 id=\"summary\">Tight clusters</h2>");
  if (summaries.empty()) {
    p.raw("<p>No tight clusters were asked for: every gene is in the last group.</p>");
    return;
  }
  p.raw("<table class=\"summary\"><thead><tr><th>Cluster</th><th>Genes</th><th>Mean pairwise r</th>"
        "<th>Pairs used</th><th>Mean profile range");
  // Each optional piece closes the header cell before it and leaves its own open, and the closing
  // tag after them ends whichever came last. The body cells must appear in the same order: range,
  // mean level, scores.
  if (levels) p.raw(" (original levels)</th><th>Mean level");
  if (scores) p.raw("</th><th>Scores: lowest, median");
  p.raw("</th></tr></thead><tbody>");
  for (const ClusterSummary& s : summaries) {
    // A cluster that was asked for but not found has no genes. Leaving the loop here also protects
    // the score column, where the minimum and the median need at least one score.
    if (s.size == 0) {
      p.raw("<tr class=\"notfound\"><td>").count(s.number).raw("</td><td>0</td><td colspan=\"").count(3 + extraColumns);
      // The link target belongs to the not-found section, which only the extended page contains,
      // so the plain page shows bare words.
      p.raw(v.active() ? "\"><a href=\"#not-found\">not found</a></td></tr>" : "\">not found</td></tr>");
      continue;
    }
    p.raw("<tr><td><a href=\"#cluster-").count(s.number).raw("\">").count(s.number).raw("</a></td><td>");
    p.count(s.size).raw("</td><td>");
    // The mean has a meaning only if at least one pair had a correlation. A one-gene cluster, or
    // one whose pairs were all left out, shows n/a.
    if (s.correlation.pairsUsed > 0) {
      p.fixed(s.correlation.mean, 3);
      if (groupedByLevel(s)) p.raw(" <span class=\"level\" title=\"grouped by level rather than shape\">\u2020</span>");
    } else {
      p.raw("n/a");
    }
    p.raw("</td><td>");
    // The order of the cases matters: no pairs at all comes first, since zero used of zero would
    // otherwise read as "all 0". The sampled case comes before the exact ones because its count is
    // an estimate, marked with the sign for "about" and a star.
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
    const Levels l = levelsOf(v, file.groups[s.number - 1]);
    // With a values file the column is headed "original levels", so a range that cannot be
    // calculated shows n/a. Falling back to the range from the result file would mix two scales in
    // one column.
    const std::optional<double> range = levels ? l.range : s.meanRange;
    if (range) {
      p.fixed(*range, 3);
    } else {
      p.raw("n/a");
    }
    if (levels) {
      p.raw("</td><td>");
      if (l.mean) {
        p.fixed(*l.mean, 3);
      } else {
        p.raw("n/a");
      }
    }
    if (scores) {
      const std::vector<double>& sc = v.extras.scores->byCluster[s.number - 1];
      p.raw("</td><td>").fixed(*std::min_element(sc.begin(), sc.end()), 3).raw(", ").fixed(medianOf(sc), 3);
    }
    p.raw("</td></tr>");
  }
  p.raw("<tr class=\"rest\"><td><a href=\"#unclustered\">no tight cluster</a></td><td>");
  p.count(file.unclustered().size()).raw("</td><td colspan=\"").count(3 + extraColumns).raw("\"></td></tr></tbody></table>");
  std::vector<std::size_t> estimated;
  std::uint64_t sampled = 0;
  for (const ClusterSummary& s : summaries) {
    // Collects the clusters that carry a star in the table, so that the footnote appears only if a
    // star does and names the same clusters.
    if (s.correlation.pairsSampled == 0) continue;
    estimated.push_back(s.number);
    sampled = s.correlation.pairsSampled;  // the same for every cluster of a file
  }
  std::vector<std::size_t> byLevel;
  // Uses the same test that set the dagger in the rows, so marks and footnote agree.
  for (const ClusterSummary& s : summaries) {
    if (groupedByLevel(s)) byLevel.push_back(s.number);
  }
  if (!byLevel.empty()) {
    p.raw("<p class=\"note level\">\u2020 ").raw(byLevel.size() == 1 ? "Cluster " : "Clusters ");
    for (std::size_t i = 0; i < byLevel.size(); ++i) {
      // Puts "and" before the last number and commas between the others: 1, 4 and 7.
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
  // A file name that does not carry the arguments is normal, and the section is then left out.
  if (!arguments) return;
  p.raw("<details open=\"open\"><summary>Run parameters (from the file name)</summary><table class=\"run\"><tbody>");
  for (const RunArgument& a : *arguments) {
    // The argument text is shown as it stood in the name, without being turned into a number and
    // back.
    p.raw("<tr><th>").raw(a.name).raw("</th><td><code>").text(a.text).raw("</code></td></tr>");
  }
  p.raw("</tbody></table></details>\n");
}

// The label table as a link the browser saves as a file: a data: URL, so
// the page still loads nothing and runs no script.
void labelsLink(Page& p, const ResultFile& file, std::string_view sourceName) {
  // The same name serves as the name of the saved file and as the text beside the link, so the two
  // cannot differ.
  const std::string name = labelsDownloadName(sourceName);
  p.raw("<p class=\"labels\"><a download=\"").text(name).raw("\" type=\"text/tab-separated-values\" ");
  // The whole table sits inside an attribute. Percent-encoding keeps its tabs, line ends and
  // quotes from breaking the URL or the markup, at the price of a page that grows with the number
  // of genes.
  p.raw("href=\"data:text/tab-separated-values;charset=utf-8,").raw(percentEncoded(labelTable(file)));
  p.raw("\">Download the label table</a> (<code>").text(name).raw("</code>: <code>geneID</code>, ");
  p.raw("<code>annotation</code>, <code>cluster</code> for every gene, the cluster empty for a gene in no tight "
        "cluster; the same as <code>qorvex-report RESULT --labels FILE</code> writes).</p>\n");
}

// The scores are null when none were read. Otherwise there must be one per member, in the order of
// the members, as both are read through the same index.
void membersTable(Page& p, const ResultFile& file, std::span<const std::size_t> members, const PageLimits& limits,
                  const View& v, const std::vector<double>* scores) {
  const std::size_t listed = std::min(members.size(), limits.listedMembers);
  // With scores the members are listed from the highest score down.
  std::vector<std::size_t> order;
  if (scores) {
    // All members are sorted before the list is cut at the limit, so a shortened list holds the
    // highest scores and not merely the first genes.
    order = scoreOrder(*scores);
  } else {
    order.resize(members.size());
    // Without scores the order is the cluster's own. Filling it in anyway lets the loop below
    // treat both cases alike.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  }
  p.raw("<details><summary>Members (");
  if (listed < members.size()) {
    p.raw("first ").count(listed).raw(" of ").count(members.size());
  } else {
    p.raw(plural(members.size(), "gene", "genes"));
  }
  if (scores) p.raw(", by membership score");
  p.raw(")</summary><table class=\"members\"><thead><tr><th>#</th><th>Gene</th><th>Annotation</th>"
        "<th>Values present</th>");
  if (scores) p.raw("<th>Score</th>");
  if (v.values) p.raw("<th>Mean level</th><th>Lowest</th><th>Highest</th>");
  p.raw("</tr></thead><tbody>");
  for (std::size_t i = 0; i < listed; ++i) {
    // Two steps: order gives the place in the cluster for this table row, and members turns that
    // place into a gene of the file. The score is looked up by place, not by gene.
    const Gene& g = file.genes[members[order[i]]];
    const auto present = std::count(g.present.begin(), g.present.end(), std::uint8_t{1});
    // The number is the row's place in this list. With scores it can differ from the gene position
    // in the heatmap labels, which follow the cluster order.
    p.raw("<tr><td>").count(i + 1).raw("</td><td><code>").text(shortLabel(g.id, kIdentifierCap)).raw("</code></td><td>").text(g.annotation);
    p.raw("</td><td>").count(static_cast<std::uint64_t>(present)).raw(" of ").count(g.present.size());
    if (scores) p.raw("</td><td class=\"score\">").fixed((*scores)[order[i]], 3);
    if (v.values) {
      const Gene& raw = v.values->genes[v.extras.valueMatch.row[members[order[i]]]];
      double sum = 0.0, lo = 0.0, hi = 0.0;
      std::size_t n = 0;
      for (std::size_t s = 0; s < raw.values.size(); ++s) {
        if (!raw.present[s]) continue;
        // The first present value sets both ends, so the zeros they start from do not count as
        // values.
        lo = n == 0 ? raw.values[s] : std::min(lo, raw.values[s]);
        hi = n == 0 ? raw.values[s] : std::max(hi, raw.values[s]);
        sum += raw.values[s], ++n;
      }
      if (n == 0) {
        // Writes as many cells as the other branch, three, so that the row matches its header.
        p.raw("</td><td>n/a</td><td>n/a</td><td>n/a");
      } else {
        p.raw("</td><td>").fixed(sum / static_cast<double>(n), 3).raw("</td><td>").fixed(lo, 3).raw("</td><td>").fixed(hi, 3);
      }
    }
    p.raw("</td></tr>");
  }
  p.raw("</tbody></table></details>");
}

// Needs a cluster with at least one gene, since the score extremes and the median are taken
// without a check. renderPage skips the empty ones.
void clusterSection(Page& p, const ResultFile& file, const ClusterSummary& summary, const Columns& columns,
                    const PageLimits& limits, const View& v) {
  const std::vector<double>* scores = v.extras.scores ? &v.extras.scores->byCluster[summary.number - 1] : nullptr;
  const std::vector<std::size_t>& members = file.groups[summary.number - 1];
  p.raw("<section id=\"cluster-").count(summary.number).raw("\"><h2>Cluster ").count(summary.number);
  p.raw(" \u2014 ").raw(plural(summary.size, "gene", "genes")).raw("</h2><p class=\"meta\">Mean pairwise r ");
  if (summary.correlation.pairsUsed > 0) {
    p.fixed(summary.correlation.mean, 3);
  } else {
    p.raw("n/a");
  }
  p.raw(", mean profile range ");
  // Follows the same choice as the summary table, so a cluster shows the same range in both
  // places.
  const std::optional<double> range = v.values ? levelsOf(v, members).range : summary.meanRange;
  if (range) {
    p.fixed(*range, 3);
    if (v.values) p.raw(" (original levels)");
  } else {
    p.raw("n/a");
  }
  if (scores) {
    p.raw("; membership scores from ").fixed(*std::min_element(scores->begin(), scores->end()), 3).raw(" to ");
    p.fixed(*std::max_element(scores->begin(), scores->end()), 3).raw(", median ").fixed(medianOf(*scores), 3);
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
    // Standardised once and shared by the heatmap and the profile plot, so both show the same
    // numbers.
    const Standardised z = standardise(file, members);
    // The plots collect their remarks here because they are still writing inside a figure. The
    // remarks are put out as paragraphs once all figures of this group are closed.
    std::vector<std::string> notes;
    p.raw("<div class=\"figure\">");
    // Has to run before the other plots, which take its left edge to line up their columns with
    // its cells.
    const double left = heatmap(p, file, members, z, columns, limits, notes, v.bars);
    p.raw("</div><div class=\"figure\">");
    profilePlot(p, z, columns, left, limits, notes);
    p.raw("</div><p class=\"note\">Thin blue lines: the members' standardised profiles; bold red line: the "
          "cluster mean over present values.</p>");
    if (v.values) {
      p.raw("<h3>Original levels</h3><div class=\"figure\">");
      levelsPlot(p, *v.values, v.extras.valueMatch, members, columns, left, limits, notes);
      p.raw("</div><p class=\"note\">Thin green lines: the members' values in <code>").text(v.extras.valuesName);
      p.raw("</code>, before standardising; bold red line: their mean.</p>");
    }
    for (const std::string& note : notes) p.raw("<p class=\"note\">").text(note).raw("</p>");
  }
  // Stands outside the test for samples: the shares concern pairs of genes, so the figure can be
  // drawn even for a file without samples.
  if (v.extras.comembership) {
    // A list of its own, so that remarks on this figure appear below it and the ones already
    // written above are not repeated.
    std::vector<std::string> notes;
    const ClusterShares& shares = v.extras.comembership->byCluster[summary.number - 1];
    p.raw("<h3>Co-membership</h3><div class=\"figure\">");
    coMembershipFigure(p, shares, scores, limits, notes);
    p.raw("</div><p class=\"note\">The share of subsampling rounds in which each pair of genes fell into the same "
          "k-means cluster, at the k whose candidate became this cluster, as the search counted it (from <code>");
    p.text(v.extras.comembershipName).raw("</code>, written by <code>qorvex --comembership</code>): the ");
    p.count(shares.members).raw(" members");
    if (scores) p.raw(" from the highest score down");
    // The shares cover members and outsiders together, members first, so the difference is the
    // number of outsiders: 25 shown with 18 members leaves 7.
    p.raw(", then ").count(shares.shown() - shares.members).raw(" nearest outsiders (genes still unclustered then, "
                                                               "nearest first), past the orange line.</p>");
    for (const std::string& note : notes) p.raw("<p class=\"note\">").text(note).raw("</p>");
  }
  membersTable(p, file, members, limits, v, scores);
  p.raw("</section>");
}

// The sentence begun here ends in one of three ways: with a full stop when no gene is left over,
// with the count of unlisted genes when the list is cut, or with a colon before a full list. The
// section is written even when empty, because the summary table links to it.
void unclusteredSection(Page& p, const ResultFile& file, const PageLimits& limits) {
  const std::span<const std::size_t> rest = file.unclustered();
  p.raw("<section id=\"unclustered\"><h2>Genes in no tight cluster</h2><p>");
  p.raw(plural(rest.size(), "gene is", "genes are")).raw(" in no tight cluster");
  if (rest.empty()) {
    p.raw(".</p></section>");
    return;
  }
  // The first genes in file order are kept, and the text above the list states how many are left
  // out.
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
    // The annotation goes into the tooltip only, which keeps the list narrow enough for several
    // columns.
    p.raw("<li title=\"").text(g.annotation).raw("\">").text(shortLabel(g.id, kIdentifierCap)).raw("</li>");
  }
  p.raw("</ol></section>");
}

}  // namespace

std::string renderPage(const ResultFile& file, std::string_view sourceName, const PageLimits& limits) {
  // Default extras stand in for the absent ones, so the plain page goes through the same code as
  // the extended one and the two cannot drift apart.
  static const PageExtras plain;
  return renderPage(file, sourceName, plain, limits);
}

namespace {

// `file` with its samples in `order`.
ResultFile reordered(const ResultFile& file, const std::vector<std::size_t>& order) {
  // Copies the whole file first, so genes, groups and annotations keep their places and only the
  // samples move. The order names the old place for each new one: {2, 0, 1} turns a, b, c into c,
  // a, b. Reading from the untouched input avoids using a value that was already overwritten.
  ResultFile out = file;
  for (std::size_t i = 0; i < order.size(); ++i) out.samples[i] = file.samples[order[i]];
  for (std::size_t g = 0; g < file.genes.size(); ++g) {
    for (std::size_t i = 0; i < order.size(); ++i) {
      out.genes[g].values[i] = file.genes[g].values[order[i]];
      // The presence flags must move together with the values, or a gap would mark the wrong
      // sample.
      out.genes[g].present[i] = file.genes[g].present[order[i]];
    }
  }
  return out;
}

// Moves the values file by the same order as the result file. This requires sample i to mean the
// same sample in both, and it keeps the columns of all plots in step.
DataFile reordered(const DataFile& data, const std::vector<std::size_t>& order) {
  DataFile out = data;
  for (std::size_t i = 0; i < order.size(); ++i) out.samples[i] = data.samples[order[i]];
  for (std::size_t g = 0; g < data.genes.size(); ++g) {
    for (std::size_t i = 0; i < order.size(); ++i) {
      out.genes[g].values[i] = data.genes[g].values[order[i]];
      out.genes[g].present[i] = data.genes[g].present[order[i]];
    }
  }
  return out;
}

std::size_t repeatedIds(const ResultFile& file) {
  std::vector<std::string_view> ids;
  // Views into the genes' own strings, enough for sorting without copying them. They are valid
  // here because the file outlives the function.
  for (const Gene& g : file.genes) ids.push_back(g.id);
  std::sort(ids.begin(), ids.end());
  std::size_t repeats = 0;
  // Sorting puts equal identifiers side by side, and each one after the first counts: a, a, a, b
  // gives 2, not 3 and not 1.
  for (std::size_t i = 1; i < ids.size(); ++i) repeats += ids[i] == ids[i - 1] ? 1 : 0;
  return repeats;
}

}  // namespace

std::string renderPage(const ResultFile& original, std::string_view sourceName, const PageExtras& extras,
                       const PageLimits& limits) {
  // The samples in the order they are drawn.
  bool identity = true;
  // An empty order counts as unchanged, which covers pages without a chosen order.
  for (std::size_t i = 0; i < extras.sampleOrder.size(); ++i) identity = identity && extras.sampleOrder[i] == i;
  std::optional<ResultFile> ordered;
  // The copy is made only when the samples really move, since it doubles the data held in memory.
  // It lives in this function's scope because the reference below points into it until the page is
  // finished.
  if (extras.active && !identity) ordered = reordered(original, extras.sampleOrder);
  const ResultFile& file = ordered ? *ordered : original;
  std::optional<DataFile> orderedValues;
  if (extras.values) orderedValues = identity ? *extras.values : reordered(*extras.values, extras.sampleOrder);
  // The bars are filled in later, as they depend on the column layout.
  View v{extras, orderedValues ? &*orderedValues : nullptr, nullptr};

  Page p;
  p.raw("<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\" xml:lang=\"en\">\n<head>");
  p.raw("<meta charset=\"utf-8\"/><title>Tight clusters: ").text(sourceName).raw("</title>");
  p.raw("<style>").raw(kStyle);
  if (v.active()) p.raw(kExtraStyle);
  p.raw("</style></head>\n<body>\n");
  p.raw("<h1>Tight clusters in <code>").text(sourceName).raw("</code></h1>\n<p class=\"meta\">");

  std::uint64_t values = 0, missing = 0;
  for (const Gene& g : file.genes) {
    values += g.present.size();
    // Counts the flags that are zero, over the genes listed in the file and all their samples.
    missing += static_cast<std::uint64_t>(std::count(g.present.begin(), g.present.end(), std::uint8_t{0}));
  }
  const std::vector<ClusterSummary> summaries = summariseClusters(file);
  // A cluster that was asked for but not found is still in the summaries with size 0. The page can
  // therefore say, for example, 3 of 5 found.
  const auto found = std::count_if(summaries.begin(), summaries.end(), [](const auto& s) { return s.size > 0; });
  p.raw(plural(file.genes.size(), "gene", "genes")).raw(" \u00d7 ").raw(plural(file.samples.size(), "sample", "samples"));
  // Without groups there is nothing to tabulate or plot. The page then ends after the parameters
  // and the explanations, and the second test on the groups below skips all other sections.
  if (file.groups.empty()) {
    p.raw(". The file holds no groups (header only)");
    if (file.announcedGenes > 0) {
      p.raw("; its count line names ").count(file.announcedGenes).raw(" genes, which are in no group");
    }
    p.raw(".</p>\n");
  } else {
    p.raw("; ").count(static_cast<std::uint64_t>(found)).raw(" of ").count(summaries.size());
    p.raw(" tight clusters found; ").count(missing).raw(" missing values");
    // A file without samples has no values, and the percentage would divide by zero.
    if (values > 0) p.raw(" (").fixed(100.0 * static_cast<double>(missing) / static_cast<double>(values), 2).raw("%)");
    p.raw(".</p>\n");
  }
  runParameters(p, sourceName);
  howToRead(p, v);

  if (!file.groups.empty()) {
    summaryTable(p, file, summaries, v);
    if (v.active()) notFoundSection(p, file, extras);
    labelsLink(p, file, sourceName);
    // Laid out once for the whole page, so a sample stands in the same column in every cluster's
    // figures. The default layout for a file without samples is not used for cluster plots, which
    // are skipped then.
    const Columns columns = file.samples.empty() ? Columns{} : layoutColumns(file, limits);
    // Must stay in this scope: the View keeps a pointer to it that the overview and the cluster
    // sections use below.
    const SampleBars bars = v.active() ? sampleBars(extras, columns) : SampleBars{};
    // With no bars the pointer stays null, and the heatmaps leave neither space nor a margin for
    // them.
    if (!bars.bars.empty()) v.bars = &bars;
    // Fewer columns than samples means that adjacent samples were averaged. It is said once here
    // because it holds for all figures below.
    if (columns.bins.size() < file.samples.size()) {
      p.raw("<p class=\"note\">The ").count(file.samples.size()).raw(" samples are drawn as ");
      p.count(columns.bins.size()).raw(" columns, each the mean of adjacent samples and labelled by the first.</p>");
    }
    if (columns.labelEvery > 1) {
      p.raw("<p class=\"note\">Sample labels: every ").raw(ordinal(columns.labelEvery)).raw(" column is labelled.</p>");
    }
    if (v.active()) {
      // Shown only on the extended page, where data from other files has to be matched to genes
      // and a repeated identifier alone does not settle which gene is meant.
      if (const std::size_t repeats = repeatedIds(file); repeats > 0) {
        p.raw("<p class=\"note\">").count(repeats).raw(repeats == 1 ? " gene repeats" : " genes repeat");
        p.raw(" an identifier of another gene of the data file. Scores and shares are matched to the genes by their "
              "place in each cluster, original levels by identifier and, among genes of one identifier, by the "
              "profile.</p>");
      }
      if (v.values && extras.valueMatch.byProfile > 0) {
        p.raw("<p class=\"note\">").count(extras.valueMatch.byProfile);
        p.raw(" genes of repeated identifiers in different groups took the row of the values file whose values "
              "correlate best with their own.</p>");
      }
      overviewSection(p, file, columns, v.bars);
      barsLegend(p, bars, extras);
      trackingSection(p, file, extras, sourceName);
    }
    // Empty clusters get no section. The summary table gives them no link to one either, so its
    // links and these sections match.
    for (const ClusterSummary& s : summaries) {
      if (s.size > 0) clusterSection(p, file, s, columns, limits, v);
    }
    unclusteredSection(p, file, limits);
  }
  p.raw("<footer>Made by qorvex-report from <code>").text(sourceName).raw("</code>.</footer>\n</body>\n</html>\n");
  return p.take();
}

}  // namespace qorvex::report
