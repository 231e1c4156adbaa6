// qorvex::standardizeGenes, which runs the converter's step one gene at a
// time, against the converter's step on the whole matrix: the same values
// bit for bit and the same genes dropped, over random matrices with missing
// values, flat genes and genes of one value, with missing values given as
// NaN or as flags; and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "qorvex/qorvex.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
  int genes;
  int samples;
  double missingShare;
  unsigned seed;
};

// Values of many magnitudes; every fifth gene flat, every seventh with one
// value left.
std::vector<double> randomValues(const Case& c) {
  std::mt19937_64 rng(c.seed);
  std::normal_distribution<double> normal(3.0, 2.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> exponent(-12, 12);
  std::vector<double> values(static_cast<std::size_t>(c.genes) * c.samples);
  for (int g = 0; g < c.genes; ++g) {
    const double scale = std::ldexp(1.0, exponent(rng) * 4);
    for (int s = 0; s < c.samples; ++s) {
      double& v = values[static_cast<std::size_t>(g) * c.samples + s];
      v = g % 5 == 4 ? 1.25 * scale : normal(rng) * scale;
      if (unit(rng) < c.missingShare || (g % 7 == 6 && s > 0)) v = kNaN;
    }
  }
  return values;
}

// "g<row>", built by appending (GCC 12 warns falsely on "g" + to_string).
std::string geneName(int row) {
  std::string name = "g";
  name += std::to_string(row);
  return name;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

TEST(ApiStandardize, SameAsTheConvertersStepOnTheWholeMatrix) {
  const Case cases[] = {{60, 9, 0.0, 1}, {200, 17, 0.15, 2}, {35, 2, 0.3, 3}, {12, 1, 0.0, 4}, {0, 5, 0.0, 5}};
  for (const Case& c : cases) {
    const std::vector<double> values = randomValues(c);
    // The converter's matrix: missing values as flags, 0.0 in their place.
    qorvex::convert::Matrix whole;
    whole.sampleNames.assign(c.samples, "s");
    for (int g = 0; g < c.genes; ++g) {
      whole.ids.push_back(geneName(g));
      whole.annotations.push_back("");
      whole.lines.push_back(static_cast<std::size_t>(g) + 3);
    }
    for (double v : values) {
      whole.present.push_back(std::isnan(v) ? 0 : 1);
      whole.values.push_back(std::isnan(v) ? 0.0 : v);
    }
    const auto report = qorvex::convert::standardizeGenes(whole, "data");

    // Missing values as NaN, then as flags over arbitrary bytes.
    std::vector<double> garbage = values;
    for (double& v : garbage) {
      if (std::isnan(v)) v = 12345.0;
    }
    for (int viaFlags = 0; viaFlags < 2; ++viaFlags) {
      SCOPED_TRACE(testing::Message() << "case seed " << c.seed << (viaFlags ? ", flags" : ", NaN"));
      qorvex::MatrixView view;
      view.geneCount = c.genes;
      view.sampleCount = c.samples;
      view.values = viaFlags ? garbage : values;
      std::vector<std::uint8_t> flags;
      for (double v : values) flags.push_back(std::isnan(v) ? 0 : 1);
      if (viaFlags) view.present = flags;
      const qorvex::StandardizedGenes got = qorvex::standardizeGenes(view);

      ASSERT_EQ(got.kept.size(), whole.geneCount());
      for (std::size_t k = 0; k < got.kept.size(); ++k) {
        EXPECT_EQ(geneName(got.kept[k]), whole.ids[k]);
      }
      EXPECT_EQ(got.withoutSpread.size(), report.withoutSpread);
      EXPECT_EQ(got.tooFewValues.size(), report.tooFewValues);
      ASSERT_EQ(got.values.size(), whole.values.size());
      for (std::size_t i = 0; i < got.values.size(); ++i) {
        const double expected = whole.present[i] ? whole.values[i] : kNaN;
        ASSERT_TRUE(sameBits(got.values[i], expected)) << "value " << i << ": " << got.values[i] << " vs " << expected;
      }
    }
  }
}

TEST(ApiStandardize, DroppedGenesAreNamedByRow) {
  const std::vector<double> values = {1, 2, 3,  4, 4, 4,  kNaN, 5, kNaN,  kNaN, kNaN, kNaN,  3, 1, 2};
  qorvex::MatrixView view;
  view.geneCount = 5;
  view.sampleCount = 3;
  view.values = values;
  const qorvex::StandardizedGenes got = qorvex::standardizeGenes(view);
  EXPECT_EQ(got.kept, (std::vector<int>{0, 4}));
  EXPECT_EQ(got.withoutSpread, (std::vector<int>{1}));
  EXPECT_EQ(got.tooFewValues, (std::vector<int>{2, 3}));
  // 1 2 3: mean 2, sd 1.
  EXPECT_EQ(std::vector<double>(got.values.begin(), got.values.begin() + 3), (std::vector<double>{-1, 0, 1}));
}

TEST(ApiStandardize, RefusalsNameTheArgument) {
  struct Refusal {
    std::vector<double> values;
    int genes;
    int samples;
    const char* argument;
    const char* says;
  };
  const double big = std::numeric_limits<double>::max();
  const Refusal refusals[] = {
      {{1, 2, 3}, 2, 2, "values", "holds 3 values; 2 genes x 2 samples need 4"},
      {{1, 2, std::numeric_limits<double>::infinity(), 4}, 2, 2, "values", "not finite at gene 1, sample 0"},
      {{1, 2, 3, big, -big, big}, 2, 3, "values", "cannot be standardised at gene 1"},
      {{}, -1, 2, "geneCount", "is negative"},
  };
  for (const Refusal& r : refusals) {
    qorvex::MatrixView view;
    view.geneCount = r.genes;
    view.sampleCount = r.samples;
    view.values = r.values;
    try {
      qorvex::standardizeGenes(view);
      ADD_FAILURE() << r.says << ": not refused";
    } catch (const qorvex::ArgumentError& error) {
      EXPECT_EQ(error.argument(), r.argument);
      EXPECT_NE(error.reason().find(r.says), std::string::npos) << error.reason();
    }
  }
}

}  // namespace
