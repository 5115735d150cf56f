// BLOB access of a cursor: opening a BLOB field reads its whole value into a buffer of
// the cursor's open-BLOB list, and the record buffer's field then holds the buffer's
// handle; reads, writes and truncations work on that buffer alone; a post writes the
// changed values back to block chains of the BLOB file.
//
// A handle is the negated id of the buffer in the engine's object table, owned by this
// cursor, so a stale, foreign or forged handle finds nothing instead of touching
// memory. Every block of a stored chain carries the record's BLOB stamp; a reader
// whose image has an older stamp re-reads the record, and a writer re-checks the stamp
// under the write lock before it reuses or frees a chain that another process may
// already have freed.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/error_codes.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_items.h"
#include "engine/cursor/navigation_support.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

// A pinned block, released when the guard goes unless it was dropped with the cache.
class TPinnedBlock {
 public:
  TPinnedBlock(TDataCursor& cursor, TBlock* block) : Cursor(cursor), Block(block) {}
  ~TPinnedBlock() { Release(); }
  TPinnedBlock(const TPinnedBlock&) = delete;
  TPinnedBlock& operator=(const TPinnedBlock&) = delete;
  void Release() {
    if (Block != nullptr) {
      TBlock* block = Block;
      Block = nullptr;
      try {
        Cursor.ReleaseBlobBlock(block);
      } catch (...) {
      }
    }
  }
  void Reset(TBlock* block) {
    Release();
    Block = block;
  }
  TBlock* get() const { return Block; }
  TBlock* operator->() const { return Block; }

 private:
  TDataCursor& Cursor;
  TBlock* Block;
};

const FieldDescriptor& BlobField(TDataCursor& c, uint16_t fieldNumber, bool byTable) {
  const FieldDescriptor* field =
      byTable ? c.GetTableFieldDef(fieldNumber) : &c.GetFieldDef(fieldNumber);
  if (field == nullptr) c.RaiseCursorError(VIZARA_OUTOFRANGE, std::to_string(fieldNumber));
  if (field->DataType != kTypeBlob) {
    ErrorContext context = c.Context();
    context.Field = field->Name;
    RaiseError(VIZARA_NOTABLOB, context);
  }
  return *field;
}

int32_t ReadReference(TDataCursor& c, const FieldDescriptor& field, const TRecord& record) {
  uint8_t bytes[4] = {};
  bool isNull = false;
  c.ReadFieldValue(field, record, bytes, isNull);
  return GetI32(bytes);
}

void WriteReference(TDataCursor& c, uint16_t fieldNumber, TRecord& record, int32_t reference,
                    bool byTable, bool blobEmpty) {
  uint8_t bytes[4];
  PutI32(bytes, reference);
  if (byTable) {
    c.SetTableFieldValue(fieldNumber, record, bytes, blobEmpty);
  } else {
    c.SetFieldValue(fieldNumber, record, bytes, true, blobEmpty);
  }
}

// The record number stamped into a record buffer's header (0 for a new record).
int32_t HeaderRecordNumber(const TRecord& record) {
  if (record.Data.size() < std::size_t(record_header::kLink) + 4) return 0;
  return GetI32(record.Data.data() + record_header::kLink);
}

int32_t HandleOf(const TBlobBuffer& blob) { return int32_t(-int64_t(blob.GetHandle())); }

// The field's null flag and data lie inside the record; a stored image (the data
// file's record size) has no slots for calculated fields.
bool SlotFits(const FieldDescriptor& field, const TRecord& record) {
  return std::size_t(field.Offset) + 1 + field.PhysicalSize <= record.Data.size();
}

void CheckBlockNumber(TDataCursor& c, int32_t number) {
  if (number < 1 || number > c.GetLastBlobBlock()) c.RaiseCursorError(VIZARA_MEMOCORRUPT);
}

// A block of a chain being rewritten or freed, under the write lock. A fetch that
// keeps reporting a change means the cache cannot settle: damage.
TBlock* FetchForWrite(TDataCursor& c, int32_t number, int32_t wish) {
  CheckBlockNumber(c, number);
  for (int attempt = 0; attempt < 3; ++attempt) {
    TBlock* block = nullptr;
    if (c.GetBlobBlock(number, wish, block) && block != nullptr) return block;
  }
  c.RaiseCursorError(VIZARA_MEMOCORRUPT);
}

// Takes the head of the free-block chain (or a new block past the end). The head
// moves to the taken block's link, which is 0 for the last free block and for a new
// block: 0 is how the header says that the chain is empty.
TBlock* TakeBlock(TDataCursor& c) {
  const int32_t n = c.GetNextFreeBlobBlock();
  if (n < 1 || n > c.GetLastBlobBlock() + 1) c.RaiseCursorError(VIZARA_MEMOCORRUPT);
  TBlock* block = nullptr;
  for (int attempt = 0; attempt < 3 && block == nullptr; ++attempt) {
    if (!c.GetBlobBlock(n, 0, block)) block = nullptr;
  }
  if (block == nullptr) c.RaiseCursorError(VIZARA_MEMOCORRUPT);
  try {
    const int32_t next = block->GetNextBlock();
    if (next < 0 || next > c.GetLastBlobBlock()) c.RaiseCursorError(VIZARA_MEMOCORRUPT);
    c.SetFirstFreeBlobBlock(next);
    block->Clear(0);
    block->Changed = true;
  } catch (...) {
    c.ReleaseBlobBlock(block);
    throw;
  }
  return block;
}

}  // namespace

// ---------------------------------------------------------------------------------
// The open-BLOB list

TBlobBuffer* TDataCursor::FindOpenBlob(int32_t handle) {
  if (handle >= 0) return nullptr;
  const uint32_t id = uint32_t(-int64_t(handle));
  TBlobBuffer* blob = FindSafeObject<TBlobBuffer>(id, GetHandle());
  if (blob == nullptr) return nullptr;
  for (const std::unique_ptr<TBlobBuffer>& open : OpenBlobs) {
    if (open.get() == blob) return blob;
  }
  return nullptr;
}

TBlobBuffer& TDataCursor::CheckBlobHandle(int32_t handle) {
  TBlobBuffer* blob = FindOpenBlob(handle);
  if (blob == nullptr) RaiseCursorError(VIZARA_INVALIDBLOBHANDLE);
  return *blob;
}

void TDataCursor::RemoveOpenBlob(TBlobBuffer* blob) {
  std::erase_if(PostingBlobs, [blob](const TPostingBlob& p) { return p.Buffer == blob; });
  std::erase_if(OpenBlobs, [blob](const std::unique_ptr<TBlobBuffer>& b) { return b.get() == blob; });
}

// ---------------------------------------------------------------------------------
// Open and the in-memory operations

void TDataCursor::OpenBlob(uint16_t fieldNumber, TRecord& record, uint8_t mode, bool byTable,
                           bool internal, int32_t& size, bool noRequest) {
  size = 0;
  // A remote cursor has no table files to lock: the server reads the value.
  std::optional<TReadFrame> frame;
  if (!RemoteSession) frame.emplace(*this);
  const FieldDescriptor& field = BlobField(*this, fieldNumber, byTable);
  int32_t reference = ReadReference(*this, field, record);
  // What the record names before a remote open: a stored value, or none.
  const int32_t storedReference = reference > 0 ? reference : 0;
  // A remote value that follows in the reply being read names the server's buffer.
  const bool serverHandle = RemoteSession && noRequest && reference < 0 &&
                            FindOpenBlob(reference) == nullptr;
  if (reference < 0 && !serverHandle) {
    TBlobBuffer* open = FindOpenBlob(reference);
    if (open == nullptr) RaiseCursorError(VIZARA_INVALIDBLOBOFFSET);
    if (mode == 2 && open->Internal && !internal) {
      open->Internal = false;
    } else {
      open->IncOpenCount();
    }
    // A value opened for reading holds the whole chain, so a writer of the same field
    // may take it over; left read-only, its writes would be dropped without a word.
    if (mode == 2 && open->OpenMode == 1) open->OpenMode = 2;
    size = open->Size;
    return;
  }
  if (int32_t(OpenBlobs.size()) >= kMaxOpenBlobs) RaiseCursorError(VIZARA_OPENBLOBLIMIT);
  // A new buffer for the value; a remote value is read from the reply.
  auto openNew = [&] {
    auto owned = std::make_unique<TBlobBuffer>(this);
    TBlobBuffer& blob = *owned;
    // The handle must fit a negative reference.
    if (blob.GetHandle() > uint32_t(std::numeric_limits<int32_t>::max()) + 1u) {
      RaiseCursorError(VIZARA_OPENBLOBLIMIT);
    }
    blob.SetHandleOwner(GetHandle());
    blob.Field = field;
    // From here the cursor holds the value open and the record's slot names it by handle.
    auto keepOpen = [&] {
      blob.IncOpenCount();
      size = blob.Size;
      OpenBlobs.push_back(std::move(owned));
      try {
        WriteReference(*this, fieldNumber, record, HandleOf(blob), byTable, blob.Size == 0);
      } catch (...) {
        RemoveOpenBlob(&blob);
        throw;
      }
    };
    if (field.Calculated != 0) {
      // Computed now from the record; a snapshot, so that writes are ignored and no post
      // ever takes it to the BLOB file.
      EvaluateCalcBlob(field, record, blob.Data);
      blob.Size = int32_t(blob.Data.size());
      blob.RecordNumber = HeaderRecordNumber(record);
      blob.OpenMode = 3;
      blob.Internal = internal;
      keepOpen();
      return;
    }
    blob.FirstBlock = reference;
    if (RemoteSession) {
      blob.RemoteHandle = -reference;
      // A value the server opens for a clone belongs to a new record.
      blob.StoredReference = serverHandle ? 0 : storedReference;
    }
    blob.RecordNumber = HeaderRecordNumber(record);
    blob.OpenMode = mode;
    blob.Internal = internal;
    blob.BlobStamp = GetBlobStamp(fieldNumber, record, byTable);

    bool changed = false;
    ReadBlobChain(blob, changed);
    if (changed) {
      // The value was rewritten or removed since the image was read: take the stored
      // record's reference and stamp when it is still the same record.
      const int32_t n = blob.RecordNumber;
      if (n < 1 || n > GetPhysicalRecordCount()) RaiseCursorError(VIZARA_KEYORRECDELETED);
      int32_t storedReference = 0;
      int32_t storedStamp = 0;
      {
        TRecord* stored = nullptr;
        bool current = GetRecordBuffer(n, false, 0, stored, false);
        if (!current && stored == nullptr) current = GetRecordBuffer(n, false, 0, stored, false);
        if (stored == nullptr) RaiseCursorError(VIZARA_KEYORRECDELETED);
        struct Release {
          TDataCursor* C;
          TRecord* R;
          ~Release() {
            try {
              C->ReleaseRecordBuffer(R);
            } catch (...) {
            }
          }
        } release{this, stored};
        if (GetRecordState(*stored) == kRecordStateDeleted ||
            GetRecordID(*stored) != GetRecordID(record)) {
          RaiseCursorError(VIZARA_KEYORRECDELETED);
        }
        const std::size_t at = std::size_t(field.Offset) + 1;
        if (at + 8 > stored->Data.size()) RaiseCursorError(VIZARA_MEMOCORRUPT);
        storedReference = GetI32(stored->Data.data() + at);
        storedStamp = GetI32(stored->Data.data() + at + 4);
      }
      // The stamp before the reference, as in FreeBlob.
      SetBlobStamp(fieldNumber, record, storedStamp, byTable);
      WriteReference(*this, fieldNumber, record, storedReference, byTable, false);
      blob.FirstBlock = storedReference;
      blob.BlobStamp = storedStamp;
      ReadBlobChain(blob, changed);
      if (changed) RaiseCursorError(VIZARA_MEMOCORRUPT);
    }
    // The value as opened is what the full-text words of the record were made of.
    if (IsTextIndexField(field.FieldNumber)) blob.SaveOriginal();
    keepOpen();
  };
  if (RemoteSession && !noRequest && field.Calculated == 0) {
    // The request lock is held until the value is read from the reply.
    RemoteRequest(
        REQUEST_OPENBLOB, false,
        [&] {
          AddRequestInt16(*this, int16_t(fieldNumber));
          AddRequestItem(record.Data.data(), GetRemoteRecordSize());
          AddRequestByte(mode);
          AddRequestByte(byTable ? 1 : 0);
          AddRequestByte(internal ? 1 : 0);
        },
        [&] {
          ReadReplyRecord(&record);
          reference = ReadReference(*this, field, record);
          openNew();
        });
    return;
  }
  openNew();
}

void TDataCursor::ReadBlob(uint16_t fieldNumber, TRecord& record, int32_t offset,
                           void* destination, int32_t count, int32_t& copied, bool byTable) {
  copied = 0;
  const FieldDescriptor& field = BlobField(*this, fieldNumber, byTable);
  TBlobBuffer& blob = CheckBlobHandle(ReadReference(*this, field, record));
  if (offset < 0) RaiseCursorError(VIZARA_INVALIDBLOBOFFSET);
  if (count < 0) RaiseCursorError(VIZARA_INVALIDBLOBLEN);
  const int64_t size = blob.Size;
  if (size >= int64_t(offset) + count) {
    copied = count;
  } else if (offset < size) {
    copied = int32_t(size - offset);
  }
  if (copied > 0) std::memcpy(destination, blob.Data.data() + offset, std::size_t(copied));
}

void TDataCursor::WriteBlob(uint16_t fieldNumber, TRecord& record, int32_t offset,
                            const void* source, int32_t count, bool byTable) {
  const FieldDescriptor& field = BlobField(*this, fieldNumber, byTable);
  TBlobBuffer& blob = CheckBlobHandle(ReadReference(*this, field, record));
  if (blob.OpenMode != 2) return;
  if (offset < 0) RaiseCursorError(VIZARA_INVALIDBLOBOFFSET);
  if (count < 0 || int64_t(offset) + count > std::numeric_limits<int32_t>::max()) {
    RaiseCursorError(VIZARA_INVALIDBLOBLEN);
  }
  blob.Modified = true;
  if (blob.Size < offset + count) blob.SetSize(offset + count);
  if (count > 0) std::memcpy(blob.Data.data() + offset, source, std::size_t(count));
  WriteReference(*this, fieldNumber, record, HandleOf(blob), byTable, blob.Size == 0);
}

void TDataCursor::TruncateBlob(uint16_t fieldNumber, TRecord& record, int32_t newSize,
                               bool byTable) {
  const FieldDescriptor& field = BlobField(*this, fieldNumber, byTable);
  TBlobBuffer& blob = CheckBlobHandle(ReadReference(*this, field, record));
  if (blob.OpenMode != 2) return;
  if (newSize < 0) RaiseCursorError(VIZARA_INVALIDBLOBLEN);
  blob.Modified = true;
  blob.SetSize(newSize);
  WriteReference(*this, fieldNumber, record, HandleOf(blob), byTable, blob.Size == 0);
}

void TDataCursor::GetBlobSize(uint16_t fieldNumber, TRecord& record, int32_t& size,
                              bool byTable) {
  const FieldDescriptor& field = BlobField(*this, fieldNumber, byTable);
  size = CheckBlobHandle(ReadReference(*this, field, record)).Size;
}

void TDataCursor::FreeBlob(uint16_t fieldNumber, TRecord& record, bool byTable, bool internal) {
  const FieldDescriptor& field = BlobField(*this, fieldNumber, byTable);
  TBlobBuffer& blob = CheckBlobHandle(ReadReference(*this, field, record));
  blob.DecOpenCount();
  if (blob.OpenCount > 0) return;
  if (blob.Field.Calculated != 0) {
    const bool hasValue = blob.Size > 0;
    RemoveOpenBlob(&blob);
    WriteCalcBlobSlot(field, record, hasValue);
    return;
  }
  // Changes not posted go with the last free: the stored value comes back.
  const int32_t reference = blob.FirstBlock;
  const int32_t stamp = blob.BlobStamp;
  const int32_t storedReference = blob.StoredReference;
  RemoveOpenBlob(&blob);
  // The stamp goes back with the reference, and first: writing the reference
  // recomputes the calculated fields, which may read this BLOB from the record, and a
  // stamp that does not match the chain would send them after a stored record.
  SetBlobStamp(fieldNumber, record, stamp, byTable);
  if (!RemoteSession) {
    WriteReference(*this, fieldNumber, record, reference, byTable, false);
    return;
  }
  {
    // The record names the server's buffer for the request that lets it go; the
    // value itself does not change, so the calculated fields are not computed again.
    struct TNoRecalc {
      bool& Flag;
      bool Was;
      ~TNoRecalc() { Flag = Was; }
    } noRecalc{Calculating, Calculating};
    Calculating = true;
    WriteReference(*this, fieldNumber, record, reference, byTable, false);
  }
  RemoteRequest(
      REQUEST_FREEBLOB, false,
      [&] {
        AddRequestInt16(*this, int16_t(fieldNumber));
        AddRequestItem(record.Data.data(), GetRemoteRecordSize());
        AddRequestByte(byTable ? 1 : 0);
        AddRequestByte(internal ? 1 : 0);
      },
      nullptr);
  // That name is gone with the buffer: the record names its stored value again.
  WriteReference(*this, fieldNumber, record, storedReference, byTable, false);
}

void TDataCursor::FreeAllBlobs(bool all, bool noRequest) {
  if (RemoteSession && !noRequest) {
    RemoteRequest(REQUEST_FREEALLBLOBS, false, [&] { AddRequestByte(all ? 1 : 0); }, nullptr);
  }
  for (std::size_t i = OpenBlobs.size(); i-- > 0;) {
    TBlobBuffer* blob = OpenBlobs[i].get();
    if (all || blob->Internal) RemoveOpenBlob(blob);
  }
  if (all) PostingBlobs.clear();
}

// ---------------------------------------------------------------------------------
// Record-wide operations

void TDataCursor::FreeRecordBlobs(TRecord& record, bool changed) {
  for (int32_t f = 1; f <= FieldCount; ++f) {
    const FieldDescriptor& field = GetFieldDef(f);
    if (field.DataType != kTypeBlob || !SlotFits(field, record)) continue;
    bool isNull = true;
    int32_t reference = 0;
    uint8_t bytes[4] = {};
    ReadFieldValue(field, record, bytes, isNull);
    reference = GetI32(bytes);
    if (isNull || reference >= 0) continue;
    TBlobBuffer* blob = FindOpenBlob(reference);
    if (blob != nullptr && (changed || !blob->Modified || blob->Internal)) {
      FreeBlob(uint16_t(f), record, false, true);
    }
  }
}

void TDataCursor::OpenRecordBlobs(TRecord& record, bool byTable) {
  for (int32_t f = 1; f <= FieldCount; ++f) {
    const FieldDescriptor* field = byTable ? GetTableFieldDef(f) : &GetFieldDef(f);
    if (field == nullptr || field->DataType != kTypeBlob || !SlotFits(*field, record)) continue;
    int32_t size = 0;
    OpenBlob(uint16_t(f), record, 3, byTable, false, size, true);
  }
}

void TDataCursor::ReleaseRecordBlobs(uint8_t* image, bool byTable) {
  if (image == nullptr) return;
  const int32_t count = byTable ? GetTableFieldCount() : FieldCount;
  for (int32_t f = 1; f <= count; ++f) {
    const FieldDescriptor* field = byTable ? GetTableFieldDef(f) : &GetFieldDef(f);
    if (field == nullptr || field->DataType != kTypeBlob) continue;
    const std::size_t at = std::size_t(field->Offset);
    if (at + 9 > RecordSize) continue;
    const int32_t reference = GetI32(image + at + 1);
    TBlobBuffer* blob = FindOpenBlob(reference);
    if (blob == nullptr) continue;
    blob->DecOpenCount();
    if (blob->OpenCount > 0) continue;
    const int32_t stored = blob->FirstBlock;
    // A calculated value has no blocks: its flag says whether it is empty.
    const bool hasValue = blob->Field.Calculated != 0 ? blob->Size > 0 : stored != 0;
    RemoveOpenBlob(blob);
    PutI32(image + at + 1, stored);
    image[at] = hasValue ? 1 : 0;
  }
}

void TDataCursor::EmptyRecordBlobs(TRecord& record) {
  const int32_t count = GetTableFieldCount();
  for (int32_t f = 1; f <= count; ++f) {
    const FieldDescriptor* field = GetTableFieldDef(f);
    if (field == nullptr || field->DataType != kTypeBlob) continue;
    int32_t size = 0;
    OpenBlob(uint16_t(f), record, 2, true, true, size, false);
    TruncateBlob(uint16_t(f), record, 0, true);
  }
}

// ---------------------------------------------------------------------------------
// Posting

void TDataCursor::StampChangedBlobs(TRecord& record, bool byTable) {
  PostingBlobs.clear();
  const int32_t count = byTable ? GetTableFieldCount() : FieldCount;
  const int32_t recordNumber = HeaderRecordNumber(record);
  for (int32_t f = 1; f <= count; ++f) {
    const FieldDescriptor* field = byTable ? GetTableFieldDef(f) : &GetFieldDef(f);
    // Calculated values never reach the BLOB file; the stored image has no slots for
    // them.
    if (field == nullptr || field->DataType != kTypeBlob || field->Calculated != 0) continue;
    const int32_t reference = ReadReference(*this, *field, record);
    if (reference >= 0) continue;
    // Only the buffers whose handles this image holds are posted with it, and only
    // when they were opened on this record (or on a new one).
    TBlobBuffer& blob = CheckBlobHandle(reference);
    if (blob.OpenMode == 3) continue;
    if (blob.RecordNumber != 0 && recordNumber != 0 && blob.RecordNumber != recordNumber) {
      RaiseCursorError(VIZARA_MEMOCORRUPT);
    }
    if (std::any_of(PostingBlobs.begin(), PostingBlobs.end(),
                    [&](const TPostingBlob& p) { return p.Buffer == &blob; })) {
      continue;
    }
    PostingBlobs.push_back(TPostingBlob{&blob, blob.BlobStamp, uint16_t(f), byTable});
    if (blob.Modified) {
      blob.BlobStamp = NextBlobStamp();
      SetBlobStamp(f, record, blob.BlobStamp, byTable);
    }
  }
}

bool TDataCursor::WriteChangedBlobs() {
  bool written = false;
  int32_t previous = 0;
  std::size_t done = 0;
  try {
    for (; done < PostingBlobs.size(); ++done) {
      TPostingBlob& posting = PostingBlobs[done];
      TBlobBuffer& blob = *posting.Buffer;
      if (!blob.Modified || blob.OpenMode == 3) continue;
      written = true;
      if (previous != 0 && previous != blob.RecordNumber) RaiseCursorError(VIZARA_MEMOCORRUPT);
      previous = blob.RecordNumber;
      if (blob.Size <= 0) {
        ClearBlobChain(blob, posting.OldStamp);
      } else {
        WriteBlobChain(blob, posting.OldStamp);
      }
    }
  } catch (...) {
    // The chains not written still carry their old stamps: so do their buffers, so
    // that a later post of the same values checks against the stamps on disk.
    for (std::size_t i = done; i < PostingBlobs.size(); ++i) {
      PostingBlobs[i].Buffer->BlobStamp = PostingBlobs[i].OldStamp;
    }
    PostingBlobs.clear();
    throw;
  }
  return written;
}

void TDataCursor::StoreBlobReferences(TRecord& record, bool byTable) {
  for (TPostingBlob& posting : PostingBlobs) {
    TBlobBuffer& blob = *posting.Buffer;
    if (blob.OpenMode == 3 || posting.ByTable != byTable) continue;
    const FieldDescriptor* field =
        byTable ? GetTableFieldDef(posting.FieldNumber) : &GetFieldDef(posting.FieldNumber);
    if (field == nullptr || ReadReference(*this, *field, record) != HandleOf(blob)) continue;
    WriteReference(*this, posting.FieldNumber, record, blob.FirstBlock, byTable, false);
  }
  PostingBlobs.clear();
}

// ---------------------------------------------------------------------------------
// Block chains

void TDataCursor::ReadBlobChain(TBlobBuffer& blob, bool& changed) {
  changed = false;
  if (blob.FirstBlock == 0) {
    blob.SetSize(0);
    return;
  }
  if (RemoteSession) {
    // The value follows in the reply; set, it counts as changed and goes back with
    // the next post.
    uint8_t count[4] = {};
    if (ReadReplyItem(count, 4) != 4) RaiseCursorError(VIZARA_UNCOMPRESS);
    const int32_t size = GetI32(count);
    if (size < 0) RaiseCursorError(VIZARA_UNCOMPRESS);
    blob.SetSize(size);
    if (size > 0 && ReadReplyItem(blob.Data.data(), size) != size)
      RaiseCursorError(VIZARA_UNCOMPRESS);
    return;
  }
  CheckBlockNumber(*this, blob.FirstBlock);
  const int32_t payload = GetBlobPayloadSize();
  if (payload <= 0) RaiseCursorError(VIZARA_MEMOCORRUPT);
  TBlock* first = nullptr;
  if (!GetBlobBlock(blob.FirstBlock, 1, first) || first == nullptr) {
    changed = true;
    return;
  }
  TPinnedBlock current(*this, first);
  auto stale = [&] {
    // Another cursor or process rewrote or removed the value since the image was
    // read; the read lock lets a change by another process empty the cache (a block
    // still pinned leaves the cache and goes with its release).
    if (!Exclusive && !NoLocking) ReadLockCheckChanged();
    changed = true;
  };
  if (current->GetBlobID() != blob.BlobStamp) {
    stale();
    return;
  }
  const int32_t stored = current->GetBlobSize();
  // A damaged length must not size a buffer beyond what the file can hold.
  if (stored < 0 || int64_t(stored) > int64_t(GetLastBlobBlock()) * payload) {
    RaiseCursorError(VIZARA_MEMOCORRUPT);
  }
  blob.SetSize(stored);
  int32_t sum = 0;
  while (sum < blob.Size) {
    if (current->GetBlobID() != blob.BlobStamp) {
      stale();
      return;
    }
    if (current->PinCount > 1) RaiseCursorError(VIZARA_MEMOCORRUPT);
    const int32_t n = std::min(payload, blob.Size - sum);
    const int32_t read = current->ReadData(0, n, blob.Data.data() + sum);
    if (read <= 0 || read < n) break;
    sum += n;
    if (sum >= blob.Size || current->GetNextBlock() == 0) break;
    const int32_t next = current->GetNextBlock();
    CheckBlockNumber(*this, next);
    TBlock* following = nullptr;
    if (!GetBlobBlock(next, GetBlobBlockCount(blob.Size - sum), following) ||
        following == nullptr) {
      if (following != nullptr) ReleaseBlobBlock(following);
      changed = true;
      return;
    }
    current.Reset(following);
  }
  blob.Modified = false;
  if (sum != blob.Size) RaiseCursorError(VIZARA_ENDOFBLOB);
  current.Release();
  blob.Decompress();
}

void TDataCursor::WriteBlobChain(TBlobBuffer& blob, int32_t oldStamp) {
  // The stored form may be compressed; the open value stays as the caller wrote it.
  std::vector<uint8_t> plain = blob.Data;
  const int32_t plainSize = blob.Size;
  struct Restore {
    TBlobBuffer& B;
    std::vector<uint8_t>& Plain;
    int32_t Size;
    ~Restore() {
      B.Data.swap(Plain);
      B.Size = Size;
    }
  } restore{blob, plain, plainSize};
  blob.Compress();
  const int32_t size = blob.Size;
  const int32_t payload = GetBlobPayloadSize();
  if (payload <= 0) RaiseCursorError(VIZARA_MEMOCORRUPT);

  int32_t oldSize = 0;
  TPinnedBlock current(*this, nullptr);
  if (blob.FirstBlock != 0) {
    current.Reset(FetchForWrite(*this, blob.FirstBlock, 1));
    // Another process may have freed (and reused) the chain since it was read.
    if (current->GetBlobID() != oldStamp) RaiseCursorError(VIZARA_KEYORRECDELETED);
    current->SetBlobID(blob.BlobStamp);
    oldSize = current->GetBlobSize();
  } else {
    current.Reset(TakeBlock(*this));
    current->SetPriorBlock(0);
    current->SetNextBlock(0);
    blob.FirstBlock = current->BufferNumber;
    current->SetBlobID(blob.BlobStamp);
  }
  current->SetBlobSize(size);
  int32_t sum = 0;
  while (sum < size) {
    const int32_t n = std::min(payload, size - sum);
    if (current->WriteData(0, n, blob.Data.data() + sum) != n) break;
    sum += n;
    if (sum >= size) break;
    TBlock* next = nullptr;
    if (current->GetNextBlock() != 0) {
      next = FetchForWrite(*this, current->GetNextBlock(), GetBlobBlockCount(oldSize - sum));
      if (next->GetBlobID() != oldStamp) {
        ReleaseBlobBlock(next);
        RaiseCursorError(VIZARA_KEYORRECDELETED);
      }
    } else {
      next = TakeBlock(*this);
      next->SetNextBlock(0);
    }
    current->SetNextBlock(next->BufferNumber);
    next->SetPriorBlock(current->BufferNumber);
    next->SetBlobID(blob.BlobStamp);
    next->SetBlobSize(0);
    current.Reset(next);
  }
  if (sum != size) RaiseCursorError(VIZARA_ENDOFBLOB);
  if (current->GetNextBlock() != 0) {
    // The old chain was longer: its tail goes back to the free blocks.
    const int32_t wish = GetBlobBlockCount(oldSize - sum);
    TBlock* tail = FetchForWrite(*this, current->GetNextBlock(), wish);
    if (tail->GetBlobID() != oldStamp) {
      ReleaseBlobBlock(tail);
      RaiseCursorError(VIZARA_KEYORRECDELETED);
    }
    tail->SetBlobID(blob.BlobStamp);
    FreeBlobChain(blob, tail, wish, oldStamp);
    current->SetNextBlock(0);
  }
  blob.Modified = false;
}

void TDataCursor::ClearBlobChain(TBlobBuffer& blob, int32_t oldStamp) {
  if (blob.FirstBlock == 0) return;
  TBlock* first = FetchForWrite(*this, blob.FirstBlock, 1);
  if (first->GetBlobID() != oldStamp) {
    ReleaseBlobBlock(first);
    RaiseCursorError(VIZARA_KEYORRECDELETED);
  }
  first->SetBlobID(blob.BlobStamp);
  FreeBlobChain(blob, first, GetBlobBlockCount(first->GetBlobSize()), oldStamp);
  blob.FirstBlock = 0;
}

void TDataCursor::FreeBlobChain(TBlobBuffer& blob, TBlock* block, int32_t wish,
                                int32_t oldStamp) {
  TPinnedBlock current(*this, block);
  wish = wish < 2 ? 1 : wish - 1;
  // A chain never holds more blocks than the file; more steps mean a cycle.
  int64_t steps = int64_t(GetLastBlobBlock()) + 1;
  while (current->GetNextBlock() != 0) {
    if (--steps < 0) RaiseCursorError(VIZARA_MEMOCORRUPT);
    TBlock* next = FetchForWrite(*this, current->GetNextBlock(), wish);
    if (next->PinCount > 1 || next->GetBlobID() != oldStamp) {
      ReleaseBlobBlock(next);
      RaiseCursorError(VIZARA_MEMOCORRUPT);
    }
    next->SetBlobID(blob.BlobStamp);
    FreeBlobBlock(current.get());
    current.Reset(next);
    wish = std::max(wish - 1, 1);
  }
  FreeBlobBlock(current.get());
}

}  // namespace vizara
