// Helpers of the full-text tests: the keys of slot 31 decoded, a table of documents
// with a text-indexed title and memo, and documents posted through the cursor.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/index_format.h"
#include "engine/cursor/data_cursor.h"
#include "tests/engine/cursor/posting_support.h"

namespace vizara::test {

// One key of slot 31, decoded.
struct WordKey {
  int16_t Field = 0;
  std::string Word;
  int32_t RecordID = 0;
  int32_t Record = 0;
  auto Tie() const { return std::tie(Field, Word, RecordID, Record); }
  bool operator<(const WordKey& other) const { return Tie() < other.Tie(); }
  bool operator==(const WordKey& other) const { return Tie() == other.Tie(); }
};

inline int32_t KeyInteger(const uint8_t* key) {
  return int32_t((uint32_t(key[0] ^ 0x80) << 24) | (uint32_t(key[1]) << 16) |
                 (uint32_t(key[2]) << 8) | uint32_t(key[3]));
}

// The cursor that reaches a table's index pages: the cursor itself, or for a remote
// cursor a local cursor of the served folder, opened after the server wrote what it
// holds; an exclusive remote cursor lets go of the table meanwhile and opens it again.
class PageReader {
 public:
  explicit PageReader(TDataCursor& cursor) : Cursor(cursor) {
    if (!cursor.IsRemote()) return;
    Reopen = cursor.Active && cursor.Exclusive;
    if (Reopen) {
      cursor.CloseCursor(false);
    } else {
      cursor.FlushBuffers(true, false, true, true, true);
    }
    Local = std::make_unique<TDataCursor>(*LocalTwinDirectory(), false);
    Local->SetTableName(cursor.TableName);
    Local->OpenCursor();
  }
  ~PageReader() {
    if (!Local) return;
    try {
      Local->CloseCursor(false);
      Local.reset();
      if (Reopen) Cursor.OpenCursor();
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  TDataCursor& Get() { return Local ? *Local : Cursor; }

 private:
  TDataCursor& Cursor;
  std::unique_ptr<TDataCursor> Local;
  bool Reopen = false;
};

// Every key of slot 31 in index order, read leaf by leaf.
inline std::vector<WordKey> TextKeys(TDataCursor& cursor) {
  if (cursor.IsRemote()) {
    PageReader reader(cursor);
    return TextKeys(reader.Get());
  }
  std::vector<WordKey> keys;
  int32_t n = cursor.Table->GetIndexRootPage(kTextIndexSlot);
  if (n == 0) return keys;
  for (;;) {
    TPage* page = nullptr;
    EXPECT_TRUE(cursor.GetTextIndexPage(n, page));
    const bool inner = IsInnerPageType(page->GetPageType());
    const int32_t child = inner ? page->GetEntryPointer(1) : 0;
    cursor.ReleaseIndexPage(page);
    if (!inner) break;
    n = child;
  }
  while (n != 0) {
    TPage* page = nullptr;
    EXPECT_TRUE(cursor.GetTextIndexPage(n, page));
    for (int32_t i = 1; i <= page->GetKeyCount(); ++i) {
      const uint8_t* key = page->GetEntryKey(i);
      EXPECT_EQ(key[0], 1);
      WordKey word;
      word.Field = int16_t((key[1] << 8) | key[2]);
      word.Word = std::string(reinterpret_cast<const char*>(key + 3),
                              strnlen(reinterpret_cast<const char*>(key + 3), 61));
      word.RecordID = KeyInteger(key + 64);
      word.Record = page->GetEntryPointer(i);
      keys.push_back(word);
    }
    n = page->GetNextPage();
    cursor.ReleaseIndexPage(page);
  }
  cursor.ReadUnlockTable();
  return keys;
}

// The stored image of record n as the cursor that reads the pages has it.
inline std::unique_ptr<TRecord> StoredRecord(TDataCursor& cursor, int32_t n) {
  std::unique_ptr<TRecord> record = cursor.MakeRecordBuffer();
  const std::vector<uint8_t> image = StoredImage(cursor, n);
  std::copy(image.begin(), image.end(), record->Data.begin());
  record->BufferNumber = n;
  return record;
}

// Whether every word of stored record n has its key in slot 31. The check walks the
// index pages, so for a remote cursor it runs on a local cursor of the served folder.
inline bool VerifyWords(TDataCursor& cursor, int32_t n) {
  PageReader reader(cursor);
  return reader.Get().VerifyRecordWords(*StoredRecord(reader.Get(), n));
}

inline std::vector<std::string> ListWords(const TStringList& list) {
  std::vector<std::string> words;
  for (int32_t i = 0; i < list.Count(); ++i) words.push_back(list.Get(i));
  return words;
}

// "Docs": Title string(40) and Notes memo, both text-indexed; Code integer.
inline TableDef DocsDef(int32_t pageSize = 4096) {
  TableDef def;
  def.Fields = {MakeField(1, "Title", kTypeString, 40), MakeField(2, "Notes", kTypeBlob, 0, kSubMemo),
                MakeField(3, "Code", kTypeInteger)};
  IndexDescriptor& text = def.Indexes[kTextIndexSlot];
  text.SetFieldNumber(0, 1);
  text.SetFieldNumber(1, 2);
  text.SetFieldCount(2);
  def.PageSize = pageSize;
  def.BlockSize = 128;
  return def;
}

// Appends a document; a memo is written only when given.
inline int32_t AddDoc(TDataCursor& cursor, const std::string& title, const std::string* notes,
               int32_t code = 0) {
  std::unique_ptr<TRecord> record = test::NewRecord(cursor);
  if (!title.empty()) test::SetText(cursor, *record, 1, title);
  test::SetInt(cursor, *record, 3, code);
  int32_t size = 0;
  if (notes != nullptr) {
    cursor.OpenBlob(2, *record, 2, false, false, size, false);
    cursor.WriteBlob(2, *record, 0, notes->data(), int32_t(notes->size()), false);
  }
  // A remote cursor learns the new record's number by moving onto it (the server's
  // cursor then stands where a local cursor's buffer does).
  cursor.AppendRecord(*record, cursor.IsRemote(), true, false, false, false);
  if (notes != nullptr) cursor.FreeBlob(2, *record, false, false);
  return cursor.IsRemote() ? cursor.GetPhysicalRecordNumber() : cursor.PhysicalRecordNumber;
}

// Editing begins on record n. A remote cursor in the order of the RecordID goes there
// by the record's RecordID in one request instead of walking the table.
inline void StandOnDoc(TDataCursor& cursor, int32_t n) {
  const bool byRecordID = cursor.IndexSlot == kPrimaryIndexSlot &&
                          cursor.GetIndexDef(kPrimaryIndexSlot).GetFieldNumber(0) ==
                              kRecordIDFieldNumber &&
                          cursor.GetIndexDef(kPrimaryIndexSlot).GetFieldCount() == 1;
  if (!cursor.IsRemote() || !byRecordID) {
    test::ReadForEdit(cursor, n);
    return;
  }
  // The server writes its data pages only (its index file stays as it is) and the
  // record's header is read from the file.
  cursor.FlushBuffers(true, false, true, false, false);
  const int64_t size = cursor.GetPhysicalRecordSize();
  const int64_t at = DataFileHeaderSize(uint32_t(cursor.GetTableFieldCount())) + (n - 1) * size;
  const std::filesystem::path folder = LocalTwinDirectory()->GetPath();
  std::ifstream in(folder / (cursor.TableName + ".dat"), std::ios::binary);
  std::unique_ptr<TRecord> wanted = cursor.MakeRecordBuffer();
  in.seekg(at);
  in.read(reinterpret_cast<char*>(wanted->Data.data()), record_header::kSize);
  if (!in) throw std::runtime_error("stored record not read");
  if (!cursor.Find(false, wanted->Data.data(), 1, false, 0, nullptr) ||
      cursor.GetPhysicalRecordNumber() != n) {
    throw std::runtime_error("record not found");
  }
}
// Changes record n: the title (nullptr keeps it, "" makes it NULL), the memo
// (nullptr leaves it unwritten) and the code.
inline void ChangeDoc(TDataCursor& cursor, int32_t n, const std::string* title,
               const std::string* notes, int32_t code) {
  StandOnDoc(cursor, n);
  std::unique_ptr<TRecord> edit = test::EditCopy(cursor);
  if (title != nullptr) {
    if (title->empty()) {
      test::SetNull(cursor, *edit, 1);
    } else {
      test::SetText(cursor, *edit, 1, *title);
    }
  }
  test::SetInt(cursor, *edit, 3, code);
  int32_t size = 0;
  if (notes != nullptr) {
    cursor.OpenBlob(2, *edit, 2, false, false, size, false);
    cursor.TruncateBlob(2, *edit, 0, false);
    cursor.WriteBlob(2, *edit, 0, notes->data(), int32_t(notes->size()), false);
  }
  cursor.ModifyRecord(*edit, true, false, false);
  if (notes != nullptr) cursor.FreeBlob(2, *edit, false, false);
}
inline void DeleteDoc(TDataCursor& cursor, int32_t n) {
  StandOnDoc(cursor, n);
  std::unique_ptr<TRecord> edit = test::EditCopy(cursor);
  cursor.DeleteRecord(*edit, false);
}

// The memo of a record image (empty when NULL or never written).
inline std::string ReadNotes(TDataCursor& cursor, TRecord& record) {
  int32_t size = 0;
  cursor.OpenBlob(2, record, 1, false, false, size, false);
  std::string value(std::size_t(std::max(size, 0)), '\0');
  int32_t copied = 0;
  if (size > 0) cursor.ReadBlob(2, record, 0, value.data(), size, copied, false);
  cursor.FreeBlob(2, record, false, false);
  value.resize(std::size_t(copied));
  return value;
}

}  // namespace vizara::test
