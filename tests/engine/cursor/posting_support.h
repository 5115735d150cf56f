// Helpers of the table-definition and posting tests: table definitions built field
// by field, records filled through the cursor's field access, and the files' bytes.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <stdexcept>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/index_format.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "platform/byte_codec.h"
#include "tests/engine/core/lock_waits.h"
#include "tests/engine/cursor/cursor_fixture.h"

namespace vizara::test {

inline FieldDescriptor MakeField(int16_t number, const std::string& name, uint8_t type,
                                 uint16_t size = 0, uint8_t subType = 0) {
  FieldDescriptor field;
  field.FieldNumber = number;
  field.Name = name;
  field.DataType = type;
  field.SubType = subType;
  field.Size = size;
  return field;
}

inline IndexDescriptor MakeIndex(const std::string& name, const std::vector<int16_t>& fields,
                                 bool unique) {
  IndexDescriptor index;
  index.SetName(name);
  index.SetUnique(unique);
  for (std::size_t i = 0; i < fields.size(); ++i) index.SetFieldNumber(int(i), fields[i]);
  index.SetFieldCount(uint8_t(fields.size()));
  return index;
}

struct TableDef {
  std::vector<FieldDescriptor> Fields;
  std::array<IndexDescriptor, kIndexSlotCount> Indexes{};
  int32_t SecondaryCount = 0;
  int32_t PageSize = 4096;
  int32_t BlockSize = 1024;
  int32_t LastAutoInc = -1;
  bool Encrypted = false;
  std::string Password;
  bool Replace = false;
  uint32_t Locale = 0;
};

inline void CreateWith(TDataCursor& cursor, const TableDef& def) {
  cursor.Exclusive = true;
  cursor.ReadOnly = false;
  const TCharSet none{};
  cursor.CreateTable(def.Locale, 1, 0, def.Encrypted, def.Password, "test", def.PageSize,
                     def.BlockSize, def.LastAutoInc, nullptr, none, none, def.Replace,
                     int32_t(def.Fields.size()), def.Fields.data(), int32_t(def.Fields.size()) - 1,
                     def.SecondaryCount, def.Indexes.data(), kIndexSlotCount - 1);
}

inline uint16_t CodeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const EVIZARAEngineError& error) {
    return error.ErrorCode;
  }
  return 0;
}

// "People": ID auto-increment, Code string(10) unique index "ByCode", Name string(20).
inline TableDef PeopleDef() {
  TableDef def;
  def.Fields.push_back(MakeField(1, "ID", kTypeInteger, 0, kSubAutoInc));
  def.Fields.push_back(MakeField(2, "Code", kTypeString, 10));
  def.Fields.push_back(MakeField(3, "Name", kTypeString, 20));
  def.Indexes[1] = MakeIndex("ByCode", {2}, true);
  def.SecondaryCount = 1;
  return def;
}

inline std::unique_ptr<TRecord> NewRecord(TDataCursor& cursor) {
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  cursor.InitRecord(*record);
  return record;
}

inline void SetText(TDataCursor& cursor, TRecord& record, int32_t field, const std::string& text) {
  std::vector<char> bytes(text.begin(), text.end());
  bytes.push_back('\0');
  cursor.SetFieldValue(field, record, bytes.data(), false, false);
}

inline void SetInt(TDataCursor& cursor, TRecord& record, int32_t field, int32_t value) {
  uint8_t bytes[4];
  PutI32(bytes, value);
  cursor.SetFieldValue(field, record, bytes, false, false);
}

inline void SetNull(TDataCursor& cursor, TRecord& record, int32_t field) {
  cursor.SetFieldValue(field, record, nullptr, false, false);
}

inline std::string GetText(TDataCursor& cursor, const TRecord& record, int32_t field) {
  std::vector<char> bytes(1100, 0);
  bool isNull = false;
  cursor.GetFieldValue(field, record, bytes.data(), isNull);
  return isNull ? std::string("<null>") : std::string(bytes.data());
}

inline int32_t GetInt(TDataCursor& cursor, const TRecord& record, int32_t field) {
  uint8_t bytes[8]{};
  bool isNull = false;
  cursor.GetFieldValue(field, record, bytes, isNull);
  return isNull ? -999 : GetI32(bytes);
}

// With reposition the cursor stands on the new record afterwards, which is how a remote
// cursor learns it (a local one holds it either way).
inline void Append(TDataCursor& cursor, TRecord& record, bool reposition = false) {
  cursor.AppendRecord(record, reposition, true, false, false, false);
}

inline std::unique_ptr<TRecord> AppendPerson(TDataCursor& cursor, const std::string& code,
                                             const std::string& name, bool reposition = false) {
  std::unique_ptr<TRecord> record = NewRecord(cursor);
  SetText(cursor, *record, 2, code);
  SetText(cursor, *record, 3, name);
  Append(cursor, *record, reposition);
  return record;
}

// The stored image of record n (as the file's cache holds it).
// The first read after another process changed the table reports the change and hands
// out no record; the read that follows it does.
inline TRecord* ReadRecordBuffer(TDataCursor& cursor, int32_t n) {
  TRecord* record = nullptr;
  if (!cursor.GetRecordBuffer(n, false, 0, record, true) && record == nullptr) {
    cursor.GetRecordBuffer(n, false, 0, record, true);
  }
  if (record == nullptr) throw std::runtime_error("record buffer not read");
  return record;
}

inline std::vector<uint8_t> StoredImage(TDataCursor& cursor, int32_t n) {
  if (cursor.Directory->IsRemote()) {
    // The server writes what it holds, and the record is read from the file it wrote.
    cursor.FlushBuffers(true, false, true, true, true);
    const int64_t size = cursor.GetPhysicalRecordSize();
    const int64_t at = DataFileHeaderSize(uint32_t(cursor.GetTableFieldCount())) + (n - 1) * size;
    std::ifstream in(std::filesystem::path(LocalTwinDirectory()->GetPath()) / (cursor.TableName + ".dat"),
                     std::ios::binary);
    std::vector<uint8_t> image(static_cast<std::size_t>(size), 0);
    in.seekg(at);
    in.read(reinterpret_cast<char*>(image.data()), size);
    if (!in) throw std::runtime_error("stored record not read");
    return image;
  }
  TRecord* record = ReadRecordBuffer(cursor, n);
  std::vector<uint8_t> image(record->Data.begin(),
                             record->Data.begin() + cursor.GetPhysicalRecordSize());
  cursor.ReleaseRecordBuffer(record);
  // As every read operation does at its end: a read from the file took the read lock.
  cursor.ReadUnlockTable();
  return image;
}

// What the record fetch does when editing begins: the current, the before image and
// the position are record n. A remote cursor keeps no record buffers of its own: it is
// walked in its current order until it stands on record n.
inline void ReadForEdit(TDataCursor& cursor, int32_t n) {
  if (cursor.IsRemote()) {
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.get()) == 0) {
      if (cursor.GetPhysicalRecordNumber() != n) continue;
      // Under the optimistic protocol the edit's fetch leaves the before image with the
      // server cursor, to be compared at the post; it takes no lock.
      if (cursor.GetSession().LockProtocol == 1 && cursor.GetCurRecord(record.get(), true) != 0)
        throw std::runtime_error("record not read for editing");
      return;
    }
    throw std::runtime_error("record not found");
  }
  cursor.Refresh();
  TRecord* record = ReadRecordBuffer(cursor, n);
  const std::size_t size = std::min(record->Data.size(), cursor.CurrentRecord->Data.size());
  std::memcpy(cursor.CurrentRecord->Data.data(), record->Data.data(), size);
  std::memcpy(cursor.OldRecord->Data.data(), record->Data.data(), size);
  cursor.ReleaseRecordBuffer(record);
  cursor.ReadUnlockTable();
  cursor.PhysicalRecordNumber = n;
}

// A copy of the current record, to be changed and posted.
inline std::unique_ptr<TRecord> EditCopy(TDataCursor& cursor) {
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  if (cursor.IsRemote()) {
    if (cursor.GetCurRecord(record.get(), false) != 0) throw std::runtime_error("no current record");
    return record;
  }
  std::memcpy(record->Data.data(), cursor.CurrentRecord->Data.data(),
              std::min(record->Data.size(), cursor.CurrentRecord->Data.size()));
  return record;
}

// A remote cursor that appended without moving does not learn the new record's
// number (a local one keeps it in its buffer's slot): the newest record, the one with
// the highest record ID, is looked up and the cursor set on it, so that the server's
// current record is the appended one as a local cursor's buffer is.
inline int32_t StandOnNewestRecord(TDataCursor& cursor) {
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  int32_t best = -1;
  int32_t at = 0;
  int32_t n = 0;
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.get()) == 0) {
    const int32_t id = TDataCursor::GetRecordID(*record);
    if (id > best) {
      best = id;
      at = cursor.GetRecordNumber();
      n = cursor.GetPhysicalRecordNumber();
    }
  }
  if (at == 0 || !cursor.SetToRecNo(at)) throw std::runtime_error("record not found");
  return n;
}

// The record the cursor stands on as stored (record ID and BLOB references included):
// its own buffer, or for a remote cursor the server cursor's record, fetched into a
// buffer the next call replaces.
// On a crack the server's stored-record read answers the crack, and a remote cursor
// gives the values of the record it stood on through a clone instead.
inline TRecord& CurrentImage(TDataCursor& cursor) {
  if (!cursor.IsRemote() || !(cursor.BOF || cursor.EOF_)) return cursor.GetCurrentRecordImage();
  static std::unique_ptr<TRecord> image;
  image = cursor.MakeRecordBuffer();
  cursor.CloneCurRecord(image.get());
  return *image;
}

// In a remote run: a cursor of this process on the table's files, opened through the
// local directory on the folder the server serves, the way another user of the files
// changes them behind the server's back. Null in a local run.
inline std::unique_ptr<TDataCursor> OpenOnServedFiles(const TDataCursor& cursor) {
  if (!cursor.IsRemote()) return nullptr;
  if (LocalTwinDirectory() == nullptr) throw std::runtime_error("no local directory");
  auto local = std::make_unique<TDataCursor>(*LocalTwinDirectory(), false);
  local->SetTableName(cursor.TableName);
  local->OpenCursor();
  return local;
}

inline std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline int CountFiles(const std::string& folder) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "vizara.lck") ++count;
  }
  return count;
}

// The cursor fixture over a started engine (the file size limits and the lock layout
// come from the start-up) with short table-lock waits.
class PostingFixture : public CursorFixture {
 protected:
  void SetUp() override {
    ShortenTableLockWaits(*Engine);
    Engine->Startup("vizara.lck");
    CursorFixture::SetUp();
  }
  void TearDown() override {
    CursorFixture::TearDown();
    Engine->Shutdown();
  }
};

}  // namespace vizara::test
