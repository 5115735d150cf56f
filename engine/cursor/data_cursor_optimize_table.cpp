// Optimizing a table: every record rewritten in the order of one of its indexes into a
// new table, which then takes the old table's place, so that records, index pages and
// BLOB blocks are compacted and stored in that order. RecordIDs, hashes and the
// table's counters are kept. A failure at any point leaves the old table as it was and
// nothing of the new one behind.
#include <array>
#include <numeric>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/index_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/deferred_keys.h"
#include "engine/cursor/remote_items.h"
#include "engine/cursor/rewrite_support.h"

namespace vizara {

int32_t TDataCursor::OptimizeTable(std::string_view indexName, bool noBackup,
                                   bool remoteProgress) {
  CommitBeforeChange();
  RequireClosed();
  RequireExclusive();
  RequireWritable();
  if (RemoteSession) {
    // The server does not tell how many records it kept.
    RemoteRequest(
        REQUEST_OPTIMIZETABLE, false,
        [&] {
          AddRequestText(TableName);
          AddRequestText(indexName);
          AddRequestByte(noBackup ? 1 : 0);
          AddRequestByte(remoteProgress ? 1 : 0);
        },
        nullptr);
    return 0;
  }

  TCallbackKeeper callbacks(*this);
  struct CloseAtEnd {
    TDataCursor& C;
    ~CloseAtEnd() {
      try {
        C.CloseCursor(true);
      } catch (...) {
      }
    }
  } closeAtEnd{*this};
  OpenCursor();
  SetIndexName(indexName);

  const bool memory = Directory->IsMemory();
  TWorkDatabase work(GetSession(), memory, Directory->Path);
  TNewTable created(work.Directory(), GetDisplayName());
  TDataCursor& target = created.Cursor();

  const int32_t fieldCount = GetTableFieldCount();
  std::vector<FieldDescriptor> fields;
  fields.reserve(std::size_t(fieldCount));
  for (int32_t position = 1; position <= fieldCount; ++position) {
    fields.push_back(*Table->GetFieldDef(position));
  }
  const int32_t indexCount = GetIndexCount();
  std::array<IndexDescriptor, kIndexSlotCount> indexes{};
  for (int32_t slot = 0; slot <= indexCount; ++slot) indexes[std::size_t(slot)] = GetIndexDef(slot);
  indexes[kTextIndexSlot] = GetIndexDef(kTextIndexSlot);
  std::unique_ptr<TLocaleStringList> stopWords;
  TCharSet spaceChars{};
  TCharSet includeChars{};
  ReadTextParams(*this, stopWords, spaceChars, includeChars);

  target.CreateTable(LocaleID, GetUserMajorVersion(), GetUserMinorVersion(), GetEncrypted(),
                     GetPassword(), GetDescription(), GetIndexPageSize(), GetBlobBlockSize(),
                     GetLastAutoIncValue(), stopWords.get(), spaceChars, includeChars, true,
                     fieldCount, fields.data(), fieldCount - 1, indexCount, indexes.data(),
                     kIndexSlotCount - 1);
  created.OpenForCopy();
  // The non-unique secondary indexes are built in key order after the records.
  TDeferredKeys deferred(target, TDeferredKeys::TRewrite{});
  target.DeferredKeys = &deferred;
  struct DetachDeferred {
    TDataCursor& T;
    ~DetachDeferred() { T.DeferredKeys = nullptr; }
  } detachDeferred{target};

  std::vector<int32_t> sameField(static_cast<std::size_t>(FieldCount));
  std::iota(sameField.begin(), sameField.end(), 1);
  std::unique_ptr<TRecord> source = MakeRecordBuffer();
  std::unique_ptr<TRecord> buffer = target.MakeRecordBuffer();
  TRewriteProgress progress(*this, GetRecordCount());
  int32_t written = 0;
  SetToBegin();
  while (GetNextRecord(source.get()) == 0) {
    CopyOneRecord(*this, *source, target, *buffer, sameField, true);
    ++written;
    if (deferred.Full()) deferred.Flush();
    progress.Report(written);
  }
  deferred.Flush();
  target.DeferredKeys = nullptr;
  target.SetLastAutoIncValue(GetLastAutoIncValue());
  target.SetLastRecordID(GetLastRecordID());

  target.CloseCursor(false);
  CloseCursor(false);
  callbacks.Restore();
  ReplaceTableFiles(work.Directory(), created.Name(), *Directory, TableName, !noBackup);
  created.Keep();
  progress.Finish();
  return written;
}

}  // namespace vizara
