/*
 * Computes MD5 digests along two paths that share one compression step. The streaming path keeps
 * its state in the caller's context: MD5Init sets it up, MD5Update may follow as often as needed
 * with pieces of any size, and MD5Final pads, writes the digest and wipes the context, which needs
 * MD5Init again before further use. MD5DigestBuffer hashes a message that is in memory as a whole,
 * without a context. Both paths must pad alike, so that the same bytes give the same digest.
 */
#include "engine/core/md5.h"

#include <string.h>  // explicit_bzero: a wipe the compiler may not drop

#include <cstring>

#include "platform/byte_codec.h"

namespace vizara {

namespace {

// Long enough for the longest padding MD5Final asks for, 64 bytes at index 56; the bytes after the
// first are zero.
constexpr uint8_t kPadding[64] = {0x80};

// n must lie between 1 and 31, as a shift by 32 is undefined and n = 0 would shift right by 32.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// F and G choose bits, as (x & y) | (~x & z) and (x & z) | (y & ~z), in one operation
// fewer each.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

template <uint32_t (*Fn)(uint32_t, uint32_t, uint32_t)>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s,
                 uint32_t ac) {
  // Only a changes. The callers name the four registers one place further round in each step, so
  // no values have to be moved between them.
  a = RotateLeft(a + Fn(b, c, d) + x + ac, s) + b;
}

}  // namespace

void MD5Init(TMD5Context& context) {
  std::memset(&context, 0, sizeof(context));
  context.State[0] = 0x67452301;
  context.State[1] = 0xefcdab89;
  context.State[2] = 0x98badcfe;
  context.State[3] = 0x10325476;
}

void MD5Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = GetU32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  Step<F>(a, b, c, d, x[0], 7, 0xd76aa478);
  Step<F>(d, a, b, c, x[1], 12, 0xe8c7b756);
  Step<F>(c, d, a, b, x[2], 17, 0x242070db);
  Step<F>(b, c, d, a, x[3], 22, 0xc1bdceee);
  Step<F>(a, b, c, d, x[4], 7, 0xf57c0faf);
  Step<F>(d, a, b, c, x[5], 12, 0x4787c62a);
  Step<F>(c, d, a, b, x[6], 17, 0xa8304613);
  Step<F>(b, c, d, a, x[7], 22, 0xfd469501);
  Step<F>(a, b, c, d, x[8], 7, 0x698098d8);
  Step<F>(d, a, b, c, x[9], 12, 0x8b44f7af);
  Step<F>(c, d, a, b, x[10], 17, 0xffff5bb1);
  Step<F>(b, c, d, a, x[11], 22, 0x895cd7be);
  Step<F>(a, b, c, d, x[12], 7, 0x6b901122);
  Step<F>(d, a, b, c, x[13], 12, 0xfd987193);
  Step<F>(c, d, a, b, x[14], 17, 0xa679438e);
  Step<F>(b, c, d, a, x[15], 22, 0x49b40821);

  // Each round reads all sixteen words in its own order; here the index grows by 5 modulo 16 from
  // 1, giving 1, 6, 11, 0.
  Step<G>(a, b, c, d, x[1], 5, 0xf61e2562);
  Step<G>(d, a, b, c, x[6], 9, 0xc040b340);
  Step<G>(c, d, a, b, x[11], 14, 0x265e5a51);
  Step<G>(b, c, d, a, x[0], 20, 0xe9b6c7aa);
  Step<G>(a, b, c, d, x[5], 5, 0xd62f105d);
  Step<G>(d, a, b, c, x[10], 9, 0x02441453);
  Step<G>(c, d, a, b, x[15], 14, 0xd8a1e681);
  Step<G>(b, c, d, a, x[4], 20, 0xe7d3fbc8);
  Step<G>(a, b, c, d, x[9], 5, 0x21e1cde6);
  Step<G>(d, a, b, c, x[14], 9, 0xc33707d6);
  Step<G>(c, d, a, b, x[3], 14, 0xf4d50d87);
  Step<G>(b, c, d, a, x[8], 20, 0x455a14ed);
  Step<G>(a, b, c, d, x[13], 5, 0xa9e3e905);
  Step<G>(d, a, b, c, x[2], 9, 0xfcefa3f8);
  Step<G>(c, d, a, b, x[7], 14, 0x676f02d9);
  Step<G>(b, c, d, a, x[12], 20, 0x8d2a4c8a);

  // Here the index grows by 3 modulo 16 from 5, giving 5, 8, 11, 14, 1.
  Step<H>(a, b, c, d, x[5], 4, 0xfffa3942);
  Step<H>(d, a, b, c, x[8], 11, 0x8771f681);
  Step<H>(c, d, a, b, x[11], 16, 0x6d9d6122);
  Step<H>(b, c, d, a, x[14], 23, 0xfde5380c);
  Step<H>(a, b, c, d, x[1], 4, 0xa4beea44);
  Step<H>(d, a, b, c, x[4], 11, 0x4bdecfa9);
  Step<H>(c, d, a, b, x[7], 16, 0xf6bb4b60);
  Step<H>(b, c, d, a, x[10], 23, 0xbebfbc70);
  Step<H>(a, b, c, d, x[13], 4, 0x289b7ec6);
  Step<H>(d, a, b, c, x[0], 11, 0xeaa127fa);
  Step<H>(c, d, a, b, x[3], 16, 0xd4ef3085);
  Step<H>(b, c, d, a, x[6], 23, 0x04881d05);
  Step<H>(a, b, c, d, x[9], 4, 0xd9d4d039);
  Step<H>(d, a, b, c, x[12], 11, 0xe6db99e5);
  Step<H>(c, d, a, b, x[15], 16, 0x1fa27cf8);
  Step<H>(b, c, d, a, x[2], 23, 0xc4ac5665);

  // Here the index grows by 7 modulo 16 from 0, giving 0, 7, 14, 5, 12.
  Step<I>(a, b, c, d, x[0], 6, 0xf4292244);
  Step<I>(d, a, b, c, x[7], 10, 0x432aff97);
  Step<I>(c, d, a, b, x[14], 15, 0xab9423a7);
  Step<I>(b, c, d, a, x[5], 21, 0xfc93a039);
  Step<I>(a, b, c, d, x[12], 6, 0x655b59c3);
  Step<I>(d, a, b, c, x[3], 10, 0x8f0ccc92);
  Step<I>(c, d, a, b, x[10], 15, 0xffeff47d);
  Step<I>(b, c, d, a, x[1], 21, 0x85845dd1);
  Step<I>(a, b, c, d, x[8], 6, 0x6fa87e4f);
  Step<I>(d, a, b, c, x[15], 10, 0xfe2ce6e0);
  Step<I>(c, d, a, b, x[6], 15, 0xa3014314);
  Step<I>(b, c, d, a, x[13], 21, 0x4e0811a1);
  Step<I>(a, b, c, d, x[4], 6, 0xf7537e82);
  Step<I>(d, a, b, c, x[11], 10, 0xbd3af235);
  Step<I>(c, d, a, b, x[2], 15, 0x2ad7d2bb);
  Step<I>(b, c, d, a, x[9], 21, 0xeb86d391);

  // Adding to the incoming state chains each block to those before it; the sums wrap modulo 2^32.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  // x holds a copy of the message block, so it is wiped before its stack space is reused.
  explicit_bzero(x, sizeof(x));
}

void MD5Update(TMD5Context& context, const void* bytes, std::size_t count) {
  // An empty piece changes nothing, and its pointer may be null.
  if (count == 0) return;
  const auto* input = static_cast<const uint8_t*>(bytes);
  // The bytes waiting in Buffer, worked out before the count moves on: the shift turns bits into
  // bytes and the mask takes them modulo 64.
  std::size_t index = (context.Count[0] >> 3) & 0x3F;
  // The bit count is kept modulo 2^64 in two words, as the padding writes it.
  const uint64_t bits =
      ((uint64_t(context.Count[1]) << 32) | context.Count[0]) + (uint64_t(count) << 3);
  context.Count[0] = uint32_t(bits);
  context.Count[1] = uint32_t(bits >> 32);

  const std::size_t partLen = 64 - index;
  std::size_t i = 0;
  // With 60 bytes waiting and 70 new ones, partLen is 4: four bytes complete the buffer, bytes 4
  // to 67 are transformed straight from the input, and the last 2 go to the start of the buffer.
  if (count >= partLen) {
    std::memcpy(&context.Buffer[index], input, partLen);
    MD5Transform(context.State, context.Buffer);
    for (i = partLen; i + 63 < count; i += 64) MD5Transform(context.State, &input[i]);
    index = 0;
  }
  if (count > i) std::memcpy(&context.Buffer[index], &input[i], count - i);
}

void MD5Final(TMD5Digest& digest, TMD5Context& context) {
  uint8_t bits[8];
  // The length is saved first because the padding goes through MD5Update, which raises the count.
  PutU32(bits, context.Count[0]);
  PutU32(bits + 4, context.Count[1]);
  const std::size_t index = (context.Count[0] >> 3) & 0x3F;
  // Pads up to 8 bytes short of a block's end, with at least one byte: index 3 gives 53, index 56
  // gives 64.
  const std::size_t padLen = (index < 56) ? (56 - index) : (120 - index);
  MD5Update(context, kPadding, padLen);
  MD5Update(context, bits, 8);
  for (int i = 0; i < 4; ++i) PutU32(&digest[4 * i], context.State[i]);
  explicit_bzero(&context, sizeof(context));
}

// In one go: the whole blocks straight from the input, and the rest with its padding
// and bit count as one or two blocks of a tail buffer (wiped, as a context is).
void MD5DigestBuffer(const void* bytes, std::size_t count, TMD5Digest& digest) {
  const auto* input = static_cast<const uint8_t*>(bytes);
  // These start values must agree with those in MD5Init.
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const std::size_t whole = count & ~std::size_t(63);
  for (std::size_t i = 0; i < whole; i += 64) MD5Transform(state, input + i);
  const std::size_t rest = count - whole;
  uint8_t tail[128] = {};
  if (rest > 0) std::memcpy(tail, input + whole, rest);
  tail[rest] = 0x80;
  // The marker byte and the bit count take 9 bytes: with 55 bytes left over they still fit into
  // one block, with 56 they need a second.
  const std::size_t tailSize = rest < 56 ? 64 : 128;
  const uint64_t bits = uint64_t(count) << 3;
  PutU32(tail + tailSize - 8, uint32_t(bits));
  PutU32(tail + tailSize - 4, uint32_t(bits >> 32));
  MD5Transform(state, tail);
  if (tailSize == 128) MD5Transform(state, tail + 64);
  for (int i = 0; i < 4; ++i) PutU32(&digest[4 * i], state[i]);
  explicit_bzero(tail, sizeof(tail));
}

void MD5DigestString(std::string_view text, TMD5Digest& digest) {
  MD5DigestBuffer(text.data(), text.size(), digest);
}

bool MD5DigestsEqual(const TMD5Digest& a, const TMD5Digest& b) {
  return std::memcmp(a.data(), b.data(), kMD5DigestSize) == 0;
}

}  // namespace vizara
