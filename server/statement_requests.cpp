// The statement requests of the main server: create, prepare, execute, free and save
// the result of an SQL statement of a client's database.
#include "engine/core/data_directory.h"
#include "engine/core/error_codes.h"
#include "engine/sql/query_statement.h"
#include "server/server_thread.h"

namespace vizara::server {

void TServerThread::CreateStatement() { RaiseError(VIZARA_REMOTEINVREQUEST); }
void TServerThread::PrepareStatement() { RaiseError(VIZARA_REMOTEINVREQUEST); }
void TServerThread::ExecuteStatement() { RaiseError(VIZARA_REMOTEINVREQUEST); }
void TServerThread::FreeStatement() { RaiseError(VIZARA_REMOTEINVREQUEST); }
void TServerThread::SaveResult() { RaiseError(VIZARA_REMOTEINVREQUEST); }

}  // namespace vizara::server
