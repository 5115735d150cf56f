// The per-process registry of shared file objects: one sorted list of open disk files
// and one of every memory file, each behind its own lock. All creation, opening,
// closing, renaming, deletion and listing of engine files by name goes through here,
// so that a name has at most one shared object in the process and the in-use rules
// (exclusive opens, files with open handles) are decided in one place. It also copies
// whole files into and out of compressed sections.
//
// Operations return a handle (positive), 0, or a negative engine error code; they
// raise nothing of their own, except that a section that cannot be written or read
// back whole raises the engine's read, write or decompression error.
// Each operation holds the chosen registry's lock for its whole run; the objects'
// own locks are taken inside it. There is one registry per process, the engine
// object's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base_file.h"

namespace vizara {

// Called while a file is copied into or out of a compressed section: context, the
// name of the table file being copied and a whole percentage (0 to 100).
using FileProgressCallback = void (*)(void* context, const std::string& name, uint16_t percent);

// What compressed sections need from the engine's compression hooks. The output is
// new and owned by the caller. Failures raise 15001 (compress) or 15002
// (decompress) through the engine's error path.
class TSectionCodec {
 public:
  virtual ~TSectionCodec() = default;
  virtual std::vector<uint8_t> Compress(const uint8_t* data, int32_t size, uint8_t level) = 0;
  // limit: the largest inflated size the caller accepts.
  virtual std::vector<uint8_t> Decompress(const uint8_t* data, int32_t size,
                                          std::size_t limit) = 0;
};

// Chunks of a compressed section hold at most this many source bytes; memory files
// and all copies move data in chunks of this size.
inline constexpr int32_t kSectionChunkSize = 65528;
// A stored chunk longer than this (twice a chunk) is a damaged section.
inline constexpr int32_t kSectionMaxStoredChunk = 2 * kSectionChunkSize;
inline constexpr int32_t kSectionMarkerSize = 16;

// The MD5 digest of "VIZARA_COMP" that opens a compressed section with a level.
const uint8_t* CompressedSectionMarker();

class TFileRegistry {
 public:
  TFileRegistry();
  ~TFileRegistry();
  TFileRegistry(const TFileRegistry&) = delete;
  TFileRegistry& operator=(const TFileRegistry&) = delete;

  // The compression service of compressed sections; without one the built-in zlib
  // routines are used. The service must outlive the registry's use of it.
  void SetCodec(TSectionCodec* codec) { Codec = codec; }

  // Memory: names (without directory, without extension unless kept) of registered
  // memory files that match the mask; disk: the operating system's listing.
  void ListFiles(bool inMemory, std::string_view mask, bool keepExtensions,
                 std::vector<std::string>& list);
  // Binary search of the chosen registry; index is the insertion point when absent.
  bool FindFile(std::string_view name, bool inMemory, int& index);
  bool FileExists(std::string_view name, bool inMemory);
  // A name in the directory that no file has; in the per-user folder and in a folder
  // whose claim the process holds (platform/private_folder.h), one of the claim's names.
  std::string MakeTempFileName(std::string_view directory, std::string_view extension,
                               bool inMemory);

  int32_t CreateFile(std::string_view name, bool inMemory, TBaseFile*& file, bool temporary,
                     bool hidden);
  int32_t OpenFile(std::string_view name, bool inMemory, TBaseFile*& file, bool& readOnlyOnDisk,
                   bool& readOnly, bool exclusive, bool temporary, bool hidden);
  int32_t CloseFile(TBaseFile* file, bool inMemory, int32_t handle);
  int32_t RenameFile(std::string_view oldName, bool inMemory, std::string_view newName);
  int32_t DeleteFile(std::string_view name, bool inMemory);

  int32_t CopyToCompressedFile(TBaseFile* source, int32_t sourceHandle, bool inMemory,
                               std::string_view copyName, uint8_t level, void* progressContext,
                               FileProgressCallback callback, uint16_t progressStep);
  int32_t CopyFromCompressedFile(TBaseFile* dest, int32_t destHandle, bool inMemory,
                                 std::string_view copyName, void* progressContext,
                                 FileProgressCallback callback, uint16_t progressStep);
  int32_t AppendFileToStream(TBaseFile* source, int32_t sourceHandle, TBaseFile* stream,
                             int32_t streamHandle, uint8_t level, void* progressContext,
                             FileProgressCallback callback, uint16_t progressStep);
  int32_t ExtractFileFromStream(TBaseFile* dest, int32_t destHandle, TBaseFile* stream,
                                int32_t streamHandle, int64_t sectionSize, void* progressContext,
                                FileProgressCallback callback, uint16_t progressStep);
  int32_t SkipFileInStream(TBaseFile* stream, int32_t streamHandle, int64_t sectionSize);

  void LockPhysicalFiles() { PhysicalLock.lock(); }
  void UnlockPhysicalFiles() { PhysicalLock.unlock(); }
  void LockMemoryFiles() { MemoryLock.lock(); }
  void UnlockMemoryFiles() { MemoryLock.unlock(); }
  // Free every object of that registry, last first (the caller holds its lock).
  void FreePhysicalFiles();
  void FreeMemoryFiles();

  std::vector<std::unique_ptr<TBaseFile>> PhysicalFiles;
  std::vector<std::unique_ptr<TBaseFile>> MemoryFiles;

 private:
  std::vector<std::unique_ptr<TBaseFile>>& List(bool inMemory) {
    return inMemory ? MemoryFiles : PhysicalFiles;
  }
  std::recursive_mutex& Lock(bool inMemory) { return inMemory ? MemoryLock : PhysicalLock; }
  std::unique_ptr<TBaseFile> NewFile(std::string_view name, bool inMemory);
  int IndexOf(TBaseFile* file, bool inMemory);
  std::vector<uint8_t> Compress(const uint8_t* data, int32_t size, uint8_t level);
  std::vector<uint8_t> Decompress(const uint8_t* data, int32_t size);
  // Reads a section from the stream's position into dest (or only counts it when
  // dest is none); sectionSize < 0 reads to the end of a compressed copy.
  void ReadSection(TBaseFile* dest, int32_t destHandle, TBaseFile* stream, int32_t streamHandle,
                   int64_t sectionSize, int64_t progressTotal, void* progressContext,
                   FileProgressCallback callback, uint16_t progressStep);
  void WriteSection(TBaseFile* source, int32_t sourceHandle, TBaseFile* dest, int32_t destHandle,
                    uint8_t level, void* progressContext, FileProgressCallback callback,
                    uint16_t progressStep);

  TSectionCodec* Codec = nullptr;
  std::recursive_mutex PhysicalLock;
  std::recursive_mutex MemoryLock;
};

// The registry of the process's engine object (TDataEngine::Files).
TFileRegistry& EngineFileRegistry();

}  // namespace vizara
