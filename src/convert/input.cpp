// Reading the input file a piece at a time, inflating it as it is read when
// it is gzip data. Every piece of text is checked as it arrives (a UTF-16
// mark, a NUL byte), so that binary data is refused at its first piece, and
// inflated text is held to a limit, so that a small file cannot make the
// converter hold more than a set multiple of its size.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "convert/convert.h"

namespace qorvex::convert {

namespace {

constexpr std::size_t kInChunk = std::size_t{1} << 16;
constexpr std::size_t kOutChunk = std::size_t{1} << 18;

// Bytes read from a source as they are needed; the unread ones at hand.
class Pieces {
 public:
  // `read` fills up to `capacity` bytes at `buffer` and returns how many; 0
  // at the end of the input.
  explicit Pieces(std::function<std::size_t(char*, std::size_t)> read) : read_(std::move(read)), buffer_(kInChunk) {}

  // Reads until `n` bytes are at hand or the input ends; the bytes at hand.
  std::size_t want(std::size_t n) {
    if (size() >= n || ended_) return size();
    std::memmove(buffer_.data(), buffer_.data() + begin_, size());
    end_ = size();
    begin_ = 0;
    while (end_ < n && !ended_) {
      const std::size_t got = read_(buffer_.data() + end_, buffer_.size() - end_);
      if (got == 0) ended_ = true;
      end_ += got;
      total_ += got;
    }
    return size();
  }

  const char* data() const { return buffer_.data() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  std::string_view view() const { return {data(), size()}; }
  void drop(std::size_t n) { begin_ += n; }
  bool ended() const { return ended_ && size() == 0; }
  std::uint64_t total() const { return total_; }  // bytes read from the source so far

 private:
  std::function<std::size_t(char*, std::size_t)> read_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  std::uint64_t total_ = 0;
  bool ended_ = false;
};

// The text as it grows: each piece checked, and inflated text held to its
// limit before it is taken in.
class Text {
 public:
  Text(const std::string& name, std::string& text) : name_(name), text_(text) {}

  // A limit on what gzip data inflates to: `explicitLimit` when given, else
  // the default rule over the compressed size (the file's size, or for a
  // file whose size is not known beforehand the bytes read so far).
  void limitInflated(std::optional<std::uint64_t> explicitLimit, std::optional<std::uint64_t> compressedSize,
                     const Pieces* source) {
    inflating_ = true;
    explicit_ = explicitLimit;
    compressedSize_ = compressedSize;
    source_ = source;
  }

  void add(const char* bytes, std::size_t n) {
    if (n == 0) return;
    if (inflating_) {
      const std::uint64_t limit = currentLimit();
      if (text_.size() > limit || n > limit - text_.size()) refuseSize(limit);
    }
    const std::size_t from = text_.size();
    text_.append(bytes, n);
    checkText(text_, from, name_);
  }

 private:
  std::uint64_t currentLimit() const {
    if (explicit_) return *explicit_;
    return defaultInflateLimit(compressedSize_ ? *compressedSize_ : source_->total());
  }

  [[noreturn]] void refuseSize(std::uint64_t limit) const {
    if (explicit_) {
      throw InputError("'" + name_ + "': the gzip data inflates to more than " + std::to_string(limit) +
                       " bytes, the limit --max-inflated sets");
    }
    throw InputError("'" + name_ + "': the gzip data inflates to more than " + std::to_string(limit) +
                     " bytes, the most a gzip file of its size may give (" + std::to_string(kInflateRatio) +
                     " times its size, and at least " + std::to_string(kInflateFloor >> 20) +
                     " MiB); if it really holds that much text, allow it with --max-inflated SIZE");
  }

  const std::string& name_;
  std::string& text_;
  bool inflating_ = false;
  std::optional<std::uint64_t> explicit_;
  std::optional<std::uint64_t> compressedSize_;
  const Pieces* source_ = nullptr;
};

// Inflates the gzip members of `in` (at least its first two bytes already at
// hand) into `text`.
void inflateInto(Pieces& in, Text& text, const std::string& name) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) {
    throw InputError("cannot start reading the gzip data of '" + name + "'");
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
  std::vector<char> out(kOutChunk);
  for (;;) {
    if (in.size() == 0) in.want(1);
    const std::size_t given = std::min<std::size_t>(in.size(), UINT_MAX);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(given);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    in.drop(given - stream.avail_in);
    text.add(out.data(), out.size() - stream.avail_out);
    if (status == Z_STREAM_END) {
      // Another member may follow (concatenated gzip files are one stream).
      if (in.want(2) == 0) return;
      if (!isGzip(in.view())) throw InputError("'" + name + "' holds data after the end of its gzip stream");
      if (inflateReset(&stream) != Z_OK) throw InputError("cannot read the gzip data of '" + name + "'");
      continue;
    }
    if (status == Z_BUF_ERROR && in.ended()) {
      throw InputError("the gzip data of '" + name + "' ends early: the file is truncated");
    }
    if ((status != Z_OK && status != Z_BUF_ERROR) || (status == Z_BUF_ERROR && in.size() != 0)) {
      const char* reason = stream.msg != nullptr ? stream.msg : "corrupt data";
      throw InputError("the gzip data of '" + name + "' is damaged: " + std::string(reason));
    }
  }
}

// The size a single-member gzip file announces in its last four bytes
// (modulo 2^32), read without moving the file's position; 0 when unknown.
std::uint64_t announcedSize(int fd, std::uint64_t fileSize) {
  unsigned char tail[4];
  if (fileSize < 18 || ::pread(fd, tail, 4, static_cast<off_t>(fileSize - 4)) != 4) return 0;
  return std::uint64_t{tail[0]} | std::uint64_t{tail[1]} << 8 | std::uint64_t{tail[2]} << 16 |
         std::uint64_t{tail[3]} << 24;
}

}  // namespace

// Compares as unsigned char because a plain char may be signed, and 0x8b would then never match.
// Fewer than two bytes count as not gzip.
bool isGzip(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

std::uint64_t defaultInflateLimit(std::uint64_t compressedSize) {
  const std::uint64_t scaled =
      compressedSize > UINT64_MAX / kInflateRatio ? UINT64_MAX : compressedSize * kInflateRatio;
  return std::max(scaled, kInflateFloor);
}

void checkText(std::string_view text, std::size_t from, const std::string& name) {
  if (from < 2 && text.size() >= 2 &&
      ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF'))) {
    throw InputError("'" + name + "' is UTF-16 text; save it as UTF-8 (or plain text) and convert that");
  }
  if (from >= text.size()) return;
  if (const void* nul = std::memchr(text.data() + from, '\0', text.size() - from); nul != nullptr) {
    const char* at = static_cast<const char*>(nul);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.data(), at, '\n'));
    throw InputError("'" + name + "' line " + std::to_string(line) + ": the file holds a NUL byte; it is not a text file");
  }
}

std::string inflateGzip(std::string_view data, const std::string& name, std::optional<std::uint64_t> maxInflated) {
  std::size_t offered = 0;
  Pieces in([&](char* buffer, std::size_t capacity) {
    const std::size_t n = std::min(capacity, data.size() - offered);
    std::memcpy(buffer, data.data() + offered, n);
    offered += n;
    return n;
  });
  std::string out;
  Text text(name, out);
  text.limitInflated(maxInflated, data.size(), &in);
  in.want(2);
  inflateInto(in, text, name);
  return out;
}

std::string readInputFile(const std::string& path, std::optional<std::uint64_t> maxInflated) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) throw InputError("cannot open '" + path + "': " + std::strerror(errno));
  const int fd = ::fileno(file.get());
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const std::uint64_t fileSize = regular ? static_cast<std::uint64_t>(info.st_size) : 0;

  Pieces in([&](char* buffer, std::size_t capacity) {
    const std::size_t got = std::fread(buffer, 1, capacity, file.get());
    if (got == 0 && std::ferror(file.get())) {
      throw InputError("cannot read '" + path + "': " + std::strerror(errno));
    }
    return got;
  });
  std::string out;
  Text text(path, out);
  in.want(2);
  if (isGzip(in.view())) {
    text.limitInflated(maxInflated, regular ? std::optional<std::uint64_t>(fileSize) : std::nullopt, &in);
    // The size the last member announces is the whole text's for a file of
    // one member: room for it is made at once (never beyond the limit).
    if (regular) {
      const std::uint64_t announced = announcedSize(fd, fileSize);
      const std::uint64_t limit = maxInflated ? *maxInflated : defaultInflateLimit(fileSize);
      if (announced > 0 && announced <= limit) out.reserve(static_cast<std::size_t>(announced));
    }
    inflateInto(in, text, path);
    return out;
  }
  if (regular) out.reserve(static_cast<std::size_t>(fileSize));
  while (in.want(1) > 0) {
    text.add(in.data(), in.size());
    in.drop(in.size());
  }
  return out;
}

}  // namespace qorvex::convert
