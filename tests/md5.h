// MD5 of a byte string as 32 lower-case hex digits, for tests that pin a
// whole file to a checksum written down once (compare with md5sum).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qorvex::testfiles {

// Pads a copy of the input to whole 64-byte blocks, folds each block in order into four 32-bit
// words, and writes those words out as hex. Each block starts from the words the previous one
// left, so block order matters. The arithmetic relies on unsigned 32-bit wraparound. Empty input
// still yields one block, made of padding alone.
inline std::string md5Hex(std::string_view data) {
  static constexpr std::array<std::uint32_t, 64> kSine = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static constexpr std::array<int, 16> kShift = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

  // Padding: a 1 bit, zeros to 56 bytes mod 64, then the bit length (little endian).
  std::string message(data);
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // 55 input bytes become 56 here, need no zeros and fill one block; 56 become 57, are zero-filled
  // to 120 and take two.
  message += static_cast<char>(0x80);
  while (message.size() % 64 != 56) message += '\0';
  for (int i = 0; i < 8; ++i) message += static_cast<char>((bits >> (8 * i)) & 0xff);

  std::uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  // c must stay within 1 to 31, since a shift by 32 is undefined; kShift holds 4 to 23.
  auto rotl = [](std::uint32_t x, int c) { return (x << c) | (x >> (32 - c)); };
  for (std::size_t block = 0; block < message.size(); block += 64) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
      m[i] = 0;
      for (int b = 3; b >= 0; --b) {
        // Starting at b = 3 leaves the first byte lowest. The unsigned char cast stops bytes from
        // 0x80 up sign-extending over the bits already gathered.
        m[i] = (m[i] << 8) | static_cast<unsigned char>(message[block + static_cast<std::size_t>(4 * i + b)]);
      }
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      const std::uint32_t next = d;
      d = c;
      c = b;
      // Each row of four shifts serves 16 steps: i = 17 gives index 4 + 1 = 5, a shift of 9. This
      // must follow c = b and precede a = next, as it needs the old a.
      b = b + rotl(a + f + kSine[static_cast<std::size_t>(i)] + m[g], kShift[static_cast<std::size_t>((i / 16) * 4 + i % 4)]);
      a = next;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (std::uint32_t word : h) {
    for (int i = 0; i < 4; ++i) {
      // Lowest byte first, so 0x67452301 would print as 01234567.
      const unsigned byte = (word >> (8 * i)) & 0xff;
      hex += kHex[byte >> 4];
      hex += kHex[byte & 0xf];
    }
  }
  return hex;
}

}  // namespace qorvex::testfiles
