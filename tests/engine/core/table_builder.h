// Small tables for tests of the shared table: "Name" (string 20), "Qty" (integer) and,
// when asked, "Memo" (BLOB); the default primary index; and records written straight
// through the table's record buffers (the cursor does this in the engine).
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/data_types.h"
#include "engine/core/index_definitions.h"
#include "engine/core/md5.h"
#include "platform/byte_codec.h"
#include "tests/engine/core/table_fakes.h"

namespace vizara::test {

inline FieldDescriptor MakeField(int16_t number, const std::string& name, uint8_t type,
                                 uint8_t subType, uint16_t size, uint16_t offset) {
  FieldDescriptor d;
  d.FieldNumber = number;
  d.Name = name;
  d.DataType = type;
  d.SubType = subType;
  d.Size = size;
  d.Offset = offset;
  SetPhysicalFieldSize(d);
  SetPhysicalFieldDecimals(d);
  return d;
}

// Name at 25 (21 bytes + null flag), Qty at 47, Memo at 52.
inline std::vector<FieldDescriptor> TestFields(bool withBlob) {
  std::vector<FieldDescriptor> fields = {MakeField(1, "Name", kTypeString, 0, 20, 25),
                                         MakeField(2, "Qty", kTypeInteger, 0, 0, 47)};
  if (withBlob) fields.push_back(MakeField(3, "Memo", kTypeBlob, kSubMemo, 0, 52));
  return fields;
}
inline constexpr int32_t kQtyOffset = 48;  // after Qty's null flag

inline std::array<IndexDescriptor, 32> TestIndexes() {
  std::array<IndexDescriptor, 32> indexes{};
  indexes[0] = TIndexDefinitions::DefaultPrimaryDescriptor();
  IndexDescriptor& text = indexes[kTextIndexSlot];
  text.SetName(kTextIndexName);
  text.SetKeySize(uint16_t(kTextIndexKeySize));
  text.SetCompression(kCompressBoth);
  text.SetNoCounts(true);
  return indexes;
}

// Creates the table's files in the directory and closes them again.
inline void CreateTestTable(FakeDirectory& directory, const std::string& name,
                            bool withBlob = false, bool encrypted = false,
                            const std::string& password = {}) {
  TDataTable table(&directory);
  table.TableName = name;
  table.Exclusive = true;
  const auto fields = TestFields(withBlob);
  const auto indexes = TestIndexes();
  table.CreateTable(0, 1, 0, encrypted, password, "Test", 4096, 512, -1,
                    uint16_t(fields.size()), fields.data(), 0, indexes.data());
  table.Close(false, false);
}

inline TMD5Digest BodyHash(const TRecord& record) {
  TMD5Digest hash;
  MD5DigestBuffer(record.Data.data() + 25, std::size_t(record.DataSize - 25), hash);
  return hash;
}

inline void SetQty(TRecord& record, int32_t qty) {
  record.Data[kQtyOffset - 1] = 1;
  PutI32(record.Data.data() + kQtyOffset, qty);
  record.SetRecordHash(BodyHash(record));
  record.Changed = true;
}

inline int32_t GetQty(const TRecord& record) { return GetI32(record.Data.data() + kQtyOffset); }

// Appends a live record with a new RecordID; returns its record number.
inline int32_t AppendTestRecord(TDataTable& table, int32_t qty, int32_t* recordID = nullptr) {
  const int32_t n = table.GetLastRecordNumber() + 1;
  TRecord* record = nullptr;
  table.GetRecordBuffer(nullptr, n, false, 0, record);
  const int32_t id = table.AdvanceNextRecordID();
  record->SetRecordID(id);
  std::memcpy(record->Data.data() + 26, "item", 4);
  record->Data[25] = 1;
  SetQty(*record, qty);
  table.ReleaseRecordBuffer(record);
  table.IncRecordCount();
  if (recordID != nullptr) *recordID = id;
  return n;
}

}  // namespace vizara::test
