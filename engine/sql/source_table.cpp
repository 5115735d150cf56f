/*
 * Resolves a table name to a database and a bare table name, opens a cursor there and walks its
 * rows. SetTableName must come before Open, which picks the directory from DatabaseName. Row
 * movement needs an open cursor and a buffer from AllocRecordBuffer; First, Next and Current all
 * end in Advance, which reads into that buffer and filters the row. Close releases what Open took
 * and may be called in any state.
 */
#include "engine/sql/source_table.h"

#include <algorithm>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/error_codes.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/data_query.h"
#include "platform/short_string.h"
#include "platform/strings.h"

namespace vizara {

namespace {

std::string DataExtension() {
  const TDataEngine* engine = DataEngine();
  return engine != nullptr ? engine->TableDataExtension : std::string(".dat");
}

// Where GetNextRecord reports the end of the table.
constexpr uint16_t kEndOfTable = VIZARA_EOF;

}  // namespace

TSourceTable::TSourceTable(TDataQuery* query) : Query(query) {}

TSourceTable::~TSourceTable() { Close(); }

void TSourceTable::Open(bool live) {
  // Closing first lets an open table be opened again without losing its former cursor or directory
  // use.
  Close();
  TDataDirectory& own = Query->GetDirectory();
  TDataSession& session = own.Session;
  // The query's own directory is reused when the names match. For a remote client the database
  // name is compared, since a path is not what the statement gives; locally it is the path.
  const bool ownDatabase =
      (DatabaseName == kMemoryDatabaseName && own.IsMemory()) ||
      (session.ServesRemoteClient() ? CompareShortText(DatabaseName, own.DatabaseName) == 0
                                    : DatabaseName == own.GetPath());
  if (ownDatabase) {
    Directory = &own;
  } else if (session.ServesRemoteClient()) {
    // The server's own list gives the database's folder (a session's "Memory" too), as
    // for a target table; a name it does not know is refused there.
    std::string folder;
    session.ResolveDatabasePath(DatabaseName, folder, static_cast<int32_t>(kShortStringMax));
    Directory = session.OpenDirectory(DatabaseName, folder, false, false, true);
    // Set before the right is checked, so that Close still gives the directory back if the check
    // raises.
    DirectoryOpened = true;
    Query->CheckReadRight(*Directory);
  } else if (DatabaseName == kMemoryDatabaseName) {
    Directory = session.OpenDirectory(kMemoryDatabaseName, "", false, false, true);
    DirectoryOpened = true;
  } else {
    Directory = session.OpenDirectory("", DatabaseName, false, false, false);
    DirectoryOpened = true;
  }
  auto cursor = std::make_unique<TDataCursor>(*Directory, false);
  cursor->SetTableName(TableName);
  cursor->Exclusive = Exclusive;
  cursor->ReadOnly = !live;
  cursor->OpenCursor();
  cursor->SwitchToIndex(255);
  // The member is set only once the cursor is open, so a failure above leaves IsOpen false.
  Cursor = std::move(cursor);
}

// Nothing here raises: the query's destructor runs it.
void TSourceTable::Close() {
  // Release runs from buffer to cursor to directory, because the cursor was built on the
  // directory.
  RecordBuffer.reset();
  if (Cursor != nullptr && Cursor->Active) {
    try {
      Cursor->FreeAllFilters();
      Cursor->CloseCursor(false);
    } catch (...) {
      // The table is given back with the cursor all the same.
    }
  }
  Cursor.reset();
  // The query's own directory is only borrowed, so it is forgotten here but not closed.
  if (DirectoryOpened && Directory != nullptr) {
    try {
      Directory->Session.CloseDirectory(Directory, false);
    } catch (...) {
      // Closing a database only gives back a use.
    }
  }
  DirectoryOpened = false;
  Directory = nullptr;
}

// The cursor must be open. The reference returned dies with the next AllocRecordBuffer,
// FreeRecordBuffer or Close.
TRecord& TSourceTable::AllocRecordBuffer() {
  RecordBuffer = Cursor->MakeRecordBuffer();
  Cursor->ClearRecordBuffer(*RecordBuffer);
  return *RecordBuffer;
}

void TSourceTable::FreeRecordBuffer() { RecordBuffer.reset(); }

int32_t TSourceTable::GetFieldNumber(std::string_view column) const {
  return Cursor != nullptr ? Cursor->GetTableFieldNumber(column) : 0;
}

const FieldDescriptor* TSourceTable::GetField(int32_t number) const {
  // Only 0 is answered here; the negative numbers of RecordID and RecordHash go on to the cursor.
  if (Cursor == nullptr || number == 0) return nullptr;
  return Cursor->GetTableFieldDef(number);
}

void TSourceTable::GetFirstField(int32_t& number, std::string& name) const {
  const FieldDescriptor* field = GetField(1);
  number = field != nullptr ? field->FieldNumber : 0;
  name = field != nullptr ? field->Name : std::string();
}

bool TSourceTable::First() {
  // The cursor is placed ahead of the first row, so the step forward in Advance lands on it.
  Cursor->SetToBegin();
  return Advance(false);
}

bool TSourceTable::Next() { return Advance(false); }

bool TSourceTable::Current() { return Advance(true); }

// Loops until a row passes or the table ends. If rows 5 and 6 follow the position and 5 fails the
// condition, one call reads both and returns on 6.
bool TSourceTable::Advance(bool fromCurrent) {
  EOF_ = false;
  for (;;) {
    uint16_t code = 0;
    if (fromCurrent) {
      // Only the first turn reads in place. Were the flag kept, a row that is skipped below would
      // be read again without end.
      fromCurrent = false;
      code = Cursor->GetCurRecord(RecordBuffer.get(), false);
      // A position past the last row reads as the end; any other miss steps on.
      if (code != 0) {
        code = Cursor->EOF_ ? kEndOfTable : Cursor->GetNextRecord(RecordBuffer.get());
      }
    } else {
      code = Cursor->GetNextRecord(RecordBuffer.get());
    }
    if (code == kEndOfTable) {
      EOF_ = true;
      return false;
    }
    if (code != 0) Cursor->CheckError(code, "");
    // The state is tested first, so the condition is never evaluated on a record that is not
    // active.
    if (TDataCursor::GetRecordState(*RecordBuffer) != 0) continue;
    if (RowCondition == nullptr || Query->SourceConditionHolds(RowCondition.get())) return true;
  }
}

bool TSourceTable::TextSearch(int16_t fieldNumber, const std::string& fieldName,
                              const std::string& searchText, const std::string& columnText) {
  return Cursor != nullptr && Cursor->TextSearch(fieldNumber, fieldName, searchText, columnText);
}

int32_t TSourceTable::TextOccurs(int16_t fieldNumber, const std::string& fieldName,
                                 const std::string& searchText, const std::string& columnText) {
  return Cursor != nullptr ? Cursor->TextOccurs(fieldNumber, fieldName, searchText, columnText)
                           : 0;
}

int32_t TSourceTable::GetLastAutoIncValue() {
  if (Cursor == nullptr) {
    Query->RaiseExecutionError("Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
  }
  return Cursor->GetLastAutoIncValue();
}

// Written as "sales/orders", the name becomes "sales\orders" and gives TableName "orders" and
// DatabaseName "sales".
void TSourceTable::SetTableName(std::string_view name) {
  std::string written(name);
  std::replace(written.begin(), written.end(), kAltPathDelim, kPathDelim);
  // A name equal to the bare name already set changes nothing, DatabaseName included.
  if (written == TableName) return;
  TableName = ExtractFileBaseName(written, DataExtension());
  TDataDirectory& directory = Query->GetDirectory();
  const bool servesClient = directory.Session.ServesRemoteClient();
  if (HasPathPart(written)) {
    const std::string path = ExtractFilePath(written);
    if (servesClient) {
      // For a remote client the path part is a database name, which Open resolves to a folder.
      DatabaseName = StripPathDelims(path);
    } else if (IsMemoryPath(path)) {
      DatabaseName = kMemoryDatabaseName;
    } else {
      DatabaseName = RemoveTrailingPathDelim(path);
    }
  } else if (servesClient) {
    DatabaseName = directory.DatabaseName;
  } else {
    // A name without a path belongs to the query's own database, in the form that Open compares to
    // recognise it.
    DatabaseName = directory.IsMemory() ? std::string(kMemoryDatabaseName) : directory.GetPath();
  }
  if (Alias.empty()) Alias = TableName;
}

void TSourceTable::SetAlias(std::string_view alias) {
  if (Alias != alias) Alias = alias;
}

}  // namespace vizara
