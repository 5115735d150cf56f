// The target of a statement: the table it defines, changes or maintains, or the new
// table of a canned result. The table is named here and opened by whoever runs the
// statement, so that preparation reads no rows and a missing table is the operation's
// own error.
#include <algorithm>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/data_query.h"
#include "engine/sql/source_table.h"
#include "platform/short_string.h"
#include "platform/strings.h"

namespace vizara {

// The cursor goes first: it belongs to the database it is given back to. Nothing here
// may raise, since the query's destructor runs it.
void TDataQuery::ReleaseTargetTable() {
  if (TargetCursor != nullptr && TargetCursor->Active) {
    try {
      TargetCursor->CloseCursor(false);
    } catch (...) {
      // The table is released with the cursor all the same.
    }
  }
  TargetCursor.reset();
  if (TargetDirectoryOpened && TargetDirectory != nullptr) {
    try {
      GetSession().CloseDirectory(TargetDirectory, false);
    } catch (...) {
      // Closing a database only gives back a use; nothing is left to undo.
    }
  }
  TargetDirectoryOpened = false;
  TargetDirectory = nullptr;
}

void TDataQuery::OpenTargetTable(std::string_view tableName) {
  ReleaseTargetTable();
  const std::string written = NormalizePathDelimiters(tableName);
  TDataSession& session = GetSession();
  const bool servesClient = session.ServesRemoteClient();
  const TDataEngine* engine = DataEngine();
  const std::string extension =
      engine != nullptr ? engine->TableDataExtension : std::string(".dat");
  if (written.empty()) {
    // A canned result: a table of its own under a new name in the private directory.
    TargetDirectory = session.OpenDirectory("", session.GetPrivateDir(), false, false, false);
    TargetDirectoryOpened = true;
    const std::string name =
        ExtractFileBaseName(TargetDirectory->MakeTempTableName(), extension);
    TargetCursor = std::make_unique<TDataCursor>(*TargetDirectory, false);
    TargetCursor->SetTableName(name);
    std::string display = "query (";
    display.append(name);
    display.push_back(')');
    TargetCursor->SetDisplayName(display);
    return;
  }
  TargetDirectory = &GetDirectory();
  if (HasPathPart(written)) {
    const std::string path = ExtractFilePath(written);
    if (servesClient) {
      // A client names databases, never folders: the server's own list gives the
      // folder, and a name it does not know is refused there.
      const std::string name = StripPathDelims(path);
      std::string folder;
      session.ResolveDatabasePath(name, folder, static_cast<int32_t>(kShortStringMax));
      TargetDirectory = session.OpenDirectory(name, folder, GetDirectory().KeepTablesOpen,
                                              false, true);
    } else if (IsMemoryPath(path)) {
      TargetDirectory = session.OpenDirectory(kMemoryDatabaseName, "", false, false, true);
    } else {
      TargetDirectory = session.OpenDirectory("", RemoveTrailingPathDelim(path), false, false,
                                              false);
    }
    TargetDirectoryOpened = true;
  }
  if (servesClient) CheckRight(*TargetDirectory);
  TargetCursor = std::make_unique<TDataCursor>(*TargetDirectory, false);
  TargetCursor->SetTableName(ExtractFileBaseName(written, extension));
}

}  // namespace vizara
