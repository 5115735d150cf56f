// The cursor's thin layer over its shared table: pages, records and blocks of the
// three files, the B+tree path, record-header fields, and the table settings that can
// be read with the cursor closed.
#include <algorithm>
#include <cstring>

#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/core/table_format.h"
#include "engine/core/engine_file.h"
#include "engine/core/md5.h"
#include "platform/locale.h"
#include "platform/strings.h"
#include "engine/core/data_engine.h"
#include "engine/cursor/deferred_keys.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_items.h"
#include "engine/cursor/legacy_format.h"
#include "platform/byte_codec.h"

namespace vizara {

// ---------------------------------------------------------------------------------
// Index pages

int32_t TDataCursor::GetNextFreeIndexPage() const { return Table->GetNextFreeIndexPage(); }

void TDataCursor::SetFirstFreeIndexPage(int32_t page) { Table->SetFirstFreeIndexPage(page); }

int32_t TDataCursor::GetIndexRootPage() {
  if (PrivateKeys != nullptr && PrivateKeys->Pending(IndexSlot)) FlushPrivateKeys(IndexSlot);
  return Table->GetIndexRootPage(IndexSlot);
}

void TDataCursor::SetIndexRootPage(int32_t page) { Table->SetIndexRootPage(IndexSlot, page); }

int32_t TDataCursor::GetTextDataRootPage() const {
  return Table->GetIndexDataRootPage(kTextIndexSlot);
}

void TDataCursor::SetTextDataRootPage(int32_t page) {
  Table->SetIndexDataRootPage(kTextIndexSlot, page);
}

bool TDataCursor::GetIndexPage(int32_t n, TPage*& page) {
  return Table->GetIndexPage(this, IndexSlot, n, page);
}

bool TDataCursor::GetTextIndexPage(int32_t n, TPage*& page) {
  return Table->GetIndexPage(this, kTextIndexSlot, n, page);
}

void TDataCursor::ReleaseIndexPage(TPage* page) {
  if (page != nullptr) page->Touch();
  Table->ReleaseIndexPage(page);
}

std::unique_ptr<TPage> TDataCursor::NewIndexPage() {
  // Physical order and the not-yet-selected slot have no descriptor of their own; the
  // page is cleared for its slot again whenever an image is loaded into it.
  const int32_t slot = IndexSlot <= kTextIndexSlot ? IndexSlot : kPrimaryIndexSlot;
  return Table->NewIndexPage(slot);
}

void TDataCursor::FreeIndexPage(std::unique_ptr<TPage>& page) { Table->FreeIndexPage(page); }

void TDataCursor::PutPageOnFreeChain(TPage* page) {
  const int32_t head = GetNextFreeIndexPage();
  page->SetNextPage(head == GetLastIndexPage() + 1 ? 0 : head);
  page->SetKeyCount(0);
  SetFirstFreeIndexPage(page->BufferNumber);
}

TPage* TDataCursor::GetRootPage() {
  const int32_t root = GetIndexRootPage();
  if (root == 0) return nullptr;
  TPage* page = nullptr;
  if (!GetIndexPage(root, page) || page == nullptr) return nullptr;
  const uint8_t type = page->GetPageType();
  if ((type != 0 && type != 3) || page->GetKeyCount() == 0) {
    ReleaseIndexPage(page);
    RaiseCursorError(VIZARA_INDEXCORRUPT);
  }
  return page;
}

TPage* TDataCursor::GetTextParamsPage() {
  const int32_t first = GetTextDataRootPage();
  if (first == 0) return nullptr;
  TPage* page = nullptr;
  if (!GetTextIndexPage(first, page) || page == nullptr) return nullptr;
  if (page->GetPageType() != 4) {
    ReleaseIndexPage(page);
    RaiseCursorError(VIZARA_INDEXCORRUPT);
  }
  return page;
}

// ---------------------------------------------------------------------------------
// The B+tree path (levels 1..kMaxPathDepth)

int32_t TDataCursor::GetPathEntry() const { return PathEntries[PathDepth - 1]; }

void TDataCursor::SetPathEntry(int32_t entry) { PathEntries[PathDepth - 1] = entry; }

void TDataCursor::ClearPathEntries() { PathEntries.fill(0); }

int32_t TDataCursor::GetPathPage() const { return PathPages[PathDepth - 1]; }

void TDataCursor::SetPathPage(int32_t page) { PathPages[PathDepth - 1] = page; }

void TDataCursor::ClearPathPages() { PathPages.fill(0); }

void TDataCursor::PushPath() {
  // A deeper path than any index can have means a page cycle in a damaged file.
  if (PathDepth >= kMaxPathDepth) RaiseCursorError(VIZARA_INDEXCORRUPT);
  ++PathDepth;
}

void TDataCursor::PopPath() {
  if (PathDepth > 1) --PathDepth;
}

// ---------------------------------------------------------------------------------
// Records

std::unique_ptr<TRecord> TDataCursor::MakeRecordBuffer() {
  std::unique_ptr<TRecord> record = Table->NewRecordBuffer();
  // Calculated fields keep their values behind the stored image.
  record->SetDataSize(RecordSize);
  return record;
}

void TDataCursor::FreeRecordBuffer(std::unique_ptr<TRecord>& record) {
  if (record != nullptr && Table != nullptr) {
    Table->FreeRecordBuffer(record);
  } else {
    record.reset();
  }
}

int32_t TDataCursor::GetLastRecordID() const { return Table->GetLastRecordID(); }

void TDataCursor::SetLastRecordID(int32_t id) { Table->SetLastRecordID(id); }

int32_t TDataCursor::AdvanceNextRecordID() { return Table->AdvanceNextRecordID(); }

void TDataCursor::SetLastAutoIncValue(int32_t value) { Table->SetLastAutoIncValue(value); }

int32_t TDataCursor::NextBlobStamp() { return Table->NextBlobStamp(); }

uint8_t TDataCursor::GetRecordState(const TRecord& record) { return record.GetState(); }

void TDataCursor::SetRecordState(TRecord& record, uint8_t state) { record.SetState(state); }

int32_t TDataCursor::GetNextFreeLink(const TRecord& record) { return record.GetNextFree(); }

void TDataCursor::SetNextFreeLink(TRecord& record, int32_t link) { record.SetNextFree(link); }

int32_t TDataCursor::GetRecordID(const TRecord& record) { return record.GetRecordID(); }

void TDataCursor::SetRecordID(TRecord& record, int32_t id) { record.SetRecordID(id); }

TMD5Digest TDataCursor::GetRecordHash(const TRecord& record) { return record.GetRecordHash(); }

void TDataCursor::SetRecordHash(TRecord& record, const TMD5Digest& hash) {
  record.SetRecordHash(hash);
}

namespace {

// The stamp lies behind the null flag and the 4-byte block number.
std::size_t BlobStampOffset(const FieldDescriptor& field, const TRecord& record) {
  const std::size_t at = std::size_t(field.Offset) + 1 + 4;
  if (field.DataType != kTypeBlob || at + 4 > record.Data.size()) {
    RaiseError(VIZARA_OUTOFRANGE, {.Field = field.Name});
  }
  return at;
}

}  // namespace

int32_t TDataCursor::GetBlobStamp(int32_t fieldNumber, const TRecord& record, bool byTable) {
  const FieldDescriptor* field =
      byTable ? GetTableFieldDef(fieldNumber) : &GetFieldDef(fieldNumber);
  if (field == nullptr) RaiseCursorError(VIZARA_OUTOFRANGE, std::to_string(fieldNumber));
  return GetI32(record.Data.data() + BlobStampOffset(*field, record));
}

void TDataCursor::SetBlobStamp(int32_t fieldNumber, TRecord& record, int32_t stamp, bool byTable) {
  const FieldDescriptor* field =
      byTable ? GetTableFieldDef(fieldNumber) : &GetFieldDef(fieldNumber);
  if (field == nullptr) RaiseCursorError(VIZARA_OUTOFRANGE, std::to_string(fieldNumber));
  PutI32(record.Data.data() + BlobStampOffset(*field, record), stamp);
}

int32_t TDataCursor::NextRecordNumber() const { return Table->GetNextFreeRecord(); }

void TDataCursor::SetFirstFreeRecord(int32_t record) { Table->SetFirstFreeRecord(record); }

void TDataCursor::FreeRecordSlot(TRecord* record) {
  const int32_t head = NextRecordNumber();
  record->SetState(kRecordStateDeleted);
  record->SetNextFree(head == Table->GetLastRecordNumber() + 1 ? 0 : head);
  SetFirstFreeRecord(record->BufferNumber);
}

bool TDataCursor::GetRecordBuffer(int32_t n, bool readAheadAllowed, int32_t direction,
                                  TRecord*& record, bool stamp) {
  const bool ok = Table->GetRecordBuffer(this, n, readAheadAllowed, direction, record);
  if (record != nullptr) {
    if (stamp && record->GetState() != kRecordStateDeleted) record->SetRecordNumber(n);
    record->SetDataSize(RecordSize);
  }
  return ok;
}

void TDataCursor::ReleaseRecordBuffer(TRecord* record) { Table->ReleaseRecordBuffer(record); }

// ---------------------------------------------------------------------------------
// BLOB blocks

int32_t TDataCursor::GetNextFreeBlobBlock() const { return Table->GetNextFreeBlobBlock(); }

void TDataCursor::SetFirstFreeBlobBlock(int32_t block) { Table->SetFirstFreeBlobBlock(block); }

void TDataCursor::FreeBlobBlock(TBlock* block) {
  const int32_t head = GetNextFreeBlobBlock();
  block->SetNextBlock(head == GetLastBlobBlock() + 1 ? 0 : head);
  SetFirstFreeBlobBlock(block->BufferNumber);
}

bool TDataCursor::GetBlobBlock(int32_t n, int32_t readAhead, TBlock*& block) {
  BlobReadAhead = readAhead;
  return Table->GetBlobBlock(this, n, readAhead > 0, 1, block);
}

void TDataCursor::ReleaseBlobBlock(TBlock* block) { Table->ReleaseBlobBlock(block); }

// ---------------------------------------------------------------------------------
// Counts and sizes

int32_t TDataCursor::GetLastIndexPage() const { return Table->GetLastIndexPage(); }

int32_t TDataCursor::GetLastBlobBlock() const { return Table->GetLastBlobBlock(); }

bool TDataCursor::InTransaction() const { return Table != nullptr && Table->InTransaction; }

void TDataCursor::SetRecordCount(int32_t count) { Table->SetRecordCount(count); }

void TDataCursor::IncRecordCount() { Table->IncRecordCount(); }

void TDataCursor::DecRecordCount() { Table->DecRecordCount(); }

int64_t TDataCursor::GetDataFileSize() const { return Table->GetDataFileSize(); }

int64_t TDataCursor::GetIndexFileSize() const { return Table->GetIndexFileSize(); }

int64_t TDataCursor::GetBlobFileSize() const { return Table->GetBlobFileSize(); }

// ---------------------------------------------------------------------------------
// Table settings, open or closed

namespace {

struct ClosedHeader {
  std::array<uint8_t, data_header::kSize> Bytes{};
  std::string Password;
};

ClosedHeader ReadClosedHeader(TDataCursor& cursor) {
  ClosedHeader header;
  cursor.GetDataHeader(header.Bytes.data(), header.Password, 255);
  return header;
}

}  // namespace

int32_t TDataCursor::GetLastAutoIncValue() {
  if (Active) return Table->GetLastAutoIncValue();
  return GetI32(ReadClosedHeader(*this).Bytes.data() + data_header::kLastAutoInc);
}

int32_t TDataCursor::GetBlobBlockSize() {
  if (Active) return Table->GetBlobBlockSize();
  return GetI32(ReadClosedHeader(*this).Bytes.data() + data_header::kBlobBlockSize);
}

int32_t TDataCursor::GetBlobPayloadSize() { return GetBlobBlockSize() - 18; }

int32_t TDataCursor::GetIndexPageSize() {
  if (Active) return Table->GetIndexPageSize();
  return GetI32(ReadClosedHeader(*this).Bytes.data() + data_header::kIndexPageSize);
}

int32_t TDataCursor::GetIndexPayloadSize() { return GetIndexPageSize() - 13; }

uint32_t TDataCursor::GetLocaleID() {
  if (Active) return LocaleID;
  return GetU32(ReadClosedHeader(*this).Bytes.data() + data_header::kLocaleID);
}

uint16_t TDataCursor::GetUserMajorVersion() {
  if (Active) return Table->GetUserMajorVersion();
  return GetU16(ReadClosedHeader(*this).Bytes.data() + data_header::kUserMajor);
}

uint16_t TDataCursor::GetUserMinorVersion() {
  if (Active) return Table->GetUserMinorVersion();
  return GetU16(ReadClosedHeader(*this).Bytes.data() + data_header::kUserMinor);
}

std::string TDataCursor::GetDescription() {
  if (Active) return Table->GetDescription();
  return GetShortString(ReadClosedHeader(*this).Bytes.data() + data_header::kDescription,
                        kTableDescriptionMax);
}

double TDataCursor::GetLastUpdated() {
  if (Active) return Table->GetLastUpdated();
  return GetF64(ReadClosedHeader(*this).Bytes.data() + data_header::kLastUpdate) +
         kLastUpdatedDayOffset;
}

bool TDataCursor::GetEncrypted() {
  if (Active) return Table->IsEncrypted();
  return ReadClosedHeader(*this).Bytes[data_header::kEncrypted] != 0;
}

std::string TDataCursor::GetPassword() {
  if (Active) return Table->GetPassword();
  return ReadClosedHeader(*this).Password;
}

// ---------------------------------------------------------------------------------
// TCacheCursor and TIndexPageSource

bool TDataCursor::StrictChangeDetection() const { return GetSession().GetStrictChangeDetection(); }

bool TDataCursor::FetchPage(int32_t slot, int32_t n, TPage*& page) {
  return Table->GetIndexPage(this, slot, n, page);
}

// The tree writes entries straight into Data: a page released from any use but a
// reading one counts as changed, so that no copy of it passes for current.
void TDataCursor::ReleasePage(TPage* page) {
  if (page != nullptr) page->Touch();
  Table->ReleaseIndexPage(page);
}

void TDataCursor::ReleaseUnchangedPage(TPage* page) { Table->ReleaseIndexPage(page); }

int32_t TDataCursor::GetRootPage(int32_t slot) {
  // Only a use of an index with held keys needs them in: an append's own inserts into
  // the other indexes leave them waiting.
  if (PrivateKeys != nullptr && PrivateKeys->Pending(slot)) FlushPrivateKeys(slot);
  return Table->GetIndexRootPage(slot);
}

void TDataCursor::SetRootPage(int32_t slot, int32_t page) { Table->SetIndexRootPage(slot, page); }

int32_t TDataCursor::GetNextFreePage() { return Table->GetNextFreeIndexPage(); }

void TDataCursor::SetFirstFreePage(int32_t page) { Table->SetFirstFreeIndexPage(page); }

int32_t TDataCursor::GetLastPage() { return Table->GetLastIndexPage(); }

int32_t TDataCursor::GetPhysicalRecordCount() { return Table->GetLastRecordNumber(); }

// Every key built and every page searched carries the names for an error that rarely
// comes, so they are composed once and again only when what they come from changed.
// A directory's path and database name are fixed when it is made; the cursor's names
// drop the composed ones where they are set (DropContextNames); what is left to test
// on each call is the directory and whether its session is remote or serves a remote
// client, which the database's display name depends on.
const ErrorContext& TDataCursor::Context() {
  TContextNames& c = ContextNames;
  const bool remote = Directory->Session.Remote || Directory->Session.ServesRemoteClient();
  if (!c.Valid || c.Directory != Directory || c.Remote != remote) {
    c.Names = ErrorContext{};
    c.Names.Database = GetDatabaseDisplayName();
    c.Names.Table = DisplayName.empty() ? TableName : DisplayName;
    c.Directory = Directory;
    c.Remote = remote;
    c.Valid = true;
  }
  return c.Names;
}

// ---------------------------------------------------------------------------------
// Header of a table, open or closed

// The open table's other two headers as they stand; a closed cursor, or a table
// without BLOB fields for the BLOB header, leaves the buffer as it is.
void TDataCursor::GetIndexFileHeader(uint8_t* header) {
  if (Active && Table != nullptr) Table->GetIndexHeader(header);
}

void TDataCursor::GetBlobFileHeader(uint8_t* header) {
  if (Active && Table != nullptr) Table->GetBlobHeader(header);
}

void TDataCursor::GetDataHeader(uint8_t* header, std::string& password,
                                int32_t maxPasswordLength) {
  password.clear();
  const std::size_t limit = std::size_t(std::max(0, maxPasswordLength));
  // An open table's header is at hand, also a remote one's (its open brought it); the
  // server reads the header of a table it does not have open.
  if (Active && Table != nullptr) {
    Table->GetDataHeader(header);
    password = Table->GetPassword().substr(0, limit);
    return;
  }
  if (RemoteSession) {
    RemoteRequest(
        REQUEST_GETDATAHEADER, false, [this] { AddRequestText(TableName); },
        [&] {
          if (ReadReplyItem(header, data_header::kSize) != data_header::kSize)
            RaiseCursorError(VIZARA_UNCOMPRESS);
          const std::vector<uint8_t> item = ReadReplyItem();
          password.assign(reinterpret_cast<const char*>(item.data()),
                          std::min(item.size(), limit));
        });
    return;
  }

  // A closed table is read as a plain file: its first bytes decide its format. A table
  // whose rewrite was killed in its swap gets its files back first (see TableExists).
  Directory->TableExists(TableName, false, false);
  TDataEngine* engine = DataEngine();
  TEngineFile file(engine != nullptr ? &engine->Files() : nullptr);
  file.InMemory = Directory->IsMemory();
  file.FileName = Directory->Path + TDataDirectory::BareTableName(TableName) +
                  (engine != nullptr ? engine->TableDataExtension : std::string(".dat"));
  file.Open();
  struct CloseAtEnd {
    TEngineFile& File;
    ~CloseAtEnd() {
      try {
        File.Close();
      } catch (...) {
      }
    }
  } closeAtEnd{file};
  std::array<uint8_t, data_header::kSize> image{};
  {
    FileAccessGuard access(file.File);
    file.Seek(0, 0);
    // An old table may be shorter than a current header: what is there is read, and
    // its version byte decides how much of it must be.
    const int64_t size = file.GetSize();
    const int32_t wanted = int32_t(std::min<int64_t>(size, int64_t(data_header::kSize)));
    if (wanted < int32_t(legacy::header::kSize)) RaiseCursorError(VIZARA_READERR);
    file.Read(image.data(), wanted);
  }
  const uint8_t version = GetHeaderVersion(image.data());
  if (!TDataEngine::IsValidTableVersion(version)) RaiseCursorError(VIZARA_BADSIGNATURE);
  SignatureDigest engineDigest{};
  SignatureDigest defaultDigest{};
  if (engine != nullptr) {
    engineDigest = engine->EngineSignatureDigest;
    defaultDigest = engine->DefaultSignatureDigest;
  }
  MD5DigestString(kDefaultEngineSignature, defaultDigest);
  std::string oldPassword;
  if (version == kTableFileVersion) {
    if (file.GetSize() < int64_t(data_header::kSize)) RaiseCursorError(VIZARA_READERR);
    const SignatureDigest stamp = GetHeaderSignature(image.data());
    if (stamp != engineDigest && stamp != defaultDigest) RaiseCursorError(VIZARA_BADSIGNATURE);
    std::memcpy(header, image.data(), data_header::kSize);
  } else {
    legacy::ConvertHeader(image.data(), header, engineDigest, oldPassword);
  }

  if (header[data_header::kEncrypted] != 0) {
    TDataSession& session = GetSession();
    if (!oldPassword.empty()) {
      while (!session.HasPassword(oldPassword)) {
        if (!session.AskPassword()) RaiseCursorError(VIZARA_NOTSUFFTABLERIGHTS);
      }
      password = oldPassword;
    } else if (version == kTableFileVersion) {
      TMD5Digest digest{};
      std::memcpy(digest.data(), header + data_header::kPasswordDigest, digest.size());
      TDataPassword* known = nullptr;
      while ((known = session.FindPasswordByDigest(digest)) == nullptr) {
        if (!session.AskPassword()) RaiseCursorError(VIZARA_NOTSUFFTABLERIGHTS);
      }
      password = known->Text;
    }
  }
  password = password.substr(0, limit);
}

}  // namespace vizara
