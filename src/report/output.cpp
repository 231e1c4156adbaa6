// Escaping and number formatting of the page.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files/files.h"
#include "report/report.h"

namespace qorvex::report {

namespace {

// Prepares text and numbers for the XHTML page. Markup characters become entities, and bytes that
// are not valid UTF-8 or that XML does not allow become U+FFFD. For each byte from 0x80 up,
// appendEscaped asks validSequence how many bytes to copy, and escapeXml wraps it to return a new
// string.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at the start of `s` holding a
// character XML allows, or 0.
std::size_t validSequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  char32_t code;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for E2 82 AC the code goes from 0x2 to 0x82 to 0x20AC,
    // the euro sign.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Two-byte sequences need no test here, because the lead bytes C0 and C1 were already refused.
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (overlong || surrogate || code > 0x10FFFF || code == 0xFFFE || code == 0xFFFF) return 0;
  return length;
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '"': out += "&quot;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      default: break;
    }
    if (c < 0x80) {
      const bool allowed = c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
      if (allowed && c != 0x7F) {
        out += static_cast<char>(c);
      } else {
        out += kReplacement;
      }
      ++i;
      continue;
    }
    const std::size_t length = validSequence(text.substr(i));
    if (length == 0) {
      out += kReplacement;
      // Only one byte is skipped, since a valid character may start at the very next one.
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
}

std::string escapeXml(std::string_view text) {
  std::string out;
  appendEscaped(out, text);
  return out;
}

std::string formatFixed(double value, int decimals) {
  if (!std::isfinite(value)) return "n/a";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // A value too long for the buffer, such as 1e300 with its 301 digits, ends here.
  if (ec != std::errc()) return "n/a";
  std::string out(buffer, end);
  // Rounding can leave a negative zero: -0.04 with one decimal gives "-0.0", which becomes "0.0",
  // while "-0.1" keeps its sign.
  if (out.front() == '-' && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
  return out;
}

}  // namespace qorvex::report
