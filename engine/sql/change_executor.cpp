#include "engine/sql/change_executor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/data_types.h"
#include "engine/core/field_convert.h"
#include "engine/core/step_runner.h"
#include "engine/core/table_format.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/deferred_keys.h"
#include "engine/expr/exp_evaluator.h"
#include "engine/sql/change_batch.h"
#include "engine/sql/column_copy.h"
#include "engine/sql/identity_value.h"
#include "engine/sql/join_loop.h"
#include "engine/sql/query_planner.h"
#include "engine/sql/result_rows.h"
#include "engine/sql/select_executor.h"
#include "platform/byte_codec.h"

namespace vizara {

namespace {

// A value longer than this is never handed to a field that is no BLOB.
constexpr std::size_t kMaxValueBytes = 513;
constexpr std::size_t kValueRoom = 1024;

bool IsTextValue(const TExpToken& value) {
  return value.DataType == kTypeString ||
         (value.DataType == kTypeBlob && value.SubType == kSubMemo);
}

// Keeps the target cursor from re-reading itself on changes of other cursors while
// the run lasts.
class TChangeDetectionPause {
 public:
  explicit TChangeDetectionPause(TDataCursor& cursor)
      : Cursor(cursor), Before(cursor.ChangeDetectionOff) {
    Cursor.ChangeDetectionOff = true;
  }
  ~TChangeDetectionPause() { Cursor.ChangeDetectionOff = Before; }
  TChangeDetectionPause(const TChangeDetectionPause&) = delete;
  TChangeDetectionPause& operator=(const TChangeDetectionPause&) = delete;

 private:
  TDataCursor& Cursor;
  bool Before;
};

// Whether the query or any query inside it reads the table.
bool ReadsTable(const TDataQuery& query, const TDataTable* table) {
  for (const auto& source : query.Prepared.SourceTables) {
    if (source->Cursor == nullptr || source->Cursor->Table == table) return true;
  }
  for (const auto& sub : query.Prepared.SubQueries) {
    if (ReadsTable(*sub, table)) return true;
  }
  for (const auto& member : query.Prepared.SetMembers) {
    if (ReadsTable(*member, table)) return true;
  }
  return false;
}

// Detaches the cursor's held-back keys on every way out.
class TDeferredKeysScope {
 public:
  TDeferredKeysScope(TDataCursor& cursor, TDeferredKeys* keys) : Cursor(cursor) {
    Cursor.DeferredKeys = keys;
  }
  ~TDeferredKeysScope() { Cursor.DeferredKeys = nullptr; }
  TDeferredKeysScope(const TDeferredKeysScope&) = delete;
  TDeferredKeysScope& operator=(const TDeferredKeysScope&) = delete;

 private:
  TDataCursor& Cursor;
};

// The primary keys of an INSERT ... SELECT in a transaction of its own wait for the
// batch's flush too, which refuses an equal pair as the append of the second would:
// the batch is rolled back then, as it was when the append refused the row. Not when
// a record-error hook could answer the refusal of the row itself, nor when another
// unique index checks each row, whose refusal would then come before the primary
// index's one of an earlier row.
bool HoldsPrimaryKeys(TDataCursor& cursor, const TDataEngine* engine) {
  if (!cursor.NoTriggers && engine != nullptr && engine->HasRecordErrorHook()) return false;
  const int32_t count = std::min(cursor.GetIndexCount(), kMaxSecondaryIndexes);
  for (int32_t slot = 1; slot <= count; ++slot) {
    if (cursor.IsUniqueIndex(slot)) return false;
  }
  return true;
}

// Whether a target record whose field area equals the source record's may take the
// source's stored hash instead of hashing the same bytes again: both hash their field
// area as it is (no BLOB fields, no hidden result columns), the source's hashes are
// stored (a private table may leave them to be made later) and the target's are made
// at the append, and an append changes no field (no auto-increment).
bool SharesRecordHash(const TDataCursor& source, const TDataCursor& target) {
  const auto plain = [](const TDataCursor& cursor) {
    return cursor.Table != nullptr && !cursor.RemoteSession && !cursor.QueryResult &&
           cursor.GetBlobFieldCount() == 0 && !cursor.DefersRecordHashes();
  };
  return plain(source) && plain(target) && !source.Table->IsPrivate() && !target.HasAutoInc &&
         source.GetPhysicalRecordSize() == target.GetPhysicalRecordSize();
}

// The stored hash of the source record when the target record has the same field area
// (a row copied column by column as bytes); false when the target's must be made.
bool TakeSourceHash(const TRecord& source, TRecord& target, std::size_t physicalSize) {
  const std::size_t start = record_header::kSize;
  const std::size_t end = std::min({physicalSize, source.Data.size(), target.Data.size()});
  if (end <= start || end != physicalSize ||
      std::memcmp(source.Data.data() + start, target.Data.data() + start, end - start) != 0) {
    return false;
  }
  const TMD5Digest hash = TDataCursor::GetRecordHash(source);
  // A hash of zeros was left to be made (a table filled while it was private).
  if (std::all_of(hash.begin(), hash.end(), [](uint8_t b) { return b == 0; })) return false;
  TDataCursor::SetRecordHash(target, hash);
  return true;
}

// A digest of a record's image: a row read again with the same digest is the row as
// it was gathered (FNV-1a, 64 bits).
uint64_t ImageDigest(const TRecord& record) {
  uint64_t digest = 14695981039346656037ULL;
  for (const uint8_t byte : record.Data) {
    digest ^= byte;
    digest *= 1099511628211ULL;
  }
  return digest;
}

}  // namespace

TChangeExecutor::TChangeExecutor(TDataQuery& query)
    : Query(query), Target(*query.GetDriverTable()), Cursor(*Target.Cursor) {}

TChangeExecutor::~TChangeExecutor() = default;

bool TChangeExecutor::Execute() {
  Query.RowsAffected = 0;
  TSelectExecutor::ResetSourceTables(Query);
  const bool values =
      Query.Parsed().StatementKind == kStatementInsert && Query.Parsed().SubQueries.empty();
  // Rows of values read no table but those LASTAUTOINC() and IDENT_CURRENT() name: the
  // append's write lock brings the target up to date.
  const auto& refreshed = values ? Query.Prepared.AutoIncTables : Query.Prepared.SourceTables;
  for (const auto& table : refreshed) {
    if (table->Cursor != nullptr) table->Cursor->Refresh();
  }
  switch (Query.Parsed().StatementKind) {
    case kStatementInsert:
      return values ? ExecuteInsertValues() : ExecuteInsertSelect();
    case kStatementUpdate:
      return ExecuteChange(true);
    case kStatementDelete:
      return ExecuteChange(false);
    default:
      return true;
  }
}

// ---- Progress ----

bool TChangeExecutor::Progress(int64_t done, int64_t total) {
  if (total <= 0) return true;
  const auto percent = static_cast<int32_t>(std::lround(static_cast<double>(done) * 100.0 / total));
  if (LastPercent >= 0 && percent < LastPercent + std::max<int32_t>(Cursor.GetProgressStep(), 1)) {
    return true;
  }
  LastPercent = percent;
  return !Query.ReportQueryProgress(static_cast<uint16_t>(std::min(percent, 100)));
}

// ---- Values ----

void TChangeExecutor::StoreValue(TRecord& record, const TUpdateField& field,
                                 const TUpdateValue& source, const TExpToken& value, bool update) {
  const int16_t number = field.Token->FieldNumber;
  const FieldDescriptor* descriptor = Cursor.GetTableFieldDef(number);
  if (descriptor == nullptr) Query.RaiseExecutionError("Internal error: unknown target column");
  const auto blobNumber = static_cast<uint16_t>(number);
  if (descriptor->DataType == kTypeBlob) {
    int32_t size = 0;
    Cursor.OpenBlob(blobNumber, record, 2, true, true, size, false);
    if (update) Cursor.TruncateBlob(blobNumber, record, 0, true);
    if (value.IsNull == 0) {
      int32_t length = std::max(value.DataSize, 0);
      if (IsTextValue(value)) {
        length = static_cast<int32_t>(strnlen(reinterpret_cast<const char*>(value.Value()),
                                              static_cast<std::size_t>(length)));
      }
      if (length > 0) Cursor.WriteBlob(blobNumber, record, 0, value.Value(), length, true);
    }
    return;
  }
  if (value.IsNull != 0) {
    Cursor.SetTableFieldValue(number, record, nullptr, false);
    return;
  }
  if (value.DataType == descriptor->DataType && value.DataType != kTypeString &&
      value.DataType != kTypeBCD && value.DataSize >= descriptor->PhysicalSize &&
      value.ValueCapacity() >= descriptor->PhysicalSize) {
    // A value of the field's own type and size is stored as it is: the conversion
    // below would give back the same bytes.
    Cursor.SetTableFieldValue(number, record, value.Value(), false);
    return;
  }
  const std::size_t size = std::min<std::size_t>(
      {static_cast<std::size_t>(std::max(value.DataSize, 0)), kMaxValueBytes,
       static_cast<std::size_t>(value.ValueCapacity())});
  // One buffer for every value of the run, zero as a new one would be: what a value
  // and its conversion write stays within its size or the field's and a margin, and
  // that much of the earlier values' bytes is cleared.
  const std::size_t room = std::max<std::size_t>(kValueRoom, descriptor->PhysicalSize + 1);
  if (ValueBuffer.size() < room) ValueBuffer.resize(room, 0);
  const std::size_t used =
      std::min(ValueBuffer.size(), std::max<std::size_t>(size, descriptor->PhysicalSize) + 64);
  std::memset(ValueBuffer.data(), 0, std::max(used, ValueBufferUsed));
  ValueBufferUsed = used;
  uint8_t* const buffer = ValueBuffer.data();
  std::memcpy(buffer, value.Value(), size);
  if (IsTextValue(value)) buffer[std::min(size, kMaxValueBytes)] = 0;
  const uint8_t valueType = value.DataType == kTypeBlob ? uint8_t{kTypeString} : value.DataType;
  if (!ConvertForField(valueType, static_cast<uint16_t>(size), value.Scale, *descriptor,
                       buffer)) {
    std::string message = "Internal error: type mismatch between column ";
    message.append(field.Name);
    message.append(" and constant value ");
    message.append(source.Text);
    message.append(update ? " in UPDATE statement" : " in INSERT statement");
    Query.RaiseExecutionError(message);
  }
  Cursor.SetTableFieldValue(number, record, buffer, false);
}

void TChangeExecutor::RememberIdentity() {
  if (Cursor.HasAutoInc) SetLastIdentityValue(Query.GetSession(), Cursor.GetLastAutoIncValue());
}

// ---- INSERT ----

bool TChangeExecutor::ExecuteInsertValues() {
  auto& updateFields = Query.Prepared.UpdateFields;
  auto& updateValues = Query.Prepared.UpdateValues;
  TRecord& record = *Target.RecordBuffer;
  Cursor.InitRecord(record);
  for (std::size_t i = 0; i < updateValues.size(); ++i) {
    TExpToken& value = *updateValues[i]->Token;
    Query.EvaluateOverSource(&value);
    StoreValue(record, *updateFields[i], *updateValues[i], value, false);
  }
  Cursor.AppendRecord(record, false, true, false, false, false);
  RememberIdentity();
  Query.RowsAffected = 1;
  return true;
}

bool TChangeExecutor::ExecuteInsertSelect() {
  auto& updateFields = Query.Prepared.UpdateFields;
  auto& updateValues = Query.Prepared.UpdateValues;
  TDataQuery& select = *Query.Prepared.SubQueries.front();
  TRecord& record = *Target.RecordBuffer;
  const bool live = select.Prepared.LiveResult;
  TSourceTable* driver = select.GetDriverTable();
  TDataCursor& source = *select.ResultCursor;
  std::unique_ptr<TRecord> row = live ? nullptr : source.MakeRecordBuffer();
  const TColumnCallback columns = [&](IExpressionOwner*, void*, TExpToken& column) {
    if (column.SourceTable != nullptr || live) {
      select.ReadSourceColumnValue(column);
    } else {
      select.ReadResultColumnValue(*row, column);
    }
  };
  // A value that is a column of the live source, stored alike in its target field, goes
  // field to field as bytes: reading it into a value and converting it to its own type
  // gave the same bytes. A plain text goes as storing its value writes it (TextAlike),
  // when it is short enough for StoreValue to take it whole.
  struct TFieldCopy {
    const FieldDescriptor* From = nullptr;
    const FieldDescriptor* To = nullptr;
    bool Text = false;
  };
  std::vector<TFieldCopy> copies(updateValues.size());
  if (live && driver != nullptr) {
    for (std::size_t i = 0; i < copies.size(); ++i) {
      const TExpToken& token = *updateValues[i]->Token;
      if (token.Kind != kKindColumn || token.FieldNumber <= 0 ||
          token.SourceTable != static_cast<const ISourceTable*>(driver)) {
        continue;
      }
      const FieldDescriptor* from = driver->Cursor->GetTableFieldDef(token.FieldNumber);
      const FieldDescriptor* to = Cursor.GetTableFieldDef(updateFields[i]->Token->FieldNumber);
      if (from == nullptr || to == nullptr) continue;
      if (TColumnCopy::StoredAlike(*from, *to)) {
        copies[i] = {from, to, false};
      } else if (from->PhysicalSize <= kMaxValueBytes && TColumnCopy::TextAlike(*from, *to)) {
        copies[i] = {from, to, true};
      }
    }
  }
  // The target's record may have the field area of the live source's (INSERT INTO t2
  // SELECT * FROM t1 of the same columns): its hash is then the source record's.
  const bool sharesHash = live && driver != nullptr && driver->Cursor != nullptr &&
                          SharesRecordHash(*driver->Cursor, Cursor);
  const std::size_t physicalSize = Cursor.GetPhysicalRecordSize();
  const int64_t total = source.GetRecordCount();
  int64_t read = 0;
  bool completed = true;
  TChangeBatch batch(Query, Target);
  // In a transaction of its own the keys of the indexes that cannot refuse a row go in
  // batch by batch in key order, each batch before its commit: a failed run rolls back
  // to a commit that had all its keys. Not when the statement (or a trigger) could read
  // the table it fills, for those reads must find every row already appended.
  std::unique_ptr<TDeferredKeys> deferred;
  const TDataEngine* engine = DataEngine();
  if (batch.OwnTransaction() && !Cursor.RemoteSession && !ReadsTable(select, Cursor.Table) &&
      (Cursor.NoTriggers || engine == nullptr || !engine->HasTriggerHook())) {
    deferred = std::make_unique<TDeferredKeys>(Cursor, TDeferredKeys::kDefaultBatchBytes,
                                               HoldsPrimaryKeys(Cursor, engine));
  }
  TDeferredKeysScope deferredScope(Cursor, deferred.get());
  batch.HoldKeys(deferred.get());
  try {
    bool found = false;
    if (live) {
      found = driver->First();
    } else {
      source.SwitchToIndex(0);
      source.SetToBegin();
      found = source.GetNextRecord(row.get()) == 0;
    }
    while (found) {
      if (live || TDataCursor::GetRecordState(*row) != 1) {
        Cursor.InitRecord(record);
        bool copied = false;
        for (std::size_t i = 0; i < updateValues.size(); ++i) {
          const TFieldCopy& copy = copies[i];
          if (copy.From != nullptr &&
              (copy.Text
                   ? TColumnCopy::CopyText(*copy.From, *driver->RecordBuffer, *copy.To, record)
                   : TColumnCopy::CopyBytes(*copy.From, *driver->RecordBuffer, *copy.To, record))) {
            copied = true;
            continue;
          }
          TExpToken& value = *updateValues[i]->Token;
          EvaluateExpression(&value, nullptr, &Query, columns,
                             static_cast<LocaleId>(Query.Prepared.Options.LocaleID));
          StoreValue(record, *updateFields[i], *updateValues[i], value, false);
        }
        if (copied) Cursor.CalcFields(record);
        const bool hashed =
            sharesHash && TakeSourceHash(*driver->RecordBuffer, record, physicalSize);
        Cursor.AppendRecord(record, false, !hashed, false, false, false);
        batch.RowDone();
      }
      if (!Progress(++read, total)) {
        completed = false;
        break;
      }
      found = live ? driver->Next() : source.GetNextRecord(row.get()) == 0;
    }
    batch.Finish(completed);
  } catch (...) {
    batch.Fail();
    throw;
  }
  RememberIdentity();
  return completed;
}

// ---- UPDATE and DELETE ----

std::vector<int32_t> TChangeExecutor::QualifyingRows() {
  std::vector<int32_t> rows;
  if (HasJoins(Query)) {
    const bool update = Query.Parsed().StatementKind == kStatementUpdate;
    std::set<int32_t> seen;
    Joins = GatherJoinedRows(Query, [&] {
      const int32_t physical = Cursor.GetPhysicalRecordNumber();
      if (!seen.insert(physical).second) return;
      rows.push_back(physical);
      Images.push_back(ImageDigest(*Target.RecordBuffer));
      if (update) TakeJoinedValues(JoinedValues.emplace_back());
    });
    // The other tables keep their filters for the rows to be joined again once locked;
    // the target's own conditions are checked on each locked row instead.
    Cursor.DropFilter(nullptr, true);
    for (const TWherePart& part : Query.Plan.WhereParts) {
      if (part.Table == &Target) TargetConditions.push_back(part.Condition);
    }
    return rows;
  }
  // One read lock for the whole walk: without it every row read locks and unlocks the
  // table on its own. Not while sub-queries read other tables during the walk: a held
  // lock could then wait on a writer that waits on it.
  std::optional<TReadLockScope> readLock;
  if (Query.Parsed().SubQueries.empty()) readLock.emplace(Cursor);
  TQueryPlanner(Query).PlaceWhere();
  for (bool found = Target.First(); found; found = Target.Next()) {
    if (Query.SourceConditionHolds(Query.Run.PostJoinCondition.get())) {
      rows.push_back(Cursor.GetPhysicalRecordNumber());
      Images.push_back(ImageDigest(*Target.RecordBuffer));
    }
  }
  TSelectExecutor::ResetSourceTables(Query);
  if (Query.Prepared.WhereCondition != nullptr) {
    TargetConditions.push_back(Query.Prepared.WhereCondition.get());
  }
  return rows;
}

void TChangeExecutor::TakeJoinedValues(std::vector<std::unique_ptr<TExpToken>>& values) {
  values.clear();
  for (const auto& source : Query.Prepared.UpdateValues) {
    Query.EvaluateOverSource(source->Token.get());
    values.push_back(std::make_unique<TExpToken>());
    values.back()->AssignValue(*source->Token);
  }
}

bool TChangeExecutor::StillQualifies(bool update) {
  for (TExpToken* condition : TargetConditions) {
    if (!Query.SourceConditionHolds(condition)) return false;
  }
  if (Joins == nullptr) return true;
  // Over several tables the row takes part in a joined row as it stands now, and an
  // UPDATE takes its values from the first one (while a LEFT OUTER join stands in
  // NULLs there).
  bool joined = false;
  Joins->RunDriverRow([&] {
    joined = true;
    if (update) TakeJoinedValues(RejoinedValues);
    return false;
  });
  return joined;
}

bool TChangeExecutor::ReadRow(int32_t physical) {
  std::array<uint8_t, kPositionKeySize> bookmark{};
  PutI32(bookmark.data(), physical);
  if (!Cursor.SetToBookmark(bookmark.data(), false, false)) return false;
  // The lock checks that the row is still the one read.
  if (Cursor.GetCurRecord(Target.RecordBuffer.get(), false) != 0) return false;
  if (Cursor.GetCurRecord(Target.RecordBuffer.get(), true) != 0) return false;
  if (TDataCursor::GetRecordState(*Target.RecordBuffer) != 0) {
    Cursor.CancelRecord();
    return false;
  }
  return true;
}

bool TChangeExecutor::ExecuteChange(bool update) {
  auto& updateFields = Query.Prepared.UpdateFields;
  auto& updateValues = Query.Prepared.UpdateValues;
  TChangeDetectionPause pause(Cursor);
  Cursor.SwitchToIndex(255);
  const std::vector<int32_t> rows = QualifyingRows();
  // The joins stay set up for the re-check of each row until the run ends.
  struct TJoinsReset {
    TChangeExecutor& Executor;
    ~TJoinsReset() {
      try {
        Executor.Joins.reset();
        TSelectExecutor::ResetSourceTables(Executor.Query);
      } catch (...) {
        // The next run resets the tables again; a failure of the run is the one told.
      }
    }
  } joinsReset{*this};
  TRecord& record = *Target.RecordBuffer;
  std::vector<std::unique_ptr<TExpToken>> values;
  if (update) {
    for (std::size_t i = 0; i < updateValues.size(); ++i) {
      values.push_back(std::make_unique<TExpToken>());
    }
  }
  bool completed = true;
  TChangeBatch batch(Query, Target);
  TDataTable& table = *Cursor.Table;
  try {
    int64_t done = 0;
    std::size_t lockedUpTo = 0;
    for (const int32_t physical : rows) {
      const auto at = static_cast<std::size_t>(done);
      if (at == lockedUpTo) lockedUpTo = LockRowsAhead(rows, at, batch);
      if (ReadRow(physical)) {
        try {
          // Another process may have changed the row since it was gathered: a row that
          // reads as it was gathered qualifies as it did; any other is changed only
          // when it still meets the WHERE as it stands now, locked. (Rows this run
          // changed before do not count: over a join of the target with itself they
          // are joined as they were gathered.)
          const bool gathered = ImageDigest(record) == Images[at];
          if (!gathered && !StillQualifies(update)) {
            Cursor.CancelRecord();
          } else {
            if (update) {
              // Every new value is computed from the row as it is now (over several
              // tables, from its joined row when it was gathered, or as it was joined
              // again).
              const std::vector<std::unique_ptr<TExpToken>>* joined = nullptr;
              if (Joins != nullptr) joined = gathered ? &JoinedValues[at] : &RejoinedValues;
              for (std::size_t i = 0; i < updateValues.size(); ++i) {
                TExpToken& value = joined != nullptr ? *(*joined)[i] : *updateValues[i]->Token;
                if (joined == nullptr) Query.EvaluateOverSource(&value);
                values[i]->SetBufferSize(
                    std::max(value.ValueCapacity(), TExpToken::kMinBufferSize));
                values[i]->AssignValue(value);
              }
              for (std::size_t i = 0; i < updateValues.size(); ++i) {
                StoreValue(record, *updateFields[i], *updateValues[i], *values[i], true);
              }
              Cursor.ModifyRecord(record, true, false, false);
            } else {
              Cursor.DeleteRecord(record, false);
            }
            batch.RowDone();
          }
        } catch (...) {
          Cursor.CancelRecord();
          throw;
        }
      }
      // A row that was not changed after all (gone, or no longer meeting the WHERE)
      // was never locked; one that was holds its lock through the cursor now.
      table.ReleaseRecordAhead(physical);
      if (!Progress(++done, static_cast<int64_t>(rows.size()))) {
        completed = false;
        break;
      }
    }
    table.ReleaseRecordsAhead();
    batch.Finish(completed);
  } catch (...) {
    Quietly([&table] { table.ReleaseRecordsAhead(); });
    batch.Fail();
    throw;
  }
  return completed;
}

std::size_t TChangeExecutor::LockRowsAhead(const std::vector<int32_t>& rows, std::size_t from,
                                           const TChangeBatch& batch) {
  // The rows up to the next commit at most: no row of a later batch is held before
  // this batch's changes are committed.
  constexpr std::size_t kMostAhead = 65536;
  std::size_t count = std::min(rows.size() - from, kMostAhead);
  const int32_t beforeCommit = batch.RowsBeforeCommit();
  if (beforeCommit > 0) count = std::min(count, static_cast<std::size_t>(beforeCommit));
  std::vector<int32_t> ascending(rows.begin() + static_cast<std::ptrdiff_t>(from),
                                 rows.begin() + static_cast<std::ptrdiff_t>(from + count));
  std::sort(ascending.begin(), ascending.end());
  Cursor.Table->LockRecordsAhead(ascending);
  return from + count;
}

}  // namespace vizara
