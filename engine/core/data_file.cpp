/*
 * Keeps a table file: a fixed header, one fixed-size image per field descriptor, then fixed-size
 * records that pass through the buffer cache. Open loads the header first, because the field
 * count, the encryption flag and the record size all come from it, and takes the password before
 * it reads the descriptors. Setters alter the header in memory and mark it; SaveHeader writes it
 * and advances the change counter, which RefreshHeader compares to notice writes by other
 * processes. CheckHeader refuses a header that breaks the layout rules, while VerifyRepair reports
 * breaches and can mend them. Record locks are single bytes at offsets that count down from a top
 * set by the engine.
 */
#include "engine/core/data_file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/keys.h"
#include "engine/core/local_clock.h"
#include "platform/locale.h"
#include "platform/short_string.h"
#include "platform/strings.h"

namespace vizara {
namespace {

constexpr int64_t kSeekStart = 0;
constexpr int16_t kOriginStart = 0;
constexpr int16_t kOriginEnd = 2;
constexpr int32_t kRecordBufferOverhead = 36;
constexpr uint16_t kMaxStringSize = 512;
constexpr uint16_t kMaxWideStringSize = 256;
constexpr int32_t kPasswordServerVersion = 41600;
constexpr uint8_t kMaxCompressionLevel = 9;
// The level a repair gives a BLOB field whose level is out of range: the table's
// repair then keeps it only when the field's stored BLOBs decompress.
constexpr uint8_t kRepairedCompressionLevel = 6;

// The digests a table file may carry: this engine's own and the default signature's.
void AcceptedDigests(SignatureDigest& own, SignatureDigest& fallback) {
  // The default digest is filled in either case, since a file stamped with it is accepted too.
  // Without an engine both results are this same digest.
  MD5DigestString(kDefaultEngineSignature, fallback);
  const TDataEngine* engine = DataEngine();
  own = engine != nullptr ? engine->EngineSignatureDigest : fallback;
}

// Gives the digest that CreateNew stamps into a file; the fallback is computed along the way and
// dropped.
SignatureDigest OwnDigest() {
  SignatureDigest own;
  SignatureDigest fallback;
  AcceptedDigests(own, fallback);
  return own;
}

// These types carry a declared Size; for the others CheckHeader demands a Size of 0.
bool IsSizedType(uint8_t type) {
  return type == kTypeString || type == kTypeBytes || type == kTypeVarBytes;
}

uint16_t MaxDeclaredSize(const FieldDescriptor& d) {
  // The wide subtype has the lower limit of 256; a sized field of another subtype may declare up
  // to 512.
  return d.SubType == kSubWide ? kMaxWideStringSize : kMaxStringSize;
}

// Meant for sizes of 0 and up: 25 becomes (25 + 7) / 8 * 8 = 32, and 32 stays 32.
int64_t RoundUpTo8(int64_t value) { return (value + 7) / 8 * 8; }

bool NamesEqual(std::string_view a, std::string_view b) { return CompareShortText(a, b) == 0; }

// Locale 0 counts as present without asking anyone. Other locales are put to the engine if there
// is one, otherwise to the platform.
bool LocaleInstalled(uint32_t localeID) {
  if (localeID == 0) return true;
  const TDataEngine* engine = DataEngine();
  return engine != nullptr ? engine->IsValidLocaleID(localeID) : IsValidLocaleId(localeID);
}

}  // namespace

// ---------------------------------------------------------------------------------
// TRecord

TRecord::TRecord(TDataFile* owner) : TRecord(owner, nullptr, 0) {}

TRecord::TRecord(TDataFile* owner, uint8_t* room, std::size_t roomSize)
    : TBuffer(owner, room, roomSize) {
  // The header accessors never reach past the allocation, even for a record size
  // below 25 read from a damaged file.
  if (Data.size() < record_header::kSize) Data.resize(record_header::kSize, 0);
}

// Puts the object and its bytes into one allocation, the bytes starting right behind the object at
// place + sizeof(TRecord). The room is the file's record size but at least a record header, so a
// record size of 0 still gives the header accessors something to read.
std::unique_ptr<TRecord> TRecord::MakeWithBytes(TDataFile* owner) {
  const std::size_t room =
      std::max<std::size_t>(std::size_t(std::max(owner->PayloadSize(), 0)), record_header::kSize);
  void* place = ::operator new(sizeof(TRecord) + room);
  try {
    return std::unique_ptr<TRecord>(
        ::new (place) TRecord(owner, static_cast<uint8_t*>(place) + sizeof(TRecord), room));
  } catch (...) {
    ::operator delete(place);
    // No unique_ptr owns the block until the constructor has returned, so a throwing constructor
    // needs the release by hand above.
    throw;
  }
}

// Both constructors take a TDataFile as owner, which is what makes this unchecked cast valid.
TDataFile* TRecord::DataFile() const { return static_cast<TDataFile*>(Owner); }

void TRecord::Assign(const TBuffer& other) { TBuffer::Assign(other); }

void TRecord::Clear(int32_t kindArgument) { TBuffer::Clear(kindArgument); }

void TRecord::Load(const uint8_t* image) {
  // The image belongs to the cache's read block; the record is deciphered in its
  // own copy, which leaves the same bytes as deciphering the image in place.
  TBuffer::Load(image);
  TDataFile* file = DataFile();
  // The cipher works through the table, so a file without one keeps the bytes as they are stored.
  // The condition must stay the same as in Save, or records would be deciphered without having
  // been enciphered.
  if (file->IsEncrypted() && file->DataTable() != nullptr && DataSize > 0) {
    file->DataTable()->DecryptBuffer(Data.data(), DataSize);
  }
}

void TRecord::Save(uint8_t* image) {
  TBuffer::Save(image);
  TDataFile* file = DataFile();
  if (file->IsEncrypted() && file->DataTable() != nullptr && DataSize > 0) {
    // Enciphers the outgoing image and not Data, so the buffered record stays readable after a
    // write. It has to come after TBuffer::Save has filled the image.
    file->DataTable()->EncryptBuffer(image, DataSize);
  }
}

uint8_t TRecord::GetState() const { return Data[record_header::kState]; }

void TRecord::SetState(uint8_t state) {
  Data[record_header::kState] = state;
  Changed = true;
}

// The link bytes have two uses: a deleted record keeps the next free record there, another one the
// number that SetRecordNumber stores. A record that is not deleted therefore answers 0, the end of
// the chain, and not its own number.
int32_t TRecord::GetNextFree() const {
  return GetState() == kRecordStateDeleted ? GetI32(Data.data() + record_header::kLink) : 0;
}

// Writes the link whatever the state is; GetNextFree returns the value once the state says
// deleted, so the two setters may be called in either order.
void TRecord::SetNextFree(int32_t next) {
  PutI32(Data.data() + record_header::kLink, next);
  Changed = true;
}

int32_t TRecord::GetRecordID() const { return GetI32(Data.data() + record_header::kRecordID); }

void TRecord::SetRecordID(int32_t id) {
  PutI32(Data.data() + record_header::kRecordID, id);
  Changed = true;
}

TMD5Digest TRecord::GetRecordHash() const {
  TMD5Digest hash;
  std::memcpy(hash.data(), Data.data() + record_header::kRecordHash, hash.size());
  return hash;
}

void TRecord::SetRecordHash(const TMD5Digest& hash) {
  std::memcpy(Data.data() + record_header::kRecordHash, hash.data(), hash.size());
  Changed = true;
}

// Shares its bytes with SetNextFree, so calling it on a deleted record would overwrite the free
// chain's link. Unlike the other setters it leaves Changed alone: storing the number does not by
// itself make the record count as modified.
void TRecord::SetRecordNumber(int32_t number) {
  PutI32(Data.data() + record_header::kLink, number);
}

// ---------------------------------------------------------------------------------
// TDataFile: life

TDataFile::TDataFile(TDataFileTable* table, TFileRegistry* registry)
    : TBufferedFile(table, registry), Owner(table) {
  // A local table, or none, starts with nothing to write; for a remote table the member keeps its
  // initial value.
  if (table == nullptr || table->IsLocal()) DescriptorsChanged = false;
  // The two pseudo-fields lie in the record header and have no descriptor in the file. Their
  // negative numbers keep them apart from stored fields, which count from 1. Look-ups hand out
  // pointers to these members, so such a pointer lives as long as the file object, whereas one to
  // a stored field ends when the descriptor list is cleared.
  RecordIDField.FieldNumber = -1;
  RecordIDField.Name = "RecordID";
  RecordIDField.DataType = kTypeInteger;
  RecordIDField.PhysicalSize = 4;
  RecordIDField.Offset = record_header::kRecordID;
  RecordHashField.FieldNumber = -2;
  RecordHashField.Name = "RecordHash";
  RecordHashField.DataType = kTypeBytes;
  RecordHashField.SubType = kSubRecordHash;
  RecordHashField.Size = 16;
  RecordHashField.PhysicalSize = 16;
  RecordHashField.Offset = record_header::kRecordHash;
}

TDataFile::~TDataFile() = default;

// The table's name stands for the file in errors; a file without a table falls back to the base
// class's name.
std::string TDataFile::GetContextName() const {
  return Owner != nullptr ? Owner->TableName() : TEngineFile::GetContextName();
}

void TDataFile::RaiseDataError(uint16_t code) const { RaiseTableError(code); }

// The order matters: the stamp and the field count are checked before anything is sized by them,
// and the password has to be at hand before ReadDescriptors, because an encrypted table's
// descriptors are enciphered as well.
void TDataFile::Open() {
  TBufferedFile::Open();
  Header.fill(0);
  Descriptors.clear();
  // Each clearing of the descriptor list in this class comes with a new stamp, which sets the list
  // apart from what was known under the earlier one.
  DescriptorStamp = NextDefinitionsStamp();
  LoadHeader();

  SignatureDigest own;
  SignatureDigest fallback;
  AcceptedDigests(own, fallback);
  // A nonzero result is itself the error code to raise; 0 means the stamp matched.
  if (const uint16_t code = CheckTableFileStamp(Header.data(), own, fallback); code != 0) {
    RaiseDataError(code);
  }
  if (GetFieldCount() > kMaxFieldCount) RaiseDataError(VIZARA_HEADERCORRUPT);

  // The header holds a digest, not the password, so the table has to come up with the password
  // that belongs to it.
  if (IsEncrypted() && Owner != nullptr) {
    TMD5Digest digest;
    std::memcpy(digest.data(), Header.data() + data_header::kPasswordDigest, digest.size());
    Owner->AcquirePasswordByDigest(digest);
  }
  ReadDescriptors();
  ResetCache();
}

void TDataFile::Close() {
  Descriptors.clear();
  DescriptorStamp = NextDefinitionsStamp();
  TBufferedFile::Close();
}

// Leaves a header without fields or records. InitHeader and SetFieldDescriptors supply the rest,
// and nothing reaches the file from the calls below before a save.
void TDataFile::CreateNew() {
  TBufferedFile::CreateNew();
  Header.fill(0);
  Descriptors.clear();
  DescriptorStamp = NextDefinitionsStamp();
  SetHeaderVersion(Header.data(), kTableFileVersion);
  SetHeaderSignature(Header.data(), OwnDigest());
  // The header stores the number the next record will get, one past the last, so 1 means an empty
  // table and LastItemNumber gives 0.
  SetHeaderNextItem(Header.data(), 1);
  MarkHeaderChanged();
}

// ---------------------------------------------------------------------------------
// Per-kind cache values

std::unique_ptr<TBuffer> TDataFile::NewBuffer() { return TRecord::MakeWithBytes(this); }

void TDataFile::RaiseBuffersCorrupt() { RaiseDataError(VIZARA_FILECORRUPT); }

// Judges the state before an append: with a limit of 1000 records, 999 present passes and 1000
// raises the error. Without an engine there are no limits to apply.
void TDataFile::CheckSizeLimit() {
  const TDataEngine* engine = DataEngine();
  if (engine == nullptr) return;
  if (LastItemNumber() >= engine->MaxRecordCount || GetEndOffset() > engine->MaxFileSize) {
    RaiseDataError(VIZARA_TABLEFULL);
  }
}

// Returns how many of the wanted appends may go ahead, the first included. Suppose 100 are wanted,
// the first gets number 951 and the limit is 1000 records: last is 950, more falls from 99 to 1000
// - 1 - 950 = 49, and at most 50 records result, 951 to 1000.
int32_t TDataFile::BeginAppendsInPlace(int32_t wanted) {
  const int32_t first = BeginAppendInPlace();
  const TDataEngine* engine = DataEngine();
  int64_t more = int64_t(wanted) - 1;
  if (engine != nullptr && more > 0) {
    // Before the record i places after the first, LastItemNumber() is first - 1 + i:
    // CheckSizeLimit passes while that stays below the record limit and the file's end
    // within the size limit.
    const int64_t last = int64_t(first) - 1;
    more = std::min<int64_t>(more, int64_t(engine->MaxRecordCount) - 1 - last);
    // The lower bound of 1 keeps the division defined for a record size of 0. With a size limit of
    // 10000 bytes, a header of 1000, records of 100 and last at 80, the next line allows 90 - 80 =
    // 10 more.
    const int64_t size = std::max(ImageSize(), 1);
    more = std::min<int64_t>(more, (engine->MaxFileSize - HeaderSize()) / size - last);
  }
  // The first record has been begun already, so it counts even when the limits leave room for no
  // other.
  if (more <= 0) return 1;
  return 1 + ReserveAppendRoom(int32_t(std::min<int64_t>(more, INT32_MAX)));
}

// Takes the next record number into use; from here on LastItemNumber includes that record.
void TDataFile::AllocItemNumber() {
  SetHeaderNextItem(Header.data(), GetHeaderNextItem(Header.data()) + 1);
  MarkHeaderChanged();
}

// The buffer count follows the record size in the header, within a byte budget and a cap. The
// fixed values stand in when there is no engine.
int32_t TDataFile::MaxBufferCount() {
  const TDataEngine* engine = DataEngine();
  const int32_t budget = engine != nullptr ? engine->MaxTableDataBufferSize : 32768;
  const int32_t maxCount = engine != nullptr ? engine->MaxTableDataBufferCount : 8192;
  return BudgetBufferCount(budget, PayloadSize(), kRecordBufferOverhead, maxCount);
}

// Reading ahead takes at most half the buffers, so one read cannot push out everything cached
// before it. A capacity of 9 gives 4, and a capacity of 1 still gives 1.
int32_t TDataFile::MaxReadAhead() { return std::max(BufferCapacity() / 2, 1); }

int32_t TDataFile::ImageSize() { return GetRecordSize(); }

int32_t TDataFile::PayloadSize() { return GetRecordSize(); }

// This is the offset of record 1: it spans the header and the descriptor images, so it moves with
// the field count, and records written under another count would be read from the wrong place.
int64_t TDataFile::HeaderSize() { return DataFileHeaderSize(GetFieldCount()); }

int32_t TDataFile::LastItemNumber() { return GetHeaderNextItem(Header.data()) - 1; }

int32_t TDataFile::ChangeCounter() { return GetHeaderChangeCounter(Header.data()); }

int32_t TDataFile::ReadAheadCount(TCacheCursor* cursor, int32_t direction) {
  return ReadAheadCountUpTo(cursor, direction, ReadAheadLimit);
}

// Both results are held to at least 1, because the record asked for must be read whatever the
// cursor says. With ReadAheadLimit at 16, a limit of 50 becomes 16 and a cursor's answer of 0
// becomes 1. The inner max keeps the upper bound from dropping below the lower one, which
// std::clamp requires.
int32_t TDataFile::ReadAheadCountUpTo(TCacheCursor* cursor, int32_t direction, int32_t limit) {
  if (cursor == nullptr) return 1;
  const int32_t most = std::clamp(limit, 1, std::max(ReadAheadLimit, 1));
  return std::clamp(cursor->CountReadAheadRecords(most, direction), 1, most);
}

int32_t TDataFile::ScatteredItems(TCacheCursor* cursor, int32_t n, int32_t direction,
                                  int32_t* items, int32_t limit) {
  // Without a cursor nothing knows the order in which records will be wanted, so the list stays
  // empty.
  return cursor != nullptr ? cursor->ListScatteredRecords(n, items, limit, direction) : 0;
}

// ---------------------------------------------------------------------------------
// Header

void TDataFile::ReadHeaderImage() {
  // Held over both the seek and the read, since the two depend on one file position that must not
  // move in between.
  FileAccessGuard guard(File);
  Seek(kOriginStart, kSeekStart);
  Read(Header.data(), int32_t(Header.size()));
}

void TDataFile::LoadHeader() {
  ReadHeaderImage();
  // The changed flag is a byte of the header image itself. SaveHeader writes the image before it
  // clears the flag, so the file can hold a 1 there, and a fresh read has to reset it.
  Header[data_header::kHeaderChanged] = 0;
}

// Returns whether a write took place; force writes an unmarked header as well. The flag drops only
// after WriteAt has returned, so a write that throws leaves the header marked for another try.
bool TDataFile::SaveHeader(bool force) {
  if (!force && !HeaderIsChanged()) return false;
  // The counter has to move before the write: other processes compare it in RefreshHeader and
  // would otherwise take the header for unchanged.
  SetHeaderChangeCounter(Header.data(), GetHeaderChangeCounter(Header.data()) + 1);
  // The date is stored less a fixed number of days, which GetLastUpdated adds back; the two must
  // change together.
  PutF64(Header.data() + data_header::kLastUpdate, LocalNow() - kDateTimeDayDelta);
  WriteAt(kSeekStart, Header.data(), int32_t(Header.size()));
  if (Owner != nullptr) Owner->SetWritten();
  Header[data_header::kHeaderChanged] = 0;
  return true;
}

void TDataFile::MarkHeaderChanged() { Header[data_header::kHeaderChanged] = 1; }

void TDataFile::HeaderChanged() { HeaderChanged(1); }

// Advances the counter in memory by the given number of steps; the save that follows adds one
// more. From 10, HeaderChanged(3) gives 13 and SaveHeader writes 14. The unsigned sum lets the
// counter wrap around where a signed one would be undefined.
void TDataFile::HeaderChanged(uint32_t times) {
  SetHeaderChangeCounter(Header.data(),
                         int32_t(uint32_t(GetHeaderChangeCounter(Header.data())) + times));
  MarkHeaderChanged();
  if (Owner != nullptr) Owner->SetWritten();
}

// Returns the counters to those of an empty table. The field counts, the record size, the
// description and the encryption settings are not touched here, so the definitions still describe
// the file.
void TDataFile::ResetHeader() {
  TBufferedFile::ResetHeader();
  // The counter starts again: the next write makes it 1.
  SetHeaderChangeCounter(Header.data(), 0);
  // A free chain of 0 together with a next number of 1 says that there is neither a record to
  // reuse nor one stored.
  SetHeaderFirstFree(Header.data(), 0);
  SetHeaderNextItem(Header.data(), 1);
  PutI32(Header.data() + data_header::kLastRecordID, 0);
  PutI32(Header.data() + data_header::kLastAutoInc, 0);
  PutI32(Header.data() + data_header::kRecordCount, 0);
  MarkHeaderChanged();
}

// Runs on every cache miss of every process that shares the table: the header is
// copied from the file's shared view where there is one, which costs no system call
// and sees every other process's last header write as a read would.
bool TDataFile::RefreshHeader() {
  // Kept before the image is replaced, since the counter lives in that image. The method returns
  // true when the two differ, which means the header has been written elsewhere. The whole image
  // is overwritten and its flag cleared, so header changes must be saved before this is called.
  const int32_t before = ChangeCounter();
  bool viewed = false;
  {
    FileAccessGuard guard(File);
    viewed = File != nullptr && File->ReadHead(Header.data(), int32_t(Header.size()));
  }
  if (!viewed) ReadHeaderImage();
  Header[data_header::kHeaderChanged] = 0;
  return ChangeCounter() != before;
}

int32_t TDataFile::GetRecordCount() const { return GetI32(Header.data() + data_header::kRecordCount); }

void TDataFile::SetRecordCount(int32_t count) {
  // An unchanged value does not mark the header, which spares a write and a step of the change
  // counter. The setters below that compare first do the same.
  if (count == GetRecordCount()) return;
  PutI32(Header.data() + data_header::kRecordCount, count);
  MarkHeaderChanged();
}

void TDataFile::IncRecordCount() {
  // Unsigned arithmetic, so a damaged count at the top of the range wraps instead of overflowing.
  PutI32(Header.data() + data_header::kRecordCount, int32_t(uint32_t(GetRecordCount()) + 1u));
  MarkHeaderChanged();
}

void TDataFile::DecRecordCount() {
  PutI32(Header.data() + data_header::kRecordCount, int32_t(uint32_t(GetRecordCount()) - 1u));
  MarkHeaderChanged();
}

uint16_t TDataFile::GetFieldCount() const { return GetU16(Header.data() + data_header::kFieldCount); }

uint16_t TDataFile::GetBlobFieldCount() const {
  return GetU16(Header.data() + data_header::kBlobFieldCount);
}

// Asks the descriptors, while GetBlobFieldCount reports what the header claims. The two can
// disagree in a damaged file; CheckHeader refuses that.
bool TDataFile::DescribesBlobFields() const {
  return std::any_of(Descriptors.begin(), Descriptors.end(),
                     [](const auto& field) { return field->DataType == kTypeBlob; });
}

uint16_t TDataFile::GetRecordSize() const { return GetU16(Header.data() + data_header::kRecordSize); }

// Counts from the file's length and not from the header. A partial record at the end is left out:
// 250 bytes behind the header with records of 100 give 2. A record size of 0 gives 0, and a count
// beyond 32 bits is capped.
int32_t TDataFile::RecordsInFile() {
  const int64_t recordSize = GetRecordSize();
  if (recordSize == 0) return 0;
  const int64_t records = std::max<int64_t>(GetSize() - HeaderSize(), 0) / recordSize;
  return int32_t(std::min<int64_t>(records, std::numeric_limits<int32_t>::max()));
}

int32_t TDataFile::GetLastRecordID() const { return GetI32(Header.data() + data_header::kLastRecordID); }

void TDataFile::SetLastRecordID(int32_t id) {
  if (id == GetLastRecordID()) return;
  PutI32(Header.data() + data_header::kLastRecordID, id);
  MarkHeaderChanged();
}

// Stores the new ID at once, so that the following call moves on from it; the caller owns the
// returned value.
int32_t TDataFile::AdvanceRecordID() {
  const int32_t next = NextCounterValue(GetLastRecordID());
  PutI32(Header.data() + data_header::kLastRecordID, next);
  MarkHeaderChanged();
  return next;
}

int32_t TDataFile::GetLastAutoIncValue() const {
  return GetI32(Header.data() + data_header::kLastAutoInc);
}

void TDataFile::SetLastAutoIncValue(int32_t value) {
  if (value == GetLastAutoIncValue()) return;
  PutI32(Header.data() + data_header::kLastAutoInc, value);
  MarkHeaderChanged();
}

// Works like AdvanceRecordID on a counter of its own: the stamp is stored and the header marked
// before it is handed out.
int32_t TDataFile::NextBlobStamp() {
  const int32_t next = NextCounterValue(GetI32(Header.data() + data_header::kBlobStamp));
  PutI32(Header.data() + data_header::kBlobStamp, next);
  MarkHeaderChanged();
  return next;
}

int32_t TDataFile::GetBlobBlockSize() const { return GetI32(Header.data() + data_header::kBlobBlockSize); }

void TDataFile::RaiseHeaderCorrupt() const { RaiseDataError(VIZARA_HEADERCORRUPT); }

void TDataFile::SetBlobBlockSize(int32_t size) {
  PutI32(Header.data() + data_header::kBlobBlockSize, size);
  MarkHeaderChanged();
}

int32_t TDataFile::GetIndexPageSize() const { return GetI32(Header.data() + data_header::kIndexPageSize); }

uint32_t TDataFile::GetLocaleID() const { return GetU32(Header.data() + data_header::kLocaleID); }

uint16_t TDataFile::GetUserMajorVersion() const { return GetU16(Header.data() + data_header::kUserMajor); }

uint16_t TDataFile::GetUserMinorVersion() const { return GetU16(Header.data() + data_header::kUserMinor); }

std::string TDataFile::GetDescription() const {
  return GetShortString(Header.data() + data_header::kDescription, kTableDescriptionMax);
}

bool TDataFile::IsEncrypted() const { return Header[data_header::kEncrypted] != 0; }

double TDataFile::GetLastUpdated() const {
  return GetF64(Header.data() + data_header::kLastUpdate) + kDateTimeDayDelta;
}

int32_t TDataFile::GetFirstFreeRecord() const { return GetHeaderFirstFree(Header.data()); }

int32_t TDataFile::GetNextRecordNumber() const { return GetHeaderNextItem(Header.data()); }

// Reuses a freed record before the file grows. With the chain starting at 7 and the next number at
// 101 the answer is 7; with an empty chain, marked by 0, it is 101. The method changes neither
// value, so the caller must update the chain or the count.
int32_t TDataFile::GetNextFreeRecord() const {
  const int32_t firstFree = GetFirstFreeRecord();
  return firstFree != 0 ? firstFree : GetNextRecordNumber();
}

void TDataFile::SetFirstFreeRecord(int32_t record) {
  if (record == GetFirstFreeRecord()) return;
  SetHeaderFirstFree(Header.data(), record);
  MarkHeaderChanged();
}

// Sets the options of the table as a whole. The version and signature come from CreateNew, and the
// field counts and record size from SetFieldDescriptors.
void TDataFile::InitHeader(uint32_t localeID, uint16_t userMajor, uint16_t userMinor,
                           std::string_view description, int32_t indexPageSize,
                           int32_t blobBlockSize, int32_t lastAutoIncValue, bool encrypted,
                           const TMD5Digest& passwordDigest) {
  uint8_t* h = Header.data();
  PutU32(h + data_header::kLocaleID, localeID);
  PutU16(h + data_header::kUserMajor, userMajor);
  PutU16(h + data_header::kUserMinor, userMinor);
  PutShortString(h + data_header::kDescription, kTableDescriptionMax, description);
  PutI32(h + data_header::kIndexPageSize, indexPageSize);
  PutI32(h + data_header::kBlobBlockSize, blobBlockSize);
  PutI32(h + data_header::kLastAutoInc, lastAutoIncValue);
  h[data_header::kEncrypted] = encrypted ? 1 : 0;
  if (encrypted) {
    std::memcpy(h + data_header::kPasswordDigest, passwordDigest.data(), passwordDigest.size());
  } else {
    // Without encryption the given digest is ignored and its place cleared, so no password digest
    // lands in the file.
    std::memset(h + data_header::kPasswordDigest, 0, passwordDigest.size());
  }
  MarkHeaderChanged();
}

// The destination needs room for the whole header image. What it gets is the state in memory, with
// changes not yet saved.
void TDataFile::CopyHeader(uint8_t* destination) const {
  std::memcpy(destination, Header.data(), Header.size());
}

// ---------------------------------------------------------------------------------
// Field descriptors

FieldDescriptor* TDataFile::GetFieldDef(int32_t position) {
  // Positions count from 1, and -1 and -2 stand for the two pseudo-fields. Position 0, other
  // negative ones and those past the end give null.
  if (position == -1) return &RecordIDField;
  if (position == -2) return &RecordHashField;
  if (position < 1 || position > int32_t(Descriptors.size())) return nullptr;
  return Descriptors[std::size_t(position - 1)].get();
}

// Searches by stored number, which CheckHeader requires to equal the position but which may differ
// before that check. A hit notes its position in the descriptor, so the caller gets both; the
// pseudo-fields are returned without one.
FieldDescriptor* TDataFile::FindFieldDefByNumber(int32_t number) {
  if (number == -1) return &RecordIDField;
  if (number == -2) return &RecordHashField;
  for (std::size_t i = 0; i < Descriptors.size(); ++i) {
    FieldDescriptor& d = *Descriptors[i];
    if (d.FieldNumber == number) {
      d.Position = uint16_t(i + 1);
      return &d;
    }
  }
  return nullptr;
}

// The pseudo-fields are tried first, so a stored field that bears one of their names cannot be
// found by name.
FieldDescriptor* TDataFile::FindFieldDefByName(std::string_view name) {
  if (NamesEqual(name, RecordIDField.Name)) return &RecordIDField;
  if (NamesEqual(name, RecordHashField.Name)) return &RecordHashField;
  for (std::size_t i = 0; i < Descriptors.size(); ++i) {
    FieldDescriptor& d = *Descriptors[i];
    if (NamesEqual(d.Name, name)) {
      d.Position = uint16_t(i + 1);
      return &d;
    }
  }
  return nullptr;
}

// Gives the same answer as FindFieldDefByName in the form of a position, without touching the
// descriptors. The result fits GetFieldDef, where the 0 for an unknown name yields null.
int32_t TDataFile::FindFieldIndex(std::string_view name) const {
  if (NamesEqual(name, RecordIDField.Name)) return -1;
  if (NamesEqual(name, RecordHashField.Name)) return -2;
  for (std::size_t i = 0; i < Descriptors.size(); ++i) {
    if (NamesEqual(Descriptors[i]->Name, name)) return int32_t(i + 1);
  }
  return 0;
}

// Takes over what can change without moving stored data: the type, size, decimals and offset of
// the source are left out, so records keep their places. Positions below 1, which include the
// pseudo-fields, and those past the end are ignored without an error. Texts are cut to the lengths
// a descriptor allows.
void TDataFile::SetFieldDef(int32_t position, const FieldDescriptor& source) {
  FieldDescriptor* d = position >= 1 ? GetFieldDef(position) : nullptr;
  if (d == nullptr) return;
  d->FieldNumber = source.FieldNumber;
  d->Name = CutShort(source.Name, kFieldNameMax);
  d->SubType = source.SubType;
  d->Description = CutShort(source.Description, kFieldTextMax);
  d->Required = source.Required;
  d->MinValue = CutShort(source.MinValue, kFieldTextMax);
  d->MaxValue = CutShort(source.MaxValue, kFieldTextMax);
  d->DefaultValue = CutShort(source.DefaultValue, kFieldTextMax);
  DescriptorsChanged = true;
  DescriptorStamp = NextDefinitionsStamp();
}

// Replaces the whole list and derives the BLOB field count and the record size from it. The Offset
// values are stored as the caller supplies them; CheckHeader later expects them to follow the same
// sum as the size below.
void TDataFile::SetFieldDescriptors(uint16_t count, const FieldDescriptor* descriptors) {
  // A count the header cannot describe is refused before anything changes.
  if (count > kMaxFieldCount) RaiseDataError(VIZARA_FLDLIMIT);
  PutU16(Header.data() + data_header::kFieldCount, count);
  PutU16(Header.data() + data_header::kBlobFieldCount, 0);
  MarkHeaderChanged();
  Descriptors.clear();
  DescriptorStamp = NextDefinitionsStamp();
  uint16_t blobCount = 0;
  int64_t size = record_header::kSize;
  for (uint16_t i = 0; i < count; ++i) {
    const FieldDescriptor& d = descriptors[i];
    Descriptors.push_back(std::make_unique<FieldDescriptor>(d));
    if (d.DataType == kTypeBlob) {
      if (blobCount >= kMaxBlobFieldCount) RaiseDataError(VIZARA_BLOBLIMIT);
      ++blobCount;
      PutU16(Header.data() + data_header::kBlobFieldCount, blobCount);
    }
    // A stored field takes one byte more than its PhysicalSize, and a calculated one takes no
    // room. With a 25-byte record header and one 4-byte integer the sum is 25 + 4 + 1 = 30, which
    // rounds to a record size of 32.
    if (d.Calculated == 0) size += int64_t(d.PhysicalSize) + 1;
  }
  const int64_t recordSize = RoundUpTo8(size);
  // The comparison uses 64 bits and comes before the cast to 16, which would otherwise cut off the
  // high bits of an oversized sum.
  if (recordSize > int64_t(kMaxRecordSize)) RaiseDataError(VIZARA_RECTOOBIG);
  PutU16(Header.data() + data_header::kRecordSize, uint16_t(recordSize));
  DescriptorsChanged = true;
  DescriptorStamp = NextDefinitionsStamp();
}

void TDataFile::ReadDescriptors() {
  const uint16_t count = GetFieldCount();
  // The count comes from the file and sizes the buffer below, so it is bounded first.
  if (count > kMaxFieldCount) RaiseDataError(VIZARA_HEADERCORRUPT);
  std::vector<uint8_t> image(std::size_t(count) * field_desc::kImageSize);
  if (!image.empty()) {
    FileAccessGuard guard(File);
    Seek(kOriginStart, data_header::kSize);
    Read(image.data(), int32_t(image.size()));
  }
  if (IsEncrypted() && Owner != nullptr && !image.empty()) {
    // All descriptors are deciphered as one block because WriteDescriptors enciphers them as one
    // block. This must come before the zeroing in the loop, which works on plain bytes.
    Owner->DecryptBuffer(image.data(), int32_t(image.size()));
  }
  Descriptors.clear();
  DescriptorStamp = NextDefinitionsStamp();
  Descriptors.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t* slot = image.data() + std::size_t(i) * field_desc::kImageSize;
    // What only a cursor uses is written as zeros (see WriteDescriptors); a damaged
    // byte there must not make a stored field calculated or hidden, which would take
    // it out of every record's checksum.
    std::memset(slot + field_desc::kCalculated, 0,
                field_desc::kImageSize - field_desc::kCalculated);
    Descriptors.push_back(std::make_unique<FieldDescriptor>(ReadFieldDescriptor(slot)));
  }
  // Memory now matches the file, so WriteDescriptors has nothing to do until a change.
  DescriptorsChanged = false;
}

// Returns whether anything was written. The number of images must match the header's field count,
// as records begin right behind them; a changed count therefore needs the header saved too.
bool TDataFile::WriteDescriptors() {
  if (!DescriptorsChanged) return false;
  std::vector<uint8_t> image(Descriptors.size() * field_desc::kImageSize);
  for (std::size_t i = 0; i < Descriptors.size(); ++i) {
    uint8_t* slot = image.data() + i * field_desc::kImageSize;
    WriteFieldDescriptor(slot, *Descriptors[i]);
    // Look-ups note the position in the kept descriptor; what only a cursor uses
    // never reaches the file.
    std::memset(slot + field_desc::kCalculated, 0,
                field_desc::kImageSize - field_desc::kCalculated);
  }
  // Enciphering comes after the zeroing above: once the block is enciphered, the tail of an image
  // can no longer be cleared.
  if (IsEncrypted() && Owner != nullptr && !image.empty()) {
    Owner->EncryptBuffer(image.data(), int32_t(image.size()));
  }
  if (!image.empty()) WriteAt(data_header::kSize, image.data(), int32_t(image.size()));
  // While a Gatherer is set, this method does not flush, even if the table asks for forced
  // flushing.
  if (Gatherer == nullptr && Owner != nullptr && Owner->ForceBufferFlush()) Flush();
  DescriptorsChanged = false;
  return true;
}

// ---------------------------------------------------------------------------------
// Header checks

bool TDataFile::LocaleAvailable() const { return LocaleInstalled(GetLocaleID()); }

// Raises an error at the first breach and mends nothing. It needs the descriptors loaded, and its
// one effect on them is to compute the physical sizes and decimals anew. VerifyRepair covers much
// the same rules, so a rule changed here has to be compared with it.
void TDataFile::CheckHeader() {
  if (!LocaleAvailable()) RaiseDataError(VIZARA_CANNOTLOADLDDRV);
  // Relied on not to return: the divisions by recordSize further down are reached only because a
  // size of 0 has raised here.
  const auto corrupt = [this] { RaiseDataError(VIZARA_HEADERCORRUPT); };

  int64_t offset = record_header::kSize;
  uint16_t blobFields = 0;
  const std::size_t count = Descriptors.size();
  for (std::size_t i = 0; i < count; ++i) {
    FieldDescriptor& d = *Descriptors[i];
    // The offset sum below is built from PhysicalSize, so it has to follow from the type and the
    // declared size before it is used.
    SetPhysicalFieldSize(d);
    SetPhysicalFieldDecimals(d);
    if (d.Name.empty() || !IsIdentStartChar(d.Name[0]) || d.Name.size() > kFieldNameMax) {
      corrupt();
    }
    const std::string trimmed = TrimText(d.Name);
    for (std::size_t j = 0; j < count; ++j) {
      if (j == i) continue;
      const FieldDescriptor& other = *Descriptors[j];
      // Names are compared trimmed, so two that differ only in outer blanks count as duplicates.
      if (other.FieldNumber == d.FieldNumber || NamesEqual(TrimText(other.Name), trimmed)) {
        corrupt();
      }
    }
    if (d.DataType == 0) corrupt();
    if (IsSizedType(d.DataType)) {
      if (d.Size > MaxDeclaredSize(d)) corrupt();
    } else if (d.Size != 0) {
      corrupt();
    }
    if (!IsValidFieldValueText(d.DefaultValue, d.DataType) ||
        !IsValidFieldValueText(d.MinValue, d.DataType) ||
        !IsValidFieldValueText(d.MaxValue, d.DataType)) {
      corrupt();
    }
    if (d.DataType != kTypeBCD && d.Decimals != 0) corrupt();
    // A BLOB field's compression level is left to the verify: a damaged one fails only
    // that field's values, where refusing the open would take every record with it.
    if (d.Offset != offset) corrupt();
    if (d.FieldNumber != int32_t(i + 1)) corrupt();
    if (d.DataType == kTypeBlob) ++blobFields;
    offset += int64_t(d.PhysicalSize) + 1;
  }
  const int64_t recordSize = GetRecordSize();
  if (RoundUpTo8(offset) != recordSize || recordSize == 0) corrupt();
  // A BLOB field count that disagrees with the fields would leave BLOB fields
  // without a BLOB file, or open one for a table without BLOB fields.
  if (blobFields != GetBlobFieldCount()) corrupt();

  const int64_t headerSize = HeaderSize();
  const int64_t fileSize = GetSize();
  const int64_t excess = std::max<int64_t>(fileSize - headerSize, 0);
  // Refuses a file whose data does not end on a record boundary; here it is an error, while a
  // repair cuts the partial record off.
  if (excess % recordSize != 0) corrupt();
  const int64_t records = excess / recordSize;
  // Whole records beyond the header's count are what a writer stopped between
  // writing an appended record and the header that counts it leaves behind: never
  // committed, so they stay out of the table until an append writes over them. A
  // count beyond the file is damage.
  const int64_t counted = int64_t(GetNextRecordNumber()) - 1;
  // With a next record number of 11, counted is 10: a file holding 12 records passes and one
  // holding 9 is refused.
  if (counted < 0 || counted > records) corrupt();
  const int32_t firstFree = GetFirstFreeRecord();
  // 0 stands for an empty chain; any other head must be a record the header counts.
  if (firstFree < 0 || firstFree > counted) corrupt();
}

// The records were written in one layout, which three things in the header record:
// the fields' offsets, their types and sizes, and the record size (with the file's
// length a whole number of records). A repair may mend one of them from the other
// two; when the descriptors as the repair would mend them no longer agree with the
// records that way, moving offsets or the record size would read every record
// through the wrong layout (and drop its BLOB references). The repair refuses then,
// before it changes anything, naming the file.
bool TDataFile::RequireRecordLayout(TCacheCursor* cursor) {
  // Returns true when it mended a field size and logged that, false when nothing needed mending.
  // If the layout cannot be established it does not return but raises through RefuseRecordLayout.
  const std::size_t count = Descriptors.size();
  // Every table has a field: a header that counts none has lost its count, and the
  // descriptors it no longer counts hold the records' layout. A repair would read the
  // records as rows of no field and keep nothing of them.
  if (count == 0) RefuseRecordLayout(cursor, "the field count is lost");
  const int64_t recordSize = GetRecordSize();
  const int64_t excess = GetSize() - HeaderSize();
  // Without stored records there is no layout to protect, and the repair is free to rewrite
  // offsets and sizes.
  if (excess <= 0 || recordSize <= 0) return false;
  bool mended = false;
  // Offsets that agree with the record size and the file are the records' own: a
  // sized field whose size no longer fits the room its neighbours leave it had its
  // size damaged, and gets back the size that fills that room.
  bool chain = Descriptors[0]->Offset == record_header::kSize && excess % recordSize == 0;
  for (std::size_t i = 1; chain && i < count; ++i) {
    // Offsets must rise strictly, or the room computed between neighbours would be meaningless.
    if (Descriptors[i]->Offset <= Descriptors[i - 1]->Offset) chain = false;
  }
  if (chain) {
    FieldDescriptor last = *Descriptors[count - 1];
    SetPhysicalFieldSize(last);
    // The last field has no neighbour to bound it, so it is held against the record size. Rounding
    // hides its exact size: at offset 30, physical sizes of 4 and of 9 both give 40. This is why
    // the loop below leaves the last field out.
    chain = RoundUpTo8(int64_t(last.Offset) + last.PhysicalSize + 1) == recordSize;
  }
  for (std::size_t i = 0; chain && i + 1 < count; ++i) {
    FieldDescriptor& d = *Descriptors[i];
    // The next offset less this one, less the extra byte of the field: offsets 30 and 51 leave
    // room for a physical size of 20.
    const int64_t room = int64_t(Descriptors[i + 1]->Offset) - d.Offset - 1;
    FieldDescriptor probe = d;
    SetPhysicalFieldSize(probe);
    // A field that fills its room is left alone. So is a type without a declared size, which has
    // no size to adjust; a mismatch there is judged by the second pass.
    if (probe.PhysicalSize == room || !IsSizedType(d.DataType)) continue;
    // Tries the declared sizes from 1 up and takes the first whose physical size fills the room.
    // If none does, the field stays as it was and the comparison further down decides.
    for (int32_t size = 1; size <= int32_t(MaxDeclaredSize(d)); ++size) {
      probe.Size = uint16_t(size);
      SetPhysicalFieldSize(probe);
      if (probe.PhysicalSize != room) continue;
      // Logged before the assignment, because the message quotes the damaged size.
      if (cursor != nullptr) {
        cursor->DoLogMessage(CutShort("Invalid field length for field " + d.Name +
                                      " in table header (" + std::to_string(d.Size) +
                                      "), error fixed"));
      }
      d.Size = uint16_t(size);
      SetPhysicalFieldSize(d);
      mended = true;
      break;
    }
  }
  int64_t offset = record_header::kSize;
  bool offsetsAgree = true;
  std::string lost;
  // Works out on copies the layout that the repair would arrive at, with oversized lengths capped
  // and stray ones set to 0, so that a refusal leaves the descriptors untouched by this pass.
  for (const std::unique_ptr<FieldDescriptor>& field : Descriptors) {
    FieldDescriptor d = *field;
    if (d.DataType == 0 && lost.empty()) lost = "the type of field " + d.Name + " is lost";
    if (IsSizedType(d.DataType)) {
      d.Size = std::min(d.Size, MaxDeclaredSize(d));
    } else {
      d.Size = 0;
    }
    SetPhysicalFieldSize(d);
    if (d.Offset != offset) offsetsAgree = false;
    offset += int64_t(d.PhysicalSize) + 1;
  }
  const int64_t layoutSize = RoundUpTo8(offset);
  const bool sizeAgrees = layoutSize == recordSize;
  const bool fileAgrees = layoutSize > 0 && excess % layoutSize == 0;
  // Passes when at least two of three agree: offsets, record size and file length. Take a computed
  // layout of 40 and 400 bytes of records. If the header says 44, offsets that agree are enough to
  // correct it; if an offset is wrong as well, just the file length agrees and the repair refuses.
  if (lost.empty() && !((offsetsAgree && (sizeAgrees || fileAgrees)) || (sizeAgrees && fileAgrees))) {
    lost = "the field definitions no longer describe the records";
  }
  if (lost.empty()) return mended;
  // This call raises, which is why no return follows.
  RefuseRecordLayout(cursor, lost);
}

// Logs the reason if there is a cursor, then raises an error that names the file without its path;
// the cause itself appears in the log message alone.
void TDataFile::RefuseRecordLayout(TCacheCursor* cursor, const std::string& lost) {
  const std::string name = ExtractFileName(FileName);
  if (cursor != nullptr) {
    cursor->DoLogMessage(CutShort("The field descriptors in " + name + " are damaged: " + lost +
                                  ", error cannot be fixed"));
  }
  ErrorContext context;
  if (Owner != nullptr) context.Database = Owner->DatabaseName();
  context.Table = name;
  RaiseError(VIZARA_HEADERCORRUPT, context);
}

// Returns true only when nothing was reported. A repair changes the header and descriptors in
// memory and marks them for SaveHeader and WriteDescriptors; the one thing it does to the file
// directly is to cut off a partial record.
bool TDataFile::VerifyRepair(TCacheCursor* cursor, bool verifyOnly) {
  bool ok = true;
  // Each message makes the result false, mended or not, so a repair that fixed everything still
  // returns false and it takes another pass to get true.
  const auto log = [&](const std::string& text) {
    ok = false;
    if (cursor != nullptr) cursor->DoLogMessage(CutShort(text));
  };
  // Texts whose repair form adds ", error fixed" after " in table header".
  const auto report = [&](const std::string& what, const std::string& name) {
    log(what + name + (verifyOnly ? " in table header" : " in table header, error fixed"));
  };

  // Has to run before the loop below: the loop overwrites offsets, and those are the evidence by
  // which the layout is judged. It logs its own mends, so only the result is set here.
  if (!verifyOnly && RequireRecordLayout(cursor)) ok = false;

  int64_t offset = record_header::kSize;
  uint16_t blobFields = 0;
  const std::size_t count = Descriptors.size();
  for (std::size_t i = 0; i < count; ++i) {
    FieldDescriptor& d = *Descriptors[i];
    SetPhysicalFieldSize(d);
    SetPhysicalFieldDecimals(d);
    // Taken before the number itself is mended further down, so messages and made-up names carry
    // the number as found. A blank name under number 3 becomes Repaired_Fld3.
    const std::string number = std::to_string(d.FieldNumber);

    if (TrimText(d.Name).empty()) {
      log("Invalid field name (blank) for field # " + number +
          (verifyOnly ? " in table header" : " in table header, error fixed"));
      if (!verifyOnly) d.Name = CutShort("Repaired_Fld" + number, kFieldNameMax);
    } else {
      // As an open judges it: the byte itself (a "\xFF" is no start of a name, though
      // its upper case is).
      if (!IsIdentStartChar(d.Name[0])) {
        report("Invalid field name (first character) for field ", d.Name);
        // Puts a character in front and keeps the old name readable: 1stName becomes _1stName. At
        // full length the cut drops the last character.
        if (!verifyOnly) d.Name = CutShort("_" + d.Name, kFieldNameMax);
      }
    }
    {
      std::string upper = d.Name;
      LocaleUpperCase(0, upper);
      if (upper.size() > kFieldNameMax) {
        report("Invalid field name (too long) for field ", d.Name);
        if (!verifyOnly) d.Name = CutShort(d.Name, kFieldNameMax);
      }
    }
    for (std::size_t j = 0; j < count; ++j) {
      if (j == i) continue;
      // Computed anew in each round, because a clash found earlier in this loop may have changed
      // d.Name.
      std::string upper = d.Name;
      LocaleUpperCase(0, upper);
      if (NamesEqual(TrimText(Descriptors[j]->Name), upper)) {
        report("Invalid field name (duplicate) for field ", d.Name);
        if (!verifyOnly) d.Name = CutShort(number + d.Name, kFieldNameMax);
      }
    }
    // A memo or graphic subtype belongs to a BLOB field alone: under another type that
    // takes a BLOB's room in the records, the type byte was damaged, and reading the
    // field as that type would lose every value the BLOB file holds for it.
    if ((d.SubType == kSubMemo || d.SubType == kSubGraphic) && d.DataType != kTypeBlob) {
      // Tried on a copy first. The type is taken over only if a BLOB fills exactly the present
      // room, so the offsets of later fields do not move.
      FieldDescriptor blob = d;
      blob.DataType = kTypeBlob;
      blob.Size = 0;
      SetPhysicalFieldSize(blob);
      if (blob.PhysicalSize == d.PhysicalSize) {
        report("Invalid field data type for field ", d.Name);
        if (!verifyOnly) d = blob;
      }
    }
    // A repair gets here only if there are no records or the record size is 0; otherwise
    // RequireRecordLayout has already refused an unknown type.
    if (d.DataType == 0) {
      log("Invalid field data type (Unknown) for field " + d.Name +
          (verifyOnly ? " in table header" : " in table header, error cannot be fixed"));
    }
    if (IsSizedType(d.DataType)) {
      const uint16_t limit = MaxDeclaredSize(d);
      if (d.Size > limit) {
        log("Invalid field length for field " + d.Name + " in table header (" +
            std::to_string(d.Size) + (verifyOnly ? ")" : "), error fixed"));
        if (!verifyOnly) {
          d.Size = limit;
          // The offset sum at the end of the loop adds PhysicalSize, so it must match the capped
          // length.
          SetPhysicalFieldSize(d);
        }
      } else if (d.Size == 0) {
        // A length of 0 says nothing about the right one, so a repair reports it and leaves it.
        log("Invalid field length for field " + d.Name + " in table header (0" +
            (verifyOnly ? ")" : "), error cannot be fixed"));
      }
    } else if (d.Size != 0) {
      report("Invalid field length for field ", d.Name);
      if (!verifyOnly) d.Size = 0;
    }
    // The three texts are judged after a possible change of type to BLOB above, so they are held
    // against the type the field will have. A text that does not fit is dropped, not converted.
    if (!IsValidFieldValueText(d.DefaultValue, d.DataType)) {
      report("Invalid default value for field ", d.Name);
      if (!verifyOnly) d.DefaultValue.clear();
    }
    if (!IsValidFieldValueText(d.MinValue, d.DataType)) {
      report("Invalid minimum value for field ", d.Name);
      if (!verifyOnly) d.MinValue.clear();
    }
    if (!IsValidFieldValueText(d.MaxValue, d.DataType)) {
      report("Invalid maximum value for field ", d.Name);
      if (!verifyOnly) d.MaxValue.clear();
    }
    if (d.DataType != kTypeBCD && d.Decimals != 0) {
      report("Invalid field decimals for field ", d.Name);
      if (!verifyOnly) d.Decimals = 0;
    }
    // The level tells reads whether the stored BLOBs are compressed; which they are the
    // header cannot say, so the repair takes a level that reads decompress under and
    // the table's repair settles it from the BLOBs themselves.
    if (d.DataType == kTypeBlob && d.Compression > kMaxCompressionLevel) {
      report("Invalid compression level for field ", d.Name);
      if (!verifyOnly) d.Compression = kRepairedCompressionLevel;
    }
    // The expected offset is the sum of the sizes as mended so far. A field that changed its size
    // therefore shifts the offsets expected of the fields behind it.
    if (d.Offset != offset) {
      report("Invalid field offset for field ", d.Name);
      if (!verifyOnly) d.Offset = uint16_t(offset);
    }
    if (d.FieldNumber != int32_t(i + 1)) {
      report("Invalid field number for field ", d.Name);
      if (!verifyOnly) d.FieldNumber = int16_t(i + 1);
    }
    // Counted after the type has been mended, so a field turned back into a BLOB is included in
    // the header's count below.
    if (d.DataType == kTypeBlob) ++blobFields;
    offset += int64_t(d.PhysicalSize) + 1;
  }

  const int64_t expectedSize = RoundUpTo8(offset);
  if (GetRecordSize() != expectedSize) {
    if (verifyOnly) {
      log("Invalid physical record length in table header");
    } else if (expectedSize <= int64_t(kMaxRecordSize)) {
      log("Invalid physical record length in table header, error fixed");
      // The limit was tested just before, so the cast to 16 bits loses nothing.
      PutU16(Header.data() + data_header::kRecordSize, uint16_t(expectedSize));
    } else {
      // The fields need more room than a record can have: no size would be right.
      log("Invalid physical record length in table header, error cannot be fixed");
    }
  }

  // The record checks below divide by the record size; a size of 0 has already been
  // reported and leaves nothing to count.
  const int64_t recordSize = GetRecordSize();
  const int64_t headerSize = HeaderSize();
  if (recordSize > 0) {
    const int64_t excess = GetSize() - headerSize;
    if (excess > 0 && excess % recordSize != 0) {
      log(verifyOnly ? "Physical records not aligned on even record size boundaries"
                     : "Physical records not aligned on even record size boundaries, error fixed");
      if (!verifyOnly) {
        const int64_t remainder = excess % recordSize;
        {
          // Moves to the start of the partial record and ends the file there with an empty write.
          // With 1030 bytes of records of 100 each, the last 30 go. Seek and write share the guard
          // because they depend on one file position.
          FileAccessGuard guard(File);
          Seek(kOriginEnd, -remainder);
          Write(nullptr, 0);
        }
        if (Owner != nullptr && Owner->ForceBufferFlush()) Flush();
      }
    }
    // Read from the file length after the cut above, so a partial record is not counted.
    const int64_t records = RecordsInFile();
    // Stricter than CheckHeader: whole records beyond the header's count are reported here, and a
    // repair counts them in. With 12 records in the file the next number has to be 13.
    if (GetNextRecordNumber() != records + 1) {
      log(verifyOnly ? "Physical record count not correct"
                     : "Physical record count not correct, error fixed");
      // A verify writes nothing, but a count past the end of the file would send its
      // walk past the end: it counts, in memory, only the records the file holds.
      if (!verifyOnly || GetNextRecordNumber() > records + 1) {
        SetHeaderNextItem(Header.data(), int32_t(records + 1));
      }
    }
    // The head is compared with the records in the file, with 0 for an empty chain; a verify
    // leaves a bad head in place.
    const int32_t firstFree = GetFirstFreeRecord();
    if (firstFree < 0 || firstFree > records) {
      log(verifyOnly ? "Invalid next free record pointer"
                     : "Invalid next free record pointer, error fixed");
      if (!verifyOnly) SetHeaderFirstFree(Header.data(), 0);
    }
  }
  if (GetBlobFieldCount() != blobFields) {
    log(verifyOnly ? "Invalid BLOB field count in table header"
                   : "Invalid BLOB field count in table header, error fixed");
    if (!verifyOnly) PutU16(Header.data() + data_header::kBlobFieldCount, blobFields);
  }

  if (!verifyOnly) {
    SetHeaderVersion(Header.data(), kTableFileVersion);
    // A repair empties the free chain even if its head was in range, since the head alone says
    // nothing about the links behind it.
    SetHeaderFirstFree(Header.data(), 0);
    // The changes above write into the header bytes without marking them, so without this call
    // SaveHeader would skip the write.
    MarkHeaderChanged();
    DescriptorsChanged = true;
    DescriptorStamp = NextDefinitionsStamp();
  }
  return ok;
}

// ---------------------------------------------------------------------------------
// Record and semaphore lock bytes

bool TDataFile::LockRecordByte(int32_t n) {
  // Record n is locked through the single byte at RecordLockTop - n: with a top of 1000, record 1
  // has byte 999 and record 3 byte 997. Without an engine the place is unknown and the lock counts
  // as refused.
  const TDataEngine* engine = DataEngine();
  return engine != nullptr && LockRegion(true, engine->RecordLockTop - n, 1);
}

bool TDataFile::UnlockRecordByte(int32_t n) {
  const TDataEngine* engine = DataEngine();
  return engine != nullptr && LockRegion(false, engine->RecordLockTop - n, 1);
}

// Locks the records first to last, both included. With a top of 1000, records 3 to 5 are the three
// bytes from 995 on. The bounds keep the run inside the area set aside for record locks.
bool TDataFile::LockRecordBytes(int32_t first, int32_t last) {
  const TDataEngine* engine = DataEngine();
  // The bytes lie from the highest record number up.
  return engine != nullptr && first >= 1 && last >= first && last <= engine->RecordLockCount &&
         LockRegionRun(engine->RecordLockTop - last, 1, int64_t(last) - first + 1);
}

// Expects ascending record numbers and walks them backwards, so that the byte offsets ascend: 2, 5
// and 9 under a top of 1000 give 991, 995 and 998. One number out of range returns false before
// any byte is locked.
bool TDataFile::LockRecordByteSet(const std::vector<int32_t>& ascending) {
  const TDataEngine* engine = DataEngine();
  if (engine == nullptr) return false;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  ranges.reserve(ascending.size());
  // The bytes lie from the highest record number up.
  for (auto n = ascending.rbegin(); n != ascending.rend(); ++n) {
    if (*n < 1 || *n > engine->RecordLockCount) return false;
    ranges.emplace_back(engine->RecordLockTop - *n, 1);
  }
  return LockRegions(ranges);
}

// Builds the same ranges as LockRecordByteSet but does not check the numbers, so it expects ones
// that were locked before. Returns what UnlockRegions counts, or 0 without an engine.
std::size_t TDataFile::UnlockRecordBytes(const std::vector<int32_t>& ascending) {
  const TDataEngine* engine = DataEngine();
  if (engine == nullptr) return 0;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  ranges.reserve(ascending.size());
  for (auto n = ascending.rbegin(); n != ascending.rend(); ++n) {
    ranges.emplace_back(engine->RecordLockTop - *n, 1);
  }
  return UnlockRegions(ranges);
}

// Takes the whole record area as one region, so it conflicts with a lock on any single record.
// With a top of 1000 and a count of 100 it covers bytes 900 to 999, which belong to records 100
// down to 1.
bool TDataFile::LockAllRecordBytes() {
  const TDataEngine* engine = DataEngine();
  return engine != nullptr &&
         LockRegion(true, engine->RecordLockTop - engine->RecordLockCount, engine->RecordLockCount);
}

// Names exactly the region that LockAllRecordBytes took; the two expressions must stay alike.
bool TDataFile::UnlockAllRecordBytes() {
  const TDataEngine* engine = DataEngine();
  return engine != nullptr && LockRegion(false, engine->RecordLockTop - engine->RecordLockCount,
                                         engine->RecordLockCount);
}

// Semaphores count down from a base of their own in the same way as records do from RecordLockTop.
bool TDataFile::LockSemaphoreByte(int32_t n) {
  const TDataEngine* engine = DataEngine();
  return engine != nullptr && LockRegion(true, engine->SemaphoreLockBase - n, 1);
}

bool TDataFile::UnlockSemaphoreByte(int32_t n) {
  const TDataEngine* engine = DataEngine();
  return engine != nullptr && LockRegion(false, engine->SemaphoreLockBase - n, 1);
}

// ---------------------------------------------------------------------------------
// Remote tables

void TDataFile::ReadRemoteHeader(const ReplyItemReader& readItem, int32_t serverVersion,
                                 std::string& password) {
  // Items arrive in a fixed order: the header, the password if the server sends one, then one item
  // per field. Each call takes the next item, so the reads cannot be reordered. A header item
  // longer than needed is accepted and its tail ignored; a shorter one is refused.
  const std::vector<uint8_t> header = readItem();
  if (header.size() < Header.size()) RaiseDataError(VIZARA_HEADERCORRUPT);
  std::memcpy(Header.data(), header.data(), Header.size());
  // Read only from servers of this version or later. Asking an earlier one would take the first
  // field's item for the password; in that case the caller's string stays as it was.
  if (serverVersion >= kPasswordServerVersion) {
    const std::vector<uint8_t> item = readItem();
    password = CutShort(std::string_view(reinterpret_cast<const char*>(item.data()), item.size()));
  }
  const uint16_t count = GetFieldCount();
  if (count > kMaxFieldCount) RaiseDataError(VIZARA_HEADERCORRUPT);
  Descriptors.clear();
  DescriptorStamp = NextDefinitionsStamp();
  for (uint16_t i = 0; i < count; ++i) {
    const std::vector<uint8_t> item = readItem();
    if (item.size() < field_desc::kImageSize) RaiseDataError(VIZARA_HEADERCORRUPT);
    // Unlike ReadDescriptors, this neither deciphers the image nor clears its tail, so what the
    // server sends for the cursor's part is kept.
    Descriptors.push_back(std::make_unique<FieldDescriptor>(ReadFieldDescriptor(item.data())));
  }
  DescriptorsChanged = false;
}

// Reads the last record number, the last autoincrement value, the update time and the record
// count, in that order. An item that is too short counts as 0 and does not stop the reading.
void TDataFile::ReadHeaderCounters(const ReplyItemReader& readItem) {
  const auto readInt = [&]() {
    const std::vector<uint8_t> item = readItem();
    return item.size() >= 4 ? GetI32(item.data()) : 0;
  };
  const int32_t lastRecordNumber = readInt();
  const int32_t lastAutoInc = readInt();
  const std::vector<uint8_t> update = readItem();
  // The fallback is the day offset itself, because SetHeaderCounters subtracts it again and so
  // stores 0.
  const double lastUpdated = update.size() >= 8 ? GetF64(update.data()) : kDateTimeDayDelta;
  const int32_t recordCount = readInt();
  SetHeaderCounters(lastRecordNumber, lastAutoInc, lastUpdated, recordCount);
}

// Copies the counters into the header without marking it changed, so they do not cause a save by
// themselves. The header keeps the next number and not the last: 10 is stored as 11, and
// LastItemNumber gives 10 again.
void TDataFile::SetHeaderCounters(int32_t lastRecordNumber, int32_t lastAutoIncValue,
                                  double lastUpdated, int32_t recordCount) {
  SetHeaderNextItem(Header.data(), int32_t(uint32_t(lastRecordNumber) + 1u));
  PutI32(Header.data() + data_header::kLastAutoInc, lastAutoIncValue);
  PutF64(Header.data() + data_header::kLastUpdate, lastUpdated - kDateTimeDayDelta);
  PutI32(Header.data() + data_header::kRecordCount, recordCount);
}

}  // namespace vizara
