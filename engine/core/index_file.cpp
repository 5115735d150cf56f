/*
 * Keeps a table's index file in step with its in-memory header and descriptors, and supplies the
 * page buffers and limits that the buffered-file base works with. Open loads the header, checks it
 * against the engine and only then reads the descriptors, because the header's secondary count
 * decides which slots are filled. Saving works on copies, so the definitions stay in plain form
 * while the bytes on disk may be enciphered. The change counter in the header links writers and
 * readers: SaveHeader raises it and RefreshHeader compares it. The table pointer may be null, and
 * most helpers then fall back to neutral values.
 */
#include "engine/core/index_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_error.h"
#include "engine/core/table_format.h"

namespace vizara {

namespace {

// Finds no field at all, so the definitions can be given a field source even when there is no
// table.
class TNoFields : public TIndexFieldSource {
 public:
  const FieldDescriptor* FieldAtPosition(int32_t) const override { return nullptr; }
  const FieldDescriptor* FieldByNumber(int32_t) const override { return nullptr; }
};

SignatureDigest ToSignature(const TMD5Digest& digest) {
  SignatureDigest s;
  std::copy(digest.begin(), digest.end(), s.begin());
  return s;
}

}  // namespace

TIndexFile::TIndexFile(TIndexBlobTable* table, TFileRegistry* registry)
    : TBufferedFile(table, registry), IndexTable(table) {
  // The callback captures this object's address and tests the table each time it runs.
  Definitions.OnHeaderChanged = [this] {
    if (IndexTable != nullptr) IndexTable->SetWritten();
  };
}

TIndexFile::~TIndexFile() = default;

ErrorContext TIndexFile::Context() const {
  if (IndexTable == nullptr) return {.Table = GetContextName()};
  return {.Database = IndexTable->DatabaseName(), .Table = IndexTable->TableName()};
}

bool TIndexFile::Encrypted() const { return IndexTable != nullptr && IndexTable->IsEncrypted(); }

const TIndexFieldSource& TIndexFile::Fields() const {
  static const TNoFields none;
  return IndexTable != nullptr ? IndexTable->DataFields() : none;
}

std::string TIndexFile::GetContextName() const {
  return IndexTable != nullptr ? IndexTable->TableName() : FileName;
}

void TIndexFile::Open() {
  TBufferedFile::Open();
  Definitions.ClearHeader();
  Definitions.ClearDescriptors();
  LoadHeader();
  TDataEngine* engine = DataEngine();
  if (engine != nullptr) {
    // With an engine, the stamp is checked against both its own and its default signature; without
    // one, only the version number can be compared.
    const uint16_t code =
        CheckTableFileStamp(Definitions.Header.data(), ToSignature(engine->EngineSignatureDigest),
                            ToSignature(engine->DefaultSignatureDigest));
    if (code != 0) RaiseError(code, Context());
  } else if (GetHeaderVersion(Definitions.Header.data()) != kTableFileVersion) {
    // A version of 6 is reported as old; a version of 7 or more that is not the current one is
    // reported as a bad signature.
    RaiseError(
        GetHeaderVersion(Definitions.Header.data()) < 7 ? VIZARA_OLDVERSION : VIZARA_BADSIGNATURE,
        Context());
  }
  if (Definitions.GetSecondaryCount() > kMaxSecondaryIndexes) {
    RaiseError(VIZARA_HEADERCORRUPT, Context());
  }
  // Every page image and entry area is sized from the page size: a value no page can
  // have is refused before anything is read with it.
  const int32_t pageSize = IndexTable != nullptr ? IndexTable->IndexPageSize() : 0;
  // Sizes 13 and 65,537 are refused, 14 and 65,536 pass. Without a table the size is 0, so opening
  // stops here.
  if (pageSize <= kIndexPageHeaderSize || pageSize > kMaxIndexPageSize) RaiseBuffersCorrupt();
  ReadDescriptors();
  ResetCache();
}

void TIndexFile::Close() {
  Definitions.ClearDescriptors();
  TBufferedFile::Close();
}

void TIndexFile::CreateNew() {
  TBufferedFile::CreateNew();
  Definitions.ClearHeader();
  Definitions.ClearDescriptors();
  uint8_t* h = Definitions.Header.data();
  SetHeaderVersion(h, kTableFileVersion);
  if (TDataEngine* engine = DataEngine()) {
    SetHeaderSignature(h, ToSignature(engine->EngineSignatureDigest));
  }
  // Pages are numbered from 1, so a next item of 1 means that the file has no pages yet.
  SetHeaderNextItem(h, 1);
  HeaderChanged();
}

std::unique_ptr<TBuffer> TIndexFile::NewBuffer() {
  // The page keeps pointers to the definitions and the table, and TPage::Clear takes its key
  // layout from the slot's descriptor, so both must outlive the page.
  return std::make_unique<TPage>(this, &Definitions, IndexTable, PayloadSize());
}

void TIndexFile::RaiseBuffersCorrupt() { RaiseError(VIZARA_INDEXCORRUPT, Context()); }

void TIndexFile::CheckSizeLimit() {
  TDataEngine* engine = DataEngine();
  // A limit of zero or less means no limit, and a file that ends exactly at the limit is still
  // accepted.
  if (engine != nullptr && engine->MaxFileSize > 0 && GetEndOffset() > engine->MaxFileSize) {
    RaiseError(VIZARA_TABLEFULL, Context());
  }
}

void TIndexFile::AllocItemNumber() {
  uint8_t* h = Definitions.Header.data();
  // Adding as unsigned makes the step past 2,147,483,647 wrap instead of being a signed overflow.
  SetHeaderNextItem(h, int32_t(uint32_t(GetHeaderNextItem(h)) + 1u));
  HeaderChanged();
}

int32_t TIndexFile::MaxBufferCount() {
  TDataEngine* engine = DataEngine();
  const int32_t budget = engine != nullptr ? engine->MaxTableIndexBufferSize : 65536;
  const int32_t count = engine != nullptr ? engine->MaxTableIndexBufferCount : 8192;
  return BudgetBufferCount(budget, PayloadSize(), 56, count);
}

int32_t TIndexFile::ImageSize() {
  const int32_t size = IndexTable != nullptr ? IndexTable->IndexPageSize() : 0;
  // Without a table the size 0 becomes 13, which keeps the payload from going negative and the
  // page count in VerifyRepair from dividing by zero.
  return std::clamp(size, kIndexPageHeaderSize, kMaxIndexPageSize);
}

int32_t TIndexFile::PayloadSize() { return ImageSize() - kIndexPageHeaderSize; }

int32_t TIndexFile::ChangeCounter() { return GetHeaderChangeCounter(Definitions.Header.data()); }

// Overwrites the header in memory, so changes not yet saved are lost.
void TIndexFile::LoadHeader() {
  {
    FileAccessGuard guard(File);
    Seek(kSeekFromStart, 0);
    Read(Definitions.Header.data(), kIndexHeaderSize);
  }
  if (Encrypted()) IndexTable->DecryptBuffer(Definitions.Header.data(), kIndexHeaderSize);
  // The flag is part of the image just read, so the value that came from disk must be replaced.
  Definitions.SetHeaderChangedFlag(false);
}

bool TIndexFile::SaveHeader(bool force) {
  if (!force && !Definitions.IsHeaderChanged()) return false;
  uint8_t* h = Definitions.Header.data();
  // Raised before the copy is taken, so the written image carries the new counter.
  SetHeaderChangeCounter(h, int32_t(uint32_t(GetHeaderChangeCounter(h)) + 1u));
  std::array<uint8_t, kIndexHeaderSize> image = Definitions.Header;
  if (Encrypted()) IndexTable->EncryptBuffer(image.data(), kIndexHeaderSize);
  WriteAt(0, image.data(), kIndexHeaderSize);
  if (IndexTable != nullptr) IndexTable->SetWritten();
  // Cleared only after the write; if that throws, the header still counts as changed.
  Definitions.SetHeaderChangedFlag(false);
  return true;
}

void TIndexFile::HeaderChanged() { Definitions.HeaderChanged(); }

void TIndexFile::ResetHeader() {
  TBufferedFile::ResetHeader();
  uint8_t* h = Definitions.Header.data();
  SetHeaderVersion(h, kTableFileVersion);
  SetHeaderChangeCounter(h, 0);
  SetHeaderNextItem(h, 1);
  SetHeaderFirstFree(h, 0);
  // Clears root and data root pages together: 2 x 4 x 32 = 256 bytes from offset 34, ending just
  // before the changed flag at 290.
  std::memset(h + index_header::kRootPages, 0, 2 * 4 * kIndexSlotCount);
  HeaderChanged();
}

void TIndexFile::CheckHeader() { Definitions.CheckHeader(Fields(), PayloadSize(), Context()); }

bool TIndexFile::VerifyRepair(TCacheCursor* cursor, bool verifyOnly) {
  auto log = [cursor](const std::string& text) {
    if (cursor != nullptr) cursor->DoLogMessage(text);
  };
  // A page count past the end of the file is damage: the run's walks and page checks
  // would take pages the file does not hold as the index's, and the next page handed
  // out would lie far beyond the end. The run counts, in memory, the pages the file
  // holds (pages past the count are what a writer stopped before its header leaves,
  // as in the data file); a repair then empties the index file and rebuilds it.
  bool clean = true;
  // Only whole pages count: with 4,096-byte pages, a file of 35,088 bytes has 10,000 after the
  // 25,088 of header and descriptors, which gives 2. A shorter file than that gives 0.
  const int64_t pages = std::max<int64_t>(GetSize() - HeaderSize(), 0) / ImageSize();
  if (Definitions.LastPageNumber() > pages) {
    clean = false;
    log(verifyOnly ? "Physical index page count not correct"
                   : "Physical index page count not correct, error fixed");
    // Also done when only verifying, since the checks below rely on the count.
    SetHeaderNextItem(Definitions.Header.data(), int32_t(pages + 1));
  }
  // The call stands first so that it runs even when the page count was already wrong.
  return Definitions.VerifyRepair(Fields(), PayloadSize(), verifyOnly, log) && clean;
}

bool TIndexFile::RefreshHeader() {
  const int32_t before = ChangeCounter();
  LoadHeader();
  return ChangeCounter() != before;
}

void TIndexFile::ReadDescriptors() {
  std::vector<uint8_t> area(kIndexDescriptorAreaSize);
  {
    FileAccessGuard guard(File);
    Seek(kSeekFromStart, kIndexDescriptorAreaOffset);
    Read(area.data(), kIndexDescriptorAreaSize);
  }
  if (Encrypted()) IndexTable->DecryptBuffer(area.data(), kIndexDescriptorAreaSize);
  Definitions.ClearDescriptors();
  const int32_t count = std::min(Definitions.GetSecondaryCount(), kMaxSecondaryIndexes);
  for (int32_t slot = 0; slot < kIndexSlotCount; ++slot) {
    // With a count of 2, slots 0, 1, 2 and 31 are copied and slots 3 to 30 keep the zeros from
    // ClearDescriptors.
    if (slot > count && slot != kTextIndexSlot) continue;
    std::memcpy(Definitions.Descriptors[size_t(slot)].data(),
                area.data() + size_t(slot) * kIndexDescriptorSize, kIndexDescriptorSize);
  }
  Definitions.DescriptorsChanged = false;
}

bool TIndexFile::WriteDescriptors(bool force) {
  if (!force && !Definitions.DescriptorsChanged) return false;
  // Starts as zeros, so slots no longer in use are blanked on disk.
  std::vector<uint8_t> area(kIndexDescriptorAreaSize, 0);
  const int32_t count = std::min(Definitions.GetSecondaryCount(), kMaxSecondaryIndexes);
  for (int32_t slot = 0; slot < kIndexSlotCount; ++slot) {
    if (slot > count && slot != kTextIndexSlot) continue;
    std::memcpy(area.data() + size_t(slot) * kIndexDescriptorSize,
                Definitions.Descriptors[size_t(slot)].data(), kIndexDescriptorSize);
  }
  if (Encrypted()) IndexTable->EncryptBuffer(area.data(), kIndexDescriptorAreaSize);
  WriteAt(kIndexDescriptorAreaOffset, area.data(), kIndexDescriptorAreaSize);
  if (Gatherer == nullptr && IndexTable != nullptr && IndexTable->ForceBufferFlush()) Flush();
  Definitions.DescriptorsChanged = false;
  return true;
}

void TIndexFile::SetPrimaryIndex(const IndexDescriptor& descriptor) {
  Definitions.SetPrimaryIndex(descriptor, Fields(), Context());
}

void TIndexFile::AddIndex(const IndexDescriptor& descriptor) {
  Definitions.AddIndex(descriptor, Fields(), Context());
}

void TIndexFile::CopyHeader(uint8_t* destination) const {
  std::memcpy(destination, Definitions.Header.data(), kIndexHeaderSize);
}

void TIndexFile::ReadRemoteHeader(const ReplyItemReader& readItem) {
  const std::vector<uint8_t> header = readItem();
  if (header.size() != size_t(kIndexHeaderSize)) RaiseError(VIZARA_HEADERCORRUPT, Context());
  std::memcpy(Definitions.Header.data(), header.data(), kIndexHeaderSize);
  Definitions.ClearDescriptors();
  const int32_t count = Definitions.GetSecondaryCount();
  // Must follow the header copy, which supplies the count, and precede the loop, which uses it to
  // index the descriptors.
  if (count > kMaxSecondaryIndexes) RaiseError(VIZARA_HEADERCORRUPT, Context());
  auto take = [&](int32_t slot) {
    const std::vector<uint8_t> item = readItem();
    if (item.size() != size_t(kIndexDescriptorSize)) RaiseError(VIZARA_HEADERCORRUPT, Context());
    std::memcpy(Definitions.Descriptors[size_t(slot)].data(), item.data(), kIndexDescriptorSize);
  };
  // A count of 2 takes four descriptors, slots 0 to 2 and then 31, in exactly the order the reply
  // holds them. At the limit of 30 the loop ends at slot 30, so slot 31 is not taken twice.
  for (int32_t slot = 0; slot <= count; ++slot) take(slot);
  take(kTextIndexSlot);
  Definitions.DescriptorsChanged = false;
}

}  // namespace vizara
