// The target of a statement: the table it defines, changes or maintains, or the new
// table of a canned result. The table is named here and opened by whoever runs the
// statement, so that preparation reads no rows and a missing table is the operation's
// own error.
#include "engine/sql/prepared_target.h"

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

TPreparedTarget::TPreparedTarget() = default;
TPreparedTarget::~TPreparedTarget() = default;

// The cursor goes first: it belongs to the database it is given back to. Nothing here
// may raise, since the query's destructor runs it.
void TPreparedTarget::Release(TDataSession& session) {
  if (Cursor != nullptr && Cursor->Active) {
    try {
      Cursor->CloseCursor(false);
    } catch (...) {
      // The table is released with the cursor all the same.
    }
  }
  Cursor.reset();
  if (DirectoryOpened && Directory != nullptr) {
    try {
      session.CloseDirectory(Directory, false);
    } catch (...) {
      // Closing a database only gives back a use; nothing is left to undo.
    }
  }
  DirectoryOpened = false;
  Directory = nullptr;
}

void TPreparedTarget::Open(TDataQuery& query, std::string_view tableName) {
  TDataSession& session = query.GetSession();
  Release(session);
  const std::string written = NormalizePathDelimiters(tableName);
  const bool servesClient = session.ServesRemoteClient();
  const TDataEngine* engine = DataEngine();
  const std::string extension =
      engine != nullptr ? engine->TableDataExtension : std::string(".dat");
  if (written.empty()) {
    // A canned result: a table of its own under a new name in the private directory.
    Directory = session.OpenDirectory("", session.GetPrivateDir(), false, false, false);
    DirectoryOpened = true;
    const std::string name =
        ExtractFileBaseName(Directory->MakeTempTableName(), extension);
    Cursor = std::make_unique<TDataCursor>(*Directory, false);
    Cursor->SetTableName(name);
    std::string display = "query (";
    display.append(name);
    display.push_back(')');
    Cursor->SetDisplayName(display);
    return;
  }
  Directory = &query.GetDirectory();
  if (HasPathPart(written)) {
    const std::string path = ExtractFilePath(written);
    if (servesClient) {
      // A client names databases, never folders: the server's own list gives the
      // folder, and a name it does not know is refused there.
      const std::string name = StripPathDelims(path);
      std::string folder;
      session.ResolveDatabasePath(name, folder, static_cast<int32_t>(kShortStringMax));
      Directory = session.OpenDirectory(name, folder, query.GetDirectory().KeepTablesOpen,
                                              false, true);
    } else if (IsMemoryPath(path)) {
      Directory = session.OpenDirectory(kMemoryDatabaseName, "", false, false, true);
    } else {
      Directory = session.OpenDirectory("", RemoveTrailingPathDelim(path), false, false,
                                              false);
    }
    DirectoryOpened = true;
  }
  if (servesClient) query.CheckRight(*Directory);
  Cursor = std::make_unique<TDataCursor>(*Directory, false);
  Cursor->SetTableName(ExtractFileBaseName(written, extension));
}

}  // namespace vizara
