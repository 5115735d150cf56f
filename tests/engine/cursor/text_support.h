// Helpers of the full-text tests: the keys of slot 31 decoded, a table of documents
// with a text-indexed title and memo, and documents posted through the cursor.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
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

// Every key of slot 31 in index order, read leaf by leaf. For a remote cursor the
// server writes what it holds and a local cursor of the served folder reads the pages;
// an exclusive remote cursor lets go of the table meanwhile and opens it again.
inline std::vector<WordKey> TextKeys(TDataCursor& cursor) {
  if (cursor.IsRemote()) {
    const bool reopen = cursor.Active && cursor.Exclusive;
    if (reopen) {
      cursor.CloseCursor(false);
    } else {
      cursor.FlushBuffers(true, false, true, true, true);
    }
    TDataCursor local(*LocalTwinDirectory(), false);
    local.SetTableName(cursor.TableName);
    local.OpenCursor();
    std::vector<WordKey> keys = TextKeys(local);
    local.CloseCursor(false);
    if (reopen) cursor.OpenCursor();
    return keys;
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
  test::Append(cursor, *record);
  if (notes != nullptr) cursor.FreeBlob(2, *record, false, false);
  return cursor.IsRemote() ? test::StandOnNewestRecord(cursor) : cursor.PhysicalRecordNumber;
}
// Changes record n: the title (nullptr keeps it, "" makes it NULL), the memo
// (nullptr leaves it unwritten) and the code.
inline void ChangeDoc(TDataCursor& cursor, int32_t n, const std::string* title,
               const std::string* notes, int32_t code) {
  test::ReadForEdit(cursor, n);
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
  test::ReadForEdit(cursor, n);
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
