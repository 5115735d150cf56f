// The cursor's face of its indexes: keys of the current index, the B+tree operations
// on it, the selection and loading of the current index description, and the index
// definitions of the shared table.
//
// The key description of a slot is built in one place (KeyDescriptionOf) from the
// slot's definition, once for each state of the table's definitions, and shared by
// the key and tree operations and the navigation; the cursor's own Key* fields
// (1-based arrays) are filled from it at each index switch. Building is strict: a
// slot whose definition names a field the table does not have, or whose key fields do
// not fit its key, fails with 8961 instead of letting a key operation read or write
// past a key buffer, and the cursor's description is then left cleared.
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

// Only the entries of the last description's fields are cleared: every entry past
// them is zero already (this and LoadKeyDescription are all that write them), and
// clearing the whole arrays at every switch of index cost more than the switch.
void ClearCursorDescription(TDataCursor& c) {
  c.IndexName.clear();
  c.KeyLength = 0;
  const std::size_t used = std::min<std::size_t>(std::size_t(c.KeyFieldCount) + 1,
                                                 c.KeyFieldNumbers.size());
  c.KeyFieldCount = 0;
  std::fill_n(c.KeyFieldNumbers.begin(), used, int16_t(0));
  c.KeyCompression = 0;
  c.KeyDescending = false;
  c.KeyUnique = false;
  c.KeyCaseInsensitive = false;
  std::fill_n(c.KeyFields.begin(), used, nullptr);
  std::fill_n(c.KeyFieldFlags.begin(), used, uint8_t(0));
  c.KeyNoCounts = false;
}

// The description of the current index for the key and tree operations, which need
// an index with a key; physical order has none. Shared, so that it outlives a switch
// of index inside the operation.
std::shared_ptr<const TKeyDescription> IndexKeys(TDataCursor& c) {
  if (!IsIndexSlot(c.IndexSlot) || c.Table == nullptr) c.RaiseCursorError(VIZARA_INDEXCORRUPT);
  std::shared_ptr<const TKeyDescription> d = c.SharedKeyDescription();
  if (d->KeyLength == 0) c.RaiseCursorError(VIZARA_HEADERCORRUPT);
  return d;
}

const TKeyDescription& PhysicalOrder() {
  static const TKeyDescription none;
  return none;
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

// The same for a path whose levels past its depth were never written: they are
// stored cleared, as a path cleared at the start leaves them.
void StoreInsertPath(TDataCursor& c, const TIndexPath& path) {
  const int32_t depth = std::clamp<int32_t>(path.PathDepth, 1, kMaxPathDepth);
  c.PathDepth = uint8_t(depth);
  const std::size_t bytes = std::size_t(depth) * sizeof(int32_t);
  const std::size_t rest = std::size_t(kMaxPathDepth - depth) * sizeof(int32_t);
  std::memcpy(c.PathPages.data(), path.PathPages.data() + 1, bytes);
  std::memcpy(c.PathEntries.data(), path.PathEntries.data() + 1, bytes);
  std::memset(c.PathPages.data() + depth, 0, rest);
  std::memset(c.PathEntries.data() + depth, 0, rest);
}

int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

}  // namespace

// ---------------------------------------------------------------------------------
// Keys

void TDataCursor::BuildKey(const uint8_t* image, uint8_t* key) {
  // In physical order there is no index key (the position is the record number).
  if (!IsIndexSlot(IndexSlot)) return;
  const std::shared_ptr<const TKeyDescription> d = IndexKeys(*this);
  // Every image the cursor hands in holds at least the data file's record.
  const int32_t size = Table != nullptr ? int32_t(Table->GetRecordSize()) : int32_t(RecordSize);
  vizara::BuildKey(*d, image, size, key, Context());
}

void TDataCursor::BuildLookUpKey(const uint8_t* image, uint8_t* key) {
  if (!IsIndexSlot(IndexSlot)) return;
  std::shared_ptr<const TKeyDescription> d = IndexKeys(*this);
  const int32_t size = Table != nullptr ? int32_t(Table->GetRecordSize()) : int32_t(RecordSize);
  TLookUpKey& kept = LookUpKey;
  if (kept.Keys != d || kept.RecordSize != size) {
    kept.Number.Take(*d, size);
    kept.Keys = std::move(d);
    kept.RecordSize = size;
  }
  if (kept.Number.Usable()) {
    kept.Number.Build(image, key);
    return;
  }
  vizara::BuildKey(*kept.Keys, image, size, key, Context());
}

int32_t TDataCursor::CompareKeys(const uint8_t* key1, const uint8_t* key2, uint16_t length) const {
  auto& self = const_cast<TDataCursor&>(*this);
  if (!IsIndexSlot(IndexSlot)) {
    // Without key fields the whole length is compared as unsigned bytes.
    return Sign(CompareBytes(key1, key2, length, false));
  }
  return vizara::CompareKeys(*IndexKeys(self), key1, key2, length);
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
  const std::shared_ptr<const TKeyDescription> keys = IndexKeys(*this);
  TIndexPath path;
  TIndexTree tree(*this, *keys, path);
  return tree.KeyExists(key);
}

void TDataCursor::InsertKey(const uint8_t* key, int32_t recordNumber) {
  const std::shared_ptr<const TKeyDescription> keys = IndexKeys(*this);
  TIndexPath path;
  TIndexTree tree(*this, *keys, path);
  tree.InsertKey(key, recordNumber);
  StorePath(*this, path);
}

bool TDataCursor::KeyExists(const TKeyDescription& keys, const uint8_t* key) {
  if (keys.KeyLength == 0) RaiseCursorError(VIZARA_HEADERCORRUPT);
  TIndexPath path;
  TIndexTree tree(*this, keys, path);
  return tree.KeyExists(key);
}

void TDataCursor::InsertKey(const TKeyDescription& keys, const uint8_t* key,
                            int32_t recordNumber) {
  if (keys.KeyLength == 0) RaiseCursorError(VIZARA_HEADERCORRUPT);
  TIndexPath path{TIndexPath::TLevelsUnset{}};
  TIndexTree tree(*this, keys, path);
  tree.InsertKey(key, recordNumber);
  StoreInsertPath(*this, path);
}

void TDataCursor::BuildIndexFromSorted(
    const TKeyDescription& keys,
    const std::function<std::size_t(const uint8_t** entries, std::size_t most)>& next) {
  if (keys.KeyLength == 0) RaiseCursorError(VIZARA_HEADERCORRUPT);
  TIndexPath path;
  TIndexTree tree(*this, keys, path);
  tree.BuildFromSorted(next);
  StorePath(*this, path);
}

void TDataCursor::InsertSortedKeys(
    const TKeyDescription& keys, const std::function<bool(const uint8_t*&, int32_t&)>& next) {
  if (keys.KeyLength == 0) RaiseCursorError(VIZARA_HEADERCORRUPT);
  TIndexPath path;
  TIndexTree tree(*this, keys, path);
  tree.InsertSortedKeys(next);
  StorePath(*this, path);
}

void TDataCursor::DeleteKey(const uint8_t* key) {
  const std::shared_ptr<const TKeyDescription> keys = IndexKeys(*this);
  TIndexPath path;
  TIndexTree tree(*this, *keys, path);
  tree.DeleteKey(key);
  StorePath(*this, path);
}

void TDataCursor::DeleteExistingKey(const uint8_t* key) {
  const std::shared_ptr<const TKeyDescription> keys = IndexKeys(*this);
  TIndexPath path;
  TIndexTree tree(*this, *keys, path);
  tree.DeleteExistingKey(key);
  StorePath(*this, path);
}

void TDataCursor::ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t recordNumber) {
  const std::shared_ptr<const TKeyDescription> keys = IndexKeys(*this);
  TIndexPath path;
  TIndexTree tree(*this, *keys, path);
  // A private table's files end with it: its sole key changes in the page it is in,
  // where the file of a shared table keeps the page freed and taken again.
  if (Table->IsPrivate() && tree.ReplaceSoleKey(oldKey, newKey, recordNumber)) {
    StorePath(*this, path);
    return;
  }
  tree.ReplaceKey(oldKey, newKey, recordNumber);
  StorePath(*this, path);
}

bool TDataCursor::CheckKeyRecord(const uint8_t* key, int32_t recordNumber) {
  if (RepairOpen && IndexSlot == kTextIndexSlot) ++RepairWordKeyChecks;
  const std::shared_ptr<const TKeyDescription> keys = IndexKeys(*this);
  TIndexPath path;
  TIndexTree tree(*this, *keys, path);
  return tree.CheckKeyRecord(key, recordNumber);
}

bool TDataCursor::VerifySubtree(int32_t page, const uint8_t* firstKey, int32_t keyCount) {
  const std::shared_ptr<const TKeyDescription> keys = IndexKeys(*this);
  TIndexPath path;
  TIndexTree tree(*this, *keys, path);
  return tree.VerifySubtree(page, firstKey, keyCount);
}

void TDataCursor::FreeSubtree(int32_t page) {
  const std::shared_ptr<const TKeyDescription> keys = IndexKeys(*this);
  TIndexPath path;
  TIndexTree tree(*this, *keys, path);
  tree.FreeSubtree(page);
}

void TDataCursor::AddKeysToBitmap(TPage*& page, TRecordsBitmap& bitmap, const uint8_t* highKey,
                                  int32_t& entry, bool& changed) {
  // The caller owns the pin of `page` before and after; the tree's walk hands it on
  // from each leaf to the next.
  changed = false;
  if (page == nullptr) return;
  const std::shared_ptr<const TKeyDescription> keys = IndexKeys(*this);
  TIndexPath path;
  TIndexTree tree(*this, *keys, path);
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
  CurrentKeys.reset();
  if (!IsIndexSlot(IndexSlot) || Table == nullptr) return;
  std::shared_ptr<const TKeyDescription> keys = KeyDescriptionOf(IndexSlot);
  const TKeyDescription& d = *keys;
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
  CurrentKeys = std::move(keys);
}

std::shared_ptr<const TKeyDescription> TDataCursor::KeyDescriptionOf(uint8_t slot) {
  CachedKeyDescription(slot);
  return KeyDescriptions.Slots[slot];
}

const TKeyDescription& TDataCursor::CachedKeyDescription(uint8_t slot) {
  if (!IsIndexSlot(slot) || Table == nullptr) RaiseCursorError(VIZARA_INDEXCORRUPT);
  TKeyDescriptionCache& cache = KeyDescriptions;
  const bool byNumber = FieldsByNumber && !RemoteSession;
  if (cache.Table != Table || cache.IndexStamp != Table->GetIndexDefinitionsStamp() ||
      cache.FieldStamp != Table->GetFieldDefinitionsStamp() || cache.LocaleID != LocaleID ||
      cache.ByNumber != byNumber) {
    cache.Slots.fill(nullptr);
    cache.Table = Table;
    cache.IndexStamp = Table->GetIndexDefinitionsStamp();
    cache.FieldStamp = Table->GetFieldDefinitionsStamp();
    cache.LocaleID = LocaleID;
    cache.ByNumber = byNumber;
  }
  std::shared_ptr<const TKeyDescription>& cached = cache.Slots[slot];
  if (cached == nullptr) {
    auto built = std::make_shared<TKeyDescription>();
    vizara::LoadKeyDescription(
        *built, slot, GetIndexDef(slot),
        [this](int16_t number) -> const FieldDescriptor* { return GetTableFieldDef(number); },
        LocaleID, Context());
    cached = std::move(built);
  }
  return *cached;
}

std::shared_ptr<const TKeyDescription> TDataCursor::SharedKeyDescription() {
  if (!IsIndexSlot(IndexSlot) || Table == nullptr) {
    static const std::shared_ptr<const TKeyDescription> none =
        std::make_shared<const TKeyDescription>();
    return none;
  }
  const TKeyDescriptionCache& cache = KeyDescriptions;
  const bool current = CurrentKeys != nullptr && CurrentKeys->IndexSlot == IndexSlot &&
                       cache.Table == Table &&
                       cache.IndexStamp == Table->GetIndexDefinitionsStamp() &&
                       cache.FieldStamp == Table->GetFieldDefinitionsStamp() &&
                       cache.LocaleID == LocaleID;
  if (!current) LoadKeyDescription();
  return CurrentKeys;
}

const TKeyDescription& TDataCursor::CurrentKeyDescription() {
  if (!IsIndexSlot(IndexSlot) || Table == nullptr) return PhysicalOrder();
  SharedKeyDescription();
  return *CurrentKeys;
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
