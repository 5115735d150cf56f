// Copying the records a cursor can see into a new table of another name, possibly in
// another database: the cursor's current index, range and filters decide which
// records go and in what order. Calculated fields become stored fields holding the
// values computed at copy time; hidden result columns are left out, and the copy's
// fields are numbered by their positions with the index keys following them.
//
// The copy is written under a temporary name in the target database and takes the
// new name only when it is complete, replacing a table of that name; a failure leaves
// the target database as it was.
#include <array>
#include <string>
#include <vector>

#include "engine/core/data_types.h"
#include "engine/core/index_definitions.h"
#include "engine/core/index_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/deferred_keys.h"
#include "engine/cursor/remote_items.h"
#include "engine/cursor/rewrite_support.h"
#include "platform/strings.h"

namespace vizara {

namespace {

// The directory of the target database as the session opens it.
std::unique_ptr<TWorkDatabase> OpenTarget(TDataCursor& cursor, std::string_view given) {
  TDataSession& session = cursor.GetSession();
  TDataDirectory& own = *cursor.Directory;
  std::string name = StripTrailingPathDelims(given);
  if (session.ServesRemoteClient()) {
    while (!name.empty() && (name.front() == '\\' || name.front() == '/')) name.erase(0, 1);
    if (name.empty()) name = own.DatabaseName;
    std::string path;
    session.ResolveDatabasePath(name, path, 255);
    auto target = std::make_unique<TWorkDatabase>(session, name, path);
    uint32_t rights = 0;
    session.GetDatabaseRights(name, rights);
    session.CheckDatabaseRight(target->Directory(), 4);
    return target;
  }
  if (name.empty()) name = own.IsMemory() ? own.DatabaseName : own.Path;
  if (IsMemoryPath(name)) {
    std::string path;
    session.ResolveDatabasePath(name, path, 255);
    return std::make_unique<TWorkDatabase>(session, std::string("Memory"), path);
  }
  return std::make_unique<TWorkDatabase>(session, std::string(), name);
}

// Key field numbers from the cursor's field numbers to the copy's positions; False
// when a key field is not among the copied fields.
bool RemapKeys(IndexDescriptor& index, const std::vector<int32_t>& positionOfNumber) {
  for (int i = 0; i < kMaxIndexKeyFields; ++i) {
    const int16_t number = index.GetFieldNumber(i);
    if (number == 0) break;
    if (number == kRecordIDFieldNumber || number == kRecordHashFieldNumber) continue;
    const int32_t position =
        number > 0 && number < int32_t(positionOfNumber.size()) ? positionOfNumber[number] : 0;
    if (position == 0) return false;
    index.SetFieldNumber(i, int16_t(position));
  }
  return true;
}

// The full-text slot keeps the text fields that were copied.
IndexDescriptor RemapTextKeys(const IndexDescriptor& text,
                              const std::vector<int32_t>& positionOfNumber) {
  IndexDescriptor copy = text;
  int kept = 0;
  for (int i = 0; i < kMaxIndexKeyFields; ++i) copy.SetFieldNumber(i, 0);
  for (int i = 0; i < kMaxIndexKeyFields; ++i) {
    const int16_t number = text.GetFieldNumber(i);
    if (number == 0) break;
    const int32_t position =
        number > 0 && number < int32_t(positionOfNumber.size()) ? positionOfNumber[number] : 0;
    if (position != 0) copy.SetFieldNumber(kept++, int16_t(position));
  }
  copy.SetFieldCount(uint8_t(kept));
  return copy;
}

}  // namespace

void TDataCursor::CopyTable(std::string_view targetDatabase, std::string_view newTableName,
                            bool copyIndexes, bool remoteProgress) {
  CommitBeforeChange();
  if (RemoteSession) {
    RemoteRequest(
        REQUEST_COPYTABLE, false,
        [&] {
          AddRequestText(targetDatabase);
          AddRequestText(newTableName);
          AddRequestByte(copyIndexes ? 1 : 0);
          AddRequestByte(remoteProgress ? 1 : 0);
        },
        [this] { ReadCursorState(); });
    return;
  }

  // The fields: every cursor field but the hidden ones, numbered by position.
  std::vector<FieldDescriptor> fields;
  std::vector<int32_t> targetOf(static_cast<std::size_t>(FieldCount), 0);
  std::vector<int32_t> positionOfNumber(kMaxCursorFields + 1, 0);
  // A query result's hashes follow its own rule (RecordHashImage): the copy takes its own.
  bool sameLayout = !HasCalcFields && !QueryResult && FieldCount == GetTableFieldCount();
  for (int32_t i = 1; i <= FieldCount; ++i) {
    const FieldDescriptor& field = GetFieldDefAt(i);
    if (field.Hidden != 0) {
      sameLayout = false;
      continue;
    }
    FieldDescriptor copy = field;
    copy.Calculated = 0;
    copy.Expression = 0;
    copy.Hidden = 0;
    copy.FieldNumber = int16_t(fields.size() + 1);
    fields.push_back(copy);
    targetOf[std::size_t(i - 1)] = copy.FieldNumber;
    if (field.FieldNumber > 0 && field.FieldNumber <= kMaxCursorFields) {
      positionOfNumber[std::size_t(field.FieldNumber)] = copy.FieldNumber;
    }
  }

  // The indexes whose keys were copied whole. Slot 0 stays the primary index: the
  // table's own when it was copied, else the default RecordID index (a secondary
  // index moved into the primary slot would have to be unique).
  std::array<IndexDescriptor, kIndexSlotCount> indexes{};
  int32_t kept = 0;
  if (copyIndexes) {
    IndexDescriptor primary = GetIndexDef(kPrimaryIndexSlot);
    indexes[kPrimaryIndexSlot] = RemapKeys(primary, positionOfNumber)
                                     ? primary
                                     : TIndexDefinitions::DefaultPrimaryDescriptor();
    for (int32_t slot = 1; slot <= GetIndexCount(); ++slot) {
      IndexDescriptor index = GetIndexDef(slot);
      if (RemapKeys(index, positionOfNumber)) indexes[std::size_t(++kept)] = index;
    }
    indexes[kTextIndexSlot] = RemapTextKeys(GetIndexDef(kTextIndexSlot), positionOfNumber);
  }
  std::unique_ptr<TLocaleStringList> stopWords;
  TCharSet spaceChars{};
  TCharSet includeChars{};
  ReadTextParams(*this, stopWords, spaceChars, includeChars);

  struct ReadUnlockAtEnd {
    TDataCursor& C;
    ~ReadUnlockAtEnd() {
      try {
        C.ReadUnlockTable();
      } catch (...) {
      }
    }
  } unlock{*this};
  ReadLockTable();

  std::unique_ptr<TWorkDatabase> target = OpenTarget(*this, targetDatabase);
  TNewTable created(target->Directory(), GetDisplayName());
  TDataCursor& copy = created.Cursor();
  copy.CreateTable(LocaleID, GetUserMajorVersion(), GetUserMinorVersion(), GetEncrypted(),
                   GetPassword(), GetDescription(), GetIndexPageSize(), GetBlobBlockSize(),
                   GetLastAutoIncValue(), stopWords.get(), spaceChars, includeChars, true,
                   int32_t(fields.size()), fields.data(), int32_t(fields.size()) - 1, kept,
                   indexes.data(), kIndexSlotCount - 1);
  created.OpenForCopy();
  // The non-unique secondary indexes are built in key order after the records.
  TDeferredKeys deferred(copy, TDeferredKeys::TRewrite{});
  copy.DeferredKeys = &deferred;
  struct DetachDeferred {
    TDataCursor& T;
    ~DetachDeferred() { T.DeferredKeys = nullptr; }
  } detachDeferred{copy};

  std::unique_ptr<TRecord> source = MakeRecordBuffer();
  std::unique_ptr<TRecord> buffer = copy.MakeRecordBuffer();
  TRewriteProgress progress(*this, GetRecordCount());
  int32_t visited = 0;
  SetToBegin();
  while (GetNextRecord(source.get()) == 0) {
    progress.Report(++visited);
    if (GetRecordState(*source) == kRecordStateDeleted) continue;
    // The hash is the digest of the record's body: it stays only where the body does.
    CopyOneRecord(*this, *source, copy, *buffer, targetOf, sameLayout);
    if (deferred.Full()) deferred.Flush();
  }
  deferred.Flush();
  copy.DeferredKeys = nullptr;
  copy.SetLastAutoIncValue(GetLastAutoIncValue());
  copy.SetLastRecordID(GetLastRecordID());
  copy.CloseCursor(false);
  ReplaceTableFiles(target->Directory(), created.Name(), target->Directory(),
                    std::string(newTableName), false);
  created.Keep();
  progress.Finish();
}

}  // namespace vizara
