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

// The zlib streams of one thread, kept between calls: setting a stream up allocates
// and clears a few hundred kilobytes, which costs more than compressing a short
// message. Every call still starts a fresh stream (a reset), so each output is the
// same complete stream that a newly set-up one gives, inflatable on its own. A stream
// left in the middle by a failure is reset like any other before its next use.
class TThreadStreams {
 public:
  TThreadStreams() = default;
  TThreadStreams(const TThreadStreams&) = delete;
  TThreadStreams& operator=(const TThreadStreams&) = delete;
  ~TThreadStreams() {
    if (DeflateReady) deflateEnd(&Deflater);
    if (InflateReady) inflateEnd(&Inflater);
  }

  // Z_OK and a fresh deflate stream at the level, or zlib's code.
  int FreshDeflater(int level) {
    if (DeflateReady && DeflateLevel == level) return deflateReset(&Deflater);
    if (DeflateReady) {
      deflateEnd(&Deflater);
      DeflateReady = false;
    }
    std::memset(&Deflater, 0, sizeof(Deflater));
    const int rc = deflateInit2(&Deflater, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return rc;
    DeflateReady = true;
    DeflateLevel = level;
    return Z_OK;
  }

  // Z_OK and a fresh inflate stream, or zlib's code.
  int FreshInflater() {
    if (InflateReady) return inflateReset(&Inflater);
    std::memset(&Inflater, 0, sizeof(Inflater));
    const int rc = inflateInit2(&Inflater, 15);
    if (rc != Z_OK) return rc;
    InflateReady = true;
    return Z_OK;
  }

  z_stream Deflater{};
  z_stream Inflater{};

 private:
  bool DeflateReady = false;
  bool InflateReady = false;
  int DeflateLevel = 0;
};

TThreadStreams& Streams() {
  thread_local TThreadStreams streams;
  return streams;
}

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

  z_stream& stream = Streams().Deflater;
  int rc = Streams().FreshDeflater(level);
  if (rc != Z_OK) Fail(kPrefix, rc, output);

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

  z_stream& stream = Streams().Inflater;
  int rc = Streams().FreshInflater();
  if (rc != Z_OK) Fail(kPrefix, rc, output);
  static const uint8_t kEmpty = 0;
  stream.next_in = const_cast<Bytef*>(inputSize ? static_cast<const Bytef*>(input) : &kEmpty);
  stream.avail_in = uInt(inputSize);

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
