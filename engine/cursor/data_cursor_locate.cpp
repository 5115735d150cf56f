// Searches by value: FIND looks up a key (or its leading fields, or a prefix of the
// last of them) in the current index; LOCATE finds a record by the values of any list
// of fields, through an index that those fields lead when there is one, otherwise
// through a temporary filter; and the two key searches of the SQL engine.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/deferred_keys.h"
#include "engine/cursor/navigation_support.h"

namespace vizara {

namespace {

// The bytes of the first c key fields, plus the null byte and p characters of the
// next field when a partial length is given.
int32_t PrefixLength(TDataCursor& c, int32_t fieldCount, int32_t partial) {
  const TKeyDescription& keys = c.CurrentKeyDescription();
  int32_t length = partial != 0 ? partial + 1 : 0;
  for (int32_t i = 0; i < fieldCount && i < keys.KeyFieldCount; ++i) {
    length += GetKeyFieldSize(*keys.KeyFields[std::size_t(i)]) + 1;
  }
  return std::min<int32_t>(length, keys.KeyLength);
}

void CopyCurrent(TDataCursor& c, TRecord* buffer) {
  if (buffer == nullptr) return;
  const std::size_t size = std::min(buffer->Data.size(), c.CurrentRecord->Data.size());
  std::memcpy(buffer->Data.data(), c.CurrentRecord->Data.data(), size);
}

// The current entry's key agrees with the key over its first `length` bytes.
bool EntryMatches(TDataCursor& c, const uint8_t* key, int32_t length) {
  if (c.GetRecordCount() == 0 || (c.BOF && c.EOF_)) return false;
  const uint8_t* entry = c.GetCurrentKey();
  return entry != nullptr && c.CompareKeys(entry, key, uint16_t(length)) == 0;
}

// Seeks the key in the current index as FIND does: a whole key of a unique index
// exactly, anything else by its padded leading bytes. Returns whether it was found and
// the compared length (0 for a whole key).
bool SeekSearchKey(TDataCursor& c, uint8_t* key, int32_t fieldCount, bool nearest,
                   int32_t partial, int32_t& length) {
  length = 0;
  if ((fieldCount > 0 && fieldCount < c.KeyFieldCount) || !c.KeyUnique ||
      (fieldCount == 0 && partial != 0)) {
    if (!c.KeyUnique && fieldCount == 0 && partial == 0) fieldCount = c.KeyFieldCount;
    length = PrefixLength(c, fieldCount, partial);
    c.PadKeyLow(key, length);
    // Positioned at the first key at or above the padded key in every case; whether
    // it matches is told by its leading bytes.
    c.SeekKey(key, true, false);
    return EntryMatches(c, key, length);
  }
  return c.SeekKey(key, nearest, false);
}

// After a seek: stand on a visible record; past the end, on the last one.
void SettleAfterSeek(TDataCursor& c) {
  c.ReadCurrentRecord(1);
  c.SettleVisible(1);
  if (c.EOF_) {
    c.GoLast();
    c.ReadCurrentRecord(2);
    c.SettleVisible(2);
  }
}

class TKeepIndex {
 public:
  explicit TKeepIndex(TDataCursor& cursor) : C(cursor), Slot(cursor.IndexSlot) {}
  ~TKeepIndex() {
    try {
      if (C.IndexSlot != Slot) C.SelectIndexSlot(Slot);
    } catch (...) {
    }
  }
  TKeepIndex(const TKeepIndex&) = delete;
  TKeepIndex& operator=(const TKeepIndex&) = delete;
  uint8_t Saved() const { return Slot; }

 private:
  TDataCursor& C;
  uint8_t Slot;
};

}  // namespace

// ---------------------------------------------------------------------------------
// FIND

bool TDataCursor::Find(bool keysGiven, const uint8_t* data, int32_t fieldCount, bool nearest,
                       uint16_t partialLength, TRecord* buffer) {
  if (data == nullptr || IsPhysicalOrder()) return false;
  if (RemoteSession) return RemoteFind(keysGiven, data, fieldCount, nearest, partialLength, buffer);
  TReadFrame frame(*this);
  std::vector<uint8_t> key(kKeyBufferSize, 0);
  if (keysGiven) {
    std::memcpy(key.data(), data, KeyLength);
  } else {
    BuildKey(data, key.data());
  }
  int32_t length = 0;
  bool found = SeekSearchKey(*this, key.data(), fieldCount, nearest, partialLength, length);
  SettleAfterSeek(*this);
  if (found && !nearest) found = CurrentRecordHasKey(key.data(), length != 0 ? length : KeyLength);
  CopyCurrent(*this, buffer);
  return found;
}

// ---------------------------------------------------------------------------------
// LOCATE

bool TDataCursor::IndexMatchesFields(const IndexDescriptor& wanted, const IndexDescriptor& actual,
                                     bool prefixAllowed, bool descendingCheck) const {
  const int32_t count = std::min<int32_t>(wanted.GetFieldCount(), kMaxIndexKeyFields);
  bool text = false;
  int32_t used = 0;
  for (int32_t i = 0; i < count; ++i) {
    const int16_t number = wanted.GetFieldNumber(i);
    if (number == 0) break;
    ++used;
    const FieldDescriptor* field =
        Table != nullptr ? const_cast<TDataCursor*>(this)->GetTableFieldDef(number) : nullptr;
    if (field != nullptr && field->DataType == kTypeString) text = true;
  }
  if (!prefixAllowed && actual.GetFieldCount() != wanted.GetFieldCount()) return false;
  if (descendingCheck && actual.GetDescending() != wanted.GetDescending()) return false;
  if (text && actual.GetCaseInsensitive() != wanted.GetCaseInsensitive()) return false;
  if (actual.GetFieldCount() < used) return false;
  for (int32_t i = 0; i < used; ++i) {
    if (actual.GetFieldNumber(i) != wanted.GetFieldNumber(i)) return false;
    if (descendingCheck && actual.GetFieldDescending(i) != wanted.GetFieldDescending(i)) {
      return false;
    }
  }
  return used > 0;
}

bool TDataCursor::FindIndexForFields(int32_t count, const int16_t* fieldNumbers,
                                     bool caseInsensitive, bool descendingCheck, int32_t& slot) {
  slot = -1;
  if (Table == nullptr || fieldNumbers == nullptr || count <= 0) return false;
  IndexDescriptor wanted;
  const int32_t n = std::min<int32_t>(count, kMaxIndexKeyFields);
  wanted.SetFieldCount(uint8_t(n));
  wanted.SetCaseInsensitive(caseInsensitive);
  for (int32_t i = 0; i < n; ++i) wanted.SetFieldNumber(i, fieldNumbers[i]);
  const int32_t last = GetIndexCount();
  for (int32_t s = 0; s <= last; ++s) {
    const IndexDescriptor& index = GetIndexDef(s);
    if (index.GetFieldCount() == 0) continue;
    if (IndexMatchesFields(wanted, index, true, descendingCheck)) {
      slot = s;
      return true;
    }
  }
  return false;
}

bool TDataCursor::Locate(int32_t fieldCount, const int16_t* fieldNumbers,
                         const TRecord* searchRecord, bool caseInsensitive,
                         uint16_t partialLength, TRecord* buffer) {
  if (searchRecord == nullptr || fieldNumbers == nullptr || fieldCount <= 0) return false;
  if (RemoteSession)
    return RemoteLocate(fieldCount, fieldNumbers, *searchRecord, caseInsensitive, partialLength,
                        buffer);
  TReadFrame frame(*this);
  // A partial length compares the leading characters of a string; for any other last
  // field it means nothing (as on the filter path).
  const FieldDescriptor* last = GetTableFieldDef(fieldNumbers[fieldCount - 1]);
  if (last == nullptr || last->DataType != kTypeString) partialLength = 0;
  int32_t slot = -1;
  if (FindIndexForFields(fieldCount, fieldNumbers, caseInsensitive, false, slot) &&
      (!RangeActive || slot == IndexSlot)) {
    if (partialLength != 0) {
      return LocateByIndex(uint8_t(slot), *searchRecord, fieldCount - 1, true, partialLength,
                           buffer);
    }
    return LocateByIndex(uint8_t(slot), *searchRecord, fieldCount, false, 0, buffer);
  }
  return LocateByFilter(fieldCount, fieldNumbers, *searchRecord, caseInsensitive, partialLength,
                        buffer);
}

bool TDataCursor::LocateByIndex(uint8_t slot, const TRecord& searchRecord, int32_t fieldCount,
                                bool nearest, uint16_t partialLength, TRecord* buffer) {
  bool found = false;
  const uint8_t own = IndexSlot;
  {
    TKeepIndex keep(*this);
    SelectIndexSlot(slot);
    std::vector<uint8_t> key(kKeyBufferSize, 0);
    BuildKey(searchRecord.Data.data(), key.data());
    int32_t length = 0;
    found = SeekSearchKey(*this, key.data(), fieldCount, nearest, partialLength, length);
    SettleAfterSeek(*this);
    // Settling may have moved off the match (a filter hides it): only a record that
    // still carries the searched key counts.
    found = found && !(BOF && EOF_) &&
            CurrentRecordHasKey(key.data(), length != 0 ? length : KeyLength);
  }
  if (slot != own && !(BOF && EOF_)) {
    // Stand on the same record in the cursor's own order.
    if (IsPhysicalOrder()) {
      RecordNumber = 0;
    } else {
      std::vector<uint8_t> key(kKeyBufferSize, 0);
      BuildKey(CurrentRecord->Data.data(), key.data());
      SeekKey(key.data(), true, false);
      ReadCurrentRecord(0);
      found = found && CurrentRecordHasKey(key.data(), KeyLength);
    }
  }
  if (found) CopyCurrent(*this, buffer);
  return found;
}

bool TDataCursor::LocateByFilter(int32_t fieldCount, const int16_t* fieldNumbers,
                                 const TRecord& searchRecord, bool caseInsensitive,
                                 uint16_t partialLength, TRecord* buffer) {
  std::vector<uint8_t> bookmark(kPositionKeySize, 0);
  GetBookmark(bookmark.data());
  std::unique_ptr<TExpToken> tree;
  for (int32_t i = 0; i < fieldCount; ++i) {
    const FieldDescriptor* field = GetTableFieldDef(fieldNumbers[i]);
    if (field == nullptr) RaiseCursorError(VIZARA_OUTOFRANGE, std::to_string(fieldNumbers[i]));
    const bool text = field->DataType == kTypeString;
    auto column = std::make_unique<TExpToken>();
    column->Kind = kKindColumn;
    column->Name = field->Name;
    column->FieldNumber = field->FieldNumber;
    column->DataType = field->DataType;
    column->SubType = field->SubType;
    column->SetDataSize(std::max<int32_t>(field->PhysicalSize, 1));
    column->Scale = field->PhysicalDecimals;
    auto constant = std::make_unique<TExpToken>();
    constant->Kind = kKindConstant;
    constant->DataType = field->DataType;
    constant->SubType = field->SubType;
    constant->Scale = field->PhysicalDecimals;
    std::vector<uint8_t> value(std::size_t(field->PhysicalSize) + 2, 0);
    bool isNull = false;
    GetTableFieldValue(field->FieldNumber, searchRecord, value.data(), isNull);
    if (text) {
      const std::size_t length = isNull ? 0 : strnlen(reinterpret_cast<const char*>(value.data()),
                                                      field->PhysicalSize);
      constant->SetStringValue(std::string(reinterpret_cast<const char*>(value.data()), length));
    } else {
      constant->SetDataSize(std::max<int32_t>(field->PhysicalSize, 1));
      std::memcpy(constant->Value(), value.data(), field->PhysicalSize);
    }
    constant->IsNull = isNull ? 1 : 0;
    auto comparison = std::make_unique<TExpToken>();
    // Strings compare as texts (case flag, partial length of the last field); every
    // other type by value.
    comparison->Kind = text ? kKindCompare : kKindBinary;
    comparison->Code = kCodeEqual;
    comparison->DataType = kTypeBoolean;
    comparison->SetDataSize(2);
    comparison->NoCase = text && caseInsensitive ? 1 : 0;
    if (text && i == fieldCount - 1) comparison->CompareLength = partialLength;
    column->Parent = comparison.get();
    constant->Parent = comparison.get();
    comparison->Left = std::move(column);
    comparison->Right = std::move(constant);
    if (tree == nullptr) {
      tree = std::move(comparison);
    } else {
      auto both = std::make_unique<TExpToken>();
      both->Kind = kKindBinary;
      both->Code = kCodeAnd;
      both->DataType = kTypeBoolean;
      both->SetDataSize(2);
      tree->Parent = both.get();
      comparison->Parent = both.get();
      both->Left = std::move(tree);
      both->Right = std::move(comparison);
      tree = std::move(both);
    }
  }
  TFilter* filter = AddFilter(nullptr, nullptr, tree.release(), true, nullptr, false, false,
                              caseInsensitive, false);
  bool found = false;
  try {
    ActivateFilter(filter);
    if (FilteredRecordCount != 0) {
      GoFirst();
      BOF = EOF_ = false;
      ReadCurrentRecord(1);
      SettleVisible(1);
      if (GetRecordCount() != 0 && !(BOF && EOF_)) {
        found = true;
        CopyCurrent(*this, buffer);
      }
    }
  } catch (...) {
    try {
      DropFilter(filter);
    } catch (...) {
    }
    throw;
  }
  DropFilter(filter);
  if (!found) SetToBookmark(bookmark.data(), true, true);
  return found;
}

// ---------------------------------------------------------------------------------
// Key searches of the SQL engine

bool TDataCursor::FindRecordByKey(const TRecord& image, TRecord* buffer) {
  if (IsPhysicalOrder()) return false;
  if (RemoteSession) {
    // The server's exact find on the whole key; the buffer only takes a found record.
    std::unique_ptr<TRecord> record = MakeRecordBuffer();
    if (!RemoteFind(false, image.Data.data(), 0, false, 0, record.get())) return false;
    if (buffer != nullptr)
      std::memcpy(buffer->Data.data(), record->Data.data(),
                  std::min(buffer->Data.size(), record->Data.size()));
    return true;
  }
  TReadFrame frame(*this);
  // BuildKey fills the key's length, which is all the search reads: the buffer needs
  // no clearing (and no allocation) on every look-up.
  std::array<uint8_t, kKeyBufferSize> key;
  BuildKey(image.Data.data(), key.data());
  if (!SeekExactKey(key.data())) return false;
  ReadCurrentRecord(0);
  CopyCurrent(*this, buffer);
  return true;
}

namespace {

// Record n's image as the cache holds it, into a record of the caller's: the bytes
// past the stored record zero.
void CopyStoredRecord(const TRecord& stored, int32_t n, int32_t recordSize, TRecord& record) {
  const std::size_t count =
      std::min({std::size_t(recordSize), record.Data.size(), stored.Data.size()});
  std::memcpy(record.Data.data(), stored.Data.data(), count);
  std::fill(record.Data.begin() + std::ptrdiff_t(count), record.Data.end(), uint8_t(0));
  record.BufferNumber = n;
}

}  // namespace

bool TDataCursor::ReadRecordByKey(const TRecord& image, TRecord& record) {
  // A table changed by another process between the descent and the read (the read
  // found it so) is looked up again; one that keeps changing is damaged.
  constexpr int kMaxAttempts = 16;
  if (IsPhysicalOrder() || RemoteSession) return false;
  TReadFrame frame(*this);
  if (GetTotalRecordCount() == 0) return false;
  std::array<uint8_t, kKeyBufferSize> key;
  BuildLookUpKey(image.Data.data(), key.data());
  for (int attempt = 0;; ++attempt) {
    if (attempt >= kMaxAttempts) RaiseCursorError(VIZARA_INDEXCORRUPT);
    int32_t n = 0;
    if (!FindKeyedEntry(key.data(), n)) continue;
    if (n == 0) return false;
    if (CopyKeyedRecord(n, record)) return true;
  }
}

int32_t TDataCursor::RecordNumberByKey(const TRecord& image) {
  constexpr int kMaxAttempts = 16;
  if (IsPhysicalOrder() || RemoteSession) return 0;
  TReadFrame frame(*this);
  if (GetTotalRecordCount() == 0) return 0;
  std::array<uint8_t, kKeyBufferSize> key;
  BuildLookUpKey(image.Data.data(), key.data());
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    int32_t n = 0;
    if (FindKeyedEntry(key.data(), n)) return n;
  }
  RaiseCursorError(VIZARA_INDEXCORRUPT);
}

bool TDataCursor::FindKeyedEntry(const uint8_t* key, int32_t& n) {
  n = 0;
  TNavigator nav(*this);
  const int32_t length = KeyUnique ? nav.Keys.KeyLength : nav.Keys.KeyLength - 4;
  if (KeyUnique && KeyedLeaf.Worth()) {
    if (FindInKeyedLeaf(nav.Keys, key, length, n)) {
      KeyedLeaf.Misses = 0;
      return true;
    }
    ++KeyedLeaf.Misses;
  }
  TDescentResult result;
  if (!nav.Descend(key, length, TDescent::Exact, false, result)) return false;
  if (!result.Leaf) return true;
  KeyedLeaf.Table = Table;
  KeyedLeaf.Slot = nav.Keys.IndexSlot;
  KeyedLeaf.Page = result.Leaf.Number();
  KeyedLeaf.Stamp = result.Leaf->ContentStamp();
  if (!result.Found) return true;
  n = result.Leaf->GetEntryPointer(result.Entry);
  // As a read of the current record: an entry past the records names none.
  if (n <= 0 || n > GetPhysicalRecordCount()) n = 0;
  return true;
}

bool TDataCursor::FindInKeyedLeaf(const TKeyDescription& keys, const uint8_t* key,
                                  int32_t length, int32_t& n) {
  const TKeyedLeaf& kept = KeyedLeaf;
  if (kept.Page == 0 || kept.Table != Table || kept.Slot != keys.IndexSlot) return false;
  // Keys a private table holds back are not in the leaf yet: the descent puts them in.
  if (PrivateKeys != nullptr && PrivateKeys->Pending(keys.IndexSlot)) return false;
  // The cached page with the stamp it had then holds what it held: a change of the
  // index through any cursor, and a load of the page after another process changed
  // the table, give it a new stamp. A page someone holds may be in the middle of a
  // change.
  const TPage* leaf = Table->PeekIndexPage(kept.Page);
  if (leaf == nullptr || leaf->ContentStamp() != kept.Stamp || leaf->PinCount != 0 ||
      !IsLeafPageType(leaf->GetPageType())) {
    return false;
  }
  const int32_t count = leaf->GetKeyCount();
  if (count < 1) return false;
  // A unique key between the leaf's first and last key is in this leaf or nowhere; a
  // leaf without a neighbour on one side also answers every key beyond its edge there.
  if (leaf->GetPriorPage() != 0 &&
      vizara::CompareKeys(keys, key, leaf->GetEntryKey(1), length) < 0) {
    return false;
  }
  if (leaf->GetNextPage() != 0 &&
      vizara::CompareKeys(keys, key, leaf->GetEntryKey(count), length) > 0) {
    return false;
  }
  const TPageSearchResult found = SearchPage(keys, *leaf, key, length, TPageSearch::LastAtOrBelow,
                                             Context());
  n = 0;
  if (!found.Found) return true;
  n = leaf->GetEntryPointer(found.Position);
  if (n <= 0 || n > GetPhysicalRecordCount()) n = 0;
  return true;
}

bool TDataCursor::ReadRecordAt(int32_t n, TRecord& record) {
  if (RemoteSession) return false;
  TReadFrame frame(*this);
  if (n <= 0 || n > GetPhysicalRecordCount()) return false;
  return CopyKeyedRecord(n, record);
}

bool TDataCursor::CopyKeyedRecord(int32_t n, TRecord& record) {
  if (TBuffer* hit = Table->DataFile->TouchHit(n)) {
    // The cached record, as GetRecordBuffer leaves it, copied without a pin.
    auto& stored = static_cast<TRecord&>(*hit);
    if (stored.GetState() != kRecordStateDeleted) stored.SetRecordNumber(n);
    stored.SetDataSize(RecordSize);
    CopyStoredRecord(stored, n, RecordSize, record);
    return true;
  }
  if (LooksUpUncached()) {
    const auto read = Table->DataFile->CopyUncached(this, 0, n, record);
    if (read == TBufferedFile::TUncachedRead::kChanged) return false;
    if (read == TBufferedFile::TUncachedRead::kCopied) {
      // What a read through the cache leaves: the record number stamped, the bytes
      // past the record cleared.
      if (record.GetState() != kRecordStateDeleted) record.SetRecordNumber(n);
      const std::size_t count = std::min(std::size_t(RecordSize), record.Data.size());
      std::fill(record.Data.begin() + std::ptrdiff_t(count), record.Data.end(), uint8_t(0));
      record.BufferNumber = n;
      return true;
    }
  }
  TRecord* stored = nullptr;
  const bool current = GetRecordBuffer(n, false, 0, stored, true);
  if (current && stored != nullptr) CopyStoredRecord(*stored, n, RecordSize, record);
  ReleaseRecordBuffer(stored);
  return current && stored != nullptr;
}

bool TDataCursor::LooksUpUncached() {
  // Look-ups spread over a table this many times larger than its cache meet an item
  // again while it is cached too rarely to pay for caching each one.
  constexpr int64_t kUncachedTableToCache = 8;
  const int64_t capacity = Table->DataFile->BufferCapacity();
  return int64_t(GetPhysicalRecordCount()) > kUncachedTableToCache * std::max<int64_t>(capacity, 1);
}

void TDataCursor::PrefetchRecords(const std::vector<int32_t>& records) {
  if (RemoteSession || records.empty()) return;
  TDataFile& file = *Table->DataFile;
  if (records.size() > std::size_t(std::max(file.BufferCapacity(), 0)) / 4 * 3) return;
  // A group at a time, each under a read lock of its own, so that writers of other
  // processes get in between them.
  constexpr std::size_t kGroup = TBufferedFile::kMaxScatteredItems + 1;
  for (std::size_t at = 0; at < records.size(); at += kGroup) {
    TReadFrame frame(*this);
    const auto count = static_cast<int32_t>(std::min(kGroup, records.size() - at));
    file.PrefetchItems(this, 0, records.data() + at, count);
  }
}

void TDataCursor::ReadRecordsUncached(
    const std::vector<int32_t>& records,
    const std::function<void(int32_t n, const TRecord& record)>& each) {
  if (RemoteSession || records.empty()) return;
  TDataFile& file = *Table->DataFile;
  // A read spans up to a kept scratch image of the file; records further apart than a
  // few pages cost less read apart.
  constexpr int64_t kBlockBytes = TScratchImage::kKeptBytes;
  constexpr int64_t kGapBytes = 8 * 1024;
  const int64_t imageSize = std::max<int64_t>(RecordSize, 1);
  for (std::size_t at = 0; at < records.size();) {
    std::size_t end = at + 1;
    while (end < records.size() &&
           int64_t(records[end] - records[at] + 1) * imageSize <= kBlockBytes &&
           int64_t(records[end] - records[end - 1] - 1) * imageSize <= kGapBytes) {
      ++end;
    }
    TReadFrame frame(*this);
    const bool read = file.CopyUncachedItems(
        this, 0, records.data() + at, static_cast<int32_t>(end - at), [&](TBuffer& buffer) {
          auto& record = static_cast<TRecord&>(buffer);
          if (record.GetState() != kRecordStateDeleted) record.SetRecordNumber(record.BufferNumber);
          each(record.BufferNumber, record);
        });
    if (!read) return;
    at = end;
  }
}

bool TDataCursor::SeekRecordKey(const TRecord* image, int32_t fieldCount) {
  if (image == nullptr || IsPhysicalOrder()) return false;
  if (RemoteSession) {
    // A leading part of the key must match; the whole key is sought to the nearest.
    const bool prefix = fieldCount > 0 && fieldCount < KeyFieldCount;
    return RemoteFind(false, image->Data.data(), prefix ? fieldCount : 0, !prefix, 0, nullptr);
  }
  std::vector<uint8_t> key(kKeyBufferSize, 0);
  BuildKey(image->Data.data(), key.data());
  bool result = false;
  if (fieldCount > 0 && fieldCount < KeyFieldCount) {
    const int32_t length = PrefixLength(*this, fieldCount, 0);
    PadKeyLow(key.data(), length);
    SeekKey(key.data(), true, false);
    const uint8_t* entry = GetCurrentKey();
    result = GetRecordCount() != 0 && entry != nullptr &&
             CompareKeys(entry, key.data(), uint16_t(length)) <= 0;
  } else {
    result = SeekKey(key.data(), true, false);
  }
  if (EOF_) GoLast();
  ReadCurrentRecord(0);
  return result;
}

}  // namespace vizara
