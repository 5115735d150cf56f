// Whole-buffer compression over zlib: compressed BLOBs, compressed file sections,
// remote messages and the server configuration file.
//
// The stream is the zlib format (header and Adler-32 trailer) at levels 0..9. Both
// routines return a buffer of exactly the produced length. On failure they throw
// std::runtime_error with "Compression error: " or "Decompression error: " followed
// by zlib's text for the code (zError), and leave the output empty; the engine's
// compression hooks turn that into their engine error codes.
//
// Decompression never trusts the stream to end on its own: it stops on every zlib
// result other than progress or the end of the stream (a truncated stream fails
// with "buffer error", damaged data with "data error", a stream that asks for a
// preset dictionary with "need dictionary"), and its output never exceeds the
// caller's limit.
//
// Each thread keeps its deflate and inflate stream between calls and resets it for
// every buffer, so a server connection (one thread) or a client session sets zlib up
// once rather than for every message; the output is the same as from a new stream.
// Any thread may call these routines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vizara {

// Engine buffers are sized in signed 32 bits; no inflated buffer may exceed that.
inline constexpr std::size_t kDecompressLimit = 0x7FFFFFFF;

// The first output size of CompressBuf: above zlib's bound for deflate output, so
// growth in steps of 256 is only a fallback.
std::size_t CompressStartSize(std::size_t inputSize);
// The start size and growth step of DecompressBuf: the input size rounded up to 256.
std::size_t DecompressStepSize(std::size_t inputSize);

void CompressBuf(const void* input, std::size_t inputSize, int level,
                 std::vector<uint8_t>& output);
// limit: the largest inflated size accepted (the caller's expected size when known).
void DecompressBuf(const void* input, std::size_t inputSize, std::vector<uint8_t>& output,
                   std::size_t limit = kDecompressLimit);

}  // namespace vizara
