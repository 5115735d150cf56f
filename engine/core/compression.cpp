#include "engine/core/compression.h"

#include <zlib.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace vizara {

namespace {

constexpr std::size_t kCompressGrowth = 256;

std::size_t RoundUp256(std::size_t n) { return (n + 255) / 256 * 256; }

[[noreturn]] void Fail(const char* prefix, int code, std::vector<uint8_t>& output) {
  output.clear();
  output.shrink_to_fit();
  throw std::runtime_error(std::string(prefix) + zError(code));
}

// Ends the stream on every way out of the routine, the failing ones included.
struct DeflateGuard {
  z_stream* stream;
  ~DeflateGuard() { deflateEnd(stream); }
};
struct InflateGuard {
  z_stream* stream;
  ~InflateGuard() { inflateEnd(stream); }
};

void Trim(std::vector<uint8_t>& output, std::size_t produced) {
  output.resize(produced);
  output.shrink_to_fit();
}

}  // namespace

std::size_t CompressStartSize(std::size_t inputSize) {
  return RoundUp256(inputSize + inputSize / 10 + 12);
}

std::size_t DecompressStepSize(std::size_t inputSize) {
  // An empty input still gets room for zlib to report what is wrong with it.
  const std::size_t step = RoundUp256(inputSize);
  return step == 0 ? kCompressGrowth : step;
}

void CompressBuf(const void* input, std::size_t inputSize, int level,
                 std::vector<uint8_t>& output) {
  static const char kPrefix[] = "Compression error: ";
  output.clear();
  if (inputSize > std::numeric_limits<uInt>::max()) Fail(kPrefix, Z_STREAM_ERROR, output);
  output.resize(CompressStartSize(inputSize));

  z_stream stream;
  std::memset(&stream, 0, sizeof(stream));
  int rc = deflateInit2(&stream, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) Fail(kPrefix, rc, output);
  DeflateGuard guard{&stream};

  static const uint8_t kEmpty = 0;
  stream.next_in = const_cast<Bytef*>(inputSize ? static_cast<const Bytef*>(input) : &kEmpty);
  stream.avail_in = uInt(inputSize);
  stream.next_out = output.data();
  stream.avail_out = uInt(output.size());
  for (;;) {
    rc = deflate(&stream, Z_FINISH);
    if (rc == Z_STREAM_END) break;
    // Short of room: Z_OK with the output full, or Z_BUF_ERROR when no progress was
    // possible at all without more room.
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || stream.avail_out != 0) {
      Fail(kPrefix, rc == Z_OK ? Z_BUF_ERROR : rc, output);
    }
    const std::size_t produced = stream.total_out;
    output.resize(produced + kCompressGrowth);
    stream.next_out = output.data() + produced;
    stream.avail_out = uInt(kCompressGrowth);
  }
  Trim(output, stream.total_out);
}

void DecompressBuf(const void* input, std::size_t inputSize, std::vector<uint8_t>& output,
                   std::size_t limit) {
  static const char kPrefix[] = "Decompression error: ";
  output.clear();
  if (inputSize > std::numeric_limits<uInt>::max()) Fail(kPrefix, Z_STREAM_ERROR, output);
  const std::size_t step = DecompressStepSize(inputSize);
  // One byte beyond the limit tells a stream that is too long from one that ends
  // exactly at it.
  const std::size_t room = limit < kDecompressLimit ? limit + 1 : kDecompressLimit;
  output.resize(step < room ? step : room);

  z_stream stream;
  std::memset(&stream, 0, sizeof(stream));
  static const uint8_t kEmpty = 0;
  stream.next_in = const_cast<Bytef*>(inputSize ? static_cast<const Bytef*>(input) : &kEmpty);
  stream.avail_in = uInt(inputSize);
  int rc = inflateInit2(&stream, 15);
  if (rc != Z_OK) Fail(kPrefix, rc, output);
  InflateGuard guard{&stream};

  stream.next_out = output.data();
  stream.avail_out = uInt(output.size());
  for (;;) {
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    // Anything but progress ends here: errors, and Z_NEED_DICT, which no caller can
    // answer and which would otherwise repeat for ever.
    if (rc != Z_OK) Fail(kPrefix, rc, output);
    // Progress with room left means the input ran out before the stream ended.
    if (stream.avail_out != 0) Fail(kPrefix, Z_BUF_ERROR, output);
    const std::size_t produced = stream.total_out;
    if (produced >= room) Fail(kPrefix, Z_BUF_ERROR, output);
    const std::size_t grow = step < room - produced ? step : room - produced;
    output.resize(produced + grow);
    stream.next_out = output.data() + produced;
    stream.avail_out = uInt(grow);
  }
  if (stream.total_out > limit) Fail(kPrefix, Z_BUF_ERROR, output);
  Trim(output, stream.total_out);
}

}  // namespace vizara
