// The cursor's face of its indexes: keys of the current index, the B+tree operations
// on it, the selection and loading of the current index description, and the index
// definitions of the shared table.
//
// The cursor keeps its current index description in its own fields (1-based arrays);
// every key or tree operation turns them into the key machinery's description and
// checks that the key fields still fit the key, so that damaged definitions fail with
// an error instead of reading or writing past a key buffer. Loading the description
// is strict for the same reason: a slot whose definition names a field the table does
// not have fails with 8961, and the cursor's description is then left cleared.
#include <algorithm>
#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/core/error_codes.h"
#include "engine/core/index_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_keys.h"
#include "engine/cursor/index_tree.h"
#include "platform/locale.h"

namespace vizara {

namespace {

bool IsIndexSlot(uint8_t slot) { return slot <= kTextIndexSlot; }

void ClearCursorDescription(TDataCursor& c) {
  c.IndexName.clear();
  c.KeyLength = 0;
  c.KeyFieldCount = 0;
  c.KeyFieldNumbers.fill(0);
  c.KeyCompression = 0;
  c.KeyDescending = false;
  c.KeyUnique = false;
  c.KeyCaseInsensitive = false;
  c.KeyFields.fill(nullptr);
  c.KeyFieldFlags.fill(0);
  c.KeyNoCounts = false;
}

// The key machinery's description of the cursor's current index. In physical order
// (or before any index was selected) it describes no index.
TKeyDescription Describe(TDataCursor& c) {
  TKeyDescription d;
  if (!IsIndexSlot(c.IndexSlot)) return d;
  d.IndexSlot = c.IndexSlot;
  d.IndexName = c.IndexName;
  d.KeyLength = c.KeyLength;
  d.KeyFieldCount = std::min<uint8_t>(c.KeyFieldCount, uint8_t(kMaxIndexKeyFields));
  d.KeyDescending = c.KeyDescending ? 1 : 0;
  d.KeyCaseInsensitive = c.KeyCaseInsensitive ? 1 : 0;
  d.KeyUnique = c.KeyUnique ? 1 : 0;
  d.KeyCompression = c.KeyCompression;
  d.KeyNoCounts = c.KeyNoCounts ? 1 : 0;
  d.LocaleID = c.LocaleID;
  if (d.KeyLength == 0 || d.KeyLength > kMaxIndexKeySize) c.RaiseCursorError(VIZARA_HEADERCORRUPT);
  int32_t span = 0;
  for (int i = 0; i < d.KeyFieldCount; ++i) {
    const FieldDescriptor* field = c.KeyFields[size_t(i + 1)];
    if (field == nullptr) c.RaiseCursorError(VIZARA_HEADERCORRUPT);
    d.KeyFieldNumbers[size_t(i)] = c.KeyFieldNumbers[size_t(i + 1)];
    d.KeyFields[size_t(i)] = field;
    d.KeyFieldFlags[size_t(i)] = c.KeyFieldFlags[size_t(i + 1)];
    span += GetKeyFieldSize(*field) + 1;
  }
  if (d.IsTextIndex()) {
    if (d.KeyLength != kTextIndexKeySize) c.RaiseCursorError(VIZARA_HEADERCORRUPT);
  } else {
    if (d.KeyUnique == 0) span += kRecordIDSuffixSize;
    if (span > d.KeyLength) c.RaiseCursorError(VIZARA_HEADERCORRUPT);
  }
  return d;
}

// The tree operations need an index; physical order has none.
TKeyDescription DescribeIndex(TDataCursor& c) {
  if (!IsIndexSlot(c.IndexSlot) || c.Table == nullptr) c.RaiseCursorError(VIZARA_INDEXCORRUPT);
  return Describe(c);
}

// The path of the last insert or delete, kept in the cursor (level d at d - 1).
void StorePath(TDataCursor& c, const TIndexPath& path) {
  const int32_t depth = std::clamp<int32_t>(path.PathDepth, 1, kMaxPathDepth);
  c.PathDepth = uint8_t(depth);
  for (int32_t level = 1; level <= kMaxPathDepth; ++level) {
    c.PathPages[size_t(level - 1)] = path.PathPages[size_t(level)];
    c.PathEntries[size_t(level - 1)] = path.PathEntries[size_t(level)];
  }
}

int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

}  // namespace

// ---------------------------------------------------------------------------------
// Keys

void TDataCursor::BuildKey(const uint8_t* image, uint8_t* key) {
  // In physical order there is no index key (the position is the record number).
  if (!IsIndexSlot(IndexSlot)) return;
  const TKeyDescription d = Describe(*this);
  // Every image the cursor hands in holds at least the data file's record.
  const int32_t size = Table != nullptr ? int32_t(Table->GetRecordSize()) : int32_t(RecordSize);
  vizara::BuildKey(d, image, size, key, Context());
}

int32_t TDataCursor::CompareKeys(const uint8_t* key1, const uint8_t* key2, uint16_t length) const {
  auto& self = const_cast<TDataCursor&>(*this);
  if (!IsIndexSlot(IndexSlot)) {
    // Without key fields the whole length is compared as unsigned bytes.
    return Sign(CompareBytes(key1, key2, length, false));
  }
  const TKeyDescription d = Describe(self);
  return vizara::CompareKeys(d, key1, key2, length);
}

uint16_t TDataCursor::GetKeyLength() const { return IsPhysicalOrder() ? 4 : KeyLength; }

[[noreturn]] void TDataCursor::RaiseKeyViolation() {
  TKeyDescription d;
  d.IndexName = IndexName;
  vizara::RaiseKeyViolation(d, Context());
}

// ---------------------------------------------------------------------------------
// The B+tree of the current index

bool TDataCursor::KeyExists(const uint8_t* key) {
  const TKeyDescription d = DescribeIndex(*this);
  TIndexPath path;
  TIndexTree tree(*this, d, path);
  return tree.KeyExists(key);
}

void TDataCursor::InsertKey(const uint8_t* key, int32_t recordNumber) {
  const TKeyDescription d = DescribeIndex(*this);
  TIndexPath path;
  TIndexTree tree(*this, d, path);
  tree.InsertKey(key, recordNumber);
  StorePath(*this, path);
}

void TDataCursor::DeleteKey(const uint8_t* key) {
  const TKeyDescription d = DescribeIndex(*this);
  TIndexPath path;
  TIndexTree tree(*this, d, path);
  tree.DeleteKey(key);
  StorePath(*this, path);
}

void TDataCursor::DeleteExistingKey(const uint8_t* key) {
  const TKeyDescription d = DescribeIndex(*this);
  TIndexPath path;
  TIndexTree tree(*this, d, path);
  tree.DeleteExistingKey(key);
  StorePath(*this, path);
}

void TDataCursor::ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t recordNumber) {
  const TKeyDescription d = DescribeIndex(*this);
  TIndexPath path;
  TIndexTree tree(*this, d, path);
  tree.ReplaceKey(oldKey, newKey, recordNumber);
  StorePath(*this, path);
}

bool TDataCursor::CheckKeyRecord(const uint8_t* key, int32_t recordNumber) {
  const TKeyDescription d = DescribeIndex(*this);
  TIndexPath path;
  TIndexTree tree(*this, d, path);
  return tree.CheckKeyRecord(key, recordNumber);
}

bool TDataCursor::VerifySubtree(int32_t page, const uint8_t* firstKey, int32_t keyCount) {
  const TKeyDescription d = DescribeIndex(*this);
  TIndexPath path;
  TIndexTree tree(*this, d, path);
  return tree.VerifySubtree(page, firstKey, keyCount);
}

void TDataCursor::FreeSubtree(int32_t page) {
  const TKeyDescription d = DescribeIndex(*this);
  TIndexPath path;
  TIndexTree tree(*this, d, path);
  tree.FreeSubtree(page);
}

void TDataCursor::AddKeysToBitmap(TPage*& page, TRecordsBitmap& bitmap, const uint8_t* highKey,
                                  int32_t& entry, bool& changed) {
  // The caller owns the pin of `page` before and after; the tree's walk hands it on
  // from each leaf to the next.
  changed = false;
  if (page == nullptr) return;
  const TKeyDescription d = DescribeIndex(*this);
  TIndexPath path;
  TIndexTree tree(*this, d, path);
  TPinnedPage leaf(this, page);
  page = nullptr;
  tree.AddKeysToBitmap(leaf, bitmap, highKey, entry, changed);
  page = leaf.Detach();
}

// ---------------------------------------------------------------------------------
// The current index

void TDataCursor::SelectIndexSlot(uint8_t slot) {
  if (slot == IndexSlot) return;
  IndexSlot = slot;
  LoadKeyDescription();
  // Physical order walks the records bitmap.
  if (slot == kPhysicalOrderSlot) UseFilterBitmap = true;
}

void TDataCursor::LoadKeyDescription() {
  ClearCursorDescription(*this);
  if (!IsIndexSlot(IndexSlot) || Table == nullptr) return;
  TKeyDescription d;
  vizara::LoadKeyDescription(
      d, IndexSlot, GetIndexDef(IndexSlot),
      [this](int16_t number) -> const FieldDescriptor* { return GetTableFieldDef(number); },
      LocaleID, Context());
  IndexName = d.IndexName;
  KeyLength = d.KeyLength;
  KeyFieldCount = d.KeyFieldCount;
  KeyCompression = d.KeyCompression;
  KeyDescending = d.KeyDescending != 0;
  KeyUnique = d.KeyUnique != 0;
  KeyCaseInsensitive = d.KeyCaseInsensitive != 0;
  KeyNoCounts = d.KeyNoCounts != 0;
  for (int i = 0; i < d.KeyFieldCount; ++i) {
    KeyFieldNumbers[size_t(i + 1)] = d.KeyFieldNumbers[size_t(i)];
    // The lookup handed out the table's own descriptors; the cursor does not own them.
    KeyFields[size_t(i + 1)] = const_cast<FieldDescriptor*>(d.KeyFields[size_t(i)]);
    KeyFieldFlags[size_t(i + 1)] = d.KeyFieldFlags[size_t(i)];
  }
}

// ---------------------------------------------------------------------------------
// Index definitions of the shared table

bool TDataCursor::IsUniqueIndex(int32_t slot) const { return GetIndexDef(slot).GetUnique(); }

bool TDataCursor::HasDefaultPrimaryIndex() const {
  return Table != nullptr && Table->HasDefaultPrimaryIndex();
}

int32_t TDataCursor::GetIndexCount() const {
  if (Table == nullptr) return 0;
  // A damaged count never leads callers that visit slots 0..count into the
  // full-text slot.
  return std::clamp<int32_t>(Table->GetSecondaryIndexCount(), 0, kMaxSecondaryIndexes);
}

void TDataCursor::SetIndexCount(int32_t count) {
  if (Table == nullptr) RaiseCursorError(VIZARA_INDEXCORRUPT);
  Table->SetSecondaryIndexCount(std::clamp<int32_t>(count, 0, kMaxSecondaryIndexes));
}

const IndexDescriptor& TDataCursor::GetIndexDef(int32_t slot) const {
  if (Table == nullptr) RaiseCursorError(VIZARA_INDEXCORRUPT);
  return Table->GetIndexDef(slot);
}

}  // namespace vizara
