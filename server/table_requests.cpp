// The table and index requests of the main server: creating, altering, repairing,
// upgrading, emptying, deleting, renaming, optimizing and copying a table, importing
// and exporting it, its indexes and its full-text parameters. The maintenance
// requests name their table on a closed server cursor; the others work on an open
// one at the position the client stands on. Long runs report to the client through
// the callbacks it asked for.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/core/engine_error.h"
#include "engine/core/error_codes.h"
#include "engine/core/field_descriptor.h"
#include "engine/core/index_format.h"
#include "engine/core/table_format.h"
#include "engine/core/transfer_file_name.h"
#include "engine/cursor/data_cursor.h"
#include "platform/short_string.h"
#include "platform/string_list.h"
#include "platform/strings.h"
#include "server/database_server.h"
#include "server/server_thread.h"

namespace vizara::server {

namespace {

// The client answers this callback with two bytes, go on and stop asking; DataLostCallback reads
// them in that order.
constexpr uint16_t kCallbackDataLost = 6;
// From this client version on the index requests carry the data-lost byte.
constexpr int64_t kVersionIndexDataLost = 42500;
// The password of a data header travels with at most this many characters.
constexpr int32_t kHeaderPasswordLength = 255;
// A full-text parameter block names at most this many stop words.
constexpr int32_t kMaxStopWords = 65536;

// The rights a handler passes to ReadCursor. Other request handlers write the same numbers out,
// such as 4 in SaveResult and 1 in LoadFromStream, so a changed value here must be changed there
// too.
enum : int32_t {
  kRightInsert = 1,
  kRightDelete = 3,
  kRightCreate = 4,
  kRightAlter = 5,
  kRightDrop = 6,
  kRightRename = 7,
  kRightMaintain = 8,
};

// The stop words, space and include characters of a full-text parameter block.
struct TTextParams {
  bool HasStopWords = false;
  TStringList StopWords;
  TCharSet SpaceChars{};
  TCharSet IncludeChars{};
};

// A table's definition as CREATETABLE and ALTERTABLE carry it.
struct TTableDefinition {
  uint32_t LocaleID = 0;
  uint16_t UserMajor = 0;
  uint16_t UserMinor = 0;
  bool Encrypted = false;
  std::string Password;
  std::string Description;
  int32_t IndexPageSize = 0;
  int32_t BlobBlockSize = 0;
  int32_t LastAutoIncValue = 0;
  TTextParams Text;
  // One byte per flag, as many as the handler asked for: one for CreateTable, three for
  // AlterTable. Handlers index it directly and rely on that count.
  std::vector<uint8_t> Options;
  std::vector<FieldDescriptor> Fields;
  // Does not count slot 0 or the full-text slot, which are both read in addition.
  int32_t IndexCount = 0;
  std::array<IndexDescriptor, kIndexSlotCount> Indexes{};

  ~TTableDefinition() { std::fill(Password.begin(), Password.end(), '\0'); }
};

TCharSet ReadCharSet(TRemoteMessage& request) {
  const std::vector<uint8_t> item = request.ReadItem();
  return StringToCharSet(std::string_view(reinterpret_cast<const char*>(item.data()), item.size()));
}

// Reads the stop word count, the words and the two character sets. A count of -1 means no list at
// all and 0 an empty one; with -1 the loop does not run and the sets follow directly.
void ReadTextParams(TRemoteMessage& request, TTextParams& params) {
  const int32_t count = request.ReadI32();
  // The upper bound is tested before the loop, so a wrong count cannot make it add words without
  // limit.
  if (count < -1 || count > kMaxStopWords) RaiseError(VIZARA_UNCOMPRESS);
  params.HasStopWords = count >= 0;
  for (int32_t i = 0; i < count; ++i) params.StopWords.Add(request.ReadText());
  params.SpaceChars = ReadCharSet(request);
  params.IncludeChars = ReadCharSet(request);
}

// Reads one field descriptor, which must fill its image exactly; any other length raises an error
// before the bytes are decoded.
FieldDescriptor ReadFieldItem(TRemoteMessage& request) {
  FieldDescriptorImage image{};
  if (request.ReadItem(image.data(), int32_t(image.size())) != int32_t(image.size()))
    RaiseError(VIZARA_UNCOMPRESS);
  return ReadFieldDescriptor(image.data());
}

// Reads an index descriptor straight into its own bytes, under the same exact length rule as a
// field.
IndexDescriptor ReadIndexItem(TRemoteMessage& request) {
  IndexDescriptor index;
  if (request.ReadItem(index.data(), kIndexDescriptorSize) != kIndexDescriptorSize)
    RaiseError(VIZARA_UNCOMPRESS);
  return index;
}

// Reads a whole definition in the order the client sends it. CreateTable and AlterTable differ
// only in optionCount, the number of flag bytes between the full-text parameters and the fields.
void ReadTableDefinition(TRemoteMessage& request, int32_t optionCount,
                         TTableDefinition& definition) {
  definition.LocaleID = request.ReadU32();
  definition.UserMajor = request.ReadU16();
  definition.UserMinor = request.ReadU16();
  definition.Encrypted = request.ReadByte() != 0;
  definition.Password = request.ReadText();
  definition.Description = request.ReadText();
  definition.IndexPageSize = request.ReadI32();
  definition.BlobBlockSize = request.ReadI32();
  definition.LastAutoIncValue = request.ReadI32();
  ReadTextParams(request, definition.Text);
  for (int32_t i = 0; i < optionCount; ++i) definition.Options.push_back(request.ReadByte());
  const int32_t fieldCount = request.ReadI16();
  // A table needs at least one field. The check also keeps a negative count away from the cast in
  // reserve below.
  if (fieldCount < 1 || fieldCount > kMaxFieldCount) RaiseError(VIZARA_FLDLIMIT);
  definition.Fields.reserve(std::size_t(fieldCount));
  for (int32_t i = 0; i < fieldCount; ++i) definition.Fields.push_back(ReadFieldItem(request));
  definition.IndexCount = request.ReadByte();
  // The count comes from a byte and cannot be negative, so the upper bound is enough to keep the
  // loop within the secondary slots.
  if (definition.IndexCount > kMaxSecondaryIndexes) RaiseError(VIZARA_UNCOMPRESS);
  // The loop includes its upper bound because slot 0 comes on top of the count. With an IndexCount
  // of 2 it fills slots 0, 1 and 2, and the full-text index follows as a fourth item.
  for (int32_t slot = 0; slot <= definition.IndexCount; ++slot)
    definition.Indexes[std::size_t(slot)] = ReadIndexItem(request);
  definition.Indexes[kTextIndexSlot] = ReadIndexItem(request);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Callbacks

void TServerThread::BindCursorStepProgress(TDataCursor& cursor, bool wanted) {
  if (!wanted) {
    cursor.SetStepProgressCallback(nullptr, nullptr);
    return;
  }
  cursor.SetStepProgressCallback(this, [](void* data, const std::string& step, int16_t percent) {
    static_cast<TServerThread*>(data)->StepProgressCallback(step, uint16_t(percent));
  });
}

// Passes the cursor's log messages to the client, or clears the callback. As with the other
// bindings, the cursor holds this thread's pointer until it is bound again.
void TServerThread::BindCursorLog(TDataCursor& cursor, bool wanted) {
  if (!wanted) {
    cursor.SetLogMessageCallback(nullptr, nullptr);
    return;
  }
  cursor.SetLogMessageCallback(this, [](void* data, const std::string& text) {
    static_cast<TServerThread*>(data)->LogMessageCallback(text);
  });
}

// Binds the question whether work may go on although data will be lost. Unlike progress and log
// messages, it brings values back through its two reference arguments.
void TServerThread::BindCursorDataLost(TDataCursor& cursor, bool wanted) {
  if (!wanted) {
    cursor.SetDataLostCallback(nullptr, nullptr);
    return;
  }
  cursor.SetDataLostCallback(this, [](void* data, uint8_t cause, const std::string& context,
                                      bool& continueOn, bool& stopAsking) {
    static_cast<TServerThread*>(data)->DataLostCallback(cause, context, continueOn, stopAsking);
  });
}

void TServerThread::DataLostCallback(uint8_t cause, const std::string& context, bool& continueOn,
                                     bool& stopAsking) {
  // Without the client's answer, nothing is given up that it did not agree to.
  const bool currentContinue = continueOn;
  // Both proposals are copied before continueOn is set to false, because the message must show the
  // client the values the engine came with.
  const bool currentStop = stopAsking;
  continueOn = false;
  if (IsTerminated()) return;
  // The answer goes into locals first and reaches the caller's arguments only if Callback reports
  // one. Without it continueOn stays false and stopAsking keeps its former value.
  bool answerContinue = false;
  bool answerStop = currentStop;
  const bool answered = Callback(
      kCallbackDataLost,
      [&](TRemoteMessage& m) {
        m.AddByte(cause);
        m.AddText(CutShort(context));
        m.AddByte(currentContinue ? 1 : 0);
        m.AddByte(currentStop ? 1 : 0);
      },
      true,
      [&](TRemoteMessage& answer) {
        answerContinue = answer.ReadByte() != 0;
        answerStop = answer.ReadByte() != 0;
      });
  if (!answered) return;
  continueOn = answerContinue;
  stopAsking = answerStop;
}

// ---------------------------------------------------------------------------------
// Items and steps shared by the handlers

void TServerThread::NameClosedTable(TDataCursor& cursor, const std::string& tableName) {
  // An open cursor's table cannot be swapped under it.
  if (cursor.Active) RaiseError(VIZARA_REMOTEINVREQUEST);
  // The handlers call this after they have read their last request item, so a request that breaks
  // off raises its error before the cursor's name and modes change.
  cursor.SetTableName(tableName);
  // The table's maintenance needs it for writing and without other users, whatever modes the
  // cursor had before. Both settings stay on the cursor after the request.
  cursor.Exclusive = true;
  cursor.ReadOnly = false;
}

// ---------------------------------------------------------------------------------
// Table requests

void TServerThread::GetDataHeader() {
  TDataCursor& cursor = ReadCursor(kNoRight, false);
  const std::string tableName = Request().ReadText();
  if (cursor.Active) RaiseError(VIZARA_REMOTEINVREQUEST);
  cursor.SetTableName(tableName);
  std::array<uint8_t, data_header::kSize> header{};
  std::string password;
  cursor.GetDataHeader(header.data(), password, kHeaderPasswordLength);
  BeginReply();
  Reply().AddItem(header.data(), int32_t(header.size()));
  Reply().AddText(CutShort(password));
  // The password is overwritten only once it is in the reply; any earlier, the client would get
  // zeros in its place.
  std::fill(password.begin(), password.end(), '\0');
  EncodeReply();
}

// Needs only the database and a name, no cursor.
void TServerThread::TableExists() {
  TDataDirectory& database = ReadDatabase();
  const std::string tableName = Request().ReadText();
  const bool exists = database.TableExists(tableName, false, false);
  BeginReply();
  Reply().AddByte(exists ? 1 : 0);
  EncodeReply();
}

// The size is sent as 64 bits, so a table beyond the 32-bit range is still reported in full.
void TServerThread::TableSize() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  const int64_t size = cursor.TableSize();
  BeginReply();
  Reply().AddI64(size);
  EncodeReply();
}

// Creates a table from the definition in the request. The reply is empty, so its arrival alone
// tells the client that the call succeeded.
void TServerThread::CreateTable() {
  TDataCursor& cursor = ReadCursor(kRightCreate, false);
  const std::string tableName = Request().ReadText();
  const bool temporary = Request().ReadByte() != 0;
  TTableDefinition definition;
  ReadTableDefinition(Request(), 1, definition);
  NameClosedTable(cursor, tableName);
  // Set on the closed cursor before the call, since CreateTable takes no argument for it.
  cursor.Temporary = temporary;
  // The stop words go in as a null pointer when the client sent a count of -1, and as a list, even
  // an empty one, otherwise. Fields and index slots are also passed as last positions: 5 fields
  // give a count of 5 and a last position of 4.
  cursor.CreateTable(definition.LocaleID, definition.UserMajor, definition.UserMinor,
                     definition.Encrypted, definition.Password, definition.Description,
                     definition.IndexPageSize, definition.BlobBlockSize,
                     definition.LastAutoIncValue,
                     definition.Text.HasStopWords ? &definition.Text.StopWords : nullptr,
                     definition.Text.SpaceChars, definition.Text.IncludeChars,
                     definition.Options[0] != 0, int32_t(definition.Fields.size()),
                     definition.Fields.data(), int32_t(definition.Fields.size()) - 1,
                     definition.IndexCount, definition.Indexes.data(), kIndexSlotCount - 1);
  BeginReply();
  EncodeReply();
}

// Restructures a closed table to the definition in the request. The second and third option bytes
// are the client's wishes for progress and data-lost callbacks.
void TServerThread::AlterTable() {
  TDataCursor& cursor = ReadCursor(kRightAlter, false);
  const std::string tableName = Request().ReadText();
  TTableDefinition definition;
  ReadTableDefinition(Request(), 3, definition);
  NameClosedTable(cursor, tableName);
  const bool progress = definition.Options[1] != 0;
  const bool dataLost = definition.Options[2] != 0;
  // The wishes are used twice: here to bind or clear the callbacks, and below as arguments that
  // tell the cursor whether to report.
  BindCursorProgress(cursor, progress);
  BindCursorDataLost(cursor, dataLost);
  cursor.AlterTable(definition.LocaleID, definition.UserMajor, definition.UserMinor,
                    definition.Encrypted, definition.Password, definition.Description,
                    definition.IndexPageSize, definition.BlobBlockSize,
                    definition.LastAutoIncValue,
                    definition.Text.HasStopWords ? &definition.Text.StopWords : nullptr,
                    definition.Text.SpaceChars, definition.Text.IncludeChars,
                    definition.Options[0] != 0, progress, dataLost,
                    int32_t(definition.Fields.size()), definition.Fields.data(),
                    definition.IndexCount, definition.Indexes.data());
  BeginReply();
  EncodeReply();
}

// Verifies or repairs a closed table, depending on the first flag. The outcome is a result byte in
// the reply, so a table found bad need not arrive as an error.
void TServerThread::RepairTable() {
  TDataCursor& cursor = ReadCursor(kRightMaintain, false);
  const std::string tableName = Request().ReadText();
  const bool verifyOnly = Request().ReadByte() != 0;
  const bool adoptStamps = Request().ReadByte() != 0;
  const bool stepProgress = Request().ReadByte() != 0;
  const bool log = Request().ReadByte() != 0;
  const bool forceRebuild = Request().ReadByte() != 0;
  NameClosedTable(cursor, tableName);
  // Both bindings run even when a flag is false, which clears what an earlier request on this
  // cursor bound.
  BindCursorStepProgress(cursor, stepProgress);
  BindCursorLog(cursor, log);
  bool result = false;
  result = cursor.RepairTable(verifyOnly, adoptStamps, stepProgress, log, forceRebuild);
  BeginReply();
  Reply().AddByte(result ? 1 : 0);
  EncodeReply();
}

// Upgrades a closed table, with the same step and log callbacks as RepairTable but no result byte;
// a failure reaches the client as an error.
void TServerThread::UpgradeTable() {
  TDataCursor& cursor = ReadCursor(kRightMaintain, false);
  const std::string tableName = Request().ReadText();
  const bool stepProgress = Request().ReadByte() != 0;
  const bool log = Request().ReadByte() != 0;
  NameClosedTable(cursor, tableName);
  BindCursorStepProgress(cursor, stepProgress);
  BindCursorLog(cursor, log);
  cursor.UpgradeTable(stepProgress, log);
  BeginReply();
  EncodeReply();
}

// Works on the open cursor, unlike the requests that name a table. The reply carries the cursor's
// state, because the records the client knew are gone.
void TServerThread::EmptyTable() {
  TDataCursor& cursor = ReadCursor(kRightDelete);
  cursor.EmptyTable();
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

void TServerThread::DeleteTable() {
  TDataCursor& cursor = ReadCursor(kRightDrop, false);
  // The name is the only item of the request, so it can be read in the call itself.
  NameClosedTable(cursor, Request().ReadText());
  cursor.DeleteTable();
  BeginReply();
  EncodeReply();
}

// Both names are read before the cursor is touched; the old one goes onto the cursor and the new
// one into the call.
void TServerThread::RenameTable() {
  TDataCursor& cursor = ReadCursor(kRightRename, false);
  const std::string tableName = Request().ReadText();
  const std::string newName = Request().ReadText();
  NameClosedTable(cursor, tableName);
  cursor.RenameTable(newName);
  BeginReply();
  EncodeReply();
}

// Optimizes a closed table by the index named in the request, with plain percentage progress.
void TServerThread::OptimizeTable() {
  TDataCursor& cursor = ReadCursor(kRightMaintain, false);
  const std::string tableName = Request().ReadText();
  const std::string indexName = Request().ReadText();
  const bool noBackup = Request().ReadByte() != 0;
  const bool progress = Request().ReadByte() != 0;
  NameClosedTable(cursor, tableName);
  BindCursorProgress(cursor, progress);
  cursor.OptimizeTable(indexName, noBackup, progress);
  BeginReply();
  EncodeReply();
}

// Copies the open cursor's table to a database and table given by name. The cursor stays open, so
// its state goes back with the reply.
void TServerThread::CopyTable() {
  TDataCursor& cursor = ReadCursor(kRightCreate);
  const std::string targetDatabase = Request().ReadText();
  const std::string targetTable = Request().ReadText();
  const bool copyIndexes = Request().ReadByte() != 0;
  const bool progress = Request().ReadByte() != 0;
  BindCursorProgress(cursor, progress);
  cursor.CopyTable(targetDatabase, targetTable, copyIndexes, false);
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

void TServerThread::ImportTable() { Transfer(true); }

void TServerThread::ExportTable() { Transfer(false); }

// Imports into or exports from the open cursor; both requests have the same items and differ in
// the right asked for and the final call. An import adds records and so needs the insert right.
void TServerThread::Transfer(bool import) {
  TDataCursor& cursor = ReadCursor(import ? kRightInsert : kNoRight);
  ReadPosition(cursor);
  // The client's file name is resolved against the session and the cursor's database before it is
  // used.
  const std::string fileName =
      ResolveTransferFileName(EngineSession(), *cursor.Directory, Request().ReadText());
  const char delimiter = char(Request().ReadByte());
  const int32_t fieldCount = Request().ReadI16();
  // Zero columns pass this check; a negative count is refused before the cast in reserve.
  if (fieldCount < 0 || fieldCount > kMaxCursorFields) RaiseError(VIZARA_UNCOMPRESS);
  // The columns name the cursor's own fields; a column that names none is skipped.
  std::vector<const FieldDescriptor*> columns;
  columns.reserve(std::size_t(fieldCount));
  for (int32_t i = 0; i < fieldCount; ++i) {
    // Only the name of the given descriptor counts. The pointer leads to the cursor's own
    // definition, so the type and size in use are the table's and not the client's.
    const FieldDescriptor given = ReadFieldItem(Request());
    // A name the cursor lacks leaves a null in its place, so later columns keep their positions.
    // If A and B exist and X does not, the columns A, X, B become A, null, B and the count stays
    // 3.
    columns.push_back(cursor.FieldExists(given.Name) ? &cursor.GetFieldDefByName(given.Name)
                                                     : nullptr);
  }
  const std::string dateFormat = Request().ReadText();
  const std::string timeFormat = Request().ReadText();
  const char decimalSeparator = char(Request().ReadByte());
  const bool headers = Request().ReadByte() != 0;
  const bool progress = Request().ReadByte() != 0;
  // Comes after the last item is read, so a faulty column list raises its error before the
  // position is synchronized.
  SyncPosition(cursor);
  BindCursorProgress(cursor, progress);
  if (import) {
    cursor.ImportTable(fileName, delimiter, fieldCount, columns.data(), dateFormat, timeFormat,
                       decimalSeparator, headers, progress);
  } else {
    cursor.ExportTable(fileName, delimiter, fieldCount, columns.data(), dateFormat, timeFormat,
                       decimalSeparator, headers, progress);
  }
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

// ---------------------------------------------------------------------------------
// Indexes

void TServerThread::AddPrimaryIndex() { AddIndex(true); }

void TServerThread::AddSecondaryIndex() { AddIndex(false); }

// Adds a primary or secondary index on the open cursor; the two requests share their items,
// callbacks and reply.
void TServerThread::AddIndex(bool primary) {
  TDataCursor& cursor = ReadCursor(kRightCreate);
  ReadPosition(cursor);
  const IndexDescriptor index = ReadIndexItem(Request());
  const bool progress = Request().ReadByte() != 0;
  bool dataLost = false;
  // Clients before 42500 do not send this byte. For them dataLost stays false, which also clears
  // the callback below.
  if (ClientVersion >= kVersionIndexDataLost) dataLost = Request().ReadByte() != 0;
  SyncPosition(cursor);
  BindCursorProgress(cursor, progress);
  BindCursorDataLost(cursor, dataLost);
  if (primary) {
    cursor.AddPrimaryIndex(index, false, progress, dataLost);
  } else {
    cursor.AddSecondaryIndex(index, false, progress, dataLost);
  }
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

// Removes the index named in the request from the open cursor's table. The state in the reply
// tells the client where the cursor stands without that index.
void TServerThread::DeleteIndex() {
  TDataCursor& cursor = ReadCursor(kRightDrop);
  ReadPosition(cursor);
  const std::string name = Request().ReadText();
  SyncPosition(cursor);
  cursor.DeleteIndex(name);
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

void TServerThread::DeleteAllIndexes() {
  TDataCursor& cursor = ReadCursor(kRightDrop);
  ReadPosition(cursor);
  // There is no other item to read, so the position is synchronized as soon as it has been read.
  SyncPosition(cursor);
  cursor.DeleteAllIndexes();
  BeginReply();
  WriteCursorState(cursor);
  EncodeReply();
}

// Sends the full-text parameters in the order ReadTextParams takes them: the word count, the
// words, the space characters and the include characters.
void TServerThread::GetTextIndexParams() {
  TDataCursor& cursor = ReadCursor(kNoRight);
  // Must come before the stop words and character sets are read, as they are taken from the cursor
  // after this call.
  cursor.GetTextIndexParams();
  const TLocaleStringList& words = cursor.GetStopWords();
  BeginReply();
  Reply().AddI32(words.Count());
  for (int32_t i = 0; i < words.Count(); ++i) Reply().AddText(CutShort(words.Get(i)));
  Reply().AddText(CharSetToString(cursor.SpaceChars));
  Reply().AddText(CharSetToString(cursor.IncludeChars));
  EncodeReply();
}

}  // namespace vizara::server
