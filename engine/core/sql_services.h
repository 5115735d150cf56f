// What the engine core keeps of the SQL engine: the statement handles prepared on a
// database directory. The SQL engine's statement handle implements TStatementHandle;
// the core knows statements only through it and never includes an SQL header.
//
// A statement registers itself with its directory when it is made
// (TDataDirectory::AddStatement) and removes itself when it is freed
// (TDataDirectory::RemoveStatement), so its destructor must do that removal. The
// directory frees the statements still registered when it is destroyed itself.
#pragma once

namespace vizara {

class TStatementHandle {
 public:
  virtual ~TStatementHandle() = default;
  // On a database server, after a client reconnected: every bound callback of the
  // statement takes the new connection thread as its object.
  virtual void SetCallbackThread(void* thread) = 0;
};

}  // namespace vizara
