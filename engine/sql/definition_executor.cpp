/*
 * Runs the statements that define, maintain, export or import a table, on the cursor that the
 * query's preparation left in its target. Execute picks one method by statement kind. A method
 * first sets how the cursor is to be opened, then, where the statement allows it, leaves quietly
 * if IF EXISTS or IF NOT EXISTS makes the work needless, and then calls the cursor operation.
 * Callbacks pass the cursor's progress, data-loss questions and log lines on to the statement
 * handle, and row counts go back through the query's RowsAffected.
 */
#include "engine/sql/definition_executor.h"

#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/transfer_file_name.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"
#include "platform/string_list.h"
#include "platform/strings.h"

namespace vizara {

namespace {

// The word DROP INDEX accepts for the primary index, whatever name that index is stored under.
constexpr std::string_view kPrimaryIndexName = "PRIMARY";

// Holds the cursor open for one scope, so that each early return and each exception closes it
// again. If OpenCursor itself throws, the destructor does not run, as the object was never
// completed.
class TOpenCursor {
 public:
  explicit TOpenCursor(TDataCursor& cursor) : Cursor(cursor) { Cursor.OpenCursor(); }
  ~TOpenCursor() {
    try {
      // The operation may already have closed the cursor itself, so only an active one is closed.
      if (Cursor.Active) Cursor.CloseCursor(false);
    } catch (...) {
      // The operation's own error is the one the caller must see.
    }
  }
  TOpenCursor(const TOpenCursor&) = delete;
  TOpenCursor& operator=(const TOpenCursor&) = delete;

 private:
  TDataCursor& Cursor;
};

// The stop words as the table operations take them: none unless one of the full-text
// options was written, so that an unchanged table keeps its own list.
std::unique_ptr<TStringList> StopWordList(const TDataQuery& query) {
  const TParsedStatement& parsed = query.Parsed();
  if (!parsed.StopWordsGiven && !parsed.SpaceCharsGiven && !parsed.IncludeCharsGiven) {
    return nullptr;
  }
  // The list may be empty and still not null: with only the space or include characters written,
  // the caller must see that the full-text options were given.
  auto list = std::make_unique<TStringList>();
  for (const std::string& word : parsed.StopWords) list->Add(word);
  return list;
}

// The indexes as the table operations take them: slots 0 to 30, then the text index.
std::array<IndexDescriptor, kIndexSlotCount> AllSlots(const TDataQuery& query) {
  std::array<IndexDescriptor, kIndexSlotCount> slots = query.Target.IndexDescriptors;
  // The text index has a descriptor of its own in the target, which is put into its slot of this
  // copy; the target's array stays as it was.
  slots[kTextIndexSlot] = query.Target.TextIndexDescriptor;
  return slots;
}

}  // namespace

// Binds a reference to the target's cursor, so the target must be open before this object is made
// and must not be released while it is in use.
TDefinitionExecutor::TDefinitionExecutor(TDataQuery& query)
    : Query(query), Cursor(*query.Target.Cursor) {}

// A kind without a case here does nothing and raises no error; TDataQuery::Execute passes only
// definition kinds.
void TDefinitionExecutor::Execute() {
  switch (Query.Parsed().StatementKind) {
    case kStatementCreateTable: return ExecuteCreateTable();
    case kStatementCreateIndex: return ExecuteCreateIndex();
    case kStatementAlterTable: return ExecuteAlterTable();
    case kStatementEmptyTable: return ExecuteEmptyTable();
    case kStatementOptimizeTable: return ExecuteOptimizeTable();
    case kStatementExportTable: return ExecuteExportTable();
    case kStatementImportTable: return ExecuteImportTable();
    case kStatementVerifyTable: return ExecuteVerifyTable();
    case kStatementRepairTable: return ExecuteRepairTable();
    case kStatementUpgradeTable: return ExecuteUpgradeTable();
    case kStatementDropTable: return ExecuteDropTable();
    case kStatementRenameTable: return ExecuteRenameTable();
    case kStatementDropIndex: return ExecuteDropIndex();
    default: break;
  }
}

// The directory is asked only when IF EXISTS was written. Without it this gives False even for a
// missing table, and the operation that follows has to deal with that.
bool TDefinitionExecutor::SkipMissingTable() const {
  return Query.Parsed().IfExists &&
         !Query.Target.Directory->TableExists(Cursor.TableName, false, false);
}

// Every method calls this before the cursor is opened, since OpenCursor takes no arguments and the
// mode has to be on the cursor by then.
void TDefinitionExecutor::SetOpenSettings(bool exclusive) {
  Cursor.Exclusive = exclusive;
  Cursor.Temporary = false;
}

// The callback gets the query back through the data pointer, so the query must outlive the
// cursor's use of it. Attach before the operation starts, or its first reports are lost.
void TDefinitionExecutor::AttachProgress() {
  Cursor.SetProgressCallback(&Query, [](void* data, int16_t percent) {
    static_cast<TDataQuery*>(data)->Statement.DoProgress(static_cast<uint16_t>(percent));
  });
}

// goOn and stopAsking are references: the program's answers travel back through them to the
// running cursor operation.
void TDefinitionExecutor::AttachDataLost() {
  Cursor.SetDataLostCallback(&Query, [](void* data, uint8_t cause, const std::string& context,
                                        bool& goOn, bool& stopAsking) {
    static_cast<TDataQuery*>(data)->Statement.DoDataLost(cause, context, goOn, stopAsking);
  });
}

void TDefinitionExecutor::AttachStepProgressAndLog() {
  Cursor.SetStepProgressCallback(&Query, [](void* data, const std::string& step,
                                            int16_t percent) {
    static_cast<TDataQuery*>(data)->Statement.DoStepProgress(step,
                                                             static_cast<uint16_t>(percent));
  });
  Cursor.SetLogMessageCallback(&Query, [](void* data, const std::string& text) {
    static_cast<TDataQuery*>(data)->Statement.DoLog(text);
  });
}

void TDefinitionExecutor::ExecuteCreateTable() {
  const TParsedStatement& parsed = Query.Parsed();
  SetOpenSettings(true);
  // With IF NOT EXISTS an existing table ends the statement without an error and is not compared
  // with the columns written.
  if (parsed.IfNotExists && Query.Target.Directory->TableExists(Cursor.TableName, false, false)) {
    return;
  }
  const std::unique_ptr<TStringList> stopWords = StopWordList(Query);
  const auto slots = AllSlots(Query);
  const auto fieldCount = static_cast<int32_t>(Query.Target.FieldDescriptors.size());
  const TTableOptions& options = Query.Prepared.Options;
  // The field array goes with both its count and its last index: five fields pass 5 and 4. The
  // index slots likewise end with their last index. The stop words are lent as a plain pointer, so
  // the list must live until the call returns.
  Cursor.CreateTable(static_cast<uint32_t>(options.LocaleID), options.UserMajorVersion,
                     options.UserMinorVersion, options.Encrypted, options.Password,
                     options.Description, options.IndexPageSize, options.BlobBlockSize,
                     parsed.LastAutoInc, stopWords.get(), parsed.SpaceChars, parsed.IncludeChars,
                     false, fieldCount, Query.Target.FieldDescriptors.data(), fieldCount - 1,
                     Query.Target.SecondaryIndexCount, slots.data(), kIndexSlotCount - 1);
}

void TDefinitionExecutor::ExecuteCreateIndex() {
  // The check for an existing index opens the table without exclusive use, so a statement with
  // nothing to do does not ask for it.
  SetOpenSettings(false);
  {
    TOpenCursor open(Cursor);
    if (Query.Parsed().IfNotExists &&
        Cursor.IndexExists(Query.Target.IndexDescriptors[0].GetName())) {
      return;
    }
  }
  // The block above has closed the cursor by now. That is needed, because the exclusive setting
  // has to be in place when the cursor is opened.
  SetOpenSettings(true);
  TOpenCursor open(Cursor);
  AttachProgress();
  AttachDataLost();
  // CREATE INDEX defines a single index, and preparation puts its descriptor in slot 0.
  Cursor.AddSecondaryIndex(Query.Target.IndexDescriptors[0], false, true, true);
}

void TDefinitionExecutor::ExecuteAlterTable() {
  const TParsedStatement& parsed = Query.Parsed();
  SetOpenSettings(true);
  // A statement that changes nothing in the structure ends here, before the table is even looked
  // for.
  if (!Query.Target.StructureChanged || SkipMissingTable()) return;
  AttachProgress();
  AttachDataLost();
  const std::unique_ptr<TStringList> stopWords = StopWordList(Query);
  const TCharSet none{};
  // The text options go together: once one of them is written, the stop words and both character
  // sets are passed as parsed. With none written, a null list and empty sets are passed instead.
  const bool textGiven = stopWords != nullptr;
  const auto slots = AllSlots(Query);
  const TTableOptions& options = Query.Prepared.Options;
  Cursor.AlterTable(
      static_cast<uint32_t>(options.LocaleID), options.UserMajorVersion, options.UserMinorVersion,
      options.Encrypted, options.Password, options.Description, options.IndexPageSize,
      options.BlobBlockSize, parsed.LastAutoInc, stopWords.get(),
      textGiven ? parsed.SpaceChars : none, textGiven ? parsed.IncludeChars : none, parsed.NoBackup,
      true, true, static_cast<int32_t>(Query.Target.FieldDescriptors.size()),
      Query.Target.FieldDescriptors.data(), Query.Target.SecondaryIndexCount, slots.data());
}

void TDefinitionExecutor::ExecuteEmptyTable() {
  SetOpenSettings(true);
  if (SkipMissingTable()) return;
  TOpenCursor open(Cursor);
  // The count must be read before the table is emptied, as afterwards there would be no rows left
  // to report.
  Query.RowsAffected = Cursor.GetRecordCount();
  Cursor.EmptyTable();
}

void TDefinitionExecutor::ExecuteOptimizeTable() {
  SetOpenSettings(true);
  if (SkipMissingTable()) return;
  AttachProgress();
  // The cursor is not opened here, unlike for EMPTY TABLE; the call gets the index name and backup
  // choice as written, and the count it returns becomes the rows affected.
  Query.RowsAffected =
      Cursor.OptimizeTable(Query.Parsed().IndexName, Query.Parsed().NoBackup, true);
}

// Export and import differ only in the last call; the choice of fields, the file name and the
// formats are handled alike. A table skipped by IF EXISTS counts as 0 rows.
int32_t TDefinitionExecutor::Transfer(bool exporting) {
  const TParsedStatement& parsed = Query.Parsed();
  // The exclusive choice written in the statement holds for both directions, despite the option's
  // name.
  SetOpenSettings(parsed.ExportExclusive);
  if (SkipMissingTable()) return 0;
  TOpenCursor open(Cursor);
  std::vector<FieldDescriptor> copies;
  if (parsed.ColumnNames != nullptr && !parsed.ColumnNames->empty()) {
    // Named columns are taken in the order written, which is then the order of the fields in the
    // transfer.
    for (const std::string& name : *parsed.ColumnNames) {
      copies.push_back(Cursor.GetFieldDefByName(name));
    }
  } else {
    const int32_t count = Cursor.GetTableFieldCount();
    // Field positions count from 1, so a table of three fields is read at 1, 2 and 3.
    for (int32_t position = 1; position <= count; ++position) {
      copies.push_back(Cursor.GetFieldDefAt(position));
    }
  }
  std::vector<const FieldDescriptor*> fields;
  fields.reserve(copies.size());
  // Pointers are taken only once all copies are in: a later push_back could move the copies and
  // leave these pointers dangling. The copies must also stay in place until the transfer returns.
  for (const FieldDescriptor& copy : copies) fields.push_back(&copy);
  AttachProgress();
  const std::string fileName =
      ResolveTransferFileName(Query.GetSession(), *Query.Target.Directory, parsed.FileName);
  const auto count = static_cast<int32_t>(fields.size());
  if (exporting) {
    return Cursor.ExportTable(fileName, parsed.Delimiter, count, fields.data(), parsed.DateFormat,
                              parsed.TimeFormat, parsed.DecimalSeparator, parsed.WithHeaders, true);
  }
  return Cursor.ImportTable(fileName, parsed.Delimiter, count, fields.data(), parsed.DateFormat,
                            parsed.TimeFormat, parsed.DecimalSeparator, parsed.WithHeaders, true);
}

void TDefinitionExecutor::ExecuteExportTable() { Query.RowsAffected = Transfer(true); }

void TDefinitionExecutor::ExecuteImportTable() { Query.RowsAffected = Transfer(false); }

void TDefinitionExecutor::ExecuteVerifyTable() {
  SetOpenSettings(true);
  if (SkipMissingTable()) return;
  AttachStepProgressAndLog();
  // Verifying and repairing share one cursor call: True as the first argument marks the run that
  // only verifies. The last argument is fixed at False here, while a repair passes the statement's
  // choice to rebuild the indexes.
  Cursor.RepairTable(true, false, true, true, false);
}

void TDefinitionExecutor::ExecuteRepairTable() {
  SetOpenSettings(true);
  if (SkipMissingTable()) return;
  AttachStepProgressAndLog();
  Cursor.RepairTable(false, false, true, true, Query.Parsed().ForceIndexRebuild);
}

void TDefinitionExecutor::ExecuteUpgradeTable() {
  SetOpenSettings(true);
  if (SkipMissingTable()) return;
  // The callbacks have to be in place before the upgrade starts, so that its steps and log lines
  // reach the statement handle.
  AttachStepProgressAndLog();
  Cursor.UpgradeTable(true, true);
}

void TDefinitionExecutor::ExecuteDropTable() {
  SetOpenSettings(true);
  if (SkipMissingTable()) return;
  // The table is deleted through a cursor this method never opens, so there is no open scope here
  // that would close it after its files are gone.
  Cursor.DeleteTable();
}

void TDefinitionExecutor::ExecuteRenameTable() {
  SetOpenSettings(true);
  if (SkipMissingTable()) return;
  Cursor.RenameTable(Query.Parsed().NewTableName);
}

void TDefinitionExecutor::ExecuteDropIndex() {
  SetOpenSettings(true);
  // There is no check for a missing table here: IF EXISTS in this statement speaks of the index,
  // so opening comes first and a missing table fails there.
  TOpenCursor open(Cursor);
  if (CompareShortText(Query.Parsed().IndexName, kPrimaryIndexName) == 0) {
    // A default primary index counts as no primary index at all, so with IF EXISTS there is
    // nothing to drop.
    if (Query.Parsed().IfExists && Cursor.HasDefaultPrimaryIndex()) return;
    // The stored name may differ from the word PRIMARY, so the name is read from index definition
    // 0, the primary one.
    Cursor.DeleteIndex(Cursor.GetIndexDef(0).GetName());
    return;
  }
  // Without IF EXISTS the name goes straight to DeleteIndex, which then has to deal with an
  // unknown index.
  if (Query.Parsed().IfExists && !Cursor.IndexExists(Query.Parsed().IndexName)) return;
  Cursor.DeleteIndex(Query.Parsed().IndexName);
}

}  // namespace vizara
