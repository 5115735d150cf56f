// The BLOB file of a table and the in-memory BLOB value.
//
// TBlobFile is the buffered file of the values of a table's BLOB fields: a 512-byte
// header (byte 33 the header-changed flag; the common part heads the free-block chain)
// followed by blocks of the table's BLOB block size. A value occupies a chain of
// blocks; every block but the last is full, and the first carries the value's stored
// length. TBlock is one cached block: its 18-byte header and its payload.
//
// Invariants: while open the block size lies between 19 and 65,536 bytes, so no block
// image or payload is sized from a damaged value; a block read or write never reaches
// past the payload (offset + count are checked, a damaged used-byte count included);
// Data of a block is always allocated for the whole payload and DataSize follows
// UsedBytes. In an encrypted table the header and every block image (block header
// included) are enciphered as whole buffers.
//
// TBlobBuffer is the value of one BLOB a cursor has opened; the cursor's list of open
// BLOBs owns it.
//
// REQUIRES: external synchronisation (the shared table's users serialise access).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/buffered_file.h"
#include "engine/core/data_file.h"
#include "engine/core/field_descriptor.h"
#include "engine/core/index_blob_table.h"
#include "engine/core/safe_object.h"

namespace vizara {

class TDataCursor;

inline constexpr int32_t kBlobHeaderSize = 512;
inline constexpr int32_t kBlockHeaderSize = 18;
inline constexpr int32_t kMaxBlobBlockSize = 65536;

namespace blob_header {
inline constexpr int32_t kChangedFlag = 33;
}  // namespace blob_header

namespace block_header {
inline constexpr int32_t kPriorBlock = 0;
inline constexpr int32_t kNextBlock = 4;
inline constexpr int32_t kUsedBytes = 8;
inline constexpr int32_t kBlobID = 10;
inline constexpr int32_t kBlobSize = 14;
}  // namespace block_header
static_assert(block_header::kBlobSize + 4 == kBlockHeaderSize);

class TBlock : public TBuffer {
 public:
  // payload is the block size - 18; with an owner it is the owner's PayloadSize.
  TBlock(TBufferedFile* owner, TIndexBlobTable* table, int32_t payload);

  void Assign(const TBuffer& other) override;
  void Clear(int32_t kindArgument) override;
  void Load(const uint8_t* image) override;
  void Save(uint8_t* image) override;
  bool SizedFor(int32_t payload) const override { return payload == PayloadBytes; }

  uint16_t GetUsedBytes() const { return UsedBytes; }
  // A count above the payload raises 10029.
  void SetUsedBytes(uint16_t count);
  int32_t GetBlobSize() const { return BlobSize; }
  void SetBlobSize(int32_t size);
  int32_t GetBlobID() const { return BlobID; }
  void SetBlobID(int32_t id);
  int32_t GetPriorBlock() const { return PriorBlock; }
  void SetPriorBlock(int32_t block);
  int32_t GetNextBlock() const { return NextBlock; }
  void SetNextBlock(int32_t block);
  // Copies at most UsedBytes bytes from offset; returns the count copied. A range past
  // the payload, or a damaged used-byte count, raises 10029.
  int32_t ReadData(int32_t offset, int32_t count, void* destination);
  // UsedBytes := offset + count; returns count. A range past the payload raises 10029.
  int32_t WriteData(int32_t offset, int32_t count, const void* source);

  int32_t Payload() const { return PayloadBytes; }

  int32_t PriorBlock = 0;
  int32_t NextBlock = 0;
  uint16_t UsedBytes = 0;
  int32_t BlobID = 0;
  int32_t BlobSize = 0;

 private:
  [[noreturn]] void InvalidLength() const;
  TIndexBlobTable* CipherTable;
  int32_t PayloadBytes;
};

class TBlobFile : public TBufferedFile {
 public:
  explicit TBlobFile(TIndexBlobTable* table, TFileRegistry* registry = nullptr);
  ~TBlobFile() override;

  std::string GetContextName() const override;
  void Open() override;
  void CreateNew() override;

  std::unique_ptr<TBuffer> NewBuffer() override;
  [[noreturn]] void RaiseBuffersCorrupt() override;
  void CheckSizeLimit() override;
  void AllocItemNumber() override;
  int32_t MaxBufferCount() override;
  int32_t MaxReadAhead() override { return 1; }
  int32_t ImageSize() override;
  int32_t PayloadSize() override;
  int64_t HeaderSize() override { return kBlobHeaderSize; }
  int32_t LastItemNumber() override;
  int32_t ChangeCounter() override;
  uint8_t MRUProbeCount() override { return 4; }
  uint8_t GrowStep() override { return 32; }
  int32_t ReadAheadCount(TCacheCursor* cursor, int32_t direction) override;

  void LoadHeader() override;
  bool SaveHeader(bool force) override;
  void HeaderChanged() override;
  void ResetHeader() override;
  void CheckHeader() override;
  bool VerifyRepair(TCacheCursor* cursor, bool verifyOnly) override;
  bool RefreshHeader() override;

  int32_t GetNextFreeBlock() const;
  void SetFirstFreeBlock(int32_t block);
  bool IsValidBlockPointer(int32_t block) const;
  void CopyHeader(uint8_t* destination) const;
  void ReadRemoteHeader(const ReplyItemReader& readItem);

  std::array<uint8_t, kBlobHeaderSize> Header{};
  // Set for a repair's open: a block size no block can have is not refused (the
  // repair finds the size the blocks have, see blob_block_size.h).
  bool AnyBlockSize = false;

 private:
  ErrorContext Context() const;
  bool Encrypted() const;
  int32_t NextBlockNumber() const;
  void SetChangedFlag(bool on) { Header[blob_header::kChangedFlag] = on ? 1 : 0; }
  TIndexBlobTable* BlobTable;
};

class TBlobBuffer : public TSafeObject {
 public:
  explicit TBlobBuffer(TDataCursor* cursor);
  ~TBlobBuffer() override;

  // A size that differs marks the value modified; kept bytes stay, new bytes are zero.
  void SetSize(int32_t size);
  void IncOpenCount() { ++OpenCount; }
  void DecOpenCount() {
    if (OpenCount > 0) --OpenCount;
  }
  void SaveOriginal();
  // Through the engine's compression hooks, at the field's compression level; nothing
  // for a level of 0 or an empty value. Failures raise 15001 / 15002.
  void Compress();
  void Decompress();

  TDataCursor* Cursor = nullptr;
  bool Modified = false;
  int32_t BlobStamp = 0;
  FieldDescriptor Field;
  int32_t FirstBlock = 0;
  int32_t RecordNumber = 0;
  std::vector<uint8_t> Data;
  std::vector<uint8_t> OldData;
  int32_t Size = 0;
  int32_t OldSize = 0;
  uint8_t OpenMode = 0;
  int16_t OpenCount = 0;
  bool Internal = false;
  int32_t RemoteHandle = 0;
  // A remote value: the reference its record held before the open, which the record
  // gets back when the value is freed (the server's buffer goes then).
  int32_t StoredReference = 0;
};

}  // namespace vizara
