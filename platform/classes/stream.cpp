/*
 * Builds whole-buffer transfers, copying and size queries on the three primitives Read, Write and
 * Seek, and implements those over a growing byte vector. All of them share the stream's one
 * position, so the order of calls decides which bytes move.
 */
#include "platform/classes/stream.h"

#include <algorithm>
#include <cstring>

namespace vizara::framework {

void TStream::SetSize(int64_t /*size*/) {}

int64_t TStream::GetSize() {
  // The size is found by seeking to the end, so the position is saved first and restored
  // afterwards.
  const int64_t position = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(position, soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, int32_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EStreamError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EStreamError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // Only the source is rewound; this stream is written from its current position.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  uint8_t chunk[8192];
  int64_t copied = 0;
  while (copied < count) {
    // A count of 20000 moves as 8192, 8192 and 3616 bytes. If the source runs short, ReadBuffer
    // throws, and the chunks already written stay written.
    const int32_t n = int32_t(std::min<int64_t>(count - copied, sizeof chunk));
    source.ReadBuffer(chunk, n);
    WriteBuffer(chunk, n);
    copied += n;
  }
  return copied;
}

std::string TStream::ReadRest() {
  std::string result;
  char chunk[8192];
  for (;;) {
    const int32_t n = Read(chunk, sizeof chunk);
    if (n <= 0) break;
    result.append(chunk, std::size_t(n));
  }
  return result;
}

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || FPosition >= int64_t(FData.size())) return 0;
  const int64_t n = std::min<int64_t>(count, int64_t(FData.size()) - FPosition);
  std::memcpy(buffer, FData.data() + FPosition, std::size_t(n));
  FPosition += n;
  return int32_t(n);
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  if (count <= 0 || FPosition < 0) return 0;
  const int64_t end = FPosition + count;
  // Writing past the end fills the gap with zeros: with 4 bytes and position 10, writing 2 gives
  // 12 bytes, of which 4 to 9 are zero.
  if (end > int64_t(FData.size())) FData.resize(std::size_t(end));
  std::memcpy(FData.data() + FPosition, buffer, std::size_t(count));
  FPosition = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, uint16_t origin) {
  switch (origin) {
    case soBeginning: FPosition = offset; break;
    case soCurrent: FPosition += offset; break;
    case soEnd: FPosition = int64_t(FData.size()) + offset; break;
    default: break;
  }
  return FPosition;
}

void TMemoryStream::SetSize(int64_t size) {
  FData.resize(std::size_t(std::max<int64_t>(size, 0)));
  // A position beyond the new end is pulled back to it, so the next Write appends without leaving
  // a gap.
  if (FPosition > size) FPosition = size;
}

void TMemoryStream::Clear() {
  FData.clear();
  FPosition = 0;
}

}  // namespace vizara::framework
