// Record blocks: many records read forward or backward into caller arrays, re-read by
// their bookmarks, and added, updated or deleted with each record reporting its own
// outcome in its record header (state 0 done, 1 deleted or gone, 2 failed; the
// engine error code after it).
//
// The packed field values of an add or update hold, for every field of the cursor in
// order, a not-null byte and the field's stored bytes; a BLOB field holds its not-null
// byte, its 32-bit content length and a 32-bit 0, and its content follows right
// after: a packed value never carries an address.
#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/navigation_support.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

// Serves whole blocks of records, either by handing the call to the server when a remote session
// is set or by driving the local cursor. Local reads first bring the cursor to a start position
// inside a read frame, then leave the copying to two fill loops, one per direction, which steer by
// BOF and EOF_ and step before they read. Refresh, update and delete find their records by
// bookmark, and errors raised there or in an add are turned into codes in the record header. Slots
// lie RecordSize bytes apart in the record array and GetKeyLength() bytes apart in the bookmark
// array.
constexpr uint8_t kBlockDone = 0;
constexpr uint8_t kBlockGone = 1;
constexpr uint8_t kBlockFailed = 2;
// The size of a packed BLOB value before its content.
constexpr int32_t kPackedBlobSize = 9;

// Overwrites the first five bytes of the image: the state in byte 0, the code widened to 32 bits
// in bytes 1 to 4. It therefore has to run after a record is copied or cleared, or the outcome
// would be lost.
void MarkOutcome(uint8_t* image, uint8_t state, uint16_t code) {
  image[0] = state;
  PutI32(image + 1, code);
}

// Rethrows the captured exception only to sort it by type. An exception that is not an engine
// error, std::bad_alloc for instance, has no code of its own and is reported as VIZARA_OSUNKNOWN.
uint16_t CodeOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const EVIZARAEngineError& e) {
    return e.ErrorCode;
  } catch (...) {
    return VIZARA_OSUNKNOWN;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------
// Reading

uint16_t TDataCursor::FillBlockForward(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  // A negative count is taken as 0: the loop does not run and count comes back as 0.
  const int32_t wanted = std::max(count, 0);
  const int32_t bookmarkLength = GetKeyLength();
  uint16_t result = 0;
  int32_t placed = 0;
  for (int32_t i = 0; i < wanted; ++i) {
    // Before the first record there is nothing to step from, so the loop goes to the first record
    // directly; elsewhere it moves on by one. The first slot thus gets the record after the
    // current one, not the current one itself.
    if (BOF) {
      GoFirst();
      ReadCurrentRecord(1);
    } else if (!EOF_) {
      Skip(1);
      ReadSteppedForward();
    } else {
      ReadCurrentRecord(1);
    }
    SettleVisible(1);
    uint8_t* record = records + std::size_t(i) * RecordSize;
    uint8_t* bookmark = bookmarks + std::size_t(i) * bookmarkLength;
    // Only the slot where the end was met is cleared; later slots keep what the caller had in
    // them. With 5 wanted and 3 left, slots 0 to 2 are filled, slot 3 is zeroed, slot 4 is
    // untouched and count becomes 3. With exactly 3 wanted the result is still 0, and VIZARA_EOF
    // comes with the next call.
    if (EOF_) {
      std::memset(record, 0, RecordSize);
      std::memset(bookmark, 0, std::size_t(bookmarkLength));
      result = VIZARA_EOF;
      break;
    }
    std::memcpy(record, CurrentRecord->Data.data(), RecordSize);
    GetBookmark(bookmark);
    ++placed;
  }
  count = placed;
  return result;
}

uint16_t TDataCursor::FillBlockBackward(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  const int32_t wanted = std::max(count, 0);
  const int32_t bookmarkLength = GetKeyLength();
  uint16_t result = 0;
  int32_t placed = 0;
  // Records arrive in descending order, so the slots are filled from the last one down, which
  // leaves them ascending in the arrays.
  for (int32_t i = wanted - 1; i >= 0; --i) {
    if (EOF_) {
      GoLast();
    } else if (!BOF) {
      Skip(-1);
    }
    ReadCurrentRecord(2);
    SettleVisible(2);
    uint8_t* record = records + std::size_t(i) * RecordSize;
    uint8_t* bookmark = bookmarks + std::size_t(i) * bookmarkLength;
    if (BOF) {
      std::memset(record, 0, RecordSize);
      std::memset(bookmark, 0, std::size_t(bookmarkLength));
      result = VIZARA_BOF;
      break;
    }
    std::memcpy(record, CurrentRecord->Data.data(), RecordSize);
    GetBookmark(bookmark);
    ++placed;
  }
  // The beginning was met early, so the records sit at the tail. With 5 wanted and 2 placed they
  // are in slots 3 and 4: first is 3, they move to slots 0 and 1, and slots 2 to 4 are zeroed.
  if (placed < wanted) {
    // Both arrays always start with the records, in ascending order.
    const std::size_t first = std::size_t(wanted - placed);
    // Source and target can overlap (4 placed of 5 moves slots 1 to 4 onto 0 to 3), which memcpy
    // does not allow.
    std::memmove(records, records + first * RecordSize, std::size_t(placed) * RecordSize);
    std::memmove(bookmarks, bookmarks + first * std::size_t(bookmarkLength),
                 std::size_t(placed) * std::size_t(bookmarkLength));
    std::memset(records + std::size_t(placed) * RecordSize, 0,
                std::size_t(wanted - placed) * RecordSize);
    std::memset(bookmarks + std::size_t(placed) * std::size_t(bookmarkLength), 0,
                std::size_t(wanted - placed) * std::size_t(bookmarkLength));
  }
  count = placed;
  return result;
}

uint16_t TDataCursor::ReadFirstRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  if (RemoteSession) {
    return RemoteReadBlock(
        REQUEST_READFIRSTRECORDBLOCK, [&] { AddRequestInt32(count); }, count, records, bookmarks);
  }
  TReadFrame frame(*this);
  GoFirst();
  // Steps off the first record because the fill loop moves before it reads; without this the block
  // would start with the second record.
  Skip(-1);
  return FillBlockForward(count, records, bookmarks);
}

uint16_t TDataCursor::ReadNextRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  if (RemoteSession) {
    return RemoteReadBlock(
        REQUEST_READNEXTRECORDBLOCK, [&] { AddRequestInt32(count); }, count, records, bookmarks);
  }
  TReadFrame frame(*this);
  return FillBlockForward(count, records, bookmarks);
}

uint16_t TDataCursor::ReadPriorRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  if (RemoteSession) {
    return RemoteReadBlock(
        REQUEST_READPRIORRECORDBLOCK, [&] { AddRequestInt32(count); }, count, records, bookmarks);
  }
  TReadFrame frame(*this);
  return FillBlockBackward(count, records, bookmarks);
}

uint16_t TDataCursor::ReadLastRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  if (RemoteSession) {
    return RemoteReadBlock(
        REQUEST_READLASTRECORDBLOCK, [&] { AddRequestInt32(count); }, count, records, bookmarks);
  }
  TReadFrame frame(*this);
  GoLast();
  // The mirror of the first block: the cursor goes past the last record so that the backward
  // loop's opening move lands on it.
  Skip(1);
  return FillBlockBackward(count, records, bookmarks);
}

uint16_t TDataCursor::ReadAbsoluteRecordBlock(int32_t recordNumber, int32_t& count,
                                              uint8_t* records, uint8_t* bookmarks) {
  if (RemoteSession) {
    return RemoteReadBlock(
        REQUEST_READABSOLUTERECORDBLOCK,
        [&] {
          AddRequestInt32(recordNumber);
          AddRequestInt32(count);
        },
        count, records, bookmarks);
  }
  TReadFrame frame(*this);
  if (QueryResult && QuerySource) {
    const int32_t total = GetRecordCount();
    // Walks from the nearer end of the result. With 100 records, number 80 is reached from the
    // last record by Skip(-20), number 30 from the first by Skip(29).
    if (recordNumber > total / 2) {
      GoLast();
      Skip(recordNumber - total);
    } else {
      GoFirst();
      Skip(recordNumber - 1);
    }
  } else {
    GoToRecordNumber(recordNumber);
  }
  ReadCurrentRecord(1);
  SettleVisible(1);
  return FillBlockForward(count, records, bookmarks);
}

uint16_t TDataCursor::ReadBookmarkRecordBlock(int32_t skip, const uint8_t* bookmark,
                                              bool returnToBookmark, int32_t& count,
                                              uint8_t* records, uint8_t* bookmarks) {
  if (RemoteSession) {
    return RemoteReadBlock(
        REQUEST_READBOOKMARKRECORDBLOCK,
        [&] {
          AddRequestInt32(skip);
          AddRequestItem(bookmark, std::clamp<int32_t>(GetKeyLength(), 0, kPositionKeySize));
          AddRequestByte(returnToBookmark ? 1 : 0);
          AddRequestInt32(count);
        },
        count, records, bookmarks);
  }
  TReadFrame frame(*this);
  if (!SetToBookmark(bookmark, false, true)) {
    count = 0;
    return VIZARA_EOF;
  }
  uint16_t result = 0;
  try {
    // The fill loop adds one step of its own, hence the minus 1: a skip of 0 starts the block at
    // the bookmarked record, 1 at the record after it, -3 three records before it.
    Skip(skip - 1);
    // With EOF_ set the fill loop would read in place; cleared, it makes its usual step. BOF is
    // left alone, so a skip that ran off the front starts the block at the first record.
    EOF_ = false;
    result = FillBlockForward(count, records, bookmarks);
  } catch (...) {
    // The return to the bookmark is owed on failure too, and the read error is then passed on.
    if (returnToBookmark) SetToBookmark(bookmark, true, true);
    throw;
  }
  if (returnToBookmark) SetToBookmark(bookmark, true, true);
  return result;
}

// ---------------------------------------------------------------------------------
// Refresh, add, update, delete

void TDataCursor::RefreshRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks) {
  if (RemoteSession) return RemoteRefreshRecordBlock(count, records, bookmarks);
  if (!GetSession().GetStrictChangeDetection()) Refresh();
  TReadFrame frame(*this);
  const int32_t bookmarkLength = GetKeyLength();
  for (int32_t i = 0; i < count; ++i) {
    uint8_t* record = records + std::size_t(i) * RecordSize;
    uint8_t* bookmark = bookmarks + std::size_t(i) * bookmarkLength;
    try {
      // A vanished record does not end the block: its slot is zeroed and marked, its bookmark
      // stays as it was, and the loop goes on.
      if (!SetToBookmark(bookmark, false, true)) {
        std::memset(record, 0, RecordSize);
        MarkOutcome(record, kBlockGone, VIZARA_KEYORRECDELETED);
        continue;
      }
      ReadCurrentRecord(0);
      std::memcpy(record, CurrentRecord->Data.data(), RecordSize);
      MarkOutcome(record, kBlockDone, 0);
      GetBookmark(bookmark);
    } catch (...) {
      // Only the outcome bytes are written here, so the rest of the slot holds whatever it held
      // when the error came.
      MarkOutcome(record, kBlockFailed, CodeOf(std::current_exception()));
    }
  }
}

namespace {

// Sets the fields of the record from packed values (see the file comment).
void SetPackedFields(TDataCursor& c, const uint8_t* packed, TRecord& record) {
  // No length is passed along, so the packed values must match the cursor's field definitions
  // exactly; p has to move past every field, even those that are not stored.
  const uint8_t* p = packed;
  for (int32_t f = 1; f <= c.FieldCount; ++f) {
    const FieldDescriptor& field = c.GetFieldDef(f);
    const bool present = p[0] != 0;
    if (field.DataType == kTypeBlob) {
      // A negative length counts as empty, so p never moves backward.
      const int32_t length = std::max(GetI32(p + 1), 0);
      const uint8_t* content = p + kPackedBlobSize;
      // A calculated value comes from the record's other fields, never from the block.
      if (field.Calculated == 0) {
        int32_t size = 0;
        c.OpenBlob(uint16_t(f), record, 2, false, false, size, false);
        // Emptying the BLOB first removes the old content, which also covers a null or zero-length
        // value, where nothing is written afterwards. The opened buffers are left for the caller
        // to release with FreeRecordBlobs.
        c.TruncateBlob(uint16_t(f), record, 0, false);
        if (present && length > 0) c.WriteBlob(uint16_t(f), record, 0, content, length, false);
      }
      p = content + length;
      continue;
    }
    if (field.Calculated == 0) c.SetFieldValue(f, record, present ? p + 1 : nullptr, false, false);
    // One null byte plus the stored size: a 4-byte field takes 5 bytes. Calculated fields take
    // their space as well.
    p += 1 + field.PhysicalSize;
  }
}

}  // namespace

void TDataCursor::AddRecordBlock(int32_t& count, const uint8_t* packed, TRecord& record,
                                 uint8_t* bookmark) {
  if (RemoteSession)
    return RemotePostRecordBlock(REQUEST_ADDRECORDBLOCK, count, packed, record, bookmark);
  // Locally count is purely a result: 1 when the record was added, 0 otherwise.
  count = 0;
  try {
    try {
      SetPackedFields(*this, packed, record);
      AppendRecord(record, true, true, false, false, false);
    } catch (...) {
      // The BLOB buffers opened while setting fields are released on failure as well, before the
      // outer handler records the error.
      FreeRecordBlobs(record);
      throw;
    }
    FreeRecordBlobs(record);
    MarkOutcome(record.Data.data(), kBlockDone, 0);
    GetBookmark(bookmark);
    count = 1;
  } catch (...) {
    // The code is taken before cancelling, since CancelRecord may raise an error of its own; that
    // one is dropped and the original is reported.
    const uint16_t code = CodeOf(std::current_exception());
    try {
      CancelRecord();
    } catch (...) {
    }
    MarkOutcome(record.Data.data(), kBlockFailed, code);
  }
}

void TDataCursor::UpdateRecordBlock(int32_t& count, const uint8_t* packed, TRecord& record,
                                    uint8_t* bookmark) {
  if (RemoteSession)
    return RemotePostRecordBlock(REQUEST_UPDATERECORDBLOCK, count, packed, record, bookmark);
  count = 0;
  try {
    if (!SetToBookmark(bookmark, false, true)) {
      std::fill(record.Data.begin(), record.Data.end(), 0);
      MarkOutcome(record.Data.data(), kBlockGone, VIZARA_KEYORRECDELETED);
      return;
    }
    // Loads the stored record into the caller's buffer, so the packed fields are laid over its
    // present content. A failure here goes straight to the outer handler, with no edit to cancel.
    if (const uint16_t crack = GetCurRecord(&record, true); crack != 0) RaiseCursorError(crack);
    try {
      SetPackedFields(*this, packed, record);
      ModifyRecord(record, true, true, false);
    } catch (...) {
      FreeRecordBlobs(record);
      try {
        CancelRecord();
      } catch (...) {
      }
      // Rethrows the update's own error, even if CancelRecord raised and was silenced in between.
      throw;
    }
    FreeRecordBlobs(record);
    MarkOutcome(record.Data.data(), kBlockDone, 0);
    GetBookmark(bookmark);
    count = 1;
  } catch (...) {
    MarkOutcome(record.Data.data(), kBlockFailed, CodeOf(std::current_exception()));
  }
}

void TDataCursor::DeleteRecordBlock(int32_t count, int32_t& deleted, uint8_t* records,
                                    uint8_t* bookmarks) {
  if (RemoteSession) return RemoteDeleteRecordBlock(count, deleted, records, bookmarks);
  deleted = 0;
  const int32_t bookmarkLength = GetKeyLength();
  std::unique_ptr<TRecord> image = MakeRecordBuffer();
  for (int32_t i = 0; i < count; ++i) {
    uint8_t* record = records + std::size_t(i) * RecordSize;
    const uint8_t* bookmark = bookmarks + std::size_t(i) * bookmarkLength;
    try {
      if (!SetToBookmark(bookmark, false, true)) {
        std::memset(record, 0, RecordSize);
        MarkOutcome(record, kBlockGone, VIZARA_KEYORRECDELETED);
        continue;
      }
      // The caller's image must be copied before an outcome is marked, because marking overwrites
      // its first bytes.
      std::memcpy(image->Data.data(), record, RecordSize);
      // The number belongs to the record the bookmark has just found, so this must follow
      // SetToBookmark.
      image->BufferNumber = GetPhysicalRecordNumber();
      DeleteRecord(*image, true);
      Skip(-1);
      // A successful delete and a record already missing share the same state; code 0 tells the
      // first from the second, and only the first is counted in deleted.
      MarkOutcome(record, kBlockGone, 0);
      ++deleted;
    } catch (...) {
      MarkOutcome(record, kBlockFailed, CodeOf(std::current_exception()));
    }
  }
}

}  // namespace vizara
