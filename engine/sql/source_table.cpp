#include "engine/sql/source_table.h"

#include <algorithm>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/sql/data_query.h"
#include "platform/strings.h"

namespace vizara {

namespace {

std::string DataExtension() {
  const TDataEngine* engine = DataEngine();
  return engine != nullptr ? engine->TableDataExtension : std::string(".dat");
}

}  // namespace

void TSourceTable::SetTableName(std::string_view name) {
  std::string written(name);
  std::replace(written.begin(), written.end(), kAltPathDelim, kPathDelim);
  if (written == TableName) return;
  TableName = ExtractFileBaseName(written, DataExtension());
  TDataDirectory& directory = Query->GetDirectory();
  const bool servesClient = directory.Session.ServesRemoteClient();
  if (HasPathPart(written)) {
    const std::string path = ExtractFilePath(written);
    if (servesClient) {
      DatabaseName = StripPathDelims(path);
    } else if (IsMemoryPath(path)) {
      DatabaseName = kMemoryDatabaseName;
    } else {
      DatabaseName = RemoveTrailingPathDelim(path);
    }
  } else if (servesClient) {
    DatabaseName = directory.DatabaseName;
  } else {
    DatabaseName = directory.IsMemory() ? std::string(kMemoryDatabaseName) : directory.GetPath();
  }
  if (Alias.empty()) Alias = TableName;
}

void TSourceTable::SetAlias(std::string_view alias) {
  if (Alias != alias) Alias = alias;
}

}  // namespace vizara
