// Shared set-up of the navigation and BLOB tests: a table of numbered rows with a
// unique and a non-unique secondary index, and small helpers to post and read rows.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/navigation_support.h"
#include "platform/byte_codec.h"
#include "tests/engine/cursor/cursor_fixture.h"
#include "tests/engine/cursor/posting_support.h"
#include "tests/support/numbered.h"

namespace vizara::test {

// "K" integer (unique index "ByK"), "S" string(10), "R" integer (index "ByR", not
// unique), and, with a BLOB field, "M" memo.
// Small index pages, so that a few hundred rows already make trees of several levels.
inline TableDef NumbersDef(bool withMemo = false, int32_t blockSize = 1024) {
  TableDef def;
  def.Fields = {MakeField(1, "K", kTypeInteger), MakeField(2, "S", kTypeString, 10),
                MakeField(3, "R", kTypeInteger)};
  if (withMemo) def.Fields.push_back(MakeField(4, "M", kTypeBlob, 0, kSubMemo));
  def.Indexes[1] = MakeIndex("ByK", {1}, true);
  def.Indexes[2] = MakeIndex("ByR", {3}, false);
  def.SecondaryCount = 2;
  def.BlockSize = blockSize;
  def.PageSize = 1024;
  return def;
}

class NavigationFixture : public PostingFixture {
 protected:
  TDataCursor& Create(const TableDef& def, const std::string& name) {
    TDataCursor& creator = NewCursor(name);
    CreateWith(creator, def);
    creator.CloseCursor(false);
    return Open(name);
  }
  TDataCursor& Open(const std::string& name) {
    TDataCursor& cursor = NewCursor(name);
    cursor.OpenCursor();
    return cursor;
  }
};

inline std::unique_ptr<TRecord> Row(TDataCursor& cursor, int32_t k, int32_t r) {
  std::unique_ptr<TRecord> record = NewRecord(cursor);
  SetInt(cursor, *record, 1, k);
  SetText(cursor, *record, 2, test::Numbered("s", k));
  SetInt(cursor, *record, 3, r);
  return record;
}

// Appends a row and leaves the cursor on it.
inline void AppendRow(TDataCursor& cursor, int32_t k, int32_t r) {
  std::unique_ptr<TRecord> record = Row(cursor, k, r);
  cursor.AppendRecord(*record, true, true, false, false, false);
}

inline int32_t CurrentK(TDataCursor& cursor) { return GetInt(cursor, CurrentImage(cursor), 1); }

inline int32_t CurrentID(TDataCursor& cursor) {
  return TDataCursor::GetRecordID(CurrentImage(cursor));
}

// A record image that only carries the key fields of a range or seek.
inline std::unique_ptr<TRecord> KeyImage(TDataCursor& cursor, int32_t field, int32_t value) {
  std::unique_ptr<TRecord> record = NewRecord(cursor);
  SetInt(cursor, *record, field, value);
  return record;
}

inline std::vector<uint8_t> KeyOf(TDataCursor& cursor, const TRecord& image) {
  std::vector<uint8_t> key(kKeyBufferSize, 0);
  if (cursor.IsRemote()) {
    cursor.BuildKey(image.Data.data(), key.data());
    return key;
  }
  TNavigator nav(cursor);
  BuildKey(nav.Keys, image.Data.data(), cursor.RecordSize, key.data(), cursor.Context());
  return key;
}

// Stands on the record of the key of the current index; a remote cursor finds it
// through the server.
inline bool SeekTo(TDataCursor& cursor, const std::vector<uint8_t>& key) {
  if (cursor.IsRemote()) return cursor.Find(true, key.data(), 0, false, 0, nullptr);
  return cursor.SeekKey(key.data(), false, false);
}

}  // namespace vizara::test

namespace vizara::test {

// The BLOB steps of a post for an image (stamps, chains, block numbers back into the
// image, internal buffers freed), run under the table write lock ahead of the
// record's own post; a post that runs them itself then finds no open BLOB left.
inline void PostBlobs(TDataCursor& cursor, TRecord& image) {
  cursor.WriteLockTable();
  struct Unlock {
    TDataCursor& C;
    ~Unlock() { C.WriteUnlockTable(); }
  } unlock{cursor};
  cursor.StampChangedBlobs(image, false);
  const bool written = cursor.WriteChangedBlobs();
  cursor.StoreBlobReferences(image, false);
  cursor.FreeAllBlobs(false, false);
  cursor.FlushBuffers(false, false, true, false, written);
}

inline std::vector<uint8_t> Bytes(int32_t count, int seed) {
  std::vector<uint8_t> bytes(static_cast<std::size_t>(count));
  for (int32_t i = 0; i < count; ++i) bytes[std::size_t(i)] = uint8_t((i * 31 + seed) % 251);
  return bytes;
}

// Opens field 4 of the record for writing and replaces its value.
inline void WriteMemo(TDataCursor& cursor, TRecord& record, const std::vector<uint8_t>& value) {
  int32_t size = 0;
  cursor.OpenBlob(4, record, 2, false, false, size, false);
  cursor.TruncateBlob(4, record, 0, false);
  cursor.WriteBlob(4, record, 0, value.data(), int32_t(value.size()), false);
}

inline std::vector<uint8_t> ReadMemo(TDataCursor& cursor, TRecord& record) {
  int32_t size = 0;
  cursor.OpenBlob(4, record, 1, false, false, size, false);
  std::vector<uint8_t> value(static_cast<std::size_t>(size));
  int32_t copied = 0;
  cursor.ReadBlob(4, record, 0, value.data(), size, copied, false);
  cursor.FreeBlob(4, record, false, false);
  value.resize(std::size_t(copied));
  return value;
}

inline int32_t MemoReference(TDataCursor& cursor, const TRecord& record) {
  return GetI32(record.Data.data() + cursor.GetFieldDef(4).Offset + 1);
}

inline bool MemoIsNull(TDataCursor& cursor, const TRecord& record) {
  return record.Data[cursor.GetFieldDef(4).Offset] == 0;
}

}  // namespace vizara::test
