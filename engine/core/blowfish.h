// The Blowfish block cipher in CBC mode: the default cipher of encrypted tables and
// of encrypted remote messages.
//
// A block is two 32-bit halves in big-endian byte order, the left half first. The
// context carries the IV and the running CBC chain; BlowfishResetChain brings the
// chain back to the IV so that each buffer can be enciphered on its own. The context
// belongs to the caller and must not be used by two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vizara {

inline constexpr std::size_t kBlowfishBlockSize = 8;

struct TBlowfishContext {
  uint8_t IV[8];          // all zero when none was given
  uint8_t Chain[8];       // the last cipher block processed, or the IV after a reset
  uint32_t S[4][256];     // substitution boxes
  uint32_t P[18];         // subkeys P1..P18
};
// The size the default cipher-initialisation hook reports to the engine.
static_assert(sizeof(TBlowfishContext) == 4184);

// Key schedule; the key bytes are used cyclically. iv may be null (all-zero IV).
void BlowfishInit(TBlowfishContext& context, const void* key, std::size_t keyLength,
                  const uint8_t* iv = nullptr);
// One block through the 16 rounds / backwards; in and out may be the same block.
void BlowfishEncipher(const TBlowfishContext& context, const void* in, void* out);
void BlowfishDecipher(const TBlowfishContext& context, const void* in, void* out);
// out := Encipher(in XOR chain); chain := out.
void BlowfishEncryptCBC(TBlowfishContext& context, const void* in, void* out);
// out := Decipher(in) XOR chain; chain := in as it was read.
void BlowfishDecryptCBC(TBlowfishContext& context, const void* in, void* out);
void BlowfishResetChain(TBlowfishContext& context);

}  // namespace vizara
