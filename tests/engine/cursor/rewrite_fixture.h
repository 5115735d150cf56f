// Helpers of the optimize, copy and alter tests: a table with a BLOB field filled
// through the cursor, the rows read back in an index's order, every index checked
// against the records, and the folder's files by name and bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/index_format.h"
#include "tests/engine/cursor/cursor_fixture.h"
#include "tests/engine/cursor/posting_support.h"
#include "tests/engine/cursor/text_support.h"
#include "tests/support/numbered.h"

namespace vizara::test {

// "Stock": ID auto-increment, Code string(20) unique index "ByCode", Name string(20)
// non-unique index "ByName", Qty integer, Memo BLOB.
inline TableDef StockDef() {
  TableDef def;
  def.Fields.push_back(MakeField(1, "ID", kTypeInteger, 0, kSubAutoInc));
  def.Fields.push_back(MakeField(2, "Code", kTypeString, 20));
  def.Fields.push_back(MakeField(3, "Name", kTypeString, 20));
  def.Fields.push_back(MakeField(4, "Qty", kTypeInteger));
  def.Fields.push_back(MakeField(5, "Memo", kTypeBlob, 0, kSubMemo));
  def.Indexes[1] = MakeIndex("ByCode", {2}, true);
  def.Indexes[2] = MakeIndex("ByName", {3}, false);
  def.SecondaryCount = 2;
  return def;
}

// "Items": ID auto-increment, Code string(12) unique index "ByCode", Name string of
// nameSize non-unique index "ByName", Qty integer; no BLOB.
inline TableDef CodedItemsDef(int32_t nameSize) {
  TableDef def;
  def.Fields.push_back(MakeField(1, "ID", kTypeInteger, 0, kSubAutoInc));
  def.Fields.push_back(MakeField(2, "Code", kTypeString, 12));
  def.Fields.push_back(MakeField(3, "Name", kTypeString, nameSize));
  def.Fields.push_back(MakeField(4, "Qty", kTypeInteger));
  def.Indexes[1] = MakeIndex("ByCode", {2}, true);
  def.Indexes[2] = MakeIndex("ByName", {3}, false);
  def.SecondaryCount = 2;
  return def;
}

inline void SetBlobText(TDataCursor& cursor, TRecord& record, int32_t field,
                        const std::string& text) {
  int32_t size = 0;
  cursor.OpenBlob(uint16_t(field), record, 2, false, false, size, false);
  cursor.WriteBlob(uint16_t(field), record, 0, text.data(), int32_t(text.size()), false);
}

inline std::string GetBlobText(TDataCursor& cursor, TRecord& record, int32_t field) {
  bool isNull = true;
  uint8_t bytes[8]{};
  cursor.GetFieldValue(field, record, bytes, isNull);
  if (isNull) return "<null>";
  int32_t size = 0;
  cursor.OpenBlob(uint16_t(field), record, 1, false, true, size, false);
  std::string text(std::size_t(size), '\0');
  int32_t copied = 0;
  cursor.ReadBlob(uint16_t(field), record, 0, text.data(), size, copied, false);
  cursor.FreeBlob(uint16_t(field), record, false, true);
  return text;
}

inline void AppendStock(TDataCursor& cursor, const std::string& code, const std::string& name,
                        int32_t qty, const std::string& memo) {
  std::unique_ptr<TRecord> record = NewRecord(cursor);
  SetText(cursor, *record, 2, code);
  SetText(cursor, *record, 3, name);
  SetInt(cursor, *record, 4, qty);
  if (!memo.empty()) SetBlobText(cursor, *record, 5, memo);
  Append(cursor, *record);
  cursor.FreeAllBlobs(true, true);
}

// One record as the tests compare it: RecordID, hash and every field as text.
struct Row {
  int32_t RecordID = 0;
  TMD5Digest Hash{};
  int32_t Physical = 0;
  std::vector<std::string> Values;
  bool operator==(const Row& other) const {
    return RecordID == other.RecordID && Hash == other.Hash && Values == other.Values;
  }
};

inline std::string FieldText(TDataCursor& cursor, TRecord& record, int32_t field) {
  const FieldDescriptor& d = cursor.GetFieldDef(field);
  if (d.DataType == kTypeBlob) return GetBlobText(cursor, record, field);
  if (d.DataType == kTypeString) return GetText(cursor, record, field);
  std::vector<uint8_t> bytes(std::max<std::size_t>(d.PhysicalSize, 8) + 1, 0);
  bool isNull = true;
  cursor.GetFieldValue(field, record, bytes.data(), isNull);
  if (isNull) return "<null>";
  if (d.DataType == kTypeInteger) return std::to_string(GetI32(bytes.data()));
  if (d.DataType == kTypeDate) return test::Numbered("d", GetI32(bytes.data()));
  return "?";
}

// The records in the order of the index (empty name: primary; "*": physical order).
// A remote cursor has no request for physical order: it reads the primary index and
// puts the rows into record-number order.
inline std::vector<Row> ReadRows(TDataCursor& cursor, const std::string& index = "*") {
  const bool sortPhysical = index == "*" && cursor.IsRemote();
  if (sortPhysical) {
    cursor.SetIndexName(cursor.GetIndexDef(0).GetName());
  } else if (index == "*") {
    cursor.SwitchToIndex(kPhysicalOrderSlot);
  } else {
    cursor.SetIndexName(index);
  }
  std::vector<Row> rows;
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.get()) == 0) {
    Row row;
    row.RecordID = TDataCursor::GetRecordID(*record);
    row.Hash = TDataCursor::GetRecordHash(*record);
    row.Physical = cursor.GetPhysicalRecordNumber();
    for (int32_t f = 1; f <= cursor.FieldCount; ++f) {
      row.Values.push_back(FieldText(cursor, *record, f));
    }
    rows.push_back(row);
  }
  if (sortPhysical) {
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return a.Physical < b.Physical; });
  }
  return rows;
}

// Makes the index of the slot current; a remote cursor names it to the server.
inline void UseIndexSlot(TDataCursor& cursor, int32_t slot) {
  if (cursor.IsRemote()) {
    cursor.SetIndexName(cursor.GetIndexDef(slot).GetName());
  } else {
    cursor.SwitchToIndex(uint8_t(slot));
  }
}

// Every index of the open cursor holds exactly the table's live records, each under
// the key its record builds, in key order; slot 31 holds the words of those records.
inline void ExpectIndexesMatchData(TDataCursor& cursor) {
  const std::vector<Row> physical = ReadRows(cursor);
  EXPECT_EQ(int32_t(physical.size()), cursor.GetTotalRecordCount());
  std::set<int32_t> ids;
  for (const Row& row : physical) ids.insert(row.RecordID);
  EXPECT_EQ(ids.size(), physical.size()) << "RecordIDs are unique";
  for (int32_t slot = 0; slot <= cursor.GetIndexCount(); ++slot) {
    UseIndexSlot(cursor, slot);
    std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
    std::set<int32_t> seen;
    std::vector<uint8_t> previous;
    std::vector<std::vector<uint8_t>> keys;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.get()) == 0) {
      seen.insert(TDataCursor::GetRecordID(*record));
      std::vector<uint8_t> key(kKeyBufferSize, 0);
      cursor.BuildKey(record->Data.data(), key.data());
      if (cursor.IsRemote()) {
        keys.push_back(key);
      } else {
        EXPECT_TRUE(cursor.KeyExists(key.data())) << "slot " << slot;
      }
      if (!previous.empty()) {
        EXPECT_LE(cursor.CompareKeys(previous.data(), key.data(), cursor.GetKeyLength()), 0)
            << "slot " << slot;
      }
      previous = key;
    }
    // A remote cursor seeks each key through the server after the walk.
    for (const std::vector<uint8_t>& key : keys) {
      EXPECT_TRUE(cursor.Find(true, key.data(), 0, false, 0, nullptr)) << "slot " << slot;
    }
    EXPECT_EQ(seen, ids) << "slot " << slot;
  }
  // The full-text index is read page by page, which only a local cursor can.
  if (cursor.IsRemote()) return;
  // The full-text index: every word of every live record under the record's own slot,
  // and no key of a slot that holds no such record.
  const uint8_t slot = cursor.IndexSlot;
  std::map<int32_t, int32_t> idOfSlot;
  for (const Row& row : physical) {
    idOfSlot[row.Physical] = row.RecordID;
    std::unique_ptr<TRecord> stored = cursor.MakeRecordBuffer();
    const std::vector<uint8_t> image = StoredImage(cursor, row.Physical);
    std::copy(image.begin(), image.end(), stored->Data.begin());
    stored->BufferNumber = row.Physical;
    EXPECT_TRUE(cursor.VerifyRecordWords(*stored)) << "slot 31, record " << row.Physical;
  }
  cursor.SelectIndexSlot(slot);
  for (const WordKey& key : TextKeys(cursor)) {
    const auto it = idOfSlot.find(key.Record);
    EXPECT_TRUE(it != idOfSlot.end() && it->second == key.RecordID)
        << "slot 31 key " << key.Word << " of RecordID " << key.RecordID << " at record "
        << key.Record;
  }
}

inline std::map<std::string, std::vector<uint8_t>> FolderFiles(const std::string& folder) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name == "vizara.lck") continue;
    files[name] = FileBytes(entry.path().string());
  }
  return files;
}

// Puts the folder back as FolderFiles found it: the files it held, with their bytes, and
// none other (a backup a repair wrote beside them goes).
inline void RestoreFolderFiles(const std::string& folder,
                               const std::map<std::string, std::vector<uint8_t>>& files) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "vizara.lck" && files.count(name) == 0) std::filesystem::remove(entry.path());
  }
  for (const auto& [name, bytes] : files) {
    std::ofstream(folder + "/" + name, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
}

inline std::set<std::string> FileNames(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& [name, bytes] : FolderFiles(folder)) names.insert(name);
  return names;
}

}  // namespace vizara::test
