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
  if (Target.Cursor != nullptr && Target.Cursor->Active) {
    try {
      Target.Cursor->CloseCursor(false);
    } catch (...) {
      // The table is released with the cursor all the same.
    }
  }
  Target.Cursor.reset();
  if (Target.DirectoryOpened && Target.Directory != nullptr) {
    try {
      GetSession().CloseDirectory(Target.Directory, false);
    } catch (...) {
      // Closing a database only gives back a use; nothing is left to undo.
    }
  }
  Target.DirectoryOpened = false;
  Target.Directory = nullptr;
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
    Target.Directory = session.OpenDirectory("", session.GetPrivateDir(), false, false, false);
    Target.DirectoryOpened = true;
    const std::string name =
        ExtractFileBaseName(Target.Directory->MakeTempTableName(), extension);
    Target.Cursor = std::make_unique<TDataCursor>(*Target.Directory, false);
    Target.Cursor->SetTableName(name);
    std::string display = "query (";
    display.append(name);
    display.push_back(')');
    Target.Cursor->SetDisplayName(display);
    return;
  }
  Target.Directory = &GetDirectory();
  if (HasPathPart(written)) {
    const std::string path = ExtractFilePath(written);
    if (servesClient) {
      // A client names databases, never folders: the server's own list gives the
      // folder, and a name it does not know is refused there.
      const std::string name = StripPathDelims(path);
      std::string folder;
      session.ResolveDatabasePath(name, folder, static_cast<int32_t>(kShortStringMax));
      Target.Directory = session.OpenDirectory(name, folder, GetDirectory().KeepTablesOpen,
                                              false, true);
    } else if (IsMemoryPath(path)) {
      Target.Directory = session.OpenDirectory(kMemoryDatabaseName, "", false, false, true);
    } else {
      Target.Directory = session.OpenDirectory("", RemoveTrailingPathDelim(path), false, false,
                                              false);
    }
    Target.DirectoryOpened = true;
  }
  if (servesClient) CheckRight(*Target.Directory);
  Target.Cursor = std::make_unique<TDataCursor>(*Target.Directory, false);
  Target.Cursor->SetTableName(ExtractFileBaseName(written, extension));
}

}  // namespace vizara
