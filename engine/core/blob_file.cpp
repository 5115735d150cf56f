/*
 * Stores BLOBs as chains of fixed-size blocks behind a file header. TBlock converts one block
 * between its disk image and its fields, TBlobFile keeps the header in memory and supplies the
 * buffer cache with sizes, counts and new blocks, and TBlobBuffer holds a whole BLOB value with
 * its original and its compression. Header setters mostly just raise the changed flag; SaveHeader
 * later writes the header out and advances the change counter, by which RefreshHeader notices that
 * the file has changed. Enciphering happens at the edge, on images, so the fields in memory stay
 * plain.
 */
#include "engine/core/blob_file.h"

#include <algorithm>
#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/table_format.h"

namespace vizara {

namespace {

SignatureDigest ToSignature(const TMD5Digest& digest) {
  SignatureDigest s;
  std::copy(digest.begin(), digest.end(), s.begin());
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------
// TBlock

TBlock::TBlock(TBufferedFile* owner, TIndexBlobTable* table, int32_t payload)
    : TBuffer(owner),
      CipherTable(table),
      PayloadBytes(owner != nullptr ? std::max(owner->PayloadSize(), 0) : std::max(payload, 0)) {
  // Data gets room for the whole payload at once, while the data size tracks the part in use; Load
  // and Save copy full payloads whatever that size is.
  if (Data.size() < size_t(PayloadBytes)) Data.resize(size_t(PayloadBytes), 0);
  SetDataSize(0);
}

// Names the database and table when the owner is a BLOB file with a table; any other block raises
// the bare code.
void TBlock::InvalidLength() const {
  auto* file = dynamic_cast<const TBlobFile*>(Owner);
  if (file != nullptr && file->Table != nullptr) {
    RaiseError(VIZARA_INVALIDBLOBLEN,
               {.Database = file->Table->DatabaseName(), .Table = file->Table->TableName()});
  }
  RaiseError(VIZARA_INVALIDBLOBLEN);
}

void TBlock::Assign(const TBuffer& other) {
  TBuffer::Assign(other);
  // Links, stamp and lengths exist just in a TBlock; from another kind of buffer the base part
  // alone is taken.
  if (const auto* block = dynamic_cast<const TBlock*>(&other)) {
    PriorBlock = block->PriorBlock;
    NextBlock = block->NextBlock;
    UsedBytes = block->UsedBytes;
    BlobID = block->BlobID;
    BlobSize = block->BlobSize;
  }
}

void TBlock::Clear(int32_t) {
  std::fill(Data.begin(), Data.end(), 0);
  SetDataSize(0);
  PriorBlock = 0;
  NextBlock = 0;
  UsedBytes = 0;
  BlobID = 0;
  BlobSize = 0;
  Changed = false;
}

void TBlock::Load(const uint8_t* image) {
  // The image belongs to the cache's read block: an enciphered one is deciphered in a
  // copy of its own.
  std::vector<uint8_t> deciphered;
  const uint8_t* plain = image;
  if (CipherTable != nullptr && CipherTable->IsEncrypted()) {
    const int32_t imageSize = PayloadBytes + kBlockHeaderSize;
    deciphered.assign(image, image + imageSize);
    CipherTable->DecryptBuffer(deciphered.data(), imageSize);
    plain = deciphered.data();
  }
  PriorBlock = GetI32(plain + block_header::kPriorBlock);
  NextBlock = GetI32(plain + block_header::kNextBlock);
  UsedBytes = GetU16(plain + block_header::kUsedBytes);
  BlobID = GetI32(plain + block_header::kBlobID);
  BlobSize = GetI32(plain + block_header::kBlobSize);
  // A damaged used-byte count is kept for the verification to report; the data size
  // never leaves the payload. The whole payload is copied in just after.
  SetDataSizeForOverwrite(std::min<int32_t>(UsedBytes, PayloadBytes));
  if (PayloadBytes > 0) std::memcpy(Data.data(), plain + kBlockHeaderSize, size_t(PayloadBytes));
  Changed = false;
}

// Fills the caller's image, which must hold the block header plus the full payload, not merely the
// used bytes. Writing it to disk is left to the caller, although Changed is cleared here.
void TBlock::Save(uint8_t* image) {
  const int32_t imageSize = PayloadBytes + kBlockHeaderSize;
  PutI32(image + block_header::kPriorBlock, PriorBlock);
  PutI32(image + block_header::kNextBlock, NextBlock);
  PutU16(image + block_header::kUsedBytes, UsedBytes);
  PutI32(image + block_header::kBlobID, BlobID);
  PutI32(image + block_header::kBlobSize, BlobSize);
  if (PayloadBytes > 0) std::memcpy(image + kBlockHeaderSize, Data.data(), size_t(PayloadBytes));
  // Header and payload are enciphered together, so this has to follow all the writes into the
  // image. Load deciphers the same length.
  if (CipherTable != nullptr && CipherTable->IsEncrypted()) {
    CipherTable->EncryptBuffer(image, imageSize);
  }
  Changed = false;
}

// Like the setters below, marks the block changed only when the value differs, so storing an equal
// value causes no needless write.
void TBlock::SetUsedBytes(uint16_t count) {
  if (count > PayloadBytes) InvalidLength();
  if (UsedBytes == count) return;
  UsedBytes = count;
  SetDataSize(count);
  Changed = true;
}

void TBlock::SetBlobSize(int32_t size) {
  if (BlobSize == size) return;
  BlobSize = size;
  Changed = true;
}

void TBlock::SetBlobID(int32_t id) {
  if (BlobID == id) return;
  BlobID = id;
  Changed = true;
}

void TBlock::SetPriorBlock(int32_t block) {
  if (PriorBlock == block) return;
  PriorBlock = block;
  Changed = true;
}

void TBlock::SetNextBlock(int32_t block) {
  if (NextBlock == block) return;
  NextBlock = block;
  Changed = true;
}

int32_t TBlock::ReadData(int32_t offset, int32_t count, void* destination) {
  if (offset < 0 || count < 0 || int64_t(offset) + count > PayloadBytes) InvalidLength();
  // Load keeps a damaged used count as it found it; a block with one above the payload is refused
  // here before its data is used.
  if (UsedBytes > PayloadBytes) InvalidLength();
  count = std::min<int32_t>(count, UsedBytes);
  if (count > 0) std::memcpy(destination, Data.data() + offset, size_t(count));
  return count;
}

int32_t TBlock::WriteData(int32_t offset, int32_t count, const void* source) {
  if (offset < 0 || count < 0 || int64_t(offset) + count > PayloadBytes) InvalidLength();
  // The used part ends where this write ends, so a write can shorten the block: with 300 bytes
  // used, writing 50 at offset 100 leaves 150.
  SetUsedBytes(uint16_t(offset + count));
  if (count > 0) std::memcpy(Data.data() + offset, source, size_t(count));
  // SetUsedBytes leaves the flag alone when the length stays the same, yet the bytes may differ.
  Changed = true;
  return count;
}

// ---------------------------------------------------------------------------------
// TBlobFile

TBlobFile::TBlobFile(TIndexBlobTable* table, TFileRegistry* registry)
    : TBufferedFile(table, registry), BlobTable(table) {}

TBlobFile::~TBlobFile() = default;

// Without a table the file name stands in for the table name in error messages.
ErrorContext TBlobFile::Context() const {
  if (BlobTable == nullptr) return {.Table = GetContextName()};
  return {.Database = BlobTable->DatabaseName(), .Table = BlobTable->TableName()};
}

bool TBlobFile::Encrypted() const { return BlobTable != nullptr && BlobTable->IsEncrypted(); }

int32_t TBlobFile::NextBlockNumber() const { return GetHeaderNextItem(Header.data()); }

std::string TBlobFile::GetContextName() const {
  return BlobTable != nullptr ? BlobTable->TableName() : FileName;
}

// Loads the header, then checks the stamp and the block size before the cache is reset, so a file
// that fails either check raises before any block is read through it.
void TBlobFile::Open() {
  TBufferedFile::Open();
  Header.fill(0);
  LoadHeader();
  TDataEngine* engine = DataEngine();
  if (engine != nullptr) {
    const uint16_t code =
        CheckTableFileStamp(Header.data(), ToSignature(engine->EngineSignatureDigest),
                            ToSignature(engine->DefaultSignatureDigest));
    if (code != 0) RaiseError(code, Context());
  } else if (GetHeaderVersion(Header.data()) != kTableFileVersion) {
    // Without an engine there is no signature to compare, so the version decides alone: below 7 is
    // an old file, and any other mismatch counts as a bad signature.
    RaiseError(GetHeaderVersion(Header.data()) < 7 ? VIZARA_OLDVERSION : VIZARA_BADSIGNATURE,
               Context());
  }
  // Block images and payloads are sized from the block size: a value no block can
  // have is refused before anything is read with it, except by a repair, which reads
  // images sized within the bounds until it has found the size the blocks have.
  const int32_t blockSize = BlobTable != nullptr ? BlobTable->BlobBlockSize() : 0;
  if (!AnyBlockSize && (blockSize <= kBlockHeaderSize || blockSize > kMaxBlobBlockSize)) {
    RaiseBuffersCorrupt();
  }
  ResetCache();
}

// Prepares the header in memory only; the raised flag makes the next SaveHeader write it.
void TBlobFile::CreateNew() {
  TBufferedFile::CreateNew();
  Header.fill(0);
  SetHeaderVersion(Header.data(), kTableFileVersion);
  if (TDataEngine* engine = DataEngine()) {
    SetHeaderSignature(Header.data(), ToSignature(engine->EngineSignatureDigest));
  }
  // The field holds the number the next new block will get, so 1 stands for a file without blocks.
  SetHeaderNextItem(Header.data(), 1);
  SetChangedFlag(true);
}

std::unique_ptr<TBuffer> TBlobFile::NewBuffer() {
  return std::make_unique<TBlock>(this, BlobTable, PayloadSize());
}

void TBlobFile::RaiseBuffersCorrupt() { RaiseError(VIZARA_MEMOCORRUPT, Context()); }

void TBlobFile::CheckSizeLimit() {
  TDataEngine* engine = DataEngine();
  // A limit of 0 or below means no limit, and a file that ends exactly at the limit still passes.
  if (engine != nullptr && engine->MaxFileSize > 0 && GetEndOffset() > engine->MaxFileSize) {
    RaiseError(VIZARA_TABLEFULL, Context());
  }
}

void TBlobFile::AllocItemNumber() {
  // Added as unsigned because overflow of a signed integer is undefined.
  SetHeaderNextItem(Header.data(), int32_t(uint32_t(NextBlockNumber()) + 1u));
  SetChangedFlag(true);
}

int32_t TBlobFile::MaxBufferCount() {
  TDataEngine* engine = DataEngine();
  const int32_t budget = engine != nullptr ? engine->MaxTableBlobBufferSize : 32768;
  const int32_t count = engine != nullptr ? engine->MaxTableBlobBufferCount : 8192;
  return BudgetBufferCount(budget, PayloadSize(), 56, count);
}

// The clamp keeps the image at least as large as a block header, so the payload is never negative
// and VerifyRepair never divides by zero, even with a damaged block size or no table.
int32_t TBlobFile::ImageSize() {
  const int32_t size = BlobTable != nullptr ? BlobTable->BlobBlockSize() : 0;
  return std::clamp(size, kBlockHeaderSize, kMaxBlobBlockSize);
}

int32_t TBlobFile::PayloadSize() { return ImageSize() - kBlockHeaderSize; }

// A damaged next block number of 0 or below means no blocks.
int32_t TBlobFile::LastItemNumber() { return std::max(NextBlockNumber(), 1) - 1; }

int32_t TBlobFile::ChangeCounter() { return GetHeaderChangeCounter(Header.data()); }

int32_t TBlobFile::ReadAheadCount(TCacheCursor* cursor, int32_t) {
  if (cursor == nullptr) return 1;
  // The outer bound keeps the upper limit at 1 or more, so a ReadAheadLimit of 0 still reads the
  // requested block.
  return std::clamp(cursor->GetBlobReadAheadCount(ReadAheadLimit), 1, std::max(ReadAheadLimit, 1));
}

void TBlobFile::LoadHeader() {
  {
    // The lock covers Seek and Read together, since another handle could move the shared position
    // between them; deciphering needs no lock and happens after it.
    FileAccessGuard guard(File);
    Seek(kSeekFromStart, 0);
    Read(Header.data(), kBlobHeaderSize);
  }
  if (Encrypted()) BlobTable->DecryptBuffer(Header.data(), kBlobHeaderSize);
  // SaveHeader makes its image before it clears the flag, so the stored byte can be set although a
  // freshly loaded header has nothing to save.
  SetChangedFlag(false);
}

// Returns whether it wrote. The counter advances before the image is made, so the new value
// reaches the file and a later RefreshHeader elsewhere sees it differ.
bool TBlobFile::SaveHeader(bool force) {
  if (!force && Header[blob_header::kChangedFlag] != 1) return false;
  SetHeaderChangeCounter(Header.data(),
                         int32_t(uint32_t(GetHeaderChangeCounter(Header.data())) + 1u));
  // Enciphering works in place, so it is done on a copy and Header stays readable.
  std::array<uint8_t, kBlobHeaderSize> image = Header;
  if (Encrypted()) BlobTable->EncryptBuffer(image.data(), kBlobHeaderSize);
  WriteAt(0, image.data(), kBlobHeaderSize);
  if (BlobTable != nullptr) BlobTable->SetWritten();
  SetChangedFlag(false);
  return true;
}

// Advances the counter without writing. SaveHeader will advance it once more, which does no harm
// because RefreshHeader tests only for a difference.
void TBlobFile::HeaderChanged() {
  SetHeaderChangeCounter(Header.data(),
                         int32_t(uint32_t(GetHeaderChangeCounter(Header.data())) + 1u));
  SetChangedFlag(true);
  if (BlobTable != nullptr) BlobTable->SetWritten();
}

void TBlobFile::ResetHeader() {
  TBufferedFile::ResetHeader();
  SetHeaderVersion(Header.data(), kTableFileVersion);
  SetHeaderChangeCounter(Header.data(), 0);
  SetHeaderNextItem(Header.data(), 1);
  SetHeaderFirstFree(Header.data(), 0);
  SetChangedFlag(true);
}

void TBlobFile::CheckHeader() {
  // The free list must start at 0, meaning none, or at a block the file counts as its own.
  if (!IsValidBlockPointer(GetHeaderFirstFree(Header.data()))) {
    RaiseError(VIZARA_HEADERCORRUPT, Context());
  }
}

// Checks the file from the outside in: length, then block count, then free list, each step relying
// on the one before. Returns false when anything was wrong, even if it was repaired.
bool TBlobFile::VerifyRepair(TCacheCursor* cursor, bool verifyOnly) {
  bool clean = true;
  auto report = [&](const std::string& text) {
    clean = false;
    if (cursor != nullptr) cursor->DoLogMessage(verifyOnly ? text : text + ", error fixed");
  };
  const int64_t blockSize = ImageSize();

  int64_t size = GetSize();
  if (size > kBlobHeaderSize && (size - kBlobHeaderSize) % blockSize != 0) {
    report("BLOB blocks not aligned on even block size boundaries");
    if (!verifyOnly) {
      // With 512-byte blocks and 1300 bytes after the header the remainder is 276; seeking back by
      // it from the end leaves the position after block 2, where the file is cut.
      const int64_t remainder = (size - kBlobHeaderSize) % blockSize;
      {
        FileAccessGuard guard(File);
        Seek(kSeekFromEnd, -remainder);
        Write(nullptr, 0);
      }
      if (BlobTable != nullptr && BlobTable->ForceBufferFlush()) Flush();
    }
  }

  // Read again because a repair may just have cut the file.
  size = GetSize();
  const int64_t blocks = std::max<int64_t>(size - kBlobHeaderSize, 0) / blockSize;
  if (NextBlockNumber() != blocks + 1) {
    report("Physical BLOB block count not correct");
    // A verify writes nothing, but a count past the end of the file would send its
    // walks past the end (and size its block claims by it): it counts, in memory, only
    // the blocks the file holds.
    if (!verifyOnly || NextBlockNumber() > blocks + 1) {
      SetHeaderNextItem(Header.data(), int32_t(blocks + 1));
    }
  }

  // Has to follow the count correction, as the pointer is judged against NextBlockNumber.
  if (!IsValidBlockPointer(GetHeaderFirstFree(Header.data()))) {
    report("Invalid free BLOB block pointer in header");
    if (!verifyOnly) SetHeaderFirstFree(Header.data(), 0);
  }

  // A repair marks the header changed even when it found nothing wrong, so the next SaveHeader
  // writes it.
  if (!verifyOnly) {
    SetHeaderVersion(Header.data(), kTableFileVersion);
    SetChangedFlag(true);
  }
  return clean;
}

// Replaces the header in memory, including changes not yet saved, and tells whether the counter
// moved.
bool TBlobFile::RefreshHeader() {
  const int32_t before = ChangeCounter();
  LoadHeader();
  return ChangeCounter() != before;
}

// Prefers the head of the free list and otherwise gives the number just past the last block. It
// reserves nothing: until SetFirstFreeBlock or AllocItemNumber updates the header, a second call
// gives the same block.
int32_t TBlobFile::GetNextFreeBlock() const {
  const int32_t first = GetHeaderFirstFree(Header.data());
  return first != 0 ? first : NextBlockNumber();
}

void TBlobFile::SetFirstFreeBlock(int32_t block) {
  if (GetHeaderFirstFree(Header.data()) == block) return;
  SetHeaderFirstFree(Header.data(), block);
  SetChangedFlag(true);
}

bool TBlobFile::IsValidBlockPointer(int32_t block) const {
  return block == 0 || (block >= 1 && block < NextBlockNumber());
}

void TBlobFile::CopyHeader(uint8_t* destination) const {
  std::memcpy(destination, Header.data(), kBlobHeaderSize);
}

void TBlobFile::ReadRemoteHeader(const ReplyItemReader& readItem) {
  const std::vector<uint8_t> header = readItem();
  // The size is checked first because the copy below takes a full header's length from the item.
  // Unlike LoadHeader, nothing is deciphered here.
  if (header.size() != size_t(kBlobHeaderSize)) RaiseError(VIZARA_HEADERCORRUPT, Context());
  std::memcpy(Header.data(), header.data(), kBlobHeaderSize);
}

// ---------------------------------------------------------------------------------
// TBlobBuffer

TBlobBuffer::TBlobBuffer(TDataCursor* cursor) : Cursor(cursor) {}

TBlobBuffer::~TBlobBuffer() = default;

// Keeps the leading bytes and fills any growth with zeros. An equal size returns early and leaves
// Modified as it was.
void TBlobBuffer::SetSize(int32_t size) {
  if (size < 0) RaiseError(VIZARA_INVALIDBLOBLEN);
  if (size == Size) return;
  Modified = true;
  Data.resize(size_t(size), 0);
  Size = size;
}

// Takes a copy of its own, so later edits of Data leave the original value intact. Data must hold
// at least Size bytes.
void TBlobBuffer::SaveOriginal() {
  OldData.assign(Data.begin(), Data.begin() + Size);
  OldSize = Size;
}

// Replaces the value by its compressed form, and Size becomes the compressed length. Empty values
// and fields without compression pass through untouched, so they need no engine.
void TBlobBuffer::Compress() {
  if (Field.Compression == 0 || Size <= 0) return;
  TDataEngine* engine = DataEngine();
  if (engine == nullptr) RaiseError(VIZARA_COMPRESS);
  std::vector<uint8_t> output = engine->Compress(Data.data(), Size, Field.Compression);
  // Data is replaced only after the engine has returned, so an exception from it leaves the value
  // as it was.
  Data = std::move(output);
  Size = int32_t(Data.size());
}

// The reverse of Compress, with the same conditions for doing nothing. It does not detect whether
// the data is compressed, so calls must be paired with Compress.
void TBlobBuffer::Decompress() {
  if (Field.Compression == 0 || Size <= 0) return;
  TDataEngine* engine = DataEngine();
  if (engine == nullptr) RaiseError(VIZARA_UNCOMPRESS);
  std::vector<uint8_t> output = engine->Decompress(Data.data(), Size);
  Data = std::move(output);
  Size = int32_t(Data.size());
}

}  // namespace vizara
