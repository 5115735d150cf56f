// Altering a table's structure. The run decides for itself how much work the change
// needs: a full rewrite of every record into a new table of the new structure (field
// storage, encryption, page or block size, locale), a rebuild of only the indexes that
// changed, or new descriptors alone (names, descriptions).
//
// A refused, failed or killed alter leaves the table as it was: the rewrite builds the
// new table completely in the work database and puts it in place as one unit; the
// rebuild runs as a transaction of the table, so that its indexes, the records it
// drops (duplicates of a new unique index), the full-text parameters and the new
// descriptors reach the files in one commit through the journal, and an abort only
// drops what it cached. The old index file becomes the backup unless told otherwise.
//
// Values and records that cannot be kept are reported through the data-lost callback
// (causes 0 other error, 1 key violation, 2 constraint failure, 3 field without
// counterpart, 4 value not convertible). Without a callback they are dropped as the
// callback's Continue would have it, and how many records and values were lost is
// written to the log-message callback, so that nothing goes in silence.
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_types.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/field_convert.h"
#include "engine/core/index_format.h"
#include "engine/core/step_runner.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/deferred_keys.h"
#include "engine/cursor/remote_items.h"
#include "engine/cursor/rewrite_support.h"
#include "platform/short_string.h"
#include "platform/strings.h"

namespace vizara {

namespace {

inline constexpr uint8_t kLostOther = 0;
inline constexpr uint8_t kLostKeyViolation = 1;
inline constexpr uint8_t kLostConstraint = 2;
inline constexpr uint8_t kLostNoCounterpart = 3;
inline constexpr uint8_t kLostNotConvertible = 4;

int32_t RoundUpTo8(int32_t value) {
  const int64_t rounded = (int64_t(value) + 7) / 8 * 8;
  return int32_t(std::clamp<int64_t>(rounded, INT32_MIN, INT32_MAX));
}

std::vector<std::string> ListItems(const TStringList& list) {
  std::vector<std::string> items;
  items.reserve(std::size_t(list.Count()));
  for (int32_t i = 0; i < list.Count(); ++i) items.push_back(list.Get(i));
  return items;
}

// Raised inside the run to end it at once; the table is then put back as it was.
struct TAbort {
  std::exception_ptr Error;  // what to raise afterwards, if anything
};

// The whole run: the arguments as checked, the decision and its three paths.
class TAlter {
 public:
  explicit TAlter(TDataCursor& cursor) : C(cursor) {}

  TDataCursor& C;
  uint32_t LocaleID = 0;
  uint16_t UserMajor = 0;
  uint16_t UserMinor = 0;
  bool Encrypted = false;
  std::string Password;
  std::string Description;
  int32_t IndexPageSize = 0;
  int32_t BlobBlockSize = 0;
  int32_t LastAutoInc = 0;
  bool NoBackup = false;
  std::vector<FieldDescriptor> Fields;
  int32_t IndexCount = 0;
  std::array<IndexDescriptor, kIndexSlotCount> Indexes{};
  TLocaleStringList StopWords;
  TCharSet SpaceChars{};
  TCharSet IncludeChars{};
  bool TextParamsDiffer = false;

  bool ContinueOn = true;
  bool StopAsking = false;
  int32_t LostRecords = 0;
  int32_t LostValues = 0;

  // Asks the data-lost callback (unless told to stop asking); a Continue of False
  // ends the run.
  void Lost(uint8_t cause, const std::string& context, std::exception_ptr error = {}) {
    if (!StopAsking) C.DoDataLost(cause, context, ContinueOn, StopAsking);
    if (!ContinueOn) throw TAbort{error};
  }

  // ---- Decision ----
  bool NeedsRewrite() {
    if (Encrypted != C.GetEncrypted() || Password != C.GetPassword() ||
        IndexPageSize != C.GetIndexPageSize() || BlobBlockSize != C.GetBlobBlockSize() ||
        LocaleID != C.LocaleID || C.GetTableFieldCount() != int32_t(Fields.size())) {
      return true;
    }
    for (int32_t i = 1; i <= C.GetTableFieldCount(); ++i) {
      if (C.FieldDefChanged(*C.Table->GetFieldDef(i), Fields[std::size_t(i - 1)])) return true;
    }
    return false;
  }

  bool SlotChanged(int32_t slot) {
    return C.IndexDefChanged(C.GetIndexDef(slot), Indexes[std::size_t(slot)],
                             int32_t(Fields.size()), Fields.data());
  }

  bool NeedsRebuild() {
    if (IndexCount != C.GetIndexCount() || TextParamsDiffer) return true;
    for (int32_t slot = 0; slot <= IndexCount; ++slot) {
      if (SlotChanged(slot)) return true;
    }
    return SlotChanged(kTextIndexSlot);
  }

  // ---- The work database ----
  std::string WorkPath() const {
    if (TDataEngine* engine = DataEngine(); engine != nullptr && engine->CreateTempTablesInDatabase) {
      return C.Directory->Path;
    }
    return C.GetSession().GetPrivateDir();
  }

  void ReportLosses() {
    if (C.DataLostCallback.Bound() || (LostRecords == 0 && LostValues == 0)) return;
    C.DoLogMessage("Altering the table '" + C.GetDisplayName() + "' dropped " +
                   std::to_string(LostRecords) + " record(s) and " + std::to_string(LostValues) +
                   " value(s) that could not be kept");
  }

  void Rewrite(TCallbackKeeper& callbacks);
  void Rebuild();
  void Describe();
};

// ---------------------------------------------------------------------------------
// Rewrite of every record

void TAlter::Rewrite(TCallbackKeeper& callbacks) {
  TDataSession& session = C.GetSession();
  const bool memory = C.Directory->IsMemory();
  TWorkDatabase work(session, memory, memory ? std::string() : WorkPath());
  TNewTable created(work.Directory(), C.GetDisplayName());
  TDataCursor& target = created.Cursor();

  // The new table is made with its fields numbered by position and its index keys
  // naming those positions, as the table ends up after an alter; a new field's given
  // number only says which old field's values it receives.
  std::vector<FieldDescriptor> placed = Fields;
  for (std::size_t i = 0; i < placed.size(); ++i) placed[i].FieldNumber = int16_t(i + 1);
  auto positionOf = [&](int32_t number) -> int32_t {
    for (std::size_t i = 0; i < Fields.size(); ++i) {
      if (Fields[i].FieldNumber == number) return int32_t(i + 1);
    }
    return 0;
  };
  std::array<IndexDescriptor, kIndexSlotCount> placedIndexes = Indexes;
  auto remap = [&](IndexDescriptor& index) {
    for (int i = 0; i < kMaxIndexKeyFields; ++i) {
      const int16_t number = index.GetFieldNumber(i);
      if (number == 0) break;
      if (number == kRecordIDFieldNumber || number == kRecordHashFieldNumber) continue;
      index.SetFieldNumber(i, int16_t(positionOf(number)));
    }
  };
  for (int32_t slot = 0; slot <= IndexCount; ++slot) remap(placedIndexes[std::size_t(slot)]);
  remap(placedIndexes[kTextIndexSlot]);

  // The new table's password is added to the session by its creation; a session that
  // did not know it before does not keep it.
  const bool passwordKnown = !Encrypted || session.HasPassword(Password);
  struct ForgetPassword {
    TDataSession& Session;
    const std::string& Text;
    bool Known;
    ~ForgetPassword() {
      if (Known) return;
      try {
        Session.RemovePassword(Text);
      } catch (...) {
      }
    }
  } forget{session, Password, passwordKnown};

  target.CreateTable(LocaleID, UserMajor, UserMinor, Encrypted, Password, Description,
                     IndexPageSize, BlobBlockSize, LastAutoInc, &StopWords, SpaceChars,
                     IncludeChars, true, int32_t(placed.size()), placed.data(),
                     int32_t(placed.size()) - 1, IndexCount, placedIndexes.data(),
                     kIndexSlotCount - 1);
  created.OpenForCopy();
  // The non-unique secondary indexes are built in key order after the records.
  TDeferredKeys deferred(target, TDeferredKeys::TRewrite{});
  target.DeferredKeys = &deferred;
  // Detaches the held keys on every way out; disarmed once detached, because a
  // discarded new table frees its cursor before this scope ends.
  struct DetachDeferred {
    TDataCursor* T;
    ~DetachDeferred() {
      if (T != nullptr) T->DeferredKeys = nullptr;
    }
  } detachDeferred{&target};

  std::unique_ptr<TRecord> source = C.MakeRecordBuffer();
  std::unique_ptr<TRecord> buffer = target.MakeRecordBuffer();
  const int32_t total = C.GetPhysicalRecordCount();
  TRewriteProgress progress(C, total);

  // Where each old field goes and how, worked out once for all records.
  struct TFieldMove {
    const FieldDescriptor* Old = nullptr;
    int32_t Position = 0;  // of the old field
    int32_t To = 0;        // of its counterpart in the new table, 0 when it has none
    const FieldDescriptor* Now = nullptr;
    uint16_t DestSize = 0;
    std::size_t Room = 0;  // bytes of the value buffer, cleared for each value
  };
  std::vector<TFieldMove> moves;
  for (int32_t position = 1; position <= C.GetTableFieldCount(); ++position) {
    TFieldMove move;
    move.Old = C.Table->GetFieldDef(position);
    move.Position = position;
    move.To = positionOf(move.Old->FieldNumber);
    move.Now = move.To != 0 ? &placed[std::size_t(move.To - 1)] : nullptr;
    move.Room = std::max<std::size_t>({move.Old->PhysicalSize, 256}) + 1;
    if (move.Now != nullptr) {
      // A text cut to a shorter string keeps one character less than the new
      // declared size: the last byte of that size is its terminator. A string whose
      // size stays or grows keeps its whole text (its stored size has room for the
      // terminator), so a rewrite never shortens full-length values.
      const bool narrowed = move.Old->DataType == kTypeString &&
                            move.Now->DataType == kTypeString && move.Now->SubType != kSubWide &&
                            move.Now->Size < move.Old->Size;
      move.DestSize = narrowed ? move.Now->Size : move.Now->PhysicalSize;
      move.Room = std::max<std::size_t>(move.Room, std::size_t(move.DestSize) + 1);
    }
    moves.push_back(move);
  }
  std::vector<uint8_t> value;
  bool aborted = false;
  std::exception_ptr abortError;
  try {
    for (int32_t v = 1; v <= total; ++v) {
      {
        TRecord* stored = nullptr;
        C.GetRecordBuffer(v, true, 1, stored, true);
        if (stored == nullptr) C.RaiseCursorError(VIZARA_FILECORRUPT);
        const std::size_t size = std::min(stored->Data.size(), source->Data.size());
        std::memcpy(source->Data.data(), stored->Data.data(), size);
        C.ReleaseRecordBuffer(stored);
      }
      if (TDataCursor::GetRecordState(*source) == kRecordStateDeleted) {
        progress.Report(v);
        continue;
      }
      struct ReleaseBlobs {
        TDataCursor& S;
        TDataCursor& T;
        ~ReleaseBlobs() {
          try {
            S.FreeAllBlobs(true, true);
          } catch (...) {
          }
          try {
            T.FreeAllBlobs(true, true);
          } catch (...) {
          }
        }
      } release{C, target};
      target.InitRecord(*buffer);
      for (const TFieldMove& move : moves) {
        const FieldDescriptor& old = *move.Old;
        value.assign(move.Room, 0);
        bool isNull = true;
        C.ReadFieldValue(old, *source, value.data(), isNull);
        if (move.Now == nullptr) {
          if (!isNull) ++LostValues;
          Lost(kLostNoCounterpart, old.Name);
          continue;
        }
        if (isNull) {
          target.SetFieldValue(move.To, *buffer, nullptr, false, false);
        } else if (old.DataType == kTypeBlob) {
          if (move.Now->DataType == kTypeBlob) {
            CopyBlobValue(C, move.Position, *source, target, move.To, *buffer);
          } else {
            target.SetFieldValue(move.To, *buffer, nullptr, false, false);
            ++LostValues;
            Lost(kLostNotConvertible, old.Name);
          }
        } else if (ConvertFieldValue(old.DataType, old.PhysicalSize, old.PhysicalDecimals,
                                     move.Now->DataType, move.DestSize,
                                     move.Now->PhysicalDecimals, value.data())) {
          target.SetFieldValue(move.To, *buffer, value.data(), false, false);
        } else {
          target.SetFieldValue(move.To, *buffer, nullptr, false, false);
          ++LostValues;
          Lost(kLostNotConvertible, old.Name);
        }
      }
      TDataCursor::SetRecordID(*buffer, TDataCursor::GetRecordID(*source));
      try {
        // Values of a new auto-increment field come from the counter; kept ones stay.
        target.AppendRecord(*buffer, false, true, false, false, false);
      } catch (const EVIZARAEngineError& error) {
        try {
          target.FreeAllBlobs(true, true);
        } catch (...) {
        }
        ++LostRecords;
        const std::exception_ptr current = std::current_exception();
        switch (error.ErrorCode) {
          case VIZARA_KEYVIOL:
            Lost(kLostKeyViolation, error.Context.Index, current);
            break;
          case VIZARA_MINVALERR:
          case VIZARA_MAXVALERR:
          case VIZARA_REQDERR:
            Lost(kLostConstraint, error.Context.Field, current);
            break;
          default:
            // A failure nobody can be asked about is not passed over.
            if (!C.DataLostCallback.Bound()) throw TAbort{current};
            Lost(kLostOther, "", current);
            break;
        }
      }
      if (deferred.Full()) deferred.Flush();
      progress.Report(v);
    }
    deferred.Flush();
  } catch (TAbort& abort) {
    aborted = true;
    abortError = abort.Error;
  }
  target.DeferredKeys = nullptr;
  detachDeferred.T = nullptr;
  if (aborted) {
    created.Discard();
    if (abortError) std::rethrow_exception(abortError);
    return;
  }

  if (target.GetLastAutoIncValue() < LastAutoInc) target.SetLastAutoIncValue(LastAutoInc);
  target.SetLastRecordID(C.GetLastRecordID());
  target.CloseCursor(false);
  C.CloseCursor(false);
  callbacks.Restore();
  ReplaceTableFiles(work.Directory(), created.Name(), *C.Directory, C.TableName,
                    !memory && !NoBackup);
  created.Keep();
  progress.Finish();
}

// ---------------------------------------------------------------------------------
// Rebuild of the indexes that changed

void TAlter::Rebuild() {
  TDataTable& table = *C.Table;
  const bool keepBackup = !NoBackup && !C.Directory->IsMemory();
  TPendingIndexBackup pending;
  table.BeginTransaction();
  std::array<bool, kIndexSlotCount> marked{};
  std::vector<int32_t> dropped;
  bool aborted = false;
  std::exception_ptr abortError;
  try {
    const int32_t oldCount = C.GetIndexCount();
    for (int32_t slot = oldCount; slot > IndexCount; --slot) C.DeleteIndexSlot(slot, false, true);
    for (int32_t slot = IndexCount; slot > oldCount; --slot) {
      C.DefineIndex(slot, Indexes[std::size_t(slot)]);
      marked[std::size_t(slot)] = true;
    }
    auto empty = [&](int32_t slot) {
      // The word tree of the full-text slot goes like any other tree; its parameter
      // chain hangs off the data root page and stays.
      const int32_t root = C.Table->GetIndexRootPage(slot);
      if (root != 0) {
        const uint8_t saved = C.IndexSlot;
        C.SelectIndexSlot(uint8_t(slot));
        C.FreeSubtree(root);
        C.SelectIndexSlot(saved);
      }
      C.DefineIndex(slot, Indexes[std::size_t(slot)]);
      marked[std::size_t(slot)] = true;
    };
    for (int32_t slot = 0; slot <= std::min(IndexCount, oldCount); ++slot) {
      if (SlotChanged(slot)) empty(slot);
    }
    if (TextParamsDiffer || SlotChanged(kTextIndexSlot)) empty(kTextIndexSlot);
    C.SetIndexCount(IndexCount);
    if (marked[kTextIndexSlot]) {
      C.StopWords->SetLocaleID(LocaleID);
      C.StopWords->Clear();
      for (int32_t i = 0; i < StopWords.Count(); ++i) C.StopWords->Add(StopWords.Get(i));
      C.SpaceChars = SpaceChars;
      C.IncludeChars = IncludeChars;
      C.TextParamsChanged = true;
      C.TextParamsLoaded = true;
    }

    const bool anyMarked = std::any_of(marked.begin(), marked.end(), [](bool m) { return m; });
    const int32_t total = C.GetPhysicalRecordCount();
    TRewriteProgress progress(C, total);
    if (anyMarked) {
      std::array<uint8_t, kKeyBufferSize> key{};
      // Each record is worked on from a copy: indexing a memo's words reads its BLOB,
      // which must not happen while the record's own buffer is pinned.
      std::unique_ptr<TRecord> copy = C.MakeRecordBuffer();
      TRecord* record = copy.get();
      for (int32_t v = 1; v <= total; ++v) {
        {
          TRecord* stored = nullptr;
          C.GetRecordBuffer(v, true, 1, stored, true);
          if (stored == nullptr) C.RaiseCursorError(VIZARA_FILECORRUPT);
          struct Release {
            TDataCursor& Cursor;
            TRecord* Record;
            ~Release() { Cursor.ReleaseRecordBuffer(Record); }
          } release{C, stored};
          std::fill(record->Data.begin(), record->Data.end(), uint8_t(0));
          const std::size_t size = std::min(record->Data.size(), stored->Data.size());
          std::memcpy(record->Data.data(), stored->Data.data(), size);
          record->BufferNumber = v;
        }
        if (record->GetState() == kRecordStateDeleted) {
          progress.Report(v);
          continue;
        }
        // Every new unique index is asked before any key goes in, so a record that
        // violates one of them is in none of the rebuilt indexes.
        int32_t violated = -1;
        for (int32_t slot = 0; slot <= IndexCount && violated < 0; ++slot) {
          if (!marked[std::size_t(slot)] || !C.IsUniqueIndex(slot)) continue;
          C.SelectIndexSlot(uint8_t(slot));
          C.BuildKey(record->Data.data(), key.data());
          if (C.KeyExists(key.data())) violated = slot;
        }
        if (violated >= 0) {
          const std::string name = violated == kPrimaryIndexSlot
                                       ? std::string("Primary")
                                       : C.GetIndexDef(violated).GetName();
          std::exception_ptr error;
          try {
            C.SelectIndexSlot(uint8_t(violated));
            C.RaiseKeyViolation();
          } catch (...) {
            error = std::current_exception();
          }
          ++LostRecords;
          Lost(kLostKeyViolation, name, error);
          dropped.push_back(v);
        } else {
          for (int32_t slot = 0; slot <= IndexCount; ++slot) {
            if (!marked[std::size_t(slot)]) continue;
            C.SelectIndexSlot(uint8_t(slot));
            C.BuildKey(record->Data.data(), key.data());
            C.InsertKey(key.data(), v);
          }
          // The words go in under the new parameters, which the cursor holds by now.
          if (marked[kTextIndexSlot]) C.IndexRecordWords(*record);
        }
        C.SelectIndexSlot(kPhysicalOrderSlot);
        progress.Report(v);
      }
    }
    C.SelectIndexSlot(kPhysicalOrderSlot);
    if (!dropped.empty()) {
      for (const int32_t v : dropped) {
        TRecord* record = nullptr;
        C.GetRecordBuffer(v, false, 0, record, true);
        if (record == nullptr) C.RaiseCursorError(VIZARA_FILECORRUPT);
        struct Release {
          TDataCursor& Cursor;
          TRecord* Record;
          ~Release() { Cursor.ReleaseRecordBuffer(Record); }
        } release{C, record};
        C.DiscardRecord(*record, marked);
      }
      C.FlushBuffers(false, false, true, true, true);
    }
    progress.Finish();
    C.SaveTextIndexParams();
    Describe();
    // The index file on the disk is still the old one: it becomes the backup, in the
    // place of an older backup only once the commit stands.
    if (keepBackup) pending = table.BackupIndexFileBeforeCommit(C.Directory);
    table.CommitTransaction(false, true);
  } catch (TAbort& abort) {
    aborted = true;
    abortError = abort.Error;
  } catch (...) {
    // Any other failure ends the run the same way and is reported as it came.
    aborted = true;
    abortError = std::current_exception();
  }
  if (!aborted) {
    table.SettleIndexBackup(C.Directory, pending, true);
    return;
  }

  TStepRunner steps;
  steps.Run([&] { C.SelectIndexSlot(kPhysicalOrderSlot); });
  steps.Run([&] { table.RollbackTransaction(); });
  steps.Run([&] { table.DiscardBuffers(false, true, true); });
  // A backup taken before a commit that failed is a copy of the index file as it stays.
  steps.Run([&] { table.SettleIndexBackup(C.Directory, pending, false); });
  // The cursor's full-text parameters as the table keeps them, not the new ones.
  C.TextParamsChanged = false;
  C.TextParamsLoaded = false;
  C.SaveUpdateCounters();
  steps.Finish();
  if (abortError) std::rethrow_exception(abortError);
}

// ---------------------------------------------------------------------------------
// New descriptors

void TAlter::Describe() {
  TDataTable& table = *C.Table;
  for (int32_t position = 1; position <= int32_t(Fields.size()); ++position) {
    const FieldDescriptor& given = Fields[std::size_t(position - 1)];
    FieldDescriptor field = *table.GetFieldDef(position);
    const FieldDescriptor before = field;
    field.FieldNumber = given.FieldNumber;
    field.Name = given.Name;
    field.Description = given.Description;
    field.DataType = given.DataType;
    field.SubType = given.SubType;
    field.DefaultValue = given.DefaultValue;
    field.MinValue = given.MinValue;
    field.MaxValue = given.MaxValue;
    if (!(field == before)) table.SetFieldDef(position, field);
  }
  for (int32_t slot = 0; slot <= IndexCount; ++slot) {
    const IndexDescriptor& given = Indexes[std::size_t(slot)];
    const IndexDescriptor& current = C.GetIndexDef(slot);
    const bool differs =
        current.GetName() != given.GetName() ||
        std::memcmp(current.data() + index_desc::kFieldDescending,
                    given.data() + index_desc::kFieldDescending,
                    index_desc::kNoCounts - index_desc::kFieldDescending) != 0;
    if (differs) C.UpdateIndex(slot, given);
  }
  const bool headerDiffers =
      LocaleID != table.GetLocaleID() || UserMajor != table.GetUserMajorVersion() ||
      UserMinor != table.GetUserMinorVersion() || Encrypted != table.IsEncrypted() ||
      Password != table.GetPassword() || Description != table.GetDescription() ||
      IndexPageSize != table.GetIndexPageSize() || BlobBlockSize != table.GetBlobBlockSize() ||
      LastAutoInc != table.GetLastAutoIncValue();
  if (headerDiffers) {
    table.InitDataHeader(LocaleID, UserMajor, UserMinor, Encrypted, Password, Description,
                         IndexPageSize, BlobBlockSize, LastAutoInc);
  }
}

}  // namespace

void TDataCursor::AlterTable(uint32_t localeID, uint16_t userMajor, uint16_t userMinor,
                             bool encrypted, const std::string& password,
                             const std::string& description, int32_t indexPageSize,
                             int32_t blobBlockSize, int32_t lastAutoIncValue,
                             const TStringList* stopWords, const TCharSet& spaceChars,
                             const TCharSet& includeChars, bool noBackup, bool remoteProgress,
                             bool remoteDataLost, int32_t fieldCount,
                             const FieldDescriptor* fields, int32_t indexCount,
                             const IndexDescriptor* indexes) {
  CommitBeforeChange();
  RequireClosed();
  RequireExclusive();
  RequireWritable();

  TAlter run(*this);
  run.LocaleID = localeID;
  run.UserMajor = userMajor;
  run.UserMinor = userMinor;
  run.Encrypted = encrypted;
  run.Password = password;
  run.Description = CutShort(description, kTableDescriptionMax);
  run.IndexPageSize = RoundUpTo8(indexPageSize);
  run.BlobBlockSize = RoundUpTo8(blobBlockSize);
  run.NoBackup = noBackup;
  // The checks complete the definitions (trimmed names, sizes, offsets, key sizes) on
  // copies; the caller's arrays stay as given.
  if (fieldCount < 1 || fieldCount > kMaxFieldCount || fields == nullptr) {
    RaiseCursorError(VIZARA_FLDLIMIT);
  }
  run.Fields.assign(fields, fields + fieldCount);
  run.IndexCount = indexCount;
  if (indexes != nullptr) {
    const int32_t last = std::clamp(indexCount, 0, kMaxSecondaryIndexes);
    for (int32_t slot = 0; slot <= last; ++slot) run.Indexes[std::size_t(slot)] = indexes[slot];
    run.Indexes[kTextIndexSlot] = indexes[kTextIndexSlot];
  }
  VerifyTableParams(run.LocaleID, run.Encrypted, run.Password, run.IndexPageSize,
                    run.BlobBlockSize, fieldCount, run.Fields.data(), run.IndexCount,
                    run.Indexes.data());
  if (RemoteSession) {
    // The server runs the alteration and asks back through the callbacks wanted.
    TTableDefinitionItems definition;
    definition.LocaleID = run.LocaleID;
    definition.UserMajor = run.UserMajor;
    definition.UserMinor = run.UserMinor;
    definition.Encrypted = run.Encrypted;
    definition.Password = run.Password;
    definition.Description = run.Description;
    definition.IndexPageSize = run.IndexPageSize;
    definition.BlobBlockSize = run.BlobBlockSize;
    definition.LastAutoIncValue = lastAutoIncValue;
    definition.StopWords = stopWords;
    definition.SpaceChars = spaceChars;
    definition.IncludeChars = includeChars;
    definition.FieldCount = fieldCount;
    definition.Fields = run.Fields.data();
    definition.IndexCount = run.IndexCount;
    definition.Indexes = run.Indexes.data();
    const uint8_t options[] = {uint8_t(noBackup ? 1 : 0), uint8_t(remoteProgress ? 1 : 0),
                               uint8_t(remoteDataLost ? 1 : 0)};
    RemoteRequest(
        REQUEST_ALTERTABLE, false,
        [&] {
          AddRequestText(TableName);
          AddTableDefinition(*this, definition, options, 3);
        },
        nullptr);
    return;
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
  SwitchToIndex(kPhysicalOrderSlot);

  // The full-text parameters: those given, else the table's own.
  std::unique_ptr<TLocaleStringList> currentWords;
  TCharSet currentSpace{};
  TCharSet currentInclude{};
  ReadTextParams(*this, currentWords, currentSpace, currentInclude);
  if (currentWords == nullptr) {
    currentWords = std::make_unique<TLocaleStringList>();
    currentWords->SetLocaleID(LocaleID);
    if (TDataEngine* engine = DataEngine()) {
      engine->GetTextIndexDefaults(*currentWords, currentSpace, currentInclude);
    }
  }
  run.StopWords.SetLocaleID(run.LocaleID);
  run.StopWords.SetDuplicates(TDuplicates::dupIgnore);
  run.StopWords.SetSorted(true);
  const TStringList& words = stopWords != nullptr ? *stopWords : *currentWords;
  for (int32_t i = 0; i < words.Count(); ++i) run.StopWords.Add(words.Get(i));
  const TCharSet none{};
  run.SpaceChars = spaceChars != none ? spaceChars : currentSpace;
  run.IncludeChars = includeChars != none ? includeChars : currentInclude;
  const std::vector<std::string> oldItems = ListItems(*currentWords);
  const std::vector<std::string> newItems = ListItems(run.StopWords);
  run.TextParamsDiffer = !SameLocaleStringLists(run.LocaleID, &oldItems, &newItems) ||
                         run.SpaceChars != currentSpace || run.IncludeChars != currentInclude;
  run.LastAutoInc = lastAutoIncValue == -1 ? GetLastAutoIncValue() : lastAutoIncValue;

  try {
    if (run.NeedsRewrite()) {
      run.Rewrite(callbacks);
    } else if (run.NeedsRebuild()) {
      run.Rebuild();
    } else {
      run.Describe();
    }
  } catch (...) {
    callbacks.Restore();
    run.ReportLosses();
    throw;
  }
  CloseCursor(false);
  callbacks.Restore();
  run.ReportLosses();
}

}  // namespace vizara
