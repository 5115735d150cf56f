// Reading the record a cursor stands on: the current record with its crack results
// and the edit check, the next and prior record, a clone for a new record, a record by
// its slot, and the counts the buffer cache asks for its read-ahead.
//
// CurrentRecord always holds the image of the position's record (zeros without one),
// with the record's number stamped into its header, so that BLOBs opened on it know
// which stored record they belong to.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/core/md5.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/navigation_support.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

constexpr uint8_t kLockOptimistic = 1;

// The longest run of records a filter hides that a physical walk reads through: each
// record read so goes through the cache, so a sparse filter (one record in a hundred
// of a range) read its whole table where the records it passes, read on their own,
// cost a small part of that.
constexpr int32_t kMaxReadThroughGap = 8;

void CopyRecordImage(TRecord& to, const TRecord& from, std::size_t size) {
  const std::size_t count = std::min({size, to.Data.size(), from.Data.size()});
  std::memcpy(to.Data.data(), from.Data.data(), count);
  if (count < to.Data.size()) std::fill(to.Data.begin() + std::ptrdiff_t(count), to.Data.end(), 0);
}

void ZeroRecord(TRecord* record) {
  if (record != nullptr) std::fill(record->Data.begin(), record->Data.end(), 0);
}

// The crack result of the position: 0 on a record.
uint16_t CrackResult(const TDataCursor& c) {
  if (c.BOF && c.EOF_) return VIZARA_NOCURRREC;
  if (c.BOF) return VIZARA_BOF;
  if (c.EOF_) return VIZARA_EOF;
  return 0;
}

// A walk in file order steps from record to record once per row: from a record, the
// step is the next set bit of the bitmap, as Skip(1) takes it, without the navigator
// Skip builds for every order. False (the cursor untouched) where Skip has more to do:
// without a position, past either end, or with no record left after this one.
bool StepFileOrderForward(TDataCursor& c) {
  if (!c.IsPhysicalOrder() || c.BOF || c.EOF_ || c.FilterBitmap == nullptr || c.Table == nullptr ||
      c.ResumeAtCurrent) {
    return false;
  }
  if (c.GetTotalRecordCount() == 0) return false;
  int32_t record = c.PhysicalRecordNumber;
  if (!c.FilterBitmap->FindNextSetBit(record, 1)) return false;
  c.RecordNumber = 0;
  c.PhysicalRecordNumber = record;
  return true;
}

// A record read that is not deleted is visible where nothing else can hide it: in file
// order the bitmap stepped over has the filters' answers, and in index order without
// range or filters every record is. SettleVisible would take it as it is. True only
// where its test would pass on its first look.
bool VisibleAsRead(TDataCursor& c) {
  if (c.EOF_ || c.BOF || c.Table == nullptr || c.CurrentRecord == nullptr) return false;
  if (!c.IsPhysicalOrder() && (c.RangeActive || c.UseFilterBitmap)) return false;
  const TRecord& image = *c.CurrentRecord;
  if (image.Data.empty() || image.Data[0] == kRecordStateDeleted) return false;
  return c.PhysicalRecordNumber >= 1 && c.GetTotalRecordCount() != 0 &&
         c.GetPhysicalRecordCount() != 0;
}

// Whether a forward step ends the order where the cursor stands: on the last entry of
// the current kept copy of a private table's last leaf, its record read there. Skip
// would find no entry after it, and ReadCurrentRecord the record the cursor holds.
bool KeptLeafEndsOrder(const TDataCursor& c) {
  if (c.BOF || c.EOF_ || c.ResumeAtCurrent || c.CurrentRecord == nullptr ||
      !KeepsCurrentPrivateLeaf(c)) {
    return false;
  }
  const TPage& leaf = *c.CurrentPage;
  const int32_t count = leaf.GetKeyCount();
  const TDataCursor::TReadStamp& stamp = c.CurrentRecordStamp;
  return count >= 1 && c.PageEntry == count && leaf.GetNextPage() == 0 &&
         c.PhysicalRecordNumber == leaf.GetEntryPointer(count) && stamp.Slot == c.IndexSlot &&
         stamp.Page == leaf.BufferNumber && stamp.Entry == c.PageEntry &&
         stamp.Record == c.PhysicalRecordNumber && !c.PositionMovedSinceRead() &&
         c.GetTotalRecordCount() > 0;
}

}  // namespace

// ---------------------------------------------------------------------------------
// The current record

void TDataCursor::ReadCurrentRecord(int32_t direction) {
  if (CurrentRecord == nullptr) return;
  // A read that finds the table changed takes the record re-positioning lands on as the
  // one it read: no later step of the operation may count that record as its own.
  const uint32_t repositionings = Repositionings;
  struct TTaken {
    TDataCursor& C;
    uint32_t Before;
    ~TTaken() {
      if (C.Repositionings != Before) C.ResumeAtCurrent = false;
    }
  } taken{*this, repositionings};
  // The RecordID that the position's slot held when it was last read here: a slot
  // that holds another one now was freed and reused by someone else. In physical
  // order the slot itself is the position (and a walk step asks no more).
  int32_t expectedID = 0;
  const int32_t position = GetPhysicalRecordNumber();
  if (!IsPhysicalOrder() && !PositionMovedSinceRead() && CurrentRecordStamp.Slot == IndexSlot &&
      CurrentRecordStamp.Record == position) {
    expectedID = CurrentRecordStamp.RecordID;
  }
  // The copy leaves the position as it is: its record is the one stamped.
  if (direction == 1 && CopyWalkRecord(expectedID, position)) {
    StampCurrentRecord(position);
    CalcFields(*CurrentRecord);
    return;
  }
  // Re-positioning finds the record after a key or slot that is gone: for a backward
  // move that is one the walk has passed.
  const bool backward = direction == 2 && PositionUnread();
  bool loaded = false;
  for (int attempt = 0; attempt < 4 && !loaded; ++attempt) {
    // A fetch that finds the table changed has re-positioned the cursor on its
    // record (or the nearest one): the record to read is the one the position names
    // now, never the slot it named before.
    const int32_t n = GetPhysicalRecordNumber();
    if (n <= 0 || n > GetPhysicalRecordCount()) break;
    TRecord* stored = nullptr;
    const bool current = GetRecordBuffer(n, direction != 0, direction, stored, true);
    if (!current || stored == nullptr) {
      ReleaseRecordBuffer(stored);
      // The re-positioning read what the position names; that is the record now.
      expectedID = 0;
      if (backward) BackOffRenewedMove(n);
      continue;
    }
    const bool reused = expectedID != 0 && (GetRecordID(*stored) != expectedID ||
                                            GetRecordState(*stored) == kRecordStateDeleted);
    if (!reused) {
      CopyRecordImage(*CurrentRecord, *stored, RecordSize);
      CurrentRecord->BufferNumber = n;
      loaded = true;
    }
    ReleaseRecordBuffer(stored);
    if (reused) {
      // The record this cursor stood on is gone: stand on the nearest one instead.
      expectedID = 0;
      ReseekCurrentRecord();
    }
  }
  if (!loaded) {
    ZeroRecord(CurrentRecord.get());
    CurrentRecord->BufferNumber = 0;
  }
  StampCurrentRecord();
  CalcFields(*CurrentRecord);
}

void TDataCursor::ReadSteppedForward() {
  // A bound on the steps taken again: each follows another process's change.
  constexpr int kMaxSteps = 8;
  for (int steps = 0;; ++steps) {
    const uint32_t repositionings = Repositionings;
    ReadCurrentRecord(1);
    if (Repositionings == repositionings || !RepositionedBehind || BOF || EOF_ ||
        steps == kMaxSteps) {
      return;
    }
    RepositionedBehind = false;
    Skip(1);
  }
}

void TDataCursor::BackOffRenewedMove(int32_t target) {
  const int32_t now = GetPhysicalRecordNumber();
  if (BOF || now == target || (IsPhysicalOrder() && now < target)) return;
  if (EOF_) {
    // Nothing is left after the move's record: the last record lies before it.
    EOF_ = false;
    return;
  }
  Skip(-1);
}

bool TDataCursor::CopyWalkRecord(int32_t expectedID, int32_t n) {
  if (Table == nullptr || Table->DataFile == nullptr || n <= 0 || n > GetPhysicalRecordCount()) {
    return false;
  }
  TDataFile& file = *Table->DataFile;
  if (!WalkBlock) WalkBlock = std::make_unique<TReadBlock>();
  if (WalkBlockFile != &file) {
    WalkBlock->Reset();
    WalkBlockFile = &file;
  }
  // Without a record to recognise, nothing is kept of CurrentRecord's old image when
  // the copy succeeds, and a failed copy leaves it as it was: the image goes straight
  // in, when its bytes beyond the stored record (calculated fields) are none.
  const bool direct = expectedID == 0 && CurrentRecord->Data.size() == std::size_t(RecordSize) &&
                      CurrentRecord->DataSize == int32_t(RecordSize) &&
                      RecordSize == file.GetRecordSize();
  if (direct) {
    if (!file.CopyItem(this, 0, n, *WalkBlock, *CurrentRecord)) return false;
    if (GetRecordState(*CurrentRecord) != kRecordStateDeleted) CurrentRecord->SetRecordNumber(n);
    CurrentRecord->BufferNumber = n;
    return true;
  }
  if (!WalkImage || WalkImage->Data.size() != CurrentRecord->Data.size()) {
    WalkImage = MakeRecordBuffer();
  }
  // The block is read ahead by the same count as the cache would; a record that the
  // cache holds changed comes from the cache. A fetch that found the table changed
  // (the position was renewed) leaves the read to the cached path.
  if (!file.CopyItem(this, 0, n, *WalkBlock, *WalkImage)) return false;
  // A slot that holds another record now than when the position last read it was
  // freed and reused: the cached path finds the record to stand on instead.
  if (expectedID != 0 && (GetRecordID(*WalkImage) != expectedID ||
                          GetRecordState(*WalkImage) == kRecordStateDeleted)) {
    return false;
  }
  if (GetRecordState(*WalkImage) != kRecordStateDeleted) WalkImage->SetRecordNumber(n);
  CopyRecordImage(*CurrentRecord, *WalkImage, RecordSize);
  CurrentRecord->BufferNumber = n;
  return true;
}

// A step moves the position, so ReadCurrentRecord recognises no record there (its
// expected RecordID is 0) and copies the image straight in, as CopyWalkRecord's direct
// way does: this is that read without the look-ups of the position it repeats.
bool TDataCursor::ReadSteppedRecord() {
  if (CurrentRecord == nullptr || Table == nullptr || Table->DataFile == nullptr || !WalkBlock ||
      WalkBlockFile != Table->DataFile.get()) {
    return false;
  }
  TDataFile& file = *Table->DataFile;
  TRecord& current = *CurrentRecord;
  if (current.Data.size() != std::size_t(RecordSize) || current.DataSize != int32_t(RecordSize) ||
      RecordSize != file.GetRecordSize()) {
    return false;
  }
  const int32_t n = PhysicalRecordNumber;
  if (n > GetPhysicalRecordCount()) return false;
  // A position that stands where it was last read has a record to recognise.
  if (CurrentRecordStamp.Slot == IndexSlot && CurrentRecordStamp.Record == n &&
      CurrentRecordStamp.Entry == PageEntry && CurrentPage != nullptr &&
      CurrentRecordStamp.Page == CurrentPage->BufferNumber) {
    return false;
  }
  const uint8_t* image = file.HeldImage(n, *WalkBlock);
  if (image == nullptr) return false;
  current.Load(image);
  if (GetRecordState(current) != kRecordStateDeleted) current.SetRecordNumber(n);
  current.BufferNumber = n;
  StampCurrentRecord(n);
  CalcFields(current);
  return true;
}

// A pass over a bitmap's records in file order (the keys of a filter's few records,
// the test of each candidate record) missed on each record, one read apiece: they are
// read some at a time instead, those close together in one read.
int32_t TDataCursor::PrefetchBitmapRecords(const TRecordsBitmap& bitmap, int32_t n) {
  if (Table == nullptr || Table->DataFile == nullptr || n <= 0) return n;
  int32_t items[TBufferedFile::kMaxScatteredItems + 1];
  int32_t count = 0;
  items[count++] = n;
  int32_t record = n;
  while (count <= TBufferedFile::kMaxScatteredItems && bitmap.FindNextSetBit(record)) {
    items[count++] = record;
  }
  Table->DataFile->PrefetchItems(this, 0, items, count);
  return items[count - 1];
}

void TDataCursor::ReadPhysicalRecord(int32_t n) {
  if (n >= 1 && n <= GetPhysicalRecordCount()) {
    PhysicalRecordNumber = n;
    BOF = EOF_ = false;
    TRecord* stored = nullptr;
    bool current = GetRecordBuffer(n, true, 1, stored, true);
    if (!current && stored == nullptr && PhysicalRecordNumber >= 1 &&
        PhysicalRecordNumber <= GetPhysicalRecordCount()) {
      // The change re-positioned the cursor; its record is the one to read.
      n = PhysicalRecordNumber;
      current = GetRecordBuffer(n, true, 1, stored, true);
    }
    if (stored != nullptr) {
      CopyRecordImage(*CurrentRecord, *stored, RecordSize);
      CurrentRecord->BufferNumber = n;
      ReleaseRecordBuffer(stored);
    } else {
      ZeroRecord(CurrentRecord.get());
    }
  } else {
    ZeroRecord(CurrentRecord.get());
  }
  StampCurrentRecord();
  CalcFields(*CurrentRecord);
}

uint16_t TDataCursor::GetCurRecord(TRecord* record, bool lock) {
  if (RemoteSession) return RemoteGetCurRecord(record, lock);
  TReadFrame frame(*this);
  if (lock) {
    // A crack has no record to lock: the result says so and no lock is left behind.
    if (const uint16_t crack = CrackResult(*this); crack != 0) {
      ZeroRecord(record);
      return crack;
    }
    CopyRecordImage(*OldRecord, *CurrentRecord, RecordSize);
    OldRecord->BufferNumber = CurrentRecord->BufferNumber;
    auto differs = [&](const TRecord& other) {
      return record != nullptr && !MD5DigestsEqual(GetRecordHash(*record), GetRecordHash(other));
    };
    if (GetSession().LockProtocol == kLockOptimistic) {
      if (differs(*OldRecord) || GetRecordState(*CurrentRecord) == kRecordStateDeleted) {
        RaiseCursorError(VIZARA_KEYORRECDELETED);
      }
    } else {
      const int32_t n = GetPhysicalRecordNumber();
      LockRecord(n);
      if (!Exclusive &&
          (differs(*CurrentRecord) || GetRecordState(*CurrentRecord) == kRecordStateDeleted)) {
        UnlockRecord(n, true);
        RaiseCursorError(VIZARA_KEYORRECDELETED);
      }
    }
  } else {
    ReadCurrentRecord(0);
    SettleVisible(0);
  }
  const uint16_t result = CrackResult(*this);
  if (result != 0) {
    ZeroRecord(record);
    return result;
  }
  if (record != nullptr) CopyRecordImage(*record, *CurrentRecord, RecordSize);
  return 0;
}

uint16_t TDataCursor::CloneCurRecord(TRecord* record) {
  if (RemoteSession) return RemoteCloneCurRecord(record);
  TReadFrame frame(*this);
  ReadCurrentRecord(0);
  SettleVisible(0);
  if (BOF && EOF_) return VIZARA_NOCURRREC;
  if (record == nullptr) return 0;
  ZeroRecord(record);
  std::vector<uint8_t> value;
  for (int32_t f = 1; f <= FieldCount; ++f) {
    const FieldDescriptor& field = GetFieldDef(f);
    bool isNull = true;
    GetFieldValue(f, *CurrentRecord, nullptr, isNull);
    if (isNull || field.Calculated != 0) continue;
    if (field.DataType == kTypeInteger && field.SubType == kSubAutoInc) continue;
    if (field.DataType == kTypeBlob) {
      // A new record gets its own copy of the value, never a share of the chain.
      int32_t size = 0;
      OpenBlob(uint16_t(f), *CurrentRecord, 1, false, true, size, false);
      try {
        value.assign(std::size_t(std::max(size, 0)), 0);
        int32_t copied = 0;
        if (size > 0) ReadBlob(uint16_t(f), *CurrentRecord, 0, value.data(), size, copied, false);
      } catch (...) {
        FreeBlob(uint16_t(f), *CurrentRecord, false, true);
        throw;
      }
      FreeBlob(uint16_t(f), *CurrentRecord, false, true);
      int32_t newSize = 0;
      OpenBlob(uint16_t(f), *record, 2, false, true, newSize, false);
      WriteBlob(uint16_t(f), *record, 0, value.data(), int32_t(value.size()), false);
      continue;
    }
    value.assign(std::max<std::size_t>(field.PhysicalSize, 4) + 1, 0);
    GetFieldValue(f, *CurrentRecord, value.data(), isNull);
    SetFieldValue(f, *record, value.data(), false, false);
  }
  return 0;
}

uint16_t TDataCursor::GetNextRecord(TRecord* record) {
  if (RemoteSession) return RemoteFetch(REQUEST_GETNEXTRECORD, record);
  TReadFrame frame(*this);
  bool read = false;
  // A step from the record read last (not a start from the beginning crack).
  const bool stepped = !BOF;
  if (BOF) {
    // Standing on the first entry already (SetToBegin), the step is to take it.
    if (StandsOnFirstEntry()) {
      BOF = false;
    } else {
      GoFirst();
    }
  } else if (StepFileOrderForward(*this) || StepKeptLeaf(true)) {
    // A step to the bitmap's next record or inside the kept leaf: the record is read
    // straight from the walk's block where it holds it.
    read = ReadSteppedRecord();
  } else if (KeptLeafEndsOrder(*this)) {
    // Where Skip, the read and SettleVisible would leave the cursor: past the end, on
    // the last record.
    EOF_ = true;
    ZeroRecord(record);
    return VIZARA_EOF;
  } else {
    Skip(1);
  }
  if (!read) {
    if (stepped) {
      ReadSteppedForward();
    } else {
      ReadCurrentRecord(1);
    }
  }
  // After a step inside the kept leaf (on a record of the table, which holds records)
  // VisibleAsRead's other tests hold: a record read there is visible unless deleted or
  // a range or filter may hide it.
  const bool visible = read && !RangeActive && !UseFilterBitmap &&
                       GetRecordState(*CurrentRecord) != kRecordStateDeleted;
  if (!visible && !VisibleAsRead(*this)) SettleVisible(1);
  if (EOF_) {
    ZeroRecord(record);
    return VIZARA_EOF;
  }
  if (record != nullptr) CopyRecordImage(*record, *CurrentRecord, RecordSize);
  return 0;
}

uint16_t TDataCursor::GetPriorRecord(TRecord* record) {
  if (RemoteSession) return RemoteFetch(REQUEST_GETPRIORRECORD, record);
  TReadFrame frame(*this);
  if (EOF_) {
    GoLast();
  } else if (!StepKeptLeaf(false)) {
    Skip(-1);
  }
  ReadCurrentRecord(2);
  if (!VisibleAsRead(*this)) SettleVisible(2);
  if (BOF) {
    ZeroRecord(record);
    return VIZARA_BOF;
  }
  if (record != nullptr) CopyRecordImage(*record, *CurrentRecord, RecordSize);
  return 0;
}

bool TDataCursor::CurrentRecordHasKey(const uint8_t* key, int32_t length) {
  if (CurrentRecord == nullptr) return false;
  TNavigator nav(*this);
  std::array<uint8_t, kKeyBufferSize> own{};
  vizara::BuildKey(nav.Keys, CurrentRecord->Data.data(), RecordSize, own.data(), Context());
  return vizara::CompareKeys(nav.Keys, own.data(), key, std::min<int32_t>(length, nav.Keys.KeyLength)) ==
         0;
}

const uint8_t* TDataCursor::GetCurrentKey() const {
  if (CurrentPage == nullptr || PageEntry < 1 || PageEntry > CurrentPage->GetKeyCount()) {
    return nullptr;
  }
  return CurrentPage->GetEntryKey(PageEntry);
}

// ---------------------------------------------------------------------------------
// Changes made through this cursor

void TDataCursor::RecordChangedRefresh(int32_t recordNumber, const TRecord& newImage,
                                       const TRecord& oldImage) {
  CalcRangeBounds();
  if (!UseFilterBitmap) return;
  const bool filtered = std::any_of(Filters.begin(), Filters.end(),
                                    [](const std::unique_ptr<TFilter>& f) { return f->Active; });
  if (!filtered && FilterBitmap != nullptr && Table != nullptr) {
    // Without a filter the bitmap marks the live records and only this record's bit
    // can change: the count follows that bit. Counting the whole bitmap after every
    // post made a run of appends take time in the square of the table's size.
    const bool before = FilterBitmap->GetBit(recordNumber);
    FilterRecordChanged(recordNumber, newImage);
    const int32_t slots = GetPhysicalRecordCount();
    if (slots > 0 && FilterBitmap->GetBitCount() == slots) {
      const int32_t delta = int32_t(FilterBitmap->GetBit(recordNumber)) - int32_t(before);
      FilteredRecordCount =
          std::clamp(FilteredRecordCount + delta, 0, std::max(GetTotalRecordCount(), 0));
    } else {
      CountFilteredRecords();
    }
    UpdateFilterKeyList(recordNumber, newImage, oldImage);
    return;
  }
  FilterRecordChanged(recordNumber, newImage);
  CountFilteredRecords();
  UpdateFilterKeyList(recordNumber, newImage, oldImage);
}

void TDataCursor::RecordDeletedRefresh(int32_t recordNumber, const TRecord& image) {
  CalcRangeBounds();
  if (!UseFilterBitmap) return;
  // The count follows the deleted record's bit; counting the whole bitmap after every
  // delete made a statement that deletes a share of a table take time in the square of
  // the table's size. Only a bitmap not yet sized to the table is counted again.
  FilterRecordDeleted(recordNumber);
  if (Table == nullptr || GetPhysicalRecordCount() == 0 ||
      (FilterBitmap != nullptr && FilterBitmap->GetBitCount() != GetPhysicalRecordCount())) {
    CountFilteredRecords();
  }
  RemoveFromFilterKeyList(image);
}

// ---------------------------------------------------------------------------------
// Read-ahead counts for the buffer caches

int32_t TDataCursor::CountReadAheadRecords(int32_t limit, int32_t direction) {
  if (limit < 1) return 0;
  const bool forward = direction == 1;
  if (!IsPhysicalOrder()) {
    if (CurrentPage == nullptr || PageEntry < 1 || PageEntry > CurrentPage->GetKeyCount()) {
      return 1;
    }
    // Under a filter only the records it passes are in the cursor's order: the run
    // ends after the last of them that follows within a few records, where reading
    // the whole run of the page made and dropped a buffer for every record a sparse
    // filter hides.
    constexpr int32_t kHiddenGap = 4;
    // (Outside physical order the bitmap is in use only while a filter is active.)
    const TRecordsBitmap* visible = UseFilterBitmap ? FilterBitmap.get() : nullptr;
    int32_t count = 1;
    int32_t wanted = 1;  // the run up to its last visible record
    int32_t record = CurrentPage->GetEntryPointer(PageEntry);
    for (int32_t entry = PageEntry + (forward ? 1 : -1);
         count < limit && entry >= 1 && entry <= CurrentPage->GetKeyCount();
         entry += forward ? 1 : -1) {
      const int32_t next = CurrentPage->GetEntryPointer(entry);
      if (next != (forward ? record + 1 : record - 1)) break;
      record = next;
      ++count;
      if (visible == nullptr || visible->GetBit(record)) {
        wanted = count;
      } else if (count - wanted > kHiddenGap) {
        break;
      }
    }
    return wanted;
  }
  if (FilterBitmap == nullptr) return 1;
  // In physical order the read is one block from the record on: the count is the
  // span up to the last record the filter passes, absent records included. A run of
  // absent records up to a quarter of the limit is read through; a longer one ends
  // the span, and the records that follow further off are read one by one under a
  // shared lock (ListScatteredRecords).
  const TRecordsBitmap& bitmap = *FilterBitmap;
  const int32_t gap = std::min(limit / 4 + 2, kMaxReadThroughGap);
  int32_t count = 1;
  int32_t record = PhysicalRecordNumber;
  while (count < limit) {
    const int32_t adjacent = forward ? record + 1 : record - 1;
    if (adjacent < 1 || adjacent > bitmap.GetBitCount()) break;
    // Going forward the run of present records is counted a word at a time.
    const int32_t run = forward ? bitmap.CountSetRunUp(adjacent, limit - count)
                                : int32_t(bitmap.GetBit(adjacent));
    if (run > 0) {
      record = forward ? record + run : adjacent;
      count += run;
      continue;
    }
    int32_t present = record;
    const bool found = forward ? bitmap.FindNextSetBit(present) : bitmap.FindPriorSetBit(present);
    if (!found) break;
    const int32_t distance = forward ? present - adjacent : adjacent - present;
    if (distance >= gap || count + distance + 1 > limit) break;
    record = present;
    count += distance + 1;
  }
  return count;
}

// The records of the entries that follow the position in its index, as far as they
// lie in the range, that the filters pass. A walk through the slots that is no walk of
// the position (an index build, a restructure) gets none.
//
// A sparse filter leaves a few records to a leaf: the list goes on into the leaves
// that follow while the cache holds them (a look, no read and no lock), so that the
// records of several leaves share one read lock. A leaf the cache lacks ends the list;
// reading it is the walk's own step.
int32_t TDataCursor::ListScatteredRecords(int32_t n, int32_t* records, int32_t limit,
                                          int32_t direction) {
  constexpr int32_t kMaxLeavesAhead = 8;
  if (limit < 1) return 0;
  if (IsPhysicalOrder()) return ListFilteredRecords(n, records, limit, direction);
  if (CurrentPage == nullptr || PageEntry < 1 ||
      PageEntry > CurrentPage->GetKeyCount() || CurrentPage->GetEntryPointer(PageEntry) != n) {
    return 0;
  }
  const bool forward = direction == 1;
  const int32_t step = forward ? 1 : -1;
  TNavigator nav(*this);
  // Without filters every record passes (RecordSet); with them but without a bitmap none.
  const TRecordsBitmap* visible = UseFilterBitmap ? FilterBitmap.get() : nullptr;
  if (UseFilterBitmap && visible == nullptr) return 0;
  int32_t count = 0;
  const TPage* page = CurrentPage.get();
  int32_t entry = PageEntry + step;
  for (int32_t leaves = 0; count < limit;) {
    const int32_t keys = page->GetKeyCount();
    if (entry < 1 || entry > keys) {
      const int32_t next = forward ? page->GetNextPage() : page->GetPriorPage();
      if (next <= 0 || ++leaves > kMaxLeavesAhead || Table == nullptr) break;
      page = Table->PeekIndexPage(next);
      if (page == nullptr || !IsLeafPageType(page->GetPageType()) || page->GetKeyCount() < 1) {
        break;
      }
      entry = forward ? 1 : page->GetKeyCount();
      continue;
    }
    const int32_t edge = forward ? keys : 1;
    if (!RangeActive) {
      // The entries are read from the page itself, hidden ones passed over in one scan.
      const int32_t found = NextPassingEntry(*page, visible, entry, edge);
      if (found == 0) {
        entry = edge + step;
        continue;
      }
      records[count++] = GetI32(page->CheckedEntries() +
                                std::ptrdiff_t(found - 1) * page->EntryStride() +
                                EntryPointerOffset(page->Layout()));
      entry = found + step;
      continue;
    }
    if (!nav.InRange(page->GetEntryKey(entry))) break;
    const int32_t record = page->GetEntryPointer(entry);
    if (nav.RecordSet(record)) records[count++] = record;
    entry += step;
  }
  return count;
}

// In physical order, the records after n that the filter bitmap passes; none without
// a bitmap or when n is not the position.
int32_t TDataCursor::ListFilteredRecords(int32_t n, int32_t* records, int32_t limit,
                                         int32_t direction) {
  if (FilterBitmap == nullptr || PhysicalRecordNumber != n) return 0;
  const TRecordsBitmap& bitmap = *FilterBitmap;
  int32_t count = 0;
  int32_t record = n;
  while (count < limit) {
    const bool found =
        direction == 1 ? bitmap.FindNextSetBit(record) : bitmap.FindPriorSetBit(record);
    if (!found) break;
    records[count++] = record;
  }
  return count;
}

int32_t TDataCursor::GetBlobReadAheadCount(int32_t limit) {
  return std::max(0, std::min(BlobReadAhead, limit));
}

int32_t TDataCursor::GetBlobBlockCount(int32_t byteCount) {
  const int32_t payload = GetBlobPayloadSize();
  if (payload <= 0 || byteCount <= 0) return 0;
  return byteCount / payload + (byteCount % payload != 0 ? 1 : 0);
}

}  // namespace vizara
