// MD5 digests (RFC 1321): table signatures, password digests, record hashes, cipher
// key material and the marker of compressed file sections.
//
// The context is owned by the caller; nothing here is global, so any number of
// threads may hash at once as long as each context is used by one thread at a time.
// A context is wiped to zero by MD5Final so no trace of the hashed text remains.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vizara {

inline constexpr std::size_t kMD5DigestSize = 16;
using TMD5Digest = std::array<uint8_t, kMD5DigestSize>;

struct TMD5Context {
  uint32_t State[4];    // chaining values A, B, C, D
  uint32_t Count[2];    // message bits hashed so far, low word first
  uint8_t Buffer[64];   // bytes not yet transformed
};
static_assert(sizeof(TMD5Context) == 88);

void MD5Init(TMD5Context& context);
void MD5Update(TMD5Context& context, const void* bytes, std::size_t count);
void MD5Final(TMD5Digest& digest, TMD5Context& context);
// One compression step over a 64-byte block.
void MD5Transform(uint32_t state[4], const uint8_t block[64]);

void MD5DigestBuffer(const void* bytes, std::size_t count, TMD5Digest& digest);
// The digest of the text's characters (no terminator).
void MD5DigestString(std::string_view text, TMD5Digest& digest);
bool MD5DigestsEqual(const TMD5Digest& a, const TMD5Digest& b);

}  // namespace vizara
