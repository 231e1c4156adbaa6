// Conversion of number text by the program's own rule. The accepted prefix
// is scanned here, so that words such as inf, nan or infinity, hex forms and
// locale-specific decimal commas are never numbers; only the scanned digits
// are handed to the C library, under the "C" locale, for correct rounding.
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>

#include "io/io.h"

namespace qorvex {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

locale_t cLocale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

bool convertInteger(std::string_view text, std::int32_t& value) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate the magnitude as a negative number so INT32_MIN fits.
  constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    if (!overflow) {
      magnitude = magnitude * 10 + (text[i] - '0');
      if (magnitude > limit) overflow = true;
    }
  }
  if (!negative && magnitude == limit) overflow = true;
  if (overflow) {
    value = negative ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
    return false;
  }
  value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  return true;
}

bool convertReal(std::string_view text, double& value) {
  std::size_t end = 0;
  return convertReal(text, value, end);
}

bool convertReal(std::string_view text, double& value, std::size_t& end) {
  end = 0;
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  const std::size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) {
    value = 0.0;
    return true;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && isDigit(text[j])) {
      while (j < text.size() && isDigit(text[j])) ++j;
      i = j;
    }
  }
  end = i;
  const std::string number(text.substr(start, i - start));
  errno = 0;
  value = strtod_l(number.c_str(), nullptr, cLocale());
  return !std::isinf(value);
}

namespace {

// Index past the leading white space and an optional sign.
std::size_t afterSign(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  return i;
}

}  // namespace

bool isPlainInteger(std::string_view text) {
  std::size_t i = afterSign(text);
  const std::size_t start = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  return i > start && i == text.size();
}

bool isPlainReal(std::string_view text) {
  double value = 0.0;
  std::size_t end = 0;
  convertReal(text, value, end);
  return end > 0 && end == text.size();
}

bool spellsNonFinite(std::string_view text) {
  const std::size_t i = afterSign(text);
  auto startsWith = [&](std::string_view word) {
    if (text.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      const char c = text[i + k];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != word[k]) return false;
    }
    return true;
  };
  return startsWith("inf") || startsWith("nan");
}

}  // namespace qorvex
