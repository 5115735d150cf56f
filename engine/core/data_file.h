// TDataFile: the buffered file that holds a table's definition and records: the
// 512-byte data header, one 768-byte field descriptor per field, then the records,
// all of one record size. Its buffers are TRecord objects, one record image each.
// The shared table owns the file, creates and opens it, and reaches every header
// value through it.
//
// Invariants:
// - Header is the 512-byte header image while the file is open; byte 197 is the
//   header-changed flag. The header is never enciphered; descriptors and records of
//   an encrypted table are, each as one whole buffer.
// - After Open, the field count is at most 1,024 and Descriptors holds exactly that
//   many descriptors (positions 1 to field count). Open checks only what it must to
//   read them; CheckHeader refuses every other inconsistency (record size, offsets,
//   counts) with 8961. Maintenance opens a table without CheckHeader so that
//   VerifyRepair can mend it: until then a descriptor's offset may lie beyond the
//   record size, and field access must check against TRecord::DataSize.
// - A TRecord always has room for its 25-byte record header, whatever the record
//   size in a damaged header says.
// - RecordIDField (-1) and RecordHashField (-2) exist for the life of the object and
//   never count as fields.
//
// REQUIRES: external synchronisation (the shared table's users serialise access);
// every positioning and transfer runs under the file's access lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/buffered_file.h"
#include "engine/core/definitions_stamp.h"
#include "engine/core/field_descriptor.h"
#include "engine/core/md5.h"
#include "engine/core/table_format.h"

namespace vizara {

class TDataFile;

// What the data file needs from the shared table beyond the cache's needs.
class TDataFileTable : public TCacheTable {
 public:
  // A remote table's files cache nothing and are never read through the cache.
  virtual bool IsLocal() const { return true; }
  // The table's cipher over whole 8-byte blocks, in place.
  virtual void EncryptBuffer(uint8_t* buffer, int32_t length) = 0;
  virtual void DecryptBuffer(uint8_t* buffer, int32_t length) = 0;
  // Obtains the password whose digest an encrypted table stores (may ask the user);
  // raises when none is found.
  virtual void AcquirePasswordByDigest(const TMD5Digest& digest) = 0;
};

// One item of a remote reply; the shared table reads them from its session.
using ReplyItemReader = std::function<std::vector<uint8_t>()>;

class TRecord : public TBuffer {
 public:
  explicit TRecord(TDataFile* owner);
  // A record of the file in one allocation with its bytes (what the cache holds).
  static std::unique_ptr<TRecord> MakeWithBytes(TDataFile* owner);

  void Assign(const TBuffer& other) override;
  void Clear(int32_t kindArgument) override;
  // Deciphers the image in place when the table is encrypted, then takes it.
  void Load(const uint8_t* image) override;
  // Writes Data into the image, then enciphers the image in place when encrypted.
  void Save(uint8_t* image) override;

  uint8_t GetState() const;
  void SetState(uint8_t state);
  // The next record of the free chain when the state is "deleted", else 0.
  int32_t GetNextFree() const;
  void SetNextFree(int32_t next);
  int32_t GetRecordID() const;
  void SetRecordID(int32_t id);
  TMD5Digest GetRecordHash() const;
  void SetRecordHash(const TMD5Digest& hash);
  // The record's own number in the in-memory image; does not mark the buffer changed.
  void SetRecordNumber(int32_t number);

 private:
  TRecord(TDataFile* owner, uint8_t* room, std::size_t roomSize);
  // The owner is always the data file: a pointer of its own would add a word to every
  // cached record, which rounds the record's allocation up by sixteen bytes.
  TDataFile* DataFile() const;
};

class TDataFile : public TBufferedFile {
 public:
  explicit TDataFile(TDataFileTable* table, TFileRegistry* registry = nullptr);
  ~TDataFile() override;

  // ---- Engine file ----
  std::string GetContextName() const override;
  void Open() override;
  void Close() override;
  void CreateNew() override;

  // ---- Per-kind cache values ----
  std::unique_ptr<TBuffer> NewBuffer() override;
  [[noreturn]] void RaiseBuffersCorrupt() override;
  void CheckSizeLimit() override;
  // BeginAppendInPlace of the next record, and room for up to wanted - 1 records that
  // follow it (ReserveAppendRoom) within the size limit CheckSizeLimit would find
  // before each. Returns how many records the window takes (at least 1).
  int32_t BeginAppendsInPlace(int32_t wanted);
  void AllocItemNumber() override;
  int32_t MaxBufferCount() override;
  int32_t MaxReadAhead() override;
  int32_t ImageSize() override;
  int32_t PayloadSize() override;
  int64_t HeaderSize() override;
  int32_t LastItemNumber() override;
  int32_t ChangeCounter() override;
  uint8_t MRUProbeCount() override { return 4; }
  uint8_t GrowStep() override { return 64; }
  int32_t ReadAheadCount(TCacheCursor* cursor, int32_t direction) override;
  int32_t ReadAheadCountUpTo(TCacheCursor* cursor, int32_t direction, int32_t limit) override;
  int32_t ScatteredItems(TCacheCursor* cursor, int32_t n, int32_t direction, int32_t* items,
                         int32_t limit) override;

  // ---- Header ----
  void LoadHeader() override;
  bool SaveHeader(bool force) override;
  void HeaderChanged() override;
  // HeaderChanged, times over.
  void HeaderChanged(uint32_t times);
  void ResetHeader() override;
  void CheckHeader() override;
  // Whether the locale the header names is one this system has (0, the default, always).
  bool LocaleAvailable() const;
  bool VerifyRepair(TCacheCursor* cursor, bool verifyOnly) override;
  // Mends a field size from the room the stored offsets leave it (True when it did);
  // raises 8961 naming the file when the descriptors cannot be mended without
  // changing the layout the records were written in.
  bool RequireRecordLayout(TCacheCursor* cursor);
  // Logs why the records' layout is lost and raises 8961 naming the file.
  [[noreturn]] void RefuseRecordLayout(TCacheCursor* cursor, const std::string& lost);
  bool RefreshHeader() override;

  int32_t GetRecordCount() const;
  void SetRecordCount(int32_t count);
  void IncRecordCount();
  void DecRecordCount();
  uint16_t GetFieldCount() const;
  uint16_t GetBlobFieldCount() const;
  // Whether the field descriptors hold a BLOB field, whatever the header's count says
  // (a repair mends the count from the descriptors).
  bool DescribesBlobFields() const;
  uint16_t GetRecordSize() const;
  // The whole records the file's length holds after the header (0 with no record size),
  // whatever the header counts: a damaged count must not send a walk past the end.
  int32_t RecordsInFile();
  int32_t GetLastRecordID() const;
  void SetLastRecordID(int32_t id);
  int32_t AdvanceRecordID();
  int32_t GetLastAutoIncValue() const;
  void SetLastAutoIncValue(int32_t value);
  int32_t NextBlobStamp();
  int32_t GetBlobBlockSize() const;
  // A repair's: the size the BLOB file's blocks were found to have.
  void SetBlobBlockSize(int32_t size);
  // 8961 naming the data file, whose header holds what the other files are read by.
  [[noreturn]] void RaiseHeaderCorrupt() const;
  int32_t GetIndexPageSize() const;
  uint32_t GetLocaleID() const;
  uint16_t GetUserMajorVersion() const;
  uint16_t GetUserMinorVersion() const;
  std::string GetDescription() const;
  bool IsEncrypted() const;
  // The local date-time of the last header write.
  double GetLastUpdated() const;
  int32_t GetNextFreeRecord() const;
  int32_t GetFirstFreeRecord() const;
  void SetFirstFreeRecord(int32_t record);
  int32_t GetNextRecordNumber() const;
  void InitHeader(uint32_t localeID, uint16_t userMajor, uint16_t userMinor,
                  std::string_view description, int32_t indexPageSize, int32_t blobBlockSize,
                  int32_t lastAutoIncValue, bool encrypted, const TMD5Digest& passwordDigest);
  void CopyHeader(uint8_t* destination) const;

  // ---- Field descriptors ----
  // Positions 1 to field count; -1 and -2 give the pseudo-fields; nullptr otherwise.
  FieldDescriptor* GetFieldDef(int32_t position);
  FieldDescriptor* FindFieldDefByNumber(int32_t number);
  FieldDescriptor* FindFieldDefByName(std::string_view name);
  // -1, -2, the position, or 0 when there is no such field.
  int32_t FindFieldIndex(std::string_view name) const;
  void SetFieldDef(int32_t position, const FieldDescriptor& descriptor);
  void SetFieldDescriptors(uint16_t count, const FieldDescriptor* descriptors);
  void ReadDescriptors();
  bool WriteDescriptors();

  // ---- Record and semaphore lock bytes (True when the lock call succeeded) ----
  bool LockRecordByte(int32_t n);
  bool UnlockRecordByte(int32_t n);
  // Locks the bytes of records first to last with one call, each held as
  // LockRecordByte would hold it.
  bool LockRecordBytes(int32_t first, int32_t last);
  // Locks the bytes of the records (ascending, none held) all or none, each held as
  // LockRecordByte would hold it, with a few calls to the system however many they
  // are. For a moment the bytes between them are held too: the caller keeps other
  // record lockers out meanwhile (the table's write lock does).
  bool LockRecordByteSet(const std::vector<int32_t>& ascending);
  // Unlocks the bytes of the records (each one held) with as few calls as the held
  // bytes between them allow; how many of the records were unlocked, taken from the
  // highest number down (their bytes lie in that order in the file).
  std::size_t UnlockRecordBytes(const std::vector<int32_t>& ascending);
  bool LockAllRecordBytes();
  bool UnlockAllRecordBytes();
  bool LockSemaphoreByte(int32_t n);
  bool UnlockSemaphoreByte(int32_t n);

  // ---- Remote tables ----
  // The 512-byte header, from server version 41600 on the table password (returned
  // through `password`), then one 768-byte descriptor per field.
  void ReadRemoteHeader(const ReplyItemReader& readItem, int32_t serverVersion,
                        std::string& password);
  // Last record number, last auto-increment value, last update (date-time) and
  // record count, one item each.
  void ReadHeaderCounters(const ReplyItemReader& readItem);
  void SetHeaderCounters(int32_t lastRecordNumber, int32_t lastAutoIncValue,
                         double lastUpdated, int32_t recordCount);

  TDataFileTable* DataTable() const { return Owner; }

  std::array<uint8_t, data_header::kSize> Header{};
  std::vector<std::unique_ptr<FieldDescriptor>> Descriptors;  // [0] is position 1
  bool DescriptorsChanged = false;
  // Renewed with every change of Descriptors, including a fresh read (see
  // definitions_stamp.h).
  uint64_t DescriptorStamp = NextDefinitionsStamp();
  FieldDescriptor RecordIDField;
  FieldDescriptor RecordHashField;

 private:
  bool HeaderIsChanged() const { return Header[data_header::kHeaderChanged] != 0; }
  void MarkHeaderChanged();
  void ReadHeaderImage();
  [[noreturn]] void RaiseDataError(uint16_t code) const;


  TDataFileTable* Owner;
};

}  // namespace vizara
