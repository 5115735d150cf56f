// Compressed file sections: a whole file written into a compressed copy or into a
// backup stream, and read back. With a level the section starts with the marker and
// the level byte, then holds per chunk of at most kSectionChunkSize source bytes an
// int32 length and that many compressed bytes; without a level it is the raw bytes.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>

#include "engine/core/compression.h"
#include "engine/core/engine_error.h"
#include "engine/core/file_registry.h"
#include "engine/core/md5.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

// Hashes the marker text in its constructor, so that CompressedSectionMarker needs one static
// object to hold the finished digest.
struct MarkerDigest {
  TMD5Digest digest{};
  MarkerDigest() { MD5DigestString("VIZARA_COMP", digest); }
};

// Reports progress only when it has grown by at least the step since the last report.
class SectionProgress {
 public:
  SectionProgress(void* context, FileProgressCallback callback, uint16_t step, std::string name)
      : context_(context), callback_(callback), step_(step), name_(std::move(name)) {}

  // Calls back at once, whatever the step, and leaves last_ as it is. WriteSection and ReadSection
  // use it for the opening 0 and the closing 100.
  void Report(uint16_t percent) {
    if (callback_ != nullptr) callback_(context_, name_, percent);
  }
  // Adds the amount to done_ and calls back once the rounded percent has grown by the step. With
  // total 1000 and step 5, a first 40 bytes give 4 and stay silent; 10 more give 5, which is
  // reported and becomes last_. A total of zero or less counts as 100 percent.
  void Advance(int64_t amount, int64_t total) {
    if (callback_ == nullptr) return;
    done_ += amount;
    int64_t percent = total > 0 ? std::llround(static_cast<double>(done_) * 100.0 / static_cast<double>(total)) : 100;
    // Keeps the value within 0 to 100 even if more bytes pass than the total promised, so the
    // narrowing to uint16_t below loses nothing.
    percent = std::clamp<int64_t>(percent, 0, 100);
    if (percent >= last_ + step_) {
      last_ = percent;
      callback_(context_, name_, static_cast<uint16_t>(percent));
    }
  }

 private:
  void* context_;
  FileProgressCallback callback_;
  int64_t step_;
  std::string name_;
  int64_t done_ = 0;
  int64_t last_ = 0;
};

// A short write counts as a failure, just as an error result does, and is raised with the target's
// file name. Callers therefore need no check of their own.
void WriteAll(TBaseFile* dest, int32_t handle, const void* bytes, int32_t count) {
  if (dest->Write(handle, bytes, count) != count) RaiseError(VIZARA_WRITEERR, {.Table = dest->FileName});
}

// Reads exactly count bytes or reports how many came (fewer at the end; -1 fails).
int32_t ReadSome(TBaseFile* source, int32_t handle, void* bytes, int32_t count) {
  int32_t got = source->Read(handle, bytes, count);
  if (got < 0) RaiseError(VIZARA_READERR, {.Table = source->FileName});
  return got;
}

}  // namespace

// The static is built on the first call, which C++ guards against concurrent callers, and the
// returned pointer stays valid afterwards.
const uint8_t* CompressedSectionMarker() {
  static const MarkerDigest marker;
  return marker.digest.data();
}

// An installed Codec replaces zlib altogether. Otherwise engine errors pass through unchanged, and
// whatever else CompressBuf throws, its runtime_error included, becomes VIZARA_COMPRESS.
std::vector<uint8_t> TFileRegistry::Compress(const uint8_t* data, int32_t size, uint8_t level) {
  if (Codec != nullptr) return Codec->Compress(data, size, level);
  std::vector<uint8_t> output;
  try {
    CompressBuf(data, static_cast<std::size_t>(size), level, output);
  } catch (const EVIZARAEngineError&) {
    throw;
  } catch (...) {
    RaiseError(VIZARA_COMPRESS);
  }
  return output;
}

// The limit makes DecompressBuf fail on a piece that would inflate beyond one chunk, so a damaged
// piece cannot claim more memory. ReadSection checks the length again, which also covers the
// output of a Codec.
std::vector<uint8_t> TFileRegistry::Decompress(const uint8_t* data, int32_t size) {
  // No writer stores more than one chunk of source bytes in a piece.
  if (Codec != nullptr) return Codec->Decompress(data, size, std::size_t(kSectionChunkSize));
  std::vector<uint8_t> output;
  try {
    DecompressBuf(data, static_cast<std::size_t>(size), output,
                  static_cast<std::size_t>(kSectionChunkSize));
  } catch (const EVIZARAEngineError&) {
    throw;
  } catch (...) {
    RaiseError(VIZARA_UNCOMPRESS);
  }
  return output;
}

// Reads the source from its start but writes at the target's current position, so sections can
// follow one another in a stream. The callers hold the locks of both files. An empty source gives
// just the marker and level byte, or nothing at all without a level.
void TFileRegistry::WriteSection(TBaseFile* source, int32_t sourceHandle, TBaseFile* dest,
                                 int32_t destHandle, uint8_t level, void* progressContext,
                                 FileProgressCallback callback, uint16_t progressStep) {
  SectionProgress progress(progressContext, callback, progressStep, source->FileName);
  progress.Report(0);
  if (level != 0) {
    WriteAll(dest, destHandle, CompressedSectionMarker(), kSectionMarkerSize);
    WriteAll(dest, destHandle, &level, 1);
  }
  // The size serves the progress percent alone; the loop below ends on a short read, not on this
  // value.
  int64_t size = source->Seek(sourceHandle, kSeekFromEnd, 0);
  source->Seek(sourceHandle, kSeekFromStart, 0);
  std::vector<uint8_t> chunk(static_cast<std::size_t>(kSectionChunkSize));
  // A source of two and a half chunks takes three reads, the last one short. A source of exactly
  // two chunks also takes three, the last returning 0 and writing nothing.
  for (;;) {
    int32_t n = ReadSome(source, sourceHandle, chunk.data(), kSectionChunkSize);
    if (n > 0) {
      if (level != 0) {
        std::vector<uint8_t> packed = Compress(chunk.data(), n, level);
        uint8_t length[4];
        // The stored length goes first because packed pieces differ in size, and the reader must
        // know how many bytes to hand to Decompress.
        PutI32(length, static_cast<int32_t>(packed.size()));
        WriteAll(dest, destHandle, length, 4);
        WriteAll(dest, destHandle, packed.data(), static_cast<int32_t>(packed.size()));
      } else {
        WriteAll(dest, destHandle, chunk.data(), n);
      }
      progress.Advance(n, size);
    }
    if (n < kSectionChunkSize) break;
  }
  progress.Report(100);
}

// Serves two kinds of input. With sectionSize of zero or more the section lies in a backup stream
// and must yield exactly that many plain bytes; a negative value means a compressed copy that is
// read to its end, with progressTotal as its file size. With a null dest the bytes are read and
// dropped, which moves the stream past the section.
void TFileRegistry::ReadSection(TBaseFile* dest, int32_t destHandle, TBaseFile* stream,
                                int32_t streamHandle, int64_t sectionSize, int64_t progressTotal,
                                void* progressContext, FileProgressCallback callback,
                                uint16_t progressStep) {
  const bool inStream = sectionSize >= 0;
  SectionProgress progress(progressContext, callback, progressStep,
                           dest != nullptr ? dest->FileName : stream->FileName);
  progress.Report(0);

  // The section may begin anywhere in a stream, so its start is kept for the case that the marker
  // test has consumed raw data.
  int64_t start = stream->Seek(streamHandle, kSeekFromCurrent, 0);
  std::array<uint8_t, kSectionMarkerSize> marker{};
  bool compressed = ReadSome(stream, streamHandle, marker.data(), kSectionMarkerSize) ==
                        kSectionMarkerSize &&
                    std::memcmp(marker.data(), CompressedSectionMarker(), kSectionMarkerSize) == 0;
  if (compressed) {
    uint8_t level = 0;
    ReadSome(stream, streamHandle, &level, 1);
    // Progress of a copy counts stored bytes. Taking the marker and level byte off the total lets
    // the sums of n + 4 per piece reach it exactly.
    if (!inStream) progressTotal -= kSectionMarkerSize + 1;
  } else {
    // Also reached when fewer bytes than a marker were left. Going back matters in a backup, where
    // a short raw section may have let the marker read run into the data behind it.
    stream->Seek(streamHandle, kSeekFromStart, start);
  }
  const int64_t total = inStream ? sectionSize : progressTotal;
  if (dest != nullptr) dest->Seek(destHandle, kSeekFromStart, 0);

  int64_t produced = 0;
  if (compressed) {
    // One buffer serves all pieces; the range check on the length below keeps each read inside it.
    std::vector<uint8_t> chunk(static_cast<std::size_t>(kSectionMaxStoredChunk));
    // In a backup the loop stops as soon as the recorded size is produced, so what follows the
    // section stays unread. A recorded size of 0 reads no piece at all.
    while (!inStream || produced < sectionSize) {
      uint8_t length[4] = {0, 0, 0, 0};
      int32_t got = ReadSome(stream, streamHandle, length, 4);
      // Missing length bytes are treated like a zero length and end the loop. That is how a copy
      // finishes; in a backup the check after the loop then raises if bytes are still owed.
      int32_t n = got == 4 ? GetI32(length) : 0;
      if (n == 0) break;
      // Writers never store a chunk longer than twice its source or a negative one.
      if (n < 0 || n > kSectionMaxStoredChunk) RaiseError(VIZARA_UNCOMPRESS);
      if (ReadSome(stream, streamHandle, chunk.data(), n) != n) RaiseError(VIZARA_UNCOMPRESS);
      std::vector<uint8_t> plain = Decompress(chunk.data(), n);
      // A piece that inflates beyond one chunk, or past the size the backup recorded,
      // is damaged: the restored file must not grow beyond what was saved.
      if (plain.size() > static_cast<std::size_t>(kSectionChunkSize) ||
          (inStream && static_cast<int64_t>(plain.size()) > sectionSize - produced))
        RaiseError(VIZARA_UNCOMPRESS);
      if (dest != nullptr && !plain.empty())
        WriteAll(dest, destHandle, plain.data(), static_cast<int32_t>(plain.size()));
      produced += static_cast<int64_t>(plain.size());
      progress.Advance(inStream ? static_cast<int64_t>(plain.size()) : n + 4, total);
    }
    // A backup section that ends before its recorded size is damaged; restoring
    // it silently would lose the rest of the file.
    if (inStream && produced < sectionSize) RaiseError(VIZARA_UNCOMPRESS);
  } else {
    std::vector<uint8_t> chunk(static_cast<std::size_t>(kSectionChunkSize));
    for (;;) {
      int32_t want = kSectionChunkSize;
      if (inStream) {
        if (produced >= sectionSize) break;
        // Never asks for more than the section still holds. With a section of one chunk and 100
        // bytes, the second read asks for 100 and leaves the next section alone.
        want = static_cast<int32_t>(std::min<int64_t>(kSectionChunkSize, sectionSize - produced));
      }
      int32_t n = ReadSome(stream, streamHandle, chunk.data(), want);
      if (n > 0) {
        if (dest != nullptr) WriteAll(dest, destHandle, chunk.data(), n);
        produced += n;
        progress.Advance(n, total);
      }
      // In a backup a short read is no end by itself: reading goes on until the section is
      // complete or nothing more comes. A copy ends at the first short read.
      if (inStream ? n < 1 : n < kSectionChunkSize) break;
    }
    if (inStream && produced < sectionSize) RaiseError(VIZARA_READERR, {.Table = stream->FileName});
  }
  // The target ends where the section ends, whatever it held before.
  if (dest != nullptr) dest->Write(destHandle, nullptr, 0);
  progress.Report(100);
}

// Returns 0, or the negative result of CreateFile when the copy could not be made. Failures while
// copying are raised instead.
int32_t TFileRegistry::CopyToCompressedFile(TBaseFile* source, int32_t sourceHandle,
                                            bool inMemory, std::string_view copyName,
                                            uint8_t level, void* progressContext,
                                            FileProgressCallback callback,
                                            uint16_t progressStep) {
  // The copy is made before the source's lock is taken: registry operations take the
  // registry lock first and object locks inside it, and this keeps that order.
  TBaseFile* copy = nullptr;
  int32_t handle = CreateFile(copyName, inMemory, copy, false, false);
  if (handle < 0) return handle;
  // Declared before the two guards, so on leaving, by return or by exception, the locks are
  // released first and the copy is closed afterwards. That keeps CloseFile, a registry call,
  // outside the object locks.
  struct Closer {
    TFileRegistry& registry;
    TBaseFile* file;
    bool inMemory;
    int32_t handle;
    ~Closer() { registry.CloseFile(file, inMemory, handle); }
  } closer{*this, copy, inMemory, handle};
  FileAccessGuard sourceLock(source);
  FileAccessGuard copyLock(copy);
  WriteSection(source, sourceHandle, copy, handle, level, progressContext, callback, progressStep);
  return 0;
}

// The reverse of CopyToCompressedFile, with the same results: 0, or the negative result of
// OpenFile.
int32_t TFileRegistry::CopyFromCompressedFile(TBaseFile* dest, int32_t destHandle, bool inMemory,
                                              std::string_view copyName, void* progressContext,
                                              FileProgressCallback callback,
                                              uint16_t progressStep) {
  TBaseFile* copy = nullptr;
  bool readOnlyOnDisk = false;
  bool readOnly = true;
  int32_t handle =
      OpenFile(copyName, inMemory, copy, readOnlyOnDisk, readOnly, true, false, false);
  if (handle < 0) return handle;
  // Stands before the guards for the same reason as in CopyToCompressedFile: the file is closed
  // after both locks are gone.
  struct Closer {
    TFileRegistry& registry;
    TBaseFile* file;
    bool inMemory;
    int32_t handle;
    ~Closer() { registry.CloseFile(file, inMemory, handle); }
  } closer{*this, copy, inMemory, handle};
  FileAccessGuard copyLock(copy);
  FileAccessGuard destLock(dest);
  int64_t size = copy->Seek(handle, kSeekFromEnd, 0);
  copy->Seek(handle, kSeekFromStart, 0);
  // The -1 selects reading to the end of the file. ReadSection starts at the current position,
  // hence the rewind after the size was taken.
  ReadSection(dest, destHandle, copy, handle, -1, size, progressContext, callback, progressStep);
  return 0;
}

// Adds one section at the stream's current position. Both handles stay open and remain the
// caller's.
int32_t TFileRegistry::AppendFileToStream(TBaseFile* source, int32_t sourceHandle,
                                          TBaseFile* stream, int32_t streamHandle, uint8_t level,
                                          void* progressContext, FileProgressCallback callback,
                                          uint16_t progressStep) {
  FileAccessGuard sourceLock(source);
  FileAccessGuard streamLock(stream);
  WriteSection(source, sourceHandle, stream, streamHandle, level, progressContext, callback,
               progressStep);
  return 0;
}

// Restores one section from the stream's current position. A negative size is raised to 0, since
// ReadSection would take it for a copy and read on to the end of the stream.
int32_t TFileRegistry::ExtractFileFromStream(TBaseFile* dest, int32_t destHandle,
                                             TBaseFile* stream, int32_t streamHandle,
                                             int64_t sectionSize, void* progressContext,
                                             FileProgressCallback callback,
                                             uint16_t progressStep) {
  FileAccessGuard streamLock(stream);
  FileAccessGuard destLock(dest);
  ReadSection(dest, destHandle, stream, streamHandle, std::max<int64_t>(sectionSize, 0), 0,
              progressContext, callback, progressStep);
  return 0;
}

// The recorded size is that of the plain bytes, so the stored length of a compressed section is
// unknown beforehand. The section is therefore read and decompressed as in a restore, which also
// means that damage in a skipped section is raised.
int32_t TFileRegistry::SkipFileInStream(TBaseFile* stream, int32_t streamHandle,
                                        int64_t sectionSize) {
  FileAccessGuard streamLock(stream);
  ReadSection(nullptr, 0, stream, streamHandle, std::max<int64_t>(sectionSize, 0), 0, nullptr,
              nullptr, 0);
  return 0;
}

}  // namespace vizara
