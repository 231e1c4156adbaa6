// The views the run's other files add to the page: annotation bars of a
// sample sheet, what a search that found nothing means, the overview of the
// clusters' mean profiles, the tracking of the searches over k, the original
// levels and the co-membership heatmaps.
#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "report/render_detail.h"
#include "report/report.h"

namespace qorvex::report::detail {

namespace {

// Each channel is clamped to 0..255 and written as two digits, high half first, so (35, 139, 69)
// gives #238b45. The clamp also keeps both indexes into kHex within its sixteen digits.
std::string hex(int r, int g, int b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "#";
  for (int c : {r, g, b}) {
    c = std::clamp(c, 0, 255);
    out += kHex[c >> 4], out += kHex[c & 15];
  }
  return out;
}

// A colour between anchors spread evenly over [0, 1].
std::string ramp(std::span<const Rgb> anchors, double t) {
  // NaN becomes 0 first because clamp would let it through and the cast to an index below would
  // then be undefined. The result is a position among the anchors: with five of them, t = 0.3
  // becomes 1.2, a fifth of the way from anchor 1 to anchor 2.
  t = std::clamp(std::isnan(t) ? 0.0 : t, 0.0, 1.0) * static_cast<double>(anchors.size() - 1);
  // The cap at size - 2 keeps low + 1 in range at the top end: with five anchors and t = 1 the
  // position is 4, low is 3 and f is 1, which gives exactly the last anchor. There must be at
  // least two anchors, or the subtraction wraps.
  const std::size_t low = std::min(anchors.size() - 2, static_cast<std::size_t>(t));
  const double f = t - static_cast<double>(low);
  const Rgb a = anchors[low], b = anchors[low + 1];
  const auto mix = [&](double x, double y) { return static_cast<int>(std::lround(x + (y - x) * f)); };
  return hex(mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b));
}

constexpr Rgb kGreens[] = {{247, 252, 245}, {199, 233, 192}, {116, 196, 118}, {35, 139, 69}, {0, 68, 27}};
constexpr Rgb kBlues[] = {{247, 251, 255}, {222, 235, 247}, {198, 219, 239}, {158, 202, 225}, {107, 174, 214},
                          {66, 146, 198},  {33, 113, 181},  {8, 81, 156},   {8, 48, 107}};
constexpr std::string_view kCategories[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b",
                                            "#e377c2", "#bcbd22", "#17becf", "#aec7e8", "#ffbb78", "#98df8a"};
// This is both the number of distinct colours and the limit above which sampleBars tries a numeric
// gradient, so adding a colour also moves that limit.
constexpr std::size_t kCategoryCount = std::size(kCategories);
// The cells and the legend swatches both take this colour from here, as they do kMixed, so the
// legend cannot drift from the bars.
constexpr std::string_view kNoValue = "#f0f0f0";
constexpr std::string_view kMixed = "#555555";
constexpr std::size_t kBarCap = 12;  // annotation columns drawn

bool isNumber(std::string_view text, double& value) {
  // from_chars does not accept a leading plus sign, so one is removed; a lone "+" then counts as
  // empty and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The whole text must be used, so "12h" is not a number, and isfinite is needed because
  // from_chars also reads "inf" and "nan".
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// Values in their natural order: numbers by value before texts.
bool valueBefore(const std::string& a, const std::string& b) {
  double x = 0.0, y = 0.0;
  const bool na = isNumber(a, x), nb = isNumber(b, y);
  // Two numbers that are equal but spelled differently, such as "1" and "1.0", fall through to the
  // text comparison. They stay distinct values with a fixed order, which the sort and the removal
  // of duplicates in sampleBars need.
  if (na && nb && x != y) return x < y;
  // Exactly one of the two is a number here and it goes first, so the order runs "9", "10", "low".
  if (na != nb) return na;
  return a < b;
}

// Ticks at 1, 2 or 5 times a power of ten covering [lo, hi].
std::vector<double> niceTicks(double lo, double hi, double& first, double& last) {
  // An empty range is widened to 1, since log10 of a zero step would be minus infinity. The
  // negated test catches NaN as well.
  if (!(hi > lo)) hi = lo + 1.0;
  // The aim is about five steps. For 2.3 to 9.1, raw is 1.36 and power is 1; step 1 is too small,
  // so step 2 is taken and the ticks are 2, 4, 6, 8 and 10.
  const double raw = (hi - lo) / 5.0;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = power;
  // raw lies between power and ten times power, so the factor 10 serves the cases where raw is
  // more than 5 times power.
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    step = m * power;
    if (raw <= step) break;
  }
  // Rounding outwards makes first and last enclose the data. They are handed back because
  // levelsPlot uses them, and not lo and hi, as the ends of its axis.
  first = std::floor(lo / step) * step;
  last = std::ceil(hi / step) * step;
  std::vector<double> ticks;
  // Each tick is computed from first and not from the tick before it, so rounding errors do not
  // add up. The small tolerance keeps the final tick when its sum lands just above last, and the
  // limit of 100 bounds the loop.
  for (int i = 0; first + i * step <= last + step * 1e-9 && i < 100; ++i) ticks.push_back(first + i * step);
  return ticks;
}

// Decimals that show a tick step.
int decimalsFor(const std::vector<double>& ticks) {
  if (ticks.size() < 2) return 0;
  const double step = ticks[1] - ticks[0];
  // A step of 0.5 gives 0.30, rounded up to 1 decimal, and a step of 20 gives a negative number,
  // clamped to 0. The 1e-9 stops a step of 0.1 from asking for 2 decimals when its logarithm comes
  // out a hair off.
  return std::clamp(static_cast<int>(std::ceil(-std::log10(step) - 1e-9)), 0, 6);
}

std::string listOfNumbers(const std::vector<std::size_t>& numbers) {
  std::string out;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // The last separator is "and" with no comma before it: "2", "2 and 5", "2, 5 and 7". An empty
    // list gives an empty text.
    if (i > 0) out += i + 1 == numbers.size() ? " and " : ", ";
    out += std::to_string(numbers[i]);
  }
  return out;
}

// The viewBox has the same size as the element, so one drawing unit is one pixel and the callers
// can lay out in pixels. The caller has to write the closing svg tag.
std::string svgOpen(std::string_view cls, double width, double height) {
  Page p;
  p.raw("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"").raw(cls).raw("\" width=\"").coord(width);
  p.raw("\" height=\"").coord(height).raw("\" viewBox=\"0 0 ").coord(width).raw(" ").coord(height);
  p.raw("\" role=\"img\">");
  return p.take();
}

void rect(Page& p, double x, double y, double w, double h, std::string_view fill) {
  p.raw("<rect x=\"").coord(x).raw("\" y=\"").coord(y).raw("\" width=\"").coord(w).raw("\" height=\"").coord(h);
  p.raw("\" fill=\"").raw(fill).raw("\"/>");
}

}  // namespace

// ---- Annotation bars ---------------------------------------------------------

double SampleBars::labelRoom() const {
  // With no bars the room is 0, so callers can take the maximum of this and their own label widths
  // without a special case.
  double room = 0.0;
  for (const Bar& b : bars) room = std::max(room, labelWidth(b.title));
  return room;
}

SampleBars sampleBars(const PageExtras& extras, const Columns& columns) {
  SampleBars out;
  // No sheet gives an empty result, which barsLegend answers by writing nothing.
  if (!extras.samples) return out;
  const SampleSheet& sheet = *extras.samples;
  const std::size_t drawn = std::min(sheet.columns.size(), kBarCap);
  out.omittedColumns = sheet.columns.size() - drawn;
  // sampleOrder holds sample indexes in drawing order, and sheetRow gives the sheet's row for a
  // sample, if it has one. One sample without a row is enough to change the wording of the
  // legend's "no value" note.
  for (std::size_t s : extras.sampleOrder) out.unmatched = out.unmatched || !extras.sheetRow[s];
  for (std::size_t c = 0; c < drawn; ++c) {
    // The values of the samples of the result file, in their natural order.
    std::vector<std::string> values;
    // Only rows that belong to a sample of the result file count, so other rows of the sheet
    // neither use up a colour nor stretch the gradient. Empty cells are left out because they are
    // drawn in kNoValue.
    for (std::size_t s = 0; s < extras.sheetRow.size(); ++s) {
      if (extras.sheetRow[s] && !sheet.cells[*extras.sheetRow[s]][c].empty()) values.push_back(sheet.cells[*extras.sheetRow[s]][c]);
    }
    std::sort(values.begin(), values.end(), valueBefore);
    // unique removes only neighbouring duplicates, so it depends on the sort just before it.
    values.erase(std::unique(values.begin(), values.end()), values.end());
    // A column gets a gradient only when it has more than twelve distinct values and all of them
    // are numbers. Three different doses are therefore drawn as three separate colours, and an
    // empty list stays non-numeric, which keeps front() and back() below from being called on it.
    bool numeric = values.size() > kCategoryCount;
    double lo = 0.0, hi = 0.0;
    // The loop stops at the first value that is not a number; lo and hi are then incomplete, but
    // they are read only when numeric is still true.
    for (std::size_t i = 0; i < values.size() && numeric; ++i) {
      double v = 0.0;
      numeric = isNumber(values[i], v);
      lo = i == 0 ? v : std::min(lo, v), hi = i == 0 ? v : std::max(hi, v);
    }
    std::map<std::string, std::string> colour;
    SampleBars::Legend legend;
    legend.title = sheet.columns[c];
    legend.numeric = numeric;
    for (std::size_t i = 0; i < values.size(); ++i) {
      double v = 0.0;
      // In a range of 0 to 50 the value 20 sits at 0.4 of the gradient. When all the values are
      // spellings of one number there is no range to divide by, and the middle colour is used.
      // Categories beyond the twelfth start again from the first colour.
      const std::string fill = numeric ? ramp(kGreens, hi > lo && isNumber(values[i], v) ? (v - lo) / (hi - lo) : 0.5)
                                       : std::string(kCategories[i % kCategoryCount]);
      // The key is the cell's exact text, the same text the loop over the bins looks up later, so
      // each non-empty cell of a listed sample finds its colour.
      colour[values[i]] = fill;
      // Entries stop where the colours start to repeat; the values beyond that are only counted,
      // in legend.more.
      if (!numeric && i < kCategoryCount) legend.entries.push_back({fill, values[i]});
    }
    if (numeric) {
      // A numeric legend has exactly two entries, the low end and then the high end, and
      // barsLegend relies on this to put the gradient between them. The values are sorted by
      // number, so front and back are the texts of those ends.
      legend.entries.push_back({ramp(kGreens, 0.0), values.front()});
      legend.entries.push_back({ramp(kGreens, 1.0), values.back()});
    } else if (values.size() > kCategoryCount) {
      // With 15 values, 12 are listed and more is 3.
      legend.more = values.size() - kCategoryCount;
    }
    SampleBars::Bar bar;
    // Only the title beside the bar is shortened; the legend and the tooltips keep the full column
    // name.
    bar.title = shortLabel(sheet.columns[c], 24);
    for (const Bin& b : columns.bins) {
      // An unset value means that no sample of the bin has been looked at yet, which differs from
      // an empty cell. A bin with an empty cell followed by "A" is therefore mixed, not "A".
      std::optional<std::string> value;
      bool mixed = false;
      for (std::size_t i = b.first; i < b.last; ++i) {
        const std::size_t s = extras.sampleOrder[i];
        // A sample the sheet does not list reads as an empty text, so it looks the same as an
        // empty cell and the two together are not mixed.
        const std::string v = extras.sheetRow[s] ? sheet.cells[*extras.sheetRow[s]][c] : std::string();
        if (!value) {
          value = v;
        } else if (*value != v) {
          mixed = true;
        }
      }
      // Reading the optional here requires each bin to cover at least one sample.
      const std::string& first = *value;
      out.mixed = out.mixed || mixed;
      // Mixed is tested first because the first value may be empty in a mixed bin too. The lookup
      // by [] would add an empty colour for an unknown text, so it is reached only for non-empty
      // values, which were all entered above.
      bar.fill.push_back(mixed ? std::string(kMixed) : first.empty() ? std::string(kNoValue) : colour[first]);
      std::string tip = sheet.columns[c] + ": ";
      tip += mixed ? "several values" : first.empty() ? "no value" : first;
      bar.tip.push_back(std::move(tip));
    }
    // The bar and its legend are added together, so the same index in both lists means the same
    // column of the sheet.
    out.bars.push_back(std::move(bar));
    out.legends.push_back(std::move(legend));
  }
  return out;
}

// left is the x of the first cell, and the titles end 5 pixels before it, so the caller must leave
// at least labelRoom() to its left. step has to be the cell width of the figure underneath, or the
// bars will not line up with its columns.
void drawBars(Page& p, const SampleBars& bars, double left, double top, double step) {
  p.raw("<g class=\"bars\">");
  for (std::size_t b = 0; b < bars.bars.size(); ++b) {
    const SampleBars::Bar& bar = bars.bars[b];
    const double y = top + static_cast<double>(b) * (SampleBars::kBar + SampleBars::kGap);
    p.raw("<text text-anchor=\"end\" x=\"").coord(left - 5).raw("\" y=\"").coord(y + 8.5).raw("\">");
    p.text(bar.title).raw("</text>");
    for (std::size_t c = 0; c < bar.fill.size(); ++c) {
      p.raw("<rect x=\"").coord(left + static_cast<double>(c) * step).raw("\" y=\"").coord(y);
      p.raw("\" width=\"").coord(step).raw("\" height=\"").coord(SampleBars::kBar).raw("\" fill=\"").raw(bar.fill[c]);
      p.raw("\"><title>").text(bar.tip[c]).raw("</title></rect>");
    }
  }
  p.raw("</g>");
}

void barsLegend(Page& p, const SampleBars& bars, const PageExtras& extras) {
  if (bars.bars.empty()) return;
  p.raw("<div class=\"barlegend\"><p class=\"note\">Annotation bars from the sample sheet <code>");
  p.text(extras.samplesName).raw("</code>");
  if (!extras.orderedBy.empty()) {
    p.raw("; the samples are ordered by <strong>").text(extras.orderedBy).raw("</strong> (samples without a value last)");
  }
  p.raw(":</p><dl class=\"barlegend\">");
  for (const SampleBars::Legend& l : bars.legends) {
    p.raw("<dt>").text(l.title).raw("</dt><dd>");
    for (std::size_t i = 0; i < l.entries.size(); ++i) {
      // The gradient strip goes just before the second entry, between the low and the high end.
      if (l.numeric && i == 1) p.raw("<span class=\"gradient\"></span>");
      p.raw("<span class=\"swatch\" style=\"background:").raw(l.entries[i].fill).raw("\"></span>");
      p.text(shortLabel(l.entries[i].text, 40)).raw(" ");
    }
    if (l.more > 0) p.raw("and ").count(l.more).raw(" more values, whose colours repeat those above (each cell's tooltip names its value)");
    p.raw("</dd>");
  }
  p.raw("</dl>");
  // The longer wording appears only when a sample is missing from the sheet; otherwise an empty
  // cell is the one reason for this colour.
  if (bars.unmatched) {
    p.raw("<p class=\"note\"><span class=\"swatch\" style=\"background:").raw(kNoValue);
    p.raw("\"></span> no value: a sample the sheet does not list, or an empty cell.</p>");
  } else {
    p.raw("<p class=\"note\"><span class=\"swatch\" style=\"background:").raw(kNoValue).raw("\"></span> no value.</p>");
  }
  if (bars.mixed) {
    p.raw("<p class=\"note\"><span class=\"swatch\" style=\"background:").raw(kMixed);
    p.raw("\"></span> several values: a column that merges adjacent samples of different values.</p>");
  }
  if (bars.omittedColumns > 0) {
    p.raw("<p class=\"note\">The first ").count(kBarCap).raw(" annotation columns are drawn; ");
    p.count(bars.omittedColumns).raw(" more are not.</p>");
  }
  p.raw("</div>");
}

// ---- What a search that found nothing means -------------------------------------

void notFoundSection(Page& p, const ResultFile& file, const PageExtras& extras) {
  std::vector<std::size_t> missing;
  // Numbers here count from 1 as on the page, so 0 can stand for "no cluster found".
  std::size_t lastFound = 0;
  for (std::size_t c = 0; c < file.clusterCount(); ++c) {
    if (file.groups[c].empty()) {
      missing.push_back(c + 1);
    } else {
      lastFound = c + 1;
    }
  }
  // When every cluster was found nothing is written, so the not-found anchor exists only on pages
  // that need it.
  if (missing.empty()) return;
  const bool one = missing.size() == 1;
  p.raw("<div class=\"notfound\" id=\"not-found\"><p><strong>");
  p.raw(one ? "Cluster " : "Clusters ").raw(listOfNumbers(missing)).raw(one ? " was" : " were");
  p.raw(" not found.</strong> The search for ").raw(one ? "it" : "each");
  p.raw(" ran through its whole range of k, three times and up to six, and no candidate stayed the same over "
        "enough consecutive values of k. This is no fault of the run: among the genes that were left, no further "
        "group of genes held together that tightly.</p><p>");
  // True when all the missing clusters come after the last found one: found 1 to 3 with 4 and 5
  // missing gives 4 > 3, while 2 missing between 1 and 3 gives 2 > 3, which is false. It is also
  // true when nothing was found, hence the extra test on lastFound below.
  const bool trailing = missing.front() > lastFound;
  if (extras.log) {
    // Only the totals of k values are used here, so no stable run is passed and the chains do not
    // matter.
    const Tracking t = trackSearches(*extras.log, std::nullopt);
    // Adding half the divisor rounds to the nearest percent: 2 of 3 gives (200 + 1) / 3 = 67. A
    // log without k values gives 0 and avoids the division by zero.
    const std::size_t share = t.kValues == 0 ? 0 : (100 * t.kValuesNotFound + t.kValues / 2) / t.kValues;
    p.raw("The searches that found nothing spent ").count(t.kValuesNotFound).raw(" of the run's ").count(t.kValues);
    p.raw(" values of k (").count(share).raw("%; each value of k is a full round of subsampling and k-means). ");
  } else {
    p.raw("A search that finds nothing is repeated, each time through every k of its range, so it costs several "
          "times what a search that finds costs. ");
  }
  // Only here can the text say that a smaller request gives the same clusters, because the missing
  // searches all come after the found ones. With a gap in the middle, the last branch makes the
  // weaker statement.
  if (trailing && lastFound > 0) {
    p.raw("Asking for fewer clusters saves most of that: asking for ").count(lastFound);
    p.raw(" gives the same ").raw(lastFound == 1 ? "cluster" : std::to_string(lastFound) + " clusters");
    p.raw(" and skips the searches that found nothing.</p>");
  } else if (lastFound == 0) {
    p.raw("No cluster was found at all: ask for fewer clusters, or loosen the search (a larger togetherSlack, a "
          "lower matchThreshold or stableRunNeeded), to save most of the run.</p>");
  } else {
    p.raw("Asking for fewer clusters saves most of that.</p>");
  }
  p.raw("</div>");
}

// ---- Overview of the mean profiles -------------------------------------------------

void overviewSection(Page& p, const ResultFile& file, const Columns& columns, const SampleBars* bars) {
  // These are indexes from 0 of the clusters that have genes. Row r of the figure is found[r], so
  // a cluster that was not found leaves no blank row.
  std::vector<std::size_t> found;
  for (std::size_t c = 0; c < file.clusterCount(); ++c) {
    if (!file.groups[c].empty()) found.push_back(c);
  }
  // The return comes before the heading is written, so the page never shows a title over an empty
  // figure.
  if (found.empty() || file.samples.empty()) return;
  p.raw("<h2 id=\"overview\">Overview: the mean profile of every cluster</h2><div class=\"figure\">");
  const std::size_t cols = columns.bins.size();
  const double cell = 16.0;
  std::vector<std::string> labels;
  // Bar titles and cluster names share the space to the left of the grid, so the wider of the two
  // sets it.
  double room = bars ? bars->labelRoom() : 0.0;
  for (std::size_t c : found) {
    labels.push_back("Cluster " + std::to_string(c + 1) + " (" + std::to_string(file.groups[c].size()) + ")");
    room = std::max(room, labelWidth(labels.back()));
  }
  // The 8 here is the y at which drawBars starts below; the two have to change together, or the
  // bars overlap the grid.
  const double left = room + 12.0, top = 8.0 + (bars ? bars->height() : 0.0);
  const double gridWidth = static_cast<double>(cols) * columns.cellWidth;
  const double gridHeight = static_cast<double>(found.size()) * cell;
  const double legendX = left + gridWidth + 24.0;
  const double width = legendX + 120.0;
  // With few clusters the legend is taller than the grid: its last swatch ends at top + 54, which
  // the minimum of top + 60 covers.
  const double height = std::max(top + gridHeight + columns.labelDepth, top + 60.0) + 4.0;
  p.raw(svgOpen("overview", width, height));
  p.raw("<title>Mean standardised profile of each of ").count(found.size()).raw(" clusters</title>");
  if (bars) drawBars(p, *bars, left, 8.0, columns.cellWidth);
  p.raw("<g shape-rendering=\"crispEdges\">");
  for (std::size_t r = 0; r < found.size(); ++r) {
    const std::vector<std::size_t>& members = file.groups[found[r]];
    const Standardised z = standardise(file, members);
    // A single row bin over all the genes turns the cluster into a grid of one row, which is why
    // its values are indexed by the column alone.
    const Grid mean = blockMeans(z, {{0, z.genes}}, columns.bins);
    for (std::size_t c = 0; c < cols; ++c) {
      const double x = left + static_cast<double>(c) * columns.cellWidth, y = top + static_cast<double>(r) * cell;
      p.raw("<rect x=\"").coord(x).raw("\" y=\"").coord(y).raw("\" width=\"").count(columns.cellWidth);
      p.raw("\" height=\"").coord(cell).raw("\" fill=\"");
      // A column in which no gene has a value gets the missing colour and a "no value" tooltip;
      // its stored number is not read.
      p.raw(mean.present[c] ? levelColour(colourLevel(mean.values[c])) : std::string(kMissingFill)).raw("\"><title>");
      p.text(labels[r]).raw(", ").text(columns.labels[c]).raw(": ");
      if (mean.present[c]) {
        p.fixed(mean.values[c], 2);
      } else {
        p.raw("no value");
      }
      p.raw("</title></rect>");
    }
  }
  p.raw("</g><g class=\"rowlabels\" text-anchor=\"end\">");
  for (std::size_t r = 0; r < found.size(); ++r) {
    p.raw("<text x=\"").coord(left - 5).raw("\" y=\"").coord(top + (static_cast<double>(r) + 0.5) * cell + 3.8);
    p.raw("\"><a href=\"#cluster-").count(found[r] + 1).raw("\">").text(labels[r]).raw("</a></text>");
  }
  p.raw("</g>");
  columnLabels(p, columns, left, top + gridHeight + 6.0, columns.cellWidth);
  // A small legend: the ends and the middle of the scale.
  p.raw("<g class=\"legend\"><text x=\"").coord(legendX).raw("\" y=\"").coord(top + 8).raw("\">mean z-score</text>");
  // The colour levels run from low to high, so the highest is listed first to match the order of
  // the texts beside them.
  const int levels[] = {kLevels - 1, (kLevels - 1) / 2, 0};
  const char* texts[] = {"\u2265 +3", "0", "\u2264 \u22123"};
  for (int i = 0; i < 3; ++i) {
    const double y = top + 16.0 + i * 14.0;
    rect(p, legendX, y, 14, 10, levelColour(levels[i]));
    p.raw("<text x=\"").coord(legendX + 19).raw("\" y=\"").coord(y + 9).raw("\">").raw(texts[i]).raw("</text>");
  }
  p.raw("</g></svg></div>");
  p.raw("<p class=\"note\">Each row is a cluster's mean standardised profile (the bold red line of its profile "
        "plot), in the colours of the heatmaps; click a cluster's name to go to it.</p>");
}

// ---- Tracking over k -----------------------------------------------------------------

void trackingSection(Page& p, const ResultFile& file, const PageExtras& extras, std::string_view sourceName) {
  // The calls to front() further down need at least one search, so an empty log stops here, as a
  // missing one does.
  if (!extras.log || extras.log->searches.empty()) return;
  // stableRunNeeded from the log's own name, else from the result file's.
  std::optional<long long> stable;
  std::string from;
  // The arguments in the log's own name win over those in the result file's name. The text in from
  // must follow the same preference, because the note about a mismatch quotes it.
  const auto arguments = extras.logArguments ? extras.logArguments : runArgumentsFromName(sourceName);
  if (arguments) {
    stable = leadingInteger((*arguments)[6].text);
    from = extras.logArguments ? "the log's name" : "the result file's name";
  }
  const Tracking t = trackSearches(*extras.log, stable);
  // Chains are drawn only when the run length is known and the log agrees with it. Without that,
  // the figure and the table still show where each search stopped.
  const bool chains = stable && t.mismatch.empty();

  p.raw("<h2 id=\"tracking\">Tracking over k: where each cluster appeared and how long it held</h2>");
  p.raw("<p class=\"note\">From the run's log <code>").text(extras.logName).raw("</code>");
  if (extras.logFoundBeside) p.raw(" (found beside the result file)");
  p.raw(". Each search raises k one by one from its first value and stops when a candidate cluster has been "
        "matched (overlap above matchThreshold) over stableRunNeeded consecutive values of k; the cluster is the "
        "candidate of the k before the one where it stopped. A search that finds nothing is called again, up to "
        "three times, and three more times with stableRunNeeded one lower when it is above 2 (the lower value then "
        "holds for every later cluster). Each search starts one k lower than the one before.</p>");
  if (!stable) {
    p.raw("<p class=\"note\">The file names do not give stableRunNeeded, so the chains are not drawn: each found "
          "cluster is marked where its search stopped.</p>");
  } else if (!t.mismatch.empty()) {
    p.raw("<p class=\"note\">The log does not follow stableRunNeeded ").count(static_cast<std::uint64_t>(std::max(*stable, 0LL)));
    p.raw(" from ").raw(from).raw(" (").text(t.mismatch).raw("), so the chains are not drawn.</p>");
  }

  // All searches share one range of k, so the same k stands at the same x in every row.
  long long kMin = t.searches.front().firstK, kMax = t.searches.front().lastK;
  for (const TrackedSearch& s : t.searches) kMin = std::min(kMin, s.firstK), kMax = std::max(kMax, s.lastK);
  const double span = static_cast<double>(kMax - kMin + 1);
  // The column width aims at 520 pixels in all: 26 values of k give 20 pixels each, 100 values
  // would give 5.2 and are held at 6, and 10 values would give 52 and are held at 36.
  const double step = std::clamp(520.0 / span, 6.0, 36.0);
  const double rowHeight = 13.0, groupGap = 9.0, left = 88.0, top = 10.0;
  // There is one row per call, so a search that was repeated takes several rows.
  std::size_t rows = 0;
  for (const TrackedSearch& s : t.searches) rows += s.calls;
  // This has to agree with the way y moves in the drawing loop: a half gap above each search, its
  // rows, and a half gap below. Otherwise the axis and the legend land on the wrong height.
  const double plotHeight = static_cast<double>(rows) * rowHeight + static_cast<double>(t.searches.size()) * groupGap;
  const double plotWidth = span * step;
  // The 230 pixels hold the outcome text to the right of the plot. The minimum of left + 450 is
  // for the legend, whose last text starts at left + 362.
  const double width = std::max(left + plotWidth + 230.0, left + 450.0), height = top + plotHeight + 58.0;
  const auto xAt = [&](long long k) { return left + (static_cast<double>(k - kMin) + 0.5) * step; };
  // The dots shrink with the columns: a step of 6 gives a radius of 2.5, which leaves a pixel
  // between neighbours.
  const double radius = std::min(4.0, step / 2.0 - 0.5);

  p.raw("<div class=\"figure\">").raw(svgOpen("tracking", width, height));
  p.raw("<title>The values of k each search tried, and where each cluster was found</title>");
  // Vertical guides at every k that is labelled.
  const long long labelEvery = step >= 16.0 ? 1 : static_cast<long long>(std::ceil(16.0 / step));
  p.raw("<g class=\"kaxis\" text-anchor=\"middle\">");
  for (long long k = kMin; k <= kMax; ++k) {
    if ((k - kMin) % labelEvery != 0) continue;
    p.raw("<line x1=\"").coord(xAt(k)).raw("\" x2=\"").coord(xAt(k)).raw("\" y1=\"").coord(top);
    p.raw("\" y2=\"").coord(top + plotHeight).raw("\" stroke=\"#eeeeee\"/>");
    p.raw("<text x=\"").coord(xAt(k)).raw("\" y=\"").coord(top + plotHeight + 14).raw("\">");
    // count is given the absolute value as an unsigned number, so the minus sign of a negative k
    // is written separately.
    if (k < 0) p.raw("\u2212");
    p.count(static_cast<std::uint64_t>(k < 0 ? -k : k)).raw("</text>");
  }
  p.raw("<text x=\"").coord(left + plotWidth / 2).raw("\" y=\"").coord(top + plotHeight + 30).raw("\">k</text></g>");

  double y = top;
  for (std::size_t i = 0; i < t.searches.size(); ++i) {
    const TrackedSearch& s = t.searches[i];
    // Tracked and logged searches are paired by index, so both lists must keep the order of the
    // log.
    const LoggedSearch& logged = extras.log->searches[i];
    y += groupGap / 2;
    p.raw("<g class=\"search\"><text x=\"4\" y=\"").coord(y + 9.5).raw("\"");
    // The text tag is still open at this point, and each branch closes it in its own way. Only a
    // found cluster gets a link.
    if (s.found) {
      p.raw("><a href=\"#cluster-").count(s.number).raw("\">Cluster ").count(s.number).raw("</a></text>");
    } else {
      p.raw(" fill=\"#a33\">Cluster ").count(s.number).raw("</text>");
    }
    for (std::size_t c = 0; c < logged.calls.size(); ++c) {
      const std::vector<long long>& call = logged.calls[c];
      const double cy = y + (static_cast<double>(c) + 0.5) * rowHeight;
      const bool last = c + 1 == logged.calls.size();
      // A search that finds its cluster does so in its last call; the calls before it are drawn as
      // failed ones.
      const bool winning = s.found && last;
      // The line runs from the first to the last k of the call, so a call must hold at least one
      // k.
      p.raw("<line x1=\"").coord(xAt(call.front())).raw("\" x2=\"").coord(xAt(call.back())).raw("\" y1=\"");
      p.coord(cy).raw("\" y2=\"").coord(cy).raw("\" stroke=\"").raw(winning ? "#777" : "#ccc").raw("\"/>");
      if (winning && chains && s.stableRun) {
        // Both ends of the chain count: stopping at k = 12 with a run of 3 gives 10 to 12. The
        // band is trimmed by a pixel at each side so that it stays within its columns.
        const long long from = s.stopK - *s.stableRun + 1;
        p.raw("<rect x=\"").coord(xAt(from) - step / 2 + 1).raw("\" y=\"").coord(cy - 5).raw("\" width=\"");
        p.coord(static_cast<double>(*s.stableRun) * step - 2).raw("\" height=\"10\" rx=\"4\" fill=\"#b7e1b0\">");
        p.raw("<title>The chain of matches held over k ").count(static_cast<std::uint64_t>(std::max(from, 0LL)));
        p.raw("\u2013").count(static_cast<std::uint64_t>(std::max(s.stopK, 0LL))).raw("</title></rect>");
      }
      for (long long k : call) {
        // The cluster comes from the k before the stop, so a search that stopped at 12 has its
        // marked dot at 11.
        const bool taken = winning && k == s.stopK - 1;
        p.raw("<circle cx=\"").coord(xAt(k)).raw("\" cy=\"").coord(cy).raw("\" r=\"").coord(taken ? radius + 1.5 : radius);
        if (taken) {
          p.raw("\" fill=\"#1b7837\" stroke=\"#e08a3c\" stroke-width=\"2\"><title>Cluster ").count(s.number);
          p.raw(" is the candidate of this k</title></circle>");
        } else {
          // Green marks the call that found the cluster, grey the failed calls of a search that
          // succeeded later, and pink the calls of a search that found nothing.
          p.raw("\" fill=\"").raw(winning ? "#1b7837" : s.found ? "#bbbbbb" : "#e6a0a0").raw("\"/>");
        }
      }
    }
    // The outcome, to the right.
    p.raw("<text x=\"").coord(left + plotWidth + 10).raw("\" y=\"").coord(y + 9.5).raw("\">");
    if (s.found) {
      p.raw("found: ").count(logged.size).raw(" genes, taken at k ");
      if (s.stopK - 1 < 0) p.raw("\u2212");
      p.count(static_cast<std::uint64_t>(std::llabs(s.stopK - 1)));
    } else {
      p.raw("not found (").raw(plural(s.calls, "call", "calls")).raw(")");
    }
    p.raw("</text></g>");
    // Together with the half gap added at the top of the loop, this moves y by the height counted
    // for this search in plotHeight. It uses s.calls, which must equal the number of calls drawn
    // above.
    y += static_cast<double>(s.calls) * rowHeight + groupGap / 2;
  }
  // Legend.
  const double ly = top + plotHeight + 44;
  p.raw("<g class=\"legend\"><circle cx=\"").coord(left).raw("\" cy=\"").coord(ly).raw("\" r=\"4\" fill=\"#1b7837\"/>");
  p.raw("<text x=\"").coord(left + 8).raw("\" y=\"").coord(ly + 4).raw("\">k tried by the search that found</text>");
  p.raw("<circle cx=\"").coord(left + 220).raw("\" cy=\"").coord(ly).raw("\" r=\"5\" fill=\"#1b7837\" stroke=\"#e08a3c\" stroke-width=\"2\"/>");
  p.raw("<text x=\"").coord(left + 229).raw("\" y=\"").coord(ly + 4).raw("\">candidate taken</text>");
  if (chains) {
    p.raw("<rect x=\"").coord(left + 335).raw("\" y=\"").coord(ly - 5).raw("\" width=\"22\" height=\"10\" rx=\"4\" fill=\"#b7e1b0\"/>");
    p.raw("<text x=\"").coord(left + 362).raw("\" y=\"").coord(ly + 4).raw("\">chain held</text>");
  }
  p.raw("</g></svg></div>");

  // The same as a table.
  p.raw("<table class=\"tracking\"><thead><tr><th>Cluster</th><th>Calls</th><th>k tried</th><th>Values of k</th>"
        "<th>stableRunNeeded</th><th>Chain held over k</th><th>Taken at k</th><th>Genes</th></tr></thead><tbody>");
  // The true minus sign is put before the digits, so negative values look the same in the table as
  // on the axis.
  const auto kText = [](long long k) { return k < 0 ? "\u2212" + std::to_string(-k) : std::to_string(k); };
  for (std::size_t i = 0; i < t.searches.size(); ++i) {
    const TrackedSearch& s = t.searches[i];
    p.raw(s.found ? "<tr>" : "<tr class=\"notfound\">").raw("<td>").count(s.number).raw("</td><td>").count(s.calls);
    p.raw("</td><td>").raw(kText(s.firstK)).raw("\u2013").raw(kText(s.lastK)).raw("</td><td>").count(s.kValues);
    p.raw("</td><td>");
    // The run length is shown only when chains are valid; otherwise the cell says at most that the
    // value was lowered, without a number.
    if (chains && s.stableRun) {
      p.raw(kText(*s.stableRun));
      if (s.lowered) p.raw(" (lowered)");
    } else {
      p.raw(s.lowered ? "lowered" : "\u2014");
    }
    p.raw("</td><td>");
    // The chain is computed as in the figure, so table and band agree. Without a chain, only the k
    // where the search stopped is known.
    if (s.found && chains && s.stableRun) {
      p.raw(kText(s.stopK - *s.stableRun + 1)).raw("\u2013").raw(kText(s.stopK));
    } else if (s.found) {
      p.raw("ending at ").raw(kText(s.stopK));
    } else {
      p.raw("not found");
    }
    p.raw("</td><td>").raw(s.found ? kText(s.stopK - 1) : "\u2014").raw("</td><td>");
    p.count(s.found ? extras.log->searches[i].size : 0).raw("</td></tr>");
  }
  p.raw("</tbody></table>");
  if (extras.log->searches.size() < file.clusterCount()) {
    p.raw("<p class=\"note\">The log holds searches for the first ").count(extras.log->searches.size());
    p.raw(" of the ").count(file.clusterCount()).raw(" clusters asked for: the run stopped seeking after them.</p>");
  }
}

// ---- Members by score -----------------------------------------------------------------

std::vector<std::size_t> scoreOrder(const std::vector<double>& scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The result lists positions, highest score first, and equal scores keep their given order:
  // {0.2, 0.9, 0.9} gives 1, 2, 0. The scores must not contain NaN, which would make the
  // comparison an invalid ordering.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  return order;
}

// ---- Original levels -------------------------------------------------------------------

void levelsPlot(Page& p, const DataFile& values, const ValueMatch& match, std::span<const std::size_t> members,
                const Columns& columns, double heatmapLeft, const PageLimits& limits, std::vector<std::string>& notes) {
  const std::size_t cols = columns.bins.size();
  // The members' values as a Standardised table holds them, unscaled.
  Standardised raw;
  // Copying the levels into this form lets blockMeans and profilePath serve them just as they
  // serve z-scores; nothing is scaled, despite the type's name.
  raw.genes = members.size();
  raw.samples = values.samples.size();
  raw.z.resize(raw.genes * raw.samples);
  raw.present.resize(raw.genes * raw.samples);
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Two lookups lead to the row: members[i] is a gene of the result file, and match.row turns it
    // into a row of the data file. Each gene must hold exactly one value and one flag per sample,
    // as readGene sizes them, or a copy would run into the next gene's part.
    const Gene& g = values.genes[match.row[members[i]]];
    std::copy(g.values.begin(), g.values.end(), raw.z.begin() + static_cast<std::ptrdiff_t>(i * raw.samples));
    std::copy(g.present.begin(), g.present.end(), raw.present.begin() + static_cast<std::ptrdiff_t>(i * raw.samples));
  }
  const std::vector<std::size_t> drawn = evenPicks(raw.genes, limits.profileLines);
  std::vector<Bin> drawnRows;
  // Each drawn gene is a row bin of its own, so blockMeans merges samples for it but never mixes
  // two genes.
  for (std::size_t g : drawn) drawnRows.push_back({g, g + 1});
  const Grid lines = blockMeans(raw, drawnRows, columns.bins);
  // The mean covers all members, including those whose lines are not drawn.
  const Grid mean = blockMeans(raw, {{0, raw.genes}}, columns.bins);
  bool any = false;
  double lo = 0.0, hi = 0.0;
  // Both grids set the range, because the mean also counts genes that are not drawn and may lie
  // outside the drawn lines.
  for (const Grid* grid : {&lines, &mean}) {
    for (std::size_t k = 0; k < grid->values.size(); ++k) {
      if (!grid->present[k]) continue;
      // The first present value starts the range. Starting from 0 would force levels between 8 and
      // 12 onto an axis that begins at 0.
      lo = any ? std::min(lo, grid->values[k]) : grid->values[k];
      hi = any ? std::max(hi, grid->values[k]) : grid->values[k];
      any = true;
    }
  }
  // Without a single value there is no range, and nothing has been written to the page yet.
  if (!any) return;
  double first = 0.0, last = 0.0;
  const std::vector<double> ticks = niceTicks(lo, hi, first, last);
  const int decimals = decimalsFor(ticks);
  double tickRoom = 0.0;
  for (double v : ticks) tickRoom = std::max(tickRoom, labelWidth(formatFixed(v, decimals)));
  // The plot starts at heatmapLeft where it can, in line with the heatmap's columns, and moves
  // right only when the tick labels and the rotated axis title need more room.
  const double left = std::max({44.0, heatmapLeft, tickRoom + 30.0}), top = 10.0;
  // Few columns are widened up to 48 pixels, so 12 columns get 40 each, but a column is never
  // narrower than in the heatmap.
  const double step = std::max<double>(columns.cellWidth, std::min(48.0, 480.0 / static_cast<double>(cols)));
  const double plotWidth = static_cast<double>(cols) * step, plotHeight = 200.0;
  const double width = left + plotWidth + 16.0, height = top + plotHeight + columns.labelDepth + 4.0;
  const auto xAt = [&](std::size_t c) { return left + (static_cast<double>(c) + 0.5) * step; };
  // The axis is turned over because y grows downwards in SVG. With ticks from 2 to 10, the level 4
  // lies at 10 + 6 / 8 * 200 = 160. niceTicks keeps last above first for ordinary ranges, so the
  // divisor is not zero.
  const auto yAt = [&](double v) { return top + (last - v) / (last - first) * plotHeight; };

  p.raw(svgOpen("levels", width, height)).raw("<title>Original levels of ").count(drawn.size());
  p.raw(" genes and their mean</title>");
  p.raw("<rect x=\"").coord(left).raw("\" y=\"").coord(top).raw("\" width=\"").coord(plotWidth);
  p.raw("\" height=\"").coord(plotHeight).raw("\" fill=\"#fcfcfc\" stroke=\"#bbb\"/><g class=\"yaxis\" text-anchor=\"end\">");
  for (double v : ticks) {
    const double y = yAt(v);
    p.raw("<line x1=\"").coord(left).raw("\" x2=\"").coord(left + plotWidth).raw("\" y1=\"").coord(y);
    p.raw("\" y2=\"").coord(y).raw("\" stroke=\"#e3e3e3\"/><text x=\"").coord(left - 6).raw("\" y=\"").coord(y + 3.8);
    p.raw("\">").raw(formatFixed(v, decimals)).raw("</text>");
  }
  p.raw("</g><text class=\"axis\" transform=\"translate(").coord(left - tickRoom - 16).raw(",").coord(top + plotHeight / 2);
  p.raw(") rotate(-90)\" text-anchor=\"middle\">original level</text>");
  const auto polyline = [&](const Grid& grid, std::size_t r) { return profilePath(grid, r, xAt, yAt); };
  // The more lines there are, the fainter each is, so dense plots stay readable: 25 lines give
  // 0.6, 100 give 0.3, and 2500 or more stay at 0.06.
  const double opacity = std::clamp(3.0 / std::sqrt(static_cast<double>(std::max<std::size_t>(drawn.size(), 1))), 0.06, 0.6);
  p.raw("<g fill=\"none\" stroke=\"#5e8c31\" stroke-width=\"1\" stroke-linecap=\"round\" stroke-linejoin=\"round\" ");
  p.raw("stroke-opacity=\"").fixed(opacity, 2).raw("\">");
  for (std::size_t r = 0; r < lines.rows(); ++r) {
    const std::string d = polyline(lines, r);
    if (!d.empty()) p.raw("<path d=\"").raw(d).raw("\"/>");
  }
  p.raw("</g>");
  const std::string meanPath = polyline(mean, 0);
  // The mean is written after the thin lines because later SVG elements cover earlier ones.
  if (!meanPath.empty()) {
    p.raw("<path fill=\"none\" stroke=\"#c0392b\" stroke-width=\"2.6\" stroke-linecap=\"round\" stroke-linejoin=\"round\" d=\"");
    p.raw(meanPath).raw("\"/>");
  }
  columnLabels(p, columns, left, top + plotHeight + 6.0, step);
  p.raw("</svg>");
  if (drawn.size() < raw.genes) {
    notes.push_back("Original levels: " + std::to_string(drawn.size()) + " of the " + std::to_string(raw.genes) +
                    " members are drawn, spread evenly through the cluster order; the mean uses all of them.");
  }
}

// ---- Co-membership heatmap ------------------------------------------------------------

void coMembershipFigure(Page& p, const ClusterShares& shares, const std::vector<double>* scores,
                        const PageLimits& limits, std::vector<std::string>& notes) {
  // The count covers the members first and the outsiders after them; the index tests against
  // shares.members below depend on that layout.
  const std::size_t n = shares.shown();
  if (n < 2) {
    p.raw("<p class=\"note\">Co-membership: the cluster has one gene and no outsider was recorded, so there is no "
          "pair to draw.</p>");
    return;
  }
  // Members by score, then the outsiders in the file's order (nearest first).
  std::vector<std::size_t> order;
  // Scores are used only when there is one for each member; otherwise the sorted positions would
  // point at the wrong genes, so the given order is kept.
  if (scores && scores->size() == shares.members) {
    order = scoreOrder(*scores);
  } else {
    order.resize(shares.members);
    std::iota(order.begin(), order.end(), std::size_t{0});
  }
  // The outsiders are not sorted in with the members, so positions below shares.members are
  // members both before and after the reordering. The dividing line and the side strip rely on
  // this.
  for (std::size_t i = shares.members; i < n; ++i) order.push_back(i);
  const std::vector<Bin> bins = evenBins(n, limits.coMembershipCells);
  const std::size_t cells = bins.size();
  const bool binned = cells < n;
  std::vector<double> value(cells * cells, 0.0);
  double lo = 1.0;
  for (std::size_t r = 0; r < cells; ++r) {
    for (std::size_t c = 0; c < cells; ++c) {
      double sum = 0.0;
      std::size_t used = 0;
      for (std::size_t i = bins[r].first; i < bins[r].last; ++i) {
        for (std::size_t j = bins[c].first; j < bins[c].last; ++j) {
          // When a cell covers several genes, pairs of a gene with itself are left out, since they
          // would raise the mean on the diagonal. For a diagonal cell of genes a and b, only (a,
          // b) and (b, a) count. In the unbinned figure the diagonal keeps its own share.
          if (i == j && (binned || r != c)) continue;
          sum += shares.share(order[i], order[j]), ++used;
        }
      }
      // No pair is left when a binned diagonal cell covers a single gene; it is then shown as a
      // full share.
      value[r * cells + c] = used == 0 ? 1.0 : sum / static_cast<double>(used);
      lo = std::min(lo, value[r * cells + c]);
    }
  }
  // The scale starts at a tenth below the lowest share, so that shares near 1 stay apart.
  lo = std::max(0.0, std::floor(lo * 10.0) / 10.0);
  // A lowest share of 0.87 gives a scale from 0.8, but if every share is 1 the scale would have no
  // length and stepOf would divide by zero, so it starts at 0.9.
  if (lo >= 1.0) lo = 0.9;
  // Whole pixels make the cells meet without seams: 100 cells get 5 pixels each, and 40 or fewer
  // get the full 14. Labels need 10 pixels, which means at most 56 cells.
  const double cell = std::clamp(std::floor(560.0 / static_cast<double>(cells)), 2.0, 14.0);
  const bool labelled = cell >= 10.0;
  std::vector<std::string> labels(cells);
  double room = 0.0;
  for (std::size_t r = 0; r < cells && labelled; ++r) {
    // A row is named after the first gene of its bin. The loop does not run at all when the rows
    // are too thin, which leaves room at 0.
    const std::string& id = shares.ids[order[bins[r].first]];
    labels[r] = shortLabel(id.empty() ? "(no ID)" : id, 26);
    room = std::max(room, labelWidth(labels[r]));
  }
  const double left = std::max(room + 18.0, 30.0), top = 10.0;
  const double side = static_cast<double>(cells) * cell;
  const double legendX = left + side + 24.0;
  // The legend reaches down to about top + 121, so a small grid still gets a height of top + 130.
  const double width = legendX + 110.0, height = std::max(top + side, top + 130.0) + 10.0;
  p.raw(svgOpen("comembership", width, height)).raw("<title>Co-membership shares of ").count(n);
  p.raw(" genes: ").count(shares.members).raw(" members and ").count(n - shares.members).raw(" nearest outsiders</title>");
  // Twenty steps of colour; cells of one step share a path, runs along a row merged.
  constexpr int kSteps = 20;
  const auto stepOf = [&](double v) {
    // With lo = 0.8, a share of 0.935 falls at 13.5 and so in step 13. A share of exactly 1 would
    // give 20, which the clamp puts into the last step, 19, so the index into paths stays valid.
    return std::clamp(static_cast<int>(std::floor((v - lo) / (1.0 - lo) * kSteps)), 0, kSteps - 1);
  };
  // The colour comes from the middle of the step, the same formula the paths are filled with, so
  // the legend swatches match the cells exactly.
  const auto fillOf = [&](double v) { return ramp(kBlues, (stepOf(v) + 0.5) / kSteps); };
  std::vector<std::string> paths(kSteps);
  for (std::size_t r = 0; r < cells; ++r) {
    std::size_t c = 0;
    // Each round takes the longest run of cells with one step: steps 3, 3, 5 give a rectangle two
    // cells wide and one a single cell wide.
    while (c < cells) {
      const int step = stepOf(value[r * cells + c]);
      std::size_t end = c + 1;
      while (end < cells && stepOf(value[r * cells + end]) == step) ++end;
      Page d;
      const double w = static_cast<double>(end - c) * cell;
      d.raw("M").coord(left + static_cast<double>(c) * cell).raw(" ").coord(top + static_cast<double>(r) * cell);
      // The minus sign is written as text in front of the width, which works because end is always
      // past c and the width is therefore positive.
      d.raw("h").coord(w).raw("v").coord(cell).raw("h-").coord(w).raw("z");
      paths[step] += d.take();
      c = end;
    }
  }
  p.raw("<g shape-rendering=\"crispEdges\">");
  for (int step = 0; step < kSteps; ++step) {
    if (paths[step].empty()) continue;
    p.raw("<path fill=\"").raw(ramp(kBlues, (step + 0.5) / kSteps)).raw("\" d=\"").raw(paths[step]).raw("\"/>");
  }
  p.raw("</g>");
  // The edge between the members and the outsiders.
  if (shares.members < n) {
    // The line goes before the first bin that starts with an outsider. With 10 members and bins of
    // 3, the bins start at 0, 3, 6, 9 and 12, so edge is 4; the bin from 9 to 11 holds both kinds
    // and counts as members. The strip at the left uses the same test.
    std::size_t edge = 0;
    while (edge < cells && bins[edge].first < shares.members) ++edge;
    const double at = static_cast<double>(edge) * cell;
    p.raw("<path fill=\"none\" stroke=\"#e08a3c\" stroke-width=\"2\" d=\"M").coord(left).raw(" ").coord(top + at);
    p.raw("h").coord(side).raw("M").coord(left + at).raw(" ").coord(top).raw("v").coord(side).raw("\"/>");
  }
  // A strip at the left: members dark, outsiders light.
  for (std::size_t r = 0; r < cells; ++r) {
    const bool member = bins[r].first < shares.members;
    rect(p, left - 6, top + static_cast<double>(r) * cell, 4, cell, member ? "#2f6db5" : "#e08a3c");
  }
  if (labelled) {
    p.raw("<g class=\"rowlabels\" text-anchor=\"end\">");
    for (std::size_t r = 0; r < cells; ++r) {
      // This gives the same answer as the test for the strip, because the first shares.members
      // entries of order are exactly the members.
      const bool member = order[bins[r].first] < shares.members;
      p.raw("<text x=\"").coord(left - 9).raw("\" y=\"").coord(top + (static_cast<double>(r) + 0.5) * cell + 3.8).raw("\"");
      if (!member) p.raw(" font-style=\"italic\" fill=\"#a8551b\"");
      p.raw(">").text(labels[r]).raw("<title>").text(shares.ids[order[bins[r].first]]);
      p.raw(member ? " (member)" : " (outside the cluster)").raw("</title></text>");
    }
    p.raw("</g>");
  }
  p.raw("<g class=\"legend\"><text x=\"").coord(legendX).raw("\" y=\"").coord(top + 8).raw("\">share</text>");
  for (int i = 0; i <= 4; ++i) {
    // The five legend entries run evenly from 1 down to lo, so a scale from 0.8 shows 1, 0.95,
    // 0.9, 0.85 and 0.8.
    const double v = 1.0 - (1.0 - lo) * i / 4.0;
    const double y = top + 16.0 + i * 16.0;
    rect(p, legendX, y, 14, 12, fillOf(v));
    p.raw("<text x=\"").coord(legendX + 19).raw("\" y=\"").coord(y + 10).raw("\">").fixed(v, 3).raw("</text>");
  }
  p.raw("<rect x=\"").coord(legendX).raw("\" y=\"").coord(top + 102).raw("\" width=\"14\" height=\"4\" fill=\"#2f6db5\"/>");
  p.raw("<text x=\"").coord(legendX + 19).raw("\" y=\"").coord(top + 107).raw("\">member</text>");
  p.raw("<rect x=\"").coord(legendX).raw("\" y=\"").coord(top + 116).raw("\" width=\"14\" height=\"4\" fill=\"#e08a3c\"/>");
  p.raw("<text x=\"").coord(legendX + 19).raw("\" y=\"").coord(top + 121).raw("\">outsider</text></g></svg>");
  if (binned) {
    // The caller receives this through notes and not in the figure; the note on thin rows is added
    // only when the genes were not merged.
    notes.push_back("Co-membership: the " + std::to_string(n) + " genes are drawn as " + std::to_string(cells) +
                    " rows and columns, each cell the mean share of the pairs it covers.");
  } else if (!labelled) {
    notes.push_back("Co-membership: the rows are too thin to label; they are in the order of the member list.");
  }
  bool ambiguous = false;
  for (std::uint8_t a : shares.ambiguous) ambiguous = ambiguous || a;
  if (ambiguous) {
    notes.push_back("Co-membership: an outsider's identifier is held by more than one gene of the data file; such an "
                    "outsider is shown by its identifier alone.");
  }
}

}  // namespace qorvex::report::detail
