// Reading the input file whole, and inflating it when it is gzip data.
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "convert/convert.h"

namespace qorvex::convert {

// Compares as unsigned char because a plain char may be signed, and 0x8b would then never match.
// Fewer than two bytes count as not gzip.
bool isGzip(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

std::string inflateGzip(std::string_view data, const std::string& name) {
  // Zero-initialised because zlib reads the allocator fields during set-up; null ones select its
  // own allocator.
  z_stream stream{};
  // 15 is the largest window zlib knows, and adding 16 makes it accept a gzip wrapper and no
  // other.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) {
    throw InputError("cannot start reading the gzip data of '" + name + "'");
  }
  // Calls inflateEnd on each way out, including the throws below. The stream itself lives on the
  // stack and is not freed.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);

  std::string out;
  // Expression text compresses about four to one; start there and double.
  out.resize(data.size() < (std::size_t{1} << 28) ? data.size() * 4 + 4096 : data.size());
  std::size_t produced = 0;
  std::size_t consumed = 0;
  for (;;) {
    // zlib counts in uInt, so input and output are handed over in slices of at most UINT_MAX
    // bytes. The pointers are set afresh from consumed and produced on each pass, since the resize
    // below may move the buffer.
    const std::size_t inChunk = std::min<std::size_t>(data.size() - consumed, UINT_MAX);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
    stream.avail_in = static_cast<uInt>(inChunk);
    if (produced == out.size()) out.resize(out.size() * 2);
    const std::size_t outChunk = std::min<std::size_t>(out.size() - produced, UINT_MAX);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = static_cast<uInt>(outChunk);
    const int status = inflate(&stream, Z_NO_FLUSH);
    // avail_in and avail_out now hold what was left over, so the differences are what this call
    // used and wrote.
    consumed += inChunk - stream.avail_in;
    produced += outChunk - stream.avail_out;
    if (status == Z_STREAM_END) {
      // Another member may follow (concatenated gzip files are one stream).
      if (consumed == data.size()) break;
      // Whatever follows a finished member must start with the gzip magic; even a single stray
      // byte or zero padding is refused.
      if (!isGzip(data.substr(consumed))) {
        throw InputError("'" + name + "' holds data after the end of its gzip stream");
      }
      if (inflateReset(&stream) != Z_OK) throw InputError("cannot read the gzip data of '" + name + "'");
      continue;
    }
    // No progress with all input used and output space still free can only mean missing input.
    // With avail_out at 0 the loop goes round again.
    if (status == Z_BUF_ERROR && consumed == data.size() && stream.avail_out != 0) {
      throw InputError("the gzip data of '" + name + "' ends early: the file is truncated");
    }
    if (status != Z_OK && status != Z_BUF_ERROR) {
      const char* reason = stream.msg != nullptr ? stream.msg : "corrupt data";
      throw InputError("the gzip data of '" + name + "' is damaged: " + std::string(reason));
    }
  }
  out.resize(produced);
  out.shrink_to_fit();
  return out;
}

std::string readInputFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) throw InputError("cannot open '" + path + "': " + std::strerror(errno));
  std::string data;
  char buffer[1 << 16];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    data.append(buffer, got);
    // A short count means end of file or an error; ferror below tells which. A file of exactly
    // 65536 bytes takes a second read that returns 0.
    if (got < sizeof buffer) break;
  }
  if (std::ferror(file.get())) throw InputError("cannot read '" + path + "': " + std::strerror(errno));
  // Decided by content, so the file's extension plays no part.
  if (isGzip(data)) {
    std::string text = inflateGzip(data, path);
    return text;
  }
  return data;
}

}  // namespace qorvex::convert
