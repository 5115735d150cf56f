/*
 * Exercises CompressBuf and DecompressBuf by round trips, by comparison with zlib's own one-shot
 * calls, and by the exact error text for bad input. SampleData supplies repeatable input, and
 * DecompressMessage turns a failed inflate into its message while checking that the output was
 * emptied. Each test builds its own buffers, so what can carry over between calls is the reused
 * per-thread stream state, which one test stresses with a chosen order of steps.
 */
#include "engine/core/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vizara {
namespace {

// The same size and seed give the same bytes, as the standard fixes mt19937's sequence. Blocks of
// 512 alternate, text first: bytes 0 to 511 are text, 512 to 1023 random, so a sample of 300 is
// text only. The phrase has 15 characters, so i % 15 never picks its terminating zero.
std::vector<uint8_t> SampleData(std::size_t n, uint32_t seed) {
  // Half text-like, half random, so that both the literal and the match paths work.
  std::mt19937 rng(seed);
  std::vector<uint8_t> data(n);
  for (std::size_t i = 0; i < n; ++i) {
    data[i] = (i / 512) % 2 ? uint8_t(rng()) : uint8_t("vacation rules "[i % 15]);
  }
  return data;
}

std::string DecompressMessage(const std::vector<uint8_t>& input,
                              std::size_t limit = kDecompressLimit) {
  // Starts non-empty, so that the empty check in the handler proves the failed call cleared it.
  std::vector<uint8_t> out{1, 2, 3};
  try {
    DecompressBuf(input.data(), input.size(), out, limit);
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(out.empty());
    return e.what();
  }
  return "no error";
}

class CompressionRoundTrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CompressionRoundTrip, GivesBackTheInputAtEveryLevel) {
  const std::size_t n = GetParam();
  const std::vector<uint8_t> data = SampleData(n, uint32_t(n));
  for (int level : {0, 1, 6, 9}) {
    std::vector<uint8_t> packed, unpacked;
    CompressBuf(data.data(), data.size(), level, packed);
    ASSERT_GE(packed.size(), 8u);
    // The result must carry no spare capacity, whatever size the working buffer had.
    EXPECT_EQ(packed.size(), packed.capacity());
    DecompressBuf(packed.data(), packed.size(), unpacked);
    EXPECT_EQ(unpacked, data) << "level " << level;
    EXPECT_EQ(unpacked.size(), unpacked.capacity());
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, CompressionRoundTrip,
                         ::testing::Values(0, 1, 1000, 65527, 65528, 65529, 200000));

TEST(Compression, StreamIsPlainZlib) {
  const std::vector<uint8_t> data = SampleData(5000, 7);
  std::vector<uint8_t> packed;
  CompressBuf(data.data(), data.size(), 6, packed);
  std::vector<uint8_t> out(data.size());
  // In: the room in out; after the call: the number of bytes written.
  uLongf outLen = uLongf(out.size());
  ASSERT_EQ(uncompress(out.data(), &outLen, packed.data(), uLong(packed.size())), Z_OK);
  EXPECT_EQ(outLen, data.size());
  EXPECT_EQ(out, data);
}

// The thread's streams are reused between buffers: whatever came before (other
// sizes, other levels, failures on either side), every buffer is the complete stream
// a newly set-up compressor makes, and inflates on its own.
TEST(Compression, EveryBufferIsTheStreamOfANewCompressor) {
  const std::vector<uint8_t> big = SampleData(200000, 3);
  const std::vector<uint8_t> small = SampleData(300, 4);
  // The first two bytes are a valid zlib header; 0xFF then names a reserved block type, so inflate
  // fails inside the stream rather than at its start.
  const std::vector<uint8_t> damaged = {0x78, 0x9C, 0xFF, 0xFF, 0xFF};
  struct Step {
    const std::vector<uint8_t>* input;
    int level;
  };
  // Order matters: each failure sits between good buffers, so state left by level 42 or by the
  // damaged input would show in the steps after it. A null input marks the inflate failure, and
  // its level is not used.
  const Step steps[] = {{&big, 6}, {&small, 6}, {&small, 1}, {&big, 9}, {&small, 42},
                        {&small, 9}, {nullptr, 6}, {&big, 6}, {&small, 0}, {&small, 6}};
  for (const Step& step : steps) {
    if (step.input == nullptr) {
      EXPECT_EQ(DecompressMessage(damaged), "Decompression error: data error");
      continue;
    }
    const std::vector<uint8_t>& input = *step.input;
    std::vector<uint8_t> packed;
    try {
      CompressBuf(input.data(), input.size(), step.level, packed);
    } catch (const std::runtime_error&) {
      // No other step may throw. Should level 42 not throw, compress2 below rejects it and the
      // assertion fails.
      EXPECT_EQ(step.level, 42);
      continue;
    }
    std::vector<uint8_t> fresh(compressBound(uLong(input.size())));
    uLongf freshSize = uLongf(fresh.size());
    // compress2 sets up a new stream on every call, which makes it the reference; compressBound
    // gives enough room for its single pass.
    ASSERT_EQ(compress2(fresh.data(), &freshSize, input.data(), uLong(input.size()), step.level),
              Z_OK);
    fresh.resize(freshSize);
    EXPECT_EQ(packed, fresh) << input.size() << " at level " << step.level;
    std::vector<uint8_t> unpacked;
    DecompressBuf(packed.data(), packed.size(), unpacked);
    EXPECT_EQ(unpacked, input);
  }
}

TEST(Compression, EmptyInputGivesTheShortStreamAndInflatesToNothing) {
  std::vector<uint8_t> packed, unpacked{9};
  CompressBuf(nullptr, 0, 6, packed);
  EXPECT_EQ(packed.size(), 8u);  // header, an empty final block, Adler-32
  DecompressBuf(packed.data(), packed.size(), unpacked);
  EXPECT_TRUE(unpacked.empty());
}

TEST(Compression, SizesOfTheFirstBuffers) {
  EXPECT_EQ(CompressStartSize(0), 256u);
  EXPECT_EQ(CompressStartSize(1000), 1280u);
  EXPECT_EQ(DecompressStepSize(300), 512u);
  // An exact 512 stays as it is and is not raised a step further.
  EXPECT_EQ(DecompressStepSize(512), 512u);
}

// Random bytes leave deflate nothing to shorten, so the stream comes out slightly larger than its
// input.
TEST(Compression, IncompressibleInputStillFits) {
  std::vector<uint8_t> data(100000);
  std::mt19937 rng(3);
  for (auto& b : data) b = uint8_t(rng());
  std::vector<uint8_t> packed, unpacked;
  CompressBuf(data.data(), data.size(), 9, packed);
  DecompressBuf(packed.data(), packed.size(), unpacked);
  EXPECT_EQ(unpacked, data);
}

TEST(Compression, HighlyCompressibleInputGrowsManyTimes) {
  const std::vector<uint8_t> data(2000, 'x');
  std::vector<uint8_t> packed, unpacked;
  CompressBuf(data.data(), data.size(), 9, packed);
  ASSERT_LT(packed.size(), 100u);
  DecompressBuf(packed.data(), packed.size(), unpacked);
  EXPECT_EQ(unpacked.size(), 2000u);
  // Output over twenty times the packed size must still end without spare capacity.
  EXPECT_EQ(unpacked.capacity(), 2000u);
  EXPECT_EQ(unpacked, data);
}

TEST(Compression, BadLevelIsAStreamError) {
  const uint8_t data[4] = {1, 2, 3, 4};
  std::vector<uint8_t> packed{1};
  try {
    CompressBuf(data, sizeof(data), 42, packed);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Compression error: stream error");
  }
  EXPECT_TRUE(packed.empty());
}

TEST(Decompression, TruncatedInputIsABufferError) {
  const std::vector<uint8_t> data = SampleData(70000, 11);
  std::vector<uint8_t> packed;
  CompressBuf(data.data(), data.size(), 6, packed);
  // The cuts leave nothing, half the two-byte header, the header alone, half the stream, all but
  // the four-byte Adler-32, and all but its last byte. In the last two the data is complete, yet
  // the missing check value must still fail.
  for (std::size_t keep : {std::size_t(0), std::size_t(1), std::size_t(2), packed.size() / 2,
                           packed.size() - 4, packed.size() - 1}) {
    const std::vector<uint8_t> cut(packed.begin(), packed.begin() + long(keep));
    EXPECT_EQ(DecompressMessage(cut), "Decompression error: buffer error") << keep;
  }
}

TEST(Decompression, DamagedInputIsADataError) {
  const std::vector<uint8_t> data = SampleData(3000, 5);
  std::vector<uint8_t> packed;
  CompressBuf(data.data(), data.size(), 6, packed);
  std::vector<uint8_t> badHeader = packed;
  // The low four bits name the method and must be 8 for deflate; here they are 2.
  badHeader[0] = 0x12;
  EXPECT_EQ(DecompressMessage(badHeader), "Decompression error: data error");
  std::vector<uint8_t> badTrailer = packed;
  // Flipping the last byte of the Adler-32 leaves the data itself intact, so only the final check
  // can notice.
  badTrailer.back() ^= 0xFF;
  EXPECT_EQ(DecompressMessage(badTrailer), "Decompression error: data error");
}

// On such a stream inflate returns Z_NEED_DICT and makes no progress until it is given the
// dictionary, so a loop that merely called again would never end. The stream is built with zlib
// directly because the dictionary has to be set after deflateInit and before the first deflate.
TEST(Decompression, PresetDictionaryStreamFailsInsteadOfLooping) {
  const std::string dict = "vacation holiday department";
  const std::string text = "holiday vacation department holiday";
  z_stream s;
  // Zeroed allocator fields make zlib use its default allocator.
  std::memset(&s, 0, sizeof(s));
  ASSERT_EQ(deflateInit(&s, 6), Z_OK);
  ASSERT_EQ(deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(dict.data()),
                                 uInt(dict.size())),
            Z_OK);
  std::vector<uint8_t> packed(256);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = uInt(text.size());
  s.next_out = packed.data();
  s.avail_out = uInt(packed.size());
  // One call can finish, since 256 bytes are ample for 35 characters of text.
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  packed.resize(s.total_out);
  deflateEnd(&s);
  EXPECT_EQ(DecompressMessage(packed), "Decompression error: need dictionary");
}

TEST(Decompression, OutputIsCappedByTheLimit) {
  const std::vector<uint8_t> data(100000, 'z');
  std::vector<uint8_t> packed, out;
  CompressBuf(data.data(), data.size(), 9, packed);
  // One byte short of the output fails, while a limit of exactly 100000 passes below: the limit is
  // inclusive. The message is the same as for truncated input.
  EXPECT_EQ(DecompressMessage(packed, 99999), "Decompression error: buffer error");
  DecompressBuf(packed.data(), packed.size(), out, 100000);
  EXPECT_EQ(out.size(), 100000u);
  EXPECT_EQ(DecompressMessage(packed, 0), "Decompression error: buffer error");
}

TEST(Decompression, TrailingBytesAfterTheStreamAreIgnored) {
  const std::vector<uint8_t> data = SampleData(1000, 2);
  std::vector<uint8_t> packed, out;
  CompressBuf(data.data(), data.size(), 6, packed);
  packed.push_back(0xAB);
  DecompressBuf(packed.data(), packed.size(), out);
  EXPECT_EQ(out, data);
}

}  // namespace
}  // namespace vizara
