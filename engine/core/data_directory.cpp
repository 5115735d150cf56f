/*
 * Runs one database for a session: its open tables, cursors, statements and transactions, either
 * on local files or through requests to a server. Tables live in SharedTables, sorted by name;
 * OpenTable and CreateTable put them in, and ReleaseTable destroys them once nothing needs them.
 * StartTransaction begins a transaction on all registered tables or on a listed few, and Commit or
 * Rollback ends it and sweeps out the unused tables. Remote work goes through TDirectoryRequest,
 * which holds the channel's lock while items are added, the request is executed and the reply is
 * read in order.
 */
#include "engine/core/data_directory.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/engine_error.h"
#include "engine/core/file_registry.h"
#include "engine/core/lock_file.h"
#include "engine/core/private_directory.h"
#include "engine/core/step_runner.h"
#include "engine/core/table_file_swap.h"
#include "platform/byte_codec.h"
#include "platform/files.h"
#include "platform/locale.h"
#include "platform/short_string.h"
#include "platform/strings.h"
#include "platform/system.h"

namespace vizara {

namespace {

// Exactly one of the two query flags set: the SQL engine counts such uses itself.
bool CountsCursor(bool queryResult, bool querySource) { return queryResult == querySource; }

// Tables without a lock slot first, then by ascending slot.
bool TransactionTableBefore(const TDataTable* a, const TDataTable* b) {
  const int32_t slotA = a->TableLocks != nullptr ? a->TableLocks->Slot : 0;
  const int32_t slotB = b->TableLocks != nullptr ? b->TableLocks->Slot : 0;
  return slotA < slotB;
}

// Finishes or undoes the swap of a closed local table's files that a killed process
// left, as the table's opening does; True when it changed anything.
bool SettleTableSwap(TDataDirectory& directory, const std::string& bare) {
  // In-memory and remote tables have no local files whose swap could have been interrupted.
  if (directory.IsMemory() || directory.IsRemote()) return false;
  return RecoverTableFileSwap(directory.Session.Engine.Files(), false, directory.Path, bare,
                              directory.GetDisplayName());
}

// Restores a flag when a scope ends.
class TFlagRestorer {
 public:
  // The old value is saved before the new one is set. The flag is held by reference and so must
  // outlive this object.
  TFlagRestorer(bool& flag, bool value) : Flag(flag), Saved(flag) { Flag = value; }
  ~TFlagRestorer() { Flag = Saved; }
  TFlagRestorer(const TFlagRestorer&) = delete;
  TFlagRestorer& operator=(const TFlagRestorer&) = delete;

 private:
  bool& Flag;
  bool Saved;
};

// Goes through DataEngine() because BareTableName and IsValidTableName are static and have no
// Session to ask.
const std::string& DataExtension() { return DataEngine()->TableDataExtension; }

}  // namespace

// ---------------------------------------------------------------------------------
// Life and bookkeeping

TDataDirectory::TDataDirectory(TDataSession& session, std::string_view databaseName,
                               std::string_view path)
    : Session(session),
      DatabaseName(CutShort(databaseName, kMaxDatabaseNameLength)),
      Path(CheckShortName(path)) {
  if (!Session.Remote) {
    // A lock file whose name does not fit would be another file: refuse the folder.
    CheckShortName(Path + Session.Engine.LockFileName, Path);
    // Only a local directory has locks of its own. In a remote one DirectoryLocks stays null,
    // which is why the transaction code tests IsRemote before using it.
    DirectoryLocks = std::make_unique<TDataDirectoryLocks>(this);
    DirectoryLocks->Open();
    // With locking disabled the directory becomes read-only: CheckWriteAccess refuses changes and
    // StartTransaction raises.
    ReadOnly = DirectoryLocks->LockingDisabled;
  }
}

// Tears down from the users to what they use: a local transaction is rolled back first, then
// statements and cursors go, then the tables, and the directory locks after them. Failures of the
// rollback are swallowed because a destructor must not throw.
TDataDirectory::~TDataDirectory() {
  if (!IsRemote() && TransactionActive) {
    try {
      Rollback(false);
    } catch (...) {
    }
  }
  // Statements and cursors take themselves out of the lists as they go; each is taken
  // out first so that its own removal finds nothing.
  while (!Statements.empty()) {
    // The list holds plain pointers, but whatever is still listed here is deleted by the
    // directory. Cursors below are treated alike.
    std::unique_ptr<TStatementHandle> statement(Statements.front());
    Statements.erase(Statements.begin());
    statement.reset();
  }
  while (!Cursors.empty()) {
    std::unique_ptr<TDirectoryCursor> cursor(Cursors.front());
    Cursors.erase(Cursors.begin());
    cursor.reset();
  }
  // These are plain pointers into SharedTables, so they are dropped before the tables they point
  // to.
  TransactionTables.clear();
  while (!SharedTables.empty()) {
    std::unique_ptr<TDataTable> table = std::move(SharedTables.back());
    // The entry leaves the list before the table is destroyed, so nothing that runs in the table's
    // destructor finds a half-dead entry.
    SharedTables.pop_back();
    table.reset();
  }
  DirectoryLocks.reset();
  ServerDatabaseComponent.reset();
}

void TDataDirectory::AddCursor(TDirectoryCursor* cursor) { Cursors.push_back(cursor); }

// Removing a cursor that is not listed does nothing; the destructor counts on that.
// RemoveStatement keeps the same rule.
void TDataDirectory::RemoveCursor(TDirectoryCursor* cursor) {
  auto it = std::find(Cursors.begin(), Cursors.end(), cursor);
  if (it != Cursors.end()) Cursors.erase(it);
}

void TDataDirectory::AddStatement(TStatementHandle* statement) { Statements.push_back(statement); }

void TDataDirectory::RemoveStatement(TStatementHandle* statement) {
  auto it = std::find(Statements.begin(), Statements.end(), statement);
  if (it != Statements.end()) Statements.erase(it);
}

bool TDataDirectory::IsRemote() const { return Session.Remote; }

// Decided by the database name, not by the path.
bool TDataDirectory::IsMemory() const {
  return CompareShortText(TrimText(DatabaseName), "Memory") == 0;
}

// A remote session, or one that serves a remote client, shows the database name, so error texts
// for a client carry no folder of the server. Only a purely local session shows the path.
std::string TDataDirectory::GetDisplayName() const {
  if (Session.Remote || Session.ServesRemoteClient()) return DatabaseName;
  return RemoveTrailingPathDelim(Path);
}

int32_t TDataDirectory::GetServerVersion() const {
  return Session.Remote ? Session.GetServerVersion() : 0;
}

TTableSession& TDataDirectory::GetTableSession() { return Session; }

uint16_t TDataDirectory::GetProgressStep() const { return Session.GetProgressStep(); }

void TDataDirectory::RaiseTableError(uint16_t code, std::string_view tableName) const {
  RaiseError(code, {.Database = GetDisplayName(), .Table = std::string(tableName)});
}

void TDataDirectory::CheckWriteAccess(std::string_view tableName) const {
  if (ReadOnly) RaiseTableError(VIZARA_OSEACCES, tableName);
}

void TDataDirectory::SetProgressHandler(void* object,
                                        std::function<TDirectoryProgressHandler> routine) {
  ProgressObject = object;
  ProgressHandler = std::move(routine);
}

void TDataDirectory::SetLogHandler(void* object, std::function<TDirectoryLogHandler> routine) {
  LogObject = object;
  LogHandler = std::move(routine);
}

// The server sends its progress text ready for display, so a remote directory passes it on
// unchanged. A local text is a file name whose extension chooses the wording: if the data
// extension is .dat, Orders.dat is reported as "Orders (data)". Files with other extensions are
// not reported.
void TDataDirectory::ReportProgress(const std::string& text, uint16_t percent) {
  if (!ProgressHandler) return;
  if (IsRemote()) {
    ProgressHandler(ProgressObject, text, percent);
    return;
  }
  const TDataEngine& engine = Session.Engine;
  const std::string extension = ExtractFileExt(text);
  const std::string name = StripFileExt(ExtractFileName(text), extension);
  std::string step;
  if (CompareShortText(extension, engine.TableDataExtension) == 0) {
    step = name + " (data)";
  } else if (CompareShortText(extension, engine.TableIndexExtension) == 0) {
    step = name + " (indexes)";
  } else if (CompareShortText(extension, engine.TableBlobExtension) == 0) {
    step = name + " (BLOBs)";
  } else {
    return;
  }
  ProgressHandler(ProgressObject, CutShort(step), percent);
}

void TDataDirectory::ReportLog(const std::string& text) {
  if (LogHandler) LogHandler(LogObject, text);
}

// Makes the given thread the object that callbacks receive, here and in the open cursors and
// statements. An object without a handler is left alone.
void TDataDirectory::AttachServerThread(void* thread) {
  if (ProgressHandler) ProgressObject = thread;
  if (LogHandler) LogObject = thread;
  for (TDirectoryCursor* cursor : Cursors) cursor->AttachServerThread(thread);
  for (TStatementHandle* statement : Statements) statement->SetCallbackThread(thread);
}

std::string TDataDirectory::BareTableName(std::string_view tableName) {
  return ExtractFileBaseName(TrimText(tableName), DataExtension());
}

// Asks the folder for the stored name only for a valid name in a local database on disk; otherwise
// the bare name is the answer.
std::string TDataDirectory::StoredTableName(std::string_view tableName) const {
  const std::string bare = BareTableName(tableName);
  if (IsMemory() || IsRemote() || !IsValidTableName(bare)) return bare;
  return StoredTableFileName(Path, bare);
}

// Judges the name after trimming and removing the data extension. The name is later appended to
// Path, where "." and ".." would mean folders rather than a table.
bool TDataDirectory::IsValidTableName(std::string_view tableName) {
  const std::string bare = ExtractFileBaseName(TrimText(tableName), DataExtension());
  return !bare.empty() && bare != "." && bare != ".." && bare.size() <= kMaxTableNameLength;
}

// Raises VIZARA_OSENOENT for an impossible name before it can become part of a path, and returns
// the bare name otherwise.
std::string TDataDirectory::CheckedTableName(std::string_view tableName) const {
  if (!IsValidTableName(tableName)) RaiseTableError(VIZARA_OSENOENT, CutShort(tableName));
  return BareTableName(tableName);
}

// ---------------------------------------------------------------------------------
// Remote requests

void TDataDirectory::ExecuteRequest() {
  // Sends the finished request and waits for its final reply. TDirectoryRequest::Execute calls
  // this with the channel's request lock held.
  TSessionChannel& channel = Session.Channel();
  try {
    channel.SendRequest();
    ReceiveReply();
  } catch (const EVIZARAEngineError&) {
    // Only a lost connection is worth the one resend: a reply that cannot be read came
    // over a connection still in step, and a silent abort is the user's answer. The
    // finished request stays in the channel's buffer and can be sent once more.
    if (channel.IsConnected()) throw;
    // The second attempt stands outside the try, so another loss of the connection reaches the
    // caller and there is no endless retry.
    channel.ReconnectWithPrompt();
    channel.SendRequest();
    ReceiveReply();
  }
}

// A reply with the callback code is an interim message: it is handed to the progress or log
// handler and the next reply is awaited. The first reply with another code ends the loop and stays
// in the channel for CheckReply and the Read methods. A callback of an unknown kind ends it too.
void TDataDirectory::ReceiveReply() {
  TSessionChannel& channel = Session.Channel();
  for (;;) {
    uint16_t kind = 0;
    channel.ReceiveReply(kind);
    if (channel.GetReplyCode() != VIZARA_REMOTECALLBACK) return;
    if (kind == kCallbackStepProgress) {
      const std::vector<uint8_t> text = channel.ReadReplyItem();
      const std::vector<uint8_t> percent = channel.ReadReplyItem();
      // GetU16 reads two bytes, so the length is checked before it is called.
      if (percent.size() != 2) RaiseError(VIZARA_UNCOMPRESS);
      ReportProgress(std::string(text.begin(), text.end()), GetU16(percent.data()));
    } else if (kind == kCallbackLogMessage) {
      const std::vector<uint8_t> text = channel.ReadReplyItem();
      ReportLog(std::string(text.begin(), text.end()));
    } else {
      return;
    }
  }
}

// Takes the request lock, connects if needed and opens a request with the server's handle for this
// directory as its first item. The caller adds its items in the order the server reads them.
TDirectoryRequest::TDirectoryRequest(TDataDirectory& directory, uint16_t code)
    : Directory(directory), Channel(directory.Session.Channel()) {
  Channel.EnterRequestLock();
  try {
    Channel.EnsureConnected();
    Channel.SetRequestCode(code);
    Channel.BeginRequest();
    AddInt32(Directory.ServerHandle);
  } catch (...) {
    // C++ runs no destructor for an object whose constructor threw, so the lock must be given back
    // here.
    Channel.LeaveRequestLock();
    throw;
  }
}

// The lock lasts until here, so the object must live until the last reply item has been read;
// otherwise another thread's request could replace the reply.
TDirectoryRequest::~TDirectoryRequest() { Channel.LeaveRequestLock(); }

void TDirectoryRequest::AddBytes(const void* bytes, int32_t length) {
  Channel.AddRequestItem(bytes, length);
}

// Text is cut to short-string length before it is sent; AddBytes sends its bytes uncut.
void TDirectoryRequest::AddText(std::string_view text) {
  const std::string cut = CutShort(text);
  Channel.AddRequestItem(cut.data(), int32_t(cut.size()));
}

void TDirectoryRequest::AddByte(uint8_t value) { Channel.AddRequestItem(&value, 1); }

void TDirectoryRequest::AddInt32(int32_t value) {
  uint8_t bytes[4];
  PutI32(bytes, value);
  Channel.AddRequestItem(bytes, 4);
}

// Belongs after the last Add call and before the first Read call: it closes the request, sends it,
// waits for the final reply and has the channel check it.
void TDirectoryRequest::Execute() {
  Channel.FinishRequest();
  Directory.ExecuteRequest();
  Channel.CheckReply();
}

std::vector<uint8_t> TDirectoryRequest::ReadItem() { return Channel.ReadReplyItem(); }

std::string TDirectoryRequest::ReadText() {
  const std::vector<uint8_t> item = ReadItem();
  return CutShort(std::string(item.begin(), item.end()));
}

uint8_t TDirectoryRequest::ReadByte() {
  const std::vector<uint8_t> item = ReadItem();
  // An item of another size means the reply is not laid out as expected. The test comes before the
  // bytes are used, as in ReadInt32 and ReadDouble.
  if (item.size() != 1) RaiseError(VIZARA_UNCOMPRESS);
  return item[0];
}

int32_t TDirectoryRequest::ReadInt32() {
  const std::vector<uint8_t> item = ReadItem();
  if (item.size() != 4) RaiseError(VIZARA_UNCOMPRESS);
  return GetI32(item.data());
}

double TDirectoryRequest::ReadDouble() {
  const std::vector<uint8_t> item = ReadItem();
  if (item.size() != 8) RaiseError(VIZARA_UNCOMPRESS);
  return GetF64(item.data());
}

// ---------------------------------------------------------------------------------
// Table registry

void TDataDirectory::GetTableNames(std::vector<std::string>& names) {
  names.clear();
  if (IsRemote()) {
    TDirectoryRequest request(*this, REQUEST_GETTABLENAMES);
    request.Execute();
    // The reply holds a count followed by that many names; a count of zero or less leaves the list
    // empty.
    const int32_t count = request.ReadInt32();
    for (int32_t i = 0; i < count; ++i) names.push_back(request.ReadText());
    return;
  }
  Session.Engine.Files().ListFiles(IsMemory(), Path + "*" + Session.Engine.TableDataExtension,
                                   false, names);
}

// Binary search over SharedTables, which must stay sorted by normalized name. On a miss index
// receives the place where the name belongs, and InsertTable relies on that. With A, C and E
// listed and D sought, C is too small and E too large, so the result is false with index 2.
bool TDataDirectory::FindTable(std::string_view tableName, int& index) const {
  // The registry keys a table by its name without the data extension, as the lock
  // file does, so "Orders" and "Orders.dat" are one table.
  const std::string key = NormalizeTableName(tableName);
  int low = 0;
  int high = int(SharedTables.size()) - 1;
  while (low <= high) {
    const int middle = (low + high) / 2;
    const int order = CompareTableName(NormalizeTableName(SharedTables[middle]->TableName), key);
    if (order < 0) {
      low = middle + 1;
    } else if (order > 0) {
      high = middle - 1;
    } else {
      index = middle;
      return true;
    }
  }
  index = low;
  return false;
}

// Compares addresses, not names, so a null or unregistered pointer gives -1.
int TDataDirectory::IndexOfTable(const TDataTable* table) const {
  for (std::size_t i = 0; i < SharedTables.size(); ++i)
    if (SharedTables[i].get() == table) return int(i);
  return -1;
}

// Takes ownership and inserts at the place FindTable gives, keeping the order. It does not refuse
// a name that is already listed; OpenTable and CreateTable search before they insert.
void TDataDirectory::InsertTable(std::unique_ptr<TDataTable> table) {
  int index = 0;
  FindTable(table->TableName, index);
  SharedTables.insert(SharedTables.begin() + index, std::move(table));
}

// Hands ownership to the caller, or null when the table is not registered.
std::unique_ptr<TDataTable> TDataDirectory::TakeTable(TDataTable* table) {
  const int index = IndexOfTable(table);
  if (index < 0) return nullptr;
  std::unique_ptr<TDataTable> owned = std::move(SharedTables[index]);
  SharedTables.erase(SharedTables.begin() + index);
  auto it = std::find(TransactionTables.begin(), TransactionTables.end(), table);
  // A pointer left in TransactionTables would dangle once the caller destroys the table.
  if (it != TransactionTables.end()) TransactionTables.erase(it);
  return owned;
}

// Closes files that stay open only because KeepTablesOpen is set. The flag is off during Close, so
// that they are not kept once more, and returns to its old value even if Close throws.
void TDataDirectory::CloseKeptTable(TDataTable& table) {
  if (!table.Opened) return;
  TFlagRestorer keep(KeepTablesOpen, false);
  table.Close(true, false);
}

// Reuses the registered object of that name if nobody has it open and it is in no transaction;
// otherwise it raises VIZARA_OSEACCES. The returned table remains owned by the directory.
TDataTable* TDataDirectory::CreateTable(std::string_view tableName, uint32_t localeID,
                                        uint16_t userMajor, uint16_t userMinor, bool encrypted,
                                        const std::string& password,
                                        const std::string& description, int32_t indexPageSize,
                                        int32_t blobBlockSize, int32_t lastAutoIncValue,
                                        uint16_t fieldCount, const FieldDescriptor* fields,
                                        int32_t secondaryCount, const IndexDescriptor* indexes,
                                        bool temporary) {
  CheckWriteAccess(tableName);
  const std::string bare = CheckedTableName(tableName);
  int index = 0;
  if (FindTable(bare, index)) {
    TDataTable* table = SharedTables[index].get();
    if (table->OpenCount > 0 || table->InTransaction) RaiseTableError(VIZARA_OSEACCES, tableName);
    // Files kept open for the database must be closed before they are made anew.
    CloseKeptTable(*table);
    // The creator holds the table alone: while it is open, OpenTable refuses everyone else.
    table->Exclusive = true;
    table->Temporary = temporary;
    table->CreateTable(localeID, userMajor, userMinor, encrypted, password, description,
                       indexPageSize, blobBlockSize, lastAutoIncValue, fieldCount, fields,
                       secondaryCount, indexes);
    return table;
  }
  auto table = std::make_unique<TDataTable>(this);
  table->TableName = bare;
  table->Exclusive = true;
  table->Temporary = temporary;
  table->CreateTable(localeID, userMajor, userMinor, encrypted, password, description,
                     indexPageSize, blobBlockSize, lastAutoIncValue, fieldCount, fields,
                     secondaryCount, indexes);
  TDataTable* created = table.get();
  // Registered only after the files were made, so a failed creation leaves the registry as it was.
  InsertTable(std::move(table));
  return created;
}

// Several users of one name share one TDataTable, and OpenCount tells whether any have it open.
// The caller gives it back with ReleaseTable, passing the same queryResult, querySource and
// uncounted flags, so that the counts match.
TDataTable* TDataDirectory::OpenTable(std::string_view tableName, std::string_view displayName,
                                      bool exclusive, bool temporary, bool queryResult,
                                      bool querySource, bool uncounted, bool checkHeaders) {
  const bool count = CountsCursor(queryResult, querySource);
  // A table first opened during an unrestricted transaction joins it, unless it holds a query
  // result. A restricted transaction covers only the tables listed at its start.
  const bool join = TransactionActive && !RestrictedTransaction && !queryResult;
  const std::string bare = CheckedTableName(tableName);
  int index = 0;
  if (FindTable(bare, index)) {
    TDataTable* table = SharedTables[index].get();
    if (uncounted) return table;
    // An idle table may still be open through KeepTablesOpen. It is closed here so that the path
    // below reopens it as exclusive.
    if (exclusive && table->OpenCount == 0 && !table->InTransaction) CloseKeptTable(*table);
    if (table->OpenCount > 0 || table->InTransaction || (KeepTablesOpen && table->Opened)) {
      // Exclusive use on either side conflicts with a table that is open. A table with OpenCount 0
      // that is merely held by the transaction passes, so it can be opened again before the
      // transaction ends; with OpenCount 1 the same request raises.
      if ((table->Exclusive || exclusive) && (table->OpenCount > 0 || !table->InTransaction))
        RaiseTableError(VIZARA_OSEACCES, tableName);
      table->Open(false, checkHeaders);
      if (count) table->IncCursorCount();
      return table;
    }
    // The table is registered but idle, so this opening sets its mode anew.
    table->Exclusive = exclusive;
    table->Temporary = temporary;
    table->Open(false, checkHeaders);
    if (count) table->IncCursorCount();
    if (join) table->BeginTransaction();
    return table;
  }
  auto table = std::make_unique<TDataTable>(this);
  table->TableName = bare;
  table->AlternateName = CutShort(displayName);
  table->Exclusive = exclusive;
  table->Temporary = temporary;
  table->ReadOnly = ReadOnly;
  // Opening comes before registering: if Open or BeginTransaction throws, the new table is
  // destroyed and the registry never saw it.
  table->Open(uncounted, checkHeaders);
  if (!uncounted && count) table->IncCursorCount();
  if (join) table->BeginTransaction();
  TDataTable* opened = table.get();
  InsertTable(std::move(table));
  return opened;
}

// Undoes one OpenTable and destroys the table once it is neither open, nor in a transaction, nor
// kept by KeepTablesOpen. The pointer must not be used afterwards, since the caller cannot tell
// which case applied.
void TDataDirectory::ReleaseTable(TDataTable* table, bool discardTemporary, bool queryResult,
                                  bool querySource, bool uncounted) {
  if (IndexOfTable(table) < 0) {
    RaiseError(VIZARA_OSENOENT,
               {.Database = GetDisplayName(),
                .Table = table != nullptr ? table->GetDisplayName() : std::string()});
  }
  if (uncounted) {
    table->Close(discardTemporary, true);
    if (table->Opened || table->InTransaction) return;
  } else {
    if (table->Opened) table->Close(discardTemporary, false);
    // Exclusive tables are not kept. The cursor count is lowered only if the table object
    // survives; otherwise it disappears with the object.
    if (table->Opened || table->InTransaction || (KeepTablesOpen && !table->Exclusive)) {
      if (CountsCursor(queryResult, querySource)) table->DecCursorCount();
      return;
    }
  }
  TakeTable(table).reset();
}

// Walks from the back because ReleaseTable removes entries, and those not yet visited keep their
// positions.
void TDataDirectory::ReleaseUnusedTables() {
  for (int i = int(SharedTables.size()) - 1; i >= 0; --i) {
    // Covers a release that took more than one entry out of the list.
    if (i >= int(SharedTables.size())) continue;
    TDataTable* table = SharedTables[i].get();
    if (table->OpenCount == 0) ReleaseTable(table, true, false, false, false);
  }
}

void TDataDirectory::RenameTable(std::string_view tableName, TDataDirectory& targetDirectory,
                                 std::string_view newName, bool asBackup) {
  CheckWriteAccess(tableName);
  const std::string bare = CheckedTableName(tableName);
  const std::string bareNewName = CheckedTableName(newName);
  // Locally the names are checked here, before any file moves; a remote rename is
  // checked by the server.
  if (!IsRemote()) {
    if (!TableExists(bare, false, false)) RaiseTableError(VIZARA_OSENOENT, tableName);
    // A new name that compares equal to the old one would find the table itself, so the test for
    // an existing target is skipped then. A backup rename skips it as well.
    const bool sameTable =
        &targetDirectory == this && CompareTableName(bare, bareNewName) == 0;
    if (!asBackup && !sameTable && targetDirectory.TableExists(bareNewName, false, false))
      RaiseTableError(VIZARA_TABLEEXISTS, newName);
  }
  int index = 0;
  if (!FindTable(bare, index)) {
    // An unregistered table needs an object only for the rename itself; it never enters the
    // registry.
    TDataTable transient(this);
    transient.TableName = bare;
    transient.Rename(&targetDirectory, bareNewName, asBackup);
    return;
  }
  TDataTable* table = SharedTables[index].get();
  if (table->OpenCount > 0) RaiseTableError(VIZARA_OSEACCES, tableName);
  CloseKeptTable(*table);
  // The list is sorted by name, so the table is taken out before its name changes and inserted
  // again at the place its name then calls for. Meanwhile this local owner keeps the table pointer
  // valid, and a failed rename puts the table back too.
  std::unique_ptr<TDataTable> owned = TakeTable(table);
  try {
    table->Rename(&targetDirectory, bareNewName, asBackup);
  } catch (...) {
    InsertTable(std::move(owned));
    throw;
  }
  InsertTable(std::move(owned));
}

void TDataDirectory::DeleteTable(std::string_view tableName) {
  CheckWriteAccess(tableName);
  const std::string bare = CheckedTableName(tableName);
  // Settled first, so that the files stand under their own names when DeleteFiles looks for them.
  SettleTableSwap(*this, bare);
  int index = 0;
  if (!FindTable(bare, index)) {
    TDataTable transient(this);
    transient.TableName = bare;
    transient.DeleteFiles();
    return;
  }
  TDataTable* table = SharedTables[index].get();
  if (table->OpenCount > 0) RaiseTableError(VIZARA_OSEACCES, tableName);
  CloseKeptTable(*table);
  // The files go before the registry entry, so a table whose deletion fails stays registered.
  table->DeleteFiles();
  TakeTable(table).reset();
}

// Asks the cheapest source first: a registered table exists without further tests, and
// registeredOnly stops there. A remote directory then asks its server, and a local one looks for
// the data file, with the temporary extension if temporary is set.
bool TDataDirectory::TableExists(std::string_view tableName, bool registeredOnly, bool temporary) {
  const TDataEngine& engine = Session.Engine;
  // A name no table can have names none.
  if (!IsValidTableName(tableName)) return false;
  const std::string bare = BareTableName(tableName);
  int index = 0;
  if (FindTable(bare, index)) return true;
  if (registeredOnly) return false;
  if (IsRemote()) {
    TDirectoryRequest request(*this, REQUEST_TABLEEXISTS);
    request.AddText(tableName);
    request.Execute();
    return request.ReadByte() != 0;
  }
  const std::string fileName = ReplaceFileExt(
      bare, engine.TableDataExtension,
      temporary ? engine.TableDataTempExtension : engine.TableDataExtension);
  const std::string path = CheckShortName(Path + fileName, GetDisplayName());
  TFileRegistry& files = Session.Engine.Files();
  if (files.FileExists(path, IsMemory())) return true;
  // A rewrite killed in its swap may have left the table's files under scratch names:
  // the swap is settled before the table is taken for absent.
  return SettleTableSwap(*this, bare) && files.FileExists(path, IsMemory());
}

std::string TDataDirectory::MakeTempTableName() {
  // The prefix is the process's own (in the per-user folder a claim held while the
  // process lives), and the number is never given twice within the process, so a name
  // made here is made by no other thread or process; the existence test only steps
  // over files that were there before.
  const std::string prefix =
      TempTableNamePrefix(Path, !IsMemory() && !IsRemote() && IsUserPrivateDirectory(Path));
  for (;;) {
    const std::string candidate =
        prefix + std::to_string(NextTempTableNumber()) + Session.Engine.TableDataExtension;
    // Tried under both the temporary and the ordinary data extension, since a file of either kind
    // makes the name taken.
    if (!TableExists(candidate, false, true) && !TableExists(candidate, false, false)) {
      return candidate;
    }
  }
}

// ---------------------------------------------------------------------------------
// Transactions

void TDataDirectory::StartTransaction(bool noRequest, const std::vector<std::string>* tables) {
  // Transactions do not nest: a start inside a running one changes nothing, so the next ending
  // Commit or Rollback ends the whole.
  if (TransactionActive) return;
  // Refused at once: a transaction that quietly did not start would let its caller
  // write until the first post failed, and its rollback would then find nothing to
  // end. A local directory names its lock file, whose write bits make it read-only.
  if (ReadOnly) {
    const bool namesLockFile = !IsRemote() && DirectoryLocks != nullptr &&
                               !DirectoryLocks->LockFile.FileName.empty();
    CheckWriteAccess(namesLockFile ? DirectoryLocks->LockFile.FileName : GetDisplayName());
  }
  if (IsRemote() && !noRequest) {
    TDirectoryRequest request(*this, REQUEST_STARTTRANS);
    // Older servers do not expect the table list, so it is left out for them. For newer ones a
    // count of 0 means an unrestricted transaction.
    if (GetServerVersion() >= kServerVersionTransactionTables) {
      request.AddInt32(tables != nullptr ? int32_t(tables->size()) : 0);
      if (tables != nullptr)
        for (const std::string& name : *tables) request.AddText(name);
    }
    request.Execute();
  }
  if (tables != nullptr && !tables->empty()) {
    std::vector<std::string> names;
    for (const std::string& listed : *tables) names.push_back(BareTableName(listed));
    // Listed tables that are not registered yet are opened uncounted, because the transaction
    // needs an object for each. ReleaseUnusedTables removes them at its end if nobody has opened
    // them.
    for (const std::string& name : names)
      if (!TableExists(name, true, false)) OpenTable(name, "", false, false, false, false, true, true);
    RestrictedTransaction = true;
    TransactionTables.clear();
    // Collected from the registry rather than from the list of names, so a table named twice is
    // entered once.
    for (const auto& table : SharedTables) {
      const std::string key = NormalizeTableName(table->TableName);
      const bool listed = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return CompareTableName(key, name) == 0;
      });
      if (listed) TransactionTables.push_back(table.get());
    }
    // Ascending slot order keeps two restricted transactions from waiting on each
    // other in a circle.
    std::stable_sort(TransactionTables.begin(), TransactionTables.end(), TransactionTableBefore);
    try {
      for (TDataTable* table : TransactionTables) table->BeginTransaction();
    } catch (...) {
      // Undoes the tables in reverse order, including those whose begin was not reached. Failures
      // here are dropped so that the original one is rethrown.
      for (auto it = TransactionTables.rbegin(); it != TransactionTables.rend(); ++it) {
        try {
          (*it)->RollbackTransaction();
        } catch (...) {
        }
      }
      TransactionTables.clear();
      RestrictedTransaction = false;
      throw;
    }
  } else {
    RestrictedTransaction = false;
    // The directory's transaction lock comes before any table begins. If it cannot be had, the
    // exception leaves with nothing to undo. A restricted transaction takes no such lock.
    if (!IsRemote()) DirectoryLocks->TransLockDirectory();
    try {
      for (const auto& table : SharedTables) table->BeginTransaction();
    } catch (...) {
      for (auto it = SharedTables.rbegin(); it != SharedTables.rend(); ++it) {
        try {
          (*it)->RollbackTransaction();
        } catch (...) {
        }
      }
      if (!IsRemote()) {
        try {
          DirectoryLocks->TransUnlockDirectory();
        } catch (...) {
        }
      }
      throw;
    }
  }
  // Set last, so a start that failed halfway leaves no active transaction behind.
  TransactionActive = true;
}

// With end false the changes are written but the transaction stays active and keeps its locks.
// Without an active transaction, or in a read-only directory, nothing happens. A remote commit
// goes to the server before the local tables follow.
void TDataDirectory::Commit(bool forceFlush, bool end, bool noRequest) {
  if (ReadOnly || !TransactionActive) return;
  if (IsRemote() && !noRequest) {
    TDirectoryRequest request(*this, REQUEST_COMMITTRANS);
    request.AddByte(end ? 1 : 0);
    request.AddByte(forceFlush ? 1 : 0);
    request.Execute();
  }
  // The tables' changes reach their files as one commit (table_journal.h): all of
  // them, or after a crash none.
  if (RestrictedTransaction) {
    TDataTable::CommitTransactions(TransactionTables, forceFlush, end);
  } else {
    std::vector<TDataTable*> tables;
    for (const auto& table : SharedTables) tables.push_back(table.get());
    // An unrestricted commit may change any registered table, so the whole directory is
    // write-locked around it. Running it as a step makes sure that the unlock follows even when
    // the commit fails.
    if (!IsRemote()) DirectoryLocks->WriteLockDirectory();
    TStepRunner steps;
    steps.Run([&] { TDataTable::CommitTransactions(tables, forceFlush, end); });
    if (!IsRemote()) steps.Run([this] { DirectoryLocks->WriteUnlockDirectory(); });
    // Raises a failure before the transaction lock is released and the flags are cleared. The
    // transaction thus remains active after a failed commit, and Rollback can still end it.
    steps.Finish();
    if (end && !IsRemote()) DirectoryLocks->TransUnlockDirectory();
  }
  if (end) {
    TransactionActive = false;
    RestrictedTransaction = false;
    TransactionTables.clear();
    // Comes after the flags are cleared: tables that stayed registered only for the transaction
    // can go now.
    ReleaseUnusedTables();
  }
}

// Ends the transaction in any case. The steps collect failures while the flags are cleared and the
// unused tables released, so the caller may see an exception although the transaction is over.
void TDataDirectory::Rollback(bool noRequest) {
  if (ReadOnly || !TransactionActive) return;
  if (IsRemote() && !noRequest) {
    TDirectoryRequest request(*this, REQUEST_ROLLBACKTRANS);
    request.Execute();
  }
  // Every table and the directory lock are released even when one of them fails; the
  // first failure is raised at the end.
  TStepRunner steps;
  if (RestrictedTransaction) {
    for (auto it = TransactionTables.rbegin(); it != TransactionTables.rend(); ++it) {
      TDataTable* table = *it;
      steps.Run([table] { table->RollbackTransaction(); });
    }
  } else {
    for (auto it = SharedTables.rbegin(); it != SharedTables.rend(); ++it) {
      TDataTable* table = it->get();
      steps.Run([table] { table->RollbackTransaction(); });
    }
    // The lock that StartTransaction took for an unrestricted transaction is released after the
    // tables have undone their changes, so others do not get in before that.
    if (!IsRemote()) steps.Run([this] { DirectoryLocks->TransUnlockDirectory(); });
  }
  TransactionActive = false;
  RestrictedTransaction = false;
  TransactionTables.clear();
  steps.Run([this] { ReleaseUnusedTables(); });
  steps.Finish();
}

// Commits with a forced flush and ends the transaction; without an active one it does nothing.
void TDataDirectory::CommitActiveTransaction() {
  if (TransactionActive) Commit(true, true, false);
}

}  // namespace vizara
