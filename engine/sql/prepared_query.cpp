#include "engine/sql/prepared_query.h"

#include "engine/cursor/data_cursor.h"
#include "engine/sql/parsed_statement.h"

namespace vizara {

TPreparedQuery::TPreparedQuery() = default;
TPreparedQuery::~TPreparedQuery() = default;

void TPreparedQuery::Start(const TParsedStatement& parsed) {
  MultipleTables = parsed.MultipleTables;
  Options.Encrypted = parsed.Encrypted;
  Options.Password = parsed.Password;
  Options.LocaleID = parsed.LocaleID;
  Options.IndexPageSize = parsed.IndexPageSize;
  Options.BlobBlockSize = parsed.BlobBlockSize;
  Options.Description = parsed.Description;
  Options.UserMajorVersion = parsed.UserMajorVersion;
  Options.UserMinorVersion = parsed.UserMinorVersion;
}

}  // namespace vizara
